// Fusion in single precision: the fixed vectors, an independent reference over
// random candidate lists, normalisation, hits and their evidence.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "cfp/fusion.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace sv::cfp {
namespace {

// Checks score fusion from raw candidate lists to finished hits. Raw bm25 and crystal scores go
// through min-max normalisation, vector distances become similarities, and the three maps are
// merged per path into one weighted score, with a bonus for paths found in at least two layers.
// Many expectations compare bit patterns, because a changed rounding or order of additions would
// slip through a tolerant comparison and could still swap two results. The later tests turn fused
// scores into hits over real temporary files and pin the JSON the writers produce.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The order is bm25, crystal, vec. The weights add up to 1, so a full score in the three layers
// reaches 1.0 before the bonus is added.
const LayerWeights kDefault{0.50f, 0.30f, 0.20f};

// The maps passed in must name one path between them. On an empty result the -1.0 lies outside the
// fused range, so the caller's comparison fails instead of reading a missing element.
float fuse_one(const ScoreMap& b, const ScoreMap& c, const ScoreMap& v) {
  auto f = fuse_layer_scores(b, c, v, kDefault);
  EXPECT_EQ(f.size(), 1u);
  return f.empty() ? -1.0f : f[0].score;
}

// The first case is 1.0 * 0.5 + 0.8 * 0.2 + 0.1 = 0.76, where 0.1 is the bonus for two layers. The
// case with two zero scores still gives 0.1, so being listed in a layer counts even when the score
// there is zero. The last case would be 1.1 and is capped at 1.0.
TEST(Fusion, FixedVectorsUnderDefaultSearch) {
  struct Case {
    ScoreMap b, c, v;
    float want;
  } cases[] = {
      {{{"p", 1.0f}}, {}, {{"p", 0.8f}}, 0.76000005f},
      {{{"p", 0.5f}}, {}, {}, 0.25f},
      {{}, {{"p", 0.5f}}, {}, 0.150000006f},
      {{}, {}, {{"p", 0.9f}}, 0.179999992f},
      {{{"p", 0.0f}}, {{"p", 0.0f}}, {}, 0.100000001f},
      {{{"p", 1.0f}}, {{"p", 1.0f}}, {{"p", 1.0f}}, 1.0f},
  };
  for (const auto& k : cases) EXPECT_EQ(bits(fuse_one(k.b, k.c, k.v)), bits(k.want)) << k.want;
}

// Only "a" has a usable score, 0.5 * 0.5 = 0.25. NaN and infinity both become 0, yet their paths
// stay in the result, and the tie between "b" and "c" is settled by path.
TEST(Fusion, NonFiniteScoresCountAsZeroAndTiesGoByPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto f = fuse_layer_scores({{"b", nan}, {"a", 0.5f}}, {}, {{"c", std::numeric_limits<float>::infinity()}}, kDefault);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].path, "a");
  EXPECT_EQ(f[1].path, "b");
  EXPECT_EQ(f[1].score, 0.0f);
  EXPECT_EQ(f[2].path, "c");
  EXPECT_EQ(f[2].score, 0.0f);
}

