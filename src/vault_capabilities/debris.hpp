// Debris of killed mutations: the temporary files this program names after a
// uuid (".<note>.sarvoketra-<uuid>.tmp" beside a note, ".<name>.facet-<uuid>.tmp",
// ".recovery-receipt-<uuid>.tmp" and ".recovery-journal-<uuid>.tmp" in the
// recovery folders, and the "<uuid>.lock" of a copy whose receipt is final, see
// sweep_stale_copy_locks) that a process ended before it could remove. Swept once per
// Vault and process, at its first mutation, under the Vault's writer lock; only
// names of those exact forms, only regular files with one name, and only when
// older than an hour, so a live writer's files and anything of the user's stay.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/env.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

inline constexpr std::chrono::hours kDebrisAge{1};

// True for a name of one of the temporary forms above.
bool is_debris_name(std::string_view name);

// Removes the stale debris of the whole Vault (links never followed); answers
// how many files went. Failures to list or remove are skipped: the sweep is a
// courtesy and never stops the mutation that runs it.
size_t sweep_vault_debris(platform::Env& env, const VaultRoot& root);

// sweep_vault_debris the first time this process mutates `root`; the caller
// holds the mutation lock, which guards the record of swept Vaults.
void sweep_vault_debris_once(platform::Env& env, const VaultRoot& root);

}  // namespace sv::vault_capabilities
