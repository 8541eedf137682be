// File-system operations built on an Env: safe opening (no links, no blocking on
// FIFOs, confinement beneath a root), synced publication by rename or hard link,
// and small helpers for tools and tests. Everything goes through the Env passed
// in, so FaultEnv reaches every step. No state, no locks; any thread may call.
// Paths are plain POSIX paths (absolute or relative to the working directory)
// unless a function takes a directory descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace sv::platform {

// Lexical split of a path: "a/b/c" -> "a/b" and "c"; "c" -> "." and "c"; "/c" -> "/".
std::string parent_path(std::string_view path);
std::string file_name(std::string_view path);
std::string join_path(std::string_view dir, std::string_view name);

// Opens `path` (relative to `dir`) read-only as a regular file. Never blocks on a
// FIFO and never follows a final link. Errors: ELOOP for a link, EISDIR for a
// folder, EINVAL for any other non-regular file (FIFO, socket, device).
SysResult<Fd> open_regular(Env& env, int dir, const std::string& path);

// Opens `relpath` beneath the folder `root_fd` without crossing any link and
// without leaving the folder: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
// or, where the Env answers ENOSYS, a component walk with O_NOFOLLOW|O_DIRECTORY.
// Both refuse an absolute path and any ".." component with EXDEV, and a link at
// any component with ELOOP. "" and "." name the root itself.
SysResult<Fd> open_beneath(Env& env, int root_fd, const std::string& relpath, const OpenFlags& flags);
SysResult<Fd> open_dir_beneath(Env& env, int root_fd, const std::string& relpath);

// Flushes a folder's entries to disk.
SysResult<void> fsync_dir(Env& env, const std::string& dir_path);
SysResult<void> fsync_dir_fd(Env& env, int dir_fd);

// Moves `from` to `to` (files or folders on one file system) so that the move is
// on disk when this returns: syncs the source, renames (replacing only when
// `replace`; EEXIST otherwise), then syncs the target's folder and the source's
// when different. A failure before the rename leaves the source in place. When a
// folder sync fails after a non-replacing rename, the move is undone (best
// effort) and the sync error returned; after a replacing rename it cannot be
// undone, so the sync error (op "fsync") means the target already holds the source.
SysResult<void> durable_rename(Env& env, const std::string& from, const std::string& to, bool replace);

// ".<name>.<16 random lowercase hex>.tmp"; temp_sibling_path puts it beside `target`.
std::string temp_sibling_name(std::string_view target_name);
std::string temp_sibling_path(std::string_view target_path);

// Writes `bytes` to a new synced temporary sibling and moves it onto `path` with
// durable_rename (EEXIST when !replace and `path` exists). On any failure the
// temporary file is removed and `path` is untouched, except that a folder-sync
// failure after a replacing rename leaves the new bytes in place (see above).
SysResult<void> write_file_atomic(Env& env, const std::string& path, std::string_view bytes, bool replace);

// Publishes the caller's synced `temp_path` at `target_path` exactly once: hard
// link (EEXIST when the target exists), remove the temporary name, sync the
// folder. The caller owns `temp_path`: a failed link leaves it in place. An error
// with op "unlink" or "fsync" means the target was already created.
SysResult<void> publish_once(Env& env, const std::string& temp_path, const std::string& target_path);

// write_file_atomic's create-once counterpart: a synced temporary sibling
// published with publish_once. EEXIST when `path` exists; the temporary file is
// removed on every path.
SysResult<void> write_file_once(Env& env, const std::string& path, std::string_view bytes);

// A new file, failing with EEXIST when anything (a link included) has the name.
SysResult<Fd> create_exclusive(Env& env, const std::string& path, uint32_t perm = 0644);

// The contents of a regular file (no links, no FIFOs); EFBIG beyond `max_bytes`.
SysResult<std::string> read_file(Env& env, const std::string& path, uint64_t max_bytes);

// Creates `path` and its missing ancestors (existing ones may be links to
// folders). EEXIST when an existing component is not a folder. `durable`: the
// folder holding each one created is synced, so the new folders survive a
// power loss.
SysResult<void> mkdirs(Env& env, const std::string& path, uint32_t perm = 0755, bool durable = false);

// Removes `path` and, for a folder, everything in it. Links are removed, never
// followed. ENOENT when `path` is absent.
SysResult<void> remove_tree(Env& env, const std::string& path);

// A new private folder "<base>/<prefix><random>"; base defaults to $TMPDIR or /tmp.
// For tests and tools: made by the operating system directly, not through an Env.
SysResult<std::string> make_temp_dir(std::string_view prefix, const std::string& base = {});

}  // namespace sv::platform
