// Vorir catalogue records beyond the command arguments (args.hpp): the lines of a
// segment file, the delta binding document, the write counters and the results
// of the ten commands, with their compact writers and strict readers, and the
// three value checks every stored entry and delta passes. Plain data and pure
// functions: no lock, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "facet_catalog_index/args.hpp"
#include "facet_catalog_index/errors.hpp"

namespace sv::facet_catalog_index {

// Up to this value a double holds each integer exactly, so counts survive readers that parse JSON
// numbers as doubles.
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1
// Counted in bytes, not characters, so a key of non-ASCII text reaches the limit sooner.
inline constexpr size_t kMaxKeyBytes = 512;
inline constexpr size_t kMaxLocationBytes = 16384;
inline constexpr size_t kMaxOperations = 256;
// Compaction and the complete scan start a new batch when one holds this many records, even if its
// bytes are well below the payload limit.
inline constexpr size_t kMaxSegmentRecords = 256;
inline constexpr size_t kMaxPayloadBytes = 1048576;        // operations, ordinary segments, batches
// An operations list may fill kMaxPayloadBytes by itself; the extra room is for the ids and
// binding fields that share its line.
inline constexpr size_t kMaxDeltaSegmentBytes = 1049600;   // payload + 1024
// A binding that passes validation takes about 410 bytes at its largest: two ids of 160 bytes, a
// 16-digit revision and the keys around them.
inline constexpr size_t kMaxBindingBytes = 1024;

// 16 to 160 bytes, each an ASCII letter, digit, "-" or "_".
bool is_opaque_token(std::string_view s);

// ---- segment lines -------------------------------------------------------------

struct SegmentUpsert {
  // An entry stored under the scan that wrote it. Compaction rewrites the live entries under the
  // last complete scan's id, whichever scan they came from.
  uint32_t schema_version = 1;
  std::string scan_id;
  CatalogEntry entry;
};
// Removes a key, but only once a complete_scan record with the same scan_id follows. That is why a
// failed scan gets a new id before its retry.
struct SegmentTombstone {
  uint32_t schema_version = 1;
  std::string scan_id;
  std::string key;
};
// Closes a scan and puts its tombstones into effect. It must be the last record written under its
// scan_id.
struct SegmentCompleteScan {
  uint32_t schema_version = 1;
  std::string scan_id;
};
// One committed delta in a single line, so its operations land together or not at all. It has no
// scan_id: it repeats the binding's version and revision and the session and epoch that committed
// it.
struct SegmentDelta {
  uint32_t schema_version = 1;
  uint32_t binding_schema_version = 1;
  uint64_t binding_revision = 0;
  std::string authority_session_id;
  std::string runtime_epoch;
  std::vector<DeltaOperation> operations;
};

// Variants in word order: "upsert", "tombstone", "complete_scan", "delta".
using SegmentRecord = std::variant<SegmentUpsert, SegmentTombstone, SegmentCompleteScan, SegmentDelta>;

// ---- files and results -----------------------------------------------------------

// The content of DELTA_BINDING.json; its reader refuses unknown keys.
struct DeltaPersistentBinding {
  uint32_t schema_version = 1;
  std::string authority_session_id;
  std::string runtime_epoch;
  // The default is below the accepted range of 1 and up, so a binding whose revision was never set
  // fails validation.
  uint64_t revision = 0;
};

// Work done by one command, built by adding up the metrics of its appends.
struct CatalogWriteMetrics {
  uint64_t checkpoint_count = 0;
  uint64_t content_segments_written = 0;
  // Size of the operations as JSON, as opposed to index_bytes_written. In a delta the latter also
  // covers the binding, the tail and, for a new generation, CURRENT.
  uint64_t serialized_operation_bytes = 0;
  uint64_t index_bytes_written = 0;
  // Compaction sets this to 0 in its result, although it writes the live entries anew.
  uint64_t full_catalog_rewrites = 0;
  // For a complete scan this is the number of keys removed; compaction reports 0.
  uint64_t tombstone_count = 0;

