// Write, append and patch on a real fixture Vault: their refusals in check order,
// limits at and past each bound, revision binding, Markdown and portable-name
// clashes, hidden and system-managed targets, concurrent appends, and I/O faults
// through the platform seam.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/fault_env.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

// Tests without injected faults call straight through to this environment. The fault test wraps
// the same one, so calls it does not make fail still reach the real file system.
platform::Env& env() { return platform::default_env(); }

// Any failure to read gives "<absent>", not just a missing file, and the fault table compares
// against that text. The cap of 1 << 26 bytes (64 MiB) lies well above the 16 MiB limit on mutable
// files, so the large files used here are still read whole.
std::string read(const FixtureVault& v, const std::string& rel) {
  auto r = platform::read_file(env(), v.abs(rel), 1u << 26);
  return r ? *r : std::string("<absent>");
}

// Names in a folder that do not begin with "." (what a person would see).
std::vector<std::string> visible(const FixtureVault& v, const std::string& rel) {
  // A folder that cannot be opened or listed gives an empty list, the same as an empty folder.
  // Expectations should therefore name at least one entry, or a mistyped path would pass.
  std::vector<std::string> out;
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = env().open(platform::kCwd, v.abs(rel), flags);
  if (!fd) return out;
  auto listing = env().list_dir(fd->get());
  if (!listing) return out;
  for (const auto& e : *listing) {
    if (e.name.front() != '.') out.push_back(e.name);
  }
  // Directory order is up to the file system, so the names are sorted before being compared with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}
// Unlike visible(), this keeps names that begin with a dot. Staged files carry ".sarvoketra-" in
// their names and the writer lock has a dot folder, so checks for leftovers have to use this one.
std::vector<std::string> all_names(const FixtureVault& v, const std::string& rel) {
  std::vector<std::string> out;
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = env().open(platform::kCwd, v.abs(rel), flags);
  if (!fd) return out;
  auto listing = env().list_dir(fd->get());
  if (!listing) return out;
  for (const auto& e : *listing) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The last argument is the namespace the caller expects, which the call compares with its own
// classification of the path. "master" fits paths outside the resident roots of the context; a
// path under such a root needs "sanctum".
VaultWriteRequest write_req(std::string path, std::string content, std::string op = "create_new",
                            std::optional<std::string> rev = std::nullopt, std::string ns = "master") {
  return VaultWriteRequest{std::move(path), std::move(content), std::move(op), std::move(rev), {std::move(ns)}};
}
// The defaults alone make a request that is refused, because append_existing needs a revision. The
// "no revision" row relies on this, so a default revision here would break it.
VaultAppendRequest append_req(std::string path, std::string content, std::string op = "append_existing",
                              std::optional<std::string> rev = std::nullopt, std::string ns = "master") {
  return VaultAppendRequest{std::move(path), std::move(content), std::move(op), std::move(rev), {std::move(ns)}};
}
// Only an occurrence count of 1 is accepted; the parameter exists so that a row can ask for 2 and
// see the refusal.
VaultPatchHunk hunk(std::string o, std::string n, uint64_t occ = 1) { return {std::move(o), std::move(n), occ}; }

// Well formed, with the prefix and 64 lowercase hex digits, so it passes the format check and lets
// a row reach the later ones: missing target, extension, size or revision mismatch.
const std::string kZeroRev = "sha256:" + std::string(64, '0');

TEST(VaultWrite, RefusalsInCheckOrder) {
  // One fixture serves all rows, since each row must be refused and so leaves the Vault as it was
  // for the next. A row that breaks several rules at once shows by its message which check runs
  // first.
  FixtureVault v;
  v.file("Notes/a.md", "alpha");
  // Its name differs from notes.md only in letter case and lies in another folder, so creating
  // Notes/notes.md can only clash through the Vault-wide Markdown check.
  v.file("Elsewhere/Notes.md", "x");
  // A .txt name clashes within its own folder, so Case/notes.txt gets the portable-key message and
  // not the one about Markdown documents.
  v.file("Case/Notes.txt", "x");
  // A folder with an allowed extension passes the extension check, which leaves its type as the
  // reason for the refusal.
  v.dir("Dir.md");
  const std::string rev_a = format_sha256_revision("alpha");
  // Private is a resident root, so a request that declares "master" for a path below it
  // contradicts the local classification.
  ResidentRootsContext ctx{v.root(), {v.abs("Private")}};
  v.dir("Private");
  struct Case {
    const char* what;
    VaultWriteRequest req;
    std::string expected;
  };
  // One byte past the limit: 4 MiB is 4,194,304 bytes, so this holds 4,194,305. Its row also names
  // an unknown operation, and getting the size message proves that size is checked before the
  // operation.
  const std::string big(kWriteContentLimit + 1, 'x');
  // The revision rows each break one property: 64 digits but in upper case, then lower-case digits
  // but only 63 of them. The rows with kZeroRev are well formed, so they get as far as looking up
  // the target: Notes/b.md is missing, while Notes/a.md exists with other content.
  std::vector<Case> cases = {
      {"size wins over an unknown operation", write_req("a.md", big, "frobnicate"),
       "InvalidRequest: Vault write content exceeds the 4 MiB UTF-8 byte limit."},
      {"create with revision", write_req("n.md", "x", "create_new", rev_a),
       "InvalidRequest: create_new requires expected_revision to be null."},
      {"replace without revision", write_req("Notes/a.md", "x", "replace_existing"),
       "InvalidRequest: replace_existing requires expected_revision."},
      {"upper-case revision", write_req("Notes/a.md", "x", "replace_existing", "sha256:" + std::string(64, 'A')),
       "InvalidRequest: Expected revision must use sha256:<64 lowercase hex>."},
      {"short revision", write_req("Notes/a.md", "x", "replace_existing", "sha256:" + std::string(63, '0')),
       "InvalidRequest: Expected revision must use sha256:<64 lowercase hex>."},
      {"operation case", write_req("n.md", "x", "Create_New"),
       "InvalidRequest: Vault write operation must be create_new or replace_existing."},
      {"hidden", write_req(".hidden/n.md", "x"),
       "SovereignDataViolation: Hidden Vault paths are not available to AI write capabilities."},
      {"system-managed", write_req("SARVOKETRA/history/n.md", "x"),
       "SovereignDataViolation: System-managed Vault paths are not available to this capability."},
      {"log extension", write_req("run.log", "x"), "InvalidRequest: Vault write path has an unsupported file extension."},
      {"no extension", write_req("README", "x"), "InvalidRequest: Vault write requires an allowed text extension."},
      {"namespace mismatch", write_req("Private/n.md", "x"),
       "SovereignDataViolation: Caller namespace expectation does not match the authoritative local classification."},
      {"missing parent", write_req("Nope/n.md", "x"), "InvalidRequest: Vault path was not found."},
      {"folder target", write_req("Dir.md", "x"), "InvalidRequest: Vault write target is not a regular file."},
      {"create over file", write_req("Notes/a.md", "x"), "InvalidRequest: create_new target already exists."},
      {"Markdown name elsewhere", write_req("Notes/notes.md", "x"),
       "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault."},
      {"portable-key clash in folder", write_req("Case/notes.txt", "x"),
       "InvalidRequest: Vault target already exists or cannot be created."},
      {"replace missing", write_req("Notes/b.md", "x", "replace_existing", kZeroRev),
       "InvalidRequest: replace_existing target was not found."},
      {"replace wrong revision", write_req("Notes/a.md", "x", "replace_existing", kZeroRev),
       "InvalidRequest: Vault target revision does not match expected_revision."},
  };
  for (const auto& c : cases) {
    auto r = vault_write(env(), c.req, v.root(), ctx);
    EXPECT_EQ(outcome(r), c.expected) << c.what;
  }
  // The refusals must leave no trace. The old text is intact, no notes.txt stands beside
  // Notes.txt, and the full listing of Notes, dot names included, shows no staged file.
  EXPECT_EQ(read(v, "Notes/a.md"), "alpha");
  EXPECT_EQ(visible(v, "Case"), std::vector<std::string>{"Notes.txt"});
  EXPECT_EQ(all_names(v, "Notes"), std::vector<std::string>{"a.md"});
}

TEST(VaultWrite, CreatesAndReplacesWithExactResults) {
  FixtureVault v;
  v.dir("Notes");
  v.dir("Private");
  ResidentRootsContext ctx{v.root(), {v.abs("Private")}};
  // Empty content is a valid write and gives a file of zero bytes, whereas an append refuses empty
  // content.
  auto created = vault_write(env(), write_req("Notes/empty.md", ""), v.root(), ctx);
  ASSERT_TRUE(created.ok()) << outcome(created);
  // The whole JSON text is compared, which pins the field order, the null previous_revision of a
  // create and the false index_reconciled, not just the values.
  EXPECT_EQ(records::to_json(*created),
            "{\"path\":\"Notes/empty.md\",\"disposition\":\"created\",\"previous_revision\":null,\"new_revision\":"
            "\"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"bytes_written\":0,"
            "\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\",\"index_reconciled\":false}");
  EXPECT_EQ(read(v, "Notes/empty.md"), "");

  // Exactly at the limit and accepted; together with the refused row of one byte more, this fixes
  // the bound as inclusive.
  const std::string exact(kWriteContentLimit, 'y');
  auto full = vault_write(env(), write_req("Notes/full.txt", exact), v.root(), ctx);
  ASSERT_TRUE(full.ok()) << outcome(full);
  EXPECT_EQ(full->bytes_written, kWriteContentLimit);

  // Below the resident root the caller has to declare "sanctum". The result then carries
  // "sovereign_only" where paths outside the root carry "cloud_eligible".
  auto secret = vault_write(env(), write_req("Private/s.md", "s", "create_new", std::nullopt, "sanctum"), v.root(), ctx);
  ASSERT_TRUE(secret.ok()) << outcome(secret);
  EXPECT_EQ(secret->egress_policy, "sovereign_only");

  // 0604 is a mode that file creation is unlikely to give by itself, so a replacement that kept
  // its own default permissions would show up in the check below.
  ASSERT_EQ(::chmod(v.abs("Notes/empty.md").c_str(), 0604), 0);
  const std::string rev = created->new_revision;
  // The revision returned by the create is what binds the replacement: it is accepted only while
  // the file still has the content that revision was computed from.
  auto replaced = vault_write(env(), write_req("Notes/empty.md", "new", "replace_existing", rev), v.root(), ctx);
  ASSERT_TRUE(replaced.ok()) << outcome(replaced);
  EXPECT_EQ(replaced->disposition, "replaced");
  EXPECT_EQ(replaced->previous_revision, rev);
  EXPECT_EQ(replaced->new_revision, format_sha256_revision("new"));
  EXPECT_EQ(read(v, "Notes/empty.md"), "new");
  auto st = env().stat(platform::kCwd, v.abs("Notes/empty.md"), false);
  EXPECT_EQ(st->mode & 07777, 0604u) << "the replacement keeps the target's permissions";

  // The same revision is stale by now, because the file holds "new". Reusing it must be refused,
  // or a caller could overwrite a change it has not seen.
  auto again = vault_write(env(), write_req("Notes/empty.md", "newer", "replace_existing", rev), v.root(), ctx);
  EXPECT_EQ(outcome(again), "InvalidRequest: Vault target revision does not match expected_revision.");
  // The exact list, dot names included, also shows that neither the successful replacement nor the
  // refused one left a staged file.
  EXPECT_EQ(all_names(v, "Notes"), (std::vector<std::string>{"empty.md", "full.txt"}));
}

TEST(VaultAppend, LimitsJoinsAndRefusals) {
  FixtureVault v;
  v.file("a.txt", "a");
  // The bytes 0xff and 0xfe never occur in UTF-8. The file has an allowed name and its row passes
  // the right revision, so only its content can cause the refusal.
  v.file("bad.txt", std::string("\xff\xfe", 2));
  // Sixteen bytes short of the limit: 16,777,216 - 16 = 16,777,200. Appending 17 bytes gives one
  // too many and is refused, while the 16 bytes appended further down land exactly on the limit.
  v.file("big.txt", std::string(kMutableFileLimit - 16, 'b'));
  v.file("notes.json", "{}");
  ResidentRootsContext ctx{v.root(), {}};
  const std::string rev_a = format_sha256_revision("a");
  const std::string rev_big = format_sha256_revision(std::string(kMutableFileLimit - 16, 'b'));
  struct Case {
    const char* what;
    VaultAppendRequest req;
    std::string expected;
  };
  // Rows that aim at a late check pass everything before it. The 17-byte append carries the
  // correct revision, so only the size of the result is wrong; "A.txt" differs from the existing
  // "a.txt" in letter case alone, so it meets the portable-name check and not the plain "already
  // exists" one.
  std::vector<Case> cases = {
      {"empty", append_req("a.txt", ""), "InvalidRequest: Vault append content must be 1..=262144 UTF-8 bytes."},
      {"one past", append_req("a.txt", std::string(kAppendContentLimit + 1, 'x')),
       "InvalidRequest: Vault append content must be 1..=262144 UTF-8 bytes."},
      {"no revision", append_req("a.txt", "b"), "InvalidRequest: append_existing requires expected_revision."},
      {"bad revision", append_req("a.txt", "b", "append_existing", "sha256:xyz"),
       "InvalidRequest: Expected revision must use sha256:<64 lowercase hex>."},
      {"create with revision", append_req("n.txt", "b", "create_new", rev_a),
       "InvalidRequest: create_new requires expected_revision to be null."},
      {"operation", append_req("a.txt", "b", "replace_existing", rev_a),
       "InvalidRequest: Vault append operation must be create_new or append_existing."},
      {"json refused", append_req("notes.json", "b", "append_existing", kZeroRev),
       "InvalidRequest: Vault write path has an unsupported file extension."},
      {"missing", append_req("none.txt", "b", "append_existing", kZeroRev),
       "InvalidRequest: append_existing target was not found."},
      {"create over file", append_req("a.txt", "b", "create_new"), "InvalidRequest: create_new target already exists."},
      {"portable clash", append_req("A.txt", "b", "create_new"),
       "InvalidRequest: Vault target already exists or cannot be created."},
      {"17 past 16 MiB", append_req("big.txt", std::string(17, 'c'), "append_existing", rev_big),
       "InvalidRequest: Vault append result exceeds the 16 MiB limit."},
      {"not UTF-8 even with the right revision",
       append_req("bad.txt", "b", "append_existing", format_sha256_revision(std::string("\xff\xfe", 2))),
       "InvalidRequest: Vault append target is not valid UTF-8 text."},
      {"revision mismatch", append_req("a.txt", "b", "append_existing", kZeroRev),
       "InvalidRequest: Vault target revision does not match expected_revision."},
  };
  // Each row must be refused without touching its file, because rev_a and rev_big are used again
  // below and have to match still.
  for (const auto& c : cases) EXPECT_EQ(outcome(vault_append(env(), c.req, v.root(), ctx)), c.expected) << c.what;

  // The bytes are joined with nothing between them: "a" and "b" give "ab", so appended_bytes is 1
  // and total_bytes is 2. A caller who wants a line break has to send it.
  auto joined = vault_append(env(), append_req("a.txt", "b", "append_existing", rev_a), v.root(), ctx);
  ASSERT_TRUE(joined.ok()) << outcome(joined);
  EXPECT_EQ(read(v, "a.txt"), "ab");
  EXPECT_EQ(records::to_json(*joined),
            "{\"path\":\"a.txt\",\"disposition\":\"appended\",\"previous_revision\":\"" + rev_a +
                "\",\"new_revision\":\"" + format_sha256_revision("ab") +
                "\",\"appended_bytes\":1,\"total_bytes\":2,\"namespace\":\"master\",\"egress_policy\":"
                "\"cloud_eligible\",\"index_reconciled\":false}");
  // rev_a described the text "a", but the file now holds "ab", so a second append with it is
  // refused instead of stacking on content the caller has not seen.
  auto second = vault_append(env(), append_req("a.txt", "c", "append_existing", rev_a), v.root(), ctx);
  EXPECT_EQ(outcome(second), "InvalidRequest: Vault target revision does not match expected_revision.");

  auto exact = vault_append(env(), append_req("big.txt", std::string(16, 'c'), "append_existing", rev_big), v.root(), ctx);
  ASSERT_TRUE(exact.ok()) << outcome(exact);
  EXPECT_EQ(exact->total_bytes, kMutableFileLimit);
  // This covers two bounds at once: the content has exactly the 262,144 bytes allowed for one
  // append, and .log is accepted here although a write refuses that extension.
  auto most = vault_append(env(), append_req("run.log", std::string(kAppendContentLimit, 'l'), "create_new"), v.root(), ctx);
  ASSERT_TRUE(most.ok()) << outcome(most);
  auto one = vault_append(env(), append_req("one.md", "x", "create_new"), v.root(), ctx);
  ASSERT_TRUE(one.ok()) << outcome(one);
  EXPECT_EQ(one->total_bytes, 1u);
  EXPECT_EQ(one->appended_bytes, 1u);
  // Creating through append starts from no file, so there is no previous revision and the appended
  // bytes equal the total.
  EXPECT_FALSE(one->previous_revision.has_value());
}

TEST(VaultAppend, SixteenThreadsWithOneRevisionGiveOneSuccess) {
  FixtureVault v;
  v.file("log.txt", "start\n");
  ResidentRootsContext ctx{v.root(), {}};
  // All threads bind to this one revision. The first append to be published changes the content
  // and makes the revision stale for the other fifteen. That holds only if checking the revision
  // and publishing happen as one exclusive step; otherwise two threads could both pass the check
  // and one line would be lost.
  const std::string rev = format_sha256_revision("start\n");
  std::atomic<int> ok{0};
  std::atomic<int> mismatch{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value since the loop goes on changing it. The rest is captured by
    // reference, which is sound because the threads are joined before those objects go out of
    // scope.
    threads.emplace_back([&, i] {
      auto r = vault_append(env(), append_req("log.txt", "line " + std::to_string(i) + "\n", "append_existing", rev),
                            v.root(), ctx);
      // An error with any other message is counted nowhere, so the expectation of exactly 15
      // mismatches would fail and reveal it.
      if (r) ++ok;
      else if (r.error().message == "Vault target revision does not match expected_revision.") ++mismatch;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(mismatch.load(), 15);
  // Which thread wins is not determined, so only the start is checked. Searching backwards from
  // position 0 can match at the very beginning alone, which makes this a prefix test.
  EXPECT_EQ(read(v, "log.txt").rfind("start\nline ", 0), 0u);
  EXPECT_EQ(all_names(v, ""), (std::vector<std::string>{".sarvoketra", "log.txt"}));  // the writer lock's folder
}

TEST(ApplyPatchHunks, MatchingOrderingAndBounds) {
  struct Case {
    const char* what;
    std::string baseline;
    // Messages number the hunks from 1 in the order given here, whatever their positions in the
    // baseline.
    std::vector<VaultPatchHunk> hunks;
    std::string expected;  // the edited text, or "! <message>"
  };
  // Old and new text count together against the 1 MiB limit. Half of it on each side adds up to
  // exactly the limit and is accepted; one more byte of new text goes past it.
  const std::string half(kPatchHunkBytesLimit / 2, 'o');
  // The old text occurs in the baseline "abc", so a count refusal here comes from the number of
  // hunks and not from a failed match.
  std::vector<VaultPatchHunk> too_many(65, hunk("a", "b"));
  // Occurrences are counted even where they overlap: "aa" is found in "aaa" at 0 and at 1, so it
  // is ambiguous. Ranges may touch but not share a byte: in "abcd", "ab" covers 0 to 1 and "cd"
  // covers 2 to 3, giving "XY", while "bcd" covers 1 to 3 and collides with "ab" at byte 1. That
  // message names the hunk lying earlier in the text first, hence "2 and 1".
  std::vector<Case> cases = {
      {"no hunks", "abc", {}, "! Vault patch requires 1..=64 hunks."},
      {"65 hunks", "abc", too_many, "! Vault patch requires 1..=64 hunks."},
      {"overlapping occurrences", "aaa", {hunk("aa", "b")}, "! Patch hunk 1 old_text matched more than 1 occurrence."},
      {"occurrences 2", "abab", {hunk("ab", "x", 2)}, "! Patch hunk 1 expected_occurrences must be 1."},
      {"empty old", "abc", {hunk("a", "b"), hunk("", "x")}, "! Patch hunk 2 old_text must not be empty."},
      {"same text", "abc", {hunk("a", "a")}, "! Patch hunk 1 old_text and new_text must differ."},
      {"no occurrence", "abc", {hunk("z", "y")}, "! Patch hunk 1 old_text matched 0 occurrences."},
      {"touching", "abcd", {hunk("ab", "X"), hunk("cd", "Y")}, "XY"},
      {"sharing a byte, earlier named first", "abcd", {hunk("bcd", "Y"), hunk("ab", "X")},
       "! Patch hunks 2 and 1 overlap in the baseline snapshot."},
      {"reverse order", "one two three", {hunk("three", "3"), hunk("one", "1")}, "1 two 3"},
      {"deletion", "keep drop", {hunk(" drop", "")}, "keep"},
      {"never sees another's new text", "abc", {hunk("a", "zz"), hunk("zz", "q")},
       "! Patch hunk 2 old_text matched 0 occurrences."},
      {"1 MiB of hunk text exactly", "x" + half + "y", {hunk(half, std::string(half.size(), 'n'))},
       "x" + std::string(half.size(), 'n') + "y"},
      {"one byte past 1 MiB", "x" + half + "y", {hunk(half, std::string(half.size() + 1, 'n'))},
       "! Vault patch old_text and new_text exceed the 1 MiB UTF-8 byte limit."},
      {"result past 16 MiB", std::string(kMutableFileLimit - 10, 'a') + "#", {hunk("#", std::string(11, 'b'))},
       "! Vault patch result exceeds the 16 MiB UTF-8 byte limit."},
  };
  // The last row has a baseline of limit - 10 + 1 bytes, which is itself within bounds. Replacing
  // one byte by eleven gives limit - 9 - 1 + 11, one byte past the limit, so it is the result that
  // is measured.
  for (const auto& c : cases) {
    auto r = apply_patch_hunks(c.baseline, c.hunks);
    // The "! " prefix puts errors and edited text into one string form, so that a row cannot pass
    // by returning the wrong kind of result.
    std::string got = r ? *r : "! " + r.error().message;
    // Some rows carry megabytes of text. Comparing those as a bool keeps a failure from printing
    // both strings in full; the first 120 bytes are enough to recognise an error message.
    if (got.size() > 200 || c.expected.size() > 200) {
      EXPECT_TRUE(got == c.expected) << c.what << ": " << got.substr(0, 120);
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

TEST(VaultPatch, BindsToTheBaselineRevision) {
  FixtureVault v;
  v.file("doc.md", "alpha beta gamma");
  v.file("run.log", "x");
  ResidentRootsContext ctx{v.root(), {}};
  const std::string rev = format_sha256_revision("alpha beta gamma");
  // The parameter rev hides the outer one, so each call has to state the revision it binds to.
  auto req = [](std::string path, std::vector<VaultPatchHunk> hunks, std::string rev) {
    return VaultPatchRequest{std::move(path), std::move(hunks), std::move(rev), {"master"}};
  };
  // The hunk list is empty as well, so this message shows that the revision's form is checked
  // before the hunks are counted.
  EXPECT_EQ(outcome(vault_patch(env(), req("doc.md", {}, "sha256:XYZ"), v.root(), ctx)),
            "InvalidRequest: Expected revision must use sha256:<64 lowercase hex>.");
  // run.log exists and contains the old text, but the revision is wrong too. The extension is
  // therefore refused before the content is compared.
  EXPECT_EQ(outcome(vault_patch(env(), req("run.log", {hunk("x", "y")}, kZeroRev), v.root(), ctx)),
            "InvalidRequest: Vault write path has an unsupported file extension.");
  EXPECT_EQ(outcome(vault_patch(env(), req("none.md", {hunk("x", "y")}, kZeroRev), v.root(), ctx)),
            "InvalidRequest: Vault patch target was not found.");
  EXPECT_EQ(outcome(vault_patch(env(), req("doc.md", {}, kZeroRev), v.root(), ctx)),
            "InvalidRequest: Vault patch target revision does not match the bound source snapshot.")
      << "a wrong revision wins over an empty hunk list";
  EXPECT_EQ(outcome(vault_patch(env(), req("doc.md", {}, rev), v.root(), ctx)),
            "InvalidRequest: Vault patch requires 1..=64 hunks.");
  // The hunks are listed against their order in the text, and both are located in the baseline. Of
  // its 16 bytes, "alpha " takes away 6 and "gamma" to "g" takes away 4, which leaves the 6 bytes
  // "beta g" and a delta of -10.
  auto done = vault_patch(env(), req("doc.md", {hunk("gamma", "g"), hunk("alpha ", "")}, rev), v.root(), ctx);
  ASSERT_TRUE(done.ok()) << outcome(done);
  EXPECT_EQ(read(v, "doc.md"), "beta g");
  EXPECT_EQ(records::to_json(*done), "{\"path\":\"doc.md\",\"committed\":true,\"previous_revision\":\"" + rev +
                                     "\",\"new_revision\":\"" + format_sha256_revision("beta g") +
                                     "\",\"hunks_applied\":2,\"bytes_before\":16,\"bytes_after\":6,\"bytes_delta\":-10,"
                                     "\"namespace\":\"master\",\"egress_policy\":\"cloud_eligible\","
                                     "\"index_reconciled\":false}");
  // One byte over the limit, and the request passes a revision that does not match. Getting the
  // size message shows that the source is measured before its revision is compared.
  v.file("huge.md", std::string(kMutableFileLimit + 1, 'h'));
  EXPECT_EQ(outcome(vault_patch(env(), req("huge.md", {hunk("h", "i")}, kZeroRev), v.root(), ctx)),
            "InvalidRequest: Vault patch source exceeds the 16 MiB UTF-8 byte limit.");
}

// One injected failure per row: the fixed message, the target as it was, and no
// staged file left behind where the primitive promises to remove it.
TEST(VaultMutationFaults, SystemErrorsBecomeFixedMessages) {
  struct Case {
    const char* what;
    bool replace;
    platform::Op op;
    int err;
    // Number of matching calls let through before the failure. For Fsync, 0 hits the sync of the
    // staged file and 1 hits the sync of the folder, which comes after the rename.
    int skip;
    std::string expected;
    bool target_changed;  // the new bytes are visible (failure after the rename)
  };
  // Up to and including the rename, a failure leaves the target untouched and the message says
  // which step failed. Once the rename is done the new bytes are visible, so a failed folder sync
  // cannot be reported as a plain failure: its message warns against a blind retry and points to a
  // receipt.
  std::vector<Case> cases = {
      {"create: staged file not creatable", false, platform::Op::Open, EACCES, 0,
       "AdapterError: Vault temporary file cannot be created.", false},
      {"create: EIO at write", false, platform::Op::Write, EIO, 0, "AdapterError: Vault temporary write failed.", false},
      {"replace: ENOSPC at write", true, platform::Op::Write, ENOSPC, 0, "AdapterError: Vault temporary write failed.",
       false},
      {"create: EIO at fsync", false, platform::Op::Fsync, EIO, 0,
       "AdapterError: Vault temporary durability sync failed.", false},
      {"replace: ENOSPC at fsync", true, platform::Op::Fsync, ENOSPC, 0,
       "AdapterError: Vault temporary durability sync failed.", false},
      {"create: EIO at rename", false, platform::Op::Rename, EIO, 0,
       "AdapterError: Atomic no-overwrite Vault publication failed.", false},
      {"replace: ENOSPC at rename", true, platform::Op::Rename, ENOSPC, 0,
       "AdapterError: Atomic Vault replace failed: No space left on device (os error 28)", false},
      {"create: EIO at folder fsync", false, platform::Op::Fsync, EIO, 1,
       "AdapterError: Vault write reached its filesystem publication boundary, but final verification did not "
       "complete. Do not retry blindly; reconcile the supplied receipt.",
       true},
      {"replace: EIO at folder fsync", true, platform::Op::Fsync, EIO, 1,
       "AdapterError: Vault write reached its filesystem publication boundary, but final verification did not "
       "complete. Do not retry blindly; reconcile the supplied receipt.",
       true},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh Vault and a fresh fault environment, since some rows do change the
    // target and the call counts must start at zero.
    FixtureVault v;
    v.file("Notes/keep.md", "old");
    ResidentRootsContext ctx{v.root(), {}};
    platform::FaultEnv faults(env());
    // A write opens other things besides the staged file, so failing by call count could hit the
    // wrong open. Matching ".sarvoketra-" in the path picks out the staged file.
    if (c.op == platform::Op::Open) {
      faults.inject_path(c.op, c.err, ".sarvoketra-", c.skip);
    } else {
      faults.inject(c.op, c.err, c.skip);
    }
    auto req = c.replace ? write_req("Notes/keep.md", "new", "replace_existing", format_sha256_revision("old"))
                         : write_req("Notes/fresh.md", "new");
    auto r = vault_write(faults, req, v.root(), ctx);
    EXPECT_EQ(outcome(r), c.expected) << c.what;
    EXPECT_EQ(faults.calls(platform::Op::Link), 0) << c.what << ": publication renames, it never links";
    const std::string target = c.replace ? "Notes/keep.md" : "Notes/fresh.md";
    // A replaced file must still read "old" after an early failure, and a new one must not exist
    // at all; read() gives "<absent>" for that.
    const std::string before = c.replace ? "old" : "<absent>";
    EXPECT_EQ(read(v, target), c.target_changed ? "new" : before) << c.what;
    std::vector<std::string> names = all_names(v, "Notes");
    bool staged_left = std::any_of(names.begin(), names.end(),
                                   [](const std::string& n) { return n.find(".sarvoketra-") != std::string::npos; });
    bool may_leave = c.op == platform::Op::Rename && !c.replace;  // a failed no-overwrite rename keeps it
    EXPECT_EQ(staged_left, may_leave) << c.what;
    // Only failures after publication are expected to carry details. The second condition keeps
    // error() from being used on a success, which the check of the outcome above would already
    // have reported.
    if (c.target_changed && !r.ok()) {
      ASSERT_TRUE(r.error().details.has_value());
      // The receipt holds values that this check does not pin. The first 140 characters end at the
      // opening quote of the receipt key, so the cause, the commit state and the operation are
      // compared and nothing inside the receipt is.
      EXPECT_EQ(json::to_string(*r.error().details).substr(0, 140),
                std::string("{\"cause\":{\"error_code\":\"AdapterError\",\"message\":\"Vault folder durability sync "
                            "failed.\"},\"commit_state\":\"indeterminate\",\"operation\":\"write\",\"receipt\":{")
                    .substr(0, 140));
    }
  }
}

}  // namespace
}  // namespace sv::vault_capabilities
