// Private-folder markers (`.sanctum` in a folder) and the Vault's registry
// (`.sarvoketra/sanctum_registry.json`): reading, publishing and removing them, and
// the walk that finds the private roots of a Vault. A folder is private when its
// marker's id is registered, or when its marker cannot be read (fail toward
// protection). No state, no locks; every error is one message. Any thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "facet_foundation/args.hpp"
#include "facet_foundation/records.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv {

Result<std::optional<SanctumMarker>, std::string> read_sanctum_marker(platform::Env& env, const std::string& dir);
// The marker in force afterwards: the existing one, or a new one. A marker that
// cannot be read is never replaced (its read error is answered).
Result<SanctumMarker, std::string> write_sanctum_marker(platform::Env& env, const std::string& dir);
Result<void, std::string> remove_sanctum_marker(platform::Env& env, const std::string& dir);

// The empty registry for an absent or blank file; an unreadable or damaged file is
// an error, never the empty registry.
Result<SanctumRegistry, std::string> load_sanctum_registry(platform::Env& env, const std::string& vault);
Result<void, std::string> save_sanctum_registry(platform::Env& env, const std::string& vault,
                                                const SanctumRegistry& registry);
// Saves the empty registry only when the file is absent; otherwise load's answer.
Result<SanctumRegistry, std::string> ensure_sanctum_registry(platform::Env& env, const std::string& vault);

// The private roots of the Vault ("/"-separated, ascending). The walk follows
// folder links, stops at a (device, inode) already on its descent, and fails
// rather than answer a partial list when it passes its depth or entry limits.
struct SanctumWalkLimits {
  size_t max_depth = 256;
  size_t max_entries = 2'000'000;
};
Result<std::vector<std::string>, std::string> resolve_sanctum_roots(platform::Env& env, const std::string& vault,
                                                                    const SanctumWalkLimits& limits = {});

// Document forms (two-space indentation, no final newline).
std::string encode_sanctum_marker(const SanctumMarker& marker);
std::string encode_sanctum_registry(const SanctumRegistry& registry);

}  // namespace sv
