// The Vault-relative path policy of the facet commands: a relative path below an
// authorized root becomes an absolute path, refusing absolute and prefixed paths,
// parent steps, links anywhere below the root and canonical forms outside it.
// Stateless; every query goes through the Env. Any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv {

// The root joined with the path's plain names, or one of "FACET_VAULT_AUTHORITY_INVALID",
// "VAULT_PATH_NOT_RELATIVE: {field}", "VAULT_PATH_TRAVERSAL: {field}",
// "VAULT_PATH_SYMLINK_BREAKOUT: {field}", "VAULT_PATH_NOT_FOUND: {field}[: {error}]",
// "VAULT_PATH_INSPECTION_FAILED: {field}: {error}", "VAULT_PATH_OUTSIDE_AUTHORITY: {field}".
Result<std::string, std::string> resolve_vault_relative_path(platform::Env& env, const std::string& root,
                                                             std::string_view relative, std::string_view field,
                                                             bool must_exist);

// "FACET_MEDIA_NOT_FOUND", "FACET_MEDIA_PERMISSION_DENIED", "FACET_MEDIA_PATH_REJECTED"
// or "FACET_MEDIA_IO_FAILED" for any error text of the lookup or the resolution.
std::string map_vault_path_rejection(std::string_view error);

// Vault-relative names the facet writers never touch: ".sarvoketra/vault.json",
// ".sarvoketra/sanctum_registry.json", any ".sanctum" component, and anything
// under ".sarvoketra_sys". `relative` is the already resolved path's remainder.
bool is_foundation_reserved_path(std::string_view relative);

}  // namespace sv
