/*
 * Ends a writer session by tombstoning the stored keys its scan did not see and then appending a
 * complete_scan record, while another thread may ask for a cancel. The two sides meet in a
 * CompleteScanControl, registered by session id under complete.mu, whose state is guarded by its
 * own lock. The scan polls that state between steps and holds the control's lock across its
 * appends. It also holds state.mu throughout, which the cancel path never takes, so a cancel can
 * reach a scan that is running or still waiting for its turn.
 */
#include "facet_catalog_index/catalog.hpp"
#include "facet_catalog_index/internal.hpp"

namespace sv::facet_catalog_index {

using namespace detail;

// A second registration for the same session replaces the first in the map. The earlier control
// stays alive through its shared_ptr, but a cancel by session id no longer finds it.
std::shared_ptr<CompleteScanControl> register_complete_scan(FacetCatalogCompleteState& complete,
                                                            const std::string& session_id) {
  auto control = std::make_shared<CompleteScanControl>();
  std::lock_guard<std::mutex> g(complete.mu);
  complete.scans[session_id] = control;
  return control;
}

void unregister_complete_scan(FacetCatalogCompleteState& complete, const std::string& session_id,
                              const std::shared_ptr<CompleteScanControl>& control) {
  std::lock_guard<std::mutex> g(complete.mu);
  auto it = complete.scans.find(session_id);
  // Comparing the pointer keeps an earlier scan that ends late from removing the registration of a
  // newer one.
  if (it != complete.scans.end() && it->second == control) complete.scans.erase(it);
}

CompleteScanCancelOutcome cancel_complete_scan(FacetCatalogCompleteState& complete, const std::string& session_id) {
  std::lock_guard<std::mutex> g(complete.mu);
  auto it = complete.scans.find(session_id);
  if (it == complete.scans.end()) return CompleteScanCancelOutcome::NotFound;
  // The locks are taken map first, control second. The scan takes the control's lock without
  // holding the map's, so the two cannot deadlock, but a cancel waits here, map lock held, while
  // an append is under way.
  std::lock_guard<std::mutex> c(it->second->mu);
  switch (it->second->state) {
    // Because the final append runs under the control's lock, this state is seen from outside only
    // after that append failed; success moves on to Finished before the lock is released.
    case ScanState::TerminalAdmitted: return CompleteScanCancelOutcome::TerminalAdmitted;
    case ScanState::Finished: return CompleteScanCancelOutcome::Finished;
    // Repeating a cancel is harmless and gives the same answer as the first.
    case ScanState::CancelRequested: return CompleteScanCancelOutcome::Cancelled;
    case ScanState::Running: break;
  }
  it->second->state = ScanState::CancelRequested;
  return CompleteScanCancelOutcome::Cancelled;
}

namespace {

CatalogStatus cancellation_check(CompleteScanControl& control) {
  std::lock_guard<std::mutex> g(control.mu);
  if (control.state == ScanState::CancelRequested) return fail(CatalogCode::Cancelled);
  return {};
}

// Appends one batch of tombstones unless a cancel landed first; the control's
// lock is held across the append so no cancel can slip in between.
CatalogStatus flush_tombstones(platform::Env& env, CompleteScanControl& control, GenerationWriter& w,
                               std::vector<SegmentRecord>& batch, CatalogWriteMetrics& metrics) {
  std::lock_guard<std::mutex> g(control.mu);
  if (control.state == ScanState::CancelRequested) return fail(CatalogCode::Cancelled);
  auto m = append_catalog_segment(env, w, batch, true);
  if (!m) return fail(m.error());
  metrics += *m;
  batch.clear();
  return {};
}

// Works in three phases: replay what is stored, write tombstones for unseen keys in batches, then
// append the closing record. An error leaves earlier batches on disk; run_complete_scan decides
// what becomes of the session.
CatalogResult<CatalogCompleteScanResult> scan_session(platform::Env& env, CompleteScanControl& control,
                                                      CatalogWriterSession& w) {
  SV_TRY(cancellation_check(control));
  LoadedCatalogGeneration loaded;
  if (w.generation.current_published) {
    uint64_t max = w.generation.next_segment == 0 ? 0 : w.generation.next_segment - 1;
    // The callback carries the cancel check into the replay, so a long load can also be stopped.
    auto l = load_catalog_generation(env, w.generation.folder, w.generation.generation_id, max,
                                     [&] { return cancellation_check(control); });
    if (!l) return fail(l.error());
    loaded = std::move(l).value();
  }
  SV_TRY(cancellation_check(control));
  std::vector<SegmentRecord> tombstones;
  for (const auto& [key, entry] : loaded.entries) {
    SV_TRY(cancellation_check(control));
    // With stored keys a, b and c and seen keys a and c, only b gets a tombstone.
    if (w.seen_keys.count(key) == 0) tombstones.push_back(SegmentTombstone{1, w.scan_id, key});
  }

  CatalogWriteMetrics metrics;
  std::vector<SegmentRecord> batch;
  uint64_t batch_bytes = 0;
  for (SegmentRecord& t : tombstones) {
    SV_TRY(cancellation_check(control));
    auto line = encode_segment_records({t});
    if (!line) return fail(line.error());
    const uint64_t v = line->size();
    // Small tombstones are limited by count: 600 of them go out as 256, 256 and 88. The non-empty
    // test keeps a single large line from flushing an empty batch.
    if (!batch.empty() && (batch.size() >= kMaxSegmentRecords || batch_bytes + v > kMaxPayloadBytes)) {
      SV_TRY(flush_tombstones(env, control, w.generation, batch, metrics));
      batch_bytes = 0;
    }
    // The record is moved out, but the vector keeps its length, so tombstones.size() below still
    // gives the full count.
    batch.push_back(std::move(t));
    batch_bytes += v;
  }
  if (!batch.empty()) SV_TRY(flush_tombstones(env, control, w.generation, batch, metrics));
  metrics.tombstone_count = tombstones.size();

  {
    // The last point where a cancel can win. Testing the state, admitting the end and appending
    // the record happen under one lock, so a cancel either stops the scan before the record or is
    // told it came too late.
    std::lock_guard<std::mutex> g(control.mu);
    if (control.state == ScanState::CancelRequested) return fail(CatalogCode::Cancelled);
    control.state = ScanState::TerminalAdmitted;
    auto m = append_catalog_segment(env, w.generation, {SegmentCompleteScan{1, w.scan_id}}, false);
    if (!m) return fail(m.error());
    metrics += *m;
    control.state = ScanState::Finished;
  }
  // Set again after the last sum, so the count is the number of tombstoned keys whatever the
  // appends added to it.
  metrics.tombstone_count = tombstones.size();
  // Nothing else appended meanwhile (both locks are held), so the replay of the
  // advanced generation is the loaded entries less the tombstoned keys.
  CatalogCompleteScanResult out;
  out.metrics = metrics;
  // Cannot wrap, since each tombstone was made from one loaded entry: 3 loaded less 1 gives 2.
  out.entry_count = loaded.entries.size() - tombstones.size();
  return out;
}

}  // namespace

CatalogResult<CatalogCompleteScanResult> run_complete_scan(platform::Env& env, FacetCatalogIndexState& state,
                                                           CompleteScanControl& control,
                                                           const std::string& session_id) {
  auto guard = state.mu.lock();
  auto it = state.writers.find(session_id);
  if (it == state.writers.end()) return fail(CatalogCode::SessionNotFound);
  // The session is taken out of the map first, so success and cancel both end it simply by
  // returning; only the other failures put it back for a retry.
  CatalogWriterSession w = std::move(it->second);
  state.writers.erase(it);
  auto r = scan_session(env, control, w);
  if (r) return r;  // the session ends here; dropping it releases the writer lock
  // A cancel ends the session. A generation that CURRENT never named is deleted as a best effort;
  // a published one stays.
  if (r.error() == CatalogCode::Cancelled) {
    if (!w.generation.current_published)
      (void)remove_generation_folder(env, w.generation.folder, w.generation.generation_id);
    return r;
  }
  // Tombstones already written carry the old scan id and never take effect; the
  // next attempt gets an id of its own, so they cannot remove later upserts.
  w.scan_id = new_catalog_token();
  state.writers.emplace(session_id, std::move(w));
  return r;
}

CatalogResult<CatalogCompleteScanResult> complete_scan(platform::Env& env, FacetCatalogIndexState& state,
                                                       FacetCatalogCompleteState& complete,
                                                       const std::string& session_id) {
  // Registered before run_complete_scan waits for state.mu, so that a cancel can find the scan
  // while it is still queued.
  auto control = register_complete_scan(complete, session_id);
  auto r = run_complete_scan(env, state, *control, session_id);
  unregister_complete_scan(complete, session_id, control);
  return r;
}

}  // namespace sv::facet_catalog_index
