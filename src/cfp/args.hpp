// The recall requests read as the `request` argument of cfp_recall (unknown keys
// skipped) and cfp_recall_for_ai (unknown keys refused). The query context stays
// a raw JSON value that recall looks into. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

struct RecallRequest {
  std::string protocol_version;
  std::string query;
  std::vector<std::string> profiles;
  std::optional<uint32_t> limit;  // absent: 20 hits per profile
  std::optional<std::vector<std::string>> vault_scope;
  std::optional<json::Value> query_context;
};

struct AiRecallRequest {
  std::string protocol_version;
  std::string query;
  std::vector<std::string> profiles;
  std::optional<uint32_t> limit;
};

template <>
struct records::Record<RecallRequest> {
  static constexpr std::string_view name = "RecallRequest";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("protocol_version", &RecallRequest::protocol_version), req("query", &RecallRequest::query),
                 req("profiles", &RecallRequest::profiles), opt("limit", &RecallRequest::limit),
                 opt("vault_scope", &RecallRequest::vault_scope), opt("query_context", &RecallRequest::query_context)};
};

template <>
struct records::Record<AiRecallRequest> {
  static constexpr std::string_view name = "AiRecallRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("protocol_version", &AiRecallRequest::protocol_version), req("query", &AiRecallRequest::query),
                 req("profiles", &AiRecallRequest::profiles), opt("limit", &AiRecallRequest::limit)};
};

}  // namespace sv
