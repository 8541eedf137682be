/*
 * Checks the JSON parser and writer and the record reader built on them, chiefly through exact
 * texts. Text becomes a json::Value, which the reader turns into a typed struct by following the
 * field list in its Record specialization, and writing a record keeps the same field order. A
 * large part concerns arrays that the parser stores compactly as bytes or as numbers. These are
 * compared with the same arrays held item by item, so that values, number kinds, positions and
 * refusal messages stay the same whichever form is used.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <charconv>
#include <cstring>
#include <random>

#include "json/json.hpp"
#include "records/record.hpp"
#include "records/shared.hpp"

namespace {

using namespace sv;

struct WriteContext {
  std::string namespace_;
};
// Mixes required, optional and defaulted members of different widths, so one record can exercise
// the range checks and the rules for absent values.
struct Sample {
  std::string text;
  bool flag = false;
  uint8_t small = 0;
  std::optional<uint64_t> count;
  uint32_t limit = 0;
};
struct Lenient {
  std::string name;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before these three and reopened after them.
template <>
struct sv::records::Record<WriteContext> {
  // This name, not the C++ type name, appears in refusals such as "expected struct
  // VaultWriteContext".
  static constexpr std::string_view name = "VaultWriteContext";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("namespace", &WriteContext::namespace_)};
};
template <>
struct sv::records::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr bool deny_unknown = true;
  // The declared order matters: it is the order of elements when a record is given as an array, of
  // members when it is written, and of names in the unknown-field message. The unary plus turns
  // the lambda into a plain function pointer.
  static constexpr auto fields = std::tuple{req("text", &Sample::text), req("flag", &Sample::flag),
                                            req("small", &Sample::small), opt("count", &Sample::count),
                                            dflt("limit", &Sample::limit, +[] { return uint32_t{50}; })};
};
template <>
struct sv::records::Record<Lenient> {
  static constexpr std::string_view name = "Lenient";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("name", &Lenient::name)};
};

namespace {

// Returns the refusal message for text read as T. If the read succeeds, the check fails and the
// empty string returned makes the caller's comparison fail too.
template <class T>
std::string arg_error(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // Canonicalizing sorts object keys, so which fault is reported first does not depend on the
  // order in the input text.
  v->canonicalize();
  auto r = records::read_value<T>(*v);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().message;
}

struct RefusalCase {
  const char* input;
  const char* message;
};

TEST(RecordReader, RefusalTextsForCommandArguments) {
  const RefusalCase cases[] = {
      {R"({"namespace":"master","extra":1})", "unknown field `extra`, expected `namespace`"},
      {R"({})", "missing field `namespace`"},
      {R"({"namespace":5})", "invalid type: integer `5`, expected a string"},
      {R"({"namespace":null})", "invalid type: null, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct VaultWriteContext with 1 element"},
      {R"("x")", "invalid type: string \"x\", expected struct VaultWriteContext"},
      {R"(true)", "invalid type: boolean `true`, expected struct VaultWriteContext"},
  };
  // An object, an array and a scalar take different paths: the array is read by position, so its
  // faults concern length, while a scalar is refused by kind.
  for (const auto& c : cases) EXPECT_EQ(arg_error<WriteContext>(c.input), c.message) << c.input;
}

// A whole number outside the target's range is an invalid value, but anything written with a point
// or exponent is an invalid type. So 1e3 is refused for u8 as floating point, and 256 as out of
// range.
TEST(RecordReader, IntegerRangesAndTypes) {
  const RefusalCase cases[] = {
      {R"({"text":"a","flag":true,"small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"text":"a","flag":true,"small":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"text":"a","flag":true,"small":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"text":"a","flag":true,"small":1e3})", "invalid type: floating point `1000.0`, expected u8"},
      {R"({"text":"a","flag":true,"small":1,"count":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"text":"a","flag":true,"small":1,"limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"text":"a","flag":"yes","small":1})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"a","flag":true,"small":1,"limit":null})", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_error<Sample>(c.input), c.message) << c.input;
}

TEST(RecordReader, ArgumentsReportFirstFaultyKeyInAscendingOrder) {
  // "flag" sorts before "small": its fault is the one reported.
  EXPECT_EQ(arg_error<Sample>(R"({"small":999,"flag":3,"text":"x"})"),
            "invalid type: integer `3`, expected a boolean");
  // Missing members are reported after all present ones, first in declared order.
  EXPECT_EQ(arg_error<Sample>(R"({"small":1})"), "missing field `text`");
  // The key "zzz" sorts after the valid members, so these are read first and the unknown key is
  // the only fault left to report.
  EXPECT_EQ(arg_error<Sample>(R"({"zzz":1,"text":"a","flag":true,"small":1})"),
            "unknown field `zzz`, expected one of `text`, `flag`, `small`, `count`, `limit`");
}

TEST(RecordReader, OptionalDefaultedAndPositional) {
  // An explicit null for the optional member reads as absent, and the missing limit takes its
  // default of 50. A null for limit is refused instead, as the range test shows.
  auto v = json::parse(R"({"text":"a","flag":true,"small":7,"count":null})");
  auto r = records::read_value<Sample>(*v);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->count.has_value());
  EXPECT_EQ(r->limit, 50u);

  // The four elements fill text, flag, small and count in declared order. The fifth member has a
  // default, so the array may stop before it.
  auto pos = records::read_value<Sample>(*json::parse(R"(["a",false,3,9])"));
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos->small, 3);
  EXPECT_EQ(*pos->count, 9u);
  EXPECT_EQ(pos->limit, 50u);
  // An optional member without a default is required positionally.
  EXPECT_EQ(arg_error<Sample>(R"(["a",false,3])"), "invalid length 3, expected struct Sample with 5 elements");
  // The limit of five elements holds even where the surplus values would be valid by themselves.
  EXPECT_EQ(arg_error<Sample>(R"(["a",false,3,null,1,2])"), "invalid length 6, expected fewer elements in array");
}

TEST(RecordReader, LenientRecordSkipsUnknownKeys) {
  auto r = records::read_value<Lenient>(*json::parse(R"({"namespace":"master","extra":1,"name":"n"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "n");
}

TEST(RecordReader, FileDocumentsCarryPositionsAndRefuseDuplicates) {
  // Column 11 of the second line is the closing quote of "b", so the duplicate is reported once
  // its value has been passed, not at the key.
  auto dup = records::read_text<Lenient>("{\"name\":\"a\",\n \"name\":\"b\"}");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `name` at line 2 column 11");

  auto trailing = records::read_text<Lenient>("{\"name\":\"a\"} x");
  ASSERT_FALSE(trailing.ok());
  // A result of 0 from rfind with start 0 means the message begins with this text. The exact
  // column is left open.
  EXPECT_EQ(trailing.error().rfind("trailing characters at line 1 column ", 0), 0u) << trailing.error();

  EXPECT_TRUE(records::read_text<Lenient>("{\"name\":\"a\"} \t\r\n").ok());
  auto missing = records::read_text<WriteContext>("{\n}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `namespace` at line 2 column 1");
}

TEST(JsonParser, NestingLimitIs128) {
  // The limit counts open arrays: 128 nested brackets parse and one more is refused.
  std::string ok(128, '['), deep(129, '[');
  ok += std::string(128, ']');
  deep += std::string(129, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  auto r = json::parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonParser, KeepsIntegerKindsApart) {
  // Unsigned values reach 2^64 - 1. The next integer, 18446744073709551616, no longer fits and
  // becomes a Float, while the smallest 64-bit signed value still fits an Int.
  auto v = json::parse(R"([1,-1,1.0,18446744073709551615,18446744073709551616,-9223372036854775808])");
  ASSERT_TRUE(v.ok());
  const auto& a = v->items();
  EXPECT_EQ(a[0].type(), json::Type::UInt);
  EXPECT_EQ(a[1].type(), json::Type::Int);
  EXPECT_EQ(a[2].type(), json::Type::Float);
  EXPECT_EQ(a[3].type(), json::Type::UInt);
  EXPECT_EQ(a[4].type(), json::Type::Float);
  EXPECT_EQ(a[5].as_int(), INT64_MIN);
}

TEST(JsonParser, RefusesMalformedText) {
  // Besides broken syntax this covers a lone surrogate escape, a leading byte order mark, a number
  // with a leading zero and a raw byte that is not UTF-8.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\\ud800\"", "\xEF\xBB\xBF{}", "01", "\"\xff\""}) {
    EXPECT_FALSE(json::parse(bad).ok()) << bad;
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  json::Writer w;
  w.string("\t\"\xC3\xA9/\x7f\x01\\");
  EXPECT_EQ(w.str(), "\"\\t\\\"\xC3\xA9/\x7f\\u0001\\\\\"");
}

// The writer looks at the bytes of a string eight at a time: a byte that needs
// an escape is found at every offset of a longer run, and the bytes next to
// the escaped ranges go out as they are.
TEST(JsonWriter, EscapesAtEveryOffsetOfALongString) {
  const std::pair<char, std::string_view> escaped[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\u0000"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  // Space, '!', '#', '[' and ']' are direct neighbours of bytes that need escapes. 0xa2 and 0xdc
  // are the quote and the backslash with the top bit set, which would be mistaken for them if that
  // bit were dropped.
  const char plain[] = {' ', '!', '#', '[', ']', '\x7f', '\x80', '\xa2', '\xdc', '\xff'};
  // 24 bytes are three groups of eight, so each place within a group is tried in the first, middle
  // and last group.
  for (size_t at = 0; at < 24; ++at) {
    std::string text(24, 'a');
    for (const auto& [byte, escape] : escaped) {
      text[at] = byte;
      const std::string want = "\"" + text.substr(0, at) + std::string(escape) + text.substr(at + 1) + "\"";
      EXPECT_EQ(json::quote(text), want) << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at;
    }
    for (char byte : plain) {
      text[at] = byte;
      EXPECT_EQ(json::quote(text), "\"" + text + "\"") << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at;
    }
  }
}

TEST(JsonWriter, ShortestFloats) {
  struct F { float f; const char* text; };
  const F f32s[] = {{1.0f, "1.0"}, {0.5f, "0.5"}, {0.1f, "0.1"}, {-2.0f, "-2.0"}, {1e20f, "1e20"},
                    {1.5e-7f, "1.5e-7"}, {0.001f, "0.001"}, {3.4028235e38f, "3.4028235e38"}, {-0.0f, "-0.0"},
                    {123456.7f, "123456.7"}};
  // A float is written with the fewest digits that read back to the same f32, and keeps a ".0"
  // when it is whole and has no exponent.
  for (const auto& c : f32s) EXPECT_EQ(json::format_f32(c.f), c.text);
  EXPECT_EQ(json::format_f64(0.1), "0.1");
  // Widening 0.1f to a double exposes its rounding error, so a value must be formatted at its own
  // width to stay short.
  EXPECT_EQ(json::format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
  json::Writer w;
  w.begin_array();
  // JSON has no form for infinity or NaN, so both are written as null and cannot be read back as
  // the same value.
  w.f32(std::numeric_limits<float>::infinity());
  w.f32(std::nanf(""));
  w.end_array();
  EXPECT_EQ(w.str(), "[null,null]");
}

TEST(JsonWriter, RecordMembersInDeclaredOrderWithNullForAbsent) {
  Sample s{"t", true, 2, std::nullopt, 7};
  EXPECT_EQ(records::to_json(s), R"({"text":"t","flag":true,"small":2,"count":null,"limit":7})");
}

TEST(SharedRecords, CapabilityErrorForms) {
  auto e = invalid_request_error("Bad.");
  // With no details set, the member is left out entirely instead of being written as null. The
  // value form puts its keys in alphabetical order, while to_json puts details last.
  EXPECT_EQ(json::to_string(e.to_value()), R"({"error_code":"InvalidRequest","message":"Bad."})");
  e.details = json::Value::object();
  e.details->add("retry_safe", json::Value::boolean(false));
  EXPECT_EQ(json::to_string(e.to_value()),
            R"({"details":{"retry_safe":false},"error_code":"InvalidRequest","message":"Bad."})");
  EXPECT_EQ(e.to_json(), R"({"error_code":"InvalidRequest","message":"Bad.","details":{"retry_safe":false}})");
}

TEST(SharedRecords, IndexStatusMemberAndFloatVector) {
  EXPECT_EQ(records::to_json(IndexStatusMember{IndexReadiness::PermissionDenied}), R"({"status":"permission-denied"})");
  auto v = read_float_vector(*json::parse("[1,-2,0.5]"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<float>{1, -2, 0.5f}));
  auto bad = read_float_vector(*json::parse(R"(["1"])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: string \"1\", expected f32");
  EXPECT_TRUE(read_float_vector(*json::parse("[]"))->empty());
  EXPECT_EQ(read_float_vector(*json::parse("{}")).error().message, "invalid type: map, expected a sequence");
  // 1e300 is beyond the range of f32. It is not refused but becomes infinity.
  EXPECT_TRUE(std::isinf((*read_float_vector(*json::parse("[1e300]")))[0]));
}

}  // namespace

namespace {

// The same tree with every array held item by item.
json::Value unpacked(const json::Value& v) {
  // Rebuilding from a vector of items is what gives the plain form, and nested arrays are rebuilt
  // the same way.
  if (v.is_array()) {
    std::vector<json::Value> items;
    for (const auto& it : v.items()) items.push_back(unpacked(it));
    json::Value out = json::Value::array(std::move(items));
    // The position is carried over because refusals from the rebuilt array are later compared with
    // those of the original, offsets included.
    out.set_pos(v.pos());
    return out;
  }
  return v;
}

TEST(JsonPackedBytes, SmallUnsignedArraysReadAndWriteLikeAnyArray) {
  struct Case {
    const char* text;
    bool packed;
    const char* written;
  };
  // An array is packed as bytes when it is not empty, each item is an unsigned integer up to 255
  // and the spacing between items is regular. Regular line breaks count too, but a single odd gap
  // prevents it.
  const Case cases[] = {
      {"[1,2,3]", true, "[1,2,3]"},
      {"[0,255,10,99,100]", true, "[0,255,10,99,100]"},
      {"[1, 2, 3]", true, "[1,2,3]"},
      {"[\n  10,\n  200,\n  3\n]", true, "[10,200,3]"},
      {"[1,  2, 3]", false, "[1,2,3]"},  // uneven spacing
      {"[]", false, "[]"},
      {"[1,2,256]", false, "[1,2,256]"},
      {"[1,-1]", false, "[1,-1]"},
      {"[1,2.0]", false, "[1,2.0]"},
      {"[1,\"a\",2]", false, "[1,\"a\",2]"},
      {"[1,[2,3],4]", false, "[1,[2,3],4]"},
      {"[1,null]", false, "[1,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->packed_bytes() != nullptr, c.packed);
    json::Value plain = unpacked(*v);
    EXPECT_EQ(plain.packed_bytes(), nullptr);
    // Equality is checked in both directions because the operands then have different storage on
    // the left and on the right.
    EXPECT_TRUE(*v == plain);
    EXPECT_TRUE(plain == *v);
    EXPECT_EQ(v->size(), plain.size());
    EXPECT_EQ(json::to_string(*v), c.written);
    auto again = json::parse(json::to_string(*v));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again == *v);
    json::Value copy = *v;
    copy.canonicalize();
    EXPECT_TRUE(copy == plain);
  }

  // Sorting moves "a" before "b" but leaves array items in place. Inside "b" each inner array is
  // judged alone: [1,2] is packed and [3,300] is not, since 300 exceeds 255.
  auto nested = json::parse(R"({"b":[[1,2],[3,300]],"a":[7,8]})");
  ASSERT_TRUE(nested.ok());
  nested->canonicalize();
  const json::Value* b = nested->find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->items()[0].packed_bytes(), nullptr);
  EXPECT_EQ(b->items()[1].packed_bytes(), nullptr);
  EXPECT_NE(nested->find("a")->packed_bytes(), nullptr);
  EXPECT_EQ(json::to_string(*nested), R"({"a":[7,8],"b":[[1,2],[3,300]]})");

  // Packed arrays differ from arrays with other numbers, other lengths or other kinds.
  auto p = json::parse("[1,2]");
  EXPECT_FALSE(*p == *json::parse("[1,3]"));
  EXPECT_FALSE(*p == *json::parse("[1,2,3]"));
  // The numbers are equal in value, but 2 is an integer and 2.0 a float, so the arrays differ.
  EXPECT_FALSE(*p == *json::parse("[1,2.0]"));
  EXPECT_FALSE(*p == *json::parse("[1,-2]"));
  EXPECT_FALSE(*p == *json::parse("{}"));

  // Changing a packed array turns it into ordinary items.
  json::Value grow = *p;
  // A string cannot live in byte storage, so the earlier numbers have to be expanded first and
  // must survive that.
  grow.push(json::Value::string("x"));
  EXPECT_EQ(grow.packed_bytes(), nullptr);
  EXPECT_EQ(json::to_string(grow), "[1,2,\"x\"]");
}

TEST(JsonPackedBytes, ItemsKeepThePositionsTheParserSaw) {
  // A leading string keeps the second text on the item-by-item path; its
  // numbers sit 4 bytes later.
  for (const char* body : {"1,22,3,255,0", "9, 10, 100, 1", "\n  5,\n  66,\n  7\n"}) {
    SCOPED_TRACE(body);
    auto packed = json::parse(std::string("[") + body + "]");
    auto plain = json::parse(std::string("[\"x\",") + body + "]");
    ASSERT_TRUE(packed.ok() && plain.ok());
    ASSERT_NE(packed->packed_bytes(), nullptr);
    ASSERT_EQ(plain->packed_bytes(), nullptr);
    ASSERT_EQ(packed->size() + 1, plain->size());
    for (size_t i = 0; i < packed->size(); ++i) {
      EXPECT_EQ(packed->items()[i].pos().offset + 4, plain->items()[i + 1].pos().offset) << i;
    }
    // Both arrays open at offset 0, yet their positions differ by 4. The position of an array is
    // thus taken after its items, not at the opening bracket.
    EXPECT_EQ(packed->pos().offset + 4, plain->pos().offset);
  }
  // Where packing stops part way, the items packed so far keep their places too.
  auto mixed = json::parse("[1, 22, 3, \"y\"]");
  auto plain = json::parse("[\"x\",1, 22, 3, \"y\"]");
  // The string "y" ends the packing after three numbers, and these are the items checked.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mixed->items()[i].pos().offset + 4, plain->items()[i + 1].pos().offset) << i;
  }
  // And refusals from other readers name the same line and column as before.
  auto r = records::read_text<std::vector<std::string>>("[\n 1,\n 2]");
  ASSERT_FALSE(r.ok());
  auto plain_r = records::read_text<std::vector<std::string>>("[\n 1,\n \"a\"]");
  ASSERT_FALSE(plain_r.ok());
  EXPECT_EQ(r.error(), plain_r.error());
}

TEST(JsonPackedNumbers, NumberArraysReadWriteAndRefuseLikeItemByItem) {
  struct Case {
    const char* body;  // between the brackets
    bool packed;
    const char* written;
  };
  // Integers may share this form with floats if a double holds them exactly. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, so that array stays item by item. Arrays made only of
  // small integers count as bytes, and packed_numbers is null for them.
  const Case cases[] = {
      {"0.5,-1.25,3e2", true, "[0.5,-1.25,300.0]"},
      {"1, 2.5, -3", true, "[1,2.5,-3]"},
      {"300,1,2", true, "[300,1,2]"},
      {"1,2,3.5", true, "[1,2,3.5]"},  // bytes at first, then numbers
      {"\n  -0.0,\n  1e-300\n", true, "[-0.0,1e-300]"},
      {"-9007199254740992,0.5", true, "[-9007199254740992,0.5]"},
      {"9007199254740993,1.0", false, "[9007199254740993,1.0]"},  // not exact as a double
      {"1,2,3", false, "[1,2,3]"},                                // bytes
      {"1.5,\"a\"", false, "[1.5,\"a\"]"},
      {"1.5,[2]", false, "[1.5,[2]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = json::parse(std::string("[") + c.body + "]");
    // A leading string keeps this one item by item; its elements sit 4 bytes later.
    auto shifted = json::parse(std::string("[\"x\",") + c.body + "]");
    ASSERT_TRUE(v.ok() && shifted.ok());
    EXPECT_EQ(v->packed_numbers() != nullptr, c.packed);
    json::Value plain = unpacked(*v);
    EXPECT_TRUE(*v == plain);
    EXPECT_TRUE(plain == *v);
    EXPECT_EQ(json::to_string(*v), c.written);
    EXPECT_TRUE(*json::parse(json::to_string(*v)) == *v);
    json::Value copy = *v;
    EXPECT_TRUE(copy == *v);
    copy.canonicalize();
    EXPECT_TRUE(copy == plain);
    ASSERT_EQ(v->size() + 1, shifted->size());
    for (size_t i = 0; i < v->size(); ++i) {
      // Although integers and floats are packed together, each item must come back as its original
      // kind: in "1, 2.5, -3" these are UInt, Float and Int.
      EXPECT_EQ(v->items()[i].type(), shifted->items()[i + 1].type()) << i;
      EXPECT_EQ(v->items()[i].pos().offset + 4, shifted->items()[i + 1].pos().offset) << i;
    }
    // Every reader gives what it gives item by item, refusals with their places.
    auto same = [&](auto tag) {
      using T = decltype(tag);
      auto a = records::read_value<T>(*v);
      auto b = records::read_value<T>(plain);
      // A failed ASSERT here leaves just the lambda, so the remaining types are still compared.
      ASSERT_EQ(a.ok(), b.ok());
      if (a.ok()) {
        EXPECT_TRUE(*a == *b);
      } else {
        EXPECT_EQ(a.error().message, b.error().message);
        EXPECT_EQ(a.error().pos.offset, b.error().pos.offset);
      }
    };
    same(std::vector<float>{});
    same(std::vector<double>{});
    same(std::vector<uint8_t>{});
    same(std::vector<int32_t>{});
    same(std::vector<std::string>{});
  }
  // Floats read to the nearest f32, integers exactly.
  auto f = records::read_text<std::vector<float>>("[0.1, 16777217, -2, 1e-3]");
  // 16777217 is 2^24 + 1 and lies halfway between two f32 values. The tie goes to the even one,
  // 16777216.
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, (std::vector<float>{0.1f, 16777216.0f, -2.0f, 0.001f}));
  EXPECT_EQ(arg_error<std::vector<uint8_t>>("[2.5, 1]"), "invalid type: floating point `2.5`, expected u8");
  // Packed arrays of other numbers or kinds differ.
  EXPECT_FALSE(*json::parse("[1.5,2]") == *json::parse("[1.5,2.0]"));
  EXPECT_FALSE(*json::parse("[1.5,2]") == *json::parse("[1.5,3]"));
  EXPECT_FALSE(*json::parse("[1.5,2]") == *json::parse("[1.5,2,3]"));
  // Changing one turns it into ordinary items.
  json::Value grow = *json::parse("[0.5,2]");
  grow.push(json::Value::string("x"));
  EXPECT_EQ(grow.packed_numbers(), nullptr);
  EXPECT_EQ(json::to_string(grow), "[0.5,2,\"x\"]");
}

TEST(JsonParser, FloatsAreTheCorrectlyRoundedDouble) {
  // Plain forms of up to 19 digits with small and large powers of ten, against
  // std::from_chars bit for bit (the parser takes a shortcut for many of them).
  std::vector<std::string> texts = {"0.1", "-0.0", "0e0", "-0e-5", "9007199254740993.0", "9007199254740992e-22",
                                    "1e22", "1e23", "123456789012345678.9", "4.9406564584124654e-324",
                                    "2.2250738585072014e-308", "1.7976931348623157e308", "0.10000000149011612",
                                    "1.00000000000000000000001"};
  // The fixed seed produces the same 20000 texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The value stays below 10^19 and so has at most 19 digits. Cutting its text from the front
    // cannot leave a leading zero, which JSON would refuse.
    std::string digits = std::to_string(rng() % 10000000000000000000ull).substr(0, 1 + rng() % 19);
    const size_t point = rng() % (digits.size() + 1);
    // With digits "12345", point 2 gives "12.345", point 5 gives "12345" and point 0 keeps just
    // "1". The last form then always receives an exponent.
    std::string t = (rng() % 2 ? "-" : "") + digits.substr(0, point == 0 ? 1 : point);
    if (point > 0 && point < digits.size()) t += "." + digits.substr(point);
    // The exponent runs from -30 to 30, because rng() % 61 gives 0 to 60.
    if (point == 0 || rng() % 3 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    auto v = json::parse("[" + t + "]");
    ASSERT_TRUE(v.ok()) << t;
    const json::Value& item = v->items()[0];
    if (item.type() != json::Type::Float) continue;  // integers keep their own kinds
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    const double got = item.as_float();
    // Comparing the bytes tells -0.0 from 0.0, which the == operator treats as equal.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t;
    // The general parser must give the same bits, so the two ways of reading a number can be used
    // interchangeably.
    auto general = json::parse_general("[" + t + "]");
    ASSERT_TRUE(general.ok());
    const double theirs = general->items()[0].as_float();
    ASSERT_EQ(std::memcmp(&theirs, &want, sizeof theirs), 0) << t;
  }
}

TEST(JsonPackedBytes, ByteReaderTakesPackedAndPlainArraysAndRefusesOversize) {
  auto packed = json::parse("[0,1,255]");
  // The second argument is the largest number of elements allowed, and an array of exactly that
  // length is accepted.
  auto read = records::read_bytes(*packed, 3);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (std::vector<uint8_t>{0, 1, 255}));
  auto plain = records::read_bytes(unpacked(*packed), 3);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, *read);
  EXPECT_EQ(records::read_bytes(json::parse("[]").value(), 3)->size(), 0u);

  auto over = records::read_bytes(*json::parse("[1,2,3,4]"), 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "invalid length 4, expected at most 3 elements");
  // This is 2^29 elements, or 512 MiB at one byte each.
  EXPECT_EQ(records::kMaxByteElements, 536870912u);

  // A bad element gives the same message inside an array as alone, so the byte reader's shortcut
  // does not show in refusals.
  EXPECT_EQ(arg_error<std::vector<uint8_t>>("[1,256]"), arg_error<uint8_t>("256"));
  EXPECT_EQ(arg_error<std::vector<uint8_t>>("[1,-1]"), arg_error<uint8_t>("-1"));
  EXPECT_EQ(arg_error<std::vector<uint8_t>>("\"abc\""), arg_error<std::vector<uint32_t>>("\"abc\""));
}

#if defined(__SANITIZE_ADDRESS__)
#define SV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for __has_feature is nested because a preprocessor without it could not parse the call,
// even after a defined() check in the same condition.
#define SV_UNDER_ASAN 1
#endif
#endif

#ifndef SV_UNDER_ASAN
size_t heap_in_use() {
  // Large blocks are mapped separately and counted in hblkhd, so uordblks alone would miss a big
  // array.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t peak_rss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB. It is a high-water mark for the process and does not fall when
  // memory is freed.
  return static_cast<size_t>(u.ru_maxrss) * 1024;
}
#endif

TEST(JsonPackedBytes, LargeByteArrayTakesAboutOneBytePerElement) {
#ifdef SV_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  // 64 << 20 is 67108864 elements, enough to make other allocations negligible in the per-element
  // figures.
  constexpr size_t n = size_t{64} << 20;
  std::string text;
  // One bracket plus a digit and a comma per element makes 2n + 1 bytes. The last comma is then
  // overwritten by the closing bracket, so the text does not grow further.
  text.reserve(2 * n + 1);
  text += '[';
  for (size_t i = 0; i < n; ++i) {
    text += static_cast<char>('0' + i % 10);
    text += ',';
  }
  text.back() = ']';
  // Both readings are taken after the text is built, so its own 128 MiB are not charged to the
  // parser.
  size_t heap_before = heap_in_use();
  size_t rss_before = peak_rss();
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  size_t kept = heap_in_use() - heap_before;
  // The peak may not have moved if the process used more memory earlier. The difference is then
  // taken as 0, which keeps the unsigned subtraction in range.
  size_t peak = peak_rss() > rss_before ? peak_rss() - rss_before : 0;
  ASSERT_NE(v->packed_bytes(), nullptr);
  EXPECT_EQ(v->size(), n);
  // The bound of two bytes per element leaves room for spare capacity but not for a full
  // json::Value per item. The peak may reach four, since storage can be copied while it grows.
  EXPECT_LT(kept, 2 * n) << "bytes kept per element: " << static_cast<double>(kept) / n;
  EXPECT_LT(peak, 4 * n) << "peak bytes per element: " << static_cast<double>(peak) / n;
  auto bytes = records::read_value<std::vector<uint8_t>>(*v);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ((*bytes)[n - 1], (n - 1) % 10);
#endif
}

}  // namespace
