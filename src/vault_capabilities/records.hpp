// Result records of the reading and the file-changing Vault capabilities,
// written with every key in declared order (null for an absent optional value).
// Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

// One entry of a listing. The optional members tell "not known or not applicable" apart from a
// real value, so an absent size is not the same as a size of 0.
struct VaultListEntry {
  std::string path;
  std::string name;
  std::string kind;  // "file" or "folder"
  std::string entry_revision;
  std::optional<std::string> extension;
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> modified_at;
};

// One page of a folder listing. The type does not tie has_more to next_cursor, so code that fills
// the record must set both consistently.
struct VaultListResult {
  std::string directory;
  std::vector<VaultListEntry> entries;
  std::string snapshot_revision;
  std::optional<std::string> next_cursor;
  bool has_more = false;
  // The underscore is there because `namespace` is a C++ keyword; the field table below writes the
  // key without it.
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
};

struct VaultReadResult {
  std::string path;
  std::string content;
  uint64_t line_start = 1;
  // Inclusive and counted from 1; 0 when no line was returned, as for an empty file or a start
  // past the end.
  uint64_t line_end = 0;
  // Set exactly when truncated is true; pass it as the next line_start to continue.
  std::optional<uint64_t> next_line;
  bool truncated = false;
  // Counts bytes of content, newlines included, not characters: "é\n" is 3. total_bytes is the
  // size of the whole file.
  uint64_t returned_bytes = 0;
  uint64_t total_bytes = 0;
  // Covers the whole file, not the returned window, and carries the "sha256:" prefix.
  std::string content_sha256;
  // vault_read assigns neither this nor egress_policy, so its results carry these defaults;
  // changing them changes its output.
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
};

// Filled by inspect_vault_evidence. Both members absent is still a success: the file exists and is
// regular.
struct VaultRefInspectResult {
  // Present only when the request asked for it; covers the complete file even if the preview was
  // cut.
  std::optional<std::string> revision;
  // Absent when no preview was requested, but also for an unsupported extension, an oversized file
  // or invalid UTF-8. The record does not say which.
  std::optional<std::string> content;
};

// Holds the requested name beside the resolved one, so a caller can see when the two differ.
struct VaultMarkdownNameResult {
  std::string requested_name;
  std::string resolved_name;
  std::string disposition;  // "available" or "created_unique"
};

struct VaultWriteResult {
  std::string path;
  std::string disposition;  // "created" or "replaced"
  // Optional because a newly created file has no earlier content to name.
  std::optional<std::string> previous_revision;
  std::string new_revision;
  uint64_t bytes_written = 0;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  // Starts as false, so a result claims a reconciled index only where code sets it explicitly.
  bool index_reconciled = false;
};

struct VaultAppendResult {
  std::string path;
  std::string disposition;  // "created" or "appended"
  std::optional<std::string> previous_revision;
  std::string new_revision;
  // The bytes added by this append alone; total_bytes is a separate count, and nothing in the type
  // checks one against the other.
  uint64_t appended_bytes = 0;
  uint64_t total_bytes = 0;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  bool index_reconciled = false;
};

struct VaultPatchResult {
  std::string path;
  // Starts as true, unlike index_reconciled, so code reporting an uncommitted patch has to clear
  // it.
  bool committed = true;
  // Not optional, in contrast to the write and append results: a patch works on existing content.
  // Left unset, it is written as an empty string, not as null.
  std::string previous_revision;
  std::string new_revision;
  uint64_t hunks_applied = 0;
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
  // Signed, so that a shrinking patch can be shown: 120 bytes before and 100 after is -20.
  // Subtracting the two unsigned counts without converting them first would wrap around.
  int64_t bytes_delta = 0;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  bool index_reconciled = false;
};

// Ties JSON keys to members. The order of this tuple, not that of the struct, sets the order of
// the written keys, and a member added to the struct alone would be missing from the output.
template <>
struct records::Record<VaultListEntry> {
  static constexpr std::string_view name = "VaultListEntry";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("path", &VaultListEntry::path),           req("name", &VaultListEntry::name),
      req("kind", &VaultListEntry::kind),           req("entry_revision", &VaultListEntry::entry_revision),
      req("extension", &VaultListEntry::extension), req("size_bytes", &VaultListEntry::size_bytes),
      req("modified_at", &VaultListEntry::modified_at)};
};

