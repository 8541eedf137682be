// The Vault-wide Markdown name authority: Markdown file names are unique across
// the whole Vault under their Markdown name key (dot-named trees excepted). Each
// call scans the Vault afresh within 100000 counted entries, keeps only the keys
// and changes nothing. No state and no lock of its own: the changing
// capabilities call it under their mutation lock, the interface's resolution
// without one. Any blocking worker may call.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "vault_capabilities/path_contract.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

inline constexpr uint64_t kMarkdownScanLimit = 100000;

struct MarkdownNameChoice {
  std::string name;
  std::string disposition;  // "available" or "created_unique"
};

// What a scan for the interface leaves out: the private folders (a folder holding
// a ".sanctum" marker, or at or below a resident root), so that whether a name is
// taken never tells of a note that only a private folder holds.
struct PrivateFolders {
  const std::vector<std::string>* resident_roots = nullptr;  // absolute; none: markers only
};

// The Markdown name keys of every file below `root`, leaving out dot-named
// entries (and all below them), links and `excluded` (an absolute path spelled
// as the root joined with on-disk names; all below it when a folder). Errors:
// "Vault Markdown namespace cannot be scanned.", "Vault entry is unavailable.",
// "Vault entry name is not valid UTF-8.", "Vault entry cannot be inspected.",
// "Vault Markdown namespace exceeds the bounded 100000-entry limit.".
CapResult<std::set<std::string>> collect_markdown_keys(platform::Env& env, const VaultRoot& root,
                                                       const std::optional<std::string>& excluded,
                                                       uint64_t limit = kMarkdownScanLimit,
                                                       const PrivateFolders* leave_out = nullptr);

// Checks the requested name and the policy ("fail" or "create_unique"), scans
// the Vault and returns the first free candidate (the name, then "Name 2.md", ...).
CapResult<MarkdownNameChoice> markdown_name_authority(platform::Env& env, const VaultRoot& root,
                                                      std::string_view requested_name,
                                                      const std::optional<std::string>& excluded,
                                                      std::string_view conflict_policy,
                                                      const PrivateFolders* leave_out = nullptr);

}  // namespace sv::vault_capabilities
