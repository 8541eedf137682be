/*
 * Pins down the text rules for Vault paths and names, working on strings alone without touching a
 * Vault on disk. Results are compared as text, "ok" or the error code with its message, so the
 * exact wording is part of what is fixed here. A path is split into components that join back to
 * the same text, while the stricter portable-name rules apply to one name at a time. Tables cover
 * the known edge cases, and a random run checks that no accepted path can climb out of its root.
 */
#include <gtest/gtest.h>

#include <random>

#include "vault_capabilities/path_contract.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities {
namespace {

using testing_support::outcome;

const std::string kNotNormalized = "InvalidRequest: Path must be a normalized Vault-relative POSIX path.";
const std::string kNotNfc = "InvalidRequest: Path must use Unicode NFC normalization.";
const std::string kBadComponent = "InvalidRequest: Path contains an invalid component.";
const std::string kNotPortable = "InvalidRequest: Name is not a portable single path component.";
const std::string kReserved = "InvalidRequest: Name is reserved by a supported platform.";

TEST(ValidateAiPath, AcceptsAndRefusesByTheContract) {
  // Some literals are split, as in "\x7f" "b", because a hex escape takes every hex digit that
  // follows and would swallow the b.
  struct Case {
    std::string path;
    bool allow_root;
    std::string expect;
  } cases[] = {
      {".", true, "ok"},
      {".", false, kBadComponent},
      {"", true, kNotNormalized},
      {"/", true, kNotNormalized},
      {"/a", false, kNotNormalized},
      {"a\\b", false, kNotNormalized},
      {"a//b", false, kNotNormalized},
      {"a/", false, kBadComponent},
      {"./a", false, kBadComponent},
      {"a/./b", false, kBadComponent},
      {"a/../b", false, kBadComponent},
      {"..", false, kBadComponent},
      {"a\tb", false, kNotNormalized},
      {"a\x7f" "b", false, kNotNormalized},
      {"a\xc2\x85" "b", false, kNotNormalized},   // U+0085
      {"a\xc2\xa0" "b", false, "ok"},             // U+00A0 is no control character
      {"cafe\xcc\x81.md", false, kNotNfc},        // e + combining acute
      {"caf\xc3\xa9.md", false, "ok"},
      {"Notes/a.md", false, "ok"},
      {".hidden/x", false, "ok"},                  // hidden paths are the capability's refusal
  };
  // The message shows which rule refused the path. A double slash fails the check on the whole
  // path, but a trailing slash fails as an invalid component, like "." and "..".
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_ai_path(c.path, c.allow_root)), c.expect) << c.path;
  }
  auto root = validate_ai_path(".", true);
  ASSERT_TRUE(root.ok());
  // The root is a success with no components, so callers must not take an empty list for a
  // failure.
  EXPECT_TRUE(root->empty());
  auto parts = validate_ai_path("a/b c/d.md", false);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, (Components{"a", "b c", "d.md"}));
}

// Whatever text comes in, an accepted path joined onto a root never leaves it:
// no component is empty, ".", ".." or holds a separator or control character.
TEST(ValidateAiPath, AcceptedPathsNeverLeaveTheRoot) {
  // The seed is fixed so that a failing path turns up again on the next run.
  std::mt19937 rng(20240501);
  // Whole pieces such as ".." and a decomposed accent are drawn as units, so that short random
  // paths hit the awkward cases often.
  const std::string alphabet[] = {"a", "b", ".", "..", "/", "\\", "\t", "\xc3\xa9", "e\xcc\x81", " ", "\x7f", ":"};
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    int len = 1 + static_cast<int>(rng() % 8);
    for (int j = 0; j < len; ++j) path += alphabet[rng() % std::size(alphabet)];
    auto r = validate_ai_path(path, (rng() & 1) != 0);
    if (!r) continue;
    ++accepted;
    for (const auto& c : *r) {
      ASSERT_FALSE(c.empty() || c == "." || c == "..") << path;
      ASSERT_EQ(c.find('/'), std::string::npos) << path;
      ASSERT_EQ(c.find('\\'), std::string::npos) << path;
      ASSERT_FALSE(has_control_character(c)) << path;
    }
    // Nothing is rewritten on the way: joining the components gives back the input exactly, with
    // "." standing for the root.
    ASSERT_EQ(join_vault_path(*r), r->empty() ? "." : path);
  }
  // Without this the loop could pass by refusing everything, since refused paths skip the checks.
  EXPECT_GT(accepted, 100);
}

