// The records of the recall protocol "cfp/0.1": the response with its groups,
// hits, locators, trust evidence and crystal metadata, the recall error, and the
// two query-context records read by key (ProjectBoundary, CrystalFilters).
// Writers put every key, null for an absent value (the video locator's two
// ranges are the only keys ever left out). Plain data: no locking, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "dispatch/reply_type.hpp"
#include "records/record.hpp"

namespace sv {

inline constexpr std::string_view kCfpProtocolVersion = "cfp/0.1";

struct RecallError {
  std::string error_code;
  std::string message;
  std::optional<json::Value> details;

  // Leaves `details` empty, which is written as null; a caller with more to say sets it on the
  // result.
  static RecallError make(std::string code, std::string message) {
    return RecallError{std::move(code), std::move(message), std::nullopt};
  }
};

// The rejection text of a command: the error object with its members in
// ascending key order (details, error_code, message).
std::string recall_error_rejection_json(const RecallError& e);

using LocatorRange = std::array<int32_t, 2>;

// The values index kLocatorVariants, so a new kind goes in at the same place in both lists.
enum class LocatorKind { WholeFile, Text, Pdf, Audio, Video, Image };

// Where in the file a hit lies. `kind` decides which of the other members count; the rest should
// stay at their defaults, since they are not written but still take part in ==.
struct RecallHitLocator {
  LocatorKind kind = LocatorKind::WholeFile;
  // Has no absent form, so for WholeFile, Video and Image it holds {0, 0} unless set, and the
  // writer passes over it.
  LocatorRange range{};                      // Text: char_range, Pdf: page_range, Audio: ms_range
  std::optional<LocatorRange> frame_range;   // Video
  std::optional<LocatorRange> ms_range;      // Video
  std::array<float, 4> bbox{};               // Image

  // These helpers fill the members by position (kind, range, frame_range, ms_range, bbox), so a
  // reordered struct breaks them. Video and Image have no such helper and are built by setting the
  // members.
  static RecallHitLocator whole_file() { return {}; }
  static RecallHitLocator text(int32_t start, int32_t end) { return {LocatorKind::Text, {start, end}, {}, {}, {}}; }
  static RecallHitLocator pdf(int32_t first, int32_t last) { return {LocatorKind::Pdf, {first, last}, {}, {}, {}}; }
  static RecallHitLocator audio(int32_t start, int32_t end) { return {LocatorKind::Audio, {start, end}, {}, {}, {}}; }
  // Compares every member, also those the kind does not use, and the box floats exactly: a NaN in
  // `bbox` makes a locator unequal to itself.
  bool operator==(const RecallHitLocator&) const = default;
};

// An absent `authority_id` and an empty one are different values, both in == and in the JSON (null
// against "").
struct RecallLineageRef {
  std::string kind;
  std::string ref;
  std::optional<std::string> authority_id;
  bool operator==(const RecallLineageRef&) const = default;
};

struct RecallTrustEvidence {
  std::vector<std::string> routing_path;
  float confidence = 0.0f;
  std::vector<RecallLineageRef> lineage;
  std::string access_scope = "internal";
  std::optional<json::Value> raw_scores;  // an object, keys ascending
};

struct RecallCrystalMeta {
  std::string sarv_id;
  std::string type;
  std::string status;
  // Starts at 0.5 here but at 0 in RecallTrustEvidence, so an unset confidence reads differently
  // in the two records.
  float confidence = 0.5f;
  std::vector<std::string> domain;
  std::optional<std::string> title;
  std::optional<std::string> ai_summary;
  std::vector<std::string> tags;
  std::optional<std::string> created_at;
  std::string lineage_source;
  bool operator==(const RecallCrystalMeta&) const = default;
};

// A default-built hit is a text document with no crystal metadata; makers of other hits must
// overwrite `artifact_type` and `media_type`.
struct RecallHit {
  std::string file_path;
  RecallHitLocator locator;
  std::string revision_marker;
  std::string filename;
  std::optional<std::string> title;
  std::string snippet;
  RecallTrustEvidence trust_evidence;
  std::string artifact_type = "document";
  std::string media_type = "text";
  std::optional<std::string> mime_type;
  std::optional<RecallCrystalMeta> crystal_meta;
};

struct RecallGroup {
  std::string profile_id;
  std::vector<RecallHit> hits;
  std::optional<json::Value> group_meta;
};

// An absent `errors` is written as null, while an empty list is written as []; `groups` has no
// absent form and is [] when there is nothing.
struct RecallResponse {
  // Set by default, so a response built member by member already names the protocol. The braces
  // are needed because a string_view does not convert to a string implicitly.
  std::string protocol_version{kCfpProtocolVersion};
  std::string request_id;
  std::vector<RecallGroup> groups;
  std::optional<std::vector<RecallError>> errors;
};

// Read from the query context, other keys being skipped. `member_paths` is required, so an object
// without it does not read as a boundary, whereas an empty list does.
struct ProjectBoundary {
  std::vector<std::string> member_paths;
};

// Each member is optional, so that a filter not given stays apart from an empty list or a bound of
// 0.
struct CrystalFilters {
  std::optional<std::vector<std::string>> status;
  std::optional<std::vector<std::string>> domain;
  std::optional<std::vector<std::string>> crystal_type;
  std::optional<float> confidence_min;
  std::optional<float> confidence_max;
  std::optional<std::string> created_after;
  std::optional<std::string> created_before;
};

template <>
struct records::Record<ProjectBoundary> {
  static constexpr std::string_view name = "ProjectBoundary";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("member_paths", &ProjectBoundary::member_paths)};
};

