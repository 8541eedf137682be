// Delta commits under the persistent binding of one authority session and epoch.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// Drives commit_catalog_delta through CatalogFixture and checks both the returned outcome and the
// files left in the catalogue folder. Each test builds its own fixture and so starts from an empty
// catalogue, while the steps inside a test depend on the commits before them. The cases cover the
// bytes written by a first and a later commit, who may commit while another authority or a writer
// holds the catalogue, refused requests, and a missing TAIL.
TEST(CatalogDelta, FirstCommitStartsTheCatalogue) {
  CatalogFixture f;
  auto r = f.delta({delta_upsert(1), delta_upsert(2), delta_tombstone(3)});
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(r->operation_count, 3u);
  EXPECT_EQ(r->upsert_count, 2u);
  EXPECT_EQ(r->tombstone_count, 1u);
  EXPECT_EQ(r->metrics.tombstone_count, 1u);
  EXPECT_EQ(r->metrics.checkpoint_count, 1u);
  EXPECT_EQ(r->metrics.content_segments_written, 1u);
  const std::string binding = *contents(f.folder() + "/DELTA_BINDING.json");
  EXPECT_NE(binding.find(R"("revision":1})"), std::string::npos);
  const std::string gen = f.current();
  EXPECT_EQ(contents(f.gen_dir(gen) + "/TAIL"), "2\n");
  auto seg = contents(f.gen_dir(gen) + "/segment-00000001.ndjson");
  ASSERT_TRUE(seg);
  // The commit's three operations share one line, so a single newline is expected.
  EXPECT_EQ(std::count(seg->begin(), seg->end(), '\n'), 1);
  EXPECT_EQ(r->metrics.index_bytes_written, binding.size() + 2 + seg->size() + 65);
  EXPECT_EQ(f.live_keys(), keys_of(1, 3));

  auto second = f.delta({delta_tombstone(1)});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(contents(f.folder() + "/DELTA_BINDING.json"), binding);
  // The binding is unchanged, so this commit counts just TAIL's digit and newline plus the new
  // segment.
  EXPECT_EQ(second->metrics.index_bytes_written, 2 + contents(f.gen_dir(gen) + "/segment-00000002.ndjson")->size());
  EXPECT_EQ(f.live_keys(), keys_of(2, 3));
}

TEST(CatalogDelta, BindingOwnership) {
  CatalogFixture f;
  ASSERT_TRUE(f.delta({delta_upsert(1)}).ok());
  EXPECT_EQ(outcome(f.delta({delta_upsert(2)}, {}, token('f'))), "FACET_CATALOG_STALE_RUNTIME_EPOCH");
  f.authorities.insert(token('b'), f.root);
  EXPECT_EQ(outcome(f.delta({delta_upsert(2)}, token('b'))), "FACET_CATALOG_WRITER_BUSY");
  // Removing the first authority from the shared state frees the binding; the takeover is then
  // recorded as revision 2.
  f.authorities.remove(f.authority);
  ASSERT_TRUE(f.delta({delta_upsert(2)}, token('b')).ok());
  EXPECT_NE(contents(f.folder() + "/DELTA_BINDING.json")->find(R"("revision":2})"), std::string::npos);
}

TEST(CatalogDelta, RefusalsWriteNothing) {
  CatalogFixture f;
  const std::string w = f.writer();
  EXPECT_EQ(outcome(f.delta({delta_upsert(1)})), "FACET_CATALOG_WRITER_BUSY");
  ASSERT_TRUE(f.abort(w).ok());
  std::vector<DeltaOperation> many;
  // The keys all differ, so the count and not a duplicate gets this list refused.
  for (int i = 0; i < 257; ++i) many.push_back(delta_tombstone(i));
  EXPECT_EQ(outcome(f.delta(many)), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.delta({})), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.delta({delta_upsert(1), delta_tombstone(1)})), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(f.delta({delta_upsert(1)}, "x")), "FACET_CATALOG_INVALID_REQUEST");
  // Well formed but not registered, hence a different code from the malformed "x".
  EXPECT_EQ(outcome(f.delta({delta_upsert(1)}, token('u'))), "FACET_CATALOG_SESSION_NOT_FOUND");
  EXPECT_EQ(outcome(f.delta({delta_upsert(1)}, {}, "x")), "FACET_CATALOG_INVALID_REQUEST");
  auto names = names_in(f.folder());
  EXPECT_EQ(names, std::vector<std::string>{".facet-catalog-writer.lock"});
}

TEST(CatalogDelta, MissingTailNeedsAWriterOpen) {
  CatalogFixture f;
  ASSERT_TRUE(f.delta({delta_upsert(1)}).ok());
  ASSERT_EQ(::unlink((f.gen_dir(f.current()) + "/TAIL").c_str()), 0);
  EXPECT_EQ(outcome(f.delta({delta_upsert(2)})), "FACET_CATALOG_DELTA_MAINTENANCE_REQUIRED");
  // Opening a writer is enough to let deltas resume, even when it is aborted without a checkpoint.
  const std::string w = f.writer();
  ASSERT_TRUE(f.abort(w).ok());
  ASSERT_TRUE(f.delta({delta_upsert(2)}).ok());
  EXPECT_EQ(f.live_keys(), keys_of(1, 3));
}

}  // namespace
}  // namespace sv::facet_catalog_index
