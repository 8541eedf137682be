// Differential fuzzing of the strict JSON reader against nlohmann's DOM parser:
// the two must agree on accept/reject, except where ours is stricter on purpose
// (nesting beyond 128 levels, a leading byte-order mark). Accepted text must
// write back to text that parses to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/json.hpp"
#include "records/record.hpp"
#include "records/shared.hpp"

namespace {

int depth_of(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  int d = 0;
  for (const auto& e : j) d = std::max(d, depth_of(e));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = sv::json::parse(text);
  bool theirs_ok = true;
  nlohmann::json dom;
  try {
    dom = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    theirs_ok = false;
  }
  bool bom = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  if (!theirs_ok && ours.ok()) std::abort();
  if (theirs_ok && !bom && depth_of(dom) <= sv::json::kMaxDepth && !ours.ok()) std::abort();
  if (ours.ok()) {
    std::string written = sv::json::to_string(*ours);
    auto again = sv::json::parse(written);
    if (!again.ok() || !(*again == *ours)) {
      // NaN cannot occur in JSON; floats must round-trip exactly through the shortest form.
      std::abort();
    }
    sv::json::Value copy = *ours;
    copy.canonicalize();
    (void)sv::read_float_vector(copy);
    (void)sv::records::read_value<sv::IndexStatusMember>(copy);
  }
  return 0;
}
