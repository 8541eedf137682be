// Typed records over the JSON tree: one declarative field list per record drives
// both its strict reader and its compact writer.
//
//   struct Foo { std::string a; std::optional<uint32_t> b; bool c = false; };
//   template <> struct sv::records::Record<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr bool deny_unknown = true;   // refuse undeclared keys
//     static constexpr auto fields = std::tuple{
//         req("a", &Foo::a), opt("b", &Foo::b), dflt("c", &Foo::c, [] { return false; })};
//   };
//
// Readers accept an object (keys in any order, in document order for files and
// ascending order for command arguments) or the positional array form, and
// refuse with the exact texts the interface and stored files rely on.
// Word enumerations specialise Enum<E>; tagged unions use read_tagged().
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/json.hpp"

namespace sv::records {

struct ReadError {
  std::string message;
  json::Pos pos;
  // message + " at line L column C" of `text`, the document that was read.
  std::string with_pos(std::string_view text) const;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// ---- refusal texts ---------------------------------------------------------

std::string describe(const json::Value& v);  // "null", "integer `5`", "string \"x\"", "map", ...
std::string name_list(const std::string_view* names, size_t n);  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"

ReadError invalid_type(const json::Value& found, std::string_view expected);
ReadError invalid_value(const json::Value& found, std::string_view expected);
ReadError invalid_length(size_t n, std::string_view expected, json::Pos pos);
ReadError missing_field(std::string_view key, json::Pos pos);
ReadError duplicate_field(std::string_view key, json::Pos pos);
ReadError unknown_field(std::string_view key, const std::string_view* keys, size_t n, json::Pos pos);
ReadError unknown_variant(std::string_view word, const std::string_view* words, size_t n, json::Pos pos);

// ---- member types ----------------------------------------------------------

// An unsigned 64-bit size; its refusals say "usize".
struct Usize {
  uint64_t value = 0;
  Usize() = default;
  Usize(uint64_t v) : value(v) {}  // NOLINT
  operator uint64_t() const { return value; }  // NOLINT
};

template <class T, class = void>
struct Reader;  // static ReadResult<T> read(const json::Value&); static std::string expected();

template <class T, class = void>
struct Emit;  // static void write(json::Writer&, const T&);

template <class T>
struct Record;  // specialised per record: name, deny_unknown, fields

template <class E>
struct Enum;  // specialised per word enumeration: name, words (in enumerator order)

template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T, class = void>
struct has_enum : std::false_type {};
template <class T>
struct has_enum<T, std::void_t<decltype(Enum<T>::words)>> : std::true_type {};

template <>
struct Reader<std::string> {
  static std::string expected() { return "a string"; }
  static ReadResult<std::string> read(const json::Value& v) {
    if (!v.is_string()) return fail(invalid_type(v, expected()));
    return v.as_string();
  }
};

template <>
struct Reader<bool> {
  static std::string expected() { return "a boolean"; }
  static ReadResult<bool> read(const json::Value& v) {
    if (!v.is_bool()) return fail(invalid_type(v, expected()));
    return v.as_bool();
  }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expected() { return std::string(int_name<T>()); }
  static ReadResult<T> read(const json::Value& v) {
    if (v.type() == json::Type::UInt) {
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(v, expected()));
      return static_cast<T>(v.as_uint());
    }
    if (v.type() == json::Type::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return fail(invalid_value(v, expected()));
      } else {
        if (v.as_int() < static_cast<int64_t>(std::numeric_limits<T>::min()))
          return fail(invalid_value(v, expected()));
        return static_cast<T>(v.as_int());
      }
    }
    return fail(invalid_type(v, expected()));
  }
};

template <>
struct Reader<Usize> {
  static std::string expected() { return "usize"; }
  static ReadResult<Usize> read(const json::Value& v) {
    if (v.type() == json::Type::UInt) return Usize{v.as_uint()};
    if (v.type() == json::Type::Int) return fail(invalid_value(v, expected()));
    return fail(invalid_type(v, expected()));
  }
};

template <>
struct Reader<float> {
  static std::string expected() { return "f32"; }
  static ReadResult<float> read(const json::Value& v) {
    if (!v.is_number()) return fail(invalid_type(v, expected()));
    if (v.type() == json::Type::Float) return static_cast<float>(v.as_float());
    if (v.type() == json::Type::Int) return static_cast<float>(v.as_int());
    return static_cast<float>(v.as_uint());
  }
};

template <>
struct Reader<double> {
  static std::string expected() { return "f64"; }
  static ReadResult<double> read(const json::Value& v) {
    if (!v.is_number()) return fail(invalid_type(v, expected()));
    return v.as_number();
  }
};

