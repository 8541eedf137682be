// The request records of the Vault capability commands and the records nested in
// them. Every one refuses keys it does not declare. The reader checks form only:
// words, paths, revisions and bounds are plain text or numbers here and are
// checked by the capability, which refuses with a CapabilityError. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

// Travels as the vault_context of the write, append, patch, create-folder and copy requests;
// rename and move carry VaultPathMutationContext instead.
struct VaultWriteContext {
  // The trailing underscore steps around the C++ keyword; the key in the Record below is plain
  // "namespace".
  std::string namespace_;  // "master" or "sanctum"
};

// Used by rename and move, which change the path that references point at, so it adds the caller's
// findings on references to the namespace. Both flags start false: a value built in code claims
// neither a finished check nor an authorization until someone sets it.
struct VaultPathMutationContext {
  std::string namespace_;
  bool reference_check_complete = false;
  records::Usize known_reference_count;
  bool leave_unchanged_authorized = false;
};

// Every field has a default, so an empty object is complete in form and means directory ".", depth
// 1, include "both", sort "path_asc" and limit 100. The Record below states these defaults a
// second time; change both together, or a request built in code and one read from a caller will
// differ.
struct VaultListRequest {
  std::string directory = ".";
  // Eight bits wide, so it cannot hold more than 255.
  uint8_t depth = 1;
  std::string include = "both";
  // validate_list_extensions turns this list into a set, so order and repeats do not reach the
  // query fingerprint.
  std::vector<std::string> extensions;
  std::string sort = "path_asc";
  records::Usize limit{100};
  // Decoded by decode_list_cursor together with a snapshot digest and the fingerprint of
  // directory, depth, include, extensions and sort. The limit is not an input of that fingerprint,
  // so changing it between two requests leaves the fingerprint as it was.
  std::optional<std::string> cursor;
};

// Only the path is required. A bound that was not sent stays an empty optional, which keeps "not
// given" distinct from a given 0.
struct VaultReadRequest {
  std::string path;
  std::optional<records::Usize> line_start;
  std::optional<records::Usize> max_lines;
  std::optional<records::Usize> max_bytes;
};

// A request with only a path asks for both the revision and the preview; a caller sends false to
// drop either one.
struct VaultRefInspectRequest {
  std::string path;
  bool include_revision = true;
  bool include_preview = true;
};

struct VaultMarkdownNameRequest {
  std::string requested_name;
  std::optional<std::string> excluded_path;
  std::string conflict_policy;  // "fail" or "create_unique"
};

// Has the same fields as VaultAppendRequest and differs in the second operation word, so
// "replace_existing" belongs here and "append_existing" there.
struct VaultWriteRequest {
  std::string path;
  std::string content;
  std::string operation;  // "create_new" or "replace_existing"
  // Optional in form whatever the operation: a "replace_existing" without a revision still passes
  // the reader, and judging it is left to the capability.
  std::optional<std::string> expected_revision;
  VaultWriteContext vault_context;
};

struct VaultAppendRequest {
  std::string path;
  std::string content;
  std::string operation;  // "create_new" or "append_existing"
  std::optional<std::string> expected_revision;
  VaultWriteContext vault_context;
};

// Pairs an old text with its new text. The caller must also state how often the old text is
// expected, for example 1 for a passage meant to be unique; there is no default count.
struct VaultPatchHunk {
  std::string old_text;
  std::string new_text;
  records::Usize expected_occurrences;
};

// Unlike write and append, it has no operation word and its expected_revision is not optional, so
// a patch always names the revision it expects. An empty hunks list is still well formed at this
// level.
struct VaultPatchRequest {
  std::string path;
  std::vector<VaultPatchHunk> hunks;
  std::string expected_revision;
  VaultWriteContext vault_context;
};

// Takes the parent and the new name apart rather than as one joined path, and carries no revision.
struct VaultCreateFolderRequest {
  std::string parent_path;
  std::string name;
  std::string conflict_policy;
  VaultWriteContext vault_context;
};

