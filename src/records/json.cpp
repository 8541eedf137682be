/*
 * Turns JSON text into Value trees and Value trees back into compact text. For reading, parse()
 * runs nlohmann's SAX tokenizer over an iterator that notes the furthest byte read; Builder takes
 * the events, attaches each value to the innermost open container and stamps it with a position
 * from that note. parse() then turns Builder's final flags into either the tree or one error text
 * with a line and column. For writing, Writer walks a tree and calls its own scalar methods, which
 * share the comma state and send floats through format_shortest.
 */
#include "records/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

namespace sv::json {

// Zero and above become UInt, so integer(5) equals uinteger(5); operator== compares the type first
// and would otherwise tell them apart.
Value Value::integer(int64_t i) {
  Value v;
  if (i < 0) {
    v.type_ = Type::Int;
    v.i_ = i;
  } else {
    v.type_ = Type::UInt;
    v.u_ = static_cast<uint64_t>(i);
  }
  return v;
}

// Non-numbers give 0, so test is_number() where that matters. Integers beyond 2^53 may be rounded.
double Value::as_number() const {
  switch (type_) {
    case Type::Int: return static_cast<double>(i_);
    case Type::UInt: return static_cast<double>(u_);
    case Type::Float: return f_;
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  // Scans backwards so the last duplicate wins, the same choice canonicalize() makes. The test
  // comes before the decrement, so the unsigned index ends cleanly at 0.
  for (size_t i = keys_.size(); i-- > 0;) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

// Grows both vectors together to keep keys_[i] naming items_[i]. The returned reference holds only
// until the next add to this same object, which may reallocate.
Value& Value::add(std::string key, Value v) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

void Value::canonicalize() {
  // Children go first, while they are still in place; below, the surviving ones are moved out of
  // items_.
  for (auto& it : items_) it.canonicalize();
  if (type_ != Type::Object) return;
  std::map<std::string, size_t> last;  // std::string compares bytes: UTF-8 byte order is code point order
  // A later index overwrites an earlier one: for keys b, a, b the map ends as a=1, b=2, so the
  // first b is dropped.
  for (size_t i = 0; i < keys_.size(); ++i) last[keys_[i]] = i;
  std::vector<std::string> keys;
  std::vector<Value> items;
  keys.reserve(last.size());
  items.reserve(last.size());
  for (auto& [k, i] : last) {
    keys.push_back(k);
    items.push_back(std::move(items_[i]));
  }
  keys_ = std::move(keys);
  items_ = std::move(items);
}

// Positions are left out of the comparison. Member order counts, so two objects with the same
// members in another order differ until both are canonicalized.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return b_ == o.b_;
    case Type::Int: return i_ == o.i_;
    case Type::UInt: return u_ == o.u_;
    case Type::Float: return f_ == o.f_;
    case Type::String: return s_ == o.s_;
    case Type::Array: return items_ == o.items_;
    case Type::Object: return keys_ == o.keys_ && items_ == o.items_;
  }
  return false;
}

std::string ParseError::text() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// Iterator over the input that remembers the furthest byte the tokenizer has
// looked at, so each SAX event knows where it ends.
struct Tracker {
  const char* furthest = nullptr;
};

struct TrackingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Shared by pointer, because the tokenizer works on copies of the iterator and they must all
  // report to one place.
  Tracker* t = nullptr;

  reference operator*() const {
    // Only a dereference counts as looking at a byte, so stepping onto the end of the input does
    // not move the mark.
    if (p > t->furthest) t->furthest = p;
    return *p;
  }
  TrackingIter& operator++() { ++p; return *this; }
  TrackingIter operator++(int) { TrackingIter c = *this; ++p; return c; }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
  bool operator!=(const TrackingIter& o) const { return p != o.p; }
};

