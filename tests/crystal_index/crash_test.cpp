// Crash safety of the crystal index: the index drive's incremental run (upserts
// of the changed files) and a full build are killed in a child process, or fail
// in this one, at each write, sync, rename and removal of the index's files.
// The drive's next run over what is left (a full build when the index is
// unsealed, empty or stale, else a plan and its upserts) always ends with the
// entries of a fresh build: a half-done build is never taken for a whole one.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/fault_matrix.hpp"
#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "fixture.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::TempVault;

std::vector<std::string> markdown(const TempVault& v) {
  std::vector<std::string> out;
  collect_markdown_files(platform::default_env(), v.root(), out);
  std::sort(out.begin(), out.end());
  return out;
}

// The index drive's run over the Vault as it stands.
void drive_run(CrystalIndexStore& store, const std::vector<std::string>& files) {
  auto health = report_crystal_index_health(store);
  ASSERT_TRUE(health.ok()) << health.error();
  if (health->count == 0 || !health->integrity_seal || health->logic_version_stale) {
    ASSERT_TRUE(build_crystal_index(store).ok());
    return;
  }
  auto plan = plan_crystal_scan(store, files, false);
  ASSERT_TRUE(plan.ok()) << plan.error();
  for (const auto& p : plan->stale_paths) ASSERT_TRUE(remove_crystal_file(store, p).ok());
  for (const auto& p : plan->needs_work) ASSERT_TRUE(upsert_crystal_file(store, p).ok());
}

struct Snapshot {
  uint64_t count = 0;
  std::vector<std::optional<CrystalEntry>> entries;
  std::vector<std::string> neighbours;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(CrystalIndexStore& store, const std::vector<std::string>& paths) {
  Snapshot s;
  s.count = count_crystal_entries(store).value();
  for (const auto& p : paths) {
    auto e = get_crystal_entry(store, p);
    EXPECT_TRUE(e.ok());
    s.entries.push_back(e.ok() ? *e : std::nullopt);
    auto adj = crystal_adjacency(store, p);
    s.neighbours.push_back(adj.ok() ? records::to_json(*adj) : "error: " + adj.error());
  }
  return s;
}

TEST(CrystalCrash, KilledOrFailedAtAnyChangingCallTheNextRunRecovers) {
  TempVault v;
  v.put("a.md", crystal_text("type: crystal\ntitle: A\nconnections:\n- \"[[b]]\"\ndomain:\n- work\n"));
  v.put("b.md", crystal_text("type: crystal\ntitle: B\n"));
  v.put("gone.md", crystal_text("type: log\ntitle: Gone\n"));
  v.put("plain.md", "# not a crystal\n");
  {
    auto store = v.open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(build_crystal_index(*store).ok());
  }
  const std::string baseline = v.base() + "/baseline";
  std::filesystem::copy(v.index_dir(), baseline, std::filesystem::copy_options::recursive);
  v.put("a.md", crystal_text("type: crystal\ntitle: A again\nconnections:\n- \"[[c]]\"\ndomain:\n- home\n- work\n"));
  v.put("c.md", crystal_text("type: crystal\ntitle: C\nconnections:\n- \"[[a]]\"\n"));
  ASSERT_EQ(std::remove(v.path("gone.md").c_str()), 0);
  const std::vector<std::string> files = markdown(v);
  const std::vector<std::string> probe = {v.path("a.md"), v.path("b.md"), v.path("c.md"), v.path("gone.md")};

  TempVault ref;
  for (const char* name : {"a.md", "b.md", "c.md", "plain.md"}) {
    std::filesystem::copy_file(v.path(name), ref.path(name));
  }
  Snapshot want;
  {
    auto store = ref.open();
    ASSERT_TRUE(store && build_crystal_index(*store).ok());
    std::vector<std::string> ref_probe;
    for (const auto& p : probe) ref_probe.push_back(ref.path(p.substr(v.root().size() + 1)));
    want = snapshot(*store, ref_probe);
    for (auto& e : want.entries) {
      if (e) e->file_path = v.root() + e->file_path.substr(ref.root().size());
    }
    for (auto& n : want.neighbours) {
      for (size_t at; (at = n.find(ref.root())) != std::string::npos;) n.replace(at, ref.root().size(), v.root());
    }
  }
  ASSERT_EQ(want.count, 3u);

  auto fresh = [&] {
    std::filesystem::remove_all(v.index_dir());
    std::filesystem::copy(baseline, v.index_dir(), std::filesystem::copy_options::recursive);
  };
  // An incremental run of the drive, then a full build.
  auto work = [&](platform::Env& env) {
    auto store = open_crystal_index_or_rebuild(env, v.root(), v.index_dir());
    if (!store) return;
    for (const char* name : {"a.md", "c.md"}) (void)upsert_crystal_file(**store, v.path(name));
    (void)remove_crystal_file(**store, v.path("gone.md"));
    (void)build_crystal_index(**store);
  };
  auto check = [&] {
    auto store = v.open();
    ASSERT_TRUE(store);
    drive_run(*store, files);
    EXPECT_EQ(snapshot(*store, probe), want);
  };
  const int kills = sv::testing_support::kill_matrix(v.index_dir(), fresh, work, [&](int) { check(); });
  EXPECT_GT(kills, 10);
  const int failures =
      sv::testing_support::failure_matrix(v.index_dir(), fresh, work, [&](platform::Op, int) { check(); });
  EXPECT_GT(failures, 10);
}

}  // namespace
}  // namespace sv::crystal_index
