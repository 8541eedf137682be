// The expectations argument of project_member_resolve_hashes: the list reader,
// then the checks the resolution runs before it walks the Vault. A list that
// passes must hold 1 to 256 distinct non-empty keys with lowercase hex hashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "project_member_identity/args.hpp"
#include "project_member_identity/resolve.hpp"
#include "records/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = sv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  parsed->canonicalize();
  auto list = sv::records::Reader<std::vector<sv::ProjectMemberHashExpectation>>::read(*parsed);
  if (!list) return 0;
  if (!sv::project_member_identity::validate_expectations(*list).ok()) return 0;
  std::set<std::string> keys;
  for (const auto& e : *list) {
    if (e.key.empty() || !keys.insert(e.key).second || e.content_hash.size() != 64) std::abort();
  }
  if (list->empty() || list->size() > 256) std::abort();
  return 0;
}
