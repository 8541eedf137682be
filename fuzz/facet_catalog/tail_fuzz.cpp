// The TAIL reader. An accepted value writes as "<n>\n", which reads back as the
// same value; reading never changes the file or its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "facet_catalog_index/store.hpp"
#include "support.hpp"

using namespace sv::facet_catalog_index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = parse_tail_text(bytes);
  if (read) {
    auto again = parse_tail_text(std::to_string(*read) + "\n");
    if (!again || *again != *read) std::abort();
  }
  const std::string gen(32, 'g');
  const std::string& folder = fuzzing::catalogue_folder();
  fuzzing::read_changes_nothing(folder + "/generations/" + gen + "/TAIL", bytes, [&] {
    auto file = read_tail(fuzzing::env(), folder, gen);
    if (file.ok() != read.ok()) std::abort();
  });
  return 0;
}
