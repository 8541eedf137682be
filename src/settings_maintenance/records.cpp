/*
 * Converts the maintenance records to and from JSON by handing each one to the shared records
 * templates. Parsing here checks no receipt rules; the loaders in the receipt store do that
 * afterwards.
 */
#include "settings_maintenance/records.hpp"

namespace sv::settings_maintenance {

Result<InstallationManifest, std::string> read_installation_manifest_json(std::string_view bytes) {
  return records::read_text<InstallationManifest>(bytes);
}

Result<MaintenanceReceiptEnvelope, std::string> read_receipt_envelope_json(std::string_view bytes) {
  return records::read_text<MaintenanceReceiptEnvelope>(bytes);
}

Result<MaintenanceReceiptEnvelope, std::string> visit_receipt_envelope(const json::Value& v) {
  auto r = records::read_value<MaintenanceReceiptEnvelope>(v);
  // Only the message of the structured error is passed on, to fit the plain string error type.
  if (!r) return fail(std::move(r).error().message);
  return std::move(r).value();
}

// Appends to `out`, so text already in it stays in front.
void write_receipt_envelope_json(const MaintenanceReceiptEnvelope& envelope, std::string& out) {
  json::Writer w;
  records::write(w, envelope);
  out += w.str();
}

std::string write_installation_manifest_json(const InstallationManifest& manifest) {
  return records::to_json(manifest);
}

std::string write_maintenance_receipts_response(const MaintenanceReceiptsResponse& response) {
  return records::to_json(response);
}

// The answer to a commit is the envelope itself, without a wrapper.
std::string write_commit_receipts_response(const MaintenanceReceiptEnvelope& envelope) {
  return records::to_json(envelope);
}

std::string write_release_owner_response(bool ok) { return records::to_json(MaintenanceReleaseResult{ok}); }

}  // namespace sv::settings_maintenance
