/*
 * Builds the refusal texts for the record readers and reads byte lists. Each error function pairs
 * a message with the position of the offending value and leaves that position out of the message;
 * with_pos() adds it once the document text is at hand. The templates in the header call these
 * functions, and read_bytes() in turn uses the header's uint8_t reader for lists that are not
 * packed.
 */
#include "records/record.hpp"

namespace sv::records {

std::string ReadError::with_pos(std::string_view text) const {
  // The error holds only a byte offset, so `text` must be the very document that was read, or the
  // line and column will be wrong.
  json::LineCol lc = json::line_col(text, pos.offset);
  return message + " at line " + std::to_string(lc.line) + " column " + std::to_string(lc.column);
}

std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case json::Type::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case json::Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case json::Type::Float: return "floating point `" + json::format_f64(v.as_float()) + "`";
    // Quoting escapes control characters, so a line break inside the string cannot split the
    // message.
    case json::Type::String: return "string " + json::quote(v.as_string());
    case json::Type::Array: return "sequence";
    case json::Type::Object: return "map";
  }
  return "value";
}

std::string name_list(const std::string_view* names, size_t n) {
  auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (n == 0) return "no fields";
  if (n == 1) return q(names[0]);
  if (n == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

ReadError invalid_type(const json::Value& found, std::string_view expected) {
  return {"invalid type: " + describe(found) + ", expected " + std::string(expected), found.pos()};
}

// For the right kind of value outside the accepted range, where invalid_type() is for the wrong
// kind: 300 read as u8 gives "invalid value: integer `300`, expected u8".
ReadError invalid_value(const json::Value& found, std::string_view expected) {
  return {"invalid value: " + describe(found) + ", expected " + std::string(expected), found.pos()};
}

ReadError invalid_length(size_t n, std::string_view expected, json::Pos pos) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected), pos};
}

ReadError missing_field(std::string_view key, json::Pos pos) {
  return {"missing field `" + std::string(key) + "`", pos};
}

ReadError duplicate_field(std::string_view key, json::Pos pos) {
  return {"duplicate field `" + std::string(key) + "`", pos};
}

ReadError unknown_field(std::string_view key, const std::string_view* keys, size_t n, json::Pos pos) {
  return {"unknown field `" + std::string(key) + "`, expected " + name_list(keys, n), pos};
}

ReadError unknown_variant(std::string_view word, const std::string_view* words, size_t n, json::Pos pos) {
  return {"unknown variant `" + std::string(word) + "`, expected " + name_list(words, n), pos};
}

std::string struct_len_text(std::string_view name, size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace sv::records

namespace sv::records {

ReadResult<std::vector<uint8_t>> read_bytes(const json::Value& v, size_t max_elements) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  // Checked before the copy and the reserve, so an oversized list is refused without allocating
  // room for it.
  if (v.size() > max_elements) {
    return fail(invalid_length(v.size(), "at most " + std::to_string(max_elements) + " elements", v.pos()));
  }
  // Packed bytes need no range check. Where char is signed, the conversion wraps as needed: -1
  // becomes 255.
  if (const std::string* bytes = v.packed_bytes()) return std::vector<uint8_t>(bytes->begin(), bytes->end());
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v.items()) {
    // The first element that is not an integer from 0 to 255 ends the read with its own error, and
    // the bytes gathered so far are dropped.
    auto r = Reader<uint8_t>::read(item);
    if (!r) return fail(std::move(r).error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace sv::records
