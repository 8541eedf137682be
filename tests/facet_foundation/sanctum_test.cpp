/*
 * Covers private folders from the marker on disk to the filtering of recall results. A .sanctum
 * file gives a folder an id, the registry under .sarvoketra lists the ids that count, and
 * resolve_sanctum_roots walks the vault to turn both into a list of root paths. CfpSanctumState
 * then holds such a list for one bound vault at a time, filled by a begin and complete pair with
 * matching generations, and the recall filter reads it. Many tests damage or hide a file to check
 * that doubt leads to an error or to more protection, not to an empty list.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/sanctum_registry.hpp"
#include "platform/fault_env.hpp"
#include "platform/fixture.hpp"
#include "platform/log.hpp"

namespace sv {
namespace {

using platform::testing_support::contents;
using platform::testing_support::TempFolder;

// Writes a file, creating its folder first.
void put(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(platform::mkdirs(platform::default_env(), platform::parent_path(path)).ok());
  platform::testing_support::put(path, bytes);
}

// The vault is the temporary folder itself, so paths built with tmp / name also lie inside the
// vault.
class SanctumTest : public ::testing::Test {
 protected:
  void SetUp() override { vault = tmp.path(); }
  void dir(const std::string& rel) { ASSERT_TRUE(platform::mkdirs(env, vault + "/" + rel).ok()); }
  // Writes the marker by hand because write_sanctum_marker picks its own id, and the walk tests
  // need known ones such as A and B.
  void marker(const std::string& rel, const std::string& id) {
    dir(rel);
    put(vault + "/" + rel + "/.sanctum", "{\"version\":1,\"id\":\"" + id + "\"}");
  }
  // Fills in only the ids and leaves the version and the root list at their defaults, so the walk
  // has to find folders through their markers.
  void registry(const std::vector<std::string>& ids) {
    SanctumRegistry r;
    r.sanctum_ids = ids;
    ASSERT_TRUE(save_sanctum_registry(env, vault, r).ok());
  }
  std::string registry_file() { return vault + "/.sarvoketra/sanctum_registry.json"; }

  platform::Env& env = platform::default_env();
  TempFolder tmp;
  std::string vault;
};

TEST_F(SanctumTest, MarkerWriteReadRemove) {
  dir("p");
  // A missing marker is a successful result holding no value; an error is kept for markers that
  // exist but cannot be used.
  EXPECT_FALSE(read_sanctum_marker(env, vault + "/p")->has_value());
  EXPECT_TRUE(remove_sanctum_marker(env, vault + "/p").ok());
  auto m = write_sanctum_marker(env, vault + "/p");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->id.size(), 36u);
  EXPECT_EQ(contents(vault + "/p/.sanctum"), "{\n  \"version\": 1,\n  \"id\": \"" + m->id + "\"\n}");
  // A second write returns the id already there. A new id would cut the folder off from its
  // registry entry.
  auto again = write_sanctum_marker(env, vault + "/p");
  EXPECT_EQ(again->id, m->id);
  EXPECT_EQ(platform::testing_support::names_in(vault + "/p"), std::vector<std::string>{".sanctum"});
  // Key order and unknown keys do not matter, and the id need not be a UUID.
  put(vault + "/p/.sanctum", "{\"id\":\"x\",\"extra\":true,\"version\":1}");
  EXPECT_EQ((*read_sanctum_marker(env, vault + "/p"))->id, "x");
  EXPECT_TRUE(remove_sanctum_marker(env, vault + "/p").ok());
  EXPECT_FALSE(contents(vault + "/p/.sanctum").has_value());
}

TEST_F(SanctumTest, BadMarkersAreErrorsAndNeverReplaced) {
  const std::string m = vault + "/p/.sanctum";
  // An id of blanks alone counts as empty, and bytes that are not valid UTF-8 fail as a read error
  // before any JSON is parsed.
  struct Case {
    std::string bytes;
    std::string message_start;
  } cases[] = {
      {"{", "Corrupt sanctum marker at " + m + ": "},
      {R"({"version":2,"id":"a"})", "Unsupported sanctum marker version 2 at " + m + " (expected 1)"},
      {R"({"version":1,"id":"   "})", "Sanctum marker at " + m + " has empty id"},
      {"\xFF\xFE", "Failed to read marker " + m + ": "},
  };
  dir("p");
  for (const auto& c : cases) {
    put(m, c.bytes);
    auto r = read_sanctum_marker(env, vault + "/p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
    auto w = write_sanctum_marker(env, vault + "/p");
    ASSERT_FALSE(w.ok());
    // Writing reads the existing marker first and hands back that same error, so damage blocks the
    // write instead of being covered by a fresh id.
    EXPECT_EQ(w.error(), r.error());
    EXPECT_EQ(contents(m), c.bytes);
  }
  // A folder named .sanctum is present but unreadable.
  ASSERT_TRUE(remove_sanctum_marker(env, vault + "/p").ok());
  // The removal just before succeeded on the undecodable bytes of the last case, so removing a
  // marker does not depend on its content.
  dir("p/.sanctum");
  EXPECT_EQ(read_sanctum_marker(env, vault + "/p").error().rfind("Failed to read marker " + m + ": ", 0), 0u);
}

TEST_F(SanctumTest, StaleTemporaryFileIsReplacedButNeverFollowed) {
  dir("p");
  put(vault + "/p/.sanctum.tmp", "stale");
  ASSERT_TRUE(write_sanctum_marker(env, vault + "/p").ok());
  EXPECT_FALSE(contents(vault + "/p/.sanctum.tmp").has_value());

  dir("q");
  put(tmp / "outside", "keep");
  // A link under the temporary name would send the write to its target if it were opened normally.
  // The write has to fail here and leave the target's content alone.
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (vault + "/q/.sanctum.tmp").c_str()), 0);
  auto w = write_sanctum_marker(env, vault + "/q");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("Failed to write " + vault + "/q/.sanctum.tmp: ", 0), 0u);
  EXPECT_EQ(contents(tmp / "outside"), "keep");
}

TEST_F(SanctumTest, MarkerPresenceFailsClosedAndPublicationSyncsTheFolder) {
  dir("p");
  // With no registered ids, p can appear among the roots below only because its marker could not
  // be checked.
  registry({});
  platform::FaultEnv denied(env);
  denied.inject_path(platform::Op::Stat, EACCES, "p/.sanctum", 0, -1);
  const std::string m = vault + "/p/.sanctum";
  EXPECT_EQ(read_sanctum_marker(denied, vault + "/p").error().rfind("Failed to read marker " + m + ": ", 0), 0u);
  EXPECT_FALSE(write_sanctum_marker(denied, vault + "/p").ok());
  EXPECT_FALSE(contents(m).has_value());
  platform::set_log_sink([](std::string_view) {});
  auto roots = resolve_sanctum_roots(denied, vault);
  // The sink is restored before the assertions, since a failing ASSERT leaves the test at once and
  // would keep later logging silenced.
  platform::set_log_sink({});
  ASSERT_TRUE(roots.ok()) << roots.error();
  EXPECT_EQ(*roots, std::vector<std::string>{vault + "/p"});

  // The file's own sync passes; the folder's sync after the rename fails.
  platform::FaultEnv dir_sync(env);
  // The first 1 lets one sync pass and the second makes one fail, which hits the folder's sync.
  dir_sync.inject(platform::Op::Fsync, EIO, 1, 1);
  auto w = write_sanctum_marker(dir_sync, vault + "/p");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("Failed to commit " + m + ": ", 0), 0u) << w.error();
  EXPECT_EQ(dir_sync.calls(platform::Op::Fsync), 2);
  // The error comes after the rename, so the marker is already in place. A failed write therefore
  // does not prove that no marker exists.
  EXPECT_TRUE(read_sanctum_marker(env, vault + "/p")->has_value());
}

TEST_F(SanctumTest, RegistryLoadEnsureSave) {
  auto empty = load_sanctum_registry(env, vault);
  ASSERT_TRUE(empty.ok());
  // Loading a missing registry yields the defaults without creating a file; only ensure writes
  // one.
  EXPECT_EQ(records::to_json(*empty), R"({"version":1,"sanctum_roots":[],"sanctum_ids":[]})");
  EXPECT_FALSE(contents(registry_file()).has_value());
  ASSERT_TRUE(ensure_sanctum_registry(env, vault).ok());
  EXPECT_EQ(contents(registry_file()), "{\n  \"version\": 1,\n  \"sanctum_roots\": [],\n  \"sanctum_ids\": []\n}");

  // Saving writes whatever version it is given, and the check happens on load, so a version 2 file
  // can be written but not read back.
  SanctumRegistry r{2, {"/v/a", "/v/b"}, {"id1"}};
  ASSERT_TRUE(save_sanctum_registry(env, vault, r).ok());
  EXPECT_EQ(contents(registry_file()),
            "{\n  \"version\": 2,\n  \"sanctum_roots\": [\n    \"/v/a\",\n    \"/v/b\"\n  ],\n"
            "  \"sanctum_ids\": [\n    \"id1\"\n  ]\n}");
  EXPECT_EQ(load_sanctum_registry(env, vault).error(),
            "Unsupported sanctum registry version 2 at " + registry_file() + " (expected 1)");

  // A file of whitespace counts as an empty registry, and ensure leaves it as it is because the
  // load succeeded.
  put(registry_file(), " \n\t ");
  EXPECT_TRUE(load_sanctum_registry(env, vault)->sanctum_roots.empty());
  EXPECT_TRUE(ensure_sanctum_registry(env, vault).ok());
  EXPECT_EQ(contents(registry_file()), " \n\t ");

  // sanctum_ids may be absent and is then empty, while sanctum_roots is required.
  put(registry_file(), R"({"version":1,"sanctum_roots":["/r"]})");
  EXPECT_TRUE(load_sanctum_registry(env, vault)->sanctum_ids.empty());
  put(registry_file(), R"({"version":1,"sanctum_ids":[]})");
  EXPECT_FALSE(load_sanctum_registry(env, vault).ok());
}

TEST_F(SanctumTest, DamagedOrUnreadableRegistryFailsClosed) {
  put(registry_file(), "{");
  const std::string corrupt = "Corrupt sanctum registry at " + registry_file() +
                              " \xE2\x80\x94 refusing to treat as empty (would silently unprotect Sanctum): ";
  EXPECT_EQ(load_sanctum_registry(env, vault).error().rfind(corrupt, 0), 0u);
  EXPECT_EQ(ensure_sanctum_registry(env, vault).error().rfind(corrupt, 0), 0u);
  EXPECT_EQ(resolve_sanctum_roots(env, vault).error().rfind(corrupt, 0), 0u);
  EXPECT_EQ(contents(registry_file()), "{");

  platform::FaultEnv fault(env);
  // The file still holds the damaged text, yet the error is about reading, so the failed stat ends
  // the load before parsing. Taken as absence, it would let ensure write an empty registry over
  // the file.
  fault.inject_path(platform::Op::Stat, EACCES, "sanctum_registry.json", 0, -1);
  const std::string unreadable = "Failed to read " + registry_file() + ": ";
  EXPECT_EQ(load_sanctum_registry(fault, vault).error().rfind(unreadable, 0), 0u);
  EXPECT_EQ(ensure_sanctum_registry(fault, vault).error().rfind(unreadable, 0), 0u);
  EXPECT_EQ(contents(registry_file()), "{");
}

// The walk stops at the first registered folder, so a/inner is not listed although B is
// registered. The unregistered u does not stop it, and u/x is found. Folders named .git,
// node_modules, Thumbs.db or .hidden are skipped, and the result is sorted by path although b/p
// was made first.
TEST_F(SanctumTest, WalkFindsRegisteredOutermostRoots) {
  marker("b/p", "B");
  marker("a", "A");
  marker("a/inner", "B");
  marker("u", "unregistered");
  marker("u/x", "A");
  marker(".git/h", "A");
  marker("node_modules/n", "A");
  marker("Thumbs.db", "A");
  marker(".hidden", "A");
  // A registered marker in the vault's own folder neither makes the whole vault a root nor ends
  // the walk.
  put(vault + "/.sanctum", R"({"version":1,"id":"A"})");
  registry({"A", "B"});
  auto roots = resolve_sanctum_roots(env, vault);
  ASSERT_TRUE(roots.ok()) << roots.error();
  EXPECT_EQ(*roots, (std::vector<std::string>{vault + "/a", vault + "/b/p", vault + "/u/x"}));
}

TEST_F(SanctumTest, DamagedMarkerMakesItsFolderPrivateAndIsLogged) {
  dir("q/below");
  // No registry exists in this test, so q is reported purely because its marker cannot be parsed.
  put(vault + "/q/.sanctum", "garbage");
  marker("q/below", "A");
  std::vector<std::string> lines;
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  auto roots = resolve_sanctum_roots(env, vault);
  // The sink holds a reference to lines and must be gone before that vector is destroyed.
  platform::set_log_sink({});
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ(*roots, std::vector<std::string>{vault + "/q"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[SanctumRegistry] unreadable marker \xE2\x86\x92 treating as sanctum (fail toward "
                           "protection): Corrupt sanctum marker at " + vault + "/q/.sanctum: ", 0),
            0u);
}

TEST_F(SanctumTest, WalkFollowsLinksEndsOnCyclesAndFailsPastLimits) {
  marker("real/p", "A");
  registry({"A"});
  ASSERT_EQ(symlink("..", (vault + "/real/up").c_str()), 0);        // a cycle back to the Vault
  ASSERT_EQ(symlink("real", (vault + "/alias").c_str()), 0);        // a second way to the same folder
  auto roots = resolve_sanctum_roots(env, vault);
  ASSERT_TRUE(roots.ok()) << roots.error();
  // The folder is listed under both names because roots are later compared as text: a hit under
  // alias/p would not match real/p.
  EXPECT_EQ(*roots, (std::vector<std::string>{vault + "/alias/p", vault + "/real/p"}));

  // The innermost folder is five levels below the vault, beyond the limit of 3 used next.
  dir("deep/1/2/3/4");
  SanctumWalkLimits shallow{3, 1000};
  auto deep = resolve_sanctum_roots(env, vault, shallow);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().rfind("Failed to scan vault " + vault + ": folder nesting exceeds 3 levels", 0), 0u);
  // Nesting of 256 is ample, so the second limit must cause the failure: real, real/p, deep and
  // the four folders below it already make seven, more than 5.
  SanctumWalkLimits few{256, 5};
  EXPECT_FALSE(resolve_sanctum_roots(env, vault, few).ok());

  put(tmp / "file", "x");
  EXPECT_EQ(resolve_sanctum_roots(env, tmp / "file").error(), "Vault path is not a directory: " + (tmp / "file"));
}

// Follows one state from unbound through bound but not ready to ready, and then through a switch
// to another vault. Readers get an error until completion, never an empty list that would look
// like nothing is private.
TEST(ResidentRoots, BindingGenerationsAndReaders) {
  CfpSanctumState s;
  const std::string not_bound = "CFP_SANCTUM_INITIALIZING: resident roots are not bound to /A; refusing recall";
  EXPECT_EQ(resident_sanctum_roots(s, "/A").error(), not_bound);
  auto a = begin_sanctum_rebind(s, "/A/");
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(a.vault_path, "/A");
  EXPECT_EQ(resident_sanctum_roots(s, "/A").error(),
            "CFP_SANCTUM_INITIALIZING: roots for /A are still initializing; retryable");
  // Completion needs the current path and generation. The roots are stored normalized and sorted,
  // so "/A/p/" and "/A/b" read back as /A/b, /A/p.
  ASSERT_TRUE(complete_sanctum_rebind(s, "/A", 1, {"/A/p/", "/A/b"}).ok());
  EXPECT_EQ(*resident_sanctum_roots(s, "/A/./"), (std::vector<std::string>{"/A/b", "/A/p"}));
  // Binding the same vault again keeps generation 1 and its finished roots, so readers are not
  // sent back to waiting.
  EXPECT_EQ(begin_sanctum_rebind(s, "/A").generation, 1u);
  EXPECT_TRUE(require_sanctum_roots_ready(s, "//A").ok());
  EXPECT_FALSE(resident_sanctum_roots(s, "/a").ok());

  // The current generation may complete again and replace its roots. An empty list is then a valid
  // answer, unlike the unbound state.
  ASSERT_TRUE(complete_sanctum_rebind(s, "/A", 1, {}).ok());
  EXPECT_TRUE(resident_sanctum_roots(s, "/A")->empty());

  auto b = begin_sanctum_rebind(s, "/B");
  EXPECT_EQ(b.generation, 2u);
  EXPECT_EQ(resident_sanctum_roots(s, "/A").error(), not_bound);
  EXPECT_EQ(complete_sanctum_rebind(s, "/A", 1, {}).error(),
            "CFP_SANCTUM_REBIND_SUPERSEDED: generation 1 for /A is no longer current");
  // The right path with an old generation is refused as well, and B stays unready afterwards.
  EXPECT_EQ(complete_sanctum_rebind(s, "/B", 1, {}).error(),
            "CFP_SANCTUM_REBIND_SUPERSEDED: generation 1 for /B is no longer current");
  EXPECT_FALSE(resident_sanctum_roots(s, "/B").ok());
}

// These three types carry just the members the filter touches: groups, their hits and each hit's
// file_path.
struct Hit {
  std::string file_path;
};
struct Group {
  std::vector<Hit> hits;
};
struct Response {
  std::vector<Group> groups;
};

TEST(ResidentRoots, RecallFilterRemovesPrivateHitsInOrder) {
  CfpSanctumState s;
  // Under /V, "priv/x.md" and "/V/priv/y" lie in /V/priv and go, while "/V/privy" only shares its
  // first letters and stays.
  Response r{{Group{{{"a.md"}, {"priv/x.md"}, {"/V/priv/y"}, {"b.md"}}}, Group{{{"/V/privy"}}}}};
  EXPECT_FALSE(filter_recall_by_sanctum_roots(s, "/V", r).ok());
  // When the roots are not ready, the filter fails and leaves the response whole, so a caller must
  // not use the response after an error.
  EXPECT_EQ(r.groups[0].hits.size(), 4u);
  s.bind_for_tests("/V", {"/V/priv"});
  auto removed = filter_recall_by_sanctum_roots(s, "/V/", r);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  ASSERT_EQ(r.groups[0].hits.size(), 2u);
  EXPECT_EQ(r.groups[0].hits[0].file_path, "a.md");
  EXPECT_EQ(r.groups[0].hits[1].file_path, "b.md");
  EXPECT_EQ(r.groups[1].hits.size(), 1u);
  // Filtering again removes nothing, as the kept hits still lie outside the root.
  EXPECT_EQ(*filter_recall_by_sanctum_roots(s, "/V", r), 0u);
}

}  // namespace
}  // namespace sv