// An independent formulation: per path, the three weighted terms summed left to
// right in float, in the order the definition writes them.
TEST(Fusion, AgreesBitForBitWithReferenceOnRandomLists) {
  // The fixed seed repeats the same lists on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> score(-5.0f, 20.0f);
  // One range serves for list lengths (0 to 24 after the modulo) and for path numbers. With just
  // 41 possible paths, overlaps between layers and duplicates inside one list come up often.
  std::uniform_int_distribution<int> pick(0, 40);
  for (int round = 0; round < 200; ++round) {
    RecallCandidates bm25, vec;
    CrystalCandidates crystal;
    for (int i = pick(rng) % 25; i > 0; --i) bm25.push_back({"/v/" + std::to_string(pick(rng)), "", {}, score(rng)});
    for (int i = pick(rng) % 25; i > 0; --i) vec.push_back({"/v/" + std::to_string(pick(rng)), "", {}, score(rng) / 10});
    for (int i = pick(rng) % 25; i > 0; --i) {
      CrystalCandidate c;
      c.path = "/v/" + std::to_string(pick(rng));
      c.score = score(rng) / 20;
      crystal.push_back(c);
    }
    const LayerWeights w{0.45f, 0.30f, 0.25f};
    // Raw scores are kept in list order, so the normalised value at index i belongs to candidate
    // i.
    std::vector<float> rb, rc;
    for (auto& c : bm25) rb.push_back(c.score);
    for (auto& c : crystal) rc.push_back(c.score);
    auto got = fuse_layer_scores(normalized_score_map(bm25, min_max_normalize(rb)),
                                 normalized_score_map(crystal, min_max_normalize(rc)), vector_score_map(vec), w);

    auto ref_norm = [](std::vector<float> xs) {
      float lo = 3.40282347e38f, hi = -3.40282347e38f;
      for (float x : xs) { if (x < lo) lo = x; if (x > hi) hi = x; }
      // Volatile makes the compiler store the intermediate as a float, which rules out extra
      // precision or a fused multiply-add that would change the last bit.
      volatile float spread = hi - lo;
      for (float& x : xs) x = (spread < 0.0001f && spread > -0.0001f) ? 0.5f : (x - lo) / spread;
      return xs;
    };
    std::map<std::string, float> mb, mc, mv;
    auto nb = ref_norm(rb), nc = ref_norm(rc);
    // Plain assignment lets a later duplicate overwrite an earlier one, the same rule the tested
    // score maps must follow.
    for (size_t i = 0; i < bm25.size(); ++i) mb[bm25[i].path] = nb[i];
    for (size_t i = 0; i < crystal.size(); ++i) mc[crystal[i].path] = nc[i];
    for (auto& c : vec) {
      float s = 1.0f - c.score;
      mv[c.path] = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
    }
    std::map<std::string, float> want;
    // This collects the union of paths first; the zeros are placeholders that the next loop
    // replaces.
    for (auto* m : {&mb, &mc, &mv}) for (auto& [p, s] : *m) want[p] = 0;
    for (auto& [p, s] : want) {
      // A path counts once per layer however often it was listed there, so n runs from 1 to 3 and
      // the bonus is added once, not per extra layer.
      int n = mb.count(p) + mc.count(p) + mv.count(p);
      volatile float tb = (mb.count(p) ? mb[p] : 0.0f) * w.bm25;
      volatile float tc = (mc.count(p) ? mc[p] : 0.0f) * w.crystal;
      volatile float tv = (mv.count(p) ? mv[p] : 0.0f) * w.vec;
      volatile float sum = tb + tc;
      sum = sum + tv;
      sum = sum + (n >= 2 ? 0.1f : 0.0f);
      s = sum > 1.0f ? 1.0f : sum;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(bits(got[i].score), bits(want[got[i].path])) << got[i].path;
      if (i > 0) {
        // Scores fall from entry to entry, and equal scores must have strictly rising paths, which
        // also rules out a path appearing twice in a row.
        EXPECT_TRUE(got[i - 1].score > got[i].score ||
                    (got[i - 1].score == got[i].score && got[i - 1].path < got[i].path));
      }
    }
  }
}

TEST(Fusion, MinMaxNormalisation) {
  EXPECT_EQ(min_max_normalize({}), std::vector<float>{});
  EXPECT_EQ(min_max_normalize({3.0f}), std::vector<float>{0.5f});
  EXPECT_EQ(min_max_normalize({3.0f, 1.0f}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(min_max_normalize({2.0f, 2.00005f}), (std::vector<float>{0.5f, 0.5f}));
}

// Similarity is 1 minus the distance, held within 0 and 1: a distance of 1.3 would give -0.3 and
// becomes 0.
TEST(Fusion, VectorSimilarityClamps) {
  auto m = vector_score_map({{"a", "", {}, 1.3f}, {"b", "", {}, 0.0f}, {"c", "", {}, 0.4f}, {"c", "", {}, 0.9f}});
  EXPECT_EQ(m["a"], 0.0f);
  EXPECT_EQ(m["b"], 1.0f);
  EXPECT_EQ(bits(m["c"]), bits(1.0f - 0.9f));  // the entry listed last decides
}

TEST(Fusion, MediaTypesAndForwardSlashes) {
  // The extension is taken from the last path component without regard to case, so the dot in the
  // folder "2024.final" does not count. Names with no extension or an unlisted one fall back to
  // text.
  const std::pair<const char*, const char*> cases[] = {{"photo.JPEG", "image"},       {"a.pdf", "pdf"},
                                                       {"archive.tar.gz", "text"},   {"README", "text"},
                                                       {"notes/2024.final/readme", "text"}, {"x.m4a", "audio"},
                                                       {"y.webm", "video"}};
  for (auto [p, m] : cases) EXPECT_EQ(media_type_of(p), m) << p;
  // Besides turning the backslash, this joins the letter e and its combining accent into one
  // character, so both spellings of a name give the same key.
  EXPECT_EQ(to_forward_slashes("a\\b/cafe\xCC\x81"), "a/b/caf\xC3\xA9");
  MemberSet members = project_member_set({"notes\\a.md"});
  // The member was given with a backslash and still matches, while "Notes/a.md" is dropped because
  // case matters.
  RecallCandidates c{{"notes/a.md", "", {}, 1}, {"Notes/a.md", "", {}, 1}};
  keep_project_members(c, members);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path, "notes/a.md");
}

// Gives each test its own directory, because building hits depends on whether the files exist and
// on their content.
class Hits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = platform::make_temp_dir("sv-cfp-", ::testing::TempDir());
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)platform::remove_tree(platform::default_env(), dir_); }
  std::string put(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(platform::write_file_atomic(platform::default_env(), p, text, true));
    return p;
  }
  std::string dir_;
};

