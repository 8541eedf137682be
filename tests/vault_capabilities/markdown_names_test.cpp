/*
 * Checks how a requested Markdown file name is judged against the names already in use across the
 * whole Vault. Names are compared by a key that ignores case and Unicode composition, wherever the
 * files lie. With the fail policy a taken name is an error, and with create_unique the next free
 * number is added. Most tests go through resolve_markdown_name, while the later ones also call the
 * key scan and the name authority directly, to compare their answers and to reach the scan limit
 * cheaply.
 */
#include <gtest/gtest.h>

#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::FixtureVault;
using testing_support::outcome;

class MarkdownNames : public ::testing::Test {
 protected:
  // "<resolved> <disposition>" or the error.
  std::string resolve(const std::string& name, const std::string& policy,
                      std::optional<std::string> excluded = std::nullopt) {
    // Passes no list of resident roots, so in tests using this helper a folder is private only if
    // it carries a marker file.
    VaultMarkdownNameRequest r{name, std::move(excluded), policy};
    auto got = resolve_markdown_name(platform::default_env(), r, v.root());
    if (!got) return outcome(got);
    // The name must come back exactly as it was asked for, even when the resolved name has a
    // number added.
    EXPECT_EQ(got->requested_name, name);
    return got->resolved_name + " " + got->disposition;
  }
  FixtureVault v;
};

TEST_F(MarkdownNames, ResolvesAcrossTheWholeVault) {
  EXPECT_EQ(resolve("Weekly plan.md", "fail"), "Weekly plan.md available");
  // The match lies in another folder and differs in case, and the name still counts as taken.
  v.file("notes/weekly PLAN.md");
  const std::string taken = "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault.";
  EXPECT_EQ(resolve("Weekly plan.md", "fail"), taken);
  // Numbering starts at 2, and each candidate is checked by the same rule: once "Weekly Plan 2.MD"
  // exists elsewhere, the result moves on to 3.
  EXPECT_EQ(resolve("Weekly plan.md", "create_unique"), "Weekly plan 2.md created_unique");
  v.file("deep/er/Weekly Plan 2.MD");
  EXPECT_EQ(resolve("Weekly plan.md", "create_unique"), "Weekly plan 3.md created_unique");
  // NFD on disk collides with NFC requested.
  v.file("x/cafe\xcc\x81.md");
  EXPECT_EQ(resolve("Caf\xc3\xa9.md", "fail"), taken);
  // A folder named like a document takes no name.
  v.dir("Folder.md");
  EXPECT_EQ(resolve("folder.md", "fail"), "folder.md available");
}

TEST_F(MarkdownNames, ExclusionsHiddenPrivateAndLinks) {
  v.file("notes/a.md");
  v.file(".trash/Plan.md");
  v.file(".sarvoketra/Hidden.md");
  v.file("Private/Secret.md");
  v.file("outside/Linked.md");
  FixtureVault::mkdir(v.base() + "/away");
  {
    // The target sits beside the Vault, under the fixture's base folder, so the link to it leads
    // out of the tree.
    auto r = platform::write_file_atomic(platform::default_env(), v.base() + "/away/Far.md", "", true);
    ASSERT_TRUE(r.ok());
  }
  v.link("far", v.base() + "/away");
  v.link("l.md", v.abs("notes/a.md"));
  // The excluded path is the only real holder of the name, since l.md is a link and takes none.
  // Leaving it out frees the name, as when a document is checked against itself.
  EXPECT_EQ(resolve("A.md", "fail", "notes/a.md"), "A.md available");
  // Excluding a folder leaves out the files inside it as well.
  EXPECT_EQ(resolve("A.md", "fail", "notes"), "A.md available");
  EXPECT_EQ(resolve("plan.md", "fail"), "plan.md available");
  EXPECT_EQ(resolve("hidden.md", "fail"), "hidden.md available");
  EXPECT_EQ(resolve("far.md", "fail"), "far.md available");
  EXPECT_EQ(resolve("L.md", "fail"), "L.md available");
  // This folder has no marker and no resident root is passed, so despite its name it is an
  // ordinary folder and its file takes the name.
  EXPECT_EQ(resolve("secret.md", "fail"),
            "InvalidRequest: A Markdown document with this name already exists elsewhere in the Vault.");
  // An exclusion that does not exist is an error and is not ignored.
  EXPECT_EQ(resolve("A.md", "fail", "notes/missing.md"), "InvalidRequest: Vault path was not found.");
}

TEST_F(MarkdownNames, ANameOnlyAPrivateFolderHoldsIsFree) {
  // The marker is at the top of Sealed and the document one folder deeper, so privacy covers the
  // whole subtree.
  v.file("Sealed/.sanctum");
  v.file("Sealed/deep/Diary.md");
  v.file("Registered/Ledger.md");
  v.file("open/Plan.md");
  VaultMarkdownNameRequest diary{"diary.md", std::nullopt, "fail"};
  auto r = resolve_markdown_name(platform::default_env(), diary, v.root());
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(r->disposition, "available");
  // The answer carries no number. A number would reveal that the private folder holds a file of
  // that name.
  EXPECT_EQ(resolve("Diary.md", "create_unique"), "Diary.md available");
  // A resident root without a marker is private too; a public name is still taken.
  const std::vector<std::string> roots{v.abs("Registered")};
  // An empty second value means that a refusal is expected; otherwise it is the disposition to
  // match.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{{"ledger.md", "available"}, {"plan.md", ""}}) {
    VaultMarkdownNameRequest q{name, std::nullopt, "fail"};
    auto got = resolve_markdown_name(platform::default_env(), q, v.root(), &roots);
    if (want.empty()) EXPECT_FALSE(got.ok()) << name;
    else EXPECT_EQ(got.ok() ? got->disposition : outcome(got), want) << name;
  }
}

