// What a command answers on success, as its row declares it: the C++ type whose
// writer produces the reply. From that one type come the interface's TypeScript
// spelling of the answer (TsType) and a check that a reply's JSON has the
// type's shape (its keys and the JSON kind of every member), which the dispatch
// runs on every answer when reply checking is on (tests and tools).
//
//   {"search_query", kSync, {...}, none, returns<std::vector<SearchHit>>}
//
// A record is checked against its field list: every key it writes is a field,
// every required or defaulted field is there, every member has its type's shape;
// an optional member may be null or left out. Numbers are checked as integers
// where the type is one; a float may be null (the writer's form of a non-finite
// value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dispatch/ts_type.hpp"
#include "json/json.hpp"
#include "records/record.hpp"

namespace sv::dispatch {

// The first place where `v` differs from the shape of T ("" when it has it);
// `at` names the place so far ("" for the reply itself, "`.hits[2].path`").
template <class T, class = void>
struct Shape {
  // A type with a writer of its own and no TypeScript spelling (`unknown`): any JSON.
  static std::string mismatch(const json::Value&, const std::string&) { return {}; }
};

namespace detail {

inline std::string shape_fault(const std::string& at, std::string_view expected, const json::Value& found) {
  return (at.empty() ? std::string("the reply") : "`" + at + "`") + ": expected " + std::string(expected) +
         ", found " + records::describe(found);
}

}  // namespace detail

template <>
struct Shape<std::string> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    return v.is_string() ? std::string() : detail::shape_fault(at, "a string", v);
  }
};
template <>
struct Shape<bool> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    return v.is_bool() ? std::string() : detail::shape_fault(at, "a boolean", v);
  }
};
template <class T>
struct Shape<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    if (v.type() == json::Type::UInt) return {};
    if (v.type() == json::Type::Int && std::is_signed_v<T>) return {};
    return detail::shape_fault(at, std::is_signed_v<T> ? "an integer" : "an unsigned integer", v);
  }
};
template <>
struct Shape<records::Usize> : Shape<uint64_t> {};
template <class T>
struct Shape<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    return v.is_number() || v.is_null() ? std::string() : detail::shape_fault(at, "a number", v);
  }
};
template <>
struct Shape<json::Value> {
  static std::string mismatch(const json::Value&, const std::string&) { return {}; }
};
template <class T>
struct Shape<std::optional<T>> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    return v.is_null() ? std::string() : Shape<T>::mismatch(v, at);
  }
};
template <class T>
struct Shape<std::vector<T>> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    if (!v.is_array()) return detail::shape_fault(at, "an array", v);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (v.packed_bytes()) return {};  // bytes: unsigned integers by construction
    }
    if constexpr (std::is_floating_point_v<T>) {
      if (v.packed_numbers()) return {};  // numbers by construction
    }
    for (size_t i = 0; i < v.size(); ++i) {
      std::string fault = Shape<T>::mismatch(v.items()[i], at + "[" + std::to_string(i) + "]");
      if (!fault.empty()) return fault;
    }
    return {};
  }
};
template <class E>
struct Shape<E, std::enable_if_t<records::has_enum<E>::value>> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    if (v.is_string()) {
      for (std::string_view w : records::Enum<E>::words) {
        if (w == v.as_string()) return {};
      }
    }
    return detail::shape_fault(at, "one of the words of " + std::string(records::Enum<E>::name), v);
  }
};
template <class T>
struct Shape<T, std::enable_if_t<records::has_record<T>::value>> {
  static std::string mismatch(const json::Value& v, const std::string& at) {
    if (!v.is_object()) return detail::shape_fault(at, "a " + std::string(records::Record<T>::name) + " object", v);
    static constexpr auto keys = records::detail::record_keys<T>();
    for (const std::string& key : v.keys()) {
      bool declared = false;
      for (std::string_view k : keys) declared = declared || k == key;
      if (!declared) {
        return (at.empty() ? std::string("the reply") : "`" + at + "`") + ": `" + key + "` is not a field of " +
               std::string(records::Record<T>::name);
      }
    }
    std::string fault;
    records::detail::for_each_field<T>([&](const auto& f, auto) {
      if (!fault.empty()) return;
      using M = typename std::remove_reference_t<decltype(f)>::Member;
      const std::string place = at + "." + std::string(f.key);
      const json::Value* member = v.find(f.key);
      if (!member) {
        if (f.presence != records::Presence::Optional) fault = "`" + place + "` is missing";
        return;
      }
      fault = Shape<M>::mismatch(*member, place);
    });
    return fault;
  }
};

// A command's declared answer: how the contract spells it and how a reply is
// held against it. One per type; rows and replies compare them by address.
struct ReplyType {
  std::string (*ts)(TsDeclarations&);
  std::string (*mismatch)(const json::Value&);
  // A value-initialized T as its writer writes it (tests hold it against the shape).
  std::string (*written_default)();
};

template <class T>
struct ReplyTypeOf {
  static std::string ts(TsDeclarations& d) { return TsType<T>::describe(d); }
  static std::string mismatch(const json::Value& v) { return Shape<T>::mismatch(v, ""); }
  static std::string written_default() { return records::to_json(T{}); }
};
// A command without a result answers null.
template <>
struct ReplyTypeOf<void> {
  static std::string ts(TsDeclarations&) { return "null"; }
  static std::string mismatch(const json::Value& v) {
    return v.is_null() ? std::string() : detail::shape_fault("", "null", v);
  }
  static std::string written_default() { return "null"; }
};

template <class T>
inline const ReplyType reply_type{&ReplyTypeOf<T>::ts, &ReplyTypeOf<T>::mismatch, &ReplyTypeOf<T>::written_default};

// A row's reply declaration: returns<T> for an answer written by T's writer,
// returns<void> for a command that answers null.
template <class T>
inline const ReplyType* const returns = &reply_type<T>;

}  // namespace sv::dispatch
