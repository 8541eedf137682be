// The persona name rule, the collision key and the order of the listing.
#include <gtest/gtest.h>

#include "settings_persona_resources/persona_names.hpp"

namespace sv::settings_persona_resources {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PersonaNames, ValidNames) {
  const std::string valid[] = {
      "writer", "\xC3\x89" "diteur",  // precomposed É
      "code reviewer", ".hidden", "v1.2 notes", "#1 % & it's",
      repeat("a", 120), repeat("\xD0\xB6", 120),          // 120 Cyrillic letters, 240 bytes
      repeat("\xF0\x9D\x92\x9C", 120),                     // 120 letters outside the BMP, 480 bytes
      "COM0", "COM10", "CONSOLE", "lpt", "LPT", "connection", "nul-device",
  };
  for (const auto& n : valid) {
    auto r = validate_persona_name(n);
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r->text(), n);
    EXPECT_EQ(r->file_name(), n + ".md");
  }
}

TEST(PersonaNames, RefusedNames) {
  const std::string refused[] = {
      "", ".", "..", "writer.", " writer", "writer ", "writer\xC2\xA0",  // trailing no-break space
      "notes.md", "notes.MD", "Notes.Md", "a/b", "a\\b", "c:x", "why?", "tab\there", "x\xC2\x85y",  // U+0085
      "quote\"", "star*", "lt<", "gt>", "pipe|", std::string("nul\0byte", 8), "del\x7F",
      "e\xCC\x81" "diteur",  // decomposed é
      repeat("a", 121), repeat("\xD0\xB6", 121),
      "\xFF\xFE",  // not UTF-8
      "CON", "con", "Nul", "pRn", "aux", "COM1", "com9", "lpt3", "LPT9", "aux.notes", "nul.txt", "CON.", "com1.x",
  };
  for (const auto& n : refused) {
    auto r = validate_persona_name(n);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), "invalid-persona-name") << n;
  }
}

TEST(PersonaNames, CollisionKeyIsFullLowerCaseNotFolding) {
  struct Case {
    std::string a, b;
    bool collide;
  };
  const Case cases[] = {
      {"Writer", "writer", true},
      {"WRITER", "wRiTeR", true},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},   // ΟΔΟΣ, οδος (final sigma)
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", false},  // ΟΔΟΣ, οδοσ
      {"stra\xC3\x9F" "e", "strasse", false},                                             // ß is not ss
      {"STRA\xE1\xBA\x9E" "E", "stra\xC3\x9F" "e", true},                                 // capital ẞ lowers to ß
      {"STRASSE", "strasse", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},                                    // Été, été
  };
  for (const auto& c : cases) {
    EXPECT_EQ(persona_collision_key(c.a) == persona_collision_key(c.b), c.collide) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace sv::settings_persona_resources
