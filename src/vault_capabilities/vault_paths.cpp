#include "vault_capabilities/vault_paths.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::Fd;
using platform::FileType;

constexpr std::string_view kSymlinks = "Symbolic links are not available to AI Vault capabilities.";

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  return f;
}

platform::SysResult<Fd> reopen_dir(Env& env, int dir_fd) { return env.open(dir_fd, ".", dir_flags()); }

// The one entry of `listing` whose NFC name equals `wanted`; refuses undecodable
// names and colliding matches. Empty when none matches.
CapResult<std::string> match_component(const std::vector<platform::DirEntry>& listing, const std::string& wanted) {
  std::string found;
  bool matched = false;
  for (const auto& e : listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    bool same = e.name == wanted || (!is_ascii(e.name) && platform::to_nfc(e.name) == wanted);
    if (!same) continue;
    if (matched) return fail(invalid_request_error("Vault contains normalization-colliding entry names."));
    matched = true;
    found = e.name;
  }
  return found;
}

}  // namespace

std::string nfc_name(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  return platform::to_nfc(name);
}

bool path_is_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

CapResult<VaultRoot> resolve_active_vault_root(Env& env, const std::string& vault_path) {
  auto canonical = env.realpath(vault_path);
  if (!canonical) return fail(adapter_error("The active Vault is unavailable."));
  auto st = env.stat(platform::kCwd, *canonical, true);
  if (!st) return fail(adapter_error("The active Vault is unavailable."));
  if (st->type != FileType::Directory) return fail(invalid_request_error("The active Vault root is not a directory."));
  auto fd = env.open(platform::kCwd, *canonical, dir_flags());
  if (!fd) {
    if (fd.error().code == ENOTDIR) return fail(invalid_request_error("The active Vault root is not a directory."));
    return fail(adapter_error("The active Vault is unavailable."));
  }
  return VaultRoot{std::move(canonical).value(), std::move(fd).value()};
}

CapResult<ResolvedEntry> scan_vault_path(Env& env, const VaultRoot& root, const Components& components) {
  ResolvedEntry out;
  auto start = reopen_dir(env, root.fd.get());
  if (!start) return fail(adapter_error("Vault directory cannot be read."));
  Fd current = std::move(start).value();
  if (components.empty()) {
    auto st = env.fstat(current.get());
    if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
    auto self = reopen_dir(env, current.get());
    if (!self) return fail(adapter_error("Vault directory cannot be read."));
    out.path = root.path;
    out.name = ".";
    out.meta = *st;
    out.dir = std::move(self).value();
    out.parent = std::move(current);
    return out;
  }
  for (size_t i = 0; i < components.size(); ++i) {
    auto listing = env.list_dir(current.get());
    if (!listing) return fail(adapter_error("Vault directory cannot be read."));
    auto name = match_component(*listing, components[i]);
    if (!name) return fail(std::move(name).error());
    if (name->empty()) return fail(invalid_request_error("Vault path was not found."));
    auto st = env.stat(current.get(), *name, false);
    if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
    if (st->type == FileType::Symlink || is_hard_linked(*st)) {
      return fail(invalid_request_error(std::string(kSymlinks)));
    }
    bool last = i + 1 == components.size();
    if (!last || st->type == FileType::Directory) {
      auto next = env.open(current.get(), *name, dir_flags());
      if (!next) {
        if (next.error().code == ELOOP) return fail(invalid_request_error(std::string(kSymlinks)));
        if (last) return fail(adapter_error("Vault path cannot be resolved."));
        return fail(adapter_error("Vault directory cannot be read."));
      }
      if (last) {
        out.dir = std::move(next).value();
      } else {
        current = std::move(next).value();
        continue;
      }
    }
    out.name = *name;
    out.meta = *st;
  }
  out.parent = std::move(current);
  auto canonical = out.dir.valid() ? env.realpath(fd_path(out.dir.get())) : env.realpath(fd_path(out.parent.get()));
  if (!canonical) return fail(adapter_error("Vault path cannot be resolved."));
  out.path = out.dir.valid() ? std::move(canonical).value() : platform::join_path(*canonical, out.name);
  if (!path_is_under(out.path, root.path)) return fail(invalid_request_error("Vault path escapes the active Vault."));
  return out;
}

