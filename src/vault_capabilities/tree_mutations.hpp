// The tree mutations of the assistant behind vault_create_folder_for_ai,
// vault_rename_for_ai, vault_move_for_ai and vault_copy_for_ai, and the walks
// and name choices they share. Each operation checks its request without a
// lock, then holds the process-wide mutation lock (mutation.hpp) to its end;
// the helpers take no lock and are called with it held. Run on blocking workers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "vault_capabilities/args.hpp"
#include "vault_capabilities/mutation.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/path_contract.hpp"
#include "vault_capabilities/tree_records.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

inline constexpr uint32_t kUniqueNameAttempts = 10000;
inline constexpr uint64_t kMoveEntryLimit = 10000;
inline constexpr uint64_t kRenameDescendantLimit = 20000;

// Fault points of the tree mutations (see mutation_fault_point). A staged copy
// file raises "copy_staged_file:<n>" once it is synced, n counting from 1.
inline constexpr std::string_view kFaultTreeRenamed = "tree_renamed";
inline constexpr std::string_view kFaultTreeRenameSynced = "tree_rename_synced";
std::string copy_staged_file_point(uint64_t n);

CapResult<VaultCreateFolderResult> vault_create_folder(platform::Env& env, const VaultCreateFolderRequest& request,
                                                       const std::string& vault_path,
                                                       const ResidentRootsContext& context);
CapResult<VaultRenameResult> vault_rename(platform::Env& env, const VaultRenameRequest& request,
                                          const std::string& vault_path, const ResidentRootsContext& context);
CapResult<VaultMoveResult> vault_move(platform::Env& env, const VaultMoveRequest& request,
                                      const std::string& vault_path, const ResidentRootsContext& context);
CapResult<VaultCopyResult> vault_copy(platform::Env& env, const VaultCopyRequest& request,
                                      const std::string& vault_path, const ResidentRootsContext& context);

// Attempt `n` of a folder name: the name for 0, else its longest prefix (whole
// characters, trailing "." and " " removed) followed by " " and n + 1, within
// 255 bytes.
CapResult<std::string> unique_folder_name(std::string_view name, uint32_t n);

// The name an entry takes in the open destination folder: its own when free
// (`unique` false), else under "create_unique" the first free numbered variant.
// Errors: InvalidRequest "Vault move destination already exists." (policy
// "fail"), AdapterError "No unique portable move destination was available.",
// those of read_folder_parent_entries and unique_move_name.
struct DestinationChoice {
  std::string name;
  bool unique = false;
};
CapResult<DestinationChoice> choose_move_destination(platform::Env& env, int folder_fd, std::string_view name,
                                                     EntryKind kind, std::string_view policy);

// The entry count of a move source (the entry `name` of `parent_fd`, with its
// Vault-relative components): regular files and folders of `namespace_` only,
// no system-managed entry, no colliding names, at most 10000 entries.
CapResult<uint64_t> inspect_move_source(platform::Env& env, int parent_fd, const std::string& name,
                                        const Components& components, std::string_view namespace_,
                                        const ResidentRootsContext& context);

// Renames without ever replacing, then syncs both folders. Before the rename:
// InvalidRequest "Vault rename destination already exists." when something holds
// the name, else AdapterError "Atomic no-overwrite Vault rename failed.". A
// folder sync that fails after the rename answers `after_rename`.
PublishStatus rename_no_overwrite(platform::Env& env, int from_dir, const std::string& from, int to_dir,
                                  const std::string& to);

// Refuses `new_name` in the open folder when an entry other than `source_name`
// holds its portable key.
CapStatus check_rename_destination(platform::Env& env, int parent_fd, const std::string& source_name,
                                   std::string_view new_name);
// Entries below the entry `name` of `parent_fd` (0 for a file), at most 20000.
CapResult<uint64_t> scan_rename_descendants(platform::Env& env, int parent_fd, const std::string& name);

// Rebuilds the entry `name` of `source_parent` as `staging_name` in
// `staging_parent`, counting entries and bytes within the copy bounds.
CapStatus stage_copy_tree(platform::Env& env, int source_parent, const std::string& name, int staging_parent,
                          const std::string& staging_name, uint64_t& entries, uint64_t& bytes);

// True when the folder `name` of `parent_fd` holds a Markdown file outside its
// dot-named entries.
CapResult<bool> scan_copy_source(platform::Env& env, int parent_fd, const std::string& name);

// The final verification of an entry just published as `name` in the folder
// `parent_fd` (canonical path `parent_path`): still of `kind`, no link, and
// resolving directly inside that folder within the Vault. Answers its metadata.
struct PublishedEntryTexts {
  CapabilityError (*inspect_error)();
  CapabilityError (*resolve_error)();
  const char* kind_changed;
  const char* escaped;
};
CapResult<platform::FileStat> verify_published_entry(platform::Env& env, const VaultRoot& root, int parent_fd,
                                                     const std::string& parent_path, const std::string& name,
                                                     EntryKind kind, const PublishedEntryTexts& texts);

// Common checks of the request words.
CapStatus check_reference_policy(std::string_view word, std::string_view policy,
                                 const VaultPathMutationContext& context);
uint64_t references_left_unchanged(std::string_view policy, const VaultPathMutationContext& context);

// The current UTC time as the results write it.
std::string utc_now();

}  // namespace sv::vault_capabilities
