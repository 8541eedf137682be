/*
 * Checks vector scoring, the parallel loop and the searches built on them against plain reference
 * arithmetic or hand-worked answers. The kernel and thread tests call the functions directly,
 * while the rest write rows to a store and query it through the fixture's helpers. Those helpers
 * run one query twice, first streamed from the database and then from the cache, and compare the
 * JSON of both, so a call whose result is dropped is still a check. They leave the store in cached
 * mode, and a later warm-cache check depends on that.
 */
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "embedding_local/kernels.hpp"
#include "embedding_local/parallel.hpp"
#include "fixture.hpp"

namespace sv::embedding_local::testing {
namespace {

// Compares floats by their bytes, which is stricter than ==: 0.0 and -0.0 count as different,
// while a NaN equals another NaN with the same bits. memcpy avoids the undefined behaviour of
// reading a float through an integer pointer.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Random floats with occasional NaN, infinities, zeros, huge and subnormal values.
std::vector<float> wild_vector(std::mt19937& rng, size_t dim) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Six of the 200 picks are special, so about 3 percent of elements are. A vector of 768 holds
  // around 23 of them, while one of dimension 1 is mostly an ordinary number.
  std::uniform_int_distribution<int> pick(0, 199);
  std::vector<float> v(dim);
  for (auto& x : v) {
    switch (pick(rng)) {
      case 0: x = std::numeric_limits<float>::quiet_NaN(); break;
      case 1: x = std::numeric_limits<float>::infinity(); break;
      case 2: x = -std::numeric_limits<float>::infinity(); break;
      // The square of 3e38 overflows a float to infinity, so sums of squares overflow even where
      // the inputs are finite.
      case 3: x = 3e38f; break;
      case 4: x = 1e-42f; break;
      case 5: x = 0.0f; break;
      default: x = u(rng);
    }
  }
  return v;
}

// Feeds the same rows to each available kernel in the blocked layout and to a plain loop in the
// row layout, then compares raw dot products and finished cosines bit by bit. The fixed seed makes
// a failure repeatable.
TEST(Kernels, EveryKernelEqualsTheReferenceBitForBit) {
  std::mt19937 rng(7);
  std::vector<DotBlocksFn> kernels{&dot_blocks_scalar};
  // A null pointer means that this kernel can't be used here, so the test then covers fewer
  // kernels instead of failing.
  if (auto k = dot_blocks_avx2()) kernels.push_back(k);
  if (auto k = dot_blocks_avx512()) kernels.push_back(k);
  for (size_t dim : {1, 3, 16, 31, 768}) {
    for (int round = 0; round < 4; ++round) {
      const size_t nblocks = 1 + static_cast<size_t>(round) * 2;  // odd counts reach every tail loop
      std::vector<float> q = wild_vector(rng, dim);
      // One special value in the query can turn nearly every dot product into NaN or infinity.
      // Round 0 therefore replaces the non-finite ones by 0.5, so that rows made of finite values
      // give comparable finite sums.
      if (round == 0) for (auto& x : q) x = std::isfinite(x) ? x : 0.5f;
      std::vector<std::vector<float>> rows(nblocks * kLanes);
      std::vector<float> data(nblocks * dim * kLanes);
      for (size_t r = 0; r < rows.size(); ++r) {
        rows[r] = wild_vector(rng, dim);
        // A block holds kLanes rows, stored dimension by dimension: the first element of each row
        // in it, then the second of each, and so on. Row kLanes + 2 at dimension 1 thus lands at
        // dim * kLanes + kLanes + 2: skip block 0, skip one dimension, take lane 2.
        for (size_t d = 0; d < dim; ++d) data[(r / kLanes) * dim * kLanes + d * kLanes + r % kLanes] = rows[r][d];
      }
      std::vector<const float*> blocks(nblocks);
      // The kernel takes a list of block pointers, so blocks need not be adjacent in memory,
      // although here they are.
      for (size_t b = 0; b < nblocks; ++b) blocks[b] = data.data() + b * dim * kLanes;
      const float qq = sum_squares(q.data(), dim);
      std::vector<float> vv(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) vv[r] = sum_squares(rows[r].data(), dim);
      for (auto kernel : kernels) {
        std::vector<float> dots(nblocks * kLanes);
        kernel(q.data(), dim, blocks.data(), nblocks, dots.data());
        // The batch finish equals the one-row finish, its tail loop included.
        std::vector<float> finished = dots;
        // Rounds 0 to 3 leave off that many rows, so the batch length moves from a whole number of
        // blocks to one, two and three short of it.
        const size_t n = dots.size() - static_cast<size_t>(round);
        // The finish overwrites its first argument, which is why it works on a copy: the raw dots
        // are still needed for the comparisons below.
        finish_cosines(finished.data(), vv.data(), n, qq);
        for (size_t r = 0; r < n; ++r) {
          ASSERT_EQ(bits(finished[r]), bits(finish_cosine(dots[r], qq, vv[r]))) << "dim " << dim << " row " << r;
        }
        for (size_t r = 0; r < rows.size(); ++r) {
          float ref_dot = 0;
          // Adds the products in dimension order with a rounding at each step. Float addition is
          // not associative, so a kernel that summed the dimensions in another order could differ
          // in the last bits and fail here.
          for (size_t d = 0; d < dim; ++d) {
            float p = q[d] * rows[r][d];
            ref_dot = ref_dot + p;
          }
          // A NaN's sign depends on operand order inside the adder; every other value matches exactly.
          if (!(std::isnan(dots[r]) && std::isnan(ref_dot))) {
            ASSERT_EQ(bits(dots[r]), bits(ref_dot)) << "dim " << dim << " row " << r;
          }
          float fast = finish_cosine(dots[r], qq, sum_squares(rows[r].data(), dim));
          float ref = cosine_similarity(q.data(), dim, rows[r].data(), dim);
          ASSERT_EQ(bits(fast), bits(ref)) << "dim " << dim << " row " << r;
          // Holds for the rows with NaN, infinities and overflowing squares too: a score is a
          // finite number whatever was stored, so ranking never has to order a NaN.
          ASSERT_TRUE(std::isfinite(ref));
        }
      }
    }
  }
}

TEST(Kernels, CountBelowStopsAtTheFirstScoreReachingTheBound) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {-1.0f, 0.0f, 0.25f, 0.5f, nan};
  std::mt19937 rng(3);
  // Lengths 0 to 21 include the empty list and lengths just under and over 8 and 16, where a
  // vectorised loop would hand over to its tail.
  for (size_t n = 0; n <= 21; ++n) {
    for (int round = 0; round < 40; ++round) {
      std::vector<float> scores(n);
      for (auto& x : scores) x = values[rng() % 5];
      // Draws from the first four values, which keeps NaN out of the bound; with a NaN bound no
      // score would ever reach it.
      const float bound = values[rng() % 4];
      size_t expected = 0;
      while (expected < n && !(scores[expected] >= bound)) ++expected;
      ASSERT_EQ(count_below(scores.data(), n, bound), expected) << "n " << n << " bound " << bound;
    }
  }
}

