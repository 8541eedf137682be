// The two facet writers under an authority session's root: the exclusive media
// commit (a staged Vault file published once at its final path by hard link,
// idempotent when the final file already holds the expected bytes) and the atomic
// text replacement (synced temporary sibling, replacing rename, folder sync).
// Neither writes foundation files (identity, registry, markers, .sarvoketra_sys).
// Stateless; callers serialize them on the command thread.
#pragma once

#include <string>

#include "facet_foundation/records.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv {

// "VAULT_PATH_RESERVED: {field}" for a path the facet writers never touch.
Result<FacetCommitResult, std::string> commit_media_exclusive(platform::Env& env, const std::string& root,
                                                              const std::string& staging_relative,
                                                              const std::string& final_relative,
                                                              const std::string& expected_sha256);

Result<void, std::string> atomic_replace_text(platform::Env& env, const std::string& root, const std::string& relative,
                                              const std::string& utf8_contents);

}  // namespace sv
