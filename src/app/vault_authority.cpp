#include "app/vault_authority.hpp"

#include <unistd.h>

#include <chrono>

#include "platform/fs.hpp"

namespace sv::app {

namespace {

constexpr std::string_view kProbeContent = "SARVOKETRA_VAULT_AUTHORITY_PROBE";

std::string probe_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) nanos = 0;
  return ".sarvoketra-authority-probe-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

Result<void, std::string> write_probe(platform::Env& env, const std::string& probe) {
  const std::string denied = "WINDOWS_VAULT_AUTHORITY_WRITE_DENIED: ";
  auto fd = platform::create_exclusive(env, probe);
  if (!fd) return fail(denied + fd.error().message());
  // From here on the probe is ours: every failure makes one more attempt to remove it.
  std::string error;
  if (auto w = env.write_all(fd->get(), kProbeContent.data(), kProbeContent.size()); !w) {
    error = denied + w.error().message();
  } else if (auto s = env.fsync(fd->get()); !s) {
    error = denied + s.error().message();
  }
  fd->reset();
  if (error.empty()) {
    auto u = env.unlink(platform::kCwd, probe);
    if (u) return {};
    error = "WINDOWS_VAULT_AUTHORITY_DELETE_DENIED: " + u.error().message();
  }
  (void)env.unlink(platform::kCwd, probe);
  return fail(std::move(error));
}

}  // namespace

Result<std::string, std::string> authorize_vault_root(dispatch::App& app, platform::Env& env, const std::string& path) {
  const std::string invalid = "WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: ";
  auto real = env.realpath(path);
  if (!real) return fail(invalid + real.error().message());
  const std::string root = *real;
  auto st = env.stat(platform::kCwd, root, true);
  if (!st) return fail(invalid + st.error().message());
  if (st->type != platform::FileType::Directory) return fail(invalid + "selected Vault is not a directory");
  if (root == "/") return fail(invalid + "the file-system root cannot be a Vault");

  if (auto a = app.allow_directory(root, true); !a) return fail("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: " + a.error());
  if (!app.scope_allows(root) || !app.scope_allows(platform::join_path(root, ".sarvoketra-authority-descendant-probe"))) {
    return fail(std::string("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: recursive Vault scope was not established"));
  }

  const std::string probe = platform::join_path(root, probe_name());
  SV_TRY(write_probe(env, probe));
  return root;
}

}  // namespace sv::app