// Inputs without a meaningful cosine score exactly 0 instead of failing: different lengths, no
// elements, a zero vector whose norm can't be divided by, and a NaN element. Searches rely on this
// to rank rows of another dimension last among non-negative scores.
TEST(Kernels, CosineEdgeCases) {
  std::vector<float> a{1, 2}, b{1, 2, 3}, z{0, 0}, n{std::nanf(""), 1};
  EXPECT_EQ(cosine_similarity(a.data(), 2, b.data(), 3), 0.0f);
  EXPECT_EQ(cosine_similarity(a.data(), 0, b.data(), 0), 0.0f);
  EXPECT_EQ(cosine_similarity(a.data(), 2, z.data(), 2), 0.0f);
  EXPECT_EQ(cosine_similarity(a.data(), 2, n.data(), 2), 0.0f);
  // Rounding in the square root and division may miss 1 by a last bit, so this one comparison
  // allows a few units of error.
  EXPECT_FLOAT_EQ(cosine_similarity(a.data(), 2, a.data(), 2), 1.0f);
}

// Callers on several threads at once, jobs of every size around the width: each
// index runs exactly once per call, and a call returns only when all have run.
TEST(Parallel, EveryIndexRunsOnceForConcurrentCallers) {
  const size_t width = parallel_width();
  // Worker threads report through this one flag and the expectation runs after the join, so the
  // test framework is not called from the callers' threads.
  std::atomic<bool> ok{true};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (size_t round = 0; round < 300; ++round) {
        // Sizes run from 0 to 3 * width + 1. With a width of 4 the modulus is 14, so caller 1 in
        // round 3 asks for (21 + 1) % 14 = 8 indices. The offset by c makes the callers ask for
        // different sizes at the same time.
        const size_t n = (round * 7 + static_cast<size_t>(c)) % (3 * width + 2);
        std::vector<std::atomic<int>> hits(n);
        // The counters live for one round and the lambda holds them by reference. A call that
        // returned early would leave a counter at 0 when checked below, or let a late worker write
        // to freed memory.
        parallel_for(n, [&](size_t i) { hits[i].fetch_add(1); });
        for (auto& h : hits) {
          if (h.load() != 1) ok = false;
        }
        if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // workers fall asleep
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(ok.load());
}

// Holds one open store per test and the helpers that compare its two ways of searching. Tests call
// search or in_both_modes rather than the library directly unless they need the cache left exactly
// as it is.
class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open();
  }
  // Runs a search in both modes and checks they agree exactly.
  std::vector<EmbeddingSearchHit> search(const std::vector<float>& q, uint64_t limit,
                                         std::optional<std::string> ns = std::nullopt,
                                         std::optional<std::vector<ModalityQuota>> quotas = std::nullopt) {
    return in_both_modes([&] { return search_vectors(*store, q, limit, ns, quotas); });
  }
  // Runs `find` streaming from the database, then from the cache; both must answer the same.
  template <class F>
  std::vector<EmbeddingSearchHit> in_both_modes(F find) {
    // The order matters to callers: the cache is switched off, then on, and stays on after return.
    // A direct call to the library afterwards is therefore answered in cached mode.
    store->set_use_cache(false);
    auto streamed = find();
    store->set_use_cache(true);
    auto cached = find();
    EXPECT_EQ(streamed.ok(), cached.ok());
    if (!cached.ok()) {
      // Both modes must fail with the same text. The message is kept for the test, and an empty
      // list is returned, so a caller that expects a failure has to look at last_error. A later
      // success doesn't reset it.
      EXPECT_EQ(streamed.error(), cached.error());
      last_error = cached.error();
      return {};
    }
    // Comparing the JSON covers the order of the hits, their scores and their locators in one
    // step.
    EXPECT_EQ(records::to_json(*streamed), records::to_json(*cached));
    return std::move(cached).value();
  }
  // The hash is derived from the name alone, so putting the same name again with another vector is
  // skipped as unchanged. Tests that need a real replacement build the record themselves with a
  // new hash.
  void put(const std::string& name, std::vector<float> v, std::string ns = "master", std::string media = "text") {
    ASSERT_TRUE(upsert_vector_record(*store, record(vault_ + "/" + name, name + "-h", std::move(v), ns, media), false).ok());
  }
  std::string p(const std::string& name) const { return vault_ + "/" + name; }

  std::unique_ptr<EmbeddingStore> store;
  std::string last_error;
};

