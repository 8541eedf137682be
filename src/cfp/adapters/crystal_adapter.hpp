// Recall's crystal layer: term mode (query terms against titles, file stems and
// domains, with neighbour expansion over crystal links) and filter mode (the
// query context's crystal filters), each in a global and a project form; and
// the crystal metadata of hit paths. Runs inside the profile task. It takes the
// open store from CrystalIndexState (whose lock it holds only for that) and
// asks it in one read for the entries, their neighbours and the front matter the
// index keeps for recall; it reads no crystal file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cfp/candidates.hpp"
#include "cfp/fusion.hpp"
#include "crystal_index/crystal_index_state.hpp"
#include "crystal_index/front_matter.hpp"
#include "crystal_index/records.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"
#include "json/json.hpp"

namespace sv::cfp {

inline constexpr float kTitleWeight = 0.6f;
inline constexpr float kStemWeight = 0.3f;
inline constexpr float kDomainWeight = 0.15f;
inline constexpr size_t kExpansionSeeds = 10;
inline constexpr float kNeighbourFactor = 0.5f;
inline constexpr uint64_t kFilterRows = 5000;

std::vector<std::string> query_term_set(std::string_view query);
std::pair<uint32_t, float> crystal_term_match(const CrystalEntry& entry, const std::vector<std::string>& terms);

std::pair<RecallCrystalMeta, CrystalDefaultFlags> crystal_candidate_meta(const CrystalEntry& entry,
                                                                        const crystal_index::FmValue& front_matter);

struct CrystalLayerInput {
  std::string vault_root;
  CrystalIndexState* state = nullptr;
  std::optional<std::vector<std::string>> member_paths;
  std::string query;
  std::optional<json::Value> query_context;
  std::optional<std::vector<std::string>> file_ext;
  uint64_t limit = 0;
};

Result<CrystalCandidates, std::string> crystal_recall_layer(platform::Env& env, const CrystalLayerInput& in);
CrystalMetaMap crystal_meta_for_paths(platform::Env& env, const std::string& vault_root, CrystalIndexState* state,
                                      const std::vector<std::string>& paths);

}  // namespace sv::cfp