TEST_F(MarkdownNames, RequestChecksInOrder) {
  // Rows with two faults fix the order of the checks: "notes/a.md" with the policy FAIL is
  // reported for its name, not its policy. The first row shows that the extension may be in any
  // case and is returned unchanged.
  struct Case {
    std::string name, policy, expect;
  } cases[] = {
      {"notes.MD", "fail", "notes.MD available"},
      {"notes.markdown", "fail", "InvalidRequest: The shared Markdown name authority accepts .md documents only."},
      {"a.txt", "fail", "InvalidRequest: The shared Markdown name authority accepts .md documents only."},
      {"notes/a.md", "fail", "InvalidRequest: Name is not a portable single path component."},
      {"notes/a.md", "FAIL", "InvalidRequest: Name is not a portable single path component."},
      {"cafe\xcc\x81.md", "fail", "InvalidRequest: Name must use Unicode NFC normalization."},
      {"con.md", "fail", "InvalidRequest: Name is reserved by a supported platform."},
      {"a.md", "Fail", "InvalidRequest: Markdown conflict_policy must be fail or create_unique."},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name, c.policy), c.expect) << c.name;
  v.file(" .md");
  EXPECT_EQ(resolve(" .md", "create_unique"),
            "InvalidRequest: Move name cannot be made unique within the portable length limit.");
  VaultMarkdownNameRequest r{"a.md", std::nullopt, "fail"};
  EXPECT_EQ(outcome(resolve_markdown_name(platform::default_env(), r, v.root() + "/gone")),
            "AdapterError: The active Vault is unavailable.");
}

TEST_F(MarkdownNames, FailPolicyAgreesWithTheFullKeySet) {
  // The fail policy checks one key during the scan; every answer must match
  // membership in the full set of keys, for ASCII and non-ASCII names alike.
  const char* on_disk[] = {"a/Note.MD", "a/b/caf\xc3\xa9.md", "c/\xc3\x89T\xc3\x89.md", "c/\xe2\x84\xaa.md",
                           "c/x.md.txt", "d/\xc4\xb0stanbul.md", "d/plain.mdx", "e/NFD e\xcc\x81.md"};
  for (const char* f : on_disk) v.file(f);
  const char* requested[] = {"note.md",        "NOTE.md",        "Caf\xc3\xa9.md", "CAF\xc3\x89.md",
                             "\xc3\xa9t\xc3\xa9.md", "k.md", "K.md", "x.md", "i\xcc\x87stanbul.md",
                             "plain.md",       "nfd \xc3\xa9.md", "NFD \xc3\x89.MD", "fresh.md"};
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  auto keys = collect_markdown_keys(env, *root, std::nullopt);
  ASSERT_TRUE(keys.ok()) << outcome(keys);
  int taken = 0;
  for (const char* name : requested) {
    // The full key set serves as the reference answer, and the authority must refuse exactly the
    // names whose key is in it.
    const bool in_set = keys->count(*markdown_name_key(name)) != 0;
    taken += in_set;
    auto got = markdown_name_authority(env, *root, name, std::nullopt, "fail");
    EXPECT_EQ(!got.ok(), in_set) << name << ": " << outcome(got);
  }
  // Without this count the loop would also pass if both sides wrongly found nothing. Ten of the
  // thirteen names are taken.
  EXPECT_EQ(taken, 10);
}

TEST_F(MarkdownNames, BoundsTheScanAtOneHundredThousandEntries) {
  // The bound is a parameter of the scan so the edge is tested on a small tree.
  v.dir("a");
  // The folder and its nine files make ten entries, while .git and its content are not counted.
  for (int i = 0; i < 9; ++i) v.touch("a/" + std::to_string(i) + ".md");
  v.dir(".git");
  v.touch(".git/x.md");
  auto& env = platform::default_env();
  auto root = resolve_active_vault_root(env, v.root());
  ASSERT_TRUE(root.ok());
  auto at = collect_markdown_keys(env, *root, std::nullopt, 10);
  ASSERT_TRUE(at.ok()) << outcome(at);
  // The folder counts towards the limit but adds no key, hence nine keys from ten entries.
  EXPECT_EQ(at->size(), 9u);
  // The message names the production limit even when a smaller one is passed in.
  EXPECT_EQ(outcome(collect_markdown_keys(env, *root, std::nullopt, 9)),
            "InvalidRequest: Vault Markdown namespace exceeds the bounded 100000-entry limit.");
  // The excluded entry still counts.
  EXPECT_FALSE(collect_markdown_keys(env, *root, root->path + "/a/0.md", 9).ok());
  // Exclusion removes a key but not an entry: with the limit at 10 the scan passes and yields
  // eight keys. The scan takes the excluded path in absolute form, unlike the relative one in a
  // request.
  EXPECT_EQ(collect_markdown_keys(env, *root, root->path + "/a/0.md", 10)->size(), 8u);
}

TEST_F(MarkdownNames, RealBoundOfOneHundredThousand) {
  // None of these files is Markdown, so the limit counts every visible entry and not just the
  // documents that take a name.
  for (int d = 0; d < 100; ++d) {
    v.dir("d" + std::to_string(d));
    for (int f = 0; f < 999; ++f) v.touch("d" + std::to_string(d) + "/" + std::to_string(f));
  }
  EXPECT_EQ(resolve("x.md", "fail"), "x.md available");  // 100 + 99900 = 100000 entries
  v.touch("one-more");
  EXPECT_EQ(resolve("x.md", "fail"), "InvalidRequest: Vault Markdown namespace exceeds the bounded 100000-entry limit.");
}

}  // namespace
}  // namespace sv::vault_capabilities