// The query points along the first axis, so the scores are 1 for same, about 0.707 for half and 0
// for both other-dim and zero. The row in team is left out, since the search without a namespace
// answers from master here.
TEST_F(SearchTest, ScoresRanksAndCutsOnePass) {
  put("same", {1, 0});
  put("half", {1, 1});
  put("other-dim", {1, 0, 0});
  put("zero", {0, 0});
  put("elsewhere", {1, 0}, "team");
  // The query has length 2 and the best score is still exactly 1, which shows that the query's
  // norm is divided out.
  auto hits = search({2, 0}, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].file_path, p("same"));
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].file_path, p("half"));
  EXPECT_EQ(hits[2].file_path, p("other-dim")) << "equal scores keep rowid order";
  EXPECT_EQ(hits[2].score, 0.0f);
  EXPECT_EQ(hits[3].file_path, p("zero"));
  EXPECT_EQ(search({2, 0}, 0).size(), 0u);
  EXPECT_EQ(search({2, 0}, 1).size(), 1u);
  EXPECT_EQ(search({}, 10).size(), 0u);
  // An empty query finds nothing in the quota form either, although one text row has the same
  // namespace and any number of text hits is allowed up to 3.
  EXPECT_EQ(search({}, 10, std::nullopt, std::vector<ModalityQuota>{{"text", 3}}).size(), 0u);
  for (const auto& h : search({0, 0}, 10)) EXPECT_EQ(h.score, 0.0f);
  auto team = search({1, 0}, 10, std::string("team"));
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].vault_namespace, "team");
  EXPECT_EQ(search({1, 0}, 10, std::string("")).size(), 0u);
  // The largest limit must simply mean as many hits as there are files. Arithmetic such as limit +
  // 1 would wrap to 0, and reserving that many slots would fail.
  EXPECT_EQ(search({1, 0}, std::numeric_limits<uint64_t>::max()).size(), 4u);
}