// The SAX handler. A callback that returns false stops the tokenizer, and the flags then tell
// parse() why it stopped.
class Builder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  Builder(const char* begin, Tracker* t) : begin_(begin), t_(t) {}

  bool null() { return emit(Value::null()); }
  bool boolean(bool b) { return emit(Value::boolean(b)); }
  bool number_integer(int64_t i) { return emit(Value::integer(i)); }
  bool number_unsigned(uint64_t u) { return emit(Value::uinteger(u)); }
  bool number_float(double f, const std::string&) { return emit(Value::floating(f)); }
  bool string(std::string& s) { return emit(Value::string(std::move(s))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    // The key waits here until emit() or open() attaches it to the value that follows, so no more
    // than one is waiting at a time.
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_reported_ = true;
    error_offset_ = position;
    last_token_ = last_token;
    nl_message_ = ex.what();
    return false;
  }

  bool done() const { return done_; }
  bool error_reported() const { return error_reported_; }
  bool depth_exceeded() const { return depth_exceeded_; }
  size_t error_offset() const { return error_offset_; }
  const std::string& last_token() const { return last_token_; }
  Value take() { return std::move(root_); }
  const char* finished_at() const { return finished_at_; }

 private:
  Pos here() const { return pos_of(t_->furthest); }
  Pos pos_of(const char* p) const {
    // Positions are asked for in increasing order; continue the previous scan.
    if (p < scan_ptr_) {
      // The cached scan is already past p, so the count has to begin again at the start of the
      // text.
      scan_ptr_ = begin_;
      scan_pos_ = Pos{1, 0};
    }
    Pos pos = scan_pos_;
    for (const char* c = scan_ptr_; c <= p; ++c) {
      if (c != begin_ && c[-1] == '\n') {
        pos.line++;
        pos.column = 0;
      }
      pos.column++;
    }
    scan_ptr_ = p + 1;
    scan_pos_ = pos;
    return pos;
  }

  bool emit(Value v) {
    v.set_pos(here());
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      finished_at_ = t_->furthest;
      return true;
    }
    Value& top = *stack_.back();
    if (top.is_object()) {
      top.add(std::move(pending_keys_.back()), std::move(v));
      pending_keys_.pop_back();
    } else {
      top.push(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    // The stack holds the containers already open, so the 128th level is accepted and the 129th is
    // refused.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      depth_exceeded_ = true;
      return false;
    }
    // The container is moved into its parent before its address is stored. That address stays
    // valid because the parent gets no new member until this child is closed and popped.
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else {
      Value& top = *stack_.back();
      if (top.is_object()) {
        slot = &top.add(std::move(pending_keys_.back()), std::move(v));
        pending_keys_.pop_back();
      } else {
        slot = &top.push(std::move(v));
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    // A container's position is set at its closing bracket, since its end is unknown when it is
    // opened.
    stack_.back()->set_pos(here());
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      finished_at_ = t_->furthest;
    }
    return true;
  }

  const char* begin_;
  Tracker* t_;
  mutable const char* scan_ptr_ = nullptr;
  mutable Pos scan_pos_{1, 0};
  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::string> pending_keys_;
  bool done_ = false;
  bool depth_exceeded_ = false;
  bool error_reported_ = false;
  size_t error_offset_ = 0;
  std::string last_token_;
  std::string nl_message_;
  const char* finished_at_ = nullptr;

 public:
  // Must run before the first event: until then scan_ptr_ is null and pos_of() would start
  // scanning from it.
  void init_scan() { scan_ptr_ = begin_; }
};

Pos offset_pos(std::string_view text, size_t offset) {
  Pos pos{1, 0};
  size_t end = std::min(offset, text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      pos.line++;
      pos.column = 0;
    } else {
      pos.column++;
    }
  }
  if (offset >= text.size() && pos.column == 0 && pos.line == 1) return pos;
  return pos;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Value, ParseError> parse(std::string_view text) {
  // A byte-order mark is not JSON whitespace.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(ParseError{"expected value", Pos{1, 1}});
  }
  Tracker tracker;
  tracker.furthest = text.data();
  Builder b(text.data(), &tracker);
  b.init_scan();
  TrackingIter first{text.data(), &tracker};
  TrackingIter last{text.data() + text.size(), &tracker};
  // The two flags demand that the whole input is used and refuse comments. The result is not
  // needed here, as Builder's flags hold the outcome.
  nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);

  if (b.depth_exceeded()) {
    // furthest points at the refused bracket and offset_pos() counts the bytes before its offset,
    // hence the + 1: for 129 opening brackets on one line this gives column 129.
    return fail(ParseError{"recursion limit exceeded", offset_pos(text, static_cast<size_t>(tracker.furthest - text.data()) + 1)});
  }
  if (b.done()) {
    // The value is complete; the tokenizer refuses anything but whitespace after it.
    if (b.error_reported()) {
      return fail(ParseError{"trailing characters", offset_pos(text, b.error_offset())});
    }
    return b.take();
  }
  // Syntax error inside the value.
  size_t off = b.error_offset();
  bool at_eof = true;
  // The reported offset counts from 1, so the offending byte is at off - 1; an offset of 0 is kept
  // from wrapping. If only whitespace is left from there, the text counts as cut short.
  for (size_t i = std::min(off ? off - 1 : 0, text.size()); i < text.size(); ++i) {
    if (!is_ws(text[i])) { at_eof = false; break; }
  }
  std::string msg;
  if (at_eof || off > text.size()) {
    msg = "EOF while parsing a value";
  } else if (b.last_token().empty() || b.last_token() == "<end of input>") {
    msg = "expected value";
  } else {
    msg = "expected value";
    const std::string& tok = b.last_token();
    if (tok.size() >= 1 && tok[0] == '"') msg = "invalid string";
    else if (!tok.empty() && (std::isdigit(static_cast<unsigned char>(tok[0])) || tok[0] == '-')) msg = "invalid number";
  }
  return fail(ParseError{msg, offset_pos(text, off)});
}

