// The delta binding reader. Accepted bytes write back to the canonical line,
// which reads as the same binding and writes back byte for byte. A binding file
// that is refused is never replaced: settling the binding answers an error and
// leaves the file as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "facet_catalog_index/store.hpp"
#include "support.hpp"

using namespace sv::facet_catalog_index;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = parse_delta_binding(bytes);
  if (read) {
    const std::string written = write_delta_binding_json(*read) + "\n";
    auto again = parse_delta_binding(written);
    if (!again || write_delta_binding_json(*again) + "\n" != written) std::abort();
    if (again->revision != read->revision || again->authority_session_id != read->authority_session_id ||
        again->runtime_epoch != read->runtime_epoch)
      std::abort();
    return 0;
  }
  if (size == 0) return 0;
  const std::string& folder = fuzzing::catalogue_folder();
  fuzzing::read_changes_nothing(folder + "/DELTA_BINDING.json", bytes, [&] {
    const std::string id(32, 't');
    if (write_delta_binding(fuzzing::env(), folder, id, {id}, std::string(32, 'e'))) std::abort();
  });
  return 0;
}