TEST_F(SearchTest, OneHitPerFileWithTheBestChunksLocator) {
  auto b = base(p("clip.mp4"), "h", "master", "video");
  // These are nearly unit vectors, so against {1, 0} they score about 0.9, 0.7 and 0.95. The last
  // chunk wins, and its start of 2000 ms and page 3 must appear in the hit; neither the first
  // chunk's locator nor a mix is right.
  std::vector<ChunkVector> chunks{chunk({0.9f, 0.43589f}), chunk({0.7f, 0.71414f}), chunk({0.95f, 0.31225f})};
  for (uint64_t i = 0; i < 3; ++i) chunks[i].chunk_start_ms = i * 1000;
  chunks[2].chunk_page = 3;
  ASSERT_TRUE(upsert_chunked(*store, b, chunks).ok());
  auto hits = search({1, 0}, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(records::to_json(hits[0]), "{\"file_path\":\"" + p("clip.mp4") + "\",\"score\":" + json::format_f32(hits[0].score) +
                                       ",\"model_id\":\"model-a\",\"vault_namespace\":\"master\",\"media_type\":\"video\","
                                       "\"chunk_start_ms\":2000,\"chunk_end_ms\":null,\"chunk_page\":3,\"chunk_frame\":null}");
}

// The first file's chunks fill the list of best rows; the later file scores
// below all of them and is still found when the limit leaves room for it.
TEST_F(SearchTest, AFileScoringBelowAnotherFilesChunksIsStillAnswered) {
  std::vector<ChunkVector> chunks;
  // The six chunks score from 1 down to about 0.9988, while file b scores about 0.0995. A search
  // keeping just the best 2 or 3 rows would hold chunks of a alone and answer one file instead of
  // two.
  for (int i = 0; i < 6; ++i) chunks.push_back(chunk({1.0f, 0.01f * static_cast<float>(i)}));
  ASSERT_TRUE(upsert_chunked(*store, base(p("a"), "h"), chunks).ok());
  put("b", {0.1f, 1.0f});
  for (uint64_t limit : {2, 3}) {
    auto hits = search({1, 0}, limit);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1].file_path, p("b"));
    // The limit argument is 1 but two hits come back: once quotas are given, they alone decide the
    // count.
    EXPECT_EQ(search({1, 0}, 1, std::nullopt, std::vector<ModalityQuota>{{"text", limit}}).size(), 2u);
  }
}

TEST_F(SearchTest, QuotaPassesAreConcatenatedInQuotaOrder) {
  // The second coordinate grows with i and turns the vector away from the query, so within a
  // medium the files rank by their number.
  for (int i = 0; i < 4; ++i) put("img" + std::to_string(i), {1, 0.1f * static_cast<float>(i)}, "master", "image");
  for (int i = 0; i < 5; ++i) put("txt" + std::to_string(i), {1, 0.2f * static_cast<float>(i)}, "master", "text");
  put("aud", {1, 0}, "master", "audio");
  // Passes run one after another and are not merged by score: 2 images, 3 texts, 1 image and none
  // for a medium without rows give 2 + 3 + 1 + 0 = 6 hits. The second image pass starts afresh, so
  // img0 appears twice. The audio row has no pass and stays out.
  std::vector<ModalityQuota> quotas{{"image", 2}, {"text", 3}, {"image", 1}, {"none", 5}};
  auto hits = search({1, 0}, 0, std::nullopt, quotas);
  ASSERT_EQ(hits.size(), 6u);
  const char* want[] = {"img0", "img1", "txt0", "txt1", "txt2", "img0"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(hits[i].file_path, p(want[i])) << i;
  // An empty quota list means no passes at all, which differs from passing no list, where the
  // limit applies.
  EXPECT_EQ(search({1, 0}, 10, std::nullopt, std::vector<ModalityQuota>{}).size(), 0u);
}

TEST_F(SearchTest, BadBlobFailsEveryPassThatReadsIt) {
  put("good", {1, 0});
  // The blob has 10 bytes, which is not a multiple of the 4 bytes of a float, so no vector can be
  // read from it. It is written by SQL because a vector of floats could not produce such a length.
  exec("INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at, media_type)"
       " VALUES ('bad','h',x'00000000000000000000',2,'m','t','image')");
  search({1, 0}, 5);
  EXPECT_EQ(last_error, "Invalid BLOB length 10: must be multiple of 4 (f32 size)");
  // The helper doesn't clear the message on success, so without this line the check for an empty
  // error below would see the old text.
  last_error.clear();
  // The bad row is an image, so a pass over text succeeds in both modes. A cache that decoded the
  // whole table up front and failed there would break this.
  auto text_only = search({1, 0}, 5, std::nullopt, std::vector<ModalityQuota>{{"text", 5}});
  EXPECT_EQ(text_only.size(), 1u);
  EXPECT_EQ(last_error, "");
  search({1, 0}, 5, std::nullopt, std::vector<ModalityQuota>{{"text", 5}, {"image", 5}});
  EXPECT_EQ(last_error, "Invalid BLOB length 10: must be multiple of 4 (f32 size)");
}

TEST_F(SearchTest, CacheFollowsOwnWritesAndOtherConnections) {
  put("a", {1, 0});
  put("b", {0, 1});
  ASSERT_EQ(search({1, 0}, 1)[0].file_path, p("a"));  // warms the cache
  // The vector would change, but the hash is still b-h, so the store keeps {0, 1}.
  put("b", {1, 0.01f});  // same hash: skipped
  // A new hash makes the write count. Files a and b now both score 1, and the tie is settled by
  // row age, so a stale cache would show b last with the score 0 and fail the comparison with the
  // streamed run.
  ASSERT_TRUE(upsert_vector_record(*store, record(p("b"), "new", {1, 0.0f}), false).ok());
  auto hits = search({1, 0}, 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].file_path, p("a")) << "equal score: older rowid first";
  ASSERT_TRUE(delete_file_vectors(*store, p("a")).ok());
  EXPECT_EQ(search({1, 0}, 5).size(), 1u);
  // This row doesn't go through the store's own write functions, so the cache must notice the
  // change in the database itself.
  exec("INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at)"
       " VALUES ('" + p("side") + "','h',x'0000803f00000000',2,'m','t')");
  EXPECT_EQ(search({1, 0}, 5).size(), 2u);
  ASSERT_TRUE(purge_vectors_under(*store, vault_).ok());
  EXPECT_EQ(search({1, 0}, 5).size(), 0u);
}