template <>
struct Reader<json::Value> {
  static std::string expected() { return "any valid JSON value"; }
  static ReadResult<json::Value> read(const json::Value& v) { return v; }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static ReadResult<std::vector<T>> read(const json::Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, expected()));
    std::vector<T> out;
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      // Numbers kept packed by the parser: every element is a number already.
      if (const std::vector<double>* nums = v.packed_numbers()) return std::vector<T>(nums->begin(), nums->end());
    }
    out.reserve(v.size());
    for (const auto& item : v.items()) {
      auto r = Reader<T>::read(item);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// Byte lists (audio, files) arrive as arrays of 0..255; the parser keeps them
// packed, and they are read from the bytes without building one value each.
inline constexpr size_t kMaxByteElements = size_t{512} << 20;

ReadResult<std::vector<uint8_t>> read_bytes(const json::Value& v, size_t max_elements);

template <>
struct Reader<std::vector<uint8_t>> {
  static std::string expected() { return "a sequence"; }
  static ReadResult<std::vector<uint8_t>> read(const json::Value& v) { return read_bytes(v, kMaxByteElements); }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::string expected() { return Reader<T>::expected(); }
  static ReadResult<std::optional<T>> read(const json::Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
};

template <class E>
struct Reader<E, std::enable_if_t<has_enum<E>::value>> {
  static std::string expected() { return "string or map"; }
  static ReadResult<E> read(const json::Value& v) {
    if (!v.is_string()) return fail(invalid_type(v, expected()));
    const auto& words = Enum<E>::words;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == v.as_string()) return static_cast<E>(i);
    }
    return fail(unknown_variant(v.as_string(), words.data(), words.size(), v.pos()));
  }
};

template <class E>
std::string_view word_of(E e) {
  return Enum<E>::words[static_cast<size_t>(e)];
}

// ---- fields ------------------------------------------------------------------

enum class Presence { Required, Optional, Defaulted };

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence;
  M (*make_default)();
};

template <class C, class M>
constexpr Field<C, M> req(std::string_view key, M C::*m) {
  return {key, m, Presence::Required, nullptr};
}
template <class C, class M>
constexpr Field<C, std::optional<M>> opt(std::string_view key, std::optional<M> C::*m) {
  return {key, m, Presence::Optional, nullptr};
}
template <class C, class M>
constexpr Field<C, M> dflt(std::string_view key, M C::*m, M (*d)()) {
  return {key, m, Presence::Defaulted, d};
}

namespace detail {

template <class Tuple, size_t... I>
constexpr auto keys_of(const Tuple& t, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(t).key...};
}

template <class T>
constexpr auto record_keys() {
  constexpr auto& f = Record<T>::fields;
  using Tup = std::remove_cv_t<std::remove_reference_t<decltype(f)>>;
  return keys_of(f, std::make_index_sequence<std::tuple_size_v<Tup>>{});
}

template <class T, class F, size_t... I>
void for_each_field(F&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(Record<T>::fields), std::integral_constant<size_t, I>{}), ...);
}

template <class T, class F>
void for_each_field(F&& fn) {
  using Tup = std::remove_cv_t<std::remove_reference_t<decltype(Record<T>::fields)>>;
  for_each_field<T>(std::forward<F>(fn), std::make_index_sequence<std::tuple_size_v<Tup>>{});
}

// Reads `v` into the field with index `idx`.
template <class T>
ReadResult<bool> read_field(T& out, size_t idx, const json::Value& v) {
  ReadResult<bool> result = true;
  for_each_field<T>([&](const auto& f, auto I) {
    if (I != idx) return;
    using M = typename std::remove_reference_t<decltype(f)>::Member;
    auto r = Reader<M>::read(v);
    if (!r) {
      result = fail(std::move(r).error());
      return;
    }
    out.*(f.member) = std::move(r).value();
  });
  return result;
}

}  // namespace detail

std::string struct_len_text(std::string_view name, size_t n);  // "struct X with N elements"

// Reads an object into record T; `skip_key` (a union's tag) is neither matched nor refused.
template <class T>
ReadResult<T> read_object(const json::Value& v, std::string_view skip_key = {}) {
  static constexpr auto keys = detail::record_keys<T>();
  constexpr size_t n = keys.size();
  T out{};
  std::array<bool, n> seen{};
  for (size_t m = 0; m < v.size(); ++m) {
    const std::string& key = v.keys()[m];
    if (!skip_key.empty() && key == skip_key) continue;
    size_t idx = n;
    for (size_t i = 0; i < n; ++i) {
      if (keys[i] == key) { idx = i; break; }
    }
    if (idx == n) {
      if (Record<T>::deny_unknown) return fail(unknown_field(key, keys.data(), n, v.items()[m].pos()));
      continue;
    }
    if (seen[idx]) return fail(duplicate_field(key, v.items()[m].pos()));
    seen[idx] = true;
    auto r = detail::read_field(out, idx, v.items()[m]);
    if (!r) return fail(std::move(r).error());
  }
  ReadResult<bool> missing = true;
  detail::for_each_field<T>([&](const auto& f, auto I) {
    if (seen[I] || !missing.ok()) return;
    if (f.presence == Presence::Required) missing = fail(missing_field(f.key, v.pos()));
    else if (f.presence == Presence::Defaulted) out.*(f.member) = f.make_default();
  });
  if (!missing) return fail(std::move(missing).error());
  return out;
}

