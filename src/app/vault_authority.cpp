/*
 * Decides whether a folder may become a Vault and proves that it can be written to.
 * authorize_vault_root resolves the path, asks the policy, widens the application's scope, writes
 * and deletes a probe file, and only then has the policy remember the root. make_vault_in_location
 * creates the folder first, admits it to the policy and then goes through the same authorization.
 * The policy compares resolved paths, so links have to be resolved before a path reaches within,
 * picked, remember or admit_made.
 */
#include "app/vault_authority.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "json/json.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace sv::app {

namespace {

constexpr std::string_view kProbeContent = "SARVOKETRA_VAULT_AUTHORITY_PROBE";

// The process id and the clock keep probes of parallel runs apart, as in
// ".sarvoketra-authority-probe-4242-17". A clock set before 1970 counts as 0.
std::string probe_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) nanos = 0;
  return ".sarvoketra-authority-probe-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// Deleting the probe is part of the proof: a folder that takes files but does not let them go is
// refused with its own error text. An empty error string means that no step has failed so far.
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

constexpr std::string_view kDenied = "WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: ";

// True when `path` is `root` or lies below it.
bool within(const std::string& root, const std::string& path) {
  // "/" needs its own case, because the separator test below would look for a second slash. That
  // test keeps "/home/a/Vault2" from counting as inside "/home/a/Vault".
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

VaultRootPolicy::VaultRootPolicy(platform::Env& env, const FsScope& scope, std::string remembered_file, std::string home)
    : env_(env), scope_(scope), file_(std::move(remembered_file)), home_(std::move(home)) {
  // Resolved once so that it compares equal to the resolved paths in check; if that fails, the
  // text stays as given.
  if (auto real = env_.realpath(home_)) home_ = *real;
  auto text = platform::read_file(env_, file_, 1u << 20);
  // An unreadable list, such as a missing one on the first run, leaves the policy with no
  // remembered Vaults.
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_array()) {
    platform::log_line("VaultAuthority", "ignoring a malformed list of authorized Vaults: " + file_);
    return;
  }
  for (const auto& v : doc->items()) {
    if (v.is_string() && !v.as_string().empty() && v.as_string()[0] == '/') remembered_.push_back(v.as_string());
  }
}

// Walks up until an ancestor resolves, collecting the names it passes. If only "/home/a" exists,
// "/home/a/new/sub" gives the tail "new/sub", which is joined to the real path of "/home/a". Empty
// means the path was not absolute or nothing resolved.
std::string VaultRootPolicy::resolve(const std::string& path) const {
  std::string norm = normalize_absolute(path);
  if (norm.empty()) return {};
  std::string head = norm, tail;
  while (true) {
    auto real = env_.realpath(head);
    if (real) return tail.empty() ? *real : platform::join_path(*real, tail);
    if (head == "/") return {};
    std::string name = platform::file_name(head);
    tail = tail.empty() ? name : name + "/" + tail;
    head = platform::parent_path(head);
  }
}

// The refusals come before the grants, so a folder that was picked, dropped or remembered is still
// refused when it is the home folder, hidden in it or holds the settings.
Result<void, std::string> VaultRootPolicy::check(const std::string& path) const {
  const std::string real = resolve(path);
  if (real.empty()) return fail(std::string(kDenied) + path + " is not an absolute path");
  if (real == "/") return fail(std::string(kDenied) + "the file-system root cannot be a Vault");
  if (real == home_) return fail(std::string(kDenied) + "the home folder itself cannot be a Vault");
  if (within(home_, real)) {
    // For home "/home/a" and "/home/a/.config/x" the rest is "/.config/x", so a hidden name at any
    // depth is found. Hidden folders outside the home folder are not tested here.
    std::string rest = real.substr(home_.size());
    if (rest.find("/.") != std::string::npos) {
      return fail(std::string(kDenied) + real + " lies in a hidden folder of the home folder");
    }
  }
  // The arguments are reversed on purpose: the question is whether the settings folder lies in the
  // candidate, not the other way round.
  if (within(real, resolve(platform::parent_path(file_)))) {
    return fail(std::string(kDenied) + real + " holds the application's own settings");
  }
  // Folders from this list also admit what lies below them, while picked in the next step needs an
  // exact match.
  for (const auto& c : scope_.chosen_folders()) {
    auto chosen = env_.realpath(c);
    if (chosen && within(*chosen, real)) return {};
  }
  if (picked(real)) return {};
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& r : remembered_) {
      if (within(r, real)) return {};
    }
    for (const auto& m : made_) {
      if (within(m, real)) return {};
    }
  }
  return fail(std::string(kDenied) + real + " was not chosen in a folder dialog or dropped onto the window");
}