TEST_F(Hits, EvidenceLocatorsMarkersAndCut) {
  const std::string a = put("a.md", "hello");
  const std::string pdf = put("b.pdf", "%PDF");
  const std::string gone = dir_ + "/gone.md";
  RecallCandidates bm25{{a, "", RecallHitLocator::text(0, 5), 3.0f}, {gone, "", {}, 1.0f}};
  RecallCandidates vec{{a, "", RecallHitLocator::audio(1, 2), 0.2f}, {pdf, "", RecallHitLocator::pdf(7, 7), 0.5f}};
  // With these scores the fused values are 0.76 for a.md, 0.1 for b.pdf and 0 for gone.md, which
  // fixes the order of the hits below.
  ScoreMap bs{{a, 1.0f}, {gone, 0.0f}}, vs = vector_score_map(vec), cs;
  HashMap hashes{{pdf, std::string(64, 'f')}};
  HitContext ctx;
  ctx.bm25 = index_candidates_by_path(bm25);
  ctx.vec = index_candidates_by_path(vec);
  // The context holds addresses of these local maps, so they have to outlive the call to
  // build_recall_hits.
  ctx.bm25_scores = &bs;
  ctx.vec_scores = &vs;
  ctx.crystal_scores = &cs;
  ctx.stored_hashes = &hashes;
  auto fused = fuse_layer_scores(bs, cs, vs, kDefault);
  auto hits = build_recall_hits(platform::default_env(), fused, ctx);
  ASSERT_EQ(hits.size(), 2u);  // the deleted file gives no hit
  EXPECT_EQ(hits[0].file_path, a);
  // Both layers carry a locator for a.md; the text one from bm25 wins over the audio one from vec.
  EXPECT_EQ(hits[0].locator, RecallHitLocator::text(0, 5));
  EXPECT_EQ(hits[0].trust_evidence.routing_path, (std::vector<std::string>{"bm25", "vec"}));
  EXPECT_EQ(hits[0].trust_evidence.lineage.size(), 1u);
  EXPECT_FALSE(hits[0].trust_evidence.raw_scores);
  // No hash is stored for a.md, so the marker comes from the SHA-256 of its content, cut to 16 hex
  // digits. For b.pdf the stored hash is used instead.
  EXPECT_EQ(hits[0].revision_marker, "sha256:2cf24dba5fb0a30e");
  EXPECT_EQ(hits[0].filename, "a.md");
  EXPECT_EQ(hits[1].revision_marker, "sha256:ffffffffffffffff");
  EXPECT_EQ(hits[1].locator, RecallHitLocator::pdf(7, 7));
  EXPECT_EQ(records::to_json(hits[1].locator), R"({"kind":"pdf","page_range":[7,7]})");
}

TEST(Records, WritersPutEveryKey) {
  RecallHitLocator video;
  video.kind = LocatorKind::Video;
  video.ms_range = LocatorRange{0, 1000};
  EXPECT_EQ(records::to_json(video), R"({"kind":"video","ms_range":[0,1000]})");
  RecallHitLocator image;
  image.kind = LocatorKind::Image;
  // JSON has no infinity, so that element is written as null and the other three keep their
  // positions.
  image.bbox = {0.5f, std::numeric_limits<float>::infinity(), 1, 2};
  EXPECT_EQ(records::to_json(image), R"({"kind":"image","bbox":[0.5,null,1.0,2.0]})");
  RecallResponse r;
  r.request_id = "id";
  r.groups.push_back(RecallGroup{"p", {}, std::nullopt});
  EXPECT_EQ(write_recall_response(r),
            R"({"protocol_version":"cfp/0.1","request_id":"id","groups":[{"profile_id":"p","hits":[],"group_meta":null}],"errors":null})");
  EXPECT_EQ(recall_error_rejection_json(RecallError::make("x", "y")), R"({"details":null,"error_code":"x","message":"y"})");
}

}  // namespace
}  // namespace sv::cfp
