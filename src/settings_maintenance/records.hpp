// The files and answers of the settings-maintenance store besides the envelope
// (args.hpp): the installation manifest, the receipts answer and the release
// answer; the strict readers of the two store files and of the `envelope`
// argument, and the compact writers. Readers check form only (keys, types,
// integer widths); values are judged by the store and by validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings_maintenance/args.hpp"

namespace sv::settings_maintenance {

inline constexpr std::string_view kInstallationSchema = "sarvoketra.settings-maintenance-installation";
inline constexpr std::string_view kReceiptsSchema = "sarvoketra.settings-maintenance-receipts";

enum class ReceiptStoreState { Initializing, Initialized };

struct InstallationManifest {
  std::string schema;
  uint32_t schema_version = 0;
  std::string installation_authority_id;
  ReceiptStoreState receipt_store_state = ReceiptStoreState::Initializing;
  bool operator==(const InstallationManifest&) const = default;
};

// The answer of acquire and read: status is always "acquired".
struct MaintenanceReceiptsResponse {
  std::string status = "acquired";
  std::string installation_authority_id;
  MaintenanceReceiptEnvelope envelope;
};

// One file's bytes (one JSON value, then only white space) read as a record, or
// the reader's message.
Result<InstallationManifest, std::string> read_installation_manifest_json(std::string_view bytes);
Result<MaintenanceReceiptEnvelope, std::string> read_receipt_envelope_json(std::string_view bytes);
// The parsed `envelope` argument of a commit.
Result<MaintenanceReceiptEnvelope, std::string> visit_receipt_envelope(const json::Value& v);

// Compact JSON, every member written, an absent optional as null.
void write_receipt_envelope_json(const MaintenanceReceiptEnvelope& envelope, std::string& out);
std::string write_installation_manifest_json(const InstallationManifest& manifest);
std::string write_maintenance_receipts_response(const MaintenanceReceiptsResponse& response);
std::string write_commit_receipts_response(const MaintenanceReceiptEnvelope& envelope);
std::string write_release_owner_response(bool ok);

// The answer of release: {"ok":true}.
struct MaintenanceReleaseResult {
  bool ok = true;
};

}  // namespace sv::settings_maintenance

template <>
struct sv::records::Record<sv::settings_maintenance::MaintenanceReleaseResult> {
  using M = sv::settings_maintenance::MaintenanceReleaseResult;
  static constexpr std::string_view name = "MaintenanceReleaseResult";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("ok", &M::ok)};
};

template <>
struct sv::records::Enum<sv::settings_maintenance::ReceiptStoreState> {
  static constexpr std::string_view name = "ReceiptStoreState";
  static constexpr std::array<std::string_view, 2> words = {"initializing", "initialized"};
};

template <>
struct sv::records::Record<sv::settings_maintenance::InstallationManifest> {
  using M = sv::settings_maintenance::InstallationManifest;
  static constexpr std::string_view name = "InstallationManifest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{req("schema", &M::schema), req("schemaVersion", &M::schema_version),
                                            req("installationAuthorityId", &M::installation_authority_id),
                                            req("receiptStoreState", &M::receipt_store_state)};
};

template <>
struct sv::records::Record<sv::settings_maintenance::MaintenanceReceiptsResponse> {
  using M = sv::settings_maintenance::MaintenanceReceiptsResponse;
  static constexpr std::string_view name = "MaintenanceReceiptsResponse";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{req("status", &M::status), req("installationAuthorityId", &M::installation_authority_id),
                 req("envelope", &M::envelope)};
};
