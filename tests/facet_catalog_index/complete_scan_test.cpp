// Complete scans: tombstones for unseen keys, the complete_scan record, the
// registry's cancel outcomes and what a failed or cancelled scan leaves behind.
#include <gtest/gtest.h>

#include <cerrno>

#include "fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// A catalogue whose published generation holds keys [0, n), completed once.
std::string seeded_writer(CatalogFixture& f, uint64_t n) {
  // Batches of 200 matter to the counts in the tests: 600 keys make three upsert segments, and the
  // scan's record makes a fourth. The writer returned belongs to a new session that has seen no
  // key yet.
  std::string w = f.writer();
  for (uint64_t i = 0; i < n; i += 200) EXPECT_TRUE(f.checkpoint(w, upserts(i, std::min(n, i + 200))).ok());
  EXPECT_TRUE(f.scan(w).ok());
  return f.writer();
}

TEST(CatalogCompleteScan, EverythingSeenWritesOnlyTheRecord) {
  CatalogFixture f;
  std::string w = seeded_writer(f, 5);
  std::vector<CheckpointOperation> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(observe(i));
  ASSERT_TRUE(f.checkpoint(w, seen).ok());
  auto r = f.scan(w);
  ASSERT_TRUE(r.ok());
  // The single checkpoint is the scan's own record, which does not count as a content segment.
  EXPECT_EQ(r->metrics.checkpoint_count, 1u);
  EXPECT_EQ(r->metrics.content_segments_written, 0u);
  EXPECT_EQ(r->metrics.tombstone_count, 0u);
  EXPECT_EQ(r->entry_count, 5u);
  // Success ends the session and drops the scan's registration, so neither the scan nor the cancel
  // finds the id again.
  EXPECT_EQ(outcome(f.scan(w)), "FACET_CATALOG_SESSION_NOT_FOUND");
  EXPECT_EQ(cancel_complete_scan(f.complete, w), CompleteScanCancelOutcome::NotFound);
}

TEST(CatalogCompleteScan, NothingSeenTombstonesEverything) {
  CatalogFixture f;
  std::string w = seeded_writer(f, 600);
  auto r = f.scan(w);
  ASSERT_TRUE(r.ok());
  // The 600 tombstones are split into 256, 256 and 88, which gives three content segments; the
  // record adds the fourth checkpoint.
  EXPECT_EQ(r->metrics.checkpoint_count, 4u);
  EXPECT_EQ(r->metrics.content_segments_written, 3u);
  EXPECT_EQ(r->metrics.tombstone_count, 600u);
  EXPECT_EQ(r->entry_count, 0u);
  EXPECT_TRUE(f.live_keys().empty());
}

TEST(CatalogCompleteScan, NewGenerationWithoutCheckpoints) {
  CatalogFixture f;
  std::string w = f.writer();
  auto r = f.scan(w);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entry_count, 0u);
  const std::string gen = f.current();
  // The record alone took segment 1, so the next number is 2. Even an empty scan publishes a
  // generation.
  EXPECT_EQ(contents(f.gen_dir(gen) + "/TAIL"), "2\n");
  EXPECT_TRUE(contents(f.gen_dir(gen) + "/segment-00000001.ndjson"));
  EXPECT_EQ(r->metrics.index_bytes_written, 2 + r->metrics.serialized_operation_bytes + 65);
}

TEST(CatalogCompleteScan, CancelBeforeTheWorkerStarts) {
  // A writer of a new generation that never appended leaves no folder behind.
  CatalogFixture g;
  std::string w2 = g.writer();
  // Registering separately from running leaves a gap in which the cancel can arrive before any
  // work is done.
  auto control = register_complete_scan(g.complete, w2);
  EXPECT_EQ(cancel_complete_scan(g.complete, w2), CompleteScanCancelOutcome::Cancelled);
  // Repeating a cancel that is still pending gives the same answer.
  EXPECT_EQ(cancel_complete_scan(g.complete, w2), CompleteScanCancelOutcome::Cancelled);
  EXPECT_EQ(outcome(run_complete_scan(g.env(), g.state, *control, w2)), "FACET_CATALOG_CANCELLED");
  // run_complete_scan is called directly here, so the test has to remove the registration itself.
  unregister_complete_scan(g.complete, w2, control);
  EXPECT_TRUE(names_in(g.folder() + "/generations").empty());
  EXPECT_TRUE(g.state.writers.empty());
  EXPECT_TRUE(g.open(CatalogAccess::Writer).ok());  // the lock went with the session
}

