/*
 * Checks how a Vault folder is listed: which entries appear, in what order, with what revisions,
 * and how a long listing is split into pages. Each test builds a small tree in the fixture's
 * Vault, calls vault_list through the fixture's helper and compares paths or exact error texts.
 * Entry revisions are built from path, kind, size and modification time, and the snapshot revision
 * is a digest over the entries' paths and revisions. Cursors are tied to the scanned state and to
 * the request's filters, so a change to either one makes them stale.
 */
#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "records/record.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// Keeps the order of the entries, so each comparison checks the sorting as well as the selection.
std::vector<std::string> paths_of(const VaultListResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.path);
  return out;
}

class Listing : public ::testing::Test {
 protected:
  // Reads ctx at the time of the call, so a test can set resident_roots after building its tree
  // and have the next listing obey them.
  CapResult<VaultListResult> list(const VaultListRequest& req) {
    return vault_list(platform::default_env(), req, v.root(), ctx);
  }
  // Sets only directory and depth. Limit, include, sort, extensions and cursor keep the defaults
  // of the request type.
  VaultListRequest req(std::string dir = ".", uint8_t depth = 1) {
    VaultListRequest r;
    r.directory = std::move(dir);
    r.depth = depth;
    return r;
  }
  FixtureVault v;
  // Must stay below v: members are initialised in declaration order, and this initialiser calls
  // v.root().
  ResidentRootsContext ctx{v.root(), {}};
};

TEST_F(Listing, DefaultsListTheRootOneLevelInPathOrder) {
  // The names probe byte order around the slash: "." is 0x2E, "/" is 0x2F and "2" is 0x32. At
  // depth 2 this puts Notes.md before Notes/a.md and Notes2 after it, where a plain
  // folder-by-folder walk would put Notes/a.md straight after Notes. Capital N sorts before b.
  v.file("Notes.md", "n");
  v.file("Notes/a.md", "a");
  v.file("Notes2", "2");
  v.file("b.txt", "bb");
  auto r = list(VaultListRequest{});
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{"Notes", "Notes.md", "Notes2", "b.txt"}));
  EXPECT_EQ(r->directory, ".");
  EXPECT_FALSE(r->has_more);
  EXPECT_EQ(r->next_cursor, std::nullopt);

  auto deep = list(req(".", 2));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(paths_of(*deep), (std::vector<std::string>{"Notes", "Notes.md", "Notes/a.md", "Notes2", "b.txt"}));
  const auto& folder = deep->entries[0];
  EXPECT_EQ(folder.kind, "folder");
  EXPECT_EQ(folder.size_bytes, std::nullopt);
  EXPECT_EQ(folder.extension, std::nullopt);
  const auto& b = deep->entries[4];
  EXPECT_EQ(b.size_bytes, std::optional<uint64_t>(2));
  EXPECT_EQ(b.extension, std::optional<std::string>("txt"));
  EXPECT_EQ(deep->entries[3].extension, std::nullopt);  // Notes2 has no "."

  // The snapshot covers every scanned entry in listing order.
  std::vector<std::pair<std::string, std::string>> stream;
  // Rebuilds the digest input from the returned entries. This works only because the whole listing
  // fits on one page; with more pages the answer would hold just part of what the digest covers.
  for (const auto& e : deep->entries) stream.emplace_back(e.path, e.entry_revision);
  EXPECT_EQ(deep->snapshot_revision, "tree:" + listing_snapshot_digest(stream));
}

TEST_F(Listing, WritesEveryKeyOfItsRecords) {
  v.file("a.md", "hello");
  // 1704067200 seconds after 1970 is midnight UTC on 1 January 2024, and the remaining 123000000
  // ns become the .123 in modified_at.
  v.set_mtime_ns("a.md", 1704067200123000000);
  auto r = list(VaultListRequest{});
  ASSERT_TRUE(r.ok());
  std::string json = records::to_json(*r);
  std::string rev = r->entries[0].entry_revision;
  // The full text fixes the key order and shows that an absent cursor is written as null, not left
  // out. The two revisions are spliced in from the result, so this comparison says nothing about
  // their values; the entry's revision is checked separately below.
  EXPECT_EQ(json, "{\"directory\":\".\",\"entries\":[{\"path\":\"a.md\",\"name\":\"a.md\",\"kind\":\"file\",\"entry_revision\":\"" +
                      rev + "\",\"extension\":\"md\",\"size_bytes\":5,\"modified_at\":\"2024-01-01T00:00:00.123Z\"}],"
                      "\"snapshot_revision\":\"" + r->snapshot_revision +
                      "\",\"next_cursor\":null,\"has_more\":false,\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\"}");
  // The separators are appended as single characters because a "\0" string literal would append
  // nothing. A path cannot contain a NUL byte, so neighbouring fields cannot run into each other
  // and give two entries the same input.
  std::string input = std::string("a.md") + '\0' + "file" + '\0' + "5" + '\0' + "1704067200123000000";
  EXPECT_EQ(rev, "entry:" + platform::sha256_hex(input));
}

