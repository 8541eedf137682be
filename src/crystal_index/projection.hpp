// From files to entries: which Markdown files are crystals, the projection of
// one crystal's front matter into a CrystalEntry, its revision marker, the
// Markdown walk of a Vault, the full build and the single-file upsert. Files are
// read once (bounded) through the store's Env: the stat taken before the read,
// the front matter and the marker all describe the same bytes. The build and the
// upsert run on the caller's thread while it holds CrystalIndexState's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal_index/front_matter.hpp"
#include "crystal_index/records.hpp"
#include "crystal_index/store.hpp"
#include "platform/env.hpp"

namespace sv::crystal_index {

// Larger files are not read (and so are never crystals).
inline constexpr uint64_t kMaxCrystalFileBytes = 32u << 20;
inline constexpr size_t kMaxWalkDepth = 256;

struct FileBytes {
  std::string bytes;
  StatStamp stamp;  // taken from the open descriptor before reading
};

// Reads a regular file (links followed) of at most `max_bytes`; "read {path}: {error}" otherwise.
Result<FileBytes, std::string> read_crystal_file(platform::Env& env, const std::string& path,
                                                 uint64_t max_bytes = kMaxCrystalFileBytes);
// "sha256:" and the first 16 hexadecimal digits of the digest of `bytes`.
std::string revision_marker_of(std::string_view bytes);
Text crystal_revision_marker(platform::Env& env, const std::string& path);

// The entry of a file's bytes, or none when they are not a crystal.
std::optional<CrystalEntry> project_crystal_bytes(const std::string& path, std::string_view bytes);

struct ProjectedFile {
  CrystalEntry entry;
  StatStamp stamp;
  std::string recall_front_matter;  // recall_front_matter_json of its front matter
};
std::optional<ProjectedFile> project_crystal_file(platform::Env& env, const std::string& path);

// "Crystal_YYYYMMDDhhmmss..." stems give "YYYY-MM-DDThh:mm:ssZ"; anything else "".
std::string created_at_from_file_name(std::string_view path);

// Appends every "*.md" file below `folder`, depth first, in listing order; hidden
// names are skipped; links to folders are followed, except into a folder that is
// already on the current path (device and inode), and no deeper than kMaxWalkDepth.
void collect_markdown_files(platform::Env& env, const std::string& folder, std::vector<std::string>& out);

// RFC 3339 UTC text with "+00:00" and a 3, 6 or 9 digit fraction when not zero.
std::string rfc3339_utc(int64_t unix_ns);

Result<CrystalBuildStats, std::string> build_crystal_index(CrystalIndexStore& store);
// True when the entry was written anew. A path outside the store's Vault root
// answers false and writes nothing.
Result<bool, std::string> upsert_crystal_file(CrystalIndexStore& store, const std::string& file_path);

}  // namespace sv::crystal_index
