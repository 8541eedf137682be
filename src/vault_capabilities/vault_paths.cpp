/*
 * Turns Vault paths into open folder descriptors and decides which entry on disk a write would
 * hit. A walk starts at the descriptor of the resolved root and goes down one name at a time,
 * matching each name by its NFC form and refusing links, so the on-disk spelling is used from then
 * on. Write resolution walks to the parent folder this way, then matches the last name there and
 * keeps that folder's listing for the later name-collision check. When the root has a folder
 * cache, its listings are tried first; an answer that proves stale is dropped and worked out again
 * from the disk.
 */
#include "vault_capabilities/vault_paths.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/folder_cache.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::Fd;
using platform::FileType;

// Given for hard-linked entries as well as for symbolic links.
constexpr std::string_view kSymlinks = "Symbolic links are not available to AI Vault capabilities.";

// Resolving this path tells where an open folder lies now, whatever name it was reached by.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// ASCII text is already in NFC, so callers use this to skip normalization. The cast matters
// because plain char may be signed, and then no byte would compare as 0x80 or more.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Makes an open fail on anything but a folder, and on a link in the last place of the path. The
// walk opens one name at a time, so there the last place is the only one.
platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = true;
  return f;
}

// Opening "." gives a separate descriptor for the same folder, so a walk can own and replace its
// copy while the caller's stays open.
platform::SysResult<Fd> reopen_dir(Env& env, int dir_fd) { return env.open(dir_fd, ".", dir_flags()); }

// The one entry of `listing` whose NFC name equals `wanted`; refuses undecodable
// names and colliding matches. Empty when none matches.
CapResult<std::string> match_component(const std::vector<platform::DirEntry>& listing, const std::string& wanted) {
  // An empty result can stand for "no match" because no directory entry has an empty name.
  std::string found;
  bool matched = false;
  // The loop goes on after a match, since a later entry may have the same NFC form: "é" stored as
  // one code point and "e" plus a combining accent are two names on disk but one name here.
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

// match_component on a cached listing: the same answer, the same precedence of
// an undecodable name before a second match.
CapResult<std::string> match_cached(const FolderListing& listing, const std::string& wanted) {
  // The map goes from an NFC name to the on-disk names that share it, so two or more names under
  // one key are a collision.
  auto it = listing.by_nfc.find(wanted);
  const std::vector<std::string>* matches = it == listing.by_nfc.end() ? nullptr : &it->second;
  const std::string* second = matches && matches->size() > 1 ? &(*matches)[1] : nullptr;
  // With no second match, an undecodable name anywhere in the folder refuses the lookup, even when
  // the wanted name was found. With one, the lesser name in byte order decides: a second match
  // starting with byte 0xC3 comes before an undecodable name starting with 0xFF, so the collision
  // is reported.
  if (listing.first_invalid && (!second || *listing.first_invalid < *second)) {
    return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
  }
  if (second) return fail(invalid_request_error("Vault contains normalization-colliding entry names."));
  // Relies on each key of the map holding at least one name.
  return matches ? matches->front() : std::string();
}

// A null cache means the folder is listed from disk. Both ways give an empty string when nothing
// matches.
CapResult<std::string> match_in_folder(Env& env, FolderCache* cache, int dir_fd, const std::string& wanted) {
  if (cache) {
    auto listing = cache->listing(env, dir_fd);
    if (!listing) return fail(adapter_error("Vault directory cannot be read."));
    return match_cached(**listing, wanted);
  }
  auto listing = env.list_dir(dir_fd);
  if (!listing) return fail(adapter_error("Vault directory cannot be read."));
  return match_component(*listing, wanted);
}

}  // namespace

std::string nfc_name(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  return platform::to_nfc(name);
}

// Compares text only, so both paths must already be canonical. Trailing slashes of the root are
// dropped, except that "/" itself stays.
bool path_is_under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path == root) return true;
  // The general test below would fail for this root, as it looks for a slash right after the
  // root's own: in "/a" that place holds "a".
  if (root == "/") return !path.empty() && path.front() == '/';
  // The slash check keeps siblings out: under "/v/main", "/v/main/a" passes, but "/v/main2" has
  // "2" at index 7 and fails.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// The result pairs the canonical path, used for containment checks, with an open descriptor, from
