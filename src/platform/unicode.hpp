// Unicode text operations over UTF-8 (ICU underneath): normalization forms,
// full lower-case mapping, character properties, validation and decoding. No
// state; any thread may call. Input need not be valid UTF-8: an ill-formed
// sequence is never an error here, it reads as U+FFFD (one per maximal
// ill-formed subpart), and the is_* tests answer false for it.
#pragma once

#include <string>
#include <string_view>

namespace sv::platform {

bool is_valid_utf8(std::string_view s);

// Decodes one code point at `pos` and advances `pos` past it (U+FFFD for an
// ill-formed sequence). REQUIRES pos < s.size().
char32_t next_code_point(std::string_view s, size_t& pos);
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view s);

bool is_nfc(std::string_view s);
bool is_nfd(std::string_view s);
std::string to_nfc(std::string_view s);
std::string to_nfd(std::string_view s);

// Full lower-case mapping with the root locale: context-sensitive final sigma,
// one-to-many mappings ("İ" becomes "i" + U+0307).
std::string to_lower_full(std::string_view s);
// Full upper-case mapping with the root locale ("ß" becomes "SS").
std::string to_upper_full(std::string_view s);

// The White_Space and Alphabetic properties.
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);

}  // namespace sv::platform
