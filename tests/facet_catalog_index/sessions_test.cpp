// Catalogue sessions on a real catalogue folder: open, batches behind a rotating
// cursor, checkpoints, abort, clear and the readiness word.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// An empty catalogue still gives its reader a cursor, so the caller needs no special case. The
// first batch comes back empty and already done.
TEST(CatalogSessions, ReaderOfAnEmptyCatalogue) {
  CatalogFixture f;
  auto r = f.open(CatalogAccess::Reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entry_count, 0u);
  ASSERT_TRUE(r->cursor);
  EXPECT_EQ(r->cursor->size(), 64u);
  // The position is worked out from the start of the JSON: 14 characters up to the opening quote
  // of the id, 64 for the id and 2 for its closing quote and comma, so the text must begin at 80.
  EXPECT_EQ(records::to_json(*r).find(R"("sessionKind":"reader","schemaVersion":1,"entryCount":0,"cursor":")"),
            std::string("{\"sessionId\":\"").size() + 64 + 2);
  auto b = read_catalog_batch(f.state, r->session_id, *r->cursor);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->entries.empty());
  EXPECT_TRUE(b->done);
  EXPECT_EQ(records::to_json(*b), R"({"entries":[],"nextCursor":null,"done":true})");
}

TEST(CatalogSessions, OpenRefusals) {
  CatalogFixture f;
  // A malformed authority id is an invalid request, while a well-formed one that was not
  // registered gives session not found.
  EXPECT_EQ(outcome(f.open(CatalogAccess::Reader, "short")), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.open(CatalogAccess::Reader, token('u'))), "FACET_CATALOG_SESSION_NOT_FOUND");
  EXPECT_EQ(outcome(f.open(CatalogAccess::Reader, {}, "bad epoch!")), "FACET_CATALOG_INVALID_REQUEST");
  const std::string w = f.writer();
  EXPECT_EQ(outcome(f.open(CatalogAccess::Writer)), "FACET_CATALOG_WRITER_BUSY");
  EXPECT_TRUE(f.open(CatalogAccess::Reader).ok());  // readers coexist with the writer
  // Aborting frees the writer's place, which is why the next open as a writer succeeds.
  ASSERT_TRUE(f.abort(w).ok());
  EXPECT_TRUE(f.open(CatalogAccess::Writer).ok());
}

TEST(CatalogSessions, BatchesRotateTheCursor) {
  CatalogFixture f;
  const std::string w = f.writer();
  // Written in three steps of 200 because one checkpoint takes at most 256 operations.
  for (uint64_t i = 0; i < 600; i += 200) ASSERT_TRUE(f.checkpoint(w, upserts(i, i + 200)).ok());
  ASSERT_TRUE(f.abort(w).ok());
  auto r = f.open(CatalogAccess::Reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entry_count, 600u);
  std::vector<size_t> sizes;
  // Every cursor handed out is kept, so that a spent one and the last one can be tried again after
  // the loop.
  std::vector<std::string> cursors{*r->cursor};
  for (;;) {
    auto b = read_catalog_batch(f.state, r->session_id, cursors.back());
    ASSERT_TRUE(b.ok());
    sizes.push_back(b->entries.size());
    // The check comes before the next cursor is read, because a finished batch carries none.
    if (b->done) break;
    cursors.push_back(*b->next_cursor);
  }
  // A batch holds at most 256 entries: 256 + 256 + 88 = 600.
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 88}));
  // Using a cursor to get a further batch replaces it, so the first one is stale by now.
  EXPECT_EQ(outcome(read_catalog_batch(f.state, r->session_id, cursors[0])), "FACET_CATALOG_STALE_CURSOR");
  // The final batch issues no replacement, so its cursor stays usable. Repeating the call gives an
  // empty, finished batch and not the 88 entries again.
  auto again = read_catalog_batch(f.state, r->session_id, cursors.back());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->entries.empty());
  EXPECT_TRUE(again->done);
  EXPECT_EQ(outcome(read_catalog_batch(f.state, w, cursors.back())), "FACET_CATALOG_SESSION_NOT_FOUND");
}

TEST(CatalogSessions, BatchStopsBeforeTheBudget) {
  CatalogFixture f;
  const std::string w = f.writer();
  // Entries of about 16 KiB: 62 fit in one MiB of budget.
  for (uint64_t i = 0; i < 100; i += 50) {
    // 50 entries of about 16 KiB stay below 1 MiB, while all 100 in one checkpoint would go over
    // it.
    std::vector<CheckpointOperation> ops;
    for (uint64_t j = i; j < i + 50; ++j) ops.push_back(CatalogUpsertOp{entry(j, std::string(16000, 'l'))});
    ASSERT_TRUE(f.checkpoint(w, ops).ok());
  }
  ASSERT_TRUE(f.abort(w).ok());
  auto r = f.open(CatalogAccess::Reader);
  ASSERT_TRUE(r.ok());
  auto b = read_catalog_batch(f.state, r->session_id, *r->cursor);
  ASSERT_TRUE(b.ok());
  // The budget is recomputed from outside: 256 bytes for the frame around the entries, then the
  // JSON of each entry plus one byte for its comma.
  uint64_t used = 256;
  for (auto& e : b->entries) used += write_catalog_entry(e).size() + 1;
  EXPECT_LE(used, 1048576u);
  // One more entry of this size would cross 1 MiB, so the batch did not stop early either.
  EXPECT_GT(used + write_catalog_entry(entry(99, std::string(16000, 'l'))).size() + 1, 1048576u);
  EXPECT_FALSE(b->done);
}

