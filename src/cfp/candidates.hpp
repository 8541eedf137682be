// The candidate records that recall's layers hand to fusion. Plain data.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cfp/records.hpp"

namespace sv::cfp {

// A BM25 or vector candidate. BM25: the engine's score, larger is better;
// vectors: the cosine distance 1 - similarity, smaller is better.
struct RecallCandidate {
  std::string path;
  std::string snippet;
  std::optional<RecallHitLocator> locator;
  float score = 0.0f;
};

struct CrystalDefaultFlags {
  bool sarv_id_synthetic = false;
  bool type_default = false;
  bool status_default = false;
  bool confidence_default = false;
  bool domain_default = false;
  bool lineage_source_default = false;
  bool any() const {
    return sarv_id_synthetic || type_default || status_default || confidence_default || domain_default ||
           lineage_source_default;
  }
};

struct CrystalCandidate {
  std::string path;
  RecallCrystalMeta meta;
  std::string index_title;
  float score = 0.0f;
  CrystalDefaultFlags flags;
};

using RecallCandidates = std::vector<RecallCandidate>;
using CrystalCandidates = std::vector<CrystalCandidate>;

}  // namespace sv::cfp
