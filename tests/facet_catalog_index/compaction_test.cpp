// Compaction into a new generation and garbage collection of unused ones.
#include <gtest/gtest.h>

#include <cerrno>

#include "fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// Passing an `env` lets a test make the compaction's own file work fail while the fixture's setup
// runs undisturbed.
CatalogResult<CatalogCompactResult> compact(CatalogFixture& f, const std::string& w, platform::Env* env = nullptr) {
  return compact_catalog(env ? *env : f.env(), f.state, w);
}
CatalogResult<CatalogGarbageResult> gc(CatalogFixture& f, const std::string& w, uint64_t max = 8) {
  return collect_catalog_garbage(f.env(), f.state, w, max);
}

// A completed catalogue of keys [0, n) in one generation, plus `rewrites` upserts of
// key 0 (superseded records), and a writer open on it.
std::string catalogue(CatalogFixture& f, uint64_t n, uint64_t rewrites = 0) {
  std::string w = f.writer();
  // Keys go out in batches of at most 256, so n = 300 becomes [0, 256) and [256, 300).
  for (uint64_t i = 0; i < n; i += 256) EXPECT_TRUE(f.checkpoint(w, upserts(i, std::min(n, i + 256))).ok());
  for (uint64_t i = 0; i < rewrites; ++i) EXPECT_TRUE(f.checkpoint(w, {upsert(0)}).ok());
  for (uint64_t i = 0; i < n; i += 256) {
    std::vector<CheckpointOperation> seen;
    for (uint64_t j = i; j < std::min(n, i + 256); ++j) seen.push_back(observe(j));
    EXPECT_TRUE(f.checkpoint(w, seen).ok());
  }
  EXPECT_TRUE(f.scan(w).ok());
  // The scan ended the session in `w`, so callers are given a new writer.
  return f.writer();
}

