// CfpSanctumState: binds the process to one Vault root at a time and keeps that
// Vault's private-folder roots resident, so every command that must keep private
// content on the machine classifies paths without walking the disk. One
// reader-writer lock guards the bound root, the generation and the installed
// roots; readers leave with a copy. A holder that failed leaves the state usable.
// Any thread may call. Paths are stored lexically normalized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facet_foundation/paths.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace sv {

// A binding as answered by the rebind operations: the normalized Vault path and
// its generation.
struct SanctumBinding {
  std::string vault_path;
  uint64_t generation = 0;
};

class CfpSanctumState {
 public:
  // Binds `vault_path` (normalized here). The Vault already bound keeps its
  // generation and roots; another one gets generation + 1 (never 0) and no roots.
  SanctumBinding begin_rebind(std::string_view vault_path);
  // Installs `roots` (each normalized) when `generation` and `vault_path` are the
  // current binding; otherwise changes nothing and fails with
  // "CFP_SANCTUM_REBIND_SUPERSEDED: generation {} for {} is no longer current".
  Result<SanctumBinding, std::string> complete_rebind(std::string_view vault_path, uint64_t generation,
                                                      const std::vector<std::string>& roots);
  // A copy of the installed roots of `vault_path` (normalized, ascending), or
  // "CFP_SANCTUM_INITIALIZING: resident roots are not bound to {}; refusing recall" /
  // "CFP_SANCTUM_INITIALIZING: roots for {} are still initializing; retryable".
  Result<std::vector<std::string>, std::string> resident_roots(std::string_view vault_path) const;
  // The same copy as a hash set, for classifying many paths.
  Result<PathSet, std::string> resident_root_set(std::string_view vault_path) const;

  // Test and tool shortcut: begin_rebind then complete_rebind with `roots`.
  SanctumBinding bind_for_tests(std::string_view vault_path, const std::vector<std::string>& roots);

  uint64_t generation() const;

 private:
  struct Resident {
    std::string vault_root;
    PathSet roots;
  };
  template <class Out>
  Result<Out, std::string> copy_roots(std::string_view vault_path) const;

  mutable platform::PoisonableSharedMutex mu_;
  std::optional<std::string> bound_vault_root_;
  std::optional<Resident> resident_;
  uint64_t generation_ = 0;
};

// Free forms of the operations, as the other subsystems call them.
Result<std::vector<std::string>, std::string> resident_sanctum_roots(const CfpSanctumState& state,
                                                                     std::string_view vault_path);
Result<void, std::string> require_sanctum_roots_ready(const CfpSanctumState& state, std::string_view vault_path);
SanctumBinding begin_sanctum_rebind(CfpSanctumState& state, std::string_view vault_path);
Result<SanctumBinding, std::string> complete_sanctum_rebind(CfpSanctumState& state, std::string_view vault_path,
                                                            uint64_t generation, const std::vector<std::string>& roots);

// Removes, group by group, every hit whose `file_path` lies in a private root of
// the bound Vault; answers the count removed, or the resident-roots error with the
// response untouched. `Response` has `groups`, each with `hits`, each with a
// `file_path` string.
template <class Response>
Result<size_t, std::string> filter_recall_by_sanctum_roots(const CfpSanctumState& state, std::string_view vault_path,
                                                           Response& response) {
  auto roots = state.resident_root_set(vault_path);
  if (!roots) return fail(std::move(roots).error());
  const std::string root = platform::normalize_for_comparison(vault_path);
  size_t removed = 0;
  for (auto& group : response.groups) {
    removed += retain_outside_sanctum(group.hits, root, *roots,
                                      [](const auto& hit) -> const std::string* { return &hit.file_path; });
  }
  return removed;
}

}  // namespace sv