// ---------------------------------------------------------------------------
// Float formatting: shortest round-trip digits, laid out with a decimal point
// or an exponent the way most JSON writers do ("1.0", "0.001", "1e20").

namespace {

// Splits the shortest scientific form into digits and exponent, then picks a layout. 1234.5 gives
// digits 12345 and kk 4, so the point goes after the fourth digit. The value must be finite, as
// "inf" has no exponent to find; the Writer methods filter such values first.
template <class F>
std::string format_shortest(F value, int max_fixed) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-') { neg = true; i = 1; }
  size_t epos = s.find('e');
  std::string digits;
  for (size_t j = i; j < epos; ++j) {
    if (s[j] != '.') digits += s[j];
  }
  int exp10 = std::stoi(s.substr(epos + 1));
  // value = 0.d1d2...dn * 10^(kk) where kk = exp10 + 1
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;  // exponent of the last digit
  std::string out = neg ? "-" : "";
  if (k >= 0 && kk <= max_fixed) {
    // For 1000 the digits are "1" and k is 3, giving "1000.0".
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_fixed) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // 0.001 has kk -2, so two zeros come before the digit. The smallest power of ten written this
    // way is 0.000001; 1e-7 has kk -6 and takes an exponent.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Stays in float so that 0.1f prints as "0.1" and not as the longer digits of its double value.
std::string format_f32(float f) { return format_shortest(f, 13); }
std::string format_f64(double d) { return format_shortest(d, 16); }

// ---------------------------------------------------------------------------

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20 and
    // are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void Writer::u64(uint64_t u) {
  comma();
  // The longest results, for the largest uint64_t and the smallest int64_t, take 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t i) {
  comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::f32(float f) {
  comma();
  // JSON has no NaN or infinity. The comma is already handled, so null takes the value's place
  // correctly.
  if (!std::isfinite(f)) { out_ += "null"; return; }
  out_ += format_f32(f);
}

void Writer::f64(double d) {
  comma();
  if (!std::isfinite(d)) { out_ += "null"; return; }
  out_ += format_f64(d);
}

void Writer::string(std::string_view s) {
  comma();
  append_escaped(out_, s);
}

void Writer::key(std::string_view k) {
  comma();
  append_escaped(out_, k);
  out_ += ':';
  // Makes the next comma() call write nothing, so the value directly follows the colon.
  after_key_ = true;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null: null(); break;
    case Type::Bool: boolean(v.as_bool()); break;
    case Type::Int: i64(v.as_int()); break;
    case Type::UInt: u64(v.as_uint()); break;
    case Type::Float: f64(v.as_float()); break;
    case Type::String: string(v.as_string()); break;
    case Type::Array:
      // begin_array() clears the need for a comma before the first item, and end_array() restores
      // it for whatever follows the array.
      begin_array();
      for (const auto& it : v.items()) value(it);
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (size_t i = 0; i < v.size(); ++i) {
        key(v.keys()[i]);
        value(v.items()[i]);
      }
      end_object();
      break;
  }
}

std::string to_string(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace sv::json