TEST(PortableName, RefusesWhatSomePlatformCannotHold) {
  // 251 letters and ".txt" make 255 bytes, the longest name allowed; the case with one more "x" is
  // refused.
  std::string n255(251, 'a');
  n255 += ".txt";
  // Reserved names are matched in any letter case on the part before the first dot, so
  // "NUL.tar.gz" is refused while "console.md" passes. In "CON .txt" that part ends in a space and
  // no longer matches. The superscript three counts as a port digit, but 0 and 10 do not.
  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {"notes.md", "ok"},
      {" notes.md", "ok"},
      {n255, "ok"},
      {n255 + "x", kNotPortable},
      {std::string(126, '\xc3') , kNotPortable},  // not valid UTF-8
      {"", kNotPortable},
      {"   ", kNotPortable},
      {"\xe3\x80\x80", kNotPortable},  // ideographic space only
      {"..", kNotPortable},
      {".env", kNotPortable},
      {"a.", kNotPortable},
      {"a ", kNotPortable},
      {"a:b", kNotPortable},
      {"a\"b", kNotPortable},
      {"a*b", kNotPortable},
      {"a<b", kNotPortable},
      {"a|b", kNotPortable},
      {"a?b", kNotPortable},
      {"a\x01" "b", kNotPortable},
      {"cafe\xcc\x81.md", "InvalidRequest: Name must use Unicode NFC normalization."},
      {"aux", kReserved},
      {"Aux.md", kReserved},
      {"con", kReserved},
      {"Con.txt", kReserved},
      {"NUL.tar.gz", kReserved},
      {"com1.md", kReserved},
      {"LPT9.txt", kReserved},
      {"COM\xc2\xb3", kReserved},
      {"COM10", "ok"},
      {"LPT0.md", "ok"},
      {"COM", "ok"},
      {"console.md", "ok"},
      {"AUX-notes.md", "ok"},
      {"CON .txt", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_portable_name(c.name)), c.expect) << c.name;
  // A multi-byte name is measured in bytes: 127 two-byte characters plus ".m" is 256 bytes.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xc3\xa9";
  // 127 two-byte characters and one letter come to 255 bytes, which just fits.
  EXPECT_EQ(outcome(validate_portable_name(wide + "m")), "ok");
  EXPECT_EQ(outcome(validate_portable_name(wide + ".m")), kNotPortable);
}

TEST(PathVocabulary, SystemManagedRootsAreExactPrefixes) {
  for (const char* p : {"SARVOKETRA/crystals", "SARVOKETRA/crystals/a.md", ".sarvoketra_sys/foundry-recovery/x.json",
                        ".sarvoketra", "SARVOKETRA/chat-history/x"}) {
    EXPECT_TRUE(is_system_managed_path(p)) << p;
  }
  // The match is on whole components and exact case, so "crystals2" and "Crystals" both fall
  // outside, and so does the bare parent folder.
  for (const char* p : {"SARVOKETRA", "SARVOKETRA/crystals2/a.md", "SARVOKETRA/Crystals/a.md", ".sarvoketrax"}) {
    EXPECT_FALSE(is_system_managed_path(p)) << p;
  }
}

