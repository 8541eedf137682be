/*
 * Checks the rules that work on path text, the JSON form of capability errors, the mapping from
 * resolver texts to media error codes, and when durable_rename may replace a file. Only the rename
 * test touches the disk; the others work on strings, so folders such as /Vault need not exist. The
 * root matching cases run through both the list and the PathSet form, which must give the same
 * answer.
 */
#include <gtest/gtest.h>

#include "facet_foundation/paths.hpp"
#include "facet_foundation/vault_paths.hpp"
#include "filesystem_durability/durable_rename.hpp"
#include "platform/fixture.hpp"
#include "records/shared.hpp"

namespace sv {
namespace {

// A ".." with nothing left to remove is dropped: "a/../../b" loses a to the first one, the second
// has no effect, and "b" remains. Backslashes count as ordinary characters and non-ASCII bytes
// pass through unchanged.
TEST(LexicalPaths, NormalizesByTextAlone) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Vault/./a/../b/", "/Vault/b"}, {"/../x", "/x"},          {"../../a", "a"},
      {"a/../../b", "b"},               {"//a//b", "/a/b"},       {"/", "/"},
      {"", ""},                         {"a/..", ""},             {"/a/b/../..", "/"},
      {"a\\b/./c", "a\\b/c"},           {"/V/Caf\xC3\xA9", "/V/Caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::normalize_for_comparison(c.in), c.out) << c.in;
}

// Relative paths are taken from /Vault, so "notes/private/x.md" becomes /Vault/notes/private/x.md.
// That lies in /Vault/notes/private but not in /Vault/notes/priv, which shares only part of a
// component. Case matters, and no roots means nothing is within.
TEST(LexicalPaths, WithinRootsMatchesWholeComponents) {
  struct Case {
    const char* path;
    std::vector<std::string> roots;
    bool within;
  } cases[] = {
      {"notes/private/x.md", {"/Vault/notes/private"}, true},
      {"notes/private/x.md", {"/Vault/notes/priv"}, false},
      {"notes/private", {"/Vault/notes/private"}, true},
      {"notes/../private/x", {"/Vault/private"}, true},
      {"/Vault/private/x", {"/Vault/Private"}, false},
      {"/Vault/Private/x", {"/Vault/Private/"}, true},
      {"/Elsewhere/x", {"/Vault/private"}, false},
      {"notes\\private/x", {"/Vault/notes"}, false},
      {"notes\\private/x", {"/Vault/notes\\private"}, true},
      {"notes\\private/x", {"/Vault/notes/private"}, false},
      {"anything", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within_roots(c.path, "/Vault", c.roots), c.within) << c.path;
    PathSet set;
    // The set receives normalized roots, so "/Vault/Private/" goes in without its final slash,
    // while the list form above is given the raw text.
    for (const auto& r : c.roots) set.insert(platform::normalize_for_comparison(r));
    EXPECT_EQ(path_within_roots(c.path, "/Vault", set), c.within) << c.path;
  }
}

TEST(CapabilityErrors, WriteDetailsOnlyWhenPresent) {
  EXPECT_EQ(adapter_error("x").to_json(), R"({"error_code":"AdapterError","message":"x"})");
  EXPECT_EQ(invalid_request_error("y").error_code, "InvalidRequest");
  CapabilityError e = sovereign_data_violation_error("z");
  e.details = json::Value::object();
  e.details->add("k", json::Value::uinteger(1));
  EXPECT_EQ(e.to_json(), R"({"error_code":"SovereignDataViolation","message":"z","details":{"k":1}})");
}

// Inspection failures share one prefix, so the system error at the end decides: os error 13
// becomes permission denied, os error 5 an I/O failure.
TEST(VaultPathRejection, MapsEveryResolverText) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"FACET_VAULT_AUTHORITY_INVALID", "FACET_MEDIA_IO_FAILED"},
      {"FACET_VAULT_AUTHORITY_REVOKED", "FACET_MEDIA_IO_FAILED"},
      {"VAULT_PATH_NOT_FOUND: vaultRelativePath", "FACET_MEDIA_NOT_FOUND"},
      {"VAULT_PATH_NOT_RELATIVE: vaultRelativePath", "FACET_MEDIA_PATH_REJECTED"},
      {"VAULT_PATH_TRAVERSAL: vaultRelativePath", "FACET_MEDIA_PATH_REJECTED"},
      {"VAULT_PATH_SYMLINK_BREAKOUT: x", "FACET_MEDIA_PATH_REJECTED"},
      {"VAULT_PATH_OUTSIDE_AUTHORITY: finalVaultRelativePath", "FACET_MEDIA_PATH_REJECTED"},
      {"VAULT_PATH_INSPECTION_FAILED: x: Permission denied (os error 13)", "FACET_MEDIA_PERMISSION_DENIED"},
      {"VAULT_PATH_INSPECTION_FAILED: x: Input/output error (os error 5)", "FACET_MEDIA_IO_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_vault_path_rejection(c.text), c.code) << c.text;
}

TEST(DurableRename, RefusesNulAndNeverReplacesUnlessAsked) {
  platform::testing_support::TempFolder dir;
  auto& env = platform::default_env();
  platform::testing_support::put(dir / "a", "A");
  platform::testing_support::put(dir / "b", "B");
  // A C path call would stop at the NUL and see just the existing file a, so the name has to be
  // refused before it gets there.
  auto nul = filesystem_durability::durable_rename(env, std::string(dir / "a") + std::string(1, '\0') + "x", dir / "c", false);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code, EINVAL);
  auto no = filesystem_durability::durable_rename(env, dir / "a", dir / "b", false);
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().code, EEXIST);
  // Also shows that the refused NUL name above did not move a under its shortened name.
  EXPECT_EQ(platform::testing_support::contents(dir / "a"), "A");
  EXPECT_EQ(platform::testing_support::contents(dir / "b"), "B");
  ASSERT_TRUE(filesystem_durability::durable_rename(env, dir / "a", dir / "b", true).ok());
  EXPECT_EQ(platform::testing_support::contents(dir / "b"), "A");
  EXPECT_FALSE(platform::testing_support::contents(dir / "a").has_value());
}

}  // namespace
}  // namespace sv