TEST_F(SearchTest, CachedAndStreamedSearchesAgreeOnRandomStores) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> file(0, 59), dimpick(0, 9), media(0, 2), grid(-2, 2);
  const char* medias[] = {"text", "image", "audio"};
  // The 300 writes fall on 60 names, so most files are replaced several times. The hash contains i
  // and is new each time, so no write is skipped, and the cache has to follow replacements as well
  // as additions.
  for (int i = 0; i < 300; ++i) {
    size_t dim = dimpick(rng) == 0 ? 3 : 8;
    std::vector<ChunkVector> chunks(1 + static_cast<size_t>(i % 3));
    for (auto& c : chunks) {
      c.vector.resize(dim);
      for (auto& x : c.vector) x = static_cast<float>(grid(rng)) * 0.5f;  // coarse values give many ties
      if (i % 17 == 0) c.vector[0] = std::numeric_limits<float>::infinity();
    }
    int f = file(rng);
    auto b = base(p("f" + std::to_string(f)), "h" + std::to_string(i), "master", medias[f % 3]);
    ASSERT_TRUE(upsert_chunked(*store, b, chunks).ok());
    if (i % 50 == 49) {
      std::vector<float> q(8);
      for (auto& x : q) x = static_cast<float>(grid(rng));
      // The limits are 1 to 6 over the six rounds: i = 49 gives 1 + 0 and i = 299 gives 1 + 5.
      // Small limits cut inside groups of equal scores, where both modes must choose the same
      // files.
      search(q, 1 + static_cast<uint64_t>(i % 7));
      search(q, 100, std::nullopt, std::vector<ModalityQuota>{{medias[media(rng)], 4}, {"text", 2}});
    }
  }
}

