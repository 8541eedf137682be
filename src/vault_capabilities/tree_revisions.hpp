// Revision markers over more than one entry: the tree revision of one folder's
// direct entries ("tree:") and the copy snapshot revision of a whole source tree
// ("snapshot:"), with the format tests of expected entry and tree revisions.
// Each call reads the disk afresh through descriptors and keeps nothing; the
// changing capabilities call them on their blocking worker under the mutation
// lock. No lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/sha256.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/path_contract.hpp"

namespace sv::vault_capabilities {

inline constexpr uint64_t kCopyEntryLimit = 10000;
inline constexpr uint64_t kCopyByteLimit = 2147483648ULL;  // 2 GiB

// "tree:" + SHA-256 over (path NUL entry-revision NUL) of the folder's direct
// entries in path byte order, leaving out hidden, system-managed, other-namespace
// entries and links. `folder_fd` is the open folder, `components` its
// Vault-relative path. Errors: "Vault folder parent cannot be observed.", "Vault
// entry name is not valid UTF-8.", "Vault contains names that collide under
// portable normalization.", "Vault entry cannot be inspected.".
CapResult<std::string> observe_tree_revision(platform::Env& env, int folder_fd, const Components& components,
                                             std::string_view namespace_, const ResidentRootsContext& context);

// One tag byte, the string count and each string's length (u64 little endian)
// followed by its bytes.
void hash_tagged_strings(platform::Sha256& hasher, char tag, const Components& strings);

// One child of a copy source folder: its NFC name and its name on disk.
struct CopyChild {
  std::string nfc;
  std::string on_disk;
};
// The children of the open folder in ascending byte order of NFC names. Errors:
// "Vault copy subtree cannot be scanned.", "Vault entry name is not valid
// UTF-8.", "Vault contains names that collide under portable normalization.".
CapResult<std::vector<CopyChild>> scan_copy_subtree_dir(platform::Env& env, int folder_fd);

struct CopySnapshot {
  std::string revision;  // "snapshot:" + 64 hex
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// The namespace tests of a copy source walk: the source's Vault-relative
// components, its namespace word and the command's roots.
struct SnapshotScope {
  Components source_components;
  std::string namespace_;
  const ResidentRootsContext* context = nullptr;
};

// The snapshot of the entry `name` in the folder `parent_fd` and everything
// below it (depth first, children in NFC byte order), within 10000 entries and
// 2 GiB; with `scope`, every entry is also tested against the system-managed
// roots and the namespace. Errors: the refusals of the copy source walk.
CapResult<CopySnapshot> copy_snapshot_revision(platform::Env& env, int parent_fd, const std::string& name,
                                               const std::optional<SnapshotScope>& scope);

// InvalidRequest "Expected destination revision must use tree:<64 lowercase hex>."
CapStatus expected_tree_revision_error(std::string_view text);
// InvalidRequest "Expected source revision must use entry:<64 lowercase hex>."
CapStatus expected_entry_revision_error(std::string_view text);
// True for `prefix` followed by exactly 64 of 0-9 a-f.
bool is_hex_revision(std::string_view text, std::string_view prefix);

}  // namespace sv::vault_capabilities