TEST(CatalogCompaction, Thresholds) {
  struct Case {
    uint64_t segments, records, live;
    bool compact;
  };
  // Either of two rules is enough. By segments, 40000 live entries make 157 blocks of 256 (156
  // full and one of 64), so 128 + 157 = 285 stays and 286 compacts; an empty catalogue counts as
  // one block, so 129 stays and 130 compacts. By records, 25 superseded of 100 stays and 26
  // compacts.
  const Case cases[] = {
      {129, 129, 128, false}, {130, 130, 129, true},  // 128 + one per 256 live entries
      {128, 0, 0, false},     {129, 0, 0, false},     {130, 0, 0, true},
      {1, 100, 75, false},    {1, 100, 74, true},     // exactly a quarter superseded stays
      {285, 40001, 40000, false}, {286, 40001, 40000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_compact(c.segments, c.records, c.live), c.compact) << c.segments << " " << c.records << " " << c.live;
}

TEST(CatalogCompaction, NothingToCompact) {
  CatalogFixture f;
  std::string w = f.writer();
  // Nothing has been appended yet, so there is no generation to compact or retain; that is a
  // successful result, not an error.
  auto unpublished = compact(f, w);
  ASSERT_TRUE(unpublished.ok());
  EXPECT_FALSE(unpublished->compacted);
  EXPECT_EQ(records::to_json(*unpublished),
            R"({"compacted":false,"metrics":{"checkpointCount":0,"contentSegmentsWritten":0,"serializedOperationBytes":0,)"
            R"("indexBytesWritten":0,"fullCatalogRewrites":0,"tombstoneCount":0},"retainedGenerations":0})");
  // Never completed: however dead, it is not compacted.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(f.checkpoint(w, {upsert(0)}).ok());
  // Nine of the ten upserts are superseded, far beyond a quarter, so the missing complete scan is
  // all that holds compaction back.
  auto never_completed = compact(f, w);
  ASSERT_TRUE(never_completed.ok());
  EXPECT_FALSE(never_completed->compacted);
  EXPECT_EQ(never_completed->retained_generations, 1u);
  // A reader's id gets the same answer as an unknown one: compaction and garbage collection accept
  // only writer sessions.
  EXPECT_EQ(outcome(compact(f, token('r'))), "FACET_CATALOG_SESSION_NOT_FOUND");
  auto reader = f.open(CatalogAccess::Reader);
  EXPECT_EQ(outcome(compact(f, reader->session_id)), "FACET_CATALOG_SESSION_NOT_FOUND");
  EXPECT_EQ(outcome(gc(f, reader->session_id)), "FACET_CATALOG_SESSION_NOT_FOUND");
}

TEST(CatalogCompaction, SegmentsOfTheCompactedGeneration) {
  struct Case {
    uint64_t live;
    uint64_t segments, content;
  };
  // 300 live entries fill segments of 256 and 44. 256 entries fill one exactly, and a second
  // segment without content follows. An empty catalogue still gets one segment, also without
  // content.
  for (const Case c : {Case{300, 2, 2}, Case{256, 2, 1}, Case{0, 1, 0}}) {
    CatalogFixture f;
    // Enough superseded records to pass the quarter rule.
    std::string w;
    if (c.live > 0) {
      // For 300 live entries this adds 152 superseded upserts, 152 of 452 records, or about a
      // third.
      w = catalogue(f, c.live, c.live / 2 + 2);
    } else {
      // Each completed scan ends its session, so emptying the catalogue takes one writer to add
      // the key, one to drop it and a third to compact.
      w = f.writer();
      ASSERT_TRUE(f.checkpoint(w, {upsert(5)}).ok());
      ASSERT_TRUE(f.scan(w).ok());
      w = f.writer();
      ASSERT_TRUE(f.scan(w).ok());  // tombstones key 5: everything replayed is superseded
      w = f.writer();
    }
    const std::string old = f.current();
    auto r = compact(f, w);
    ASSERT_TRUE(r.ok()) << outcome(r);
    ASSERT_TRUE(r->compacted) << c.live;
    EXPECT_EQ(r->metrics.checkpoint_count, c.segments) << c.live;
    EXPECT_EQ(r->metrics.content_segments_written, c.content) << c.live;
    // Compaction leaves the old generation on disk, so both count until garbage collection runs.
    EXPECT_EQ(r->retained_generations, 2u);
    const std::string now = f.current();
    EXPECT_NE(now, old);
    // TAIL holds the number of the next segment: after two segments it reads 3. The open session's
    // own copy must agree, or its next append would go to the wrong segment number.
    EXPECT_EQ(contents(f.gen_dir(now) + "/TAIL"), std::to_string(c.segments + 1) + "\n");
    EXPECT_EQ(f.state.writers.at(w).generation.next_segment, c.segments + 1);
    EXPECT_TRUE(contents(f.gen_dir(old) + "/TAIL"));
    EXPECT_EQ(f.live_keys(), keys_of(0, c.live));
    // The session appends to the new generation from here on.
    ASSERT_TRUE(f.checkpoint(w, {upsert(9000)}).ok());
    EXPECT_TRUE(contents(f.gen_dir(now) + "/" + segment_file_name(c.segments + 1)));
  }
}

TEST(CatalogCompaction, GarbageCollectionOneFolderPerCall) {
  CatalogFixture f;
  std::string w = catalogue(f, 3);
  const std::string c = f.current();
  ASSERT_TRUE(platform::mkdirs(f.env(), f.gen_dir(token('A'))).ok());
  ASSERT_TRUE(platform::mkdirs(f.env(), f.gen_dir(token('B'))).ok());
  put(f.folder() + "/generations/plain-file", "x");

  // A limit of 0 removes nothing but still counts. The current generation, A and B make 3; the
  // plain file is not a generation.
  auto none = gc(f, w, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->removed_generations, 0u);
  EXPECT_EQ(none->retained_generations, 3u);

  // The default limit is 8, yet one call removes a single folder, so a caller has to repeat the
  // call until it reports 0.
  auto first = gc(f, w);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->removed_generations, 1u);
  EXPECT_EQ(first->retained_generations, 2u);
  EXPECT_FALSE(contents(f.gen_dir(token('A')) + "/x").has_value());
  EXPECT_TRUE(names_in(f.gen_dir(token('B'))).empty());
  // The current generation, B and the plain file are left.
  EXPECT_EQ(names_in(f.folder() + "/generations").size(), 3u);
  EXPECT_EQ(gc(f, w)->removed_generations, 1u);
  EXPECT_EQ(gc(f, w)->removed_generations, 0u);
  EXPECT_EQ(f.current(), c);
  EXPECT_TRUE(contents(f.folder() + "/generations/plain-file"));
}

TEST(CatalogCompaction, GarbageCollectionSparesGenerationsInUse) {
  CatalogFixture f;
  std::string w = catalogue(f, 3);
  // A reader on A keeps A; the open writer's generation is the current one.
  ASSERT_TRUE(platform::mkdirs(f.env(), f.gen_dir(token('A'))).ok());
  ASSERT_TRUE(platform::mkdirs(f.env(), f.gen_dir(token('B'))).ok());
  auto reader = f.open(CatalogAccess::Reader);
  ASSERT_TRUE(reader.ok());
  // The reader is moved to A by hand, so A is in use although CURRENT does not name it. Collection
  // has to pass over A and take B.
  f.state.readers.at(reader->session_id).generation_id = token('A');
  EXPECT_EQ(gc(f, w)->removed_generations, 1u);
  EXPECT_TRUE(names_in(f.gen_dir(token('A'))).empty());
  EXPECT_FALSE(platform::default_env().stat(platform::kCwd, f.gen_dir(token('B')), false).ok());
  EXPECT_EQ(gc(f, w)->removed_generations, 0u);

  ASSERT_TRUE(f.abort(w).ok());
  put(f.folder() + "/CURRENT", "");
  ::unlink((f.folder() + "/CURRENT").c_str());
  std::string fresh = f.writer();
  // Generations exist but CURRENT is gone, so nothing says which one is live. Collection reports
  // corruption instead of deleting on a guess.
  EXPECT_EQ(outcome(gc(f, fresh)), "FACET_CATALOG_CORRUPT");
}