  CatalogWriteMetrics& operator+=(const CatalogWriteMetrics& o);
};

// The default access is Reader, so a result that was not filled in does not claim write access.
struct CatalogOpenResult {
  std::string session_id;
  CatalogAccess session_kind = CatalogAccess::Reader;
  uint32_t schema_version = 1;
  uint64_t entry_count = 0;
  std::optional<std::string> cursor;
};

// Left untouched, this is an empty and final batch: no entries, no cursor and done set.
struct CatalogReadBatchResult {
  std::vector<CatalogEntry> entries;
  std::optional<std::string> next_cursor;
  bool done = true;
};

// operation_count is the sum of the other two counts, and metrics.tombstone_count repeats
// tombstone_count.
struct CatalogDeltaResult {
  CatalogWriteMetrics metrics;
  uint64_t operation_count = 0;
  uint64_t upsert_count = 0;
  uint64_t tombstone_count = 0;
};

struct CatalogCompleteScanResult {
  CatalogWriteMetrics metrics;
  // Entries left once the tombstones have taken effect.
  uint64_t entry_count = 0;
};

// When compacted is false the metrics are zero, but retained_generations is still filled in.
struct CatalogCompactResult {
  bool compacted = false;
  CatalogWriteMetrics metrics;
  uint64_t retained_generations = 0;
};

// The retained count excludes the generation just removed. With a limit of 0 nothing is removed
// and it is the number present.
struct CatalogGarbageResult {
  uint64_t removed_generations = 0;
  uint64_t retained_generations = 0;
};

struct CatalogAbortResult {
  bool revoked = false;
};

struct CatalogClearResult {
  uint64_t revoked_sessions = 0;
};

// Cancelled is also the answer to a repeated request. TerminalAdmitted and Finished both mean the
// closing record was already attempted, so the cancel has no effect. The words at the end of this
// header follow the same order.
enum class CompleteScanCancelOutcome { Cancelled, TerminalAdmitted, Finished, NotFound };

// ---- checks ------------------------------------------------------------------------

CatalogStatus validate_entry_location(std::string_view location);
// Includes the location check, so callers need not run both. The two lengths in the entry must
// agree.
CatalogStatus validate_catalog_entry(const CatalogEntry& entry);

// Filled while the list is validated. The two counts add up to the number of operations, and
// json_bytes is the size of the list alone, without the record around it.
struct DeltaListSummary {
  uint64_t json_bytes = 0;
  uint64_t upserts = 0;
  uint64_t tombstones = 0;
};
// Refuses an empty list, more than kMaxOperations, a payload over the limit and a key that occurs
// twice, even if once as an upsert and once as a tombstone.
CatalogResult<DeltaListSummary> validate_delta_operations(const std::vector<DeltaOperation>& ops);

// schemaVersion 1, both ids opaque tokens, revision 1..2^53-1; Corrupt otherwise.
CatalogStatus validate_delta_binding(const DeltaPersistentBinding& binding);

// ---- text forms --------------------------------------------------------------------

std::string write_segment_record(const SegmentRecord& record);  // compact, no line end
std::string write_delta_binding_json(const DeltaPersistentBinding& binding);
std::string write_checkpoint_operation(const CheckpointOperation& op);
std::string write_catalog_entry(const CatalogEntry& entry);

// One segment line: exactly one JSON value then only JSON white space. The reader's
// refusal text on failure (the catalogue maps it to its own code).
Result<SegmentRecord, std::string> read_catalog_segment_json(std::string_view line);
// Checks the form only. A parsed binding still has to pass validate_delta_binding before its
// values can be relied on.
Result<DeltaPersistentBinding, std::string> read_delta_binding_json(std::string_view text);

bool operator==(const CatalogObservation& a, const CatalogObservation& b);
bool operator==(const CatalogEntry& a, const CatalogEntry& b);
// True when both have the same compact text, so records of different kinds are never the same.
bool same_record(const SegmentRecord& a, const SegmentRecord& b);

}  // namespace sv::facet_catalog_index