TEST(CatalogCompleteScan, CancelDuringTombstonesChangesNothingVisible) {
  CatalogFixture f;
  std::string w = seeded_writer(f, 600);
  platform::FaultEnv fault(f.env());
  auto control = register_complete_scan(f.complete, w);
  int segments = 0;
  // After the first tombstone segment is in place (the scan holds the cell's lock
  // while it appends, so the request is made as the cell's holder).
  fault.set_hook(platform::Op::Rename, platform::HookPoint::After, [&](const std::string& path) {
    // The counter goes up at each segment rename but requests the cancel only at the first, so a
    // final count of 1 shows that no second tombstone segment was written.
    if (path.find("segment-") != std::string::npos && ++segments == 1) control->state = ScanState::CancelRequested;
  });
  EXPECT_EQ(outcome(run_complete_scan(fault, f.state, *control, w)), "FACET_CATALOG_CANCELLED");
  unregister_complete_scan(f.complete, w, control);
  EXPECT_EQ(segments, 1);
  EXPECT_EQ(names_in(f.gen_dir(f.current())).size(), 6u);  // TAIL, 4 segments, the tombstones
  // One tombstone segment is in the folder, yet all 600 keys are still live, because the cancelled
  // scan did not complete.
  EXPECT_EQ(f.live_keys().size(), 600u);
}

TEST(CatalogCompleteScan, OutcomesOnceTheTerminalStepIsAdmitted) {
  CatalogFixture f;
  std::string w = seeded_writer(f, 2);
  auto control = register_complete_scan(f.complete, w);
  ASSERT_TRUE(run_complete_scan(f.env(), f.state, *control, w).ok());
  // The registration has not been removed yet, so the cancel can still tell a finished scan from
  // an unknown one.
  EXPECT_EQ(cancel_complete_scan(f.complete, w), CompleteScanCancelOutcome::Finished);

  // A terminal append that fails stays admitted; the session comes back.
  w = f.writer();
  platform::FaultEnv fault(f.env());
  fault.inject_path(platform::Op::Rename, EIO, "segment-", 0, -1);
  auto second = register_complete_scan(f.complete, w);
  EXPECT_EQ(outcome(run_complete_scan(fault, f.state, *second, w)), "FACET_CATALOG_IO");
  // Once the terminal step has been admitted a cancel is no longer accepted, even though the
  // append failed.
  EXPECT_EQ(cancel_complete_scan(f.complete, w), CompleteScanCancelOutcome::TerminalAdmitted);
  unregister_complete_scan(f.complete, w, second);
  auto abort = f.abort(w);
  ASSERT_TRUE(abort.ok());
  // A true `revoked` proves that the failed scan handed the session back; a successful one would
  // have left nothing to abort.
  EXPECT_TRUE(abort->revoked);
  EXPECT_TRUE(f.open(CatalogAccess::Writer).ok());
}

TEST(CatalogCompleteScan, ASecondRegistrationReplacesTheFirst) {
  FacetCatalogCompleteState complete;
  auto first = register_complete_scan(complete, "s");
  auto second = register_complete_scan(complete, "s");
  // The cancel reaches only the newest registration, so the first control stays running.
  EXPECT_EQ(cancel_complete_scan(complete, "s"), CompleteScanCancelOutcome::Cancelled);
  EXPECT_EQ(first->state, ScanState::Running);
  EXPECT_EQ(second->state, ScanState::CancelRequested);
  // Unregistering with the replaced control must leave the newer entry alone, or a late cleanup
  // would make a live scan impossible to cancel.
  unregister_complete_scan(complete, "s", first);
  EXPECT_EQ(cancel_complete_scan(complete, "s"), CompleteScanCancelOutcome::Cancelled);
  unregister_complete_scan(complete, "s", second);
  EXPECT_EQ(cancel_complete_scan(complete, "s"), CompleteScanCancelOutcome::NotFound);
}

TEST(CatalogCompleteScan, RetryAfterAFailureKeepsTheNewUpsert) {
  CatalogFixture f;
  std::string w = seeded_writer(f, 3);
  // Only key 0 is observed, so the scan below sets out to tombstone keys 1 and 2.
  ASSERT_TRUE(f.checkpoint(w, {observe(0)}).ok());
  platform::FaultEnv fault(f.env());
  fault.inject_path(platform::Op::Rename, EIO, "segment-", 1, 1);
  EXPECT_EQ(outcome(complete_scan(fault, f.state, f.complete, w)), "FACET_CATALOG_IO");
  // Key 1 comes back before the retry; its old tombstone must not remove it.
  ASSERT_TRUE(f.checkpoint(w, {upsert(1)}).ok());
  auto r = f.scan(w);
  ASSERT_TRUE(r.ok()) << outcome(r);
  // Key 0 was observed and key 1 was upserted again, so both stay; key 2 was never seen and goes.
  EXPECT_EQ(r->entry_count, 2u);
  EXPECT_EQ(f.live_keys(), keys_of(0, 2));
}

}  // namespace
}  // namespace sv::facet_catalog_index
