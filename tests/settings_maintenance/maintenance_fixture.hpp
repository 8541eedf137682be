// Receipts and envelopes for the settings-maintenance tests, and a temporary
// application data folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/fixture.hpp"
#include "platform/random.hpp"
#include "settings_maintenance/owner.hpp"

namespace sv::settings_maintenance::testing_support {

using platform::testing_support::contents;
using platform::testing_support::names_in;
using platform::testing_support::put;
using platform::testing_support::TempFolder;

// Builds receipts and envelopes in memory that satisfy the validation rules unless a test edits
// them. A receipt starts as queued, can be advanced through a copy, and is then wrapped in an
// envelope. Sequence numbers and revisions come from the caller and are not checked here.
inline platform::Env& env() { return platform::default_env(); }

// This is the default installation of the envelopes below; a commit to a real store needs that
// store's own id instead.
inline const std::string kInstallation = "11111111-1111-4111-8111-111111111111";
inline const std::string kEpochA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline const std::string kEpochB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline const std::string kVaultId = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// The n-th operation id: a distinct UUID per n, ordered like n.
inline std::string op_id(int n) {
  // A UUID has 36 characters, and the last byte holds the terminating zero.
  char buf[37];
  // Zero-padded hex keeps text order equal to number order: 10 gives 0000000a, after 00000009.
  std::snprintf(buf, sizeof(buf), "%08x-0000-4000-8000-000000000000", static_cast<unsigned>(n));
  return buf;
}

// A queued device receipt created at `seq` by `epoch`.
inline MaintenanceReceipt queued(int n, uint64_t seq, const std::string& epoch = kEpochA) {
  MaintenanceReceipt r;
  r.operation_id = op_id(n);
  r.runtime_epoch = epoch;
  r.context_generation = 0;
  r.scope = "device";
  r.setting_id = "appearance.theme";
  r.target_kind = "device-setting";
  r.command_semantic_key = "set-theme";
  r.status = "queued";
  r.cancel_policy = "cancellable";
  // Both sequences start equal, as the merge requires of a new receipt.
  r.created_sequence = seq;
  r.updated_sequence = seq;
  r.created_at_ms = 1000;
  r.updated_at_ms = 1000;
  return r;
}

// Works on a copy, so the caller keeps the earlier state for comparison.
inline MaintenanceReceipt moved(MaintenanceReceipt r, const char* status, uint64_t seq) {
  r.status = status;
  r.updated_sequence = seq;
  r.updated_at_ms += 1;
  // Only an ended receipt may carry a result, and it must have one.
  if (is_terminal_receipt_status(status)) r.result = MaintenanceResult{"done", false, true};
  return r;
}

inline MaintenanceReceipt terminal(int n, uint64_t seq) {
  MaintenanceReceipt r = queued(n, seq);
  r.status = "succeeded";
  r.result = MaintenanceResult{"done", false, false};
  return r;
}

// The next sequence must exceed each receipt's updated sequence: a receipt at 1 needs at least 2.
inline MaintenanceReceiptEnvelope envelope(std::vector<MaintenanceReceipt> receipts, uint64_t revision,
                                           uint64_t next_sequence, const std::string& id = kInstallation) {
  MaintenanceReceiptEnvelope e = empty_receipt_envelope(id);
  e.receipts = std::move(receipts);
  e.revision = revision;
  e.next_sequence = next_sequence;
  return e;
}

template <class T>
std::string outcome(const Result<T, std::string>& r) {
  return r.ok() ? "ok" : r.error();
}

}  // namespace sv::settings_maintenance::testing_support