// The names here are the JSON keys; they must match what callers send, since a misspelt key is
// skipped without an error and its filter is lost.
template <>
struct records::Record<CrystalFilters> {
  static constexpr std::string_view name = "CrystalFilters";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      opt("status", &CrystalFilters::status),
      opt("domain", &CrystalFilters::domain),
      opt("crystal_type", &CrystalFilters::crystal_type),
      opt("confidence_min", &CrystalFilters::confidence_min),
      opt("confidence_max", &CrystalFilters::confidence_max),
      opt("created_after", &CrystalFilters::created_after),
      opt("created_before", &CrystalFilters::created_before)};
};

template <>
struct records::Record<RecallError> {
  static constexpr std::string_view name = "RecallError";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("error_code", &RecallError::error_code),
                                            req("message", &RecallError::message),
                                            opt("details", &RecallError::details)};
};

template <>
struct records::Record<RecallLineageRef> {
  static constexpr std::string_view name = "RecallLineageRef";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("kind", &RecallLineageRef::kind), req("ref", &RecallLineageRef::ref),
                                            opt("authority_id", &RecallLineageRef::authority_id)};
};

template <>
struct records::Record<RecallTrustEvidence> {
  static constexpr std::string_view name = "RecallTrustEvidence";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("routing_path", &RecallTrustEvidence::routing_path),
                 req("confidence", &RecallTrustEvidence::confidence), req("lineage", &RecallTrustEvidence::lineage),
                 req("access_scope", &RecallTrustEvidence::access_scope),
                 opt("raw_scores", &RecallTrustEvidence::raw_scores)};
};

template <>
struct records::Record<RecallCrystalMeta> {
  static constexpr std::string_view name = "RecallCrystalMeta";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("sarv_id", &RecallCrystalMeta::sarv_id),       req("type", &RecallCrystalMeta::type),
      req("status", &RecallCrystalMeta::status),         req("confidence", &RecallCrystalMeta::confidence),
      req("domain", &RecallCrystalMeta::domain),         opt("title", &RecallCrystalMeta::title),
      opt("ai_summary", &RecallCrystalMeta::ai_summary), req("tags", &RecallCrystalMeta::tags),
      opt("created_at", &RecallCrystalMeta::created_at), req("lineage_source", &RecallCrystalMeta::lineage_source)};
};

// A locator's keys depend on its kind, which a fixed field list cannot express, hence a writer of
// its own. The specialization must be declared before its first use, so it stands ahead of
// Record<RecallHit>.
template <>
struct records::Emit<RecallHitLocator> {
  static void write(json::Writer& w, const RecallHitLocator& l);
};

