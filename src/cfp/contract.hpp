// The checks that belong to the recall contract itself: the protocol version,
// the scope intent with its project boundary, and the crystal filters of a query
// context (validation, matching, score and the crystal index query built from
// them). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfp/records.hpp"
#include "crystal_index/args.hpp"
#include "crystal_index/records.hpp"
#include "platform/result.hpp"
#include "json/json.hpp"

namespace sv::cfp {

// "protocol_version_unsupported" with its details unless `version` is exactly "cfp/0.1".
Result<void, RecallError> check_protocol_version(std::string_view version);

using MemberPaths = std::optional<std::vector<std::string>>;

// Member paths of a project-scoped recall, none for the whole Vault, or the
// message of a "vault_scope_invalid" refusal.
Result<MemberPaths, std::string> validate_scope_intent(const std::optional<json::Value>& query_context);
Result<MemberPaths, std::string> parse_project_boundary(const std::optional<json::Value>& query_context);

// None without a `crystal_filters` key; the filters when valid; else the error text.
Result<std::optional<CrystalFilters>, std::string> validate_crystal_filters(
    const std::optional<json::Value>& query_context);

bool crystal_filter_match(const CrystalFilters& filters, const CrystalEntry& crystal);
std::optional<float> crystal_filter_score(const CrystalFilters& filters, const CrystalEntry& crystal);
CrystalQuery crystal_query_from_filters(const CrystalFilters& filters, uint32_t count);

}  // namespace sv::cfp
