// After random edits, renames and deletes of a fixture Vault, a plan-scan over
// the files on disk followed by the upserts and removes it asks for leaves the
// index holding exactly what a fresh full build of the same Vault holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "fixture.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::set_mtime;
using testing_support::TempVault;

// Keying by path makes the comparison independent of row order, and the JSON of the whole entry
// lets a difference in any serialized field show. The limit is far above the 30 files of a round,
// so nothing is cut off.
std::map<std::string, std::string> snapshot(CrystalIndexStore& store) {
  CrystalQuery q;
  q.limit = 5000;
  q.sort = "title_asc";
  auto r = query_crystals(store, q);
  EXPECT_TRUE(r.ok());
  std::map<std::string, std::string> out;
  for (const auto& e : *r) out[e.file_path] = records::to_json(e);
  return out;
}

// "isotope" and the plain notes are not crystals, so an edit can move a file into or out of the
// index as well as change its content.
std::string random_file(std::mt19937& rng, int n) {
  static const char* types[] = {"crystal", "log", "isotope", "wip"};
  std::string yaml = std::string("type: ") + types[rng() % 4] + "\n";
  yaml += "title: T" + std::to_string(rng() % 50) + "\n";
  yaml += "domain: [d" + std::to_string(rng() % 5) + "]\n";
  yaml += "sarv:connections: [f" + std::to_string(rng() % n) + "]\n";
  if (rng() % 5 == 0) return "# plain note " + std::to_string(rng()) + "\n";
  return crystal_text(yaml, "edit " + std::to_string(rng()) + "\n");
}

TEST(CrystalModel, PlanScanAndUpsertsMatchAFreshBuild) {
  // The fixed seed makes a failing round repeat with the same edits.
  std::mt19937 rng(20240315);
  for (int round = 0; round < 4; ++round) {
    TempVault v;
    const int n = 30;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      files.push_back(v.put((i % 3 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".md", random_file(rng, n)));
    }
    auto store = v.open();
    ASSERT_TRUE(build_crystal_index(*store).ok());
    // Every step stamps its file with a new whole second, starting at 1700000001. Without this, an
    // edit that keeps the size and lands in the same clock tick could look unchanged to the stat
    // comparison.
    int64_t clock = 1700000000;
    for (int step = 0; step < 40; ++step) {
      size_t i = rng() % files.size();
      switch (rng() % 4) {
        case 0:  // edit in place
        case 1:
          // put expects a Vault-relative path, so the root and its slash are cut off first.
          v.put(files[i].substr(v.root().size() + 1), random_file(rng, n));
          break;
        case 2: {  // rename
          std::string to = v.path("moved" + std::to_string(step) + ".md");
          ASSERT_TRUE(platform::default_env().rename(platform::kCwd, files[i], platform::kCwd, to,
                                                      platform::RenameMode::Replace).ok());
          files[i] = to;
          break;
        }
        case 3:  // delete, then a new file elsewhere
          ASSERT_TRUE(platform::default_env().unlink(platform::kCwd, files[i]).ok());
          files[i] = v.put("new/f" + std::to_string(step) + ".md", random_file(rng, n));
          break;
      }
      set_mtime(files[i], ++clock);
    }
    std::vector<std::string> on_disk;
    collect_markdown_files(platform::default_env(), v.root(), on_disk);
    auto plan = plan_crystal_scan(*store, on_disk, false);
    ASSERT_TRUE(plan.ok()) << plan.error();
    // A listed file may have stopped being a crystal; its upsert must then drop the old row, since
    // such a file still exists and is not removed as stale.
    for (const auto& p : plan->needs_work) ASSERT_TRUE(upsert_crystal_file(*store, p).ok());
    for (const auto& p : plan->stale_paths) ASSERT_TRUE(remove_crystal_file(*store, p).ok());
    auto incremental = snapshot(*store);

    // Only the index folder of this second TempVault is used. The build scans v's files, so both
    // snapshots have the same absolute paths as keys.
    TempVault fresh_index;
    auto fresh = open_crystal_index_or_rebuild(platform::default_env(), v.root(), fresh_index.index_dir());
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(build_crystal_index(**fresh).ok());
    EXPECT_EQ(incremental, snapshot(**fresh)) << "round " << round;
    // A second plan over the same files now has nothing to do.
    auto again = plan_crystal_scan(*store, on_disk, false);
    ASSERT_TRUE(again.ok());
    std::vector<std::string> crystals;
    // Map iteration yields the paths sorted, as binary_search below requires. Files that are not
    // crystals are listed by every plan, so only indexed paths count as leftover work.
    for (const auto& [path, json] : incremental) crystals.push_back(path);
    for (const auto& p : again->needs_work) {
      EXPECT_FALSE(std::binary_search(crystals.begin(), crystals.end(), p)) << p;
    }
    EXPECT_TRUE(again->stale_paths.empty());
  }
}

}  // namespace
}  // namespace sv::crystal_index
