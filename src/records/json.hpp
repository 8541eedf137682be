// JSON value tree, strict text parser and compact writer shared by every record.
// The parser keeps integers, unsigned integers and floats apart, keeps object
// members in document order (duplicates included, so record readers can refuse
// them) and remembers where each value ends, for " at line L column C" texts.
// Values are plain data: no locking, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace sv::json {

enum class Type : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

// Line and column (from 1) of the last character of a value; 0 when unknown.
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

class Value {
 public:
  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v; v.type_ = Type::Bool; v.b_ = b; return v; }
  static Value integer(int64_t i);  // negative values are Int, others UInt
  static Value uinteger(uint64_t u) { Value v; v.type_ = Type::UInt; v.u_ = u; return v; }
  static Value floating(double f) { Value v; v.type_ = Type::Float; v.f_ = f; return v; }
  static Value string(std::string s) { Value v; v.type_ = Type::String; v.s_ = std::move(s); return v; }
  static Value array(std::vector<Value> items = {}) { Value v; v.type_ = Type::Array; v.items_ = std::move(items); return v; }
  static Value object() { Value v; v.type_ = Type::Object; return v; }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }
  bool is_number() const { return type_ == Type::Int || type_ == Type::UInt || type_ == Type::Float; }
  // Int holds a negative integer, UInt a non-negative one.
  bool is_integer() const { return type_ == Type::Int || type_ == Type::UInt; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }

  // Arrays and objects: items; objects also have keys (keys()[i] names items()[i]).
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }
  size_t size() const { return items_.size(); }

  // Object access. find() gives the last member with that key, or nullptr.
  const Value* find(std::string_view key) const;
  Value& add(std::string key, Value v);  // appends (no duplicate check)
  Value& push(Value v);                  // arrays

  // Rewrites every object so its members are in ascending key order (by code
  // point) with one member per key (the last occurrence wins): the shape in
  // which command arguments reach the readers.
  void canonicalize();

  Pos pos() const { return pos_; }
  void set_pos(Pos p) { pos_ = p; }

  bool operator==(const Value& o) const;

 private:
  Type type_ = Type::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<std::string> keys_;
  Pos pos_;
};

struct ParseError {
  std::string message;  // without the position
  Pos pos;
  // "<message> at line L column C"
  std::string text() const;
};

inline constexpr int kMaxDepth = 128;

// Parses exactly one JSON value; only space, tab, CR and LF may follow it
// ("trailing characters" otherwise). Nesting deeper than 128 fails with
// "recursion limit exceeded".
Result<Value, ParseError> parse(std::string_view text);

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
