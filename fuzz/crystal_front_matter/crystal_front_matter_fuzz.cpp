// Front-matter reader and projection over arbitrary file bytes: must never crash,
// hang or exceed its budgets; a parsed mapping must have unique keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "crystal_index/front_matter.hpp"
#include "crystal_index/projection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sv::crystal_index::FrontMatterLimits limits;
  limits.max_nodes = 20000;
  auto parsed = sv::crystal_index::parse_crystal_front_matter_text(bytes, limits);
  if (parsed.ok()) {
    if (!parsed->is_map()) __builtin_trap();
    std::unordered_set<std::string> keys(parsed->keys.begin(), parsed->keys.end());
    if (keys.size() != parsed->keys.size()) __builtin_trap();
  }
  auto entry = sv::crystal_index::project_crystal_bytes("/vault/Crystal_20240315093000.md", bytes);
  if (entry && entry->revision_marker.size() != 23) __builtin_trap();
  return 0;
}
