/*
 * Tracks which Vault is bound and hands out copies of its private roots once they are installed. A
 * rebind has two steps: begin_rebind() answers a generation and clears the old roots, the caller
 * gathers the new ones without holding the lock, and complete_rebind() installs them if that
 * generation is still current. Between the steps, readers get an error instead of an empty list.
 */
#include "sanctum/sanctum_state.hpp"

#include <algorithm>

namespace sv {

SanctumBinding CfpSanctumState::begin_rebind(std::string_view vault_path) {
  std::string normalized = platform::normalize_for_comparison(vault_path);
  auto guard = mu_.lock();
  // Binding the same Vault again changes nothing, so a completion still under way for it stays
  // valid.
  if (bound_vault_root_ && *bound_vault_root_ == normalized && generation_ != 0) {
    return {std::move(normalized), generation_};
  }
  // The generation tells apart two bindings of one path: with A at 1, B at 2 and A again at 3, a
  // late completion for A with 1 is refused. After UINT64_MAX it restarts at 1, keeping 0 for
  // never bound.
  generation_ = generation_ == UINT64_MAX ? 1 : generation_ + 1;
  bound_vault_root_ = normalized;
  resident_.reset();
  return {std::move(normalized), generation_};
}

Result<SanctumBinding, std::string> CfpSanctumState::complete_rebind(std::string_view vault_path, uint64_t generation,
                                                                     const std::vector<std::string>& roots) {
  std::string normalized = platform::normalize_for_comparison(vault_path);
  auto guard = mu_.lock();
  if (generation != generation_ || !bound_vault_root_ || *bound_vault_root_ != normalized) {
    return fail("CFP_SANCTUM_REBIND_SUPERSEDED: generation " + std::to_string(generation) + " for " + normalized +
                " is no longer current");
  }
  Resident r;
  r.vault_root = normalized;
  r.roots.reserve(roots.size());
  for (const auto& root : roots) r.roots.insert(platform::normalize_for_comparison(root));
  // Replaces the whole set at once; a second completion with the same generation overwrites the
  // first, and roots that normalize alike become one entry.
  resident_ = std::move(r);
  return SanctumBinding{std::move(normalized), generation_};
}

template <class Out>
Result<Out, std::string> CfpSanctumState::copy_roots(std::string_view vault_path) const {
  const std::string normalized = platform::normalize_for_comparison(vault_path);
  Out out;
  {
    auto guard = mu_.lock_shared();
    if (!bound_vault_root_ || *bound_vault_root_ != normalized) {
      return fail("CFP_SANCTUM_INITIALIZING: resident roots are not bound to " + normalized + "; refusing recall");
    }
    // No installed roots differs from an installed empty set: a Vault without private folders
    // passes here and yields an empty result.
    if (!resident_) {
      return fail("CFP_SANCTUM_INITIALIZING: roots for " + normalized + " are still initializing; retryable");
    }
    if constexpr (std::is_same_v<Out, PathSet>) out = resident_->roots;
    else out.assign(resident_->roots.begin(), resident_->roots.end());
  }
  // Sorted because the hash set has no order, and done after the lock is released to keep it
  // short.
  if constexpr (!std::is_same_v<Out, PathSet>) std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>, std::string> CfpSanctumState::resident_roots(std::string_view vault_path) const {
  return copy_roots<std::vector<std::string>>(vault_path);
}

Result<PathSet, std::string> CfpSanctumState::resident_root_set(std::string_view vault_path) const {
  return copy_roots<PathSet>(vault_path);
}

SanctumBinding CfpSanctumState::bind_for_tests(std::string_view vault_path, const std::vector<std::string>& roots) {
  SanctumBinding b = begin_rebind(vault_path);
  auto r = complete_rebind(b.vault_path, b.generation, roots);
  // If another thread rebinds between the two steps, the answer is the first step's binding,
  // without its roots installed.
  return r ? std::move(r).value() : b;
}

uint64_t CfpSanctumState::generation() const {
  auto guard = mu_.lock_shared();
  return generation_;
}

Result<std::vector<std::string>, std::string> resident_sanctum_roots(const CfpSanctumState& state,
                                                                     std::string_view vault_path) {
  return state.resident_roots(vault_path);
}

Result<void, std::string> require_sanctum_roots_ready(const CfpSanctumState& state, std::string_view vault_path) {
  // Copies the roots just to learn whether they can be read. The answer holds for this moment, as
  // a later rebind can clear them.
  auto r = state.resident_root_set(vault_path);
  if (!r) return fail(std::move(r).error());
  return {};
}

SanctumBinding begin_sanctum_rebind(CfpSanctumState& state, std::string_view vault_path) {
  return state.begin_rebind(vault_path);
}

// The generation must be the one begin_sanctum_rebind() answered for this path.
Result<SanctumBinding, std::string> complete_sanctum_rebind(CfpSanctumState& state, std::string_view vault_path,
                                                            uint64_t generation, const std::vector<std::string>& roots) {
  return state.complete_rebind(vault_path, generation, roots);
}

}  // namespace sv
