// Differential fuzzing of the strict JSON reader against nlohmann's DOM parser:
// the two must agree on accept/reject, except where ours is stricter on purpose
// (nesting beyond 128 levels, a leading byte-order mark). Accepted text must
// write back to text that parses to the same tree. The reader's own scan and
// its general tokenizer must give the same tree with the same positions, or
// the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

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

// Same kinds, values, keys and end positions all the way down.
bool same_tree(const sv::json::Value& a, const sv::json::Value& b) {
  if (a.type() != b.type() || a.pos().offset != b.pos().offset) return false;
  if (a.type() == sv::json::Type::Float) {
    double x = a.as_float(), y = b.as_float();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (!(a.is_array() || a.is_object())) return a == b;
  if ((a.packed_bytes() == nullptr) != (b.packed_bytes() == nullptr)) return false;
  if ((a.packed_numbers() == nullptr) != (b.packed_numbers() == nullptr)) return false;
  if (a.keys() != b.keys() || a.items().size() != b.items().size()) return false;
  for (size_t i = 0; i < a.items().size(); ++i) {
    if (!same_tree(a.items()[i], b.items()[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = sv::json::parse(text);
  auto general = sv::json::parse_general(text);
  if (ours.ok() != general.ok()) std::abort();
  if (ours.ok() && !same_tree(*ours, *general)) std::abort();
  if (!ours.ok() && (ours.error().text() != general.error().text())) std::abort();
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
    // Arrays of byte values read as bytes exactly when every item is one.
    const sv::json::Value& tree = *ours;
    auto bytes = sv::records::read_value<std::vector<uint8_t>>(tree);
    bool all_bytes = tree.is_array();
    std::vector<uint8_t> one_by_one;
    for (const auto& it : tree.items()) {
      if (it.type() != sv::json::Type::UInt || it.as_uint() > 255) { all_bytes = false; break; }
      one_by_one.push_back(static_cast<uint8_t>(it.as_uint()));
    }
    if (bytes.ok() != all_bytes || (all_bytes && *bytes != one_by_one)) std::abort();
  }
  return 0;
}