// The members each variant of the locator writes beside its "kind" (an array of
// two integers each, the bounding box four numbers), in writing order; a video
// writes each of its two ranges only when it has it. The writer, the interface's
// contract and the reply check all follow this list.
struct LocatorVariant {
  // Repeats the row's position: row n must hold the kind with value n, because the writer indexes
  // the table by kind without comparing this member.
  LocatorKind kind;
  std::string_view word;
  std::array<std::string_view, 2> ranges;  // "" where unused
  // Applies to both ranges of the row: true lets each be missing in the reply check and adds "?"
  // to its name in the interface.
  bool ranges_optional;
  bool bbox;
};
// The size is fixed, so adding a row means raising the 6. With the text row, text(10, 42) is
// written as {"kind":"text","char_range":[10,42]}.
inline constexpr std::array<LocatorVariant, 6> kLocatorVariants = {{
    {LocatorKind::WholeFile, "whole_file", {"", ""}, false, false},
    {LocatorKind::Text, "text", {"char_range", ""}, false, false},
    {LocatorKind::Pdf, "pdf", {"page_range", ""}, false, false},
    {LocatorKind::Audio, "audio", {"ms_range", ""}, false, false},
    {LocatorKind::Video, "video", {"frame_range", "ms_range"}, true, false},
    {LocatorKind::Image, "image", {"", ""}, false, true},
}};

template <>
struct dispatch::TsType<RecallHitLocator> {
  static std::string describe(dispatch::TsDeclarations& d) {
    // The type is defined only when claim() grants the name; otherwise just the name comes back,
    // for use where a field refers to it.
    if (d.claim("RecallHitLocator")) {
      std::string body;
      for (const LocatorVariant& v : kLocatorVariants) {
        if (!body.empty()) body += " | ";
        // The text row gives `{ kind: 'text'; char_range: [number, number]; }`; the video row
        // gives both ranges with "?" after the name.
        body += "{ kind: '" + std::string(v.word) + "';";
        for (std::string_view r : v.ranges) {
          if (!r.empty()) body += " " + std::string(r) + (v.ranges_optional ? "?" : "") + ": [number, number];";
        }
        if (v.bbox) body += " bbox: [number, number, number, number];";
        body += " }";
      }
      d.define("RecallHitLocator", std::move(body));
    }
    return "RecallHitLocator";
  }
};
template <>
struct dispatch::Shape<RecallHitLocator> {
  static std::string mismatch(const json::Value& v, const std::string& at);
};

template <>
struct records::Record<RecallHit> {
  static constexpr std::string_view name = "RecallHit";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("file_path", &RecallHit::file_path),   req("locator", &RecallHit::locator),
      req("revision_marker", &RecallHit::revision_marker), req("filename", &RecallHit::filename),
      opt("title", &RecallHit::title),           req("snippet", &RecallHit::snippet),
      req("trust_evidence", &RecallHit::trust_evidence),   req("artifact_type", &RecallHit::artifact_type),
      req("media_type", &RecallHit::media_type), opt("mime_type", &RecallHit::mime_type),
      opt("crystal_meta", &RecallHit::crystal_meta)};
};

template <>
struct records::Record<RecallGroup> {
  static constexpr std::string_view name = "RecallGroup";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("profile_id", &RecallGroup::profile_id),
                                            req("hits", &RecallGroup::hits),
                                            opt("group_meta", &RecallGroup::group_meta)};
};

template <>
struct records::Record<RecallResponse> {
  static constexpr std::string_view name = "RecallResponse";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("protocol_version", &RecallResponse::protocol_version),
                 req("request_id", &RecallResponse::request_id), req("groups", &RecallResponse::groups),
                 opt("errors", &RecallResponse::errors)};
};

// The answer of both recall commands, keys in declared order.
inline std::string write_recall_response(const RecallResponse& r) { return records::to_json(r); }
// Key order differs from recall_error_rejection_json: here error_code comes first, there details.
// The two are not interchangeable where a receiver compares them as text.
inline std::string write_recall_error(const RecallError& e) { return records::to_json(e); }

}  // namespace sv
