/*
 * Pins how front matter is read, in two stages: cutting the YAML block out of a Markdown text,
 * then turning that block into a tree of FmValue nodes. Tests of accepted YAML go through one
 * helper that unwraps the result, while the refusal tests call the parser directly because they
 * need the failure itself. The last test runs both stages together from raw file text. Most cases
 * are table rows, and no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "crystal_index/front_matter.hpp"

namespace sv::crystal_index {
namespace {

using Kind = FmValue::Kind;

// Records a failed parse without ending the test and hands back a default FmValue, so a caller
// that looks up a key must be ready for find to return null.
FmValue parse_ok(const std::string& yaml) {
  auto r = parse_front_matter_yaml(yaml);
  EXPECT_TRUE(r.ok()) << yaml << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : FmValue{};
}

// The block keeps its own line endings and leaves out both delimiter lines: "---\r\na:
// 1\r\n---\r\nbody" gives "a: 1\r\n". An opener may follow a byte order mark or carry trailing
// spaces, and "..." closes as well as "---". Two delimiters with nothing between them give an
// empty block, which is distinct from no block.
TEST(FrontMatterSplit, FindsTheBlockBetweenDelimiters) {
  struct Case {
    std::string text;
    std::optional<std::string> block;
  } cases[] = {
      {"---\na: 1\n---\nbody", "a: 1\n"},
      {"\xEF\xBB\xBF---\na: 1\n---\n", "a: 1\n"},
      {"---\r\na: 1\r\n---\r\nbody", "a: 1\r\n"},
      {"---  \na: 1\n...\n", "a: 1\n"},
      {"---\n---\n", ""},
      {"---\na: 1\n---", "a: 1\n"},
      {"---\na: 1\n", std::nullopt},    // never closed
      {"---", std::nullopt},
      {"text\n---\na: 1\n---\n", std::nullopt},  // not on the first line
      {"--- a: 1\n---\n", std::nullopt},
      {"----\na: 1\n---\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_front_matter(c.text);
    // Stops the test on a mismatch, because the comparison below dereferences c.block whenever got
    // holds a value.
    ASSERT_EQ(got.has_value(), c.block.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.block) << c.text;
    }
  }
}

// Plain scalars are typed by their spelling and quoted ones stay text unless a tag says otherwise.
// A leading zero does not mean octal (0777 is 777), and dates, yes and on remain text. Integers
// run up to 18446744073709551615; one more, or one below the signed 64-bit minimum, becomes Float.
TEST(FrontMatterScalars, ResolveByTheCoreSchema) {
  struct Case {
    const char* yaml;
    Kind kind;
    // Compared only for Text rows, so rows of other kinds can leave it empty.
    std::string text = {};
    double number = 0;
  } cases[] = {
      {"v: 0.8", Kind::Float, {}, 0.8},
      {"v: \"0.8\"", Kind::Text, "0.8"},
      {"v: '0.8'", Kind::Text, "0.8"},
      {"v: 7", Kind::Int, {}, 7},
      {"v: -7", Kind::Int, {}, -7},
      {"v: +7", Kind::Int, {}, 7},
      {"v: 0x1F", Kind::Int, {}, 31},
      {"v: 0o17", Kind::Int, {}, 15},
      {"v: 1e3", Kind::Float, {}, 1000},
      {"v: .5", Kind::Float, {}, 0.5},
      {"v: 5.", Kind::Float, {}, 5},
      {"v: 18446744073709551615", Kind::Int, {}, 18446744073709551615.0},
      {"v: 18446744073709551616", Kind::Float, {}, 18446744073709551616.0},
      {"v: -9223372036854775809", Kind::Float, {}, -9223372036854775809.0},
      {"v: 2024-03-15", Kind::Text, "2024-03-15"},
      {"v: 2024-03-15T09:30:00Z", Kind::Text, "2024-03-15T09:30:00Z"},
      {"v: yes", Kind::Text, "yes"},
      {"v: on", Kind::Text, "on"},
      {"v: 0777", Kind::Int, {}, 777},
      {"v: 1_000", Kind::Text, "1_000"},
      {"v: true", Kind::Bool},
      {"v: ~", Kind::Null},
      {"v:", Kind::Null},
      {"v: null", Kind::Null},
      {"v: 'null'", Kind::Text, "null"},
      {"v: !!str 5", Kind::Text, "5"},
      {"v: !!int \"5\"", Kind::Int, {}, 5},
      {"v: !!float 5", Kind::Float, {}, 5},
      {"v: |\n  line\n", Kind::Text, "line\n"},
      {"v: 1.2.3", Kind::Text, "1.2.3"},
      {"v: .", Kind::Text, "."},
      {"v: 'it''s'", Kind::Text, "it's"},
      {"v: 'x''''''''''''y'", Kind::Text, "x''''''y"},
      {"v: ''''''''''''", Kind::Text, "'''''"},
      {"v: 'a \n   b\n\n  c'", Kind::Text, "a b\nc"},
      {"'k''ey': 1\nv: ''", Kind::Text, ""},
  };
  // The quoting rows check unescaping and folding: each doubled quote becomes one, so twelve
  // quotes are two delimiters and ten inner ones that yield five. A single line break folds to a
  // space and a blank line leaves one newline.
  for (const auto& c : cases) {
    FmValue m = parse_ok(c.yaml);
    const FmValue* v = m.find("v");
    ASSERT_NE(v, nullptr) << c.yaml;
    EXPECT_EQ(v->kind, c.kind) << c.yaml;
    if (c.kind == Kind::Text) {
      EXPECT_EQ(v->text, c.text) << c.yaml;
    }
    if (c.kind == Kind::Int || c.kind == Kind::Float) {
      // As doubles, 18446744073709551615 and 18446744073709551616 round to the same value, so only
      // the kind check above tells those two rows apart.
      EXPECT_DOUBLE_EQ(v->number(), c.number) << c.yaml;
    }
  }
  EXPECT_EQ(parse_ok("'k''ey': 1").keys, std::vector<std::string>{"k'ey"});
  // Infinity and NaN stay out of the table; NaN equals nothing, itself included, so an equality
  // check would fail on a correct result.
  EXPECT_TRUE(std::isinf(parse_ok("v: -.inf").find("v")->f));
  EXPECT_TRUE(std::isnan(parse_ok("v: .NaN").find("v")->f));
}

TEST(FrontMatterStructure, KeepsNestingAndOrder) {
  FmValue m = parse_ok("b: [x, 3, ~]\na:\n  parent_ids:\n    - P1\n  source: s\n");
  // Keys come back in source order, b before a, not sorted.
  ASSERT_EQ(m.keys, (std::vector<std::string>{"b", "a"}));
  const FmValue* list = m.find("b");
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_EQ(list->items[1].kind, Kind::Int);
  const FmValue* lineage = m.find("a");
  ASSERT_TRUE(lineage->is_map());
  EXPECT_EQ(lineage->find("source")->text, "s");
  EXPECT_EQ(lineage->find("parent_ids")->items[0].text, "P1");
  // An alias reads as the anchored value, so copy has the same two items as base.
  FmValue aliased = parse_ok("base: &b [1, 2]\ncopy: *b\n");
  EXPECT_EQ(aliased.find("copy")->items.size(), 2u);
}

// A null document counts as an empty mapping, unlike a list or a bare text at the top level, which
// is refused.
TEST(FrontMatterStructure, EmptyAndNullDocumentsAreEmptyMappings) {
  for (const char* yaml : {"", "\n", "# only a comment\n", "~\n", "null\n"}) {
    FmValue m = parse_ok(yaml);
    EXPECT_TRUE(m.is_map()) << yaml;
    EXPECT_TRUE(m.keys.empty()) << yaml;
  }
}

TEST(FrontMatterRefusals, RejectBadOrHostileInput) {
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  // Each line from b to j names the line before it ten times. Line a holds 10 items, b expands to
  // 100 and j to 10^10, from an input of a few hundred bytes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // The std::string wrapper makes adding prev append a character; on a bare literal it would be
    // pointer arithmetic.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
    prev = c;
  }
  const std::string cases[] = {
      "a: 1\na: 2\n",          // duplicate key
      "a: 1\n'a': 2\n",        // duplicate key in another style
      "- a\n- b\n",            // not a mapping
      "just text\n",           // not a mapping
      "a: [1, 2\n",            // invalid YAML
      "a: *nowhere\n",         // unknown alias
      "? [a, b]\n: c\n",       // complex key
      "a: 1\n---\nb: 2\n",     // two documents
      "v: !!int abc\n",        // tag that does not fit
      "v: " + deep + "\n",     // nesting too deep
      laughs,                  // alias expansion beyond the budget
  };
  for (const auto& yaml : cases) {
    EXPECT_FALSE(parse_front_matter_yaml(yaml).ok()) << yaml;
  }
  FrontMatterLimits small;
  // The sample is 20 bytes long, so it is refused for its size although it is valid YAML.
  small.max_front_matter_bytes = 8;
  EXPECT_FALSE(parse_front_matter_yaml("title: a long value\n", small).ok());
}

TEST(FrontMatterText, RequiresUtf8AndAcceptsFilesWithoutFrontMatter) {
  EXPECT_FALSE(parse_crystal_front_matter_text("---\na: \xFF\n---\n").ok());
  auto none = parse_crystal_front_matter_text("# Title\n\ntext\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->keys.empty());
  // The title must come out as "T", with no carriage return left over from the line ending.
  auto crlf = parse_crystal_front_matter_text("\xEF\xBB\xBF---\r\ntype: crystal\r\ntitle: T\r\n---\r\nx");
  ASSERT_TRUE(crlf.ok()) << crlf.error();
  EXPECT_EQ(crlf->find("title")->text, "T");
}

}  // namespace
}  // namespace sv::crystal_index
