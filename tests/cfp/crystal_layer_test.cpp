// The crystal layer of recall answers from the index alone: one read of the
// store gives the term matches, their linked neighbours and the front matter
// the index kept for them, so a file changed or removed on disk since it was
// indexed changes nothing until the index drive indexes it again, and recall
// opens no file of the Vault.
#include <gtest/gtest.h>

#include "cfp/adapters/crystal_adapter.hpp"
#include "crystal_index/projection.hpp"
#include "platform/fault_env.hpp"
#include "platform/fs.hpp"

namespace sv::cfp {
namespace {

TEST(CrystalLayer, AnswersFromTheIndexAloneWithNeighboursAndKeptFrontMatter) {
  auto& env = platform::default_env();
  auto tmp = platform::make_temp_dir("sv-cfp-crystal-", ::testing::TempDir());
  ASSERT_TRUE(tmp);
  const std::string vault = *tmp + "/vault";
  ASSERT_TRUE(platform::mkdirs(env, vault));
  auto put = [&](const std::string& name, const std::string& yaml) {
    ASSERT_TRUE(platform::write_file_atomic(env, vault + "/" + name, "---\n" + yaml + "---\nBody\n", true));
  };
  put("needle.md", "type: crystal\ntitle: needle river\nai_summary: kept summary\nconfidence: 0.7\n"
                   "tags: [t1, 3]\nsarv:connections: [linked]\n");
  put("linked.md", "type: crystal\ntitle: linked\nsarv_id: s-linked\n");
  put("gone.md", "type: crystal\ntitle: needle gone\n");
  put("other.md", "type: crystal\ntitle: unrelated\n");
  auto state = std::make_shared<CrystalIndexState>();
  auto store = crystal_index::open_crystal_index_or_rebuild(env, vault, *tmp + "/crystal-index");
  ASSERT_TRUE(store) << store.error();
  state->store = std::move(store).value();
  ASSERT_TRUE(crystal_index::build_crystal_index(*state->store));
  // Changed and removed since they were indexed.
  put("needle.md", "type: crystal\ntitle: needle river\nai_summary: newer on disk\n");
  ASSERT_EQ(std::remove((vault + "/gone.md").c_str()), 0);

  platform::FaultEnv faults(env);
  int vault_opens = 0;
  faults.set_hook(platform::Op::Open, platform::HookPoint::Before,
                  [&](const std::string& p) { vault_opens += p.rfind(vault, 0) == 0; });
  CrystalLayerInput in;
  in.vault_root = vault;
  in.state = state.get();
  in.query = "needle river";
  in.limit = 10;
  auto got = crystal_recall_layer(faults, in);
  ASSERT_TRUE(got) << got.error();
  std::vector<std::pair<std::string, float>> ranked;
  for (const auto& c : *got) ranked.emplace_back(c.path.substr(vault.size() + 1), c.score);
  // "needle river" matches both terms; "needle gone" one of two (below the
  // two-term floor); the neighbour gets half its seed's score.
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].first, "needle.md");
  EXPECT_EQ(ranked[1].first, "linked.md");
  EXPECT_FLOAT_EQ(ranked[1].second, ranked[0].second * kNeighbourFactor);
  const RecallCrystalMeta& meta = got->front().meta;
  EXPECT_EQ(meta.ai_summary, std::optional<std::string>("kept summary"));
  EXPECT_FLOAT_EQ(meta.confidence, 0.7f);
  EXPECT_EQ(meta.tags, std::vector<std::string>{"t1"});
  EXPECT_FALSE(got->front().flags.confidence_default);
  EXPECT_TRUE(got->front().flags.sarv_id_synthetic);
  EXPECT_EQ((*got)[1].meta.sarv_id, "s-linked");

  in.query = "gone";
  auto single = crystal_recall_layer(faults, in);
  ASSERT_TRUE(single) << single.error();
  ASSERT_EQ(single->size(), 1u);  // still indexed, so still found
  EXPECT_EQ(single->front().meta.title, std::optional<std::string>("needle gone"));

  auto metas = crystal_meta_for_paths(faults, vault, state.get(), {vault + "/needle.md", vault + "/none.md"});
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas.begin()->second.ai_summary, std::optional<std::string>("kept summary"));
  EXPECT_EQ(vault_opens, 0);

  state->store.reset();
  (void)platform::remove_tree(env, *tmp);
}

}  // namespace
}  // namespace sv::cfp
