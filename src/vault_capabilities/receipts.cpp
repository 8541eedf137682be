/*
 * Builds the JSON parts of an indeterminate mutation outcome: the error that carries the receipt,
 * and the small substitute that receipt_value falls back on when a record's JSON cannot be parsed.
 */
#include "vault_capabilities/receipts.hpp"

namespace sv::vault_capabilities {

// Needs only the operation word, so it cannot fail for the reason the real receipt did.
json::Value unavailable_receipt(std::string_view word) {
  json::Value v = json::Value::object();
  v.add("operation", json::Value::string(std::string(word)));
  v.add("receipt_serialization", json::Value::string("unavailable"));
  return v;
}

CapabilityError indeterminate_publication_error(std::string_view word, json::Value receipt, CapabilityError failure) {
  json::Value cause = json::Value::object();
  cause.add("error_code", json::Value::string(std::move(failure.error_code)));
  cause.add("message", json::Value::string(std::move(failure.message)));
  // Members are added in ascending byte order; a new one belongs at its sorted place, not at the
  // end.
  json::Value details = json::Value::object();
  details.add("cause", std::move(cause));
  details.add("commit_state", json::Value::string("indeterminate"));
  details.add("operation", json::Value::string(std::string(word)));
  details.add("receipt", std::move(receipt));
  details.add("retry_safe", json::Value::boolean(false));
  CapabilityError e = adapter_error("Vault " + std::string(word) +
                                    " reached its filesystem publication boundary, but final verification did not "
                                    "complete. Do not retry blindly; reconcile the supplied receipt.");
  e.details = std::move(details);
  return e;
}

}  // namespace sv::vault_capabilities
