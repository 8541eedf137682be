// Result records of the tree-changing Vault capabilities (create folder,
// rename, move, copy) and the commit records that stand for a result inside an
// indeterminate-publication error. Written with every key in declared order.
// Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace sv {

// Answer for a created folder. requested_name keeps what was asked for and resolved_name what was
// used: if "Notes" is taken and a numbered variant is chosen, they are "Notes" and "Notes 2", with
// disposition "created_unique".
struct VaultCreateFolderResult {
  std::string parent_path;
  std::string requested_name;
  std::string resolved_name;
  std::string path;
  std::string disposition;  // "created" or "created_unique"
  std::string entry_revision;
  // The trailing underscore is there because namespace is a C++ keyword; the Record below maps the
  // member to the key "namespace". The default is what gets written unless the operation assigns
  // another value.
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  std::string tree_revision;
  // Stays false unless an operation sets it, so a record that was merely default-built does not
  // claim a reconciled tree.
  bool tree_reconciled = false;
};

// Stands for a created folder that could be neither verified nor removed.
struct VaultCreateFolderCommit {
  // Same members as the result except entry_revision and tree_revision, so this record can be
  // filled when neither is known. A member added to the result that is known before verification
  // probably belongs here too.
  std::string parent_path;
  std::string requested_name;
  std::string resolved_name;
  std::string path;
  std::string disposition;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  bool tree_reconciled = false;
};

// Follow-up state reported with a rename or a move. The text members start as "deferred", so work
// that nobody marks otherwise is reported as still to be done, not as finished.
struct VaultReconciliation {
  // A count that starts at 0, so an operation that leaves it unset reads the same as one that
  // updated no descendant path.
  uint64_t descendant_paths_updated = 0;
  std::string file_manifest = "deferred";
  std::string open_documents = "deferred";
  std::string full_text_index = "deferred";
  std::string vector_index = "deferred";
  std::string crystal_index = "deferred";
  // An empty optional means no reference was given, which stays distinct from a reference that is
  // an empty string.
  std::optional<std::string> recovery_ref;
};

// The copy's counterpart of VaultReconciliation. It has no descendant_paths_updated and no
// open_documents, since a copy leaves the source paths as they were. It is a separate type so that
// those two keys do not appear in a copy's answer.
struct VaultCopyReconciliation {
  std::string file_manifest = "deferred";
  std::string full_text_index = "deferred";
  std::string vector_index = "deferred";
  std::string crystal_index = "deferred";
  std::optional<std::string> recovery_ref;
};

// Answer for a completed rename. The two revisions belong to the entry under its old and its new
// path: an entry revision covers the path, so it differs after a rename even when size and time
// are unchanged.
struct VaultRenameResult {
  std::string old_path;
  std::string new_path;
  std::string kind;
  std::string source_revision;
  std::string destination_revision;
  std::string renamed_at;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  // A number, not a list: the caller learns how many known references were left as they are, but
  // not where they stand.
  uint64_t known_references_left_unchanged = 0;
  // Held by value, so VaultReconciliation must stay defined above; a default-built result thus
  // already carries the "deferred" texts.
  VaultReconciliation reconciliation;
};

// The rename's commit record: the result without destination revision and time.
struct VaultRenameCommit {
  // Enough to tell a caller what was renamed and from which source state, while the state of the
  // new entry is not vouched for. Members shared with the result keep the same names and defaults,
  // so both read alike.
  std::string old_path;
  std::string new_path;
  std::string kind;
  std::string source_revision;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  uint64_t known_references_left_unchanged = 0;
  VaultReconciliation reconciliation;
};

// Answer for a completed move. Unlike a rename it has a disposition, because the destination
// folder may already hold the name: "moved" keeps the entry's own name, "moved_unique" goes with a
// numbered variant, which new_path then shows.
struct VaultMoveResult {
  std::string old_path;
  std::string new_path;
  // Text rather than EntryKind, so this header needs no include of path_contract.hpp.
  std::string kind;
  std::string disposition;  // "moved" or "moved_unique"
  std::string source_revision;
  std::string destination_revision;
  // Present in the result but not in VaultMoveCommit, so a reader of the commit record must not
  // expect a count.
  uint64_t entries_moved = 0;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  uint64_t known_references_left_unchanged = 0;
  std::string moved_at;
  VaultReconciliation reconciliation;
};

