/*
 * Runs tables of sample strings through two helpers. One turns a file path into its key relative
 * to a root, and the other decides from an error text whether a database is corrupt.
 */
#include <gtest/gtest.h>

#include "isotope_index/paths.hpp"

namespace sv::isotope_index {
namespace {

// A path outside the root comes back unchanged instead of failing. Whole components are compared,
// so /v does not claim /vault/a.md, and a path with ".." also stays as it was.
TEST(ToForwardSlashes, KeysPathsAgainstTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* key;
  } cases[] = {
      {"/v", "/v/a/b.md", "a/b.md"},
      {"/v/", "/v/a.md", "a.md"},
      {"/v", "/v//a/./b.md", "a/b.md"},
      {"/v/./", "/v/a.md/", "a.md"},
      {"/v", "/v", ""},
      {"/v", "/v/", ""},
      {"/v", "/vault/a.md", "/vault/a.md"},  // a sibling with the same first letters
      {"/v", "/w/a.md", "/w/a.md"},
      {"/v", "v/a.md", "v/a.md"},  // relative against absolute
      {"v", "v/a.md", "a.md"},
      {"/v", "/v/../etc/passwd", "/v/../etc/passwd"},
      {"/v", "/v/a\\b.md", "a\\b.md"},  // "\" is a file-name character here
      {"", "/v/a.md", "/v/a.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_forward_slashes(c.root, c.path), c.key) << c.root << " | " << c.path;
  }
}

// Matching ignores case. "Locked" and "unable to open" must stay false, since a true answer gets
// the database discarded.
TEST(IsSqliteCorruptionText, FindsTheFourMessagesInAnyCase) {
  struct Case {
    const char* text;
    bool corrupt;
  } cases[] = {
      {"Failed to set WAL mode: file is not a database", true},
      {"integrity probe failed: DATABASE DISK IMAGE IS MALFORMED", true},
      {"read key_schema failed: Database Corruption at line 5", true},
      {"Failed to create schema: malformed database schema (x)", true},
      {"Failed to open SQLite at /x/index.db: unable to open database file", false},
      {"database is locked", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sqlite_corruption_text(c.text), c.corrupt) << c.text;
}

}  // namespace
}  // namespace sv::isotope_index