TEST_F(Listing, LeavesOutHiddenPrivateAndLinkedEntries) {
  v.file(".env", "x");
  v.file(".git/config", "x");
  v.file("Private/secret.md", "s");
  v.file("Shared/a.md", "a");
  v.file("SARVOKETRA/crystals/c.md", "c");
  v.link("Linked", v.abs("Shared"));
  ctx.resident_roots = {v.root() + "/Private"};
  // Depth 5 is the largest allowed, so an entry absent from the answer was filtered out and not
  // merely too deep.
  auto r = list(req(".", 5));
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{"SARVOKETRA", "SARVOKETRA/crystals", "SARVOKETRA/crystals/c.md",
                                                    "Shared", "Shared/a.md"}));
  EXPECT_TRUE(list(req("SARVOKETRA/crystals")).ok());
  // Listing the parent silently skips such entries, but naming one as the directory is an error
  // with its own reason. Hidden, private, non-directory and linked targets each have a distinct
  // answer.
  EXPECT_EQ(outcome(list(req(".sarvoketra"))),
            "SovereignDataViolation: Hidden Vault paths are not exposed to this capability.");
  EXPECT_EQ(outcome(list(req("Private"))),
            "SovereignDataViolation: Private Vault paths are not exposed to shared-model capabilities.");
  EXPECT_EQ(outcome(list(req("Shared/a.md"))), "InvalidRequest: Requested Vault path is not a directory.");
  EXPECT_EQ(outcome(list(req("Linked"))),
            "InvalidRequest: Symbolic links are not available to AI Vault capabilities.");
}

TEST_F(Listing, RequestChecksComeFirstAndInOrder) {
  // Starts from a directory that does not exist. Any complaint about another field therefore
  // proves that the check ran before the path was looked up, and the unchanged request further
  // down shows the not-found answer they would otherwise get.
  auto with = [&](auto change) {
    VaultListRequest r;
    r.directory = "missing";
    change(r);
    return outcome(list(r));
  };
  EXPECT_EQ(with([](auto& r) { r.depth = 0; }), "InvalidRequest: List depth must be between 1 and 5.");
  // Two fields are wrong at once, and the depth is the one reported.
  EXPECT_EQ(with([](auto& r) { r.depth = 6; r.limit = 0; }), "InvalidRequest: List depth must be between 1 and 5.");
  EXPECT_EQ(with([](auto& r) { r.limit = 0; }), "InvalidRequest: List limit must be between 1 and 200.");
  EXPECT_EQ(with([](auto& r) { r.limit = 201; }), "InvalidRequest: List limit must be between 1 and 200.");
  EXPECT_EQ(with([](auto& r) { r.include = "Files"; }), "InvalidRequest: List include must be files, folders, or both.");
  EXPECT_EQ(with([](auto& r) { r.sort = "path_desc"; }), "InvalidRequest: Only deterministic path_asc sorting is supported.");
  // The 21 equal extensions are also duplicates, so this shows that the count is checked before
  // repetition.
  EXPECT_EQ(with([](auto& r) { r.extensions.assign(21, "md"); }), "InvalidRequest: At most 20 file extensions may be requested.");
  EXPECT_EQ(with([](auto& r) { r.extensions = {".md"}; }), "InvalidRequest: File extensions must be alphanumeric and omit the dot.");
  EXPECT_EQ(with([](auto& r) { r.extensions = {""}; }), "InvalidRequest: File extensions must be alphanumeric and omit the dot.");
  // Seventeen letters are all alphanumeric, so this refusal is about length although the text does
  // not say so.
  EXPECT_EQ(with([](auto& r) { r.extensions = {std::string(17, 'a')}; }),
            "InvalidRequest: File extensions must be alphanumeric and omit the dot.");
  // Duplicates are found without regard to case.
  EXPECT_EQ(with([](auto& r) { r.extensions = {"MD", "md"}; }), "InvalidRequest: Duplicate file extensions are not allowed.");
  EXPECT_EQ(with([](auto&) {}), "InvalidRequest: Vault path was not found.");
  EXPECT_EQ(with([](auto& r) { r.directory = "a/"; }), "InvalidRequest: Path contains an invalid component.");
  EXPECT_EQ(outcome(vault_list(platform::default_env(), VaultListRequest{}, v.root() + "/nope", ctx)),
            "AdapterError: The active Vault is unavailable.");
}