// Stands for the move inside an indeterminate-publication error. Compared with the result it
// leaves out destination_revision, entries_moved and moved_at; the paths, the disposition and the
// source revision remain, so a caller can look for the entry at new_path.
struct VaultMoveCommit {
  std::string old_path;
  std::string new_path;
  std::string kind;
  std::string disposition;
  std::string source_revision;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  uint64_t known_references_left_unchanged = 0;
  VaultReconciliation reconciliation;
};

// Answer for a completed copy. The paths are named source and destination instead of old and new
// because both entries exist afterwards. There is no reference count, as the source keeps its
// path.
struct VaultCopyResult {
  std::string source_path;
  std::string destination_path;
  std::string kind;
  std::string disposition;  // "copied" or "copied_unique"
  std::string source_revision;
  std::string destination_revision;
  // Source and destination have a snapshot revision besides their entry revision. An entry
  // revision includes the path, so source_revision and a destination revision of that form differ
  // even for identical content.
  std::string source_snapshot_revision;
  std::string destination_snapshot_revision;
  // Both totals start at 0. They are 64-bit, matching the counters that stage_copy_tree takes by
  // reference.
  uint64_t entries_copied = 0;
  uint64_t bytes_copied = 0;
  // False unless set; the commit record carries the same member, so the statement about the
  // content is made in both answers.
  bool content_rewritten = false;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  std::string copied_at;
  VaultCopyReconciliation reconciliation;
};

// Stands for the copy inside an indeterminate-publication error. It lacks destination_revision,
// destination_snapshot_revision and copied_at, but unlike VaultMoveCommit it keeps its totals,
// entries_copied and bytes_copied.
struct VaultCopyCommit {
  std::string source_path;
  std::string destination_path;
  std::string kind;
  std::string disposition;
  std::string source_revision;
  std::string source_snapshot_revision;
  uint64_t entries_copied = 0;
  uint64_t bytes_copied = 0;
  bool content_rewritten = false;
  std::string namespace_ = "master";
  std::string egress_policy = "cloud_eligible";
  VaultCopyReconciliation reconciliation;
};

// Ties the JSON-style keys to the struct members for the records layer. The list is kept by hand:
// a member added to the struct but not here still compiles and is simply absent from the record,
// and so is unnoticed by the compiler.
template <>
struct records::Record<VaultCreateFolderResult> {
  // Repeats the type's name as text, so renaming the struct does not change it; edit both
  // together.
  static constexpr std::string_view name = "VaultCreateFolderResult";
  static constexpr bool deny_unknown = true;
  // The tuple order is the order in which keys are written, so moving an entry changes the output.
  // Two members of the same type swapped between keys would still compile, so check each key
  // against its pointer.
  static constexpr auto fields = std::tuple{req("parent_path", &VaultCreateFolderResult::parent_path),
                                            req("requested_name", &VaultCreateFolderResult::requested_name),
                                            req("resolved_name", &VaultCreateFolderResult::resolved_name),
                                            req("path", &VaultCreateFolderResult::path),
                                            req("disposition", &VaultCreateFolderResult::disposition),
                                            req("entry_revision", &VaultCreateFolderResult::entry_revision),
                                            req("namespace", &VaultCreateFolderResult::namespace_),
                                            req("egress_policy", &VaultCreateFolderResult::egress_policy),
                                            req("tree_revision", &VaultCreateFolderResult::tree_revision),
                                            req("tree_reconciled", &VaultCreateFolderResult::tree_reconciled)};
};

