/*
 * Checks receipt envelopes without touching the disk, in two stages. validate_receipt_envelope
 * looks at one envelope alone: its header, each receipt through receipt_valid, then the sequence
 * bound and the active and terminal limits. merge_committed_receipts compares a stored envelope
 * with its proposed successor, looking receipts up by operation id, and finishes with
 * retention_holds. It relies on both envelopes having passed the first stage, which guarantees
 * unique ids and known statuses. Nothing is repaired or changed here: the result is success or a
 * single code.
 */
#include "settings_maintenance/receipt_rules.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/random.hpp"

namespace sv::settings_maintenance {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z') || is_digit(c); }

Checked refuse() { return fail(std::string(kInvalidPayload)); }

// Integers below 2^53 are exact in a double, the number type of JavaScript, so the bound itself is
// already refused.
bool below_bound(uint64_t v) { return v < kNumberBound; }

bool is_active(std::string_view status) {
  return status == "queued" || status == "running" || status == "reconciling";
}

// Rules 1 to 9 for one receipt of an envelope.
bool receipt_valid(const MaintenanceReceipt& r) {
  using platform::is_uuid_text_any_form;
  if (!is_uuid_text_any_form(r.operation_id) || !is_uuid_text_any_form(r.runtime_epoch)) return false;
  if (r.retry_of && !is_uuid_text_any_form(*r.retry_of)) return false;
  for (uint64_t v : {r.context_generation, r.created_sequence, r.updated_sequence, r.created_at_ms, r.updated_at_ms}) {
    if (!below_bound(v)) return false;
  }
  // Equal values pass: a receipt that has not changed since its creation carries the same number
  // and time twice.
  if (r.updated_at_ms < r.created_at_ms || r.updated_sequence < r.created_sequence) return false;
  // Numbering starts at 1, as the empty envelope's next sequence shows, so 0 is never a number
  // that was handed out.
  if (r.created_sequence == 0 || r.updated_sequence == 0) return false;
  if (!is_setting_id(r.setting_id) || !is_code_token(r.target_kind) || !is_code_token(r.command_semantic_key)) {
    return false;
  }
  if (r.cancel_policy != "critical" && r.cancel_policy != "cancellable") return false;
  if (r.scope == "vault") {
    // A vault receipt names its vault and has a generation of at least 1; a device receipt must
    // have neither, so the two scopes cannot be mixed up.
    if (!r.expected_vault_id || !is_uuid_text_any_form(*r.expected_vault_id) || r.context_generation < 1) return false;
  } else if (r.scope == "device") {
    if (r.context_generation != 0 || r.expected_vault_id) return false;
  } else {
    return false;
  }
  if (is_active(r.status)) {
    // A result exists exactly when the status is terminal. Progress is barred only while queued,
    // so a finished receipt may still carry its last progress.
    if (r.result) return false;
    if (r.status == "queued" && r.progress) return false;
  } else if (is_terminal_receipt_status(r.status)) {
    if (!r.result) return false;
  } else {
    return false;
  }
  if (r.progress) {
    const auto& p = *r.progress;
    if (!is_code_token(p.phase_code) || !below_bound(p.completed_units) || !below_bound(p.total_units)) return false;
    // Zero of zero units passes, so a total of 0 is accepted as long as nothing is counted as
    // completed.
    if (p.completed_units > p.total_units) return false;
  }
  if (r.result && !is_code_token(r.result->code)) return false;
  return true;
}

bool same_retry_target(const MaintenanceReceipt& r, const MaintenanceReceipt& c) {
  return r.setting_id == c.setting_id && r.scope == c.scope && r.expected_vault_id == c.expected_vault_id &&
         r.target_kind == c.target_kind && r.command_semantic_key == c.command_semantic_key;
}

using Index = std::unordered_map<std::string_view, const MaintenanceReceipt*>;

// The keys are views into the receipts' own strings and the values point at the receipts, so the
// envelope must outlive the index and stay unmodified. emplace would keep the first of two equal
// ids, but validation has already refused duplicates.
Index index_of(const MaintenanceReceiptEnvelope& e) {
  Index out;
  for (const auto& r : e.receipts) out.emplace(r.operation_id, &r);
  return out;
}

// The terminal receipts that must remain: every one an active retry names, then
// the newest others until 128 are kept.
bool retention_holds(const MaintenanceReceiptEnvelope& stored, const MaintenanceReceiptEnvelope& committed,
                     const Index& in_committed) {
  // Candidates are the committed terminal receipts plus the stored terminal ones that the commit
  // dropped. A receipt in both envelopes is entered once, in its committed form.
  std::vector<const MaintenanceReceipt*> candidates;
  std::unordered_set<std::string_view> protected_ids;
  std::unordered_set<std::string_view> committed_terminal;
  for (const auto& c : committed.receipts) {
    if (is_terminal_receipt_status(c.status)) {
      candidates.push_back(&c);
      committed_terminal.insert(c.operation_id);
    } else if (c.retry_of) {
      protected_ids.insert(*c.retry_of);
    }
  }
  for (const auto& s : stored.receipts) {
    if (is_terminal_receipt_status(s.status) && !in_committed.count(s.operation_id)) candidates.push_back(&s);
  }
  // Newest first by updated sequence. The id settles ties, so the order, and with it the set to
  // keep, does not depend on the order of the receipts in the envelope.
  std::sort(candidates.begin(), candidates.end(), [](const MaintenanceReceipt* a, const MaintenanceReceipt* b) {
    if (a->updated_sequence != b->updated_sequence) return a->updated_sequence > b->updated_sequence;
    return a->operation_id < b->operation_id;
  });
  // Protected receipts are taken first and use up places. With 129 candidates of which the oldest
  // is protected, that one stays, the 127 newest others fill the set to 128, and the second oldest
  // must go.
  std::unordered_set<std::string_view> kept;
  for (const auto* c : candidates) {
    if (protected_ids.count(c->operation_id)) kept.insert(c->operation_id);
  }
  for (const auto* c : candidates) {
    if (kept.size() >= kMaxTerminalReceipts) break;
    if (!protected_ids.count(c->operation_id)) kept.insert(c->operation_id);
  }
  // Equality works both ways: keeping a receipt that should have gone fails, and so does dropping
  // one while there was still room.
  return kept == committed_terminal;
}

}  // namespace