TEST_F(Listing, FiltersByKindAndExtension) {
  v.file("Note.md");
  v.file("NOTE2.Md");
  v.file("README");
  v.file("a.txt");
  v.dir("Folder");
  auto r = req();
  // The filter ignores case in both the request and the file name, and it applies to files only:
  // Folder stays in the answer. NOTE2.Md comes before Note.md because capital O sorts before small
  // o, and its extension is reported in lower case.
  r.extensions = {"MD"};
  auto both = list(r);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(paths_of(*both), (std::vector<std::string>{"Folder", "NOTE2.Md", "Note.md"}));
  EXPECT_EQ(both->entries[1].extension, std::optional<std::string>("md"));
  r.include = "files";
  EXPECT_EQ(paths_of(*list(r)), (std::vector<std::string>{"NOTE2.Md", "Note.md"}));
  r.include = "folders";
  EXPECT_EQ(paths_of(*list(r)), (std::vector<std::string>{"Folder"}));
}

TEST_F(Listing, RefusesNamesTheContractCannotCarry) {
  // The first name holds é as one code point, the second as e plus a combining accent, so both
  // normalise to the same name. They begin with a dot, which shows that collisions are detected
  // even among hidden entries. The filesystem must keep the two spellings apart for this to work.
  v.file("Mixed/.caf\xc3\xa9", "1");
  v.file("Mixed/.cafe\xcc\x81", "2");
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would otherwise become part of it.
  v.file("Ctl/a\x01" "b.md", "x");
  // The byte 0xFF never occurs in valid UTF-8.
  v.file("Bad/\xff.md", "x");
  EXPECT_EQ(outcome(list(req("Mixed"))), "InvalidRequest: Vault contains normalization-colliding entry names.");
  EXPECT_EQ(outcome(list(req("Ctl"))), "InvalidRequest: Vault entry name cannot be represented by the AI path contract.");
  EXPECT_EQ(outcome(list(req("Bad"))), "InvalidRequest: Vault entry name is not valid UTF-8.");
  // A decomposed name is listed in its NFC form.
  v.file("Nfd/cafe\xcc\x81.md", "x");
  auto nfd = list(req("Nfd"));
  ASSERT_TRUE(nfd.ok());
  EXPECT_EQ(nfd->entries[0].path, "Nfd/caf\xc3\xa9.md");
}