// Its keys follow the result's order with entry_revision and tree_revision left out. Shared keys
// must be spelled alike in both lists, as nothing in the code links them.
template <>
struct records::Record<VaultCreateFolderCommit> {
  static constexpr std::string_view name = "VaultCreateFolderCommit";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("parent_path", &VaultCreateFolderCommit::parent_path),
                                            req("requested_name", &VaultCreateFolderCommit::requested_name),
                                            req("resolved_name", &VaultCreateFolderCommit::resolved_name),
                                            req("path", &VaultCreateFolderCommit::path),
                                            req("disposition", &VaultCreateFolderCommit::disposition),
                                            req("namespace", &VaultCreateFolderCommit::namespace_),
                                            req("egress_policy", &VaultCreateFolderCommit::egress_policy),
                                            req("tree_reconciled", &VaultCreateFolderCommit::tree_reconciled)};
};

// Must stay ahead of the rename and move records that list a reconciliation member: a
// specialization has to be declared before anything uses it implicitly.
template <>
struct records::Record<VaultReconciliation> {
  static constexpr std::string_view name = "VaultReconciliation";
  static constexpr bool deny_unknown = true;
  // recovery_ref is listed through req like the rest although it is optional, so an empty value
  // does not drop the key from the output.
  static constexpr auto fields =
      std::tuple{req("descendant_paths_updated", &VaultReconciliation::descendant_paths_updated),
                 req("file_manifest", &VaultReconciliation::file_manifest),
                 req("open_documents", &VaultReconciliation::open_documents),
                 req("full_text_index", &VaultReconciliation::full_text_index),
                 req("vector_index", &VaultReconciliation::vector_index),
                 req("crystal_index", &VaultReconciliation::crystal_index),
                 req("recovery_ref", &VaultReconciliation::recovery_ref)};
};

// Declared ahead of the copy records for the same reason; its five keys are the
// VaultReconciliation keys without descendant_paths_updated and open_documents.
template <>
struct records::Record<VaultCopyReconciliation> {
  static constexpr std::string_view name = "VaultCopyReconciliation";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("file_manifest", &VaultCopyReconciliation::file_manifest),
                                            req("full_text_index", &VaultCopyReconciliation::full_text_index),
                                            req("vector_index", &VaultCopyReconciliation::vector_index),
                                            req("crystal_index", &VaultCopyReconciliation::crystal_index),
                                            req("recovery_ref", &VaultCopyReconciliation::recovery_ref)};
};

// renamed_at comes before namespace here, whereas moved_at and copied_at come just before
// reconciliation. Aligning the records would change the written order.
template <>
struct records::Record<VaultRenameResult> {
  static constexpr std::string_view name = "VaultRenameResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("old_path", &VaultRenameResult::old_path),
                 req("new_path", &VaultRenameResult::new_path),
                 req("kind", &VaultRenameResult::kind),
                 req("source_revision", &VaultRenameResult::source_revision),
                 req("destination_revision", &VaultRenameResult::destination_revision),
                 req("renamed_at", &VaultRenameResult::renamed_at),
                 req("namespace", &VaultRenameResult::namespace_),
                 req("egress_policy", &VaultRenameResult::egress_policy),
                 req("known_references_left_unchanged", &VaultRenameResult::known_references_left_unchanged),
                 req("reconciliation", &VaultRenameResult::reconciliation)};
};

// Drops destination_revision and renamed_at from the rename's list; the remaining keys keep their
// relative order.
template <>
struct records::Record<VaultRenameCommit> {
  static constexpr std::string_view name = "VaultRenameCommit";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("old_path", &VaultRenameCommit::old_path),
                 req("new_path", &VaultRenameCommit::new_path),
                 req("kind", &VaultRenameCommit::kind),
                 req("source_revision", &VaultRenameCommit::source_revision),
                 req("namespace", &VaultRenameCommit::namespace_),
                 req("egress_policy", &VaultRenameCommit::egress_policy),
                 req("known_references_left_unchanged", &VaultRenameCommit::known_references_left_unchanged),
                 req("reconciliation", &VaultRenameCommit::reconciliation)};
};