// Reads the positional form: element i is member i in declared order.
template <class T>
ReadResult<T> read_array(const json::Value& v) {
  static constexpr auto keys = detail::record_keys<T>();
  constexpr size_t n = keys.size();
  if (v.size() > n) return fail(invalid_length(v.size(), "fewer elements in array", v.pos()));
  T out{};
  ReadResult<bool> result = true;
  detail::for_each_field<T>([&](const auto& f, auto I) {
    if (!result.ok()) return;
    if (I < v.size()) {
      auto r = detail::read_field(out, I, v.items()[I]);
      if (!r) result = fail(std::move(r).error());
    } else if (f.presence == Presence::Defaulted) {
      out.*(f.member) = f.make_default();
    } else {
      result = fail(invalid_length(v.size(), struct_len_text(Record<T>::name, n), v.pos()));
    }
  });
  if (!result) return fail(std::move(result).error());
  return out;
}

template <class T>
struct Reader<T, std::enable_if_t<has_record<T>::value>> {
  static std::string expected() { return "struct " + std::string(Record<T>::name); }
  static ReadResult<T> read(const json::Value& v) {
    if (v.is_object()) return read_object<T>(v);
    if (v.is_array()) return read_array<T>(v);
    return fail(invalid_type(v, expected()));
  }
};

// Tagged union: an object whose "kind" names the variant. `read_variant(word, v)`
// is called with a word from `words` and reads the variant (use read_object with
// skip_key "kind").
template <class U, class F, size_t N>
ReadResult<U> read_tagged(const json::Value& v, std::string_view union_name,
                          const std::array<std::string_view, N>& words, F&& read_variant) {
  if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum " + std::string(union_name)));
  const json::Value* kind = nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.keys()[i] == "kind") {
      if (kind) return fail(duplicate_field("kind", v.items()[i].pos()));
      kind = &v.items()[i];
    }
  }
  if (!kind) return fail(missing_field("kind", v.pos()));
  if (!kind->is_string()) return fail(invalid_type(*kind, "variant identifier"));
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == kind->as_string()) return read_variant(words[i], v);
  }
  return fail(unknown_variant(kind->as_string(), words.data(), N, kind->pos()));
}

// ---- writing -------------------------------------------------------------------

template <>
struct Emit<std::string> {
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
};
template <>
struct Emit<bool> {
  static void write(json::Writer& w, bool b) { w.boolean(b); }
};
template <class T>
struct Emit<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) w.i64(v);
    else w.u64(v);
  }
};
template <>
struct Emit<Usize> {
  static void write(json::Writer& w, Usize v) { w.u64(v.value); }
};
template <>
struct Emit<float> {
  static void write(json::Writer& w, float v) { w.f32(v); }
};
template <>
struct Emit<double> {
  static void write(json::Writer& w, double v) { w.f64(v); }
};
template <>
struct Emit<json::Value> {
  static void write(json::Writer& w, const json::Value& v) { w.value(v); }
};
template <class T>
struct Emit<std::optional<T>> {
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) Emit<T>::write(w, *v);
    else w.null();
  }
};
template <class T>
struct Emit<std::vector<T>> {
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Emit<T>::write(w, e);
    w.end_array();
  }
};
template <class E>
struct Emit<E, std::enable_if_t<has_enum<E>::value>> {
  static void write(json::Writer& w, E e) { w.string(word_of(e)); }
};
template <class T>
struct Emit<T, std::enable_if_t<has_record<T>::value>> {
  static void write(json::Writer& w, const T& r) {
    w.begin_object();
    detail::for_each_field<T>([&](const auto& f, auto) {
      using M = typename std::remove_reference_t<decltype(f)>::Member;
      w.key(f.key);
      Emit<M>::write(w, r.*(f.member));
    });
    w.end_object();
  }
};

// ---- entry points ----------------------------------------------------------------

template <class T>
ReadResult<T> read_value(const json::Value& v) {
  return Reader<T>::read(v);
}

// Reads a whole file document: one JSON value, then only whitespace. Errors end
// with " at line L column C".
template <class T>
Result<T, std::string> read_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().text());
  auto r = Reader<T>::read(*parsed);
  if (!r) return fail(r.error().with_pos(text));
  return std::move(r).value();
}

template <class T>
void write(json::Writer& w, const T& v) {
  Emit<T>::write(w, v);
}

template <class T>
std::string to_json(const T& v) {
  json::Writer w;
  Emit<T>::write(w, v);
  return w.take();
}

}  // namespace sv::records
