// The file mutations of the assistant behind vault_write_for_ai,
// vault_append_for_ai and vault_patch_for_ai. Each takes the request, the Vault
// path as the caller sent it and the copied resident roots, checks the request,
// resolves the root, then holds the process-wide mutation lock from its target
// resolution to the end of its publication. Run on blocking workers; calls from
// several threads serialize on the lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "vault_capabilities/args.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/path_contract.hpp"
#include "vault_capabilities/records.hpp"

namespace sv::vault_capabilities {

inline constexpr uint64_t kWriteContentLimit = 4194304;    // 4 MiB
inline constexpr uint64_t kAppendContentLimit = 262144;    // 256 KiB
inline constexpr uint64_t kMutableFileLimit = 16777216;    // 16 MiB
inline constexpr uint64_t kPatchHunkBytesLimit = 1048576;  // 1 MiB
inline constexpr size_t kPatchHunkLimit = 64;

// Creates ("create_new") or replaces ("replace_existing", against the exact
// revision) one text file of at most 4 MiB.
CapResult<VaultWriteResult> vault_write(platform::Env& env, const VaultWriteRequest& request,
                                        const std::string& vault_path, const ResidentRootsContext& context);

// Creates a file or adds 1..=262144 bytes to the end of one, the result at most 16 MiB.
CapResult<VaultAppendResult> vault_append(platform::Env& env, const VaultAppendRequest& request,
                                          const std::string& vault_path, const ResidentRootsContext& context);

// Applies 1..=64 non-overlapping hunks, all matched in the one baseline the
// request's revision names.
CapResult<VaultPatchResult> vault_patch(platform::Env& env, const VaultPatchRequest& request,
                                        const std::string& vault_path, const ResidentRootsContext& context);

// The edited text of `baseline` (valid UTF-8) under `hunks`; reads nothing.
CapResult<std::string> apply_patch_hunks(std::string_view baseline, const std::vector<VaultPatchHunk>& hunks);

}  // namespace sv::vault_capabilities
