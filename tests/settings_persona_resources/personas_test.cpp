// The five persona operations on a real Vault: the folder created on demand,
// create/read/overwrite/remove round trips, collisions, the listing order, the
// Vault check, bad entries on disk, and interference between identity looks.
#include <gtest/gtest.h>

#include <cerrno>

#include "persona_fixture.hpp"
#include "platform/fault_env.hpp"
#include "json/json.hpp"

namespace sv::settings_persona_resources {
namespace {

using namespace testing_support;
using platform::FaultEnv;
using platform::HookPoint;
using platform::Op;

// Each test gets its own Installation. `v_` is declared after `inst_` because its initialiser
// calls `inst_.vault()`, and members are built in the order they are declared. `file()` only joins
// a path inside the prompts folder; it does not create that folder.
class Personas : public ::testing::Test {
 protected:
  Installation inst_;
  PersonaVault v_ = inst_.vault("vault");
  std::string file(const std::string& n) const { return prompts(v_) + "/" + n; }
};

// With no prompts folder yet, read, overwrite and remove report the persona as missing instead of
// creating anything on the way. Listing is the call here that makes the folder, and it then
// returns an empty list rather than an error.
TEST_F(Personas, ListCreatesTheFolderReadsAndChangesDoNot) {
  EXPECT_EQ(outcome(persona_read(env(), v_, name("a"))), "persona-missing");
  EXPECT_EQ(outcome(persona_write_existing(env(), v_, name("a"), "x")), "persona-missing");
  EXPECT_EQ(outcome(persona_remove_existing(env(), v_, name("a"))), "persona-missing");
  EXPECT_FALSE(contents(v_.vault_root + "/SARVOKETRA").has_value());
  EXPECT_TRUE(names_in(v_.vault_root + "/SARVOKETRA").empty());

  auto list = persona_list(env(), v_);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(names_in(prompts(v_)).empty());
  // The folder exists now, but an overwrite still never creates.
  EXPECT_EQ(outcome(persona_write_existing(env(), v_, name("a"), "x")), "persona-missing");
  EXPECT_TRUE(names_in(prompts(v_)).empty());
}

TEST_F(Personas, CreateReadOverwriteRemove) {
  // The two contents are the edge cases of a byte-exact round trip: an empty file, and text with a
  // byte order mark, a CRLF and no final newline. Both rounds use the same name, so the second
  // create also shows that the removal really freed it.
  for (const std::string& content : {std::string(), std::string("\xEF\xBB\xBFline\r\nnext")}) {
    ASSERT_EQ(outcome(persona_create_exclusive(env(), v_, name("Writer"), content)), "ok");
    auto r = persona_read(env(), v_, name("Writer"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->name, "Writer");
    EXPECT_EQ(r->content, content);
    EXPECT_EQ(write_persona_resource(*r), "{\"name\":\"Writer\",\"content\":" + json::quote(content) + "}");

    ASSERT_EQ(outcome(persona_write_existing(env(), v_, name("Writer"), "new\n")), "ok");
    // The file is read directly here, not through persona_read, so the check does not depend on
    // the code under test agreeing with itself.
    EXPECT_EQ(contents(file("Writer.md")), "new\n");
    ASSERT_EQ(outcome(persona_remove_existing(env(), v_, name("Writer"))), "ok");
    EXPECT_TRUE(names_in(prompts(v_)).empty());  // no temporary file left either
  }
}

TEST_F(Personas, CreateRefusesCollisionsAndLeavesTheExistingFile) {
  ASSERT_EQ(outcome(persona_create_exclusive(env(), v_, name("Writer"), "one")), "ok");
  // The first name is an exact duplicate and the other two differ only in case. A file system that
  // tells case apart would accept `writer.md` beside `Writer.md`, so the refusal has to come from
  // comparing collision keys with the names already in the folder.
  for (const char* other : {"Writer", "writer", "WRITER"}) {
    EXPECT_EQ(outcome(persona_create_exclusive(env(), v_, name(other), "two")), "persona-name-collision") << other;
  }
  EXPECT_EQ(contents(file("Writer.md")), "one");
  // Other suffixes are not persona entries and collide with nothing in the scan.
  put(file("Editor.MD"), "x");
  put(file("Editor.txt"), "x");
  EXPECT_EQ(outcome(persona_create_exclusive(env(), v_, name("editor"), "e")), "ok");
  // This covers the three refused creations as well as the two that succeeded: none may leave its
  // staged file behind.
  EXPECT_EQ(temp_files_in(prompts(v_)).size(), 0u);
}

TEST_F(Personas, ListIsSortedByUtf8Bytes) {
  for (const char* n : {"b", "a", "C", "ab", "\xC3\xA9t\xC3\xA9", "A b", "_x"}) {
    ASSERT_EQ(outcome(persona_create_exclusive(env(), v_, name(n), n)), "ok") << n;
  }
  // Neither entry ends in `.md`, so the listing passes over them. A folder is an error only when
  // its name claims to be a persona, as `x.md` does in BadEntriesOnDiskFailTheScan.
  make_dir(file("folder"));
  put(file("notes.txt"), "x");
  auto list = persona_list(env(), v_);
  ASSERT_TRUE(list.ok());
  // Order follows the first differing byte: A is 0x41, C is 0x43, the underscore 0x5F, a is 0x61,
  // b is 0x62 and the accented name starts with 0xC3. Capitals therefore come before the
  // underscore, and "a" precedes "ab" because it is a prefix of it.
  EXPECT_EQ(*list, (std::vector<std::string>{"A b", "C", "_x", "a", "ab", "b", "\xC3\xA9t\xC3\xA9"}));
}

// One bad entry fails the whole scan instead of being skipped. Creation reports the same code as
// listing although the new name is unrelated, because it scans the folder for collisions before it
// publishes.
TEST_F(Personas, BadEntriesOnDiskFailTheScan) {
  struct Row {
    const char* what;
    std::function<void(const std::string& dir)> make;
    const char* code;
  };
  const Row rows[] = {
      {"folder named like a persona", [](const std::string& d) { make_dir(d + "/x.md"); }, "resource-non-regular"},
      {"FIFO named like a persona", [](const std::string& d) { make_fifo(d + "/x.md"); }, "resource-non-regular"},
      {"socket named like a persona", [](const std::string& d) { make_socket(d + "/x.md"); }, "resource-non-regular"},
      {"link named like a persona",
       [](const std::string& d) {
         // The link points to a sound regular file, so the refusal can only come from the entry
         // being a link. The target ends in `.txt` and so does not disturb the scan itself.
         put(d + "/real.txt", "x");
         make_link(d + "/real.txt", d + "/x.md");
       },
       "resource-symlink-forbidden"},
      {"double suffix", [](const std::string& d) { put(d + "/x.md.md", "x"); }, "invalid-persona-name"},
      {"stem ending in a full stop", [](const std::string& d) { put(d + "/notes..md", "x"); }, "invalid-persona-name"},
      {"leading space", [](const std::string& d) { put(d + "/ x.md", "x"); }, "invalid-persona-name"},
      {"name not UTF-8", [](const std::string& d) { put(d + "/\xFF.txt", "x"); }, "resource-io-failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Installation inst;
    PersonaVault v = inst.vault("vault");
    // This first listing creates the prompts folder that the row then puts its entry into, and
    // shows that the scan succeeds without it.
    ASSERT_TRUE(persona_list(env(), v).ok());
    r.make(prompts(v));
    EXPECT_EQ(outcome(persona_list(env(), v)), r.code);
    EXPECT_EQ(outcome(persona_create_exclusive(env(), v, name("new"), "n")), r.code);
  }
}

TEST_F(Personas, FoldersOnThePathMustBeRealFolders) {
  Installation inst;
  PersonaVault linked = inst.vault("linked");
  make_dir(inst.tmp() / "elsewhere");
  // The target is a real folder, so following the link would work. The listing must refuse it, and
  // the check below shows that no `system-prompts` folder was made on the other side.
  make_link(inst.tmp() / "elsewhere", linked.vault_root + "/SARVOKETRA");
  EXPECT_EQ(outcome(persona_list(env(), linked)), "resource-symlink-forbidden");
  EXPECT_TRUE(names_in(inst.tmp() / "elsewhere").empty());

  PersonaVault flat = inst.vault("flat");
  put(flat.vault_root + "/SARVOKETRA", "not a folder");
  EXPECT_EQ(outcome(persona_list(env(), flat)), "resource-root-invalid");
  // A regular file in the place of a folder is told apart from an absent folder: reading reports
  // an invalid root here, not a missing persona.
  EXPECT_EQ(outcome(persona_read(env(), flat, name("a"))), "resource-root-invalid");
}

TEST_F(Personas, WrongVaultIdTouchesNothing) {
  // "a" exists and "b" is free, so each call below would succeed under the right id. The stale id
  // is then the sole reason for the refusals.
  ASSERT_EQ(outcome(persona_create_exclusive(env(), v_, name("a"), "a")), "ok");
  PersonaVault stale = v_;
  stale.expected_vault_id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(outcome(persona_list(env(), stale)), "vault-context-stale");
  EXPECT_EQ(outcome(persona_read(env(), stale, name("a"))), "vault-context-stale");
  EXPECT_EQ(outcome(persona_create_exclusive(env(), stale, name("b"), "b")), "vault-context-stale");
  EXPECT_EQ(outcome(persona_write_existing(env(), stale, name("a"), "z")), "vault-context-stale");
  EXPECT_EQ(outcome(persona_remove_existing(env(), stale, name("a"))), "vault-context-stale");
  EXPECT_EQ(names_in(prompts(v_)), std::vector<std::string>{"a.md"});
  EXPECT_EQ(contents(file("a.md")), "a");
}

TEST_F(Personas, TextThatIsNotUtf8CanBeListedAndRemovedButNotRead) {
  ASSERT_TRUE(persona_list(env(), v_).ok());
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte (0x80 to 0xBF). Listing
  // and removal do not need the content as text, so such a file can still be seen and deleted.
  put(file("bin.md"), "\xC3\x28");
  auto list = persona_list(env(), v_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, std::vector<std::string>{"bin"});
  EXPECT_EQ(outcome(persona_read(env(), v_, name("bin"))), "resource-read-failed");
  EXPECT_EQ(outcome(persona_remove_existing(env(), v_, name("bin"))), "ok");
}

// Another writer replaces the file between the first and the second identity.
TEST_F(Personas, ReplacementBetweenIdentityLooksIsNoticed) {
  // The file is created once for both rounds. In the second round it already holds "theirs" and
  // the hook writes the same bytes again, so a comparison of content alone would miss that change;
  // the identity has to show it.
  ASSERT_EQ(outcome(persona_create_exclusive(env(), v_, name("p"), "mine")), "ok");
  for (const char* op : {"write", "remove"}) {
    SCOPED_TRACE(op);
    FaultEnv faults(env());
    int opens = 0;
    // The hook matches the bare name because the operations open the file relative to its folder.
    // Opens of other names, such as a staged file, are not counted, and the swap happens once,
    // right after the first look.
    faults.set_hook(Op::Open, HookPoint::After, [&](const std::string& p) {
      if (p == "p.md" && ++opens == 1) put(file("p.md"), "theirs");
    });
    auto r = std::string(op) == "write" ? persona_write_existing(faults, v_, name("p"), "new")
                                        : persona_remove_existing(faults, v_, name("p"));
    EXPECT_EQ(outcome(r), "resource-changed");
    // The other writer's file must be neither overwritten nor deleted, and the staged "new" has to
    // be cleaned up although it was not published.
    EXPECT_EQ(contents(file("p.md")), "theirs");
    EXPECT_TRUE(temp_files_in(prompts(v_)).empty());
  }
}

// The published file is not what was written: creation takes it back.
TEST_F(Personas, CreationRollsBackAReadBackMismatch) {
  ASSERT_TRUE(persona_list(env(), v_).ok());
  FaultEnv faults(env());
  int reads = 0;
  faults.set_hook(Op::Read, HookPoint::Before, [&](const std::string& p) {
    if (p != "p.md" || ++reads != 1) return;
    // The byte is appended through the plain env(), so this does not trigger the hook again. It is
    // the same file with longer content: the read-back that expected "body" meets "body!".
    auto f = env().open(platform::kCwd, file("p.md"), {platform::OpenMode::WriteOnly, false, false, false, true});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(env().write_all(f->get(), "!", 1).ok());
  });
  EXPECT_EQ(outcome(persona_create_exclusive(faults, v_, name("p"), "body")), "resource-changed");
  // The file changed under the read-back, so it is no longer the published one: left alone.
  EXPECT_EQ(contents(file("p.md")), "body!");

  // A mismatch that leaves the published file as it was is rolled back.
  ASSERT_EQ(outcome(persona_remove_existing(env(), v_, name("p"))), "ok");
  faults.clear();
  // The fault is tied to `q.md`, so staging and publication succeed and only the read-back fails.
  // The file is still the one just published, so creation may delete it, and it reports a failed
  // write although the failing call was a read.
  faults.inject_path(Op::Read, EIO, "q.md");
  EXPECT_EQ(outcome(persona_create_exclusive(faults, v_, name("q"), "body")), "resource-write-failed");
  EXPECT_TRUE(names_in(prompts(v_)).empty());
}

TEST_F(Personas, FailedStagingOrPublicationLeavesNoTemporaryFile) {
  ASSERT_EQ(outcome(persona_create_exclusive(env(), v_, name("p"), "old")), "ok");
  FaultEnv faults(env());
  // The faults strike at different stages: the two rename faults after the content is fully
  // staged, the write fault while it is being staged. EACCES keeps a code of its own, while EIO
  // and ENOSPC both become a write failure.
  faults.inject(Op::Rename, EIO);
  EXPECT_EQ(outcome(persona_write_existing(faults, v_, name("p"), "new")), "resource-write-failed");
  faults.inject(Op::Rename, EACCES);
  EXPECT_EQ(outcome(persona_create_exclusive(faults, v_, name("q"), "q")), "permission-denied");
  faults.inject(Op::Write, ENOSPC);
  EXPECT_EQ(outcome(persona_write_existing(faults, v_, name("p"), "new")), "resource-write-failed");
  EXPECT_EQ(names_in(prompts(v_)), std::vector<std::string>{"p.md"});
  // The old text survives because new content goes to a separate file first and reaches `p.md`
  // only by the rename.
  EXPECT_EQ(contents(file("p.md")), "old");
}

}  // namespace
}  // namespace sv::settings_persona_resources
