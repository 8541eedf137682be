/*
 * Runs one table of inputs through three ways of normalising a path, then checks how paths are
 * split into names. The table puts the three results side by side, so a change to one rule shows
 * up against the others. The checks compare text only and need no files.
 */
#include "platform/lexical_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sv::platform {
namespace {

// One row per input, the three rules side by side: they agree except where a
// ".." has nothing left to climb.
struct Row {
  const char* in;
  const char* comparison;
  const char* joining;
  std::optional<std::string> confined;
};

// In "../../a/.." the last step cancels "a" and two climbs remain: comparison drops them, joining
// keeps "../..", and the confined form is refused with nullopt.
const Row kRows[] = {
    {"/a/b/../c", "/a/c", "/a/c", "/a/c"},
    {"a//b/./c/", "a/b/c", "a/b/c", "a/b/c"},
    {"/", "/", "/", "/"},
    {"", "", ".", ""},
    {".", "", ".", ""},
    {"a/..", "", ".", ""},
    {"/..", "/", "/", std::nullopt},
    {"/a/../../b", "/b", "/b", std::nullopt},
    {"../a", "a", "../a", std::nullopt},
    {"a/../../b", "b", "../b", std::nullopt},
    {"../../a/..", "", "../..", std::nullopt},
    {"a/b/../../c", "c", "c", "c"},
    {"a\\..\\b", "a\\..\\b", "a\\..\\b", "a\\..\\b"},  // "\" is a name character
    {"/d\xC3\xA9j\xC3\xA0/..../x", "/d\xC3\xA9j\xC3\xA0/..../x", "/d\xC3\xA9j\xC3\xA0/..../x",
     "/d\xC3\xA9j\xC3\xA0/..../x"},
};

TEST(LexicalPath, TheThreeRulesDifferOnlyOnAParentStepWithNothingToClimb) {
  for (const Row& r : kRows) {
    EXPECT_EQ(normalize_for_comparison(r.in), r.comparison) << r.in;
    EXPECT_EQ(normalize_for_joining(r.in), r.joining) << r.in;
    EXPECT_EQ(normalize_confined(r.in), r.confined) << r.in;
  }
}

TEST(LexicalPath, SplittingKeepsParentStepsAndResolvesNothing) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_names("/a//./../b/"), (V{"a", "..", "b"}));
  // path_components differs from path_names only by a leading "/" for an absolute path, however
  // many slashes it starts with.
  EXPECT_EQ(path_components("/a//./../b/"), (V{"/", "a", "..", "b"}));
  EXPECT_EQ(path_names("./"), V{});
  EXPECT_EQ(path_components(""), V{});
  EXPECT_EQ(path_components("//"), (V{"/"}));
  EXPECT_TRUE(is_absolute_path("/x"));
  EXPECT_FALSE(is_absolute_path("x/"));
  EXPECT_FALSE(is_absolute_path(""));
}

}  // namespace
}  // namespace sv::platform