TEST(CatalogSessions, CheckpointRules) {
  CatalogFixture f;
  const std::string w = f.writer();
  // Observing only marks keys as seen. There is no content to store, so no checkpoint is counted
  // and CURRENT is not created, yet the JSON size of the two operations is still reported.
  auto only_observe = f.checkpoint(w, {observe(1), observe(2)});
  ASSERT_TRUE(only_observe.ok());
  EXPECT_EQ(only_observe->checkpoint_count, 0u);
  EXPECT_EQ(only_observe->serialized_operation_bytes, 2 * write_checkpoint_operation(observe(1)).size());
  EXPECT_FALSE(contents(f.folder() + "/CURRENT"));

  CatalogEntry bad = entry(3);
  bad.hash_version = "md5";
  // The invalid operation comes last on purpose. The two valid ones before it must not be stored,
  // which the missing CURRENT below confirms for this and the other refused calls.
  EXPECT_EQ(outcome(f.checkpoint(w, {upsert(1), upsert(2), CatalogUpsertOp{bad}})), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.checkpoint(w, {})), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.checkpoint(w, upserts(0, 257))), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.checkpoint(token('n'), {upsert(1)})), "FACET_CATALOG_SESSION_NOT_FOUND");
  EXPECT_EQ(outcome(f.checkpoint(w, {CatalogObserveOp{std::string(513, 'k')}})), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_FALSE(contents(f.folder() + "/CURRENT"));

  // Unlike a delta list, a checkpoint may name the same key twice. Both operations go into one
  // segment, and the scan later finds a single entry.
  auto first = f.checkpoint(w, {upsert(1), upsert(1)});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->checkpoint_count, 1u);
  EXPECT_EQ(first->content_segments_written, 1u);
  const std::string gen = f.current();
  // TAIL holds the number of the next segment, so it reads 2 once segment 1 exists.
  EXPECT_EQ(contents(f.gen_dir(gen) + "/TAIL"), "2\n");
  EXPECT_TRUE(contents(f.gen_dir(gen) + "/segment-00000001.ndjson"));

  // Only the successful checkpoint's key counts as seen; the scan keeps its entry.
  auto scan = f.scan(w);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->metrics.tombstone_count, 0u);
  EXPECT_EQ(scan->entry_count, 1u);
}

TEST(CatalogSessions, FailedCheckpointAddsNoSeenKeys) {
  CatalogFixture f;
  std::string w = f.writer();
  ASSERT_TRUE(f.checkpoint(w, upserts(1, 4)).ok());
  ASSERT_TRUE(f.scan(w).ok());
  // The new session starts without seen keys, although the entries 1 to 3 were written by the
  // session before it.
  w = f.writer();
  CatalogEntry bad = entry(9);
  bad.location = "/abs";
  // Two valid observations stand before the bad location. If they were kept in spite of the
  // failure, the scan would tombstone only key 3 and report 1 instead of 3.
  EXPECT_FALSE(f.checkpoint(w, {observe(1), observe(2), CatalogUpsertOp{bad}}).ok());
  auto scan = f.scan(w);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->metrics.tombstone_count, 3u);
  EXPECT_EQ(scan->entry_count, 0u);
}

TEST(CatalogSessions, WriterOpenRepairsOrRefusesTail) {
  CatalogFixture f;
  std::string w = f.writer();
  ASSERT_TRUE(f.checkpoint(w, {upsert(1)}).ok());
  ASSERT_TRUE(f.checkpoint(w, {upsert(2)}).ok());
  ASSERT_TRUE(f.abort(w).ok());
  const std::string tail = f.gen_dir(f.current()) + "/TAIL";
  ASSERT_EQ(::unlink(tail.c_str()), 0);
  w = f.writer();
  // The missing TAIL is rebuilt from the files: the highest segment is 2, so the next number is 3.
  EXPECT_EQ(contents(tail), "3\n");
  ASSERT_TRUE(f.abort(w).ok());
  // A TAIL of 2 points at a segment that already exists. Going on would reuse its number, so the
  // open is refused instead of repaired.
  put(tail, "2\n");
  EXPECT_EQ(outcome(f.open(CatalogAccess::Writer)), "FACET_CATALOG_CORRUPT");
  // A TAIL ahead of the files is accepted, since gaps in the numbering are allowed. The next
  // segment takes number 9, not 3.
  put(tail, "9\n");
  w = f.writer();
  ASSERT_TRUE(f.checkpoint(w, {upsert(3)}).ok());
  EXPECT_TRUE(contents(f.gen_dir(f.current()) + "/segment-00000009.ndjson"));
}

