// The per-field BM25 of the full-text index, shared by the FTS5 rank function and
// the pruning top-k path so that both compute every clause with the same
// expression in the same order and agree bit for bit. Pure functions.
#pragma once

#include <cmath>
#include <cstdint>

#include "search/engine.hpp"

namespace sv::search {

inline constexpr int kFields = 4;  // filename, content, tags, title: the FTS5 column order
inline constexpr double kFieldBoost[kFields] = {1.0, 1.0, kTagsBoost, kTitleBoost};

// Inverse document frequency of a term found in `df` of `n` documents' field.
inline double bm25_idf(int64_t n, int64_t df) {
  const double d = static_cast<double>(df);
  return std::log(1.0 + (static_cast<double>(n) - d + 0.5) / (d + 0.5));
}

// The field length relative to the field's average (0 for a field empty everywhere).
inline double bm25_norm(int dl, double avgdl) { return avgdl > 0 ? static_cast<double>(dl) / avgdl : 0.0; }

// The length-normalised term frequency tf / (tf + k1 (1 - b + b norm)), below 1.
inline double bm25_tfn(uint32_t tf, int dl, double avgdl) {
  const double t = static_cast<double>(tf);
  return t / (t + kBm25K1 * (1.0 - kBm25B + kBm25B * bm25_norm(dl, avgdl)));
}

// A clause's constant factor: boost · idf · (k1 + 1).
inline double bm25_weight(int field, double idf) { return kFieldBoost[field] * idf * (kBm25K1 + 1.0); }

// A note's length term of a field: k1 (1 - b + b norm).
inline double bm25_length_factor(int dl, double avgdl) {
  return kBm25K1 * (1.0 - kBm25B + kBm25B * bm25_norm(dl, avgdl));
}

// One clause's score from its weight and the note's length factor, so that a
// note scored for several terms computes its length factors once: the same
// operations in the same order as bm25_clause.
inline double bm25_clause_of(double weight, uint32_t tf, double length_factor) {
  const double t = static_cast<double>(tf);
  return weight * t / (t + length_factor);
}

// One clause's score: boost · idf · (k1 + 1) · tf / (tf + k1 (1 - b + b norm)).
inline double bm25_clause(int field, double idf, uint32_t tf, int dl, double avgdl) {
  return bm25_clause_of(bm25_weight(field, idf), tf, bm25_length_factor(dl, avgdl));
}

}  // namespace sv::search