TEST_F(Listing, PagesWithCursorsThatGoStale) {
  // Zero-padded numbers make path order equal numeric order, so the entry at offset 100 is
  // f100.md. With the default limit of 100, the 250 files give pages of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.md", i);
    v.file(std::string("d/") + name, "x");
  }
  auto r = req("d");
  auto p1 = list(r);
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->entries.size(), 100u);
  ASSERT_TRUE(p1->next_cursor.has_value());
  EXPECT_EQ(p1->next_cursor->substr(p1->next_cursor->size() - 4), ".100");
  r.cursor = p1->next_cursor;
  auto p2 = list(r);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->entries.front().path, "d/f100.md");
  EXPECT_EQ(p2->next_cursor->substr(p2->next_cursor->size() - 4), ".200");
  r.cursor = p2->next_cursor;
  auto p3 = list(r);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3->entries.size(), 50u);
  EXPECT_FALSE(p3->has_more);
  EXPECT_EQ(p3->next_cursor, std::nullopt);

  // A different limit keeps the cursor valid; depth, include or extensions make it stale.
  auto again = req("d");
  again.cursor = p1->next_cursor;
  again.limit = 7;
  EXPECT_EQ(list(again)->entries.size(), 7u);
  const std::string stale = "InvalidRequest: Cursor is stale or belongs to another Vault listing.";
  auto changed = again;
  // Every entry in d is an .md file directly inside it, so none of these three changes would alter
  // the entries found. The cursor still goes stale because it is tied to the request's filters and
  // not just to their outcome.
  changed.depth = 2;
  EXPECT_EQ(outcome(list(changed)), stale);
  changed = again;
  changed.include = "files";
  EXPECT_EQ(outcome(list(changed)), stale);
  changed = again;
  changed.extensions = {"md"};
  EXPECT_EQ(outcome(list(changed)), stale);

  std::string cursor = *p1->next_cursor;
  // Everything up to and including the last dot, so a case can supply its own offset behind an
  // otherwise valid cursor.
  std::string prefix = cursor.substr(0, cursor.rfind('.') + 1);
  // An offset equal to the entry count is accepted, and 251 is one past it. The twenty nines do
  // not fit in 64 bits and count as malformed. A damaged or missing part before the offset counts
  // as stale instead. The last case swaps the character before the dot for a different one,
  // whatever it was.
  struct Case {
    std::string cursor;
    std::string expect;
  } cases[] = {
      {prefix + "+100", "ok"},
      {prefix + "250", "ok"},
      {prefix + "251", "InvalidRequest: Cursor offset is invalid."},
      {prefix + "abc", "InvalidRequest: Cursor is malformed."},
      {prefix + "-1", "InvalidRequest: Cursor is malformed."},
      {prefix + "", "InvalidRequest: Cursor is malformed."},
      {prefix + "99999999999999999999", "InvalidRequest: Cursor is malformed."},
      {prefix + "1.2", stale},
      {"v2" + cursor.substr(2), stale},
      {cursor.substr(0, cursor.rfind('.')), stale},
      {prefix.substr(0, prefix.size() - 2) + (prefix[prefix.size() - 2] == '0' ? "1" : "0") + ".100", stale},
  };
  for (const auto& c : cases) {
    auto q = req("d");
    q.cursor = c.cursor;
    auto got = list(q);
    EXPECT_EQ(outcome(got), c.expect) << c.cursor;
    // Offset 250 is the end of the listing, which gives an empty last page and no error.
    if (got && c.cursor == prefix + "250") {
      EXPECT_TRUE(got->entries.empty());
      EXPECT_FALSE(got->has_more);
    }
  }

  // Touching any scanned file makes the cursor stale.
  v.set_mtime_ns("d/f007.md", 1000);
  // f007.md belongs to the page already delivered, yet its new time changes its revision and so
  // the snapshot behind the cursor.
  r.cursor = p1->next_cursor;
  EXPECT_EQ(outcome(list(r)), stale);
}

TEST_F(Listing, BoundsTheScanAtTwentyThousandEntries) {
  // Each of the 20 folders counts as an entry along with its 999 files, so the tree sits exactly
  // on the limit and the extra file added later is the one that breaks it.
  for (int d = 0; d < 20; ++d) {
    v.dir("t" + std::to_string(d));
    for (int f = 0; f < 999; ++f) v.touch("t" + std::to_string(d) + "/" + std::to_string(f));
  }
  // 20 folders + 19980 files = 20000 visible entries; hidden and private ones do not count.
  v.file("t0/.hidden");
  v.file("Private/x");
  v.dir("Private");
  ctx.resident_roots = {v.root() + "/Private"};
  auto r = list(req(".", 2));
  ASSERT_TRUE(r.ok()) << outcome(r);
  v.touch("t19/extra");
  EXPECT_EQ(outcome(list(req(".", 2))), "InvalidRequest: Vault listing exceeds the bounded 20000-entry scan limit.");
  // A depth of 1 scans just the top level, so the limit applies to entries visited and not to the
  // size of the Vault.
  EXPECT_TRUE(list(req(".", 1)).ok());
}

TEST_F(Listing, TimesBefore1970) {
  v.file("old.md", "x");
  // Minus 86400 seconds, exactly one day before 1970.
  v.set_mtime_ns("old.md", -86400000000000LL);
  auto r = list(VaultListRequest{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->entries[0].modified_at, std::optional<std::string>("1969-12-31T00:00:00.000Z"));
  // The size is 1 and the time is 0: a time before 1970 enters the revision as zero, while
  // modified_at above still shows the real date.
  EXPECT_EQ(r->entries[0].entry_revision, entry_revision("old.md", EntryKind::File, {1, 0}));
}

}  // namespace
}  // namespace sv::vault_capabilities
