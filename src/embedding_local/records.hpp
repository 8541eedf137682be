// Result records of the embedding store commands, written in declared key order
// by the shared record writer. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

// Answer of a successful open. open_store_for_vault takes it from the health check of the new
// store, so it describes the store at that moment and does not follow later writes.
struct EmbeddingBootstrap {
  bool bootstrapped = true;
  std::string vault_path;
  std::string db_path;
  uint64_t record_count = 0;
  uint64_t chunk_row_count = 0;
  std::vector<std::string> model_ids;
  // The one field declared with opt below; a reader must cope with its absence.
  std::optional<std::string> integrity_seal;
};

// The words in records::Enum list these in the same sequence, so a new enumerator needs its word
// at the matching place.
enum class EmbeddingOutcomeKind { Embedded, Skipped, Deleted };

struct EmbeddingOutcome {
  EmbeddingOutcomeKind outcome = EmbeddingOutcomeKind::Embedded;
  std::string file_path;
  std::string vault_namespace;
};

// Chunk locators are written as stored; a value the store never wrote (a
// negative number from an older database) is passed through unchanged.
struct EmbeddingSearchHit {
  std::string file_path;
  // Cosine of the query with this row's vector. Where a search keeps each file once, this is the
  // score of its best chunk.
  float score = 0;
  std::string model_id;
  std::string vault_namespace;
  std::string media_type;
  // The four locators come from nullable columns. NULL becomes an empty optional and not 0, so a
  // chunk that starts at 0 ms stays distinct from one without a start.
  std::optional<int64_t> chunk_start_ms;
  std::optional<int64_t> chunk_end_ms;
  // The scoped streaming search refuses a page outside 0 to 4294967295, while the unscoped
  // streaming search passes on whatever integer is stored.
  std::optional<int64_t> chunk_page;
  std::optional<int64_t> chunk_frame;
};

// One unordered pair of files. pairwise_top puts the path that sorts first in `a`, so the pair
// comes out the same from whichever file it was found.
struct EmbeddingPair {
  std::string a;
  std::string b;
  float score = 0;
};

struct EmbeddingPlanScan {
  std::vector<std::string> needs_work;
  uint32_t stat_skipped = 0;
  uint32_t missing = 0;
};

template <>
struct records::Enum<EmbeddingOutcomeKind> {
  static constexpr std::string_view name = "EmbeddingOutcomeKind";
  static constexpr std::array<std::string_view, 3> words{"embedded", "skipped", "deleted"};
};

template <>
struct records::Record<EmbeddingBootstrap> {
  static constexpr std::string_view name = "EmbeddingBootstrap";
  static constexpr bool deny_unknown = false;
  // Keys are snake_case here, unlike the camelCase maintenance token. They are spelled out as
  // strings, so renaming a member does not rename its key.
  static constexpr auto fields = std::tuple{
      req("bootstrapped", &EmbeddingBootstrap::bootstrapped), req("vault_path", &EmbeddingBootstrap::vault_path),
      req("db_path", &EmbeddingBootstrap::db_path), req("record_count", &EmbeddingBootstrap::record_count),
      req("chunk_row_count", &EmbeddingBootstrap::chunk_row_count),
      req("model_ids", &EmbeddingBootstrap::model_ids), opt("integrity_seal", &EmbeddingBootstrap::integrity_seal)};
};

template <>
struct records::Record<EmbeddingOutcome> {
  static constexpr std::string_view name = "EmbeddingOutcome";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("outcome", &EmbeddingOutcome::outcome), req("file_path", &EmbeddingOutcome::file_path),
                 req("vault_namespace", &EmbeddingOutcome::vault_namespace)};
};

template <>
struct records::Record<EmbeddingSearchHit> {
  static constexpr std::string_view name = "EmbeddingSearchHit";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("file_path", &EmbeddingSearchHit::file_path),   req("score", &EmbeddingSearchHit::score),
      req("model_id", &EmbeddingSearchHit::model_id),     req("vault_namespace", &EmbeddingSearchHit::vault_namespace),
      req("media_type", &EmbeddingSearchHit::media_type), opt("chunk_start_ms", &EmbeddingSearchHit::chunk_start_ms),
      opt("chunk_end_ms", &EmbeddingSearchHit::chunk_end_ms), opt("chunk_page", &EmbeddingSearchHit::chunk_page),
      opt("chunk_frame", &EmbeddingSearchHit::chunk_frame)};
};

template <>
struct records::Record<EmbeddingPair> {
  static constexpr std::string_view name = "EmbeddingPair";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("a", &EmbeddingPair::a), req("b", &EmbeddingPair::b), req("score", &EmbeddingPair::score)};
};

template <>
struct records::Record<EmbeddingPlanScan> {
  static constexpr std::string_view name = "EmbeddingPlanScan";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("needs_work", &EmbeddingPlanScan::needs_work), req("stat_skipped", &EmbeddingPlanScan::stat_skipped),
                 req("missing", &EmbeddingPlanScan::missing)};
};

}  // namespace sv