bool is_code_token(std::string_view s) {
  if (s.empty() || s.size() > 64 || !is_lower(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

// Cuts the text at each dot. For "general.autoSave" the segments are "general" and "autoSave". A
// trailing dot leaves start equal to the size, where substr gives an empty segment, so "general."
// is refused, as are a leading dot and two dots in a row.
bool is_setting_id(std::string_view s) {
  if (s.empty() || s.size() > 160) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view seg = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || !is_lower(seg.front())) return false;
    if (!std::all_of(seg.begin(), seg.end(), is_alnum)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_terminal_receipt_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "interrupted";
}

// Looks the pair up in a table; a pair without a row is refused. own_runtime tells whether the
// receipt belongs to the committing runtime: that one may run and finish its work, while a later
// runtime can only move foreign receipts to "reconciling" or "interrupted". "queued" to "queued"
// has no row, so a queued receipt cannot change and stay queued.
bool receipt_status_transition_allowed(std::string_view stored, std::string_view committed, bool own_runtime) {
  struct Row {
    std::string_view from, to;
    bool own, other;
  };
  static constexpr Row rows[] = {
      {"queued", "running", true, false},        {"queued", "interrupted", true, true},
      {"running", "running", true, false},       {"running", "succeeded", true, false},
      {"running", "failed", true, false},        {"running", "interrupted", true, false},
      {"running", "reconciling", false, true},   {"reconciling", "reconciling", false, true},
      {"reconciling", "interrupted", false, true},
  };
  for (const Row& r : rows) {
    if (r.from == stored && r.to == committed) return own_runtime ? r.own : r.other;
  }
  return false;
}

bool receipts_equal(const MaintenanceReceipt& a, const MaintenanceReceipt& b) { return a == b; }

bool receipt_envelopes_equal(const MaintenanceReceiptEnvelope& a, const MaintenanceReceiptEnvelope& b) {
  return a == b;
}

bool receipt_identity_equal(const MaintenanceReceipt& a, const MaintenanceReceipt& b) {
  return a.operation_id == b.operation_id && a.runtime_epoch == b.runtime_epoch &&
         a.context_generation == b.context_generation && a.scope == b.scope &&
         a.expected_vault_id == b.expected_vault_id && a.setting_id == b.setting_id &&
         a.target_kind == b.target_kind && a.command_semantic_key == b.command_semantic_key &&
         a.cancel_policy == b.cancel_policy && a.created_sequence == b.created_sequence &&
         a.created_at_ms == b.created_at_ms && a.retry_of == b.retry_of;
}

// The receipts' own rules run before the totals, because the count of terminal receipts is the
// size minus the active ones, which is right only once every status is known to be one or the
// other.
Checked validate_receipt_envelope(const MaintenanceReceiptEnvelope& e, std::string_view expected_id) {
  if (e.schema != kReceiptsSchema) return fail(std::string(kStoreCorrupt));
  if (e.schema_version != 1) return fail(std::string(kVersionUnsupported));
  if (e.installation_authority_id != expected_id || !below_bound(e.revision)) return refuse();
  if (e.next_sequence < 1 || !below_bound(e.next_sequence) || e.receipts.size() > kMaxReceipts) return refuse();
  std::unordered_set<std::string_view> ids;
  for (const auto& r : e.receipts) {
    if (!receipt_valid(r) || !ids.insert(r.operation_id).second) return refuse();
  }
  size_t active = 0;
  for (const auto& r : e.receipts) {
    // Checking the updated number is enough, since receipt_valid already keeps the created number
    // at or below it.
    if (r.updated_sequence >= e.next_sequence) return refuse();
    if (is_active(r.status)) ++active;
  }
  if (active > kMaxActiveReceipts || e.receipts.size() - active > kMaxTerminalReceipts) return refuse();
  return {};
}

Checked merge_committed_receipts(const MaintenanceReceiptEnvelope& s, const MaintenanceReceiptEnvelope& c,
                                 std::string_view epoch) {
  if (c.installation_authority_id != s.installation_authority_id) return refuse();
  // The first test keeps the successor's revision below the bound. The second makes a commit built
  // on an older revision fail.
  if (s.revision >= kNumberBound - 1 || c.revision != s.revision + 1 || c.next_sequence < s.next_sequence) {
    return refuse();
  }
  const Index stored = index_of(s);
  const Index committed = index_of(c);
  std::unordered_set<uint64_t> taken;
  // A fresh number of this commit, not yet used by another change.
  auto take = [&](uint64_t n) {
    return n >= s.next_sequence && n < c.next_sequence && taken.insert(n).second;
  };

  for (const auto& rc : c.receipts) {
    auto found = stored.find(rc.operation_id);
    if (found != stored.end()) {
      const MaintenanceReceipt& rs = *found->second;
      // Unchanged receipts use no sequence number and skip the transition table, which lets
      // terminal receipts be carried along.
      if (rc == rs) continue;
      if (is_terminal_receipt_status(rs.status)) return refuse();
      if (!receipt_identity_equal(rs, rc)) return refuse();
      if (!receipt_status_transition_allowed(rs.status, rc.status, rs.runtime_epoch == epoch)) return refuse();
      if (rc.updated_sequence <= rs.updated_sequence || rc.updated_at_ms < rs.updated_at_ms) return refuse();
      if (!take(rc.updated_sequence)) return refuse();
      continue;
    }
    // An id not in the store is a new receipt: it starts queued, belongs to the committing runtime
    // and uses one number for both creation and update.
    if (rc.status != "queued" || rc.runtime_epoch != epoch || rc.created_sequence != rc.updated_sequence) {
      return refuse();
    }
    if (!take(rc.created_sequence)) return refuse();
    // The retried receipt must already be finished in the stored envelope, so an operation cannot
    // be finished and retried in the same commit.
    if (rc.retry_of) {
      auto retried = stored.find(*rc.retry_of);
      if (retried == stored.end() || !is_terminal_receipt_status(retried->second->status) ||
          !same_retry_target(*retried->second, rc)) {
        return refuse();
      }
    }
  }
  // Only terminal receipts may disappear; an active one has to be carried on or moved to an end
  // state first.
  for (const auto& rs : s.receipts) {
    if (!committed.count(rs.operation_id) && !is_terminal_receipt_status(rs.status)) return refuse();
  }
  for (const auto& rc : c.receipts) {
    // While a retry is active, the receipt it names must remain. Once the retry itself has
    // finished, that receipt may be dropped.
    if (!is_active(rc.status) || !rc.retry_of) continue;
    auto retried = committed.find(*rc.retry_of);
    if (retried == committed.end() || !is_terminal_receipt_status(retried->second->status)) return refuse();
  }
  if (!retention_holds(s, c, committed)) return refuse();
  // The numbers taken are distinct and lie in the new range, so equal counts mean no gaps. Going
  // from next sequence 5 to 7 needs exactly two changes, numbered 5 and 6; a commit that changes
  // no receipt must leave the next sequence as it was.
  if (taken.size() != c.next_sequence - s.next_sequence) return refuse();
  return {};
}

}  // namespace sv::settings_maintenance