// Stores written in one transaction by another connection, then searched in
// both modes: the cache's kernels, its split across the worker threads and its
// per-task lists of best rows against the reference arithmetic row by row.
TEST_F(SearchTest, CachedSearchEqualsTheReferenceOnATableOfStores) {
  // One table layout and query limit. A table holds (files + other_dim_files) * chunks rows, and
  // since a file is answered once, the expected number of hits depends on files and not on rows.
  struct Case {
    const char* name;
    size_t files, chunks, dim;
    int distinct;  // > 0: every vector is one of this many, so scores tie across rows
    uint64_t limit;
    size_t other_dim_files;  // files of dimension 4 beside the query's: they score 0
  };
  const Case cases[] = {
      {"rows fewer than threads, k above the rows", 3, 1, 5, 0, 10, 0},
      {"dims off the lanes, split across threads", 1100, 1, 1001, 0, 10, 0},
      {"ties across every block", 1300, 1, 1000, 4, 25, 0},
      {"many chunks per file among the best", 40, 30, 1000, 0, 12, 0},
      {"a limit above the per-task lists", 1100, 1, 1000, 0, 300, 0},
      {"zero scores of another dimension fill the limit", 30, 2, 9, 0, 70, 25},
      {"one file of many chunks, limit above the files", 1, 1200, 1000, 0, 5, 0},
      {"nothing dropped, the best files' chunks fill the merged lists' head", 3, 4, 16, 0, 3, 0},
  };
  const char* medias[] = {"text", "image", "audio"};
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM vector_records");
    // At least one vector is made even when distinct is 0, because pool[0] also seeds the query
    // and the generated rows.
    std::vector<std::vector<float>> pool(static_cast<size_t>(std::max(c.distinct, 1)));
    for (auto& v : pool) {
      v.resize(c.dim);
      for (auto& x : v) x = nd(rng);
    }
    Db db = raw_db();
    ASSERT_TRUE(db.exec("BEGIN").ok());
    auto st = db.prepare(
        "INSERT INTO vector_records (file_path, chunk_seq, content_hash, vector_blob, vector_dim, model_id, "
        "vault_namespace, embedded_at, media_type) VALUES (?1, ?2, 'h', ?3, ?4, 'm', 'master', 't', ?5)");
    ASSERT_TRUE(st.ok());
    std::vector<float> v;
    for (size_t f = 0; f < c.files + c.other_dim_files; ++f) {
      const bool other = f >= c.files;
      for (size_t k = 0; k < c.chunks; ++k) {
        if (other) {
          // None of the cases uses dimension 4 for its query, so these rows score 0. In the case
          // with 30 and 25 files there are 55 files for a limit of 70, and all 55 must be
          // answered, the zero scores included.
          v.assign(4, 1.0f);
        } else if (c.distinct > 0) {
          v = pool[rng() % pool.size()];
        } else {
          v = pool[0];  // chunks of one file lie near each other
          // With one chunk per file the factor is 0 and the rows are independent noise. With
          // several, a fifth of pool[0] is kept as a common part.
          for (auto& x : v) x = x * (c.chunks > 1 ? 0.2f : 0.0f) + nd(rng);
          // Adds a multiple of 0 to 6 of pool[0] by file number, so file 6 lies near 6.2 * pool[0]
          // and points almost along the query. The chunks of such files crowd the top of the list
          // together.
          if (c.chunks > 1) for (size_t d = 0; d < c.dim; ++d) v[d] += static_cast<float>(f % 7) * pool[0][d];
        }
        st->bind_text(1, p("f" + std::to_string(f)));
        st->bind_int64(2, static_cast<int64_t>(k));
        st->bind_blob(3, v.data(), v.size() * sizeof(float));
        st->bind_int64(4, static_cast<int64_t>(v.size()));
        st->bind_text(5, medias[f % 3]);
        ASSERT_EQ(st->step(), SQLITE_DONE);
        st->reset();
      }
    }
    st = Stmt();
    ASSERT_TRUE(db.exec("COMMIT").ok());
    std::vector<float> q = pool[0];
    // When vectors repeat, the query stays exactly pool[0]. The 1300 rows of that case then share
    // at most four scores, and the limit of 25 cuts inside a tie.
    if (c.distinct == 0) for (auto& x : q) x += 0.5f * nd(rng);
    auto hits = search(q, c.limit);
    EXPECT_EQ(hits.size(), std::min<size_t>(c.limit, c.files + c.other_dim_files));
    // The image pass occurs twice with different sizes, one of them above the limit, so a result
    // reused from an earlier pass with the wrong size would show.
    search(q, c.limit, std::nullopt,
           std::vector<ModalityQuota>{{"image", 3}, {"text", c.limit}, {"image", c.limit + 1}, {"audio", 1}});
    if (!hits.empty()) {
      // Removing the best file drops its rows from the warm cache's scan.
      ASSERT_TRUE(delete_file_vectors(*store, hits[0].file_path).ok());
      // Calls the library directly to keep the warm cache as the delete left it. The search helper
      // would switch the cache off and on first; its answer is compared with this one afterwards.
      auto warm = search_vectors(*store, q, c.limit, std::nullopt, std::nullopt);
      ASSERT_TRUE(warm.ok());
      auto reloaded = search(q, c.limit);
      EXPECT_EQ(records::to_json(*warm), records::to_json(reloaded));
      for (const auto& h : reloaded) EXPECT_NE(h.file_path, hits[0].file_path);
    }
  }
}