TEST(CatalogCompaction, LinksInsideGenerationsAreNeitherFollowedNorDeleted) {
  CatalogFixture f;
  std::string w = catalogue(f, 2);
  TempFolder outside;
  put(outside / "precious.txt", "keep");
  const std::string link = f.gen_dir(token('L'));
  // The link carries a generation's name, so only its file type sets it apart from an unused
  // generation.
  ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
  auto r = gc(f, w);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->removed_generations, 0u);
  EXPECT_EQ(contents(outside / "precious.txt"), "keep");
  // The last argument keeps stat from following the link, so this looks at the link itself.
  auto st = f.env().stat(platform::kCwd, link, false);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->type, platform::FileType::Symlink);
  // A clear removes the link itself, never what it points to.
  ASSERT_TRUE(f.abort(w).ok());
  ASSERT_TRUE(clear_catalog_local_state(f.env(), f.data, f.state, f.authorities, f.authority).ok());
  EXPECT_EQ(contents(outside / "precious.txt"), "keep");
}

TEST(CatalogCompaction, FailedCurrentSyncMovesTheSessionAlong) {
  CatalogFixture f;
  std::string w = catalogue(f, 10, 10);
  const std::string old = f.current();
  // The replacing rename of CURRENT happens; the folder sync after it fails.
  platform::FaultEnv fault(f.env());
  int renames = 0;
  fault.set_hook(platform::Op::Rename, platform::HookPoint::After, [&](const std::string& path) {
    // The length test comes first because the unsigned subtraction would wrap for a shorter path
    // and make compare throw.
    if (path.size() > 8 && path.compare(path.size() - 8, 8, "/CURRENT") == 0) {
      ++renames;
      // Arming the failure only after the rename lets the compaction's earlier syncs succeed, so
      // the error falls after CURRENT has changed.
      fault.inject(platform::Op::Fsync, EIO);
    }
  });
  EXPECT_EQ(outcome(compact(f, w, &fault)), "FACET_CATALOG_IO");
  EXPECT_EQ(renames, 1);
  const std::string now = f.current();
  ASSERT_NE(now, old);
  // Later checkpoints land in the generation CURRENT names, and GC keeps them.
  ASSERT_TRUE(f.checkpoint(w, {upsert(50)}).ok());
  // Each call removes at most one folder, so this runs until nothing unused is left. Had the
  // session stayed on the old generation, key 50 would be missing from the live keys below.
  while (gc(f, w)->removed_generations == 1) {
  }
  auto keys = keys_of(0, 10);
  keys.push_back(asset_id(50));
  EXPECT_EQ(f.live_keys(), keys);
  EXPECT_EQ(f.current(), now);
}

// The segment rule is what triggers here. The 157 upsert batches and 140 single upserts alone
// exceed the limit of 285 for 40000 live entries, while 140 superseded records are far below a
// quarter.
TEST(CatalogCompaction, LargeCatalogueCompactsOnce) {
  CatalogFixture f;
  std::string w = f.writer();
  for (uint64_t i = 0; i < 40000; i += 256) ASSERT_TRUE(f.checkpoint(w, upserts(i, std::min<uint64_t>(40000, i + 256))).ok());
  for (uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(f.checkpoint(w, {observe(i)}).ok());
  for (uint64_t i = 0; i < 140; ++i) ASSERT_TRUE(f.checkpoint(w, {upsert(i)}).ok());
  for (uint64_t i = 0; i < 40000; i += 256) {
    std::vector<CheckpointOperation> seen;
    for (uint64_t j = i; j < std::min<uint64_t>(40000, i + 256); ++j) seen.push_back(observe(j));
    ASSERT_TRUE(f.checkpoint(w, seen).ok());
  }
  ASSERT_TRUE(f.scan(w).ok());
  w = f.writer();
  auto first = compact(f, w);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->compacted);
  // 40000 entries fill 156 segments of 256 and one of 64.
  EXPECT_EQ(first->metrics.checkpoint_count, 157u);
  // The new generation has 157 segments, under the limit of 285, and no superseded records, so a
  // second run finds nothing to do.
  auto second = compact(f, w);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->compacted);
}

}  // namespace
}  // namespace sv::facet_catalog_index