// which the walks start.
CapResult<VaultRoot> resolve_active_vault_root(Env& env, const std::string& vault_path) {
  auto canonical = env.realpath(vault_path);
  if (!canonical) return fail(adapter_error("The active Vault is unavailable."));
  auto st = env.stat(platform::kCwd, *canonical, true);
  if (!st) return fail(adapter_error("The active Vault is unavailable."));
  if (st->type != FileType::Directory) return fail(invalid_request_error("The active Vault root is not a directory."));
  auto fd = env.open(platform::kCwd, *canonical, dir_flags());
  if (!fd) {
    // The entry may have been swapped since the stat above, so this case gets the same answer as
    // that check.
    if (fd.error().code == ENOTDIR) return fail(invalid_request_error("The active Vault root is not a directory."));
    return fail(adapter_error("The active Vault is unavailable."));
  }
  return VaultRoot{std::move(canonical).value(), std::move(fd).value()};
}

namespace {

// scan_vault_path with its folder listings from `cache` when one is given.
// `stale` is set (and the answer is to be dropped) when a cached listing proves
// out of date: the matched entry is gone, or the sought name exists unlisted.
CapResult<ResolvedEntry> scan_path(Env& env, const VaultRoot& root, const Components& components, FolderCache* cache,
                                   bool& stale) {
  ResolvedEntry out;
  auto start = reopen_dir(env, root.fd.get());
  if (!start) return fail(adapter_error("Vault directory cannot be read."));
  Fd current = std::move(start).value();
  // No components means the root itself. Folder and parent are then two descriptors of the same
  // folder, each owned separately.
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
  // Must run while `current` is still the folder whose listing failed, and only with a cache,
  // which it dereferences. The error merely fills the return value; scan_vault_path sees `stale`
  // and discards it.
  auto proven_stale = [&]() {
    stale = true;
    cache->forget_folder(env, current.get());
    return fail(adapter_error("Vault directory cannot be read."));
  };
  // At the start of each round `current` is the open folder in which components[i] is sought.
  for (size_t i = 0; i < components.size(); ++i) {
    auto name = match_in_folder(env, cache, current.get(), components[i]);
    if (!name) return fail(std::move(name).error());
    if (name->empty()) {
      // The cached listing lacks the name, but the disk is asked for the exact spelling before the
      // path is reported as not found.
      if (cache && env.stat(current.get(), components[i], false)) return proven_stale();
      return fail(invalid_request_error("Vault path was not found."));
    }
    auto st = env.stat(current.get(), *name, false);
    // Without a cache the name was listed a moment ago, so a missing entry is an ordinary failure
    // and not a sign of a stale listing.
    if (!st && cache && st.error().code == ENOENT) return proven_stale();
    if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
    // Applies to folders on the way as well as to the last entry, and comes before any open.
    if (st->type == FileType::Symlink || is_hard_linked(*st)) {
      return fail(invalid_request_error(std::string(kSymlinks)));
    }
    bool last = i + 1 == components.size();
    // A component on the way must open as a folder, so a regular file there fails here. A last
    // entry that is not a folder is not opened: `out.dir` stays invalid and only its name and
    // metadata are kept.
    if (!last || st->type == FileType::Directory) {
      auto next = env.open(current.get(), *name, dir_flags());
      if (!next) {
        // A link may have taken the name after the stat; it gets the same refusal as one seen
        // earlier.
        if (next.error().code == ELOOP) return fail(invalid_request_error(std::string(kSymlinks)));
        if (last) return fail(adapter_error("Vault path cannot be resolved."));
        return fail(adapter_error("Vault directory cannot be read."));
      }
      if (last) {
        out.dir = std::move(next).value();
      } else {
        // Only on the way down does `current` move on; for the last component it stays the parent.
        current = std::move(next).value();
        continue;
      }
    }
    out.name = *name;
    out.meta = *st;
  }
  out.parent = std::move(current);
  // A descriptor follows its folder when that is moved, so asking for the path after the walk also
  // catches a folder moved out of the Vault meanwhile. A file has no descriptor here, so its path
  // is its parent's plus its name: "/v/notes" and "a.md" give "/v/notes/a.md".
  auto canonical = out.dir.valid() ? env.realpath(fd_path(out.dir.get())) : env.realpath(fd_path(out.parent.get()));
  if (!canonical) return fail(adapter_error("Vault path cannot be resolved."));
  out.path = out.dir.valid() ? std::move(canonical).value() : platform::join_path(*canonical, out.name);
  if (!path_is_under(out.path, root.path)) return fail(invalid_request_error("Vault path escapes the active Vault."));
  return out;
}

}  // namespace