// ---- record forms ---------------------------------------------------------------------

namespace sv {

// The keys and their order are repeated as literals in read_canonical_segment_line. Changing them
// here alone makes the fast reader miss these lines, and each one then costs a full JSON parse.
template <>
struct records::Record<facet_catalog_index::SegmentUpsert> {
  using T = facet_catalog_index::SegmentUpsert;
  static constexpr std::string_view name = "SegmentUpsert";
  // Segment lines may carry keys this version does not know. The fast reader refuses such a line,
  // and the general reader then takes it.
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("schema_version", &T::schema_version), req("scan_id", &T::scan_id), req("entry", &T::entry)};
};

// Also tied to the fast reader: schema_version, scan_id, key, in that order after the kind.
template <>
struct records::Record<facet_catalog_index::SegmentTombstone> {
  using T = facet_catalog_index::SegmentTombstone;
  static constexpr std::string_view name = "SegmentTombstone";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("schema_version", &T::schema_version), req("scan_id", &T::scan_id), req("key", &T::key)};
};

// The shortest line form; the fast reader expects the closing brace right after scan_id.
template <>
struct records::Record<facet_catalog_index::SegmentCompleteScan> {
  using T = facet_catalog_index::SegmentCompleteScan;
  static constexpr std::string_view name = "SegmentCompleteScan";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("schema_version", &T::schema_version), req("scan_id", &T::scan_id)};
};

// Has no counterpart in the fast reader, so its field order matters only for the text written. Its
// keys are in snake case, unlike the camel-case keys of the binding document that some of its
// values come from.
template <>
struct records::Record<facet_catalog_index::SegmentDelta> {
  using T = facet_catalog_index::SegmentDelta;
  static constexpr std::string_view name = "SegmentDelta";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("schema_version", &T::schema_version),
                                            req("binding_schema_version", &T::binding_schema_version),
                                            req("binding_revision", &T::binding_revision),
                                            req("authority_session_id", &T::authority_session_id),
                                            req("runtime_epoch", &T::runtime_epoch),
                                            req("operations", &T::operations)};
};

// Reads the tag first and then the alternative it names. Without this form the general fallback in
// read_catalog_segment_json would have no way to choose a record type.
template <>
struct records::Reader<facet_catalog_index::SegmentRecord> {
  using U = facet_catalog_index::SegmentRecord;
  // Positions must match the alternatives of SegmentRecord: "delta" is at index 3, as SegmentDelta
  // is. A new kind needs an entry in both lists at the same place.
  static constexpr std::array<std::string_view, 4> words{"upsert", "tombstone", "complete_scan", "delta"};
  static std::string expected() { return "internally tagged enum SegmentRecord"; }
  static ReadResult<U> read(const json::Value& v) {
    return read_tagged<U>(v, "SegmentRecord", words, [](std::string_view w, const json::Value& o) {
      return catalog_detail::read_alternative<U>(w, words, o);
    });
  }
};

template <>
struct records::Emit<facet_catalog_index::SegmentRecord> {
  static void write(json::Writer& w, const facet_catalog_index::SegmentRecord& r) {
    // Uses the reader's own word list, so the tag written and the tag accepted cannot drift apart.
    catalog_detail::write_tagged(w, r, Reader<facet_catalog_index::SegmentRecord>::words);
  }
};

template <>
struct records::Record<facet_catalog_index::DeltaPersistentBinding> {
  using T = facet_catalog_index::DeltaPersistentBinding;
  static constexpr std::string_view name = "DeltaPersistentBinding";
  // Stricter than the segment lines: a binding with an extra key is refused rather than read in
  // part.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("schemaVersion", &T::schema_version), req("authoritySessionId", &T::authority_session_id),
                 req("runtimeEpoch", &T::runtime_epoch), req("revision", &T::revision)};
};