// The nested reconciliation is listed as one key and is described by its own Record, so its inner
// keys are changed there and not here.
template <>
struct records::Record<VaultMoveResult> {
  static constexpr std::string_view name = "VaultMoveResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("old_path", &VaultMoveResult::old_path),
                 req("new_path", &VaultMoveResult::new_path),
                 req("kind", &VaultMoveResult::kind),
                 req("disposition", &VaultMoveResult::disposition),
                 req("source_revision", &VaultMoveResult::source_revision),
                 req("destination_revision", &VaultMoveResult::destination_revision),
                 req("entries_moved", &VaultMoveResult::entries_moved),
                 req("namespace", &VaultMoveResult::namespace_),
                 req("egress_policy", &VaultMoveResult::egress_policy),
                 req("known_references_left_unchanged", &VaultMoveResult::known_references_left_unchanged),
                 req("moved_at", &VaultMoveResult::moved_at),
                 req("reconciliation", &VaultMoveResult::reconciliation)};
};

// Nine of the result's twelve keys, in the same relative order. If a key is added to the result,
// decide whether its value is known before the move is verified, and list it here just in that
// case.
template <>
struct records::Record<VaultMoveCommit> {
  static constexpr std::string_view name = "VaultMoveCommit";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("old_path", &VaultMoveCommit::old_path),
                 req("new_path", &VaultMoveCommit::new_path),
                 req("kind", &VaultMoveCommit::kind),
                 req("disposition", &VaultMoveCommit::disposition),
                 req("source_revision", &VaultMoveCommit::source_revision),
                 req("namespace", &VaultMoveCommit::namespace_),
                 req("egress_policy", &VaultMoveCommit::egress_policy),
                 req("known_references_left_unchanged", &VaultMoveCommit::known_references_left_unchanged),
                 req("reconciliation", &VaultMoveCommit::reconciliation)};
};

// Both snapshot keys follow the two entry revisions, so the four revisions stand together. All
// four are strings, which makes a swapped pair invisible to the compiler.
template <>
struct records::Record<VaultCopyResult> {
  static constexpr std::string_view name = "VaultCopyResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("source_path", &VaultCopyResult::source_path),
                 req("destination_path", &VaultCopyResult::destination_path),
                 req("kind", &VaultCopyResult::kind),
                 req("disposition", &VaultCopyResult::disposition),
                 req("source_revision", &VaultCopyResult::source_revision),
                 req("destination_revision", &VaultCopyResult::destination_revision),
                 req("source_snapshot_revision", &VaultCopyResult::source_snapshot_revision),
                 req("destination_snapshot_revision", &VaultCopyResult::destination_snapshot_revision),
                 req("entries_copied", &VaultCopyResult::entries_copied),
                 req("bytes_copied", &VaultCopyResult::bytes_copied),
                 req("content_rewritten", &VaultCopyResult::content_rewritten),
                 req("namespace", &VaultCopyResult::namespace_),
                 req("egress_policy", &VaultCopyResult::egress_policy),
                 req("copied_at", &VaultCopyResult::copied_at),
                 req("reconciliation", &VaultCopyResult::reconciliation)};
};

// Lists the source revisions without their destination counterparts, so a reader can tell which
// source state was copied but gets no revision for the published copy.
template <>
struct records::Record<VaultCopyCommit> {
  static constexpr std::string_view name = "VaultCopyCommit";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("source_path", &VaultCopyCommit::source_path),
                 req("destination_path", &VaultCopyCommit::destination_path),
                 req("kind", &VaultCopyCommit::kind),
                 req("disposition", &VaultCopyCommit::disposition),
                 req("source_revision", &VaultCopyCommit::source_revision),
                 req("source_snapshot_revision", &VaultCopyCommit::source_snapshot_revision),
                 req("entries_copied", &VaultCopyCommit::entries_copied),
                 req("bytes_copied", &VaultCopyCommit::bytes_copied),
                 req("content_rewritten", &VaultCopyCommit::content_rewritten),
                 req("namespace", &VaultCopyCommit::namespace_),
                 req("egress_policy", &VaultCopyCommit::egress_policy),
                 req("reconciliation", &VaultCopyCommit::reconciliation)};
};

}  // namespace sv
