/*
 * Decides whether a recall request may run as asked and turns its optional JSON query context into
 * typed values. A missing or non-object context means no restriction, and a key that is present
 * but wrong gives an error text. validate_scope_intent stands in front of parse_project_boundary
 * and adds only the rule on how intent and boundary may be combined. Filters that passed
 * validate_crystal_filters can then serve as a yes-or-no test, as a share of matched lists or as
 * an index query. Nothing is kept between calls.
 */
#include "cfp/contract.hpp"

#include <algorithm>
#include <cmath>

#include "platform/unicode.hpp"

namespace sv::cfp {

Result<void, RecallError> check_protocol_version(std::string_view version) {
  if (version == kCfpProtocolVersion) return {};
  RecallError e = RecallError::make(
      "protocol_version_unsupported",
      "Unsupported protocol version: '" + std::string(version) + "'. This implementation supports only '" +
          std::string(kCfpProtocolVersion) + "'.");
  // The received text and a one-element list go into the details as data, so a caller can find the
  // supported version without taking the message apart.
  json::Value d = json::Value::object();
  d.add("received_version", json::Value::string(std::string(version)));
  json::Value supported = json::Value::array();
  supported.push(json::Value::string(std::string(kCfpProtocolVersion)));
  d.add("supported_versions", std::move(supported));
  e.details = std::move(d);
  return fail(std::move(e));
}

Result<MemberPaths, std::string> parse_project_boundary(const std::optional<json::Value>& query_context) {
  if (!query_context || !query_context->is_object()) return MemberPaths{};
  const json::Value* b = query_context->find("project_boundary");
  // An absent key means the whole Vault, but a boundary that is present and does not decode is an
  // error, so a malformed one cannot widen the search to everything.
  if (!b) return MemberPaths{};
  auto r = records::read_value<ProjectBoundary>(*b);
  if (!r) return fail("invalid query_context.project_boundary: " + r.error().message);
  return MemberPaths{std::move(r).value().member_paths};
}

Result<MemberPaths, std::string> validate_scope_intent(const std::optional<json::Value>& query_context) {
  if (!query_context || !query_context->is_object()) return parse_project_boundary(query_context);
  const json::Value* intent = query_context->find("scope_intent");
  if (!intent) return parse_project_boundary(query_context);
  // Presence of the key counts here, not its content: intent 'global' is refused even beside a
  // boundary that would not decode.
  const bool has_boundary = query_context->find("project_boundary") != nullptr;
  if (intent->is_string() && intent->as_string() == "project") {
    if (!has_boundary) return fail(std::string("query_context.scope_intent='project' requires project_boundary"));
    return parse_project_boundary(query_context);
  }
  if (intent->is_string() && intent->as_string() == "global") {
    if (has_boundary) return fail(std::string("query_context.scope_intent='global' forbids project_boundary"));
    return MemberPaths{};
  }
  // Other strings and non-string values such as a number end here instead of falling back to what
  // the boundary says.
  return fail(std::string("invalid query_context.scope_intent: expected 'project' or 'global'"));
}

namespace {

// True for an empty string too, since the loop then does not run. White space is tested by code
// point, not by byte, so wide Unicode blanks are caught.
bool blank(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = platform::next_code_point(s, pos);
    if (!platform::is_white_space(c)) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An absent list and an empty one both mean "not set", so `status: []` lets every status through
// rather than none.
bool active(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

// One shared entry is enough: wanted {a, b} accepts a crystal with {b, c}. A crystal without
// domains does not match.
bool any_domain(const std::vector<std::string>& wanted, const std::vector<std::string>& domains) {
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) { return contains(wanted, d); });
}

}  // namespace

Result<std::optional<CrystalFilters>, std::string> validate_crystal_filters(
    const std::optional<json::Value>& query_context) {
  if (!query_context || !query_context->is_object()) return std::optional<CrystalFilters>{};
  const json::Value* v = query_context->find("crystal_filters");
  if (!v) return std::optional<CrystalFilters>{};
  auto r = records::read_value<CrystalFilters>(*v);
  if (!r) return fail("invalid query_context.crystal_filters: " + r.error().message);
  CrystalFilters f = std::move(r).value();
  // These tables hold pointers into f, so f must stay in place until both loops are done and is
  // moved out only at the end.
  const std::pair<const char*, const std::optional<std::vector<std::string>>*> lists[] = {
      {"status", &f.status}, {"domain", &f.domain}, {"crystal_type", &f.crystal_type}};
  for (const auto& [name, list] : lists) {
    if (!*list) continue;
    for (const auto& entry : **list) {
      if (blank(entry)) return fail("crystal_filters." + std::string(name) + " contains an empty canonical value");
    }
  }
  const std::pair<const char*, const std::optional<float>*> bounds[] = {{"confidence_min", &f.confidence_min},
                                                                        {"confidence_max", &f.confidence_max}};
  for (const auto& [name, b] : bounds) {
    if (*b && !(std::isfinite(**b) && **b >= 0.0f && **b <= 1.0f))
      return fail("crystal_filters." + std::string(name) + " must be within 0.0..=1.0");
  }
  // Equal bounds are allowed and select exactly one confidence value.
  if (f.confidence_min && f.confidence_max && *f.confidence_min > *f.confidence_max)
    return fail(std::string("crystal_filters.confidence_min must not exceed confidence_max"));
  return std::optional<CrystalFilters>(std::move(f));
}

// Every filter that is set must hold. Bounds are inclusive: with confidence_min 0.6, a crystal at
// exactly 0.6 stays.
bool crystal_filter_match(const CrystalFilters& f, const CrystalEntry& c) {
  if (active(f.status) && !contains(*f.status, c.status)) return false;
  if (active(f.crystal_type) && !contains(*f.crystal_type, c.crystal_type)) return false;
  if (active(f.domain) && !any_domain(*f.domain, c.domain)) return false;
  if (f.confidence_min && c.confidence < *f.confidence_min) return false;
  if (f.confidence_max && c.confidence > *f.confidence_max) return false;
  if (f.created_after && c.created_at < *f.created_after) return false;
  if (f.created_before && c.created_at > *f.created_before) return false;
  return true;
}

// Share of the set list filters that match; confidence and date bounds do not count. With status
// and domain set and only the domain matching, the score is 1/2 = 0.5. No set list gives no score
// at all, which is not the same as 0.
std::optional<float> crystal_filter_score(const CrystalFilters& f, const CrystalEntry& c) {
  int counted = 0;
  int matched = 0;
  if (active(f.status)) {
    ++counted;
    matched += contains(*f.status, c.status) ? 1 : 0;
  }
  if (active(f.domain)) {
    ++counted;
    matched += any_domain(*f.domain, c.domain) ? 1 : 0;
  }
  if (active(f.crystal_type)) {
    ++counted;
    matched += contains(*f.crystal_type, c.crystal_type) ? 1 : 0;
  }
  if (counted == 0) return std::nullopt;
  return static_cast<float>(matched) / static_cast<float>(counted);
}

CrystalQuery crystal_query_from_filters(const CrystalFilters& f, uint32_t count) {
  CrystalQuery q;
  q.status = f.status;
  q.crystal_type = f.crystal_type;
  q.domain = f.domain;
  q.confidence_min = f.confidence_min;
  q.confidence_max = f.confidence_max;
  q.created_after = f.created_after;
  q.created_before = f.created_before;
  q.sort = std::string("created_desc");
  // Asking for 8000 yields 5000; smaller counts, 0 included, pass unchanged.
  q.limit = std::min<uint32_t>(count, 5000);
  q.offset = 0u;
  return q;
}

}  // namespace sv::cfp
