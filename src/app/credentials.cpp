/*
 * Stores, reads and removes one API key through libsecret's synchronous calls. The three functions
 * use the same schema and account attribute, which is how a later call finds the item an earlier
 * one saved, and they turn a GError into a text.
 */
#include "app/credentials.hpp"

#include <libsecret/secret.h>

namespace sv::app {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"io.sarvoketra.app.ApiKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kAccount = "api-key";

// Takes ownership of the error: the message is copied out before the free that destroys it.
std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown credential store error";
  if (e) g_error_free(e);
  return "credential store unavailable: " + text;
}

}  // namespace

Result<void, std::string> store_api_key(const std::string& key) {
  GError* e = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "SARVOKETRA API key", key.c_str(),
                                           nullptr, &e, "account", kAccount, nullptr);
  if (!ok) return fail(take_error(e));
  return {};
}

Result<std::optional<std::string>, std::string> load_api_key() {
  GError* e = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &e, "account", kAccount, nullptr);
  // Null has two causes, so the error is tested first; without one, null means no key matched.
  if (e) return fail(take_error(e));
  if (!pw) return std::optional<std::string>();
  std::string out = pw;
  secret_password_free(pw);
  return std::optional<std::string>(std::move(out));
}

Result<void, std::string> delete_api_key() {
  GError* e = nullptr;
  secret_password_clear_sync(schema(), nullptr, &e, "account", kAccount, nullptr);
  // The call's own result is ignored because it is also false when nothing matched; deleting an
  // absent key succeeds.
  if (e) return fail(take_error(e));
  return {};
}

}  // namespace sv::app
