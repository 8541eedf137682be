/*
 * Turns JSON text into a tree of Value objects and back into text. parse() first tries a quick
 * scanner and, if that gives up, reads the text again from the start with the nlohmann tokenizer,
 * which also supplies the error positions. Both feed the same Builder, which takes end positions
 * from a shared Tracker and keeps arrays of numbers in compact form. Value hides that form:
 * reading elements expands a cached copy, and mutable access converts the array for good. Writer
 * walks the tree and prints floats with the shortest digits that read back unchanged.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

namespace sv::json {

LineCol line_col(std::string_view text, size_t offset) {
  LineCol lc{1, 1};
  size_t end = std::min(offset, text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      lc.line++;
      lc.column = 1;
    } else {
      lc.column++;
    }
  }
  return lc;
}

namespace {
// Shared empty results let the const accessors return a reference even when the value has another
// type.
const std::string kEmptyString;
const std::vector<Value> kNoItems;
const std::vector<std::string> kNoKeys;

// The width of a byte written in decimal: 7 gives 1, 42 gives 2, 255 gives 3. Packing and
// unpacking both rely on it to work out positions.
uint32_t digit_count(unsigned char b) { return b < 10 ? 1 : b < 100 ? 2 : 3; }

// The elements of a packed array, each with the end position the parser saw.
std::vector<Value> unpack_bytes(const std::string& bytes, uint32_t first_end, uint32_t gap) {
  std::vector<Value> out;
  out.reserve(bytes.size());
  // Positions are rebuilt from the first end, the constant gap and the digit widths. For
  // "[1,20,3]" the first end is 2 and the gap is 1, which gives 2, then 2+1+2 = 5, then 5+1+1 = 7.
  uint32_t end = first_end;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (i > 0) end += gap + digit_count(b);
    out.push_back(Value::uinteger(b));
    out.back().set_pos(Pos{end});
  }
  return out;
}
}  // namespace

// The elements of a packed number array as values.
std::vector<Value> unpack_numbers(const std::vector<double>& values, const std::string& kinds,
                                  const std::vector<uint32_t>& ends) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // `kinds` holds one Type per number as a char, and the three containers run in parallel.
    // Casting back to an integer loses nothing because Builder::pack_number takes just those
    // integers that a double holds exactly.
    const auto kind = static_cast<Type>(kinds[i]);
    if (kind == Type::Float) out.push_back(Value::floating(values[i]));
    else if (kind == Type::Int) out.push_back(Value::integer(static_cast<int64_t>(values[i])));
    else out.push_back(Value::uinteger(static_cast<uint64_t>(values[i])));
    out.back().set_pos(Pos{ends[i]});
  }
  return out;
}

std::vector<Value> Value::Packed::unpack() const { return unpack_bytes(bytes, first_end, gap); }
std::vector<Value> Value::Numbers::unpack() const { return unpack_numbers(values, kinds, ends); }

// The initialiser copies the union bit by bit, so for owning types the pointer still belongs to
// `o` until the switch replaces it with a fresh copy. Packed forms are rebuilt from their data
// because a once_flag cannot be copied; the expanded elements, if any, are not carried over.
Value::Value(const Value& o) : type_(o.type_), pack_(o.pack_), off_(o.off_), v_(o.v_) {
  switch (type_) {
    case Type::String: v_.s = new std::string(*o.v_.s); break;
    case Type::Array:
      if (pack_ == Pack::Bytes) v_.p = new Packed(o.v_.p->bytes, o.v_.p->first_end, o.v_.p->gap);
      else if (pack_ == Pack::Numbers) v_.n = new Numbers(o.v_.n->values, o.v_.n->kinds, o.v_.n->ends);
      else v_.a = new std::vector<Value>(*o.v_.a);
      break;
    case Type::Object: v_.o = new Obj(*o.v_.o); break;
    default: break;
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before the old content is released. An allocation failure therefore
    // leaves this value unchanged, and assigning a value one of its own elements works.
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    destroy();
    type_ = o.type_;
    pack_ = o.pack_;
    off_ = o.off_;
    v_ = o.v_;
    // The source gives up its pointer by becoming Null; otherwise both destructors would free the
    // same object.
    o.type_ = Type::Null;
    o.pack_ = Pack::None;
  }
  return *this;
}

// `pack_` tells which union pointer an Array owns, so the two fields must change together. Ending
// as Null makes a second call do nothing.
void Value::destroy() {
  switch (type_) {
    case Type::String: delete v_.s; break;
    case Type::Array:
      if (pack_ == Pack::Bytes) delete v_.p;
      else if (pack_ == Pack::Numbers) delete v_.n;
      else delete v_.a;
      break;
    case Type::Object: delete v_.o; break;
    default: break;
  }
  type_ = Type::Null;
  pack_ = Pack::None;
}

// Must be called on a packed array: anything that is not Bytes is taken for Numbers. Elements
// already expanded by the const items() are moved over rather than built again. Nothing here is
// synchronised, so no other thread may be reading the value.
void Value::unpack_in_place() {
  std::vector<Value>* items = nullptr;
  if (pack_ == Pack::Bytes) {
    Packed* p = v_.p;
    items = new std::vector<Value>(p->items ? std::move(*p->items) : p->unpack());
    delete p;
  } else {
    Numbers* n = v_.n;
    items = new std::vector<Value>(n->items ? std::move(*n->items) : n->unpack());
    delete n;
  }
  v_.a = items;
  pack_ = Pack::None;
}

Value Value::integer(int64_t i) {
  Value v;
  // Non-negative numbers become UInt whichever way they arrive. operator== compares types first,
  // so without this a 5 from a signed source would differ from a 5 from an unsigned one.
  if (i < 0) {
    v.type_ = Type::Int;
    v.v_.i = i;
  } else {
    v.type_ = Type::UInt;
    v.v_.u = static_cast<uint64_t>(i);
  }
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.v_.s = new std::string(std::move(s));
  // The type is set after the allocation. Should `new` throw, `v` is destroyed with its initial
  // type and does not try to free a string that never existed. The other factories below keep the
  // same order.
  v.type_ = Type::String;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.v_.a = new std::vector<Value>(std::move(items));
  v.type_ = Type::Array;
  return v;
}

Value Value::packed(std::string bytes, uint32_t first_end, uint32_t gap) {
  Value v;
  v.v_.p = new Packed(std::move(bytes), first_end, gap);
  v.type_ = Type::Array;
  v.pack_ = Pack::Bytes;
  return v;
}

// The three arguments must have equal length, and each char in `kinds` must be the Type of the
// number at the same index.
Value Value::numbers(std::vector<double> values, std::string kinds, std::vector<uint32_t> ends) {
  Value v;
  v.v_.n = new Numbers(std::move(values), std::move(kinds), std::move(ends));
  v.type_ = Type::Array;
  v.pack_ = Pack::Numbers;
  return v;
}

Value Value::object() {
  Value v;
  v.v_.o = new Obj();
  v.type_ = Type::Object;
  return v;
}

// Integers beyond 2^53 may be rounded, for instance 9007199254740993 to 9007199254740992. Anything
// that is not a number gives 0.
double Value::as_number() const {
  switch (type_) {
    case Type::Int: return static_cast<double>(v_.i);
    case Type::UInt: return static_cast<double>(v_.u);
    case Type::Float: return v_.f;
    default: return 0;
  }
}

const std::string& Value::as_string() const { return type_ == Type::String ? *v_.s : kEmptyString; }

std::string& Value::as_string() {
  // Asking for a mutable string turns a value of another type into an empty string and discards
  // its old content.
  if (type_ != Type::String) *this = Value::string("");
  return *v_.s;
}

const std::vector<Value>& Value::items() const {
  if (type_ == Type::Array && pack_ == Pack::Bytes) {
    Packed& p = *v_.p;
    // call_once lets several threads read the same const value: one builds the elements and the
    // others wait for them. The packed data stays in place, so packed_bytes() keeps working
    // afterwards.
    std::call_once(p.once, [&p] { p.items = std::make_unique<std::vector<Value>>(p.unpack()); });
    return *p.items;
  }
  if (type_ == Type::Array && pack_ == Pack::Numbers) {
    Numbers& n = *v_.n;
    std::call_once(n.once, [&n] { n.items = std::make_unique<std::vector<Value>>(n.unpack()); });
    return *n.items;
  }
  if (type_ == Type::Array) return *v_.a;
  // For an object these are the member values, index for index with keys().
  if (type_ == Type::Object) return v_.o->items;
  return kNoItems;
}

std::vector<Value>& Value::items() {
  if (type_ == Type::Object) return v_.o->items;
  // A caller that may modify elements could store something the packed form cannot hold, so the
  // array becomes an ordinary one first. Other types are replaced by an empty array, except
  // objects, whose member values are returned above and must stay one per key.
  if (type_ == Type::Array && pack_ != Pack::None) unpack_in_place();
  if (type_ != Type::Array) *this = Value::array();
  return *v_.a;
}

// Answers from the packed data directly, so asking for the length does not expand the array.
// Values that are neither array nor object have size 0.
size_t Value::size() const {
  if (type_ == Type::Array && pack_ == Pack::Bytes) return v_.p->bytes.size();
  if (type_ == Type::Array && pack_ == Pack::Numbers) return v_.n->values.size();
  return items().size();
}

// This and the next two accessors return null unless the array is in the matching form, so callers
// can test the pointer and fall back to items().
const std::string* Value::packed_bytes() const {
  return type_ == Type::Array && pack_ == Pack::Bytes ? &v_.p->bytes : nullptr;
}

const std::vector<double>* Value::packed_numbers() const {
  return type_ == Type::Array && pack_ == Pack::Numbers ? &v_.n->values : nullptr;
}

const std::string* Value::packed_number_kinds() const {
  return type_ == Type::Array && pack_ == Pack::Numbers ? &v_.n->kinds : nullptr;
}

const std::vector<std::string>& Value::keys() const { return type_ == Type::Object ? v_.o->keys : kNoKeys; }

const Value* Value::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  const auto& keys = v_.o->keys;
  // Searches from the end so that the last duplicate wins: in {"a":1,"a":2} the key "a" finds 2.
  // canonicalize() keeps the same one.
  for (size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &v_.o->items[i];
  }
  return nullptr;
}

// Duplicate keys are not checked. The returned reference holds until the object's next add, which
// may reallocate the vector.
Value& Value::add(std::string key, Value v) {
  if (type_ != Type::Object) *this = Value::object();
  v_.o->keys.push_back(std::move(key));
  v_.o->items.push_back(std::move(v));
  return v_.o->items.back();
}

Value& Value::push(Value v) {
  // items() unpacks a packed array first, so the new element need not fit the packed form.
  auto& it = items();
  it.push_back(std::move(v));
  return it.back();
}

// Sorts the members of each object by key at all depths and drops earlier duplicates.
// {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Array order is kept.
void Value::canonicalize() {
  if (pack_ != Pack::None) return;  // numbers only: nothing to reorder
  if (type_ == Type::Array) {
    for (auto& it : *v_.a) it.canonicalize();
    return;
  }
  if (type_ != Type::Object) return;
  Obj& o = *v_.o;
  for (auto& it : o.items) it.canonicalize();
  std::map<std::string, size_t> last;  // std::string compares bytes: UTF-8 byte order is code point order
  // Later indexes overwrite earlier ones, which leaves the last occurrence of each key.
  for (size_t i = 0; i < o.keys.size(); ++i) last[o.keys[i]] = i;
  // Equal sizes mean there are no duplicates; if the keys are also in order, the rebuild is
  // skipped.
  if (last.size() == o.keys.size() && std::is_sorted(o.keys.begin(), o.keys.end())) return;
  Obj out;
  out.keys.reserve(last.size());
  out.items.reserve(last.size());
  for (auto& [k, i] : last) {
    out.keys.push_back(k);
    out.items.push_back(std::move(o.items[i]));
  }
  o = std::move(out);
}

// Types must match first, so the unsigned 1 and the float 1.0 are different. Text positions are
// ignored, and so is the packing: an array equals another with the same elements however either is
// stored.
bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null: return true;
    case Type::Bool: return v_.b == o.v_.b;
    case Type::Int: return v_.i == o.v_.i;
    case Type::UInt: return v_.u == o.v_.u;
    case Type::Float: return v_.f == o.v_.f;
    case Type::String: return *v_.s == *o.v_.s;
    case Type::Array: {
      const std::string* mine = packed_bytes();
      const std::string* theirs = o.packed_bytes();
      if (mine && theirs) return *mine == *theirs;
      if (pack_ == Pack::Numbers && o.pack_ == Pack::Numbers)
        return v_.n->kinds == o.v_.n->kinds && v_.n->values == o.v_.n->values;
      if (pack_ == Pack::None && o.pack_ == Pack::None) return *v_.a == *o.v_.a;
      // One side is bytes and the other ordinary, so the elements are compared in place without
      // expanding the bytes.
      if ((mine && o.pack_ == Pack::None) || (theirs && pack_ == Pack::None)) {
        const std::string& bytes = mine ? *mine : *theirs;
        const std::vector<Value>& items = mine ? *o.v_.a : *v_.a;
        if (bytes.size() != items.size()) return false;
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (items[i].type_ != Type::UInt || items[i].v_.u != static_cast<unsigned char>(bytes[i])) return false;
        }
        return true;
      }
      // What remains has a Numbers array on exactly one side. Comparing sizes first avoids
      // expanding arrays that cannot be equal.
      return size() == o.size() && items() == o.items();
    }
    // Members are compared in stored order, so two objects with the same members in different
    // order are unequal unless both were canonicalized.
    case Type::Object: return v_.o->keys == o.v_.o->keys && v_.o->items == o.v_.o->items;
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
  Tracker* t = nullptr;

  // Looking at a byte is what moves the mark, not stepping over it, so an event ends at the last
  // byte the tokenizer needed to see.
  reference operator*() const {
    if (p > t->furthest) t->furthest = p;
    return *p;
  }
  TrackingIter& operator++() { ++p; return *this; }
  TrackingIter operator++(int) { TrackingIter c = *this; ++p; return c; }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
  bool operator!=(const TrackingIter& o) const { return p != o.p; }
};

// Receives parse events and builds the tree, using a stack with one frame per open array or
// object. Returning false from an event stops the parse. The caller tells the outcomes apart
// through done(), depth_exceeded() and error_reported().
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
  // JSON text has no binary values, so this event is refused.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    // The key waits here until emit() or open() takes it together with the value that follows.
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  // Just records the details. parse_general() turns them into a message once it knows whether the
  // root value was already complete.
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
  // An open array or object. An array keeps its elements as bytes while every
  // one is 0..255 and they sit at evenly spaced places in the text (so each
  // element's position can be told again from the bytes), and after that as
  // numbers (doubles with their kinds and end positions) while every one is a
  // number a double holds exactly.
  enum class Packing : uint8_t { Off, Bytes, Numbers };
  // `v` points at root_ or into the parent's element vector. It stays valid because the parent
  // receives no further element until this frame is closed. The remaining fields hold packed
  // elements that `v` does not contain yet.
  struct Frame {
    Value* v = nullptr;
    Packing packing = Packing::Off;
    std::string bytes;
    uint32_t first_end = 0;
    uint32_t last_end = 0;
    uint32_t gap = 0;
    std::vector<double> values;
    std::string kinds;
    std::vector<uint32_t> ends;
  };

  // The offset of the last byte looked at. In "[7]" the number has position 2, because the bracket
  // after it had to be seen to end it; a string has that of its closing quote.
  Pos here() const { return Pos{static_cast<uint32_t>(t_->furthest - begin_)}; }

  // Takes `v` into the packing array on top; false when it does not fit there.
  static bool pack(Frame& f, const Value& v) {
    if (v.type() != Type::UInt || v.as_uint() > 255) return false;
    auto b = static_cast<unsigned char>(v.as_uint());
    uint32_t end = v.pos().offset;
    if (!f.bytes.empty()) {
      // The gap is whatever lies between two elements apart from the digits. "[1, 20]" has ends 2
      // and 6, so the gap is 6-2-2 = 2. The second element sets it and later ones must match, or
      // positions could not be recomputed. A refusal leaves the frame unchanged.
      uint32_t gap = end - f.last_end - digit_count(b);
      if (f.bytes.size() == 1) f.gap = gap;
      else if (gap != f.gap) return false;
    } else {
      f.first_end = end;
    }
    f.bytes.push_back(static_cast<char>(b));
    f.last_end = end;
    return true;
  }
  // Takes number `v` into the top array's numbers; false when a double does not hold it exactly.
  static bool pack_number(Frame& f, const Value& v) {
    // Up to 2^53 in magnitude each integer has its own double; beyond that neighbours start to
    // share one, and the original could not be restored.
    constexpr uint64_t kExact = uint64_t{1} << 53;
    double d;
    switch (v.type()) {
      case Type::Float: d = v.as_float(); break;
      case Type::UInt:
        if (v.as_uint() > kExact) return false;
        d = static_cast<double>(v.as_uint());
        break;
      case Type::Int:
        if (v.as_int() < -static_cast<int64_t>(kExact)) return false;
        d = static_cast<double>(v.as_int());
        break;
      default: return false;
    }
    f.values.push_back(d);
    f.kinds.push_back(static_cast<char>(v.type()));
    f.ends.push_back(v.pos().offset);
    return true;
  }
  // Moves the bytes packed so far over to numbers.
  static void bytes_to_numbers(Frame& f) {
    f.packing = Packing::Numbers;
    if (f.bytes.empty()) return;
    // The result can be ignored because values from 0 to 255 always fit. Unpacking restores each
    // position, which the numbers form stores explicitly.
    for (const Value& item : unpack_bytes(f.bytes, f.first_end, f.gap)) (void)pack_number(f, item);
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(f.bytes);
  }
  // Turns what the top array packed so far into ordinary items.
  static void stop_packing(Frame& f) {
    // Items get back the values, types and positions they were parsed with. For a frame that is
    // not packing, such as an object, this does nothing.
    if (f.packing == Packing::Bytes) {
      f.v->items() = unpack_bytes(f.bytes, f.first_end, f.gap);
      std::string().swap(f.bytes);
    } else if (f.packing == Packing::Numbers) {
      f.v->items() = unpack_numbers(f.values, f.kinds, f.ends);
      std::vector<double>().swap(f.values);
      std::string().swap(f.kinds);
      std::vector<uint32_t>().swap(f.ends);
    }
    f.packing = Packing::Off;
  }

  bool emit(Value v) {
    // The position is set before packing, since pack() and pack_number() read it from the value.
    v.set_pos(here());
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      finished_at_ = t_->furthest;
      return true;
    }
    Frame& f = stack_.back();
    // An array moves from bytes to numbers to ordinary items and never back. In [1,2,300] the 300
    // is no byte, so 1 and 2 move to numbers and 300 joins them. In [1,"a"] the string is no
    // number, so the array becomes ordinary at once.
    if (f.packing == Packing::Bytes) {
      if (pack(f, v)) return true;
      if (v.is_number()) bytes_to_numbers(f);
    }
    if (f.packing == Packing::Numbers) {
      if (pack_number(f, v)) return true;
    }
    if (f.packing != Packing::Off) stop_packing(f);
    Value& top = *f.v;
    if (top.is_object()) {
      top.add(std::move(pending_keys_.back()), std::move(v));
      pending_keys_.pop_back();
    } else {
      top.push(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    // The limit is tested before the frame is pushed, so at most kMaxDepth containers are open at
    // a time. No parse error is reported for this case; the flag is the sole sign of it.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      depth_exceeded_ = true;
      return false;
    }
    Value* slot;
    bool array = v.is_array();
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else {
      // A nested container cannot be packed, so the parent must become ordinary before the new
      // element is added.
      stop_packing(stack_.back());
      Value& top = *stack_.back().v;
      if (top.is_object()) {
        slot = &top.add(std::move(pending_keys_.back()), std::move(v));
        pending_keys_.pop_back();
      } else {
        slot = &top.push(std::move(v));
      }
    }
    Frame f;
    f.v = slot;
    // Arrays start out as bytes and fall back as elements arrive that do not fit.
    f.packing = array ? Packing::Bytes : Packing::Off;
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Frame& f = stack_.back();
    // An empty array stays the ordinary one made by open(). Otherwise the packed data replaces it.
    if (f.packing == Packing::Bytes && !f.bytes.empty()) {
      *f.v = Value::packed(std::move(f.bytes), f.first_end, f.gap);
    } else if (f.packing == Packing::Numbers && !f.values.empty()) {
      *f.v = Value::numbers(std::move(f.values), std::move(f.kinds), std::move(f.ends));
    }
    // Set after the replacement above, because move assignment also overwrites the position.
    f.v->set_pos(here());
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      finished_at_ = t_->furthest;
    }
    return true;
  }

  const char* begin_;
  Tracker* t_;
  Value root_;
  std::vector<Frame> stack_;
  std::vector<std::string> pending_keys_;
  bool done_ = false;
  bool depth_exceeded_ = false;
  bool error_reported_ = false;
  size_t error_offset_ = 0;
  std::string last_token_;
  std::string nl_message_;
  const char* finished_at_ = nullptr;
};

// The parser's own scan of well-formed text: it walks the bytes once, reads
// numbers with std::from_chars and feeds the Builder the same events, at the
// same positions, as the general tokenizer would (a number ends where the
// character after it was looked at; a string, literal or bracket at its last
// character). It gives up on anything it does not read plainly — a syntax
// error, bytes that are not UTF-8, nesting past the limit, a number out of
// range — and parse() then reads the text with the general tokenizer, whose
// messages and positions are the ones the readers report.
class FastScan {
 public:
  // `t` must be the tracker that `b` was built with, since the Builder reads its positions from
  // what seen() records here.
  FastScan(const char* begin, const char* end, Builder& b, Tracker& t) : p_(begin), end_(end), b_(b), t_(t) {}

  // True when the whole text was one value followed only by whitespace.
  bool run() {
    // On false the Builder may hold half a tree, so it must be dropped and not reused.
    if (!value(0)) return false;
    skip_ws();
    return p_ == end_ && b_.done();
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Marks `at` (the last byte looked at) as where the next event ends.
  void seen(const char* at) {
    if (at > t_.furthest) t_.furthest = at;
  }

  bool value(int depth) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        return b_.string(s);
      }
      case 't': return literal("true", 4) && b_.boolean(true);
      case 'f': return literal("false", 5) && b_.boolean(false);
      case 'n': return literal("null", 4) && b_.null();
      // Any other character also ends up here and is refused by number(), which accepts a digit or
      // a minus sign at the start.
      default: return number();
    }
  }

  // The byte after the word is not examined. In "truex" the word matches, and the caller then
  // rejects the x where it expects a comma, a bracket or the end.
  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    seen(p_ - 1);
    return true;
  }

  bool object(int depth) {
    // Refusing here leaves it to parse_general() to meet the same limit and report it.
    if (depth >= kMaxDepth) return false;
    seen(p_);
    ++p_;
    if (!b_.start_object(0)) return false;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      seen(p_);
      ++p_;
      return b_.end_object();
    }
    for (;;) {
      skip_ws();
      // Reached after a comma too, so a trailing comma as in {"a":1,} fails here: a quote is
      // required and a brace is found.
      if (p_ == end_ || *p_ != '"') return false;
      std::string k;
      if (!string(k) || !b_.key(k)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      seen(p_);
      ++p_;
      if (!value(depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return false;
      seen(p_);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return b_.end_object();
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    seen(p_);
    ++p_;
    if (!b_.start_array(0)) return false;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      seen(p_);
      ++p_;
      return b_.end_array();
    }
    for (;;) {
      // In "[1,]" this call meets the bracket and fails, which rules out a trailing comma.
      if (!value(depth + 1)) return false;
      skip_ws();
      if (p_ == end_) return false;
      seen(p_);
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return b_.end_array();
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& out) {
    // Fails without moving p_ when fewer than four bytes are left or one is not a hex digit.
    // "00e9" gives 0xE9.
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  static void put_utf8(std::string& out, uint32_t cp) {
    // The range decides the number of bytes. U+00E9 takes two: 0xC0|3 = C3 and 0x80|0x29 = A9.
    // U+20AC takes three: E2 82 AC.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // The length of the well-formed UTF-8 sequence at p_ (RFC 3629), or 0.
  size_t utf8_length() const {
    // Needs p_ to be before the end. `cont` checks the bounds first, so a sequence cut off by the
    // end gives 0. The narrower second-byte ranges exclude overlong forms (E0, F0), surrogates
    // (ED) and code points above U+10FFFF (F4). Lead bytes C0, C1 and F5 upwards match no case.
    auto u = [&](ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const ptrdiff_t left = end_ - p_;
    unsigned char c = u(0);
    auto cont = [&](ptrdiff_t i, unsigned char lo, unsigned char hi) { return i < left && u(i) >= lo && u(i) <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      // Plain ASCII is collected as a run and appended in one go; the loop stops at a quote, a
      // backslash, a control byte or the start of a multi-byte character.
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        seen(p_);
        ++p_;
        return true;
      }
      // Control characters must be escaped inside a JSON string, so a raw one is refused.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8_length();
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      ++p_;
      if (p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate with no high one before it stands for no character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number grammar by hand, since from_chars alone would accept other forms, then
  // picks the cheapest exact conversion.
  bool number() {
    const char* start = p_;
    const char* q = p_;
    bool negative = false;
    if (q != end_ && *q == '-') {
      negative = true;
      ++q;
    }
    if (q == end_ || !digit(*q)) return false;
    // The digits as one integer and a power of ten, while they fit, so that
    // most floats need no second pass over their text (see below).
    uint64_t mantissa = 0;
    int64_t exp10 = 0;
    bool fits = true;
    auto take = [&](char c) {
      // The bound leaves room for one more digit, so the multiplication and addition cannot
      // overflow. Once a digit is dropped, `fits` stays false and the mantissa is not used.
      if (mantissa <= (UINT64_MAX - 9) / 10) mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
      else fits = false;
    };
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then
    // refuses the 1.
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && digit(*q)) take(*q++);
    }
    bool integral = true;
    if (q != end_ && *q == '.') {
      integral = false;
      ++q;
      if (q == end_ || !digit(*q)) return false;
      while (q != end_ && digit(*q)) {
        take(*q++);
        // Each fraction digit lowers the exponent by one: 12.5 becomes mantissa 125 with exponent
        // -1.
        --exp10;
      }
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      bool minus = false;
      if (q != end_ && (*q == '+' || *q == '-')) minus = *q++ == '-';
      if (q == end_ || !digit(*q)) return false;
      int64_t e = 0;
      while (q != end_ && digit(*q)) {
        // Further digits are ignored once the exponent reaches 100000. That keeps `e` from
        // overflowing and is still far outside the range of a double.
        if (e < 100000) e = e * 10 + (*q - '0');
        ++q;
      }
      exp10 += minus ? -e : e;
    }
    // The general tokenizer looks at the character after a number to see it end.
    seen(q != end_ ? q : q - 1);
    p_ = q;
    if (integral) {
      if (negative) {
        int64_t i = 0;
        auto r = std::from_chars(start, q, i);
        // A failure means the value does not fit 64 bits, and control falls through to the float
        // code below. 18446744073709551616, one above the largest uint64_t, takes that route.
        if (r.ec == std::errc() && r.ptr == q) return b_.number_integer(i);
      } else {
        uint64_t u = 0;
        auto r = std::from_chars(start, q, u);
        if (r.ec == std::errc() && r.ptr == q) return b_.number_unsigned(u);
      }
      // Too large for 64 bits: read as a float, as the general tokenizer does.
    }
    // A mantissa a double holds exactly, scaled by an exactly held power of
    // ten, is one correctly rounded multiplication or division: the same
    // double as from_chars gives.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // 10^22 is the largest power of ten a double holds exactly, and 2^53 bounds the mantissa for
    // the same reason. For 12.5 the result is 125 / 10.
    if (fits && mantissa <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      double d = static_cast<double>(mantissa);
      d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
      static const std::string kNoText;
      // The sign is applied at the end, so "-0.0" keeps its negative zero. The Builder ignores the
      // text argument, hence the shared empty string.
      return b_.number_float(negative ? -d : d, kNoText);
    }
    double d = 0;
    auto r = std::from_chars(start, q, d);
    // Values outside the range of a double, such as 1e999, are left to the general tokenizer.
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
    static const std::string kNoText;
    return b_.number_float(d, kNoText);
  }

  const char* p_;
  const char* end_;
  Builder& b_;
  Tracker& t_;
};

// Line and column of the character at 1-based position `count` (the count of
// characters consumed when an error was seen).
LineCol offset_pos(std::string_view text, size_t count) { return line_col(text, count ? count - 1 : 0); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Value, ParseError> parse(std::string_view text) {
  // No JSON value starts with byte 0xEF, but a byte-order mark does, so such text goes straight to
  // parse_general(), which has its own check for it. Empty text goes there as well, for its error
  // message.
  if (!text.empty() && static_cast<unsigned char>(text[0]) != 0xEF) {
    Tracker tracker;
    tracker.furthest = text.data();
    Builder b(text.data(), &tracker);
    FastScan scan(text.data(), text.data() + text.size(), b, tracker);
    if (scan.run()) return b.take();
  }
  // Starts over with a new Builder and Tracker, so nothing from the abandoned scan carries over.
  return parse_general(text);
}

Result<Value, ParseError> parse_general(std::string_view text) {
  // A byte-order mark is not JSON whitespace.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(ParseError{"expected value", LineCol{1, 1}});
  }
  Tracker tracker;
  tracker.furthest = text.data();
  Builder b(text.data(), &tracker);
  TrackingIter first{text.data(), &tracker};
  TrackingIter last{text.data() + text.size(), &tracker};
  // The first flag makes the tokenizer insist on the end of input after the value, which is how
  // trailing characters are noticed; the second keeps comments from being accepted.
  nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);

  // Tested first because open() stops the parse by itself in this case: no error offset has been
  // recorded, so the position comes from the tracker. One is added because offset_pos() expects a
  // 1-based count.
  if (b.depth_exceeded()) {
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
  // `off` is 1-based, so the failing byte is at off - 1. If nothing but whitespace follows from
  // there, the text ended too early and was not wrong at that spot.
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
    // The first character of the rejected token shows what was being read: a quote means a string,
    // a digit or minus sign a number.
    if (tok.size() >= 1 && tok[0] == '"') msg = "invalid string";
    else if (!tok.empty() && (std::isdigit(static_cast<unsigned char>(tok[0])) || tok[0] == '-')) msg = "invalid number";
  }
  return fail(ParseError{msg, offset_pos(text, off)});
}

// ---------------------------------------------------------------------------
// Float formatting: shortest round-trip digits, laid out with a decimal point
// or an exponent the way most JSON writers do ("1.0", "0.001", "1e20").

namespace {

// Appends the text of a finite `value`: its shortest round-trip digits from
// std::to_chars, in fixed notation when at most `max_fixed` digits come before
// the point or at most five zeros after it, else as d.ddde±x. Builds no
// temporary string: a reply can hold thousands of numbers.
template <class F>
void append_shortest(std::string& out, F value, int max_fixed) {
  // Zero is handled apart because its digits would otherwise be laid out as "0" with an exponent.
  // The sign bit keeps -0.0 distinct.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Scientific form always has one digit before the point, which makes digits and exponent easy to
  // separate: 1234.5 arrives as "1.2345e+03".
  const char* const end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // "d.ddde±x" or "de±x": the digits without their point, and the exponent.
  char digits[32];
  int length = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  if (p < end) {
    ++p;
    // from_chars accepts a minus sign but not a plus, so the plus is skipped.
    if (*p == '+') ++p;
    std::from_chars(p, end, exp10);
  }
  // value = 0.d1d2...dn * 10^kk; k is the exponent of the last digit.
  const int kk = exp10 + 1;
  const int k = kk - length;
  const auto n = [](int count) { return static_cast<size_t>(count); };
  // Whole numbers: 100 has digits "1", kk = 3 and k = 2, so two zeros and ".0" are added to give
  // "100.0".
  if (k >= 0 && kk <= max_fixed) {
    out.append(digits, n(length)).append(n(k), '0').append(".0");
  } else if (kk > 0 && kk <= max_fixed) {
    out.append(digits, n(kk)).append(1, '.').append(digits + kk, n(length - kk));
  } else if (kk > -6 && kk <= 0) {
    out.append("0.").append(n(-kk), '0').append(digits, n(length));
  } else {
    out += digits[0];
    if (length > 1) out.append(1, '.').append(digits + 1, n(length - 1));
    // The exponent is written again through to_chars, without plus sign or padding, so 1e20 comes
    // out as "1e20" and not "1e+20".
    char e[8];
    out.append(1, 'e').append(e, std::to_chars(e, e + sizeof e, kk - 1).ptr);
  }
}

template <class F>
std::string format_shortest(F value, int max_fixed) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  std::string out;
  append_shortest(out, value, max_fixed);
  return out;
}

}  // namespace

// The float is formatted as a float, so 0.1f gives "0.1"; widened to double first it would show
// the digits 0.10000000149011612. The limits differ by type: as a double, 1e15 is written in full
// and 1e16 as "1e16".
std::string format_f32(float f) { return format_shortest(f, 13); }
std::string format_f64(double d) { return format_shortest(d, 16); }

// ---------------------------------------------------------------------------

namespace {

// Whether any of the 8 bytes at `p` needs an escape: a control byte, '"' or
// '\\'. Each test is exact for "any byte": (x - 0x01..) & ~x & 0x80.. has a bit
// set exactly when some byte of x is zero, and (x - 0x20..) & ~x & 0x80..
// exactly when some byte is below 0x20.
bool needs_escape8(const char* p) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // Multiplying by `ones` repeats the character in all eight bytes, and the XOR turns matching
  // bytes into zero, which the test then detects. Byte order does not matter, since the answer is
  // just yes or no. Eight readable bytes are required at `p`.
  const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
  return (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape go in one append; they are looked at
  // eight at a time.
  size_t copied = 0;
  // `copied` marks the start of the text not yet written. For a"b the loop stops at index 1,
  // writes a and the escaped quote, sets `copied` to 2, and the append after the loop writes b.
  for (size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size() && !needs_escape8(s.data() + i)) i += 8;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + copied, s.size() - copied);
  out += '"';
}

void Writer::u64(uint64_t u) {
  comma();
  // Large enough for the 20 digits of the biggest uint64_t; the signed version needs 20 characters
  // at most, sign included.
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
  if (!std::isfinite(f)) { out_ += "null"; return; }
  append_shortest(out_, f, 13);
}

void Writer::f64(double d) {
  comma();
  if (!std::isfinite(d)) { out_ += "null"; return; }
  append_shortest(out_, d, 16);
}

void Writer::string(std::string_view s) {
  comma();
  append_escaped(out_, s);
}

void Writer::key(std::string_view k) {
  comma();
  append_escaped(out_, k);
  out_ += ':';
  // Records that a colon was just written, for the value that has to follow.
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
      begin_array();
      // Packed arrays are written straight from their data, which gives the same text as their
      // elements would without building them.
      if (const std::string* bytes = v.packed_bytes()) {
        // The cast matters where char is signed: byte 200 would otherwise be widened as a negative
        // number.
        for (char b : *bytes) u64(static_cast<unsigned char>(b));
      } else if (const std::vector<double>* nums = v.packed_numbers()) {
        const std::string& kinds = *v.packed_number_kinds();
        for (size_t i = 0; i < nums->size(); ++i) {
          const auto kind = static_cast<Type>(kinds[i]);
          // The stored kind decides the notation, so a float 3.0 is written as "3.0" and an
          // unsigned 3 as "3", though both are kept as the same double.
          if (kind == Type::Float) f64((*nums)[i]);
          else if (kind == Type::Int) i64(static_cast<int64_t>((*nums)[i]));
          else u64(static_cast<uint64_t>((*nums)[i]));
        }
      } else {
        for (const auto& it : v.items()) value(it);
      }
      end_array();
      break;
    case Type::Object:
      begin_object();
      // Members come out in stored order, duplicates included; call canonicalize() first if the
      // text must not depend on that order.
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
