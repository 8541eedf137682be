/*
 * Checks the text rules that decide what a document gives to the index: which extensions count,
 * what white space is, and which tags and title a text yields. The functions work on strings
 * alone, so no Vault is needed, and the tag and title rules are tables of text and expected
 * result, where a new case is one more row.
 */
#include <gtest/gtest.h>

#include "platform/unicode.hpp"
#include "search/documents.hpp"

namespace sv::search {
namespace {

TEST(Extensions, AreComparedExactly) {
  EXPECT_TRUE(is_indexable_extension("md"));
  EXPECT_TRUE(is_indexable_extension("json"));
  EXPECT_TRUE(is_media_extension("png"));
  EXPECT_TRUE(is_media_extension("webm"));
  EXPECT_FALSE(is_media_extension("md"));
  EXPECT_FALSE(is_indexable_extension("MD"));
  EXPECT_FALSE(is_indexable_extension("PNG"));
  EXPECT_FALSE(is_indexable_extension(""));
  // A dot that starts the name opens no extension, so .md has none while ..md has md.
  EXPECT_EQ(extension_of_name(".md"), "");
  EXPECT_EQ(extension_of_name("a.MD"), "MD");
  EXPECT_EQ(extension_of_name("a.tar.md"), "md");
  EXPECT_EQ(extension_of_name("noext"), "");
  EXPECT_EQ(extension_of_name("..md"), "md");
}

TEST(WhiteSpace, NoCodePointAfterIdeographicSpaceHasThePropertyOrSplitsATag) {
  for (char32_t c = kLastWhiteSpace + 1; c <= 0x10FFFF; ++c) {
    if (platform::is_white_space(c)) ADD_FAILURE() << std::hex << static_cast<uint32_t>(c);
  }
  // U+3000 and U+00A0 end a tag, while 中 (E4 B8 AD), which lies above both, stays part of it.
  EXPECT_EQ(extract_search_tags("#a\xE3\x80\x80#b\xC2\xA0#c\xE4\xB8\xAD #d"), "a b c\xE4\xB8\xAD d");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80\xC2\xA0x\xE4\xB8\xAD\xE3\x80\x80"), "x\xE4\xB8\xAD");
}

struct Case {
  const char* text;
  const char* expected;
};

// A tag begins at the start or after white space, so #a#b is one tag and (#tag) none. List items
// of a closed front matter block follow the inline tags, whichever key holds them; an item with a
// space inside is dropped.
TEST(ExtractSearchTags, FollowsTheTagTable) {
  const Case cases[] = {
      {"", ""},
      {"#plan, and ##ideas", "plan ideas"},
      {"#a#b", "a#b"},
      {"# ## (#tag) x#y", ""},
      {"#tag-one #tag_two #日本語。", "tag-one tag_two 日本語"},
      {"#Plan #plan", "Plan plan"},
      {"line\n#next\u3000#wide", "next wide"},
      {"---\ntags:\n  - alpha\n  - two words\n---\nSee #beta and #gamma.", "beta gamma alpha"},
      {"---\r\naliases:\r\n- one\r\ndomains:\r\n  -   two  \r\n---\r\n", "one two"},
      {"---\ntags: [a, b]\n---\n", ""},
      {"\n---\n- item\n---\n", ""},
      {"---\n- open block never closed\n", ""},
      {"---\n-item\n- \n---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_search_tags(c.text), c.expected) << "text: " << c.text;
}

// The block ends at the first ---, even inside a line, so a---b gives a. The first title key wins
// even when empty.
TEST(ExtractFrontMatterTitle, FollowsTheTitleTable) {
  const Case cases[] = {
      {"---\ntitle: Week 12\n---\n", "Week 12"},
      {"---\ntitle: \"Week 12\"\n---\n", "Week 12"},
      {"---\ntitle: 'Week 12'\n---\n", "Week 12"},
      {"---\ntitle: \"'both'\"\n---\n", "both"},
      {"---\ntitle: say \"hi\" now\n---\n", "say \"hi\" now"},
      {"---\ntitle: a---b\n---\n", "a"},
      {"---\ntitle:\ntitle: second\n---\n", ""},
      {"---\n   title:   indented  \n---\n", "indented"},
      {"---\ntitles: no\nTitle: no\n---\n", ""},
      {"\n---\ntitle: late\n---\n", ""},
      {"--", ""},
      {"---\ntitle: unclosed\n", ""},
      {"---\r\ntitle: crlf\r\n---\r\n", "crlf"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_front_matter_title(c.text), c.expected) << "text: " << c.text;
}

}  // namespace
}  // namespace sv::search
