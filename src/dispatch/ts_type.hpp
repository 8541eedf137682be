// The TypeScript spelling of a command argument's type, for the interface's
// generated command contract. A record becomes a named interface (declared once
// in the sink, members in declared order, optional and defaulted members
// optional); a word enumeration becomes a union of its words; a type with a
// reader of its own (a tagged union) is `unknown` unless it specialises TsType.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace sv::dispatch {

// The named declarations a contract needs, by name.
class TsDeclarations {
 public:
  // True the first time `name` is asked for: the caller then defines it.
  bool claim(std::string_view name) { return declared_.emplace(std::string(name), std::string()).second; }
  void define(std::string_view name, std::string body) { declared_[std::string(name)] = std::move(body); }
  const std::map<std::string, std::string>& all() const { return declared_; }

 private:
  std::map<std::string, std::string> declared_;
};

template <class T, class = void>
struct TsType {
  static std::string describe(TsDeclarations&) { return "unknown"; }
};

template <>
struct TsType<std::string> {
  static std::string describe(TsDeclarations&) { return "string"; }
};
template <>
struct TsType<bool> {
  static std::string describe(TsDeclarations&) { return "boolean"; }
};
template <class T>
struct TsType<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
  static std::string describe(TsDeclarations&) { return "number"; }
};
template <>
struct TsType<records::Usize> {
  static std::string describe(TsDeclarations&) { return "number"; }
};
template <class T>
struct TsType<std::optional<T>> {
  static std::string describe(TsDeclarations& d) { return TsType<T>::describe(d) + " | null"; }
};
template <class T>
struct TsType<std::vector<T>> {
  static std::string describe(TsDeclarations& d) {
    std::string item = TsType<T>::describe(d);
    if (item.find(' ') != std::string::npos) return "(" + item + ")[]";
    return item + "[]";
  }
};

template <class E>
struct TsType<E, std::enable_if_t<records::has_enum<E>::value>> {
  static std::string describe(TsDeclarations&) {
    std::string out;
    for (std::string_view w : records::Enum<E>::words) {
      if (!out.empty()) out += " | ";
      out += "'" + std::string(w) + "'";
    }
    return out;
  }
};

template <class T>
struct TsType<T, std::enable_if_t<records::has_record<T>::value>> {
  static std::string describe(TsDeclarations& d) {
    const std::string_view name = records::Record<T>::name;
    if (d.claim(name)) {
      std::string body = "{\n";
      records::detail::for_each_field<T>([&](const auto& f, auto) {
        using M = typename std::remove_reference_t<decltype(f)>::Member;
        const bool optional = f.presence != records::Presence::Required;
        body += "  " + std::string(f.key) + (optional ? "?: " : ": ") + TsType<M>::describe(d) + ";\n";
      });
      body += "}";
      d.define(name, std::move(body));
    }
    return std::string(name);
  }
};

}  // namespace sv::dispatch