// Carries a new name but no destination folder and no conflict_policy; VaultMoveRequest is the
// reverse, with a folder and a conflict_policy but no new name.
struct VaultRenameRequest {
  std::string path;
  std::string new_name;
  std::string expected_source_revision;
  // The context has a related flag, leave_unchanged_authorized. The two arrive as separate values,
  // and nothing in these records compares them.
  std::string reference_policy;  // "fail_if_referenced" or "leave_unchanged"
  VaultPathMutationContext vault_context;
};

// Carries two revisions, one for the source and one for the destination, and neither may be left
// out.
struct VaultMoveRequest {
  std::string source_path;
  std::string destination_parent;
  std::string expected_source_revision;
  std::string expected_destination_revision;
  std::string conflict_policy;
  std::string reference_policy;
  VaultPathMutationContext vault_context;
};

// Resembles a move without the reference_policy and with the plain write context, since a copy
// leaves the source at its path.
struct VaultCopyRequest {
  std::string source_path;
  std::string destination_parent;
  std::string expected_source_revision;
  std::string expected_destination_revision;
  std::string conflict_policy;
  VaultWriteContext vault_context;
};

// Ties each key to a member. The strings are what callers send, so a member can be renamed freely
// but a key cannot. A member added to the struct but not to this tuple is not filled from a
// request, and its key is refused as unknown.
template <>
struct records::Record<VaultWriteContext> {
  static constexpr std::string_view name = "VaultWriteContext";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("namespace", &VaultWriteContext::namespace_)};
};

// All four keys are required, so a caller must spell out even a false flag or a count of 0; the
// struct's own false initializers do not stand in for a missing key.
template <>
struct records::Record<VaultPathMutationContext> {
  static constexpr std::string_view name = "VaultPathMutationContext";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("namespace", &VaultPathMutationContext::namespace_),
      req("reference_check_complete", &VaultPathMutationContext::reference_check_complete),
      req("known_reference_count", &VaultPathMutationContext::known_reference_count),
      req("leave_unchanged_authorized", &VaultPathMutationContext::leave_unchanged_authorized)};
};

template <>
struct records::Record<VaultListRequest> {
  static constexpr std::string_view name = "VaultListRequest";
  static constexpr bool deny_unknown = true;
  // The unary plus turns each captureless lambda into a plain function pointer. Each returns the
  // member's own type, hence std::string(".") and uint8_t{1} rather than a bare literal.
  static constexpr auto fields = std::tuple{
      dflt("directory", &VaultListRequest::directory, +[] { return std::string("."); }),
      dflt("depth", &VaultListRequest::depth, +[] { return uint8_t{1}; }),
      dflt("include", &VaultListRequest::include, +[] { return std::string("both"); }),
      dflt("extensions", &VaultListRequest::extensions, +[] { return std::vector<std::string>{}; }),
      dflt("sort", &VaultListRequest::sort, +[] { return std::string("path_asc"); }),
      dflt("limit", &VaultListRequest::limit, +[] { return records::Usize{100}; }),
      dflt("cursor", &VaultListRequest::cursor, +[] { return std::optional<std::string>{}; })};
};

template <>
struct records::Record<VaultReadRequest> {
  static constexpr std::string_view name = "VaultReadRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("path", &VaultReadRequest::path),
      dflt("line_start", &VaultReadRequest::line_start, +[] { return std::optional<records::Usize>{}; }),
      dflt("max_lines", &VaultReadRequest::max_lines, +[] { return std::optional<records::Usize>{}; }),
      dflt("max_bytes", &VaultReadRequest::max_bytes, +[] { return std::optional<records::Usize>{}; })};
};

template <>
struct records::Record<VaultRefInspectRequest> {
  static constexpr std::string_view name = "VaultRefInspectRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("path", &VaultRefInspectRequest::path),
      dflt("include_revision", &VaultRefInspectRequest::include_revision, +[] { return true; }),
      dflt("include_preview", &VaultRefInspectRequest::include_preview, +[] { return true; })};
};

template <>
struct records::Record<VaultMarkdownNameRequest> {
  static constexpr std::string_view name = "VaultMarkdownNameRequest";
  static constexpr bool deny_unknown = true;
  // Only excluded_path may be left out; a caller always has to choose the conflict_policy.
  static constexpr auto fields = std::tuple{req("requested_name", &VaultMarkdownNameRequest::requested_name),
                                            opt("excluded_path", &VaultMarkdownNameRequest::excluded_path),
                                            req("conflict_policy", &VaultMarkdownNameRequest::conflict_policy)};
};

