// The vector layer's shared store searches: the profiles of one request that
// share them get exactly the candidates their own searches give, over a real
// store with text, image and audio rows, warm cache and streaming reads alike.
#include <gtest/gtest.h>

#include <cstring>

#include "cfp/adapters/vec_adapter.hpp"
#include "embedding_local/store.hpp"
#include "platform/fs.hpp"

namespace sv::cfp {
namespace {

// Checks that profiles of one request can share vector searches without changing their results.
// The quotas of the profiles are merged into one union, the store is searched through an object
// they share, and each answer is compared with that of a worker running alone. The data come from
// a small generator with a fixed start value, so the expected results are computed on the spot
// rather than written down. This helper just shortens the quota lists.
std::vector<ModalityQuota> quotas(std::initializer_list<std::pair<const char*, uint64_t>> l) {
  std::vector<ModalityQuota> out;
  for (const auto& [m, k] : l) out.push_back({m, records::Usize{k}});
  return out;
}

// Turns a result into text so that two results can be compared in one step, order included. Scores
// appear as bit patterns, so even a difference in the last bit shows up. Errors get a prefix that
// the caller can test for.
std::string describe(const Result<RecallCandidates, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string s;
  for (const auto& c : *r) {
    uint32_t bits = 0;
    std::memcpy(&bits, &c.score, 4);
    s += c.path + " " + std::to_string(bits);
    if (c.locator) s += " " + std::to_string(c.locator->range[0]) + "-" + std::to_string(c.locator->range[1]);
    s += "\n";
  }
  return s;
}

// Text is asked for with 3 and then 1 and keeps 3; image rises from 1 to 4 but stays in second
// place. The empty third list adds nothing.
TEST(VecLayer, UnionOfQuotasKeepsFirstSeenOrderAndLargestTopK) {
  auto u = union_of_quotas({quotas({{"text", 3}, {"image", 1}}), quotas({{"audio", 2}, {"image", 4}, {"text", 1}}), {}});
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].media_type, "text");
  EXPECT_EQ(u[0].top_k.value, 3u);
  EXPECT_EQ(u[1].media_type, "image");
  EXPECT_EQ(u[1].top_k.value, 4u);
  EXPECT_EQ(u[2].media_type, "audio");
  EXPECT_EQ(u[2].top_k.value, 2u);
  EXPECT_TRUE(union_of_quotas({}).empty());
}

TEST(VecLayer, SharedSearchesAnswerWhatEachProfileWouldGetAlone) {
  auto& env = platform::default_env();
  auto tmp = platform::make_temp_dir("sv-cfp-vec-", ::testing::TempDir());
  ASSERT_TRUE(tmp);
  const std::string vault = *tmp + "/vault";
  ASSERT_TRUE(platform::mkdirs(env, vault));
  auto state = std::make_shared<EmbeddingState>();
  auto store = embedding_local::open_embedding_store(env, vault, *tmp + "/embeddings");
  ASSERT_TRUE(store) << store.error();
  state->store = std::move(store).value();
  uint32_t seed = 7;
  // Unsigned overflow wraps, so the sequence is the same on every platform. Ten middle bits give 0
  // to 1023, which become values from -1 to just under 1.
  auto rnd = [&] { return static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8 & 1023) / 512.0f - 1.0f; };
  const std::pair<const char*, const char*> kinds[] = {{"text", "md"}, {"image", "png"}, {"audio", "mp3"}};
  // The index picks the variety: media types rotate by three, files have one to four chunks, and
  // every fifth file goes into the "other" namespace.
  for (int i = 0; i < 24; ++i) {
    const auto& [media, ext] = kinds[i % 3];
    std::vector<ChunkVector> chunks(1 + i % 4);
    for (size_t c = 0; c < chunks.size(); ++c) {
      chunks[c].vector.resize(8);
      for (auto& x : chunks[c].vector) x = rnd();
      // Only audio chunks get a time range, for example 2000 to 2500 ms for the third chunk.
      if (i % 3 == 2) {
        chunks[c].chunk_start_ms = 1000 * c;
        chunks[c].chunk_end_ms = 1000 * c + 500;
      }
    }
    // File 5 has two chunks, so index 1 exists. Equal vectors give equal distances, which tests
    // that ties resolve alike in both ways of searching.
    if (i == 5) chunks[0].vector = chunks[1].vector;  // a tie inside one file
    const std::string ns = i % 5 == 0 ? "other" : "master";
    ChunkedUpsertBase base{vault + "/f" + std::to_string(i) + "." + ext, "h", "m", ns, "2024", 1, media, {}};
    ASSERT_TRUE(embedding_local::upsert_chunked(*state->store, base, chunks));
  }
  std::vector<float> query(8);
  for (auto& x : query) x = rnd();
  struct Profile {
    std::vector<ModalityQuota> quotas;
    std::optional<std::vector<std::string>> vault_scope;
    std::optional<std::vector<std::string>> file_ext;
    uint64_t limit;
  };
  // The profiles cover the awkward cases: an upper-case extension, text listed twice with
  // different top_k, a media type with no rows, a limit smaller than the quotas, and a top_k of
  // zero.
  const std::vector<Profile> profiles = {
      {quotas({{"text", 3}, {"image", 1}}), {}, {}, 60},
      {quotas({{"image", 5}, {"audio", 2}}), {}, std::vector<std::string>{"PNG"}, 60},
      {quotas({{"text", 1}, {"text", 2}, {"pdf", 3}}), {}, {}, 60},
      {quotas({{"audio", 8}, {"text", 8}}), std::vector<std::string>{"other"}, {}, 3},
      {quotas({{"text", 0}, {"audio", 1}}), std::vector<std::string>{"master"}, {}, 60},
  };
  for (bool cache : {true, false}) {
    state->store->set_use_cache(cache);
    // A new shared object for each cache setting keeps searches made under one setting from
    // answering for the other.
    auto shared = std::make_shared<SharedVecLayer>();
    std::vector<std::vector<ModalityQuota>> lists;
    for (const auto& p : profiles) lists.push_back(p.quotas);
    // The union has to be in place before the first worker runs, since the shared searches must
    // cover every profile's quotas.
    shared->union_quotas = union_of_quotas(lists);
    for (size_t i = 0; i < profiles.size(); ++i) {
      const auto& p = profiles[i];
      VecRecallWork alone{p.quotas, state, query, p.vault_scope, p.file_ext, p.limit, {}, nullptr};
      VecRecallWork together = alone;
      together.shared = shared;
      const std::string want = describe(vec_recall_worker(alone));
      EXPECT_EQ(describe(vec_recall_worker(together)), want) << "profile " << i << " cache " << cache;
      // Without this check, two workers failing with the same error would count as agreement.
      EXPECT_NE(want.rfind("error", 0), 0u) << want;
    }
    EXPECT_FALSE(describe(vec_recall_worker({profiles[1].quotas, state, query, {}, {}, 60, {}, shared})).empty());
  }
  // The store is released before its directory is deleted.
  state->store.reset();
  (void)platform::remove_tree(env, *tmp);
}

}  // namespace
}  // namespace sv::cfp
