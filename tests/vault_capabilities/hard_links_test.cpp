// Hard links are links: a regular file with a second name (outside the Vault, in
// a private folder, or another shared note) is refused by every capability that
// reaches content, with the text a symbolic link in the path gets, and neither
// the private words nor the outside canary reach any answer. Listings still show it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tree_support.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/mutations.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_mutations.hpp"

namespace sv::vault_capabilities {
namespace {

using namespace testing_support;

// Compared as a whole string, so an answer that adds a path or any detail to this text fails the
// test.
constexpr const char* kLinkText = "InvalidRequest: Symbolic links are not available to AI Vault capabilities.";

// Flattens results of different types to text, so that one list can hold the answer of every
// capability and one loop can check them all.
template <class R>
std::string answer(const R& r) {
  return outcome(r);
}

// Reads at most 1 MiB. A failed read becomes a marker string, so a missing file shows up as a
// plain mismatch in the comparison instead of an empty result being dereferenced.
std::string bytes_of(const std::string& path) {
  auto r = platform::read_file(tenv(), path, 1 << 20);
  return r ? *r : "<unreadable>";
}

TEST(HardLinks, AreRefusedByEveryContentCapabilityAndStillListed) {
  FixtureVault v;
  v.file("Private/.sanctum", "{\"version\":1,\"id\":\"private-one\"}");
  v.file("Private/secret.md", "PRIVATE-CANARY words");
  v.file("Notes/a.md", "shared words");
  v.dir("Dest");
  const std::string outside = v.base() + "/outside.md";
  {
    std::FILE* f = std::fopen(outside.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("OUTSIDE-CANARY words", f);
    std::fclose(f);
  }
  // link() adds a second name for the same file, and afterwards neither name is the original. That
  // is why Notes/a.md is refused too once twin.md exists. Both names must be on one filesystem, or
  // link() fails and the assertion ends the test here.
  ASSERT_EQ(::link(outside.c_str(), v.abs("Notes/out.md").c_str()), 0);
  ASSERT_EQ(::link(v.abs("Private/secret.md").c_str(), v.abs("Notes/leak.md").c_str()), 0);
  ASSERT_EQ(::link(v.abs("Notes/a.md").c_str(), v.abs("Notes/twin.md").c_str()), 0);
  const ResidentRootsContext ctx{v.root(), {v.abs("Private")}};

  struct Case {
    const char* what;
    const char* path;
    const char* bytes;
  };
  const Case cases[] = {
      {"to a file outside the Vault", "Notes/out.md", "OUTSIDE-CANARY words"},
      {"to a file in a private folder", "Notes/leak.md", "PRIVATE-CANARY words"},
      {"between two shared notes", "Notes/twin.md", "shared words"},
      {"the other name of the shared pair", "Notes/a.md", "shared words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The revision is computed from the true bytes, so write, append and patch are given a
    // matching one. A refusal therefore cannot be put down to a stale revision.
    const std::string rev = format_sha256_revision(c.bytes);
    std::vector<std::pair<std::string, std::string>> answers;
    VaultReadRequest read;
    read.path = c.path;
    answers.emplace_back("read", answer(vault_read(tenv(), read, v.root(), ctx)));
    // Inspection is tried with both values of its last flag, since each could reach the content in
    // its own way.
    for (bool preview : {true, false}) {
      VaultRefInspectRequest inspect{c.path, true, preview};
      answers.emplace_back("inspect", answer(inspect_vault_evidence(tenv(), inspect, v.root(), ctx)));
    }
    answers.emplace_back("write", answer(vault_write(tenv(), {c.path, "new", "replace_existing", rev, {"master"}},
                                                     v.root(), ctx)));
    answers.emplace_back("append", answer(vault_append(tenv(), {c.path, " more", "append_existing", rev, {"master"}},
                                                       v.root(), ctx)));
    answers.emplace_back("patch",
                         answer(vault_patch(tenv(), {c.path, {{"words", "w", 1}}, rev, {"master"}}, v.root(), ctx)));
    answers.emplace_back("copy", answer(vault_copy(tenv(), copy_req(v, c.path, "Dest", ctx), v.root(), ctx)));
    answers.emplace_back("move", answer(vault_move(tenv(), move_req(v, c.path, "Dest", ctx), v.root(), ctx)));
    answers.emplace_back("rename", answer(vault_rename(tenv(), rename_req(v, c.path, "renamed.md"), v.root(), ctx)));
    // The answers are checked after all the calls, so one wrong capability is reported by name and
    // does not hide the others.
    for (const auto& [command, text] : answers) {
      EXPECT_EQ(text, kLinkText) << command;
      EXPECT_EQ(text.find("CANARY"), std::string::npos) << command;
    }
    // Read back through the same name after every mutation was tried. Equal bytes show that
    // nothing was written and also that move and rename left the name in place.
    EXPECT_EQ(bytes_of(v.abs(c.path)), c.bytes);
  }
  // Copy and move were each aimed at Dest once per case, so an empty folder proves that no refused
  // call left a partial result.
  EXPECT_EQ(names_in(v.abs("Dest")), std::vector<std::string>{});

  VaultListRequest list;
  list.directory = "Notes";
  auto listed = vault_list(tenv(), list, v.root(), ctx);
  ASSERT_TRUE(listed.ok()) << err_text(listed.error());
  std::vector<std::string> paths;
  for (const auto& e : listed->entries) paths.push_back(e.path);
  // Both names of the shared pair appear as separate entries. The listing neither merges them nor
  // drops the ones whose content is refused.
  EXPECT_EQ(paths, (std::vector<std::string>{"Notes/a.md", "Notes/leak.md", "Notes/out.md", "Notes/twin.md"}));
}

// A folder holding a hard-linked file is neither copied nor moved.
TEST(HardLinks, InsideAFolderStopCopyAndMove) {
  FixtureVault v;
  v.file("Box/inner.txt", "OUTSIDE-CANARY");
  v.dir("Dest");
  // Here the Vault file exists first and gains its second name outside, the reverse of the test
  // above. The outcome must not depend on which name was made first.
  ASSERT_EQ(::link(v.abs("Box/inner.txt").c_str(), (v.base() + "/outside.md").c_str()), 0);
  // With no private roots in the context, the refusals below can only come from the entry inside
  // Box.
  const ResidentRootsContext ctx{v.root(), {}};
  EXPECT_EQ(answer(vault_copy(tenv(), copy_req(v, "Box", "Dest", ctx), v.root(), ctx)),
            "InvalidRequest: Vault copy source contains an unsupported entry type.");
  EXPECT_EQ(answer(vault_move(tenv(), move_req(v, "Box", "Dest", ctx), v.root(), ctx)),
            "InvalidRequest: Vault move source subtree contains an unsupported entry type.");
  EXPECT_EQ(names_in(v.abs("Dest")), std::vector<std::string>{});
}

}  // namespace
}  // namespace sv::vault_capabilities