CapResult<WritePath> validate_ai_write_path(std::string_view path, std::string_view expected_namespace,
                                            const std::vector<std::string_view>& allowed_extensions,
                                            const ResidentRootsContext& context) {
  auto components = validate_ai_path(path, false);
  if (!components) return fail(std::move(components).error());
  if (components->empty()) return fail(invalid_request_error("Vault write path is empty."));
  for (const auto& c : *components) {
    if (c.front() == '.') {
      return fail(sovereign_data_violation_error("Hidden Vault paths are not available to AI write capabilities."));
    }
  }
  SV_TRY(validate_portable_name(components->back()));
  std::string joined = join_vault_path(*components);
  if (is_system_managed_path(joined)) {
    return fail(sovereign_data_violation_error("System-managed Vault paths are not available to this capability."));
  }
  auto ext = name_extension(components->back());
  if (!ext) return fail(invalid_request_error("Vault write requires an allowed text extension."));
  std::string lower = ascii_lower(*ext);
  bool allowed = false;
  for (std::string_view e : allowed_extensions) allowed = allowed || lower == e;
  if (!allowed) return fail(invalid_request_error("Vault write path has an unsupported file extension."));
  if (expected_namespace != "master" && expected_namespace != "sanctum") {
    return fail(invalid_request_error("Vault namespace expectation must be master or sanctum."));
  }
  auto cls = check_namespace_expectation(joined, expected_namespace, context);
  if (!cls) return fail(std::move(cls).error());
  return WritePath{std::move(components).value(), std::move(joined), std::move(cls).value()};
}

CapResult<WriteTarget> resolve_write_target(Env& env, const VaultRoot& root, const Components& components) {
  if (components.empty()) return fail(invalid_request_error("Vault write path is empty."));
  Components parent_components(components.begin(), components.end() - 1);
  auto parent = scan_vault_path(env, root, parent_components);
  if (!parent) return fail(std::move(parent).error());
  if (!parent->is_folder()) return fail(invalid_request_error("Vault write parent is not a directory."));
  auto listing = env.list_dir(parent->dir.get());
  if (!listing) return fail(adapter_error("Vault write parent cannot be read."));
  const std::string& wanted = components.back();
  WriteTarget out;
  out.target_name = wanted;
  bool matched = false;
  for (const auto& e : *listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    if (nfc_name(e.name) != wanted) continue;
    if (matched) return fail(invalid_request_error("Vault contains normalization-colliding entry names."));
    matched = true;
    auto st = env.stat(parent->dir.get(), e.name, false);
    if (!st) return fail(adapter_error("Vault target cannot be inspected."));
    if (st->type == FileType::Symlink || is_hard_linked(*st)) {
      return fail(invalid_request_error(std::string(kSymlinks)));
    }
    if (st->type == FileType::Directory) return fail(invalid_request_error("Vault write target is not a regular file."));
    auto folder = env.realpath(fd_path(parent->dir.get()));
    if (!folder) return fail(adapter_error("Vault target cannot be resolved."));
    std::string resolved = platform::join_path(*folder, e.name);
    if (!path_is_under(resolved, root.path)) {
      return fail(invalid_request_error("Vault write target escapes the active Vault."));
    }
    out.existing_path = resolved;
    out.target_name = e.name;
  }
  out.target_path = out.existing_path ? *out.existing_path : platform::join_path(parent->path, wanted);
  out.parent = std::move(parent).value();
  out.parent_listing = std::move(listing).value();
  return out;
}

CapResult<std::set<std::string>> read_folder_parent_entries(Env& env, int folder_fd) {
  auto listing = env.list_dir(folder_fd);
  if (!listing) return fail(adapter_error("Vault folder parent cannot be read."));
  return portable_keys_of(*listing);
}

CapResult<std::set<std::string>> portable_keys_of(const std::vector<platform::DirEntry>& listing) {
  std::set<std::string> keys;
  for (const auto& e : listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    if (!keys.insert(portable_key(e.name)).second) {
      return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
    }
  }
  return keys;
}

}  // namespace sv::vault_capabilities