bool VaultRootPolicy::picked(const std::string& real_path) const {
  for (const auto& p : scope_.picked_folders()) {
    auto real = env_.realpath(p);
    if (real && *real == real_path) return true;
  }
  return false;
}

void VaultRootPolicy::admit_made(const std::string& real_root) {
  std::lock_guard<std::mutex> lk(mu_);
  made_.push_back(real_root);
}

// A root already in the list returns early and writes nothing. The JSON text is built under the
// mutex but saved after its release, so slow disk work does not hold up check.
void VaultRootPolicy::remember(const std::string& real_root) {
  std::string text;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& r : remembered_) {
      if (r == real_root) return;
    }
    remembered_.push_back(real_root);
    auto list = json::Value::array();
    for (const auto& r : remembered_) list.push(json::Value::string(r));
    text = json::to_string(list);
  }
  std::string dir = platform::parent_path(file_);
  auto made = platform::mkdirs(env_, dir, 0700);
  // A failed mkdirs is passed on as the result, so one log line covers both steps.
  auto w = made ? platform::write_file_atomic(env_, file_, text, true) : platform::SysResult<void>(made);
  if (!w) platform::log_line("VaultAuthority", "could not save the list of authorized Vaults: " + w.error().describe());
}

Result<std::string, std::string> authorize_vault_root(dispatch::App& app, platform::Env& env, const std::string& path,
                                                      VaultRootPolicy* policy) {
  const std::string invalid = "WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: ";
  auto real = env.realpath(path);
  if (!real) return fail(invalid + real.error().message());
  const std::string root = *real;
  auto st = env.stat(platform::kCwd, root, true);
  if (!st) return fail(invalid + st.error().message());
  if (st->type != platform::FileType::Directory) return fail(invalid + "selected Vault is not a directory");
  if (policy) SV_TRY(policy->check(root));
  // Needed for callers without a policy; with one, check has already refused "/".
  if (root == "/") return fail(invalid + "the file-system root cannot be a Vault");

  if (auto a = app.allow_directory(root, true); !a) return fail("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: " + a.error());
  // The second name is only asked about, never created: it shows that the scope reaches below the
  // root and not just the root itself.
  if (!app.scope_allows(root) || !app.scope_allows(platform::join_path(root, ".sarvoketra-authority-descendant-probe"))) {
    return fail(std::string("WINDOWS_VAULT_AUTHORITY_SCOPE_DENIED: recursive Vault scope was not established"));
  }

  const std::string probe = platform::join_path(root, probe_name());
  SV_TRY(write_probe(env, probe));
  if (policy) policy->remember(root);
  return root;
}

namespace {

// One plain folder name: not empty, not "." or "..", no "/" or control
// characters, and not hidden (a name beginning with "." is skipped by every scan).
bool plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  // The unsigned type matters: bytes of UTF-8 letters, such as 0xC3 0xA9, would be negative as
  // signed char and fail the control-character test.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<MadeVault, std::string> make_vault_in_location(dispatch::App& app, platform::Env& env, const std::string& location,
                                                      const std::string& name, VaultRootPolicy* policy) {
  const std::string invalid = "WINDOWS_VAULT_AUTHORITY_INVALID_ROOT: ";
  if (!plain_folder_name(name)) return fail(invalid + "\"" + name + "\" is not a folder name");
  auto real = env.realpath(location);
  if (!real) return fail(invalid + real.error().message());
  auto st = env.stat(platform::kCwd, *real, true);
  if (!st) return fail(invalid + st.error().message());
  if (st->type != platform::FileType::Directory) return fail(invalid + "the chosen location is not a directory");
  if (policy && !policy->picked(*real)) {
    return fail(std::string(kDenied) + *real + " was not chosen in a folder dialog");
  }
  MadeVault made;
  made.path = platform::join_path(*real, name);
  // Links are not followed here, so a link to a folder is seen as a link and refused.
  auto existing = env.stat(platform::kCwd, made.path, false);
  if (existing) {
    // An existing folder of that name is opened as it is; a link or a file is not a Vault.
    if (existing->type != platform::FileType::Directory) return fail(invalid + made.path + " is not a directory");
  } else if (existing.error().code == ENOENT) {
    if (auto m = env.mkdir(platform::kCwd, made.path, 0755); !m && m.error().code != EEXIST) {
      return fail("WINDOWS_VAULT_AUTHORITY_WRITE_DENIED: " + m.error().message());
    }
    made.created = true;
  } else {
    return fail(invalid + existing.error().message());
  }
  // Must come before authorize_vault_root: a picked location admits only itself, so check would
  // otherwise refuse the new folder inside it.
  if (policy) policy->admit_made(made.path);
  auto root = authorize_vault_root(app, env, made.path, policy);
  if (!root) return fail(root.error());
  made.path = *root;
  return made;
}

}  // namespace sv::app
