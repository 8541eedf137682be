/*
 * Opens, reads, checkpoints, aborts and clears catalog sessions, which live in the writer and
 * reader maps of one shared state guarded by its mutex. Opening resolves the authority to a root
 * folder, replays the current generation and stores either a writer holding the folder's file lock
 * or a reader holding an in-memory copy of the entries. Checkpoints append segments to the
 * writer's generation, while batches walk the reader's copy by cursor. Abort and clear drop
 * sessions and may delete files.
 */
#include <cerrno>

#include "facet_catalog_index/catalog.hpp"
#include "facet_catalog_index/internal.hpp"
#include "facet_foundation/paths.hpp"
#include "facet_foundation/vault_identity.hpp"
#include "platform/fs.hpp"

namespace sv::facet_catalog_index {

using platform::Env;

namespace detail {

// A malformed id gives InvalidRequest before any lookup; a well-formed id with no known root gives
// SessionNotFound.
CatalogResult<std::string> resolve_catalog_authority(const FacetVaultAuthorityState& authorities,
                                                     const std::string& authority_id) {
  if (!is_opaque_token(authority_id)) return fail(CatalogCode::InvalidRequest);
  auto root = authorities.root_of(authority_id);
  if (!root) return fail(CatalogCode::SessionNotFound);
  return std::move(*root);
}

CatalogResult<std::string> catalog_folder(Env& env, const std::string& root, const std::string& app_data_dir) {
  auto dir = local_index_dir(env, root, app_data_dir, LocalIndexKind::FacetCatalog);
  if (!dir) return fail(CatalogCode::Io);
  return std::move(dir).value();
}

bool same_folder(const std::string& a, const std::string& b) {
  return platform::normalize_for_comparison(a) == platform::normalize_for_comparison(b);
}

// Looks only at sessions in this state, so it can't see a writer in another process; the lock file
// covers that case. It takes no mutex itself, and the open call holds it around this check.
bool writer_session_for_folder(const FacetCatalogIndexState& state, const std::string& folder) {
  for (const auto& [id, w] : state.writers) {
    if (same_folder(w.generation.folder, folder)) return true;
  }
  return false;
}

// Succeeds when the folder is already gone, whether the stat or the removal finds it missing, so
// it also works for a generation that never had a segment written.
CatalogStatus remove_generation_folder(Env& env, const std::string& folder, const std::string& generation_id) {
  auto dir = generation_dir(folder, generation_id);
  if (!dir) return fail(dir.error());
  auto st = env.stat(platform::kCwd, *dir, false);
  if (!st) {
    if (is_absent(st.error())) return {};
    return fail(CatalogCode::Io);
  }
  auto r = platform::remove_tree(env, *dir);
  if (!r && !is_absent(r.error())) return fail(CatalogCode::Io);
  return {};
}

CatalogResult<uint64_t> highest_segment(Env& env, const std::string& folder, const std::string& generation_id) {
  auto segments = list_generation_segments(env, folder, generation_id);
  if (!segments) return fail(segments.error());
  // The list comes back sorted by number, so the last item is the highest. Zero stands for no
  // segments, which makes the first segment of a new generation number 1.
  return segments->empty() ? uint64_t{0} : segments->back().first;
}

}  // namespace detail

using namespace detail;

// The whole open runs under the state mutex, so the check for an existing writer and the later
// insert can't interleave with another open on the same state. The session is stored last, and an
// error on the way leaves both maps unchanged.
CatalogResult<CatalogOpenResult> open_catalog_session(Env& env, const std::string& app_data_dir,
                                                      FacetCatalogIndexState& state,
                                                      const FacetVaultAuthorityState& authorities,
                                                      const std::string& authority_id,
                                                      const std::string& runtime_epoch, CatalogAccess access) {
  auto guard = state.mu.lock();
  auto root = resolve_catalog_authority(authorities, authority_id);
  if (!root) return fail(root.error());
  if (!is_opaque_token(runtime_epoch)) return fail(CatalogCode::InvalidRequest);
  auto folder = catalog_folder(env, *root, app_data_dir);
  if (!folder) return fail(folder.error());

  // A writer takes the lock before it touches anything: leftover temporary files
  // are only removed by the holder, never under another process's writer.
  platform::Fd lock;
  if (access == CatalogAccess::Writer) {
    if (writer_session_for_folder(state, *folder)) return fail(CatalogCode::WriterBusy);
    auto l = acquire_catalog_writer_lock(env, *folder);
    if (!l) return fail(l.error());
    lock = std::move(l).value();
    SV_TRY(remove_leftover_temporaries(env, *folder));
  }

  auto current = read_current_generation(env, *folder);
  if (!current) return fail(current.error());
  LoadedCatalogGeneration loaded;
  uint64_t last_segment = 0;
  if (*current) {
    auto last = highest_segment(env, *folder, **current);
    if (!last) return fail(last.error());
    last_segment = *last;
    // Replay stops at the segment number read just above. A reader holds no file lock, so another
    // process may append in between, and that newer segment is left out of both the entries and
    // last_segment.
    auto l = load_catalog_generation(env, *folder, **current, last_segment);
    if (!l) return fail(l.error());
    loaded = std::move(l).value();
  }
  const uint64_t entry_count = loaded.live_entries;
  std::string session_id = new_catalog_token();

  if (access == CatalogAccess::Writer) {
    CatalogWriterSession w;
    w.lock = std::move(lock);
    w.runtime_epoch = runtime_epoch;
    w.generation.folder = *folder;
    w.generation.current_published = current->has_value();
    // With nothing published, the writer gets a fresh generation id that exists only in memory
    // until the first append creates its folder and publishes it.
    w.generation.generation_id = *current ? **current : new_catalog_token();
    w.generation.next_segment = last_segment + 1;
    w.generation.publish_on_first_append = true;
    if (*current) {
      auto tail = read_tail(env, *folder, **current);
      if (tail) {
        // The tail file holds the next free number and may run ahead of the segments, because an
        // append moves it first. With segment 7 the highest, the default is 8: a tail of 9 is
        // taken and leaves 8 unused, while a tail of 7 would reuse a written number and is
        // Corrupt.
        if (*tail < w.generation.next_segment) return fail(CatalogCode::Corrupt);
        w.generation.next_segment = *tail;
      } else if (tail.error() == CatalogCode::DeltaMaintenanceRequired) {
        // No usable tail file was found, so one is created from the highest segment, for example 8
        // after segment 7.
        auto written = write_tail(env, *folder, **current, w.generation.next_segment);
        if (!written) return fail(written.error());
      } else {
        return fail(tail.error());
      }
    }
    // Checkpoints stamp this id into each upsert record they write for the session.
    w.scan_id = new_catalog_token();
    state.writers.emplace(session_id, std::move(w));
    return CatalogOpenResult{std::move(session_id), CatalogAccess::Writer, 1, entry_count, std::nullopt};
  }

  CatalogReaderSession r;
  r.folder = *folder;
  r.runtime_epoch = runtime_epoch;
  r.entries.reserve(loaded.entries.size());
  // The reader owns a flat copy, so a position in it stays valid across batches whatever is later
  // appended on disk.
  for (auto& [key, entry] : loaded.entries) r.entries.push_back(std::move(entry));
  r.cursor = new_catalog_token();
  r.generation_id = *current;
  r.last_segment = last_segment;
  std::string cursor = r.cursor;
  state.readers.emplace(session_id, std::move(r));
  return CatalogOpenResult{std::move(session_id), CatalogAccess::Reader, 1, entry_count, std::move(cursor)};
}

// Returns the next slice of a reader's copy. The caller must pass the latest cursor: each
// unfinished batch replaces it, so an older one gives StaleCursor. The final batch leaves the
// cursor as it is, and using it again yields an empty batch that is done.
CatalogResult<CatalogReadBatchResult> read_catalog_batch(FacetCatalogIndexState& state, const std::string& session_id,
                                                         const std::string& cursor) {
  auto guard = state.mu.lock();
  auto it = state.readers.find(session_id);
  if (it == state.readers.end()) return fail(CatalogCode::SessionNotFound);
  CatalogReaderSession& r = it->second;
  if (cursor != r.cursor) return fail(CatalogCode::StaleCursor);
  CatalogReadBatchResult out;
  uint64_t position = r.position;
  uint64_t budget = kMaxSegmentRecords;
  while (position < r.entries.size() && out.entries.size() < kMaxSegmentRecords) {
    const CatalogEntry& e = r.entries[position];
    const uint64_t len = write_catalog_entry(e).size();
    budget += len + 1;
    // The first entry skips this test so that a batch makes progress. An oversized entry met later
    // ends the batch here, then comes first in the next call and fails as Corrupt on its own
    // length.
    if (!out.entries.empty() && budget > kMaxPayloadBytes) break;
    if (len > kMaxPayloadBytes - 1) return fail(CatalogCode::Corrupt);
    out.entries.push_back(e);
    ++position;
  }
  r.position = position;
  if (position == r.entries.size()) {
    out.next_cursor = std::nullopt;
    out.done = true;
  } else {
    r.cursor = new_catalog_token();
    out.next_cursor = r.cursor;
    out.done = false;
  }
  return out;
}

// Every operation is checked and sized before anything is written, so one bad operation rejects
// the whole batch with no segment and no seen keys. Observe operations only mark keys as seen, and
// a batch made of them alone writes no file.
CatalogResult<CatalogWriteMetrics> checkpoint_catalog_session(Env& env, FacetCatalogIndexState& state,
                                                              const std::string& session_id,
                                                              const std::vector<CheckpointOperation>& operations) {
  auto guard = state.mu.lock();
  if (operations.empty() || operations.size() > kMaxOperations) return fail(CatalogCode::InvalidRequest);
  auto it = state.writers.find(session_id);
  if (it == state.writers.end()) return fail(CatalogCode::SessionNotFound);
  CatalogWriterSession& w = it->second;
  uint64_t size = 0;
  std::vector<std::string> keys;
  std::vector<SegmentRecord> records;
  for (const CheckpointOperation& op : operations) {
    const uint64_t j = write_checkpoint_operation(op).size();
    if (const auto* o = std::get_if<CatalogObserveOp>(&op)) {
      if (o->key.empty() || o->key.size() > kMaxKeyBytes) return fail(CatalogCode::InvalidRequest);
      keys.push_back(o->key);
      size += j;
    } else {
      const CatalogEntry& entry = std::get<CatalogUpsertOp>(op).entry;
      SV_TRY(validate_catalog_entry(entry));
      keys.push_back(entry.key);
      SegmentRecord rec = SegmentUpsert{1, w.scan_id, entry};
      auto line = encode_segment_records({rec});
      if (!line) return fail(line.error());
      records.push_back(std::move(rec));
      // The larger of the two encodings is counted. An operation of 120 bytes whose segment line
      // takes 150 adds 150, so the total is never below the size of the segment, and a batch
      // passing the limit below also fits the payload limit of the append.
      size += std::max<uint64_t>(j, line->size());
    }
    if (size > kMaxPayloadBytes) return fail(CatalogCode::InvalidRequest);
  }
  CatalogWriteMetrics m;
  if (!records.empty()) {
    auto appended = append_catalog_segment(env, w.generation, records, true);
    if (!appended) return fail(appended.error());
    m = *appended;
  }
  // Replaces the segment size set by the append with the total over all operations, observes
  // included.
  m.serialized_operation_bytes = size;
  // Keys are recorded only after the append succeeded, so a failed checkpoint doesn't mark them as
  // seen.
  for (auto& k : keys) w.seen_keys.insert(std::move(k));
  return m;
}

// An empty result means that no scan has this id and the caller should try the session maps.
// Otherwise the scan has decided the answer: true only if it was cancelled.
std::optional<CatalogAbortResult> abort_cancel_scan(FacetCatalogCompleteState& complete,
                                                    const std::string& session_id) {
  switch (cancel_complete_scan(complete, session_id)) {
    case CompleteScanCancelOutcome::TerminalAdmitted:
    case CompleteScanCancelOutcome::Finished: return CatalogAbortResult{false};
    case CompleteScanCancelOutcome::Cancelled: return CatalogAbortResult{true};
    case CompleteScanCancelOutcome::NotFound: break;
  }
  return std::nullopt;
}

CatalogResult<CatalogAbortResult> abort_remove_session(Env& env, FacetCatalogIndexState& state,
                                                       const std::string& session_id) {
  auto guard = state.mu.lock();
  if (auto it = state.writers.find(session_id); it != state.writers.end()) {
    // Moving the session into a local keeps its folder lock held while the unpublished generation
    // is deleted. The session is gone from the map even if that deletion fails.
    CatalogWriterSession w = std::move(it->second);
    state.writers.erase(it);
    if (!w.generation.current_published) {
      // Only an unpublished generation is removed; a published one is the catalog's current data
      // and outlives the session.
      SV_TRY(remove_generation_folder(env, w.generation.folder, w.generation.generation_id));
    }
    return CatalogAbortResult{true};
  }
  return CatalogAbortResult{state.readers.erase(session_id) > 0};
}

CatalogResult<CatalogAbortResult> abort_catalog_session(Env& env, FacetCatalogIndexState& state,
                                                        FacetCatalogCompleteState& complete,
                                                        const std::string& session_id) {
  if (auto decided = abort_cancel_scan(complete, session_id)) return *decided;
  return abort_remove_session(env, state, session_id);
}

CatalogResult<CatalogClearResult> clear_catalog_local_state(Env& env, const std::string& app_data_dir,
                                                            FacetCatalogIndexState& state,
                                                            const FacetVaultAuthorityState& authorities,
                                                            const std::string& authority_id) {
  auto guard = state.mu.lock();
  auto root = resolve_catalog_authority(authorities, authority_id);
  if (!root) return fail(root.error());
  auto folder = catalog_folder(env, *root, app_data_dir);
  if (!folder) return fail(folder.error());
  uint64_t revoked = 0;
  // Sessions are dropped before the lock is taken, because a writer of this process would
  // otherwise still hold it. They stay revoked even if a later step fails.
  for (auto it = state.writers.begin(); it != state.writers.end();) {
    if (same_folder(it->second.generation.folder, *folder)) {
      it = state.writers.erase(it);
      ++revoked;
    } else {
      ++it;
    }
  }
  for (auto it = state.readers.begin(); it != state.readers.end();) {
    if (same_folder(it->second.folder, *folder)) {
      it = state.readers.erase(it);
      ++revoked;
    } else {
      ++it;
    }
  }
  auto again = catalog_folder(env, *root, app_data_dir);
  if (!again) return fail(again.error());
  // Nothing is deleted under another process's writer.
  auto lock = acquire_catalog_writer_lock(env, *again);
  if (!lock) return fail(lock.error());
  auto st = env.stat(platform::kCwd, *again, false);
  if (st) {
    auto removed = platform::remove_tree(env, *again);
    // A folder that vanishes during removal counts as cleared.
    if (!removed && !is_absent(removed.error())) return fail(CatalogCode::ClearFailed);
  } else if (!is_absent(st.error())) {
    return fail(CatalogCode::ClearFailed);
  }
  return CatalogClearResult{revoked};
}

std::string facet_catalog_index_status(FacetCatalogIndexState& state) {
  auto guard = state.mu.lock();
  if (guard.was_poisoned()) return "unavailable";
  return state.writers.empty() && state.readers.empty() ? "not-open" : "ready";
}

}  // namespace sv::facet_catalog_index