// Stays after the entry's own specialization, because writing `entries` needs the field table of
// VaultListEntry.
template <>
struct records::Record<VaultListResult> {
  static constexpr std::string_view name = "VaultListResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("directory", &VaultListResult::directory),
                                            req("entries", &VaultListResult::entries),
                                            req("snapshot_revision", &VaultListResult::snapshot_revision),
                                            req("next_cursor", &VaultListResult::next_cursor),
                                            req("has_more", &VaultListResult::has_more),
                                            req("namespace", &VaultListResult::namespace_),
                                            req("egress_policy", &VaultListResult::egress_policy)};
};

// next_line is written as null on the last window, so readers should test its value and not
// whether the key is there.
template <>
struct records::Record<VaultReadResult> {
  static constexpr std::string_view name = "VaultReadResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &VaultReadResult::path),
                                            req("content", &VaultReadResult::content),
                                            req("line_start", &VaultReadResult::line_start),
                                            req("line_end", &VaultReadResult::line_end),
                                            req("next_line", &VaultReadResult::next_line),
                                            req("truncated", &VaultReadResult::truncated),
                                            req("returned_bytes", &VaultReadResult::returned_bytes),
                                            req("total_bytes", &VaultReadResult::total_bytes),
                                            req("content_sha256", &VaultReadResult::content_sha256),
                                            req("namespace", &VaultReadResult::namespace_),
                                            req("egress_policy", &VaultReadResult::egress_policy)};
};

// An inspection that asked for nothing still writes both keys, each as null.
template <>
struct records::Record<VaultRefInspectResult> {
  static constexpr std::string_view name = "VaultRefInspectResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("revision", &VaultRefInspectResult::revision), req("content", &VaultRefInspectResult::content)};
};

// All three members are plain strings, so none of these keys is ever null.
template <>
struct records::Record<VaultMarkdownNameResult> {
  static constexpr std::string_view name = "VaultMarkdownNameResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("requested_name", &VaultMarkdownNameResult::requested_name),
                                            req("resolved_name", &VaultMarkdownNameResult::resolved_name),
                                            req("disposition", &VaultMarkdownNameResult::disposition)};
};

// Only previous_revision can be null here; the other members always hold a value, if only their
// default.
template <>
struct records::Record<VaultWriteResult> {
  static constexpr std::string_view name = "VaultWriteResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &VaultWriteResult::path),
                                            req("disposition", &VaultWriteResult::disposition),
                                            req("previous_revision", &VaultWriteResult::previous_revision),
                                            req("new_revision", &VaultWriteResult::new_revision),
                                            req("bytes_written", &VaultWriteResult::bytes_written),
                                            req("namespace", &VaultWriteResult::namespace_),
                                            req("egress_policy", &VaultWriteResult::egress_policy),
                                            req("index_reconciled", &VaultWriteResult::index_reconciled)};
};

// Shares most keys with the write result but counts appended_bytes and total_bytes in place of
// bytes_written, so the two are not interchangeable for a reader.
template <>
struct records::Record<VaultAppendResult> {
  static constexpr std::string_view name = "VaultAppendResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &VaultAppendResult::path),
                                            req("disposition", &VaultAppendResult::disposition),
                                            req("previous_revision", &VaultAppendResult::previous_revision),
                                            req("new_revision", &VaultAppendResult::new_revision),
                                            req("appended_bytes", &VaultAppendResult::appended_bytes),
                                            req("total_bytes", &VaultAppendResult::total_bytes),
                                            req("namespace", &VaultAppendResult::namespace_),
                                            req("egress_policy", &VaultAppendResult::egress_policy),
                                            req("index_reconciled", &VaultAppendResult::index_reconciled)};
};

// bytes_delta is the one value here that can be negative; a reader must parse it as a signed
// number.
template <>
struct records::Record<VaultPatchResult> {
  static constexpr std::string_view name = "VaultPatchResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("path", &VaultPatchResult::path),
                                            req("committed", &VaultPatchResult::committed),
                                            req("previous_revision", &VaultPatchResult::previous_revision),
                                            req("new_revision", &VaultPatchResult::new_revision),
                                            req("hunks_applied", &VaultPatchResult::hunks_applied),
                                            req("bytes_before", &VaultPatchResult::bytes_before),
                                            req("bytes_after", &VaultPatchResult::bytes_after),
                                            req("bytes_delta", &VaultPatchResult::bytes_delta),
                                            req("namespace", &VaultPatchResult::namespace_),
                                            req("egress_policy", &VaultPatchResult::egress_policy),
                                            req("index_reconciled", &VaultPatchResult::index_reconciled)};
};

}  // namespace sv