TEST(CatalogSessions, AbortRemovesOnlyUnpublishedGenerations) {
  CatalogFixture f;
  std::string w = f.writer();
  auto abort = f.abort(w);
  ASSERT_TRUE(abort.ok());
  EXPECT_TRUE(abort->revoked);
  EXPECT_TRUE(names_in(f.folder() + "/generations").empty());
  // Aborting a session that is gone, or that was never there, is not an error. It succeeds and
  // reports that nothing was revoked.
  EXPECT_FALSE(f.abort(w)->revoked);
  EXPECT_FALSE(f.abort(token('q'))->revoked);

  w = f.writer();
  ASSERT_TRUE(f.checkpoint(w, {upsert(1)}).ok());
  ASSERT_TRUE(f.abort(w).ok());
  // The published generation keeps its two files, TAIL and one segment, and its entry stays live.
  EXPECT_EQ(names_in(f.gen_dir(f.current())).size(), 2u);
  EXPECT_EQ(f.live_keys(), keys_of(1, 2));
}

TEST(CatalogSessions, ClearRevokesTheVaultsSessionsAndDeletesItsFolder) {
  CatalogFixture f;
  TempFolder other_tmp;
  ASSERT_TRUE(platform::mkdirs(f.env(), other_tmp / "V2").ok());
  // The second vault exists to show that clearing is limited to one. Its single reader must
  // survive, while two readers and one writer of the first vault are revoked, which gives the 3
  // below.
  f.authorities.insert(token('b'), *f.env().realpath(other_tmp / "V2"));
  ASSERT_TRUE(f.open(CatalogAccess::Reader, token('b')).ok());
  ASSERT_TRUE(f.open(CatalogAccess::Reader).ok());
  ASSERT_TRUE(f.open(CatalogAccess::Reader).ok());
  const std::string w = f.writer();
  ASSERT_TRUE(f.checkpoint(w, {upsert(1)}).ok());
  // The path is taken before the clear, so that the same folder can be inspected afterwards.
  const std::string folder = f.folder();
  auto c = clear_catalog_local_state(f.env(), f.data, f.state, f.authorities, f.authority);
  ASSERT_TRUE(c.ok()) << outcome(c);
  EXPECT_EQ(c->revoked_sessions, 3u);
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_EQ(f.state.readers.size(), 1u);
  EXPECT_TRUE(f.state.writers.empty());
  EXPECT_EQ(outcome(clear_catalog_local_state(f.env(), f.data, f.state, f.authorities, "x")),
            "FACET_CATALOG_INVALID_REQUEST");
}

TEST(CatalogSessions, ClearWaitsForNoOtherWriter) {
  CatalogFixture f;
  (void)f.open(CatalogAccess::Reader);
  // The lock is taken directly and not through a session, so the session table knows of no writer
  // and only the lock itself can stop the clear.
  auto held = acquire_catalog_writer_lock(f.env(), f.folder());  // another process's writer
  ASSERT_TRUE(held.ok());
  // A marker in the folder shows that the refusal comes before anything is deleted.
  put(f.folder() + "/CURRENT", "x\n");
  EXPECT_EQ(outcome(clear_catalog_local_state(f.env(), f.data, f.state, f.authorities, f.authority)),
            "FACET_CATALOG_WRITER_BUSY");
  EXPECT_TRUE(contents(f.folder() + "/CURRENT"));
}

TEST(CatalogSessions, OnlyAWriterRemovesLeftoverTemporaryFiles) {
  CatalogFixture f;
  std::string w = f.writer();
  ASSERT_TRUE(f.checkpoint(w, {upsert(1)}).ok());
  ASSERT_TRUE(f.abort(w).ok());
  const std::string gdir = f.gen_dir(f.current());
  // Temporary names are a dot, the target name, a token and .tmp. The file beside the generation
  // does not fit that pattern and must survive the clean-up.
  const std::string tmp = gdir + "/.segment-00000002.ndjson." + token('t') + ".tmp";
  put(tmp, "half");
  put(gdir + "/../keep.me", "x");
  // A reader's open leaves it: it may belong to another process's running writer.
  ASSERT_TRUE(f.open(CatalogAccess::Reader).ok());
  EXPECT_TRUE(contents(tmp));
  // A writer holds the exclusive lock, so no other writer can still be filling the temporary file,
  // and removing it is possible here but not for a reader.
  w = f.writer();
  EXPECT_FALSE(contents(tmp));
  EXPECT_TRUE(contents(gdir + "/../keep.me"));
}

TEST(CatalogSessions, ReadinessWord) {
  CatalogFixture f;
  EXPECT_EQ(facet_catalog_index_status(f.state), "not-open");
  auto r = f.open(CatalogAccess::Reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(facet_catalog_index_status(f.state), "ready");
  // Abort ends reader sessions too. With the last session gone the word falls back to "not-open".
  ASSERT_TRUE(f.abort(r->session_id).ok());
  EXPECT_EQ(facet_catalog_index_status(f.state), "not-open");
}

}  // namespace
}  // namespace sv::facet_catalog_index
