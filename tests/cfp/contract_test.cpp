// The contract checks, the text locator, query terms and the AI projection.
#include <gtest/gtest.h>

#include "cfp/adapters/bm25_adapter.hpp"
#include "cfp/adapters/crystal_adapter.hpp"
#include "cfp/ai_contract.hpp"
#include "cfp/contract.hpp"
#include "cfp/recall.hpp"
#include "platform/log.hpp"

namespace sv::cfp {
namespace {

// The text must be valid JSON, since the value is used right after the check.
std::optional<json::Value> ctx(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  v->canonicalize();
  return *v;
}

TEST(Contract, ProtocolVersion) {
  EXPECT_TRUE(check_protocol_version("cfp/0.1"));
  // One trailing space is enough for a refusal: the version is compared exactly, without trimming,
  // and returned to the caller as received.
  auto e = check_protocol_version("cfp/0.1 ");
  ASSERT_FALSE(e);
  EXPECT_EQ(write_recall_error(e.error()),
            R"({"error_code":"protocol_version_unsupported","message":"Unsupported protocol version: 'cfp/0.1 '. This implementation supports only 'cfp/0.1'.","details":{"received_version":"cfp/0.1 ","supported_versions":["cfp/0.1"]}})");
}

TEST(Contract, ScopeIntent) {
  // A key with a null value counts as present: `global` with a null boundary is forbidden, not
  // ignored. Intents are case-sensitive, so `Project` is refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"scope_intent":"global","project_boundary":null})", "query_context.scope_intent='global' forbids project_boundary"},
      {R"({"scope_intent":"project"})", "query_context.scope_intent='project' requires project_boundary"},
      {R"({"scope_intent":"Project","project_boundary":{"member_paths":[]}})",
       "invalid query_context.scope_intent: expected 'project' or 'global'"},
      {R"({"scope_intent":null})", "invalid query_context.scope_intent: expected 'project' or 'global'"},
  };
  for (auto [c, msg] : refused) EXPECT_EQ(validate_scope_intent(ctx(c)).error(), msg) << c;
  // For `project`, the null boundary satisfies the check that the key exists and fails only when
  // it is read as an object, hence the different message. Its tail is left open; only the start is
  // compared.
  auto null_boundary = validate_scope_intent(ctx(R"({"scope_intent":"project","project_boundary":null})"));
  EXPECT_EQ(null_boundary.error().rfind("invalid query_context.project_boundary: ", 0), 0u);
  // Without a scope intent the boundary still applies, and the unknown key `x` is ignored. The
  // first star unwraps the result, the second the optional list.
  auto members = validate_scope_intent(ctx(R"({"project_boundary":{"member_paths":["a.md"],"x":1}})"));
  EXPECT_EQ(**members, std::vector<std::string>{"a.md"});
  // Here the result is a success holding no list, which means no restriction to members; a context
  // that is not an object is treated the same way.
  EXPECT_FALSE(*validate_scope_intent(ctx(R"("text")")));
  EXPECT_FALSE(*validate_scope_intent(ctx(R"({"scope_intent":"global"})")));
  // Relative members are joined to the root, absolute ones are kept even outside it, and
  // backslashes become slashes.
  EXPECT_EQ(absolute_member_paths("/v", {"a.md", "/w/b.md", "n\\c.md"}),
            (std::vector<std::string>{"/v/a.md", "/w/b.md", "/v/n/c.md"}));
}

TEST(Contract, CrystalFilters) {
  // 1e40 is beyond what a float can hold, so the range check also has to catch numbers that do not
  // survive narrowing. A status of one space counts as empty.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"crystal_filters":null})", "invalid query_context.crystal_filters: "},
      {R"({"crystal_filters":{"status":[" "]}})", "crystal_filters.status contains an empty canonical value"},
      {R"({"crystal_filters":{"confidence_min":0.6,"confidence_max":0.5}})",
       "crystal_filters.confidence_min must not exceed confidence_max"},
      {R"({"crystal_filters":{"confidence_min":1e40}})", "crystal_filters.confidence_min must be within 0.0..=1.0"},
      {R"({"crystal_filters":{"confidence_max":1.5}})", "crystal_filters.confidence_max must be within 0.0..=1.0"},
  };
  for (auto [c, msg] : refused) {
    auto r = validate_crystal_filters(ctx(c));
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().rfind(msg, 0), 0u) << r.error();
  }
  // The bounds are inclusive, so equal ones form a valid range. -0.0 compares equal to 0 and is
  // therefore not below the minimum.
  EXPECT_TRUE(validate_crystal_filters(ctx(R"({"crystal_filters":{"confidence_min":0.5,"confidence_max":0.5}})")));
  EXPECT_TRUE(validate_crystal_filters(ctx(R"({"crystal_filters":{"confidence_min":-0.0}})")));
  auto f = validate_crystal_filters(ctx(R"({"crystal_filters":{"status":["active"],"domain":["x"]}})"));
  CrystalEntry e;
  e.status = "active";
  e.domain = {"y"};
  // Matching needs every given filter to agree, while the score is the share that does: status
  // fits and domain does not, so 1 of 2 gives 0.5.
  EXPECT_FALSE(crystal_filter_match(**f, e));
  EXPECT_EQ(crystal_filter_score(**f, e), 0.5f);
  // With no filters there is no score at all, which callers must keep apart from a score of zero.
  EXPECT_FALSE(crystal_filter_score(CrystalFilters{}, e));
  EXPECT_EQ(crystal_query_from_filters(CrystalFilters{}, 60).limit, 60u);
  // The requested limit passes through up to a cap of 5000.
  EXPECT_EQ(crystal_query_from_filters(CrystalFilters{}, 30000).limit, 5000u);
}

