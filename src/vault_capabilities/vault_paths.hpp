// Resolution of Vault-relative paths to entries on disk, for the reading and the
// changing capabilities. Every step works on directory descriptors: resolution
// starts from a descriptor of the canonical Vault root, opens each folder on the
// path relative to its parent without following links, and hands its caller the
// descriptor of the folder that holds the entry, so a folder swapped for a link
// after resolution can never send a later open outside the Vault. No state, no
// lock (the changing capabilities call these under their own mutation lock);
// any blocking worker may call.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/path_contract.hpp"

namespace sv::vault_capabilities {

struct FolderListing;  // folder_cache.hpp

// The active Vault root: its canonical absolute path and a descriptor of it.
// A regular file that has another name too: a hard link is a door to wherever
// its other names are (outside the Vault, into a private folder), so every
// capability that reaches content refuses it as it refuses a symbolic link.
inline bool is_hard_linked(const platform::FileStat& st) {
  return st.type == platform::FileType::Regular && st.nlink > 1;
}

struct VaultRoot {
  std::string path;
  platform::Fd fd;
};

// Canonicalizes `vault_path` (links followed). Errors: AdapterError "The active
// Vault is unavailable.", InvalidRequest "The active Vault root is not a directory.".
CapResult<VaultRoot> resolve_active_vault_root(platform::Env& env, const std::string& vault_path);

// An existing entry reached from the root one component at a time.
struct ResolvedEntry {
  std::string path;        // canonical absolute path; the root's for no components
  platform::Fd parent;     // the folder holding the entry (a descriptor of the root for no components)
  std::string name;        // the entry's name as stored on disk; "." for the root
  platform::FileStat meta; // the entry's own metadata, links not followed
  platform::Fd dir;        // the entry itself when it is a folder, opened without following links

  bool is_folder() const { return meta.type == platform::FileType::Directory; }
};

// Walks `components` (already checked by validate_ai_path) from the root: lists
// each folder, matches NFC names byte for byte, refuses colliding names and links
// at every step, and proves the canonical result lies inside the root. Errors:
// the AdapterError / InvalidRequest texts of the path resolution ("Vault
// directory cannot be read.", "Vault path was not found.", "Symbolic links are
// not available to AI Vault capabilities.", "Vault path escapes the active
// Vault.", ...).
CapResult<ResolvedEntry> scan_vault_path(platform::Env& env, const VaultRoot& root, const Components& components);

// The admission of a write, append or patch path (reads nothing from disk).
struct WritePath {
  Components components;
  std::string path;
  NamespaceClassification classification;
};
CapResult<WritePath> validate_ai_write_path(std::string_view path, std::string_view expected_namespace,
                                            const std::vector<std::string_view>& allowed_extensions,
                                            const ResidentRootsContext& context);

// The parent folder of a write target and the target itself, when it exists.
struct WriteTarget {
  ResolvedEntry parent;              // the target's folder (parent.dir is its descriptor)
  std::string target_path;           // the existing file's canonical path, or parent path + "/" + name
  std::string target_name;           // the name on disk when it exists, else the requested name
  std::optional<std::string> existing_path;
  // The one listing of the folder the target was matched in: from the folder
  // cache (folder_cache.hpp) when it is on, else as listed.
  std::shared_ptr<const FolderListing> parent_cached;
  std::vector<platform::DirEntry> parent_listing;
};
CapResult<WriteTarget> resolve_write_target(platform::Env& env, const VaultRoot& root, const Components& components);

// The portable keys of a folder's entries, dot-named ones included. Errors:
// "Vault folder parent cannot be read.", "Vault entry name is not valid UTF-8.",
// "Vault contains names that collide under portable normalization.".
CapResult<std::set<std::string>> read_folder_parent_entries(platform::Env& env, int folder_fd);

// The same keys and errors for a listing already taken.
CapResult<std::set<std::string>> portable_keys_of(const std::vector<platform::DirEntry>& listing);

// The checks of check_creatable on the target's folder: the errors of
// portable_keys_of, then true when an entry there has the portable key of `name`.
CapResult<bool> portable_key_taken(const WriteTarget& target, std::string_view name);

// True when `path` equals `root` or lies below it, component by component.
bool path_is_under(std::string_view path, std::string_view root);

// The NFC form of an on-disk name; ASCII names are returned as they are.
std::string nfc_name(std::string_view name);

}  // namespace sv::vault_capabilities
