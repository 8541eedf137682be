// The persona name checker: a name it accepts is always exactly one path
// component (non-empty, not "." or "..", no "/" and no NUL) and its file name
// is the name plus ".md", which is itself never a valid persona name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings_persona_resources/persona_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sv::settings_persona_resources;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto name = validate_persona_name(text);
  (void)persona_collision_key(text);
  if (!name) return 0;
  const std::string& n = name->text();
  if (n != text || n.empty() || n == "." || n == "..") std::abort();
  if (n.find('/') != std::string::npos || n.find('\0') != std::string::npos) std::abort();
  const std::string file = name->file_name();
  if (file != n + ".md" || file.find('/') != std::string::npos) std::abort();
  if (validate_persona_name(file)) std::abort();
  return 0;
}
