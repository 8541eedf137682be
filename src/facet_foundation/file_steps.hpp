// Internal helpers of the Vault foundation's own publications: bounded temporary
// names, the create-write-sync-rename sequence with the failing step named, the
// fail-closed presence test and the two-space document writer. No state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace sv::facet_foundation {

inline constexpr size_t kNameMax = 255;

// `prefix` + `name` + `suffix`, with `name` cut at a UTF-8 boundary so the whole
// stays within kNameMax bytes.
std::string bounded_name(std::string_view prefix, std::string_view name, std::string_view suffix);

enum class Presence { Absent, Present, Unknown };
struct PresenceResult {
  Presence presence = Presence::Absent;
  platform::SysError error;  // set when Unknown
};
// Present when the path's status (links followed) reads; Absent only for ENOENT
// and ENOTDIR; any other failure is Unknown, which callers treat as an error.
PresenceResult presence_of(platform::Env& env, const std::string& path);

enum class PublishStep { Create, Write, Sync, Rename, SyncDir };
struct PublishError {
  PublishStep step = PublishStep::Create;
  platform::SysError error;
};

struct PublishOptions {
  bool replace = true;       // replacing rename; false: RENAME_NOREPLACE (EEXIST)
  bool remove_stale = false; // remove an existing regular file at `temp` first
};
// Creates `temp` with O_CREAT|O_EXCL|O_NOFOLLOW, writes `bytes`, fsyncs, renames it
// onto `target` while open, then fsyncs the target's folder. On a failure after
// the create the temporary file is removed (outcome ignored); a SyncDir failure
// means the rename already happened.
Result<void, PublishError> publish_file(platform::Env& env, const std::string& temp, const std::string& target,
                                        std::string_view bytes, const PublishOptions& options = {});

// Two-space document writer of flat objects: {"k": v, ...} one member per line,
// string lists one element per line, "[]" for an empty list; no final newline.
class DocumentWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void uint(std::string_view key, uint64_t value);
  void strings(std::string_view key, const std::vector<std::string>& values);
  std::string finish() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace sv::facet_foundation
