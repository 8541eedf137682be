// Member files of a project: Vault authorization, member path resolution,
// observation, cancellable hashing, fingerprints and atomic ledger writes. Every
// file is reached through the Env, opened by its canonical path beneath the
// canonical Vault root without following links and without blocking (a FIFO,
// socket or device is PROJECT_MEMBER_NOT_FILE). No state; any thread may call.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "project_member_identity/errors.hpp"
#include "project_member_identity/records.hpp"

namespace sv::project_member_identity {

// Whether the desktop shell's file-system scope allows a canonical path.
using ScopeCheck = std::function<bool(const std::string& canonical_path)>;

inline constexpr size_t kMemberHashChunk = 1 << 20;
inline constexpr size_t kMaxLedgerBytes = 16u << 20;

// The canonical Vault root: VaultInvalid when it cannot be resolved or is not a
// folder, VaultUnauthorized when the scope does not allow it.
MemberResult<std::string> authorize_project_vault(platform::Env& env, std::string_view vault_path,
                                                  const ScopeCheck& scope_allows);

// The canonical path of the member `relative_path` below `root` (canonical):
// PathRejected for an empty, rooted or ".."-bearing path, one naming nothing, or
// one that leaves the Vault; NotFound when nothing is there; NotFile for a folder,
// a link or any other non-regular file.
MemberResult<std::string> resolve_member_path(platform::Env& env, const std::string& root,
                                              std::string_view relative_path);

// A member opened for reading: its descriptor and canonical path.
struct MemberFile {
  platform::Fd fd;
  std::string path;
};

// Opens the canonical `path` (which lies below `root`) as a regular file beneath
// the root, never following a link and never blocking. NotFile for anything but
// a regular file, IoFailed otherwise.
MemberResult<MemberFile> open_member_file(platform::Env& env, const std::string& root, const std::string& path);

ProjectMemberObservation observation_of(const platform::FileStat& st);
// IoFailed when the descriptor cannot be described, NotFile when it is not a regular file.
MemberResult<ProjectMemberObservation> observe_member_fd(platform::Env& env, int fd);

// SHA-256 of the open file from its current position, in 1 MiB reads; `cancel` is
// tested before every read, the one that meets the end included (Cancelled).
MemberResult<std::string> hash_member_fd(platform::Env& env, int fd, const std::atomic<bool>& cancel);

// Observe worker: authorize, resolve, observe.
MemberResult<ProjectMemberObservation> observe_member(platform::Env& env, std::string_view vault_path,
                                                      std::string_view relative_path, const ScopeCheck& scope);

// Fingerprint worker: authorize, resolve, observe, hash, observe again
// (SourceChanged when the two differ or the path now names another file).
MemberResult<ProjectMemberFingerprint> fingerprint_member(platform::Env& env, std::string_view vault_path,
                                                          std::string_view relative_path, const ScopeCheck& scope,
                                                          const std::atomic<bool>& cancel);

// Hashes the member at `rel` below the open root and observes it before and
// after; `changed` is set (and the hash left empty) when it changed meanwhile.
struct HashedMember {
  std::string content_hash;
  ProjectMemberObservation observation;
  bool changed = false;
};
MemberResult<HashedMember> hash_observed(platform::Env& env, const std::string& root, const std::string& path,
                                         const std::atomic<bool>& cancel);

// "proj-" then ASCII letters, digits, "-" and "_", 5 to 160 characters.
bool is_project_id(std::string_view id);
// The checks made before any work: ProjectIdInvalid, then LedgerTooLarge (over
// 16 MiB, or not UTF-8).
MemberResult<void> check_ledger_request(std::string_view project_id, std::string_view yaml);

// Ledger worker: authorize, create `.sarvoketra/projects` one level at a time
// without following links, write ".<id>.<uuid>.tmp" exclusively, sync it and
// rename it over "<id>.yaml". Any failure removes the temporary file and answers
// LedgerWriteFailed.
MemberResult<void> write_member_ledger(platform::Env& env, std::string_view vault_path, std::string_view project_id,
                                       std::string_view yaml, const ScopeCheck& scope);

}  // namespace sv::project_member_identity
