/*
 * Shrinks a catalogue folder in two separate steps. Compaction replays the session's generation
 * and, when it holds too many segments or superseded records, writes the live entries into a fresh
 * generation and then points CURRENT at it. Garbage collection later removes a generation that
 * neither CURRENT nor an open session of the folder names. Both look the session up under state.mu
 * and hold that lock to the end, so the checks still hold when the disk work is done.
 */
#include <algorithm>
#include <set>

#include "facet_catalog_index/catalog.hpp"
#include "facet_catalog_index/internal.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"

namespace sv::facet_catalog_index {

using namespace detail;

// Either limit is enough on its own. For 1000 live entries the segment limit is 128 + 1256 / 256 =
// 132: the + 1 counts the closing complete_scan record and the + 255 rounds up.
bool should_compact(uint64_t segments, uint64_t records, uint64_t live) {
  // One segment per 256 live entries is what a compacted generation needs, so a
  // large catalogue is not rewritten again right after its compaction.
  const uint64_t allowed = 128 + (live + 1 + 255) / 256;
  // With 1000 records, 700 live leaves 300 superseded and 4 * 300 > 1000 asks for compaction; 750
  // live is exactly a quarter and does not. The guard keeps the unsigned subtraction from
  // wrapping.
  const uint64_t superseded = records > live ? records - live : 0;
  return segments > allowed || 4 * superseded > records;
}

namespace {

// Declining is a success with zero metrics, yet the generations are still listed to fill the
// retained count, and a listing error fails the call.
CatalogResult<CatalogCompactResult> not_compacted(platform::Env& env, const std::string& folder) {
  auto count = list_generations(env, folder);
  if (!count) return fail(count.error());
  return CatalogCompactResult{false, {}, *count};
}

// Writes the live entries and a complete_scan record into the new generation.
CatalogResult<CatalogWriteMetrics> write_compacted(platform::Env& env, GenerationWriter& next,
                                                   const LoadedCatalogGeneration& loaded) {
  // The caller has checked that this id is present; the dereference relies on it.
  const std::string& scan_id = *loaded.last_complete_scan_id;
  CatalogWriteMetrics sum;
  std::vector<SegmentRecord> batch;
  uint64_t batch_bytes = 0;
  bool batch_has_upsert = false;
  auto flush = [&]() -> CatalogStatus {
    auto m = append_catalog_segment(env, next, batch, batch_has_upsert);
    if (!m) return fail(m.error());
    sum += *m;
    batch.clear();
    batch_bytes = 0;
    batch_has_upsert = false;
    return {};
  };
  // Encodes the record alone to learn its size, then flushes before it would pass a limit. The
  // non-empty test lets one oversized record form its own batch instead of flushing an empty one.
  auto add = [&](SegmentRecord rec, bool upsert) -> CatalogStatus {
    auto line = encode_segment_records({rec});
    if (!line) return fail(line.error());
    if (batch.size() >= kMaxSegmentRecords || (!batch.empty() && batch_bytes + line->size() > kMaxPayloadBytes))
      SV_TRY(flush());
    batch.push_back(std::move(rec));
    batch_bytes += line->size();
    batch_has_upsert = batch_has_upsert || upsert;
    return {};
  };
  for (const auto& [key, entry] : loaded.entries) SV_TRY(add(SegmentUpsert{1, scan_id, entry}, true));
  // The closing record goes after the entries it covers. With 256 small entries the batch is
  // already full, so this record lands alone in a second segment and batch_has_upsert is false for
  // it.
  SV_TRY(add(SegmentCompleteScan{1, scan_id}, false));
  SV_TRY(flush());
  sum.full_catalog_rewrites = 0;
  sum.tombstone_count = 0;
  return sum;
}

}  // namespace

CatalogResult<CatalogCompactResult> compact_catalog(platform::Env& env, FacetCatalogIndexState& state,
                                                    const std::string& session_id) {
  auto guard = state.mu.lock();
  auto it = state.writers.find(session_id);
  if (it == state.writers.end()) return fail(CatalogCode::SessionNotFound);
  CatalogWriterSession& w = it->second;
  GenerationWriter& gen = w.generation;
  if (!gen.current_published) return not_compacted(env, gen.folder);

  // Segments are numbered from 1 and next_segment is the one still to be written, so 5 means
  // replaying 1 to 4.
  const uint64_t max = gen.next_segment == 0 ? 0 : gen.next_segment - 1;
  auto loaded = load_catalog_generation(env, gen.folder, gen.generation_id, max);
  if (!loaded) return fail(loaded.error());
  // Without a complete scan there is no id to close a new generation with, so the old one stays
  // whatever its size.
  if (!loaded->last_complete_scan_id ||
      !should_compact(loaded->segments_read, loaded->records_applied, loaded->live_entries))
    return not_compacted(env, gen.folder);

  // Built beside the old generation with publishing off, so that CURRENT moves only at the
  // explicit publish below, once the last segment is written.
  GenerationWriter next;
  next.folder = gen.folder;
  next.generation_id = new_catalog_token();
  next.next_segment = 1;
  next.current_published = false;
  next.publish_on_first_append = false;

  // After a failure the session is put back on whatever CURRENT names: the new
  // generation when its rename happened (even if a sync after it failed), the old
  // one otherwise, appending above the highest segment found there.
  auto repair = [&](CatalogCode error) -> CatalogCode {
    std::string id = gen.generation_id;
    if (auto cur = read_current_generation(env, gen.folder); cur && *cur && **cur == next.generation_id) id = **cur;
    auto last = highest_segment(env, gen.folder, id);
    if (!last) {
      // Without a known highest segment the session has no number to append at, so it is dropped.
      // The erase invalidates it, w and gen, which is why nothing after it may touch them.
      state.writers.erase(it);
      return last.error();
    }
    gen.generation_id = id;
    gen.next_segment = *last + 1;
    gen.current_published = true;
    gen.publish_on_first_append = true;
    return error;
  };

  auto metrics = write_compacted(env, next, *loaded);
  // The partial generation is removed as a best effort; the error reported is the one from the
  // write, not from the removal.
  if (!metrics) {
    (void)remove_generation_folder(env, next.folder, next.generation_id);
    return fail(repair(metrics.error()));
  }
  // Counted before the switch, so a listing failure leaves CURRENT on the old generation.
  auto count = list_generations(env, gen.folder);
  if (!count) return fail(repair(count.error()));
  auto cur = publish_current_generation(env, gen.folder, next.generation_id);
  if (!cur) return fail(repair(cur.error()));
  gen.generation_id = next.generation_id;
  gen.next_segment = next.next_segment;
  gen.current_published = true;
  gen.publish_on_first_append = true;
  CatalogCompactResult out{true, *metrics, *count};
  out.metrics.index_bytes_written += *cur;
  return out;
}

CatalogResult<CatalogGarbageResult> collect_catalog_garbage(platform::Env& env, FacetCatalogIndexState& state,
                                                            const std::string& session_id, uint64_t max_generations) {
  auto guard = state.mu.lock();
  auto it = state.writers.find(session_id);
  if (it == state.writers.end()) return fail(CatalogCode::SessionNotFound);
  const std::string folder = it->second.generation.folder;
  auto current = read_current_generation(env, folder);
  if (!current) return fail(current.error());
  if (!*current) return fail(CatalogCode::Corrupt);

  std::set<std::string> in_use{**current};
  for (const auto& [id, r] : state.readers) {
    // A reader may still be on a generation that CURRENT has left. A reader without a generation
    // id holds none back.
    if (r.generation_id && same_folder(r.folder, folder)) in_use.insert(*r.generation_id);
  }
  // A writer's generation is in use too: one left behind by a failed compaction
  // still receives its checkpoints.
  for (const auto& [id, w] : state.writers) {
    if (same_folder(w.generation.folder, folder)) in_use.insert(w.generation.generation_id);
  }

  const std::string dir = generations_dir(folder);
  std::vector<platform::DirEntry> entries;
  // An absent generations directory leaves the listing empty; any other stat error is Io.
  if (auto st = env.stat(platform::kCwd, dir, false); st) {
    platform::OpenFlags f;
    f.directory = true;
    auto fd = env.open(platform::kCwd, dir, f);
    if (!fd) return fail(CatalogCode::Io);
    auto listed = env.list_dir(fd->get());
    if (!listed) return fail(CatalogCode::Io);
    entries = std::move(listed).value();
  } else if (!is_absent(st.error())) {
    return fail(CatalogCode::Io);
  }
  // Name order makes the choice of generation independent of the order the directory lists them
  // in.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  auto count = list_generations(env, folder);
  if (!count) return fail(count.error());

  uint64_t removed = 0;
  // Zero only counts. Otherwise the first unused directory by name is removed and the loop ends,
  // so one call removes at most one.
  if (max_generations > 0) {
    for (const auto& e : entries) {
      // The listing's type never follows a link: a link is skipped, not deleted through.
      if (e.type != platform::FileType::Directory || !platform::is_valid_utf8(e.name) || in_use.count(e.name) > 0)
        continue;
      auto r = platform::remove_tree(env, platform::join_path(dir, e.name));
      if (!r && !is_absent(r.error())) return fail(CatalogCode::Io);
      removed = 1;
      break;
    }
  }
  // The count was taken before the removal: 3 generations less 1 removed gives 2 retained.
  return CatalogGarbageResult{removed, *count > removed ? *count - removed : 0};
}

}  // namespace sv::facet_catalog_index