// The scores are about 0.9 for A and B, 0.8 for A and C, and 0.7 for B and C. D has an empty
// vector and takes part in no pair.
TEST_F(SearchTest, PairwiseTopEdgeCases) {
  put("A", {1, 0, 0});
  put("B", {0.9f, 0.43589f, 0});
  put("C", {0.8f, -0.0459f, 0.5982f});
  put("D", {});
  // The temporary vectors live until the end of the full expression, so the pointers are valid
  // during the call. The exact score is needed to test the minimum on its boundary.
  const float ab = cosine_similarity(std::vector<float>{1, 0, 0}.data(), 3, std::vector<float>{0.9f, 0.43589f, 0}.data(), 3);
  auto pairs = [&](std::vector<std::string> names, uint64_t k, float min) {
    std::vector<std::string> paths;
    for (auto& n : names) paths.push_back(p(n));
    auto r = pairwise_top(*store, paths, k, min);
    EXPECT_TRUE(r.ok());
    std::string out;
    for (auto& x : *r) out += x.a.substr(vault_.size() + 1) + x.b.substr(vault_.size() + 1) + " ";
    return out;
  };
  // A path without a row and a file without elements are passed over without an error.
  EXPECT_EQ(pairs({"A", "B", "missing", "D"}, 1, 0.5f), "AB ");
  EXPECT_EQ(pairs({"B", "A"}, 1, ab), "AB ") << "minScore is inclusive; a sorts first byte-wise";
  // The next float above the score already excludes the pair, so the threshold is compared without
  // any tolerance.
  EXPECT_EQ(pairs({"A", "B"}, 1, std::nextafter(ab, 2.0f)), "");
  EXPECT_EQ(pairs({"A", "B"}, 0, 0.0f), "");
  // A pair is kept when it is among the best k of either file. With k = 1, A and B choose each
  // other and C chooses A, which gives AB and AC; BC needs k = 2.
  EXPECT_EQ(pairs({"A", "B", "C"}, 1, -1.0f), "AB AC ");
  EXPECT_EQ(pairs({"A", "B", "C"}, 2, -1.0f), "AB AC BC ");
  EXPECT_EQ(pairs({"A", "A"}, 1, 0.0f), "AA ");
  EXPECT_EQ(pairs({"A"}, 5, -1.0f), "");
  exec("INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at)"
       " VALUES ('" + p("bad") + "','h',x'000000',1,'m','t')");
  auto bad = pairwise_top(*store, {p("A"), p("bad")}, 1, 0.0f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid BLOB length 3: must be multiple of 4 (f32 size)");
}

TEST_F(SearchTest, PairwiseKernelPathEqualsTheReference) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<std::string> paths;
  std::vector<std::vector<float>> vecs;
  for (int i = 0; i < 70; ++i) {
    // Eight of the 70 vectors, at i = 0, 9 and so on to 63, have 16 elements and the others 1100,
    // so pairs of unequal dimension occur as well.
    std::vector<float> v(i % 9 == 0 ? 16 : 1100);
    for (auto& x : v) x = u(rng);
    vecs.push_back(v);
    paths.push_back(p("n" + std::to_string(i)));
    ASSERT_TRUE(upsert_vector_record(*store, record(paths.back(), "h", v), false).ok());
  }
  // The minimum of -2 lies below any cosine, so no pair is dropped for its score.
  auto r = pairwise_top(*store, paths, 3, -2.0f);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->empty());
  for (const auto& pair : *r) {
    // Skips the vault path, the slash and the letter n, so a path ending in /n12 gives index 12
    // into vecs.
    size_t i = std::stoul(pair.a.substr(vault_.size() + 2)), j = std::stoul(pair.b.substr(vault_.size() + 2));
    float want = cosine_similarity(vecs[i].data(), vecs[i].size(), vecs[j].data(), vecs[j].size());
    EXPECT_EQ(bits(pair.score), bits(want)) << pair.a << " " << pair.b;
  }
}

// The scoped search in both modes: the streamed one reads the scope's rows
// straight from the database with the reference arithmetic.
class ScopedSearchTest : public SearchTest {
 protected:
  std::vector<EmbeddingSearchHit> scoped(const std::vector<float>& q, const std::vector<ModalityQuota>& quotas,
                                         const std::vector<std::string>& scope,
                                         std::optional<std::string> ns = std::nullopt) {
    return in_both_modes([&] { return search_vectors_in_scope(*store, q, ns, quotas, scope); });
  }
  std::vector<std::string> names(const std::vector<EmbeddingSearchHit>& hits) const {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.file_path.substr(vault_.size() + 1));
    return out;
  }
};