// Offsets count UTF-16 units and the end is exclusive. The emoji takes four bytes but two units,
// so `ab` after it and a space starts at 3; é takes two bytes but one unit, so there it starts at
// 2.
TEST(Locator, TermsAndUtf16Offsets) {
  // The whole phrase is tried first, ignoring case: 2 to 15 in the first row. If it is absent, a
  // single term is located, as with `learning` at 5 to 13. An exact-case match beats an earlier
  // one in another case, so `report` is found at 11 and not at 0.
  struct Case {
    const char* text;
    const char* query;
    std::optional<RecallHitLocator> want;
  } cases[] = {
      {"x deep learning y Deep models", "Deep Learning", RecallHitLocator::text(2, 15)},
      {"deep learning", "learning deep", RecallHitLocator::text(5, 13)},
      {"Report ... report", "report", RecallHitLocator::text(11, 17)},
      {"\xF0\x9F\x98\x80 ab", "ab", RecallHitLocator::text(3, 5)},
      {"\xC3\xA9 ab", "ab", RecallHitLocator::text(2, 4)},
      {"\xC4\xB0 AB", "ab", std::nullopt},  // U+0130 lengthens when lower-cased: exact matches only
      {"anything", "   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_locator_in(c.text, c.query), c.want) << c.text;
}

TEST(CrystalTerms, QueryTermSetAndMatching) {
  // A two-character Chinese word stays one term and is not also split into single characters.
  EXPECT_EQ(query_term_set("知识"), std::vector<std::string>{"知识"});
  EXPECT_EQ(query_term_set("知"), std::vector<std::string>{"知"});
  EXPECT_EQ(query_term_set("AI 知识"), (std::vector<std::string>{"ai", "知识"}));
  // Duplicates are removed after lower-casing, so both spellings collapse into one term.
  EXPECT_EQ(query_term_set("AI ai"), std::vector<std::string>{"ai"});
  EXPECT_TRUE(query_term_set("?!").empty());
  CrystalEntry e;
  e.file_path = "/v/alpha-beta.md";
  e.title = "Gamma";
  // `gamma` is found in the title and `beta` in the file path, so both places count towards the
  // two matches.
  EXPECT_EQ(crystal_term_match(e, {"gamma", "beta"}), (std::pair<uint32_t, float>{2, 0.6f}));
  // A miss does not give zero: the result falls back to a count of 1 and a score of 0.15.
  EXPECT_EQ(crystal_term_match(e, {"zzz"}), (std::pair<uint32_t, float>{1, 0.15f}));
  // With an empty front matter map every field has to come from a default, and each flag records
  // that, so a made-up value can be told from one the note states.
  crystal_index::FmValue empty;
  empty.kind = crystal_index::FmValue::Kind::Map;
  auto [meta, flags] = crystal_candidate_meta(e, empty);
  EXPECT_EQ(meta.type, "crystal");
  EXPECT_EQ(meta.sarv_id.size(), 16u);
  EXPECT_TRUE(flags.sarv_id_synthetic && flags.type_default && flags.status_default && flags.confidence_default &&
              flags.domain_default && flags.lineage_source_default);
}

TEST(AiProjection, HitPaths) {
  // Backslashes are turned into slashes before comparing, but case must match. The root itself is
  // outside, and with a trailing slash it leaves an empty path. `..` and empty segments are
  // refused even where the target would stay inside the Vault, as in `a/../b.md`. A relative path
  // passes as it is, but `D:notes.md` does not.
  const std::tuple<const char*, const char*, std::optional<std::string>, std::optional<DropReason>> cases[] = {
      {"C:/Vault", "C:\\Vault\\notes\\a.md", "notes/a.md", {}},
      {"C:/Vault", "c:/vault/a.md", {}, DropReason::OutsideVault},
      {"C:/Vault", "C:/Vault", {}, DropReason::OutsideVault},
      {"C:/Vault", "C:/Vault/", {}, DropReason::EmptyPath},
      {"C:/Vault", "C:/Vault/a/../b.md", {}, DropReason::UnsafeSegment},
      {"C:/Vault", "C:/Vault/a//b.md", {}, DropReason::UnsafeSegment},
      {"C:/Vault", "notes/a.md", "notes/a.md", {}},
      {"C:/Vault", "D:notes.md", {}, DropReason::UnsafeSegment},
      {"/", "/notes/a.md", "notes/a.md", {}},
      {"/", "C:/x.md", {}, DropReason::OutsideVault},
      {"C:", "C:/a.md", "a.md", {}},
  };
  for (const auto& [root, path, ok, reason] : cases) {
    auto r = project_hit_path(root, path);
    if (ok) EXPECT_EQ(*r, *ok) << path;
    else EXPECT_EQ(r.error(), *reason) << path;
  }
}

// The path is stored twice, as the hit's own and as a lineage reference, because the projection
// has to rewrite both.
RecallHit hit(const std::string& p) {
  RecallHit h;
  h.file_path = p;
  h.trust_evidence.lineage = {{"file_path", p, std::nullopt}};
  return h;
}

TEST(AiProjection, ResponsesAndLogLines) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local `lines`, so it must be removed again before this test
  // ends.
  platform::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  RecallResponse r;
  r.groups = {RecallGroup{"a", {hit("/elsewhere/x.md")}, {}}, RecallGroup{"b", {hit("/v/good.md")}, {}}};
  auto p = ai_safety_projection(r, "/v/");
  ASSERT_TRUE(p);
  // The bad hit's group keeps its place, so `b` is still at index 1. The root is accepted with one
  // trailing slash.
  EXPECT_EQ(p->groups[1].hits[0].file_path, "good.md");
  EXPECT_EQ(p->groups[1].hits[0].trust_evidence.lineage[0].ref, "good.md");
  ASSERT_TRUE(p->errors);
  // Losing some of the hits is still a success; the loss is appended to the errors as a count,
  // without the path that was dropped.
  EXPECT_EQ(records::to_json(p->errors->back()),
            R"({"error_code":"projection_rejected","message":"Recall result was rejected by safety projection.","details":{"dropped_hits":1}})");
  r.groups = {RecallGroup{"a", {hit("/elsewhere/x.md")}, {}}};
  // When no hit survives, the whole projection fails instead of returning an empty answer that
  // would look like no match.
  EXPECT_EQ(ai_safety_projection(r, "/v").error().message, "Recall result failed safety projection");
  // The root is checked even if there are no hits: a relative one, one with a doubled trailing
  // slash and an empty one are refused, while a bare drive root passes.
  for (const char* bad : {"Vault", "C:/Vault//", ""}) EXPECT_FALSE(ai_safety_projection(RecallResponse{}, bad)) << bad;
  EXPECT_TRUE(ai_safety_projection(RecallResponse{}, "C:/"));
  platform::set_log_sink({});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[CFP][AI projection] invalid_root=0 outside_vault=1 empty_path=0 unsafe_segment=0 dropped_hits=1");
  EXPECT_EQ(lines[2], "[CFP][AI projection] invalid_root=1 outside_vault=0 empty_path=0 unsafe_segment=0 dropped_hits=0");
}

TEST(AiProjection, ErrorWording) {
  // Only the two known detail fields may reach the assistant; the extra `x` must disappear and the
  // message is replaced by a fixed one.
  RecallError pv{"protocol_version_unsupported", "x", *json::parse(R"({"received_version":"cfp/9.9","supported_versions":["cfp/0.1"],"x":1})")};
  EXPECT_EQ(records::to_json(ai_recall_error(pv)),
            R"({"error_code":"protocol_version_unsupported","message":"Unsupported CFP protocol version.","details":{"received_version":"cfp/9.9","supported_versions":["cfp/0.1"]}})");
  pv.details = *json::parse(R"({"received_version":"C:/x"})");
  // A path in place of a version, with no list of supported versions, leaves nothing fit to pass
  // on, so the details are dropped altogether.
  EXPECT_FALSE(ai_recall_error(pv).details);
  // A code without a wording of its own gets the general sentence, and the original message `m` is
  // not passed on.
  EXPECT_EQ(ai_recall_error(RecallError::make("profile_write_rejected", "m")).message, "Recall failed.");
  EXPECT_EQ(ai_recall_error(RecallError::make("engine_unavailable", "Recall timeout after 0s")).message,
            "Recall engine is unavailable.");
}

}  // namespace
}  // namespace sv::cfp
