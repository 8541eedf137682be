/*
 * Follows a crystal from file bytes to its row in the index. The first tests project front matter
 * held in memory and touch no disk; the later ones write real files into a temporary Vault and
 * check reading, folder walking, full builds and single-file upserts. Builds and upserts are
 * judged by their return values and by what health reports, row counts and plan-scans show
 * afterwards.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "fixture.hpp"
#include "platform/fault_env.hpp"
#include "platform/sha256.hpp"

namespace sv::crystal_index {
namespace {

using testing_support::crystal_text;
using testing_support::TempVault;

// The path is never opened and serves only as input to the projection. The default name carries no
// timestamp, so created_at stays empty unless the YAML supplies it. An empty result means the text
// is not a crystal.
std::optional<CrystalEntry> project(const std::string& yaml, const std::string& path = "/v/Note.md") {
  return project_crystal_bytes(path, crystal_text(yaml));
}

// The type must be text and match one of five words exactly, so "Crystal", a number and a list
// holding the word all fail. A duplicate type key makes the front matter unparsable, which also
// gives no entry rather than an error.
TEST(CrystalProjection, WhatIsACrystal) {
  EXPECT_FALSE(project_crystal_bytes("/v/a.md", "# no front matter\n"));
  for (const char* yaml : {"title: x\n", "type: isotope\n", "type: Crystal\n", "type: 3\n", "type: [crystal]\n",
                           "type: crystal\ntype: log\n"}) {
    EXPECT_FALSE(project(yaml)) << yaml;
  }
  for (const char* t : {"blueprint", "capture", "crystal", "log", "wip"}) {
    auto e = project(std::string("type: ") + t + "\n");
    ASSERT_TRUE(e) << t;
    EXPECT_EQ(e->crystal_type, t);
  }
}

// A value of the wrong type is passed over, while an empty string is a real value: status 5 falls
// through to mmc_status, but '' is stored as it is. A quoted "0.8" is text, so confidence takes
// its default of 0.5. Numbers are not clamped, and 7.5 stays 7.5.
TEST(CrystalProjection, FieldsFollowTheirFallbacks) {
  struct Case {
    std::string yaml;
    std::string status;
    float confidence;
  } cases[] = {
      {"status: 5\nmmc_status: draft\n", "draft", 0.5f},
      {"", "active", 0.5f},
      {"status: ''\n", "", 0.5f},
      {"confidence: 1\n", "active", 1.0f},
      {"confidence: \"0.8\"\n", "active", 0.5f},
      {"confidence: 7.5\n", "active", 7.5f},
      {"confidence: 0.7\n", "active", 0.7f},
  };
  for (const auto& c : cases) {
    auto e = project("type: crystal\n" + c.yaml);
    ASSERT_TRUE(e) << c.yaml;
    EXPECT_EQ(e->status, c.status) << c.yaml;
    // Exact comparison works because both sides are float; comparing with the double 0.7 would
    // fail.
    EXPECT_EQ(e->confidence, c.confidence) << c.yaml;
  }
}

TEST(CrystalProjection, ListsAndLinkTokens) {
  // A bare scalar is not promoted to a list of one.
  auto single = project("type: crystal\ndomain: physics\n");
  EXPECT_TRUE(single->domain.empty());
  auto e = project(
      "type: crystal\n"
      "domain: [a, 3, a, '']\n"
      "sarv:connections: [A, '', B, A, 7]\n"
      "lineage:\n  parent_ids: [B, P1, P1, '']\n  source: chat\n"
      "id: c-1\ntitle: T\nupdated_at: u\nsarv:original_file: assets/x.pdf\n");
  ASSERT_TRUE(e);
  // Domains drop only the items that are not text, keeping duplicates and empty strings.
  EXPECT_EQ(e->domain, (std::vector<std::string>{"a", "a", ""}));
  // Connections also drop empty strings and repeats, then take in the lineage parents: A and B
  // come from the list, B from the parents is already there, and P1 is added last.
  EXPECT_EQ(e->connections, (std::vector<std::string>{"A", "B", "P1"}));
  EXPECT_EQ(e->lineage_parents, (std::vector<std::string>{"B", "P1"}));
  EXPECT_EQ(e->lineage_source, "chat");
  EXPECT_EQ(e->sarv_id, "c-1");
  EXPECT_EQ(e->title, "T");
  EXPECT_EQ(e->updated_at, "u");
  EXPECT_EQ(e->original_file, "assets/x.pdf");
  // A lineage that is not a mapping leaves both of its fields empty instead of rejecting the
  // crystal.
  auto flat = project("type: crystal\nlineage: text\n");
  EXPECT_TRUE(flat->lineage_parents.empty());
  EXPECT_EQ(flat->lineage_source, "");
}

// Brackets come off only as a complete pair, so "[[Note X]" and "[[]" are stored unchanged while
// "[[]]" becomes empty. The values are quoted because a bare [[ would start a YAML list.
TEST(CrystalProjection, OriginSourceLosesWikiBrackets) {
  struct Case {
    const char* value;
    const char* stored;
  } cases[] = {{"'[[Note X]]'", "Note X"}, {"'[[Note X]'", "[[Note X]"}, {"'[[]'", "[[]"},
               {"'[[]]'", ""}, {"plain", "plain"}};
  for (const auto& c : cases) {
    auto e = project(std::string("type: crystal\nsarv:origin_source: ") + c.value + "\n");
    ASSERT_TRUE(e) << c.value;
    EXPECT_EQ(e->origin_source, c.stored) << c.value;
  }
}

// A text created_at wins, then crystallized_at, then a timestamp in the file name. An unquoted
// 20240101 is an integer and is skipped. The name needs the exact prefix "Crystal_" and 14 digits,
// neither more nor fewer. Month 13 and day 00 are refused, but the day is not checked against its
// month, so February 30 passes.
TEST(CrystalProjection, CreatedAtFromKeysOrFileName) {
  struct Case {
    std::string yaml;
    std::string path;
    std::string created_at;
  } cases[] = {
      {"created_at: '2024-01-01'\ncrystallized_at: c\n", "/v/Crystal_20240315093000.md", "2024-01-01"},
      {"crystallized_at: c\n", "/v/Note.md", "c"},
      {"created_at: 20240101\ncrystallized_at: c\n", "/v/Note.md", "c"},
      {"created_at: 2024-01-01\n", "/v/Note.md", "2024-01-01"},  // an unquoted date is text
      {"", "/v/Crystal_20240315093000_note.md", "2024-03-15T09:30:00Z"},
      {"", "/v/Crystal_20240230120000.md", "2024-02-30T12:00:00Z"},
      {"", "/v/Crystal_2024031509.md", ""},
      {"", "/v/Crystal_20241315093000.md", ""},
      {"", "/v/Crystal_20240300093000.md", ""},
      {"", "/v/crystal_20240315093000.md", ""},
      {"", "/v/Crystal_202403150930001.md", ""},
  };
  for (const auto& c : cases) {
    auto e = project("type: crystal\n" + c.yaml, c.path);
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e->created_at, c.created_at) << c.yaml << " " << c.path;
  }
}

TEST(CrystalProjection, RevisionMarkerIsTheDigestPrefix) {
  // The marker is the first 16 hex digits of the SHA-256 of the raw bytes, so a change in the body
  // alters it as much as one in the front matter.
  EXPECT_EQ(revision_marker_of("abc"), "sha256:ba7816bf8f01cfea");
  TempVault v;
  std::string p = v.put("a.md", "abc");
  EXPECT_EQ(*crystal_revision_marker(platform::default_env(), p), "sha256:ba7816bf8f01cfea");
  auto missing = crystal_revision_marker(platform::default_env(), v.path("gone.md"));
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 tests for a prefix, which leaves the system's own wording after it open.
  EXPECT_EQ(missing.error().rfind("read " + v.path("gone.md") + ": ", 0), 0u);
  auto big = read_crystal_file(platform::default_env(), p, 2);
  EXPECT_FALSE(big.ok());
}

TEST(CrystalWalk, CollectsVisibleMarkdownAndFollowsFolderLinks) {
  TempVault v;
  v.put("a.md", "x");
  v.put("Notes.MD", "x");
  v.put(".hidden.md", "x");
  v.put(".cache/c.md", "x");
  v.put("sub/b.md", "x");
  v.put("sub/b.txt", "x");
  // The link target lies beside the Vault but inside the temporary base folder, so the destructor
  // removes it too.
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), v.base() + "/outside/deep").ok());
  ASSERT_TRUE(platform::write_file_atomic(platform::default_env(), v.base() + "/outside/deep/x.md", "x", true).ok());
  ASSERT_EQ(symlink((v.base() + "/outside").c_str(), v.path("linked").c_str()), 0);
  // A walk that did not notice the ancestor would go down sub/loop/sub/loop again and again.
  ASSERT_EQ(symlink(v.root().c_str(), v.path("sub/loop").c_str()), 0);  // leads back to an ancestor
  std::vector<std::string> got;
  collect_markdown_files(platform::default_env(), v.root(), got);
  // The order of the walk is not part of what is checked.
  std::sort(got.begin(), got.end());
  // A linked file is reported under the link's path, not its target's. Notes.MD is absent because
  // the extension match is case-sensitive.
  EXPECT_EQ(got, (std::vector<std::string>{v.path("a.md"), v.path("linked/deep/x.md"), v.path("sub/b.md")}));
}

TEST(CrystalBuild, IndexesCrystalsSealsAndCounts) {
  TempVault v;
  v.put("c1.md", crystal_text("type: crystal\n"));
  v.put("n/c2.md", crystal_text("type: log\n"));
  v.put("plain.md", "# plain\n");
  v.put("iso.md", crystal_text("type: isotope\n"));
  auto store = v.open();
  auto stats = build_crystal_index(*store);
  ASSERT_TRUE(stats.ok()) << stats.error();
  // Skipped files are the readable ones that are not crystals, here plain.md and iso.md, and they
  // count towards the total.
  EXPECT_EQ(records::to_json(*stats), R"({"indexed":2,"skipped":2,"total_files":4})");
  auto health = report_crystal_index_health(*store);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->count, 2u);
  EXPECT_FALSE(health->logic_version_stale);
  ASSERT_TRUE(health->integrity_seal);
  // The fraction may be absent or have 3, 6 or 9 digits, since the seal comes from the real clock.
  EXPECT_TRUE(std::regex_match(*health->integrity_seal,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *health->integrity_seal;
  // Non-crystals get no stat row, so a plan lists them every time.
  auto plan = plan_crystal_scan(*store, {v.path("plain.md"), v.path("c1.md")}, false);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->needs_work, std::vector<std::string>{v.path("plain.md")});
  // c1.md still has the size and time recorded by the build, so it is passed over by its stat
  // alone.
  EXPECT_EQ(plan->stat_skipped, 1u);
}

// The index folder lies outside the Vault root, so removing the root leaves the store usable. The
// old row has to vanish and the seal has to be written even though the walk finds nothing.
TEST(CrystalBuild, UnlistableRootStillClearsAndSeals) {
  TempVault v;
  auto store = v.open();
  CrystalEntry e;
  e.file_path = v.path("old.md");
  ASSERT_TRUE(upsert_crystal_entry(*store, e).ok());
  ASSERT_TRUE(platform::remove_tree(platform::default_env(), v.root()).ok());
  auto stats = build_crystal_index(*store);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(records::to_json(*stats), R"({"indexed":0,"skipped":0,"total_files":0})");
  auto health = report_crystal_index_health(*store);
  EXPECT_EQ(health->count, 0u);
  EXPECT_TRUE(health->integrity_seal.has_value());
  EXPECT_FALSE(health->logic_version_stale);
}

// The input is nanoseconds since 1970. The fraction uses the shortest of 0, 3, 6 or 9 digits that
// loses nothing: 123000000 gives .123, while 123456700 needs all nine.
TEST(CrystalBuild, SealFormatsFractions) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1797683696123456700), "2026-12-19T12:34:56.123456700+00:00");
  EXPECT_EQ(rfc3339_utc(1797683696123000000), "2026-12-19T12:34:56.123+00:00");
  EXPECT_EQ(rfc3339_utc(1797683696123456000), "2026-12-19T12:34:56.123456+00:00");
}

TEST(CrystalRead, OneReadWithTheStatTakenBeforeIt) {
  TempVault v;
  const std::string first = crystal_text("type: crystal\n");
  const std::string p = v.put("a.md", first);
  // A save lands between the descriptor's stat and the read: the stamp must be the
  // one of the bytes before the save, so the next plan-scan sees the file as changed.
  platform::FaultEnv fault(platform::default_env());
  // The hook runs before every read call, so the flag limits the append to the first; otherwise
  // later reads would keep finding new data.
  bool appended = false;
  fault.set_hook(platform::Op::Read, platform::HookPoint::Before, [&](const std::string&) {
    if (appended) return;
    appended = true;
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    ::close(fd);
  });
  auto f = read_crystal_file(fault, p);
  ASSERT_TRUE(f.ok()) << f.error();
  // The stamp keeps the old size while the bytes already include the five appended ones. That
  // mismatch with the file on disk is what makes a later plan list it again.
  EXPECT_EQ(f->stamp.size, first.size());
  EXPECT_EQ(f->bytes, first + "more\n");

  // The limit is inclusive: 10 bytes pass a limit of 10 and 11 do not, and an empty file passes a
  // limit of 0.
  struct Case {
    size_t file_bytes;
    uint64_t limit;
    bool ok;
  } cases[] = {{0, 0, true}, {10, 10, true}, {11, 10, false}, {1 << 16, 100, false}};
  for (const auto& c : cases) {
    const std::string q = v.put("sized.md", std::string(c.file_bytes, 'x'));
    auto r = read_crystal_file(platform::default_env(), q, c.limit);
    EXPECT_EQ(r.ok(), c.ok) << c.file_bytes << " bytes, limit " << c.limit;
    if (c.ok) EXPECT_EQ(r->bytes.size(), c.file_bytes);
    else EXPECT_EQ(r.error(), "read " + q + ": File too large (os error 27)");
  }
}

// The result tells whether an entry was written, not whether the index changed. Turning the file
// into an isotope returns false, yet its row is gone and the count falls to 0.
TEST(CrystalUpsert, WritesOnlyChangedContent) {
  TempVault v;
  auto store = v.open();
  std::string p = v.put("a.md", crystal_text("type: crystal\n"));
  EXPECT_TRUE(*upsert_crystal_file(*store, p));
  EXPECT_FALSE(*upsert_crystal_file(*store, p));
  // "Body!" is as long as "Body.", so the change is noticed by content and not by size.
  v.put("a.md", crystal_text("type: crystal\n", "Body!\n"));
  EXPECT_TRUE(*upsert_crystal_file(*store, p));
  v.put("a.md", crystal_text("type: isotope\n"));
  EXPECT_FALSE(*upsert_crystal_file(*store, p));
  EXPECT_EQ(*count_crystal_entries(*store), 0u);
}

TEST(CrystalUpsert, PathsOutsideTheVaultWriteNothing) {
  TempVault v;
  auto store = v.open();
  // A real, valid crystal is placed outside, so its location is the only reason left to refuse it.
  ASSERT_TRUE(platform::write_file_atomic(platform::default_env(), v.base() + "/out.md",
                                          crystal_text("type: crystal\n"), true)
                  .ok());
  v.put("in.md", crystal_text("type: crystal\n"));
  // The three spellings are an outside path, one that climbs out through "..", and a relative one.
  // The last names a crystal that exists in the Vault, but only absolute paths are accepted. Each
  // gives false rather than an error.
  for (const std::string& p : {v.base() + "/out.md", v.root() + "/../out.md", std::string("in.md")}) {
    auto r = upsert_crystal_file(*store, p);
    ASSERT_TRUE(r.ok()) << p;
    EXPECT_FALSE(*r) << p;
  }
  EXPECT_EQ(*count_crystal_entries(*store), 0u);
  auto plan = plan_crystal_scan(*store, {v.base() + "/out.md"}, false);
  // An outside path counts as missing although the file exists.
  EXPECT_EQ(plan->missing, 1u);
  EXPECT_TRUE(plan->needs_work.empty());
}

}  // namespace
}  // namespace sv::crystal_index
