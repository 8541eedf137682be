// The catalogue's files: CURRENT, generations with their TAIL and numbered NDJSON
// segments, DELTA_BINDING.json and the writer lock file, each published by a
// synced temporary file and a durable rename, and the replay of a generation into
// its live entries. No state of its own: callers hold the FacetCatalogIndexState
// lock (within the process) and the writer lock file (across processes) around
// every write. All file work goes through the Env passed in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facet_catalog_index/records.hpp"
#include "platform/env.hpp"

namespace sv::facet_catalog_index {

inline constexpr std::string_view kCurrentName = "CURRENT";
inline constexpr std::string_view kTailName = "TAIL";
inline constexpr std::string_view kBindingName = "DELTA_BINDING.json";
inline constexpr std::string_view kLockName = ".facet-catalog-writer.lock";
inline constexpr std::string_view kGenerationsName = "generations";

// 64 lowercase hex digits: two random version-4 UUIDs without hyphens.
std::string new_catalog_token();

// Where one generation is appended to: a writer session's position, or the
// temporary one of a compaction.
struct GenerationWriter {
  std::string folder;  // the catalogue folder
  std::string generation_id;
  uint64_t next_segment = 1;
  bool current_published = false;
  bool publish_on_first_append = true;
};

// ---- paths -----------------------------------------------------------------------

std::string generations_dir(const std::string& folder);
CatalogResult<std::string> generation_dir(const std::string& folder, std::string_view generation_id);
CatalogResult<std::string> tail_path(const std::string& folder, std::string_view generation_id);
CatalogResult<std::string> segment_path(const std::string& folder, std::string_view generation_id, uint64_t n);
std::string segment_file_name(uint64_t n);  // segment-00000001.ndjson

// Creates `path` and its missing ancestors, syncing the parent of each folder it
// creates, so a folder that a published file names survives a power loss.
CatalogStatus create_generation_dir(platform::Env& env, const std::string& path);

// Publishes `bytes` at `target` through `.<name>.<token>.tmp` and the durable
// rename; replace false refuses an existing target (Corrupt). Bytes written.
CatalogResult<uint64_t> write_catalog_file_durably(platform::Env& env, const std::string& target,
                                                   std::string_view bytes, bool replace);

// ---- CURRENT, TAIL, segments -----------------------------------------------------------

// Only an absent CURRENT (ENOENT, ENOTDIR) is "none"; any other failure is Io.
CatalogResult<std::optional<std::string>> read_current_generation(platform::Env& env, const std::string& folder);
CatalogResult<uint64_t> publish_current_generation(platform::Env& env, const std::string& folder,
                                                   std::string_view generation_id);

// The pure forms the file readers use (and the fuzz targets drive).
CatalogResult<std::string> parse_current_text(std::string_view bytes);  // the trimmed id
CatalogResult<uint64_t> parse_tail_text(std::string_view bytes);

CatalogResult<uint64_t> read_tail(platform::Env& env, const std::string& folder, std::string_view generation_id);
CatalogResult<uint64_t> write_tail(platform::Env& env, const std::string& folder, std::string_view generation_id,
                                   uint64_t value);

// (number, path) in ascending order; an absent generation folder lists as empty.
CatalogResult<std::vector<std::pair<uint64_t, std::string>>> list_generation_segments(platform::Env& env,
                                                                                      const std::string& folder,
                                                                                      std::string_view generation_id);

// A whole segment file's bytes to its records, with every check of a stored segment.
CatalogResult<std::vector<SegmentRecord>> parse_catalog_segment(std::string_view bytes);
CatalogResult<std::vector<SegmentRecord>> read_catalog_segment(platform::Env& env, const std::string& path);

CatalogResult<std::string> encode_segment_records(const std::vector<SegmentRecord>& records);
CatalogResult<std::string> encode_delta_record(const SegmentRecord& record, uint64_t operations_bytes);

// Encodes `records` as one segment and appends it: TAIL advanced first, then the
// segment created once, then CURRENT when this is the first append to a new
// generation. Updates `w`; answers the append's metrics.
CatalogResult<CatalogWriteMetrics> append_catalog_segment(platform::Env& env, GenerationWriter& w,
                                                          const std::vector<SegmentRecord>& records, bool content);

// ---- delta binding and writer lock ------------------------------------------------------------

struct BindingOutcome {
  DeltaPersistentBinding binding;
  uint64_t bytes_written = 0;
};
// Settles the binding for (authority id, epoch); `open_ids` are the authority
// sessions that still authorize this Vault.
CatalogResult<BindingOutcome> write_delta_binding(platform::Env& env, const std::string& folder,
                                                  const std::string& authority_id,
                                                  const std::set<std::string>& open_ids,
                                                  const std::string& runtime_epoch);
// The binding's bytes to a checked binding (Corrupt for anything else).
CatalogResult<DeltaPersistentBinding> parse_delta_binding(std::string_view bytes);

// The open, exclusively flocked handle of the lock file; WriterBusy when held.
CatalogResult<platform::Fd> acquire_catalog_writer_lock(platform::Env& env, const std::string& folder);

// ---- replay ------------------------------------------------------------------------

struct LoadedCatalogGeneration {
  std::map<std::string, CatalogEntry> entries;
  std::optional<std::string> last_complete_scan_id;
  uint64_t segments_read = 0;
  uint64_t records_applied = 0;
  uint64_t live_entries = 0;
};

// Called before each segment and each record; an error ends the load with it.
using ReplayCheck = std::function<CatalogStatus()>;

// Replays the segments numbered up to `max_segment` in number order.
CatalogResult<LoadedCatalogGeneration> load_catalog_generation(platform::Env& env, const std::string& folder,
                                                               std::string_view generation_id, uint64_t max_segment,
                                                               const ReplayCheck& check = {});

// Folders directly inside generations/ (links followed); 0 when it is absent.
CatalogResult<uint64_t> list_generations(platform::Env& env, const std::string& folder);

// Removes leftover `.*.tmp` files from every generation folder.
CatalogStatus remove_leftover_temporaries(platform::Env& env, const std::string& folder);

// True for ENOENT and ENOTDIR: the only errors that mean "not there".
bool is_absent(const platform::SysError& e);

}  // namespace sv::facet_catalog_index