// The vault_context value is itself a record with its own key check. Its specialization stands
// earlier because C++ wants an explicit specialization declared before any use that would
// instantiate it.
template <>
struct records::Record<VaultWriteRequest> {
  static constexpr std::string_view name = "VaultWriteRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("path", &VaultWriteRequest::path), req("content", &VaultWriteRequest::content),
      req("operation", &VaultWriteRequest::operation), opt("expected_revision", &VaultWriteRequest::expected_revision),
      req("vault_context", &VaultWriteRequest::vault_context)};
};

template <>
struct records::Record<VaultAppendRequest> {
  static constexpr std::string_view name = "VaultAppendRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("path", &VaultAppendRequest::path), req("content", &VaultAppendRequest::content),
      req("operation", &VaultAppendRequest::operation), opt("expected_revision", &VaultAppendRequest::expected_revision),
      req("vault_context", &VaultAppendRequest::vault_context)};
};

template <>
struct records::Record<VaultPatchHunk> {
  static constexpr std::string_view name = "VaultPatchHunk";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("old_text", &VaultPatchHunk::old_text), req("new_text", &VaultPatchHunk::new_text),
                 req("expected_occurrences", &VaultPatchHunk::expected_occurrences)};
};

// Each element of hunks is read by the VaultPatchHunk record above, so an undeclared key inside
// one hunk is refused too.
template <>
struct records::Record<VaultPatchRequest> {
  static constexpr std::string_view name = "VaultPatchRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("path", &VaultPatchRequest::path), req("hunks", &VaultPatchRequest::hunks),
                 req("expected_revision", &VaultPatchRequest::expected_revision),
                 req("vault_context", &VaultPatchRequest::vault_context)};
};

template <>
struct records::Record<VaultCreateFolderRequest> {
  static constexpr std::string_view name = "VaultCreateFolderRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("parent_path", &VaultCreateFolderRequest::parent_path),
                 req("name", &VaultCreateFolderRequest::name),
                 req("conflict_policy", &VaultCreateFolderRequest::conflict_policy),
                 req("vault_context", &VaultCreateFolderRequest::vault_context)};
};

template <>
struct records::Record<VaultRenameRequest> {
  static constexpr std::string_view name = "VaultRenameRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("path", &VaultRenameRequest::path), req("new_name", &VaultRenameRequest::new_name),
                 req("expected_source_revision", &VaultRenameRequest::expected_source_revision),
                 req("reference_policy", &VaultRenameRequest::reference_policy),
                 req("vault_context", &VaultRenameRequest::vault_context)};
};

template <>
struct records::Record<VaultMoveRequest> {
  static constexpr std::string_view name = "VaultMoveRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("source_path", &VaultMoveRequest::source_path),
                 req("destination_parent", &VaultMoveRequest::destination_parent),
                 req("expected_source_revision", &VaultMoveRequest::expected_source_revision),
                 req("expected_destination_revision", &VaultMoveRequest::expected_destination_revision),
                 req("conflict_policy", &VaultMoveRequest::conflict_policy),
                 req("reference_policy", &VaultMoveRequest::reference_policy),
                 req("vault_context", &VaultMoveRequest::vault_context)};
};

// The keys follow VaultMoveRequest except for reference_policy. A move request sent unchanged as a
// copy is therefore refused until that key and the three reference keys in its context are
// removed.
template <>
struct records::Record<VaultCopyRequest> {
  static constexpr std::string_view name = "VaultCopyRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("source_path", &VaultCopyRequest::source_path),
                 req("destination_parent", &VaultCopyRequest::destination_parent),
                 req("expected_source_revision", &VaultCopyRequest::expected_source_revision),
                 req("expected_destination_revision", &VaultCopyRequest::expected_destination_revision),
                 req("conflict_policy", &VaultCopyRequest::conflict_policy),
                 req("vault_context", &VaultCopyRequest::vault_context)};
};

}  // namespace sv