TEST(PathVocabulary, ExtensionsKeysAndReservedRoots) {
  for (const char* e : {"MD", "Json", "md", "htm", "yml"}) EXPECT_TRUE(is_allowed_text_extension(e)) << e;
  for (const char* e : {"markdown", "mdx", "", "log", "pdf"}) EXPECT_FALSE(is_allowed_text_extension(e)) << e;

  // A key is returned only for names ending in .md, in any letter case. The trailing space in
  // "Notes.md " is enough to give none.
  EXPECT_EQ(markdown_name_key("Plan.MD"), std::optional<std::string>("plan.md"));
  EXPECT_EQ(markdown_name_key("Notes.Md"), std::optional<std::string>("notes.md"));
  EXPECT_EQ(markdown_name_key("Notes.md "), std::nullopt);
  EXPECT_EQ(markdown_name_key("plan.mdx"), std::nullopt);
  EXPECT_EQ(markdown_name_key("plan.txt"), std::nullopt);
  // NFD and NFC spellings, and letter case, share one key; final sigma folds by context.
  EXPECT_EQ(portable_key("Cafe\xcc\x81.md"), portable_key("caf\xc3\xa9.MD"));
  EXPECT_EQ(portable_key("\xce\xa3\xce\xa3"), "\xcf\x83\xcf\x82");

  // Unlike the system-managed prefixes above, these roots are recognised in upper, lower and mixed
  // case, but only as whole names: an extra digit or trailing space makes a different name.
  EXPECT_TRUE(is_reserved_product_root("SARVOKETRA_prism"));
  EXPECT_TRUE(is_reserved_product_root(".SARVOKETRA"));
  EXPECT_TRUE(is_reserved_product_root("sarvoketra_audio"));
  EXPECT_FALSE(is_reserved_product_root("SARVOKETRA_Audio2"));
  EXPECT_FALSE(is_reserved_product_root("SARVOKETRA "));

  EXPECT_EQ(join_vault_path({}), ".");
  EXPECT_EQ(join_vault_path({"a", "b"}), "a/b");
  // With no components the result is the root followed by "/.", so it still names the root folder.
  EXPECT_EQ(resolve_relative_components("/v", {}), "/v/.");
  EXPECT_EQ(resolve_relative_components("/v", {"a", "b"}), "/v/a/b");
}

TEST(UniqueMoveName, NumbersBeforeTheExtensionWithinTheLengthLimit) {
  // The counter starts at 0 for the unchanged name and the number written is one higher, so 1
  // gives " 2" and 9 gives " 10". Only the last extension is split off, and a folder has none.
  // Dots and spaces at the end of the stem are dropped first, which turns "a. .md" into "a 2.md".
  struct Case {
    std::string name;
    EntryKind kind;
    uint32_t n;
    std::string expect;
  } cases[] = {
      {"Plan.md", EntryKind::File, 0, "Plan.md"},
      {"Plan.md", EntryKind::File, 1, "Plan 2.md"},
      {"Plan.md", EntryKind::File, 9, "Plan 10.md"},
      {"archive.tar.gz", EntryKind::File, 1, "archive.tar 2.gz"},
      {"Photos.2024", EntryKind::Folder, 1, "Photos.2024 2"},
      {"a. .md", EntryKind::File, 1, "a 2.md"},
  };
  for (const auto& c : cases) {
    auto r = unique_move_name(c.name, c.kind, c.n);
    ASSERT_TRUE(r.ok()) << c.name << " " << outcome(r);
    EXPECT_EQ(*r, c.expect);
  }
  // A long stem is cut at a character boundary so the whole name stays within 255 bytes.
  std::string stem;
  for (int i = 0; i < 125; ++i) stem += "\xc3\xa9";
  auto long_name = unique_move_name(stem + ".md", EntryKind::File, 1);
  ASSERT_TRUE(long_name.ok());
  EXPECT_LE(long_name->size(), 255u);
  EXPECT_EQ(long_name->substr(long_name->size() - 5), " 2.md");
  // A generated name must itself pass the portable rules, since it is meant to be used as a name.
  EXPECT_EQ(outcome(validate_portable_name(*long_name)), "ok");

  // The stem is a single space, so trimming leaves nothing to put the number after.
  EXPECT_EQ(outcome(unique_move_name(" .md", EntryKind::File, 1)),
            "InvalidRequest: Move name cannot be made unique within the portable length limit.");
  // The extension alone is 254 bytes. With its dot and " 2" that makes 257, over the limit before
  // any stem is added.
  EXPECT_EQ(outcome(unique_move_name("a." + std::string(254, 'x'), EntryKind::File, 1)),
            "InvalidRequest: Move name cannot be made unique.");
}

}  // namespace
}  // namespace sv::vault_capabilities