// From here on the forms describe command results, with camel-case keys. The metrics appear nested
// under "metrics" in the delta, complete scan and compaction results.
template <>
struct records::Record<facet_catalog_index::CatalogWriteMetrics> {
  using T = facet_catalog_index::CatalogWriteMetrics;
  static constexpr std::string_view name = "CatalogWriteMetrics";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("checkpointCount", &T::checkpoint_count), req("contentSegmentsWritten", &T::content_segments_written),
      req("serializedOperationBytes", &T::serialized_operation_bytes),
      req("indexBytesWritten", &T::index_bytes_written), req("fullCatalogRewrites", &T::full_catalog_rewrites),
      req("tombstoneCount", &T::tombstone_count)};
};

// sessionKind goes through the form of CatalogAccess, so its text is decided there and not here.
template <>
struct records::Record<facet_catalog_index::CatalogOpenResult> {
  using T = facet_catalog_index::CatalogOpenResult;
  static constexpr std::string_view name = "CatalogOpenResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("sessionId", &T::session_id), req("sessionKind", &T::session_kind),
                 req("schemaVersion", &T::schema_version), req("entryCount", &T::entry_count),
                 req("cursor", &T::cursor)};
};

template <>
struct records::Record<facet_catalog_index::CatalogReadBatchResult> {
  using T = facet_catalog_index::CatalogReadBatchResult;
  static constexpr std::string_view name = "CatalogReadBatchResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("entries", &T::entries), req("nextCursor", &T::next_cursor), req("done", &T::done)};
};

template <>
struct records::Record<facet_catalog_index::CatalogDeltaResult> {
  using T = facet_catalog_index::CatalogDeltaResult;
  static constexpr std::string_view name = "CatalogDeltaResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("metrics", &T::metrics), req("operationCount", &T::operation_count),
                 req("upsertCount", &T::upsert_count), req("tombstoneCount", &T::tombstone_count)};
};

template <>
struct records::Record<facet_catalog_index::CatalogCompleteScanResult> {
  using T = facet_catalog_index::CatalogCompleteScanResult;
  static constexpr std::string_view name = "CatalogCompleteScanResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("metrics", &T::metrics), req("entryCount", &T::entry_count)};
};

template <>
struct records::Record<facet_catalog_index::CatalogCompactResult> {
  using T = facet_catalog_index::CatalogCompactResult;
  static constexpr std::string_view name = "CatalogCompactResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("compacted", &T::compacted), req("metrics", &T::metrics),
                                            req("retainedGenerations", &T::retained_generations)};
};

template <>
struct records::Record<facet_catalog_index::CatalogGarbageResult> {
  using T = facet_catalog_index::CatalogGarbageResult;
  static constexpr std::string_view name = "CatalogGarbageResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("removedGenerations", &T::removed_generations),
                                            req("retainedGenerations", &T::retained_generations)};
};

template <>
struct records::Record<facet_catalog_index::CatalogAbortResult> {
  using T = facet_catalog_index::CatalogAbortResult;
  static constexpr std::string_view name = "CatalogAbortResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("revoked", &T::revoked)};
};

template <>
struct records::Record<facet_catalog_index::CatalogClearResult> {
  using T = facet_catalog_index::CatalogClearResult;
  static constexpr std::string_view name = "CatalogClearResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("revokedSessions", &T::revoked_sessions)};
};

template <>
struct records::Enum<facet_catalog_index::CompleteScanCancelOutcome> {
  static constexpr std::string_view name = "CompleteScanCancelOutcome";
  // Listed in the order of the enumerators, so NotFound at index 3 is "not_found". Reordering one
  // list without the other would send the wrong outcome with no compile error.
  static constexpr std::array<std::string_view, 4> words{"cancelled", "terminal_admitted", "finished", "not_found"};
};

}  // namespace sv

namespace sv::facet_catalog_index {

// The fast reader of the lines this catalogue writes itself (upsert, tombstone and
// complete_scan records in their exact compact form). None for any other text,
// which the general reader then decides; what it accepts, the general reader
// reads as the same record.
std::optional<SegmentRecord> read_canonical_segment_line(std::string_view line);

}  // namespace sv::facet_catalog_index
