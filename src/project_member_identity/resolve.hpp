// Expected-hash resolution: one bounded depth-first walk of the Vault (at most
// 50,000 listed entries, hidden names and SARVOKETRA/history skipped, links and
// non-regular files never followed or hashed, sizes from fstatat), then hashing
// of the files whose size fits an open expectation. No state; any thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "project_member_identity/args.hpp"
#include "project_member_identity/errors.hpp"
#include "project_member_identity/records.hpp"

namespace sv::project_member_identity {

inline constexpr size_t kMaxExpectations = 256;
inline constexpr uint64_t kMaxWalkEntries = 50000;

// ExpectationsInvalid for 0 or more than 256 expectations, an empty or repeated
// key, or a hash that is not 64 lowercase hex digits.
MemberResult<void> validate_expectations(const std::vector<ProjectMemberHashExpectation>& expectations);

// Resolves every expectation over the canonical Vault `root`; one answer per
// expectation, in their order.
MemberResult<std::vector<ProjectMemberHashResolution>> resolve_member_hashes(
    platform::Env& env, const std::string& root, const std::vector<ProjectMemberHashExpectation>& expectations,
    const std::atomic<bool>& cancel);

}  // namespace sv::project_member_identity
