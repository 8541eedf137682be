// What the full-text index keeps of one file: the extension lists that decide
// whether and how a file is indexed, and the tag and title extraction of its text.
// Pure functions; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace sv::search {

// Extensions compared byte for byte ("MD" and "PNG" are not indexable).
bool is_text_extension(std::string_view ext);
bool is_media_extension(std::string_view ext);
bool is_indexable_extension(std::string_view ext);

// The text after the last "." of the name; empty when there is none or the only
// dot is the first character.
std::string_view extension_of_name(std::string_view name);

// Inline "#tags" in text order, then every "- item" of the front-matter block,
// joined with one blank; duplicates and letter case kept.
std::string extract_search_tags(std::string_view text);

// The "title:" line of the front-matter block with its quotes removed, or "".
std::string extract_front_matter_title(std::string_view text);

// The last code point with the White_Space property (IDEOGRAPHIC SPACE).
inline constexpr char32_t kLastWhiteSpace = 0x3000;

// `text` without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace sv::search
