// Front matter of a Markdown file: the splitter that finds the YAML block between
// "---" lines at the top of the text, and a bounded YAML reader (libfyaml events
// underneath) that turns it into plain values with our own core-schema scalar
// resolution. Pure functions over bytes: no state, no locks, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace sv::crystal_index {

// A front-matter value: null, text, integer, floating-point number, boolean,
// list or mapping (keys in document order, each key once).
struct FmValue {
  enum class Kind : uint8_t { Null, Text, Int, Float, Bool, List, Map };
  Kind kind = Kind::Null;
  std::string text;             // Text
  int64_t i = 0;                // Int, when it fits a signed 64-bit integer
  uint64_t u = 0;               // Int above INT64_MAX (is_unsigned set)
  bool is_unsigned = false;
  double f = 0;                 // Float
  bool b = false;               // Bool
  std::vector<FmValue> items;   // List items; Map values
  std::vector<std::string> keys;  // Map keys (keys[i] names items[i])

  bool is_text() const { return kind == Kind::Text; }
  bool is_list() const { return kind == Kind::List; }
  bool is_map() const { return kind == Kind::Map; }
  // Int and Float as a double.
  double number() const;
  // Map member by exact key, or nullptr.
  const FmValue* find(std::string_view key) const;
};

struct FrontMatterLimits {
  size_t max_front_matter_bytes = 1u << 20;  // YAML text between the delimiters
  size_t max_depth = 64;                     // nested lists and mappings
  size_t max_nodes = 200000;                 // values produced, alias copies included
};

// The YAML text between an opening "---" line (first line, after an optional
// UTF-8 byte-order mark; trailing blanks allowed) and the next line that is
// "---" or "..." (LF or CRLF endings). Absent when the text has no such block.
std::optional<std::string_view> split_front_matter(std::string_view text);

// Reads one YAML document. Empty or null documents give an empty mapping; a
// top level that is not a mapping, invalid YAML, duplicate keys, a complex key,
// an unknown alias, or a breach of `limits` is an error text.
Result<FmValue, std::string> parse_front_matter_yaml(std::string_view yaml,
                                                     const FrontMatterLimits& limits = {});

// The whole pipeline over a file's bytes: must be valid UTF-8; a file without
// front matter gives an empty mapping.
Result<FmValue, std::string> parse_crystal_front_matter_text(std::string_view bytes,
                                                             const FrontMatterLimits& limits = {});

// The part of a crystal's front matter that recall shows beside it: the text
// keys (sarv_id, type, status, title, ai_summary, created_at, crystallized_at,
// lineage_source), a numeric confidence and the text items of the domain and
// tags lists. It is kept in the index as a JSON object, so recall reads it from
// there and never from the file. Other kinds of value are left out (recall
// treats them as absent).
std::string recall_front_matter_json(const FmValue& fm);
// Back to a mapping of just those keys; a text that is not such an object gives
// an empty mapping.
FmValue recall_front_matter_from_json(std::string_view text);

}  // namespace sv::crystal_index
