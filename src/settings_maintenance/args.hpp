// The receipt envelope of the settings-maintenance store (the `envelope` argument
// of settings_maintenance_commit_receipts, the content of receipts.v1.json and
// part of the answers) with its receipts, progress and result. Every record
// refuses keys it does not declare; word members stay text and are checked by
// the store. Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

// How far a receipt's work has come. The type itself does not hold completed_units at or below
// total_units.
struct MaintenanceProgress {
  std::string phase_code;
  uint64_t completed_units = 0;
  uint64_t total_units = 0;
  bool operator==(const MaintenanceProgress&) const = default;
};

// The outcome attached to a receipt. The two flags are independent members, so the type allows any
// combination of them.
struct MaintenanceResult {
  std::string code;
  bool retryable = false;
  bool reconciled = false;
  bool operator==(const MaintenanceResult&) const = default;
};

// One maintenance operation as the store records it. The std::optional members may be absent,
// which differs from being present but empty: a retry_of without a value is not equal to one
// holding an empty string. The type accepts any text in the word members.
struct MaintenanceReceipt {
  std::string operation_id;
  std::string runtime_epoch;
  uint64_t context_generation = 0;
  std::string scope;  // "vault" or "device"
  std::optional<std::string> expected_vault_id;
  std::string setting_id;
  std::string target_kind;
  std::string command_semantic_key;
  std::string status;         // queued, running, reconciling, succeeded, failed, interrupted
  std::string cancel_policy;  // "critical" or "cancellable"
  uint64_t created_sequence = 0;
  uint64_t updated_sequence = 0;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  std::optional<std::string> retry_of;
  std::optional<MaintenanceProgress> progress;
  std::optional<MaintenanceResult> result;
  bool operator==(const MaintenanceReceipt&) const = default;
};

// The whole receipt store as one value: a commit sends and writes the complete envelope, not a
// change to it.
struct MaintenanceReceiptEnvelope {
  std::string schema;
  uint32_t schema_version = 0;
  std::string installation_authority_id;
  // A commit names the revision it started from, and that must equal the stored one. With 8 on
  // disk, a commit based on 7 is refused as a conflict.
  uint64_t revision = 0;
  uint64_t next_sequence = 0;
  std::vector<MaintenanceReceipt> receipts;
  // Compares member by member, and the vector in order, so the same receipts in a different
  // sequence make two envelopes unequal.
  bool operator==(const MaintenanceReceiptEnvelope&) const = default;
};

// Ties the key names to the struct members. A new member needs an entry here too, since undeclared
// keys are refused.
template <>
struct records::Record<MaintenanceProgress> {
  static constexpr std::string_view name = "MaintenanceProgress";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("phaseCode", &MaintenanceProgress::phase_code),
                 req("completedUnits", &MaintenanceProgress::completed_units),
                 req("totalUnits", &MaintenanceProgress::total_units)};
};

template <>
struct records::Record<MaintenanceResult> {
  static constexpr std::string_view name = "MaintenanceResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("code", &MaintenanceResult::code), req("retryable", &MaintenanceResult::retryable),
                 req("reconciled", &MaintenanceResult::reconciled)};
};

// The table must name the optional members with opt and the others with req, in step with the
// struct: expectedVaultId, retryOf, progress and result are the optional ones. Keep the
// specialisations for progress and result above this one, because C++ wants an explicit
// specialisation declared before any use that would instantiate it.
template <>
struct records::Record<MaintenanceReceipt> {
  static constexpr std::string_view name = "MaintenanceReceipt";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("operationId", &MaintenanceReceipt::operation_id),
      req("runtimeEpoch", &MaintenanceReceipt::runtime_epoch),
      req("contextGeneration", &MaintenanceReceipt::context_generation),
      req("scope", &MaintenanceReceipt::scope),
      opt("expectedVaultId", &MaintenanceReceipt::expected_vault_id),
      req("settingId", &MaintenanceReceipt::setting_id),
      req("targetKind", &MaintenanceReceipt::target_kind),
      req("commandSemanticKey", &MaintenanceReceipt::command_semantic_key),
      req("status", &MaintenanceReceipt::status),
      req("cancelPolicy", &MaintenanceReceipt::cancel_policy),
      req("createdSequence", &MaintenanceReceipt::created_sequence),
      req("updatedSequence", &MaintenanceReceipt::updated_sequence),
      req("createdAtMs", &MaintenanceReceipt::created_at_ms),
      req("updatedAtMs", &MaintenanceReceipt::updated_at_ms),
      opt("retryOf", &MaintenanceReceipt::retry_of),
      opt("progress", &MaintenanceReceipt::progress),
      opt("result", &MaintenanceReceipt::result)};
};

// The outermost table. Its receipts entry leads to the receipt record above, so a change to a
// receipt's keys also changes what an envelope may contain.
template <>
struct records::Record<MaintenanceReceiptEnvelope> {
  static constexpr std::string_view name = "MaintenanceReceiptEnvelope";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      req("schema", &MaintenanceReceiptEnvelope::schema),
      req("schemaVersion", &MaintenanceReceiptEnvelope::schema_version),
      req("installationAuthorityId", &MaintenanceReceiptEnvelope::installation_authority_id),
      req("revision", &MaintenanceReceiptEnvelope::revision),
      req("nextSequence", &MaintenanceReceiptEnvelope::next_sequence),
      req("receipts", &MaintenanceReceiptEnvelope::receipts)};
};

}  // namespace sv
