// The four reading capabilities behind the commands vault_list_for_ai,
// vault_read_for_ai, vault_ref_inspect_for_ui and
// vault_resolve_markdown_name_for_ui. Each takes the request, the Vault path as
// the caller sent it (the body resolves the root itself) and, where private
// folders matter, the copied resident roots. They take no lock, write nothing
// and keep nothing between calls; they run on blocking workers, in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "vault_capabilities/args.hpp"
#include "vault_capabilities/namespace.hpp"
#include "vault_capabilities/path_contract.hpp"
#include "vault_capabilities/records.hpp"

namespace sv::vault_capabilities {

inline constexpr size_t kListScanLimit = 20000;
inline constexpr uint64_t kTextSourceLimit = 16777216;  // 16 MiB
inline constexpr uint64_t kPreviewLimit = 1048576;      // 1 MiB

CapResult<VaultListResult> vault_list(platform::Env& env, const VaultListRequest& request,
                                      const std::string& vault_path, const ResidentRootsContext& context);
CapResult<VaultReadResult> vault_read(platform::Env& env, const VaultReadRequest& request,
                                      const std::string& vault_path, const ResidentRootsContext& context);
CapResult<VaultRefInspectResult> inspect_vault_evidence(platform::Env& env, const VaultRefInspectRequest& request,
                                                        const std::string& vault_path,
                                                        const ResidentRootsContext& context);
// Leaves out the private folders (their markers, and `resident_roots` when given).
CapResult<VaultMarkdownNameResult> resolve_markdown_name(platform::Env& env, const VaultMarkdownNameRequest& request,
                                                         const std::string& vault_path,
                                                         const std::vector<std::string>* resident_roots = nullptr);

// Listing helpers, exposed for their own tests.
CapResult<std::set<std::string>> validate_list_extensions(const std::vector<std::string>& extensions);
std::string list_query_fingerprint(std::string_view directory, uint8_t depth, std::string_view include,
                                   const std::set<std::string>& extensions, std::string_view sort);
CapResult<uint64_t> decode_list_cursor(const std::optional<std::string>& cursor, std::string_view fingerprint,
                                       std::string_view snapshot_digest);

// At most the first 1048576 bytes of `text`, cut back to a character boundary.
std::string truncate_at_char_boundary(std::string_view text);

}  // namespace sv::vault_capabilities
