// The front matter the index keeps for recall: what is kept of each kind of
// value, exactly; and an index written before it was kept is emptied on open so
// the index drive builds it afresh.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "fixture.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::TempVault;

// Takes the front matter through both conversions, to JSON and back, so the checks cover what a
// recall reader gets. Three entries drop out: tags, which is text where a list is expected,
// status, which is a list where text is expected, and the key other.
TEST(RecallFrontMatter, KeepsTextKeysNumericConfidenceAndTextListItemsExactly) {
  auto fm = parse_crystal_front_matter_text(crystal_text(
      "type: crystal\nsarv_id: s1\ntitle: T \"q\"\nconfidence: 0.1\ndomain: [a, 2, b]\ntags: not-a-list\n"
      "status: [x]\nai_summary: 東京\nother: kept out\n"));
  ASSERT_TRUE(fm.ok()) << fm.error();
  const FmValue back = recall_front_matter_from_json(recall_front_matter_json(*fm));
  ASSERT_TRUE(back.is_map());
  // The expected order is not the order in the text: ai_summary is written last there but comes
  // before confidence here. A change in key order fails this line even when the values are right.
  EXPECT_EQ(back.keys, (std::vector<std::string>{"sarv_id", "type", "title", "ai_summary", "confidence", "domain"}));
  EXPECT_EQ(back.find("title")->text, "T \"q\"");
  EXPECT_EQ(back.find("ai_summary")->text, "東京");
  EXPECT_EQ(back.find("confidence")->number(), fm->find("confidence")->number());
  // The list [a, 2, b] loses its number, so b moves from index 2 to index 1.
  ASSERT_EQ(back.find("domain")->items.size(), 2u);
  EXPECT_EQ(back.find("domain")->items[1].text, "b");
  // Reading never fails outright: bad input gives an empty map. In the last string the numeric
  // title discards the valid confidence 0.5 as well, so nothing is kept in part.
  for (const char* bad : {"", "[]", "{\"title\":", "{\"confidence\":0.5,\"title\":7}"}) {
    const FmValue none = recall_front_matter_from_json(bad);
    EXPECT_TRUE(none.is_map() && none.keys.empty()) << bad;
  }
}

TEST(RecallFrontMatter, AnIndexWithoutItIsEmptiedOnOpen) {
  TempVault v;
  v.put("c.md", crystal_text("type: crystal\ntitle: C\n"));
  std::string db;
  {
    auto store = v.open();
    ASSERT_TRUE(store && build_crystal_index(*store).ok());
    db = store->db_path();
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // Without the column the file looks like an index written before recall front matter was stored,
  // while its row for c.md is still there.
  ASSERT_EQ(sqlite3_exec(h, "ALTER TABLE crystal_index DROP COLUMN recall_front_matter", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  auto store = v.open();
  ASSERT_TRUE(store);
  EXPECT_EQ(*count_crystal_entries(*store), 0u);
  auto plan = plan_crystal_scan(*store, {v.path("c.md")}, false);
  ASSERT_TRUE(plan.ok());
  // The file on disk has not changed, yet it needs work, because the emptied index no longer knows
  // it.
  EXPECT_EQ(plan->needs_work, std::vector<std::string>{v.path("c.md")});
  ASSERT_TRUE(upsert_crystal_file(*store, v.path("c.md")).ok());
  auto got = crystals_for_recall_by_path(*store, {v.path("c.md")});
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->front());
  EXPECT_EQ(recall_front_matter_from_json(got->front()->front_matter_json).find("title")->text, "C");
}

}  // namespace
}  // namespace sv::crystal_index