TEST_F(ScopedSearchTest, OnlyTheScopesFilesRankedPerQuotaWithTiesInScopeChunkThenRowOrder) {
  put("a", {1, 0});
  put("b", {1, 0});
  put("c", {1, 0});
  put("d", {0, 1});
  put("img", {1, 0}, "master", "image");
  put("team", {1, 0}, "team");
  const std::vector<ModalityQuota> text{{"text", 10}};
  // Within one chunk, equal scores keep the rows' order, whatever the scope's order.
  EXPECT_EQ(names(scoped({1, 0}, text, {p("c"), p("a"), p("d"), p("none")})),
            (std::vector<std::string>{"a", "c", "d"}));
  // Across chunks, the earlier chunk comes first; a file listed twice counts once.
  std::vector<std::string> scope(kScopedChunk, p("none"));
  scope[0] = p("c");
  scope.push_back(p("a"));
  scope.push_back(p("c"));
  EXPECT_EQ(names(scoped({1, 0}, text, scope)), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(names(scoped({1, 0}, {{"image", 1}, {"text", 1}}, {p("a"), p("img")})),
            (std::vector<std::string>{"img", "a"}));
  // The namespace filter applies on top of the scope: a is listed but belongs to master.
  EXPECT_EQ(names(scoped({1, 0}, text, {p("team"), p("a")}, std::string("team"))), (std::vector<std::string>{"team"}));
  EXPECT_EQ(names(scoped({1, 0}, text, {p("a")}, std::string("team"))), (std::vector<std::string>{}));
  EXPECT_TRUE(scoped({}, text, {p("a")}).empty());
  EXPECT_TRUE(scoped({1, 0}, text, {}).empty());
  EXPECT_TRUE(scoped({1, 0}, {}, {p("a")}).empty());
}

TEST_F(ScopedSearchTest, ABadBlobFailsOnlyWhenItsFileIsInScope) {
  put("good", {1, 0});
  exec("INSERT INTO vector_records (file_path, content_hash, vector_blob, vector_dim, model_id, embedded_at, media_type)"
       " VALUES ('" + p("bad") + "','h',x'00000000000000000000',2,'m','t','image')");
  EXPECT_EQ(names(scoped({1, 0}, {{"text", 5}}, {p("good")})), (std::vector<std::string>{"good"}));
  EXPECT_EQ(last_error, "");
  // The quota asks for text and the bad row is an image, yet the search fails. A scoped search
  // therefore checks the blobs of the files in scope before the medium matters, unlike the
  // unscoped one, which skips media without a pass.
  scoped({1, 0}, {{"text", 5}}, {p("good"), p("bad")});
  EXPECT_EQ(last_error, "Invalid scoped vector BLOB length 10: must be a multiple of 4");
}

TEST_F(ScopedSearchTest, CachedAndStreamedScopedSearchesAgreeOnRandomStores) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> file(0, 299), dimpick(0, 9), grid(-2, 2), coin(0, 3);
  const char* medias[] = {"text", "image", "audio"};
  for (int i = 0; i < 400; ++i) {
    size_t dim = dimpick(rng) == 0 ? 3 : 8;
    std::vector<ChunkVector> chunks(1 + static_cast<size_t>(i % 3));
    for (auto& c : chunks) {
      c.vector.resize(dim);
      for (auto& x : c.vector) x = static_cast<float>(grid(rng)) * 0.5f;  // coarse values give many ties
    }
    int f = file(rng);
    auto b = base(p("f" + std::to_string(f)), "h" + std::to_string(i), i % 11 == 0 ? "team" : "master", medias[f % 3]);
    ASSERT_TRUE(upsert_chunked(*store, b, chunks).ok());
  }
  for (int round = 0; round < 6; ++round) {
    std::vector<float> q(8);
    for (auto& x : q) x = static_cast<float>(grid(rng));
    std::vector<std::string> scope;
    for (int k = 0; k < 1000; ++k) {
      // About 750 of the 1000 draws are kept, from 300 possible names, so the scope contains
      // repeats and also names that were never written.
      if (coin(rng) != 0) scope.push_back(p("f" + std::to_string(file(rng))));
    }
    // The passes are a moderate one, a small one that cuts ties and one of 500, more than the 300
    // files could fill.
    scoped(q, {{medias[round % 3], 40}, {"text", 7}, {"image", 500}}, scope);
    scoped(q, {{"audio", 3}}, scope, std::string("team"));
  }
}

}  // namespace
}  // namespace sv::embedding_local::testing
