// Fusion: what happens to one profile's candidates after its three layers have
// answered: the project restriction, min-max normalisation, the weighted fusion
// in single precision, the cut and the hits with their trust evidence and
// revision markers. Runs inside one profile task; only stored_hashes_for_paths
// reads a store (under the embedding store's own lock). Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cfp/candidates.hpp"
#include "cfp/profile.hpp"
#include "cfp/records.hpp"
#include "embedding_local/embedding_state.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace sv::cfp {

inline constexpr float kSpreadThreshold = 0.0001f;
inline constexpr float kFlatScore = 0.5f;
inline constexpr float kAgreementBonus = 0.1f;
inline constexpr float kFusedCap = 1.0f;

// Every backslash becomes "/", then Unicode normalization form C.
std::string to_forward_slashes(std::string_view text);

using MemberSet = std::unordered_set<std::string>;
MemberSet project_member_set(const std::vector<std::string>& member_paths);
void keep_project_members(RecallCandidates& candidates, const MemberSet& members);
void keep_project_members(CrystalCandidates& candidates, const MemberSet& members);

std::vector<float> min_max_normalize(const std::vector<float>& values);

using ScoreMap = std::unordered_map<std::string, float>;
ScoreMap normalized_score_map(const RecallCandidates& candidates, const std::vector<float>& normalized);
ScoreMap normalized_score_map(const CrystalCandidates& candidates, const std::vector<float>& normalized);
// Path to similarity 1 - distance, clamped to [0, 1]; a non-finite one counts as 0.
ScoreMap vector_score_map(const RecallCandidates& candidates);

struct FusedEntry {
  std::string path;
  float score = 0.0f;
};

// Best first; equal scores by path byte order. A non-finite layer score counts
// as 0 and a NaN fused score becomes 0.
std::vector<FusedEntry> fuse_layer_scores(const ScoreMap& bm25, const ScoreMap& crystal, const ScoreMap& vec,
                                          const LayerWeights& weights);

using HashMap = std::unordered_map<std::string, std::string>;
HashMap stored_hashes_for_paths(EmbeddingState* state, const std::vector<std::string>& paths);

template <class C>
std::unordered_map<std::string, const C*> index_candidates_by_path(const std::vector<C>& candidates) {
  std::unordered_map<std::string, const C*> out;
  for (const auto& c : candidates) out.insert_or_assign(c.path, &c);
  return out;
}

struct HitContext {
  std::unordered_map<std::string, const RecallCandidate*> bm25;
  std::unordered_map<std::string, const CrystalCandidate*> crystal;
  std::unordered_map<std::string, const RecallCandidate*> vec;
  const ScoreMap* bm25_scores = nullptr;
  const ScoreMap* crystal_scores = nullptr;
  const ScoreMap* vec_scores = nullptr;
  const HashMap* stored_hashes = nullptr;
};

std::string media_type_of(std::string_view path);
// "sha256:" and the first 16 hex digits of the file's SHA-256, streamed from a
// regular file (no links, no FIFOs), or "revision_marker read {}: {}".
Result<std::string, std::string> recall_revision_marker(platform::Env& env, const std::string& path);

RecallTrustEvidence bm25_trust_evidence(const RecallCandidate& c, float score);
RecallTrustEvidence crystal_trust_evidence(const CrystalCandidate& c, float score);
RecallTrustEvidence vector_trust_evidence(const RecallCandidate& c, float similarity);
RecallTrustEvidence merge_trust_evidence(const std::vector<RecallTrustEvidence>& list, float fused);

std::optional<RecallHit> fuse_recall_hit(platform::Env& env, const FusedEntry& entry, const HitContext& ctx);
std::vector<RecallHit> build_recall_hits(platform::Env& env, const std::vector<FusedEntry>& fused,
                                         const HitContext& ctx);

using CrystalMetaMap = std::unordered_map<std::string, RecallCrystalMeta>;
void attach_crystal_meta(std::vector<RecallHit>& hits, const CrystalMetaMap& meta);

}  // namespace sv::cfp
