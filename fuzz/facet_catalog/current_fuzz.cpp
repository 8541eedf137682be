// The CURRENT reader. An accepted id publishes as "<id>\n", which reads back as
// the same id; reading never changes the file or its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "facet_catalog_index/store.hpp"
#include "support.hpp"

using namespace sv::facet_catalog_index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = parse_current_text(bytes);
  if (read) {
    const std::string written = *read + "\n";
    auto again = parse_current_text(written);
    if (!again || *again != *read) std::abort();
  }
  const std::string& folder = fuzzing::catalogue_folder();
  fuzzing::read_changes_nothing(folder + "/CURRENT", bytes, [&] {
    auto file = read_current_generation(fuzzing::env(), folder);
    if (!read && file && file->has_value()) std::abort();
  });
  return 0;
}
