// The two pure checks that make the receipt list a ledger later runtimes can
// continue: what any envelope must satisfy on its own, and how a committed
// envelope may differ from the stored one (revision + 1, new receipts queued,
// allowed status transitions with fresh sequence numbers, terminal receipts
// unchanged, and a fixed retention of at most 128 terminal receipts). No state;
// any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings_maintenance/records.hpp"

namespace sv::settings_maintenance {

inline constexpr std::string_view kInvalidPayload = "invalid-payload";
inline constexpr std::string_view kStoreCorrupt = "receipt-store-corrupt";
inline constexpr std::string_view kVersionUnsupported = "receipt-version-unsupported";

// Every counter and time stamp stays below 2^53.
inline constexpr uint64_t kNumberBound = uint64_t{1} << 53;
inline constexpr size_t kMaxActiveReceipts = 32;
inline constexpr size_t kMaxTerminalReceipts = 128;
inline constexpr size_t kMaxReceipts = kMaxActiveReceipts + kMaxTerminalReceipts;

using Checked = Result<void, std::string>;

// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits, "-".
bool is_code_token(std::string_view s);
// 1 to 160 bytes of "."-separated segments, each a lower-case ASCII letter
// followed by ASCII letters and digits.
bool is_setting_id(std::string_view s);
bool is_terminal_receipt_status(std::string_view status);
bool receipt_status_transition_allowed(std::string_view stored, std::string_view committed, bool own_runtime);

bool receipts_equal(const MaintenanceReceipt& a, const MaintenanceReceipt& b);
bool receipt_envelopes_equal(const MaintenanceReceiptEnvelope& a, const MaintenanceReceiptEnvelope& b);
// The twelve members that never change once a receipt exists.
bool receipt_identity_equal(const MaintenanceReceipt& a, const MaintenanceReceipt& b);

// "receipt-store-corrupt" for a wrong schema, "receipt-version-unsupported" for a
// version other than 1, "invalid-payload" for any other broken rule.
Checked validate_receipt_envelope(const MaintenanceReceiptEnvelope& envelope, std::string_view expected_id);
// "invalid-payload" when `committed` is not an allowed successor of `stored` for
// the runtime `epoch`. Both must have passed validation for the same id.
Checked merge_committed_receipts(const MaintenanceReceiptEnvelope& stored, const MaintenanceReceiptEnvelope& committed,
                                 std::string_view epoch);

}  // namespace sv::settings_maintenance