// At most two walks: a cached one, then one from disk if a listing proved stale. Other errors of
// the cached walk are final and are not retried.
CapResult<ResolvedEntry> scan_vault_path(Env& env, const VaultRoot& root, const Components& components) {
  bool stale = false;
  if (auto cache = folder_cache_of(root)) {
    auto cached = scan_path(env, root, components, cache.get(), stale);
    if (!stale) return cached;
  }
  return scan_path(env, root, components, nullptr, stale);
}

// Judges the path without touching an Env; whether the target exists is left to
// resolve_write_target.
CapResult<WritePath> validate_ai_write_path(std::string_view path, std::string_view expected_namespace,
                                            const std::vector<std::string_view>& allowed_extensions,
                                            const ResidentRootsContext& context) {
  auto components = validate_ai_path(path, false);
  if (!components) return fail(std::move(components).error());
  if (components->empty()) return fail(invalid_request_error("Vault write path is empty."));
  // Looks at every component, so a visible file inside a dot folder is refused too.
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
  // Only the path's extension is lowered, so the allowed extensions must be given in lower case to
  // match.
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

namespace {

// The checks of the entry `name` (on disk) that matched a write target in its
// folder, recording it in `out` as the existing target.
// `vanished`, when given, is set instead of failing when the entry is gone.
CapStatus take_existing_target(Env& env, const VaultRoot& root, const ResolvedEntry& parent, const std::string& name,
                               WriteTarget& out, bool* vanished = nullptr) {
  // The stat does not follow links, so a link is seen as itself and refused below.
  auto st = env.stat(parent.dir.get(), name, false);
  // Only the cached lookup passes `vanished`, as there a missing entry points to an old listing.
  // In the disk walk it is a failure.
  if (!st && vanished && st.error().code == ENOENT) {
    *vanished = true;
    return {};
  }
  if (!st) return fail(adapter_error("Vault target cannot be inspected."));
  if (st->type == FileType::Symlink || is_hard_linked(*st)) {
    return fail(invalid_request_error(std::string(kSymlinks)));
  }
  if (st->type == FileType::Directory) return fail(invalid_request_error("Vault write target is not a regular file."));
  auto folder = env.realpath(fd_path(parent.dir.get()));
  if (!folder) return fail(adapter_error("Vault target cannot be resolved."));
  std::string resolved = platform::join_path(*folder, name);
  if (!path_is_under(resolved, root.path)) {
    return fail(invalid_request_error("Vault write target escapes the active Vault."));
  }
  out.existing_path = resolved;
  // The on-disk spelling replaces the requested one, so a write hits this entry instead of adding
  // a second name with the same NFC form.
  out.target_name = name;
  return {};
}

// The target's match in a cached listing of its folder, with the order of
// errors of the listing walk below. False when the listing proves stale (an
// entry of the requested name exists that it does not hold).
CapResult<bool> match_target_cached(Env& env, const VaultRoot& root, const ResolvedEntry& parent,
                                    const FolderListing& listing, const std::string& wanted, WriteTarget& out) {
  auto it = listing.by_nfc.find(wanted);
  const std::vector<std::string>* matches = it == listing.by_nfc.end() ? nullptr : &it->second;
  // True when an undecodable name comes before match number i. A match that does not exist counts
  // as coming after everything, so any undecodable name is then before it.
  auto invalid_before = [&](size_t i) {
    return listing.first_invalid && (!matches || matches->size() <= i || *listing.first_invalid < (*matches)[i]);
  };
  const CapabilityError utf8 = invalid_request_error("Vault entry name is not valid UTF-8.");
  if (invalid_before(0)) return fail(utf8);
  if (!matches) {
    // One cheap look at the exact name guards against a change the folder's
    // change time did not show.
    if (env.stat(parent.dir.get(), wanted, false)) return false;
    return true;
  }
  bool vanished = false;
  // The first match is inspected before the collision check, so its own refusal, say for a link,
  // wins over a later undecodable name or a second match.
  SV_TRY(take_existing_target(env, root, parent, matches->front(), out, &vanished));
  // A listed entry that is gone also proves the listing stale.
  if (vanished) return false;
  if (invalid_before(1)) return fail(utf8);
  if (matches->size() > 1) return fail(invalid_request_error("Vault contains normalization-colliding entry names."));
  return true;
}

}  // namespace

CapResult<WriteTarget> resolve_write_target(Env& env, const VaultRoot& root, const Components& components) {
  if (components.empty()) return fail(invalid_request_error("Vault write path is empty."));
  // For "a/b.md" the parent is {"a"} and the wanted name "b.md". A single component leaves no
  // parents, and the scan then returns the root.
  Components parent_components(components.begin(), components.end() - 1);
  auto parent = scan_vault_path(env, root, parent_components);
  if (!parent) return fail(std::move(parent).error());
  // The scan also accepts a regular file as its last entry, so the parent must be checked here.
  if (!parent->is_folder()) return fail(invalid_request_error("Vault write parent is not a directory."));
  const std::string& wanted = components.back();
  WriteTarget out;
  out.target_name = wanted;
  bool resolved = false;
  if (auto cache = folder_cache_of(root)) {
    auto listing = cache->listing(env, parent->dir.get());
    if (!listing) return fail(adapter_error("Vault write parent cannot be read."));
    auto matched = match_target_cached(env, root, *parent, **listing, wanted, out);
    if (!matched) return fail(std::move(matched).error());
    resolved = *matched;
    if (resolved) {
      // Exactly one listing is kept: this one, or `parent_listing` after a disk walk.
      // portable_key_taken chooses by whether this one is set.
      out.parent_cached = std::move(listing).value();
    } else {
      // The listing is dropped for later callers too, and the target starts afresh for the disk
      // walk.
      cache->forget(*listing);
      out = WriteTarget{};
      out.target_name = wanted;
    }
  }
  if (!resolved) {
    auto listing = env.list_dir(parent->dir.get());
    if (!listing) return fail(adapter_error("Vault write parent cannot be read."));
    bool matched = false;
    for (const auto& e : *listing) {
      if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
      if (nfc_name(e.name) != wanted) continue;
      if (matched) return fail(invalid_request_error("Vault contains normalization-colliding entry names."));
      matched = true;
      // Runs as soon as a match is met, while the loop goes on to look for a second;
      // match_target_cached reproduces this order of errors.
      SV_TRY(take_existing_target(env, root, *parent, e.name, out));
    }
    out.parent_listing = std::move(listing).value();
  }
  // Must come before `parent` is moved into the result, as a new file's path is built from it.
  out.target_path = out.existing_path ? *out.existing_path : platform::join_path(parent->path, wanted);
  out.parent = std::move(parent).value();
  return out;
}

// Expects a target from resolve_write_target and answers from the listing taken then, not from the
// disk as it is now. An existing target is in that listing, so its own name counts as taken.
CapResult<bool> portable_key_taken(const WriteTarget& target, std::string_view name) {
  if (!target.parent_cached) {
    auto keys = portable_keys_of(target.parent_listing);
    if (!keys) return fail(std::move(keys).error());
    return keys->count(portable_key(name)) != 0;
  }
  const FolderListing& listing = *target.parent_cached;
  // When the folder has both faults, the lesser name decides which is reported.
  if (listing.first_invalid &&
      (!listing.portable_collision || *listing.first_invalid < *listing.portable_collision)) {
    return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
  }
  if (listing.portable_collision) {
    return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
  }
  return listing.portable.count(portable_key(name)) != 0;
}

// Lists the folder from disk each time, without the cache.
CapResult<std::set<std::string>> read_folder_parent_entries(Env& env, int folder_fd) {
  auto listing = env.list_dir(folder_fd);
  if (!listing) return fail(adapter_error("Vault folder parent cannot be read."));
  return portable_keys_of(*listing);
}

CapResult<std::set<std::string>> portable_keys_of(const std::vector<platform::DirEntry>& listing) {
  std::set<std::string> keys;
  for (const auto& e : listing) {
    if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
    // A failed insert means two entries share a key. The folder is refused, as the set alone could
    // not show that one key stands for two entries.
    if (!keys.insert(portable_key(e.name)).second) {
      return fail(invalid_request_error("Vault contains names that collide under portable normalization."));
    }
  }
  return keys;
}

}  // namespace sv::vault_capabilities
