// Random bytes from the kernel (getrandom) and what is built from them: hex
// strings and version-4 UUIDs. No state; any thread may call. A kernel that
// cannot give random bytes ends the process: no caller can go on without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sv::platform {

void fill_random(void* data, size_t len);
std::vector<uint8_t> random_bytes(size_t n);
// `digits` random lowercase hexadecimal digits.
std::string random_hex(size_t digits);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lowercase, y one of 8, 9, a, b.
std::string uuid_v4();
// 8-4-4-4-12 hexadecimal digits separated by hyphens, either case, nothing else.
bool is_uuid_text(std::string_view s);
// A UUID in any of its four text forms: 32 hexadecimal digits, the hyphenated
// form, the hyphenated form inside braces, or "urn:uuid:" and the hyphenated
// form. Digits of either case.
bool is_uuid_text_any_form(std::string_view s);

}  // namespace sv::platform
