// JSON value tree, strict text parser and compact writer shared by every record.
// The parser keeps integers, unsigned integers and floats apart, keeps object
// members in document order (duplicates included, so record readers can refuse
// them) and remembers where each value ends, for " at line L column C" texts.
// An array of small unsigned integers (0..255, such as audio sent as a byte
// list) is kept packed as bytes, one byte per element; it reads and writes like
// any other array and unpacks only when asked for its items. An array of other
// numbers (a query vector) is kept the same way, as doubles with their kinds
// and end positions, so it costs no value per element either.
// Values are plain data: no locking, any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace sv::json {

enum class Type : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

// Where a value ends: the byte offset of its last character in the parsed text.
struct Pos {
  uint32_t offset = 0;
};

// Line and column, counted from 1.
struct LineCol {
  uint32_t line = 1;
  uint32_t column = 0;
};
// The line and column of byte `offset` (0-based) of `text`.
LineCol line_col(std::string_view text, size_t offset);

// A JSON value in 16 bytes: the kind, where it ended, and either the scalar or
// an owned pointer to the string, array or object.
class Value {
 public:
  Value() { v_.u = 0; }
  ~Value() { destroy(); }
  Value(const Value& o);
  Value(Value&& o) noexcept : type_(o.type_), pack_(o.pack_), off_(o.off_), v_(o.v_) {
    o.type_ = Type::Null;
    o.pack_ = Pack::None;
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;

  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v; v.type_ = Type::Bool; v.v_.b = b; return v; }
  static Value integer(int64_t i);  // negative values are Int, others UInt
  static Value uinteger(uint64_t u) { Value v; v.type_ = Type::UInt; v.v_.u = u; return v; }
  static Value floating(double f) { Value v; v.type_ = Type::Float; v.v_.f = f; return v; }
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object();
  // An array of the byte values in `bytes`. Element i is taken to end at
  // `first_end` + i * `gap` + the digits of elements 1..i, which is where the
  // parser found it.
  static Value packed(std::string bytes, uint32_t first_end = 0, uint32_t gap = 1);
  // An array of numbers: element i is `values[i]` of kind `kinds[i]` (Int, UInt
  // or Float, as a Type), ending at `ends[i]`. Integers must be exact as doubles
  // (at most 2^53 in magnitude).
  static Value numbers(std::vector<double> values, std::string kinds, std::vector<uint32_t> ends);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_number() const { return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Float; }
  // Int holds a negative integer, UInt a non-negative one.
  bool is_integer() const { return type_ == Type::Int || type_ == Type::UInt; }

  bool as_bool() const { return type_ == Type::Bool && v_.b; }
  int64_t as_int() const { return type_ == Type::Int ? v_.i : 0; }
  uint64_t as_uint() const { return type_ == Type::UInt ? v_.u : 0; }
  double as_float() const { return type_ == Type::Float ? v_.f : 0; }
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const;
  std::string& as_string();

  // Arrays and objects: items; objects also have keys (keys()[i] names items()[i]).
  // Other kinds have none.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const std::vector<std::string>& keys() const;
  size_t size() const;
  // A packed array's elements as bytes, or nullptr for any other value (also
  // for arrays that were unpacked, or built item by item).
  const std::string* packed_bytes() const;
  // A packed number array's elements as doubles, or nullptr for any other value.
  const std::vector<double>* packed_numbers() const;
  // Their kinds (a Type per element), or nullptr.
  const std::string* packed_number_kinds() const;

  // Object access. find() gives the last member with that key, or nullptr.
  const Value* find(std::string_view key) const;
  Value& add(std::string key, Value v);  // appends (no duplicate check)
  Value& push(Value v);                  // arrays

  // Rewrites every object so its members are in ascending key order (by code
  // point) with one member per key (the last occurrence wins): the shape in
  // which command arguments reach the readers.
  void canonicalize();

  Pos pos() const { return Pos{off_}; }
  void set_pos(Pos p) { off_ = p.offset; }

  bool operator==(const Value& o) const;

 private:
  struct Obj {
    std::vector<std::string> keys;
    std::vector<Value> items;
  };
  struct Packed {
    std::string bytes;
    uint32_t first_end = 0;
    uint32_t gap = 1;
    // The items, built once on the first items() call.
    std::once_flag once;
    std::unique_ptr<std::vector<Value>> items;
    Packed(std::string b, uint32_t f, uint32_t g) : bytes(std::move(b)), first_end(f), gap(g) {}
    std::vector<Value> unpack() const;
  };
  struct Numbers {
    std::vector<double> values;
    std::string kinds;
    std::vector<uint32_t> ends;
    std::once_flag once;
    std::unique_ptr<std::vector<Value>> items;
    Numbers(std::vector<double> v, std::string k, std::vector<uint32_t> e)
        : values(std::move(v)), kinds(std::move(k)), ends(std::move(e)) {}
    std::vector<Value> unpack() const;
  };
  enum class Pack : uint8_t { None, Bytes, Numbers };
  void destroy();
  void unpack_in_place();
  Type type_ = Type::Null;
  Pack pack_ = Pack::None;  // an Array held as Packed or as Numbers
  uint32_t off_ = 0;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    std::string* s;
    std::vector<Value>* a;
    Obj* o;
    Packed* p;
    Numbers* n;
  } v_;
};

struct ParseError {
  std::string message;  // without the position
  LineCol pos;
  // "<message> at line L column C"
  std::string text() const;
};

inline constexpr int kMaxDepth = 128;

// Parses exactly one JSON value; only space, tab, CR and LF may follow it
// ("trailing characters" otherwise). Nesting deeper than 128 fails with
// "recursion limit exceeded".
// Well-formed text is read by the parser's own scan (numbers with
// std::from_chars); any other text is read again by the general tokenizer,
// which gives the error.
Result<Value, ParseError> parse(std::string_view text);
// The same with the general tokenizer alone: equal to parse() on every text,
// kept apart for the differential fuzz target.
Result<Value, ParseError> parse_general(std::string_view text);

// Shortest text that reads back to the same float: "1.0", "0.5", "1e20", "-0.0".
std::string format_f32(float f);
std::string format_f64(double d);

// Compact JSON writer: no spaces, only `"`, `\` and U+0000–U+001F escaped.
class Writer {
 public:
  void null() { comma(); out_ += "null"; }
  void boolean(bool b) { comma(); out_ += b ? "true" : "false"; }
  void u64(uint64_t u);
  void i64(int64_t i);
  void f32(float f);   // null when not finite
  void f64(double d);  // null when not finite
  void string(std::string_view s);
  void begin_object() { comma(); out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void begin_array() { comma(); out_ += '['; first_ = true; }
  void end_array() { out_ += ']'; first_ = false; }
  void key(std::string_view k);
  void value(const Value& v);
  // Inserts already-written JSON text as one value.
  void raw(std::string_view json_text) { comma(); out_ += json_text; }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void comma() {
    if (after_key_) { after_key_ = false; return; }
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

void append_escaped(std::string& out, std::string_view s);
std::string to_string(const Value& v);
inline std::string quote(std::string_view s) { std::string o; append_escaped(o, s); return o; }

}  // namespace sv::json
