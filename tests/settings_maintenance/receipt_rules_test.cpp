// Envelope validation and the merge of a committed envelope with the stored one.
#include <gtest/gtest.h>

#include <functional>

#include "maintenance_fixture.hpp"

namespace sv::settings_maintenance {
namespace {

using namespace testing_support;

// Checks the receipt rules purely in memory, without a store or an owner. Validation looks at one
// envelope by itself, while the merge compares a stored envelope with the one meant to replace it.
// The tests start from a valid envelope, change a detail and compare the resulting code, with "ok"
// for success. Most merge tests first prove both envelopes valid, so that a refusal there comes
// from comparing the two.
std::string check(const MaintenanceReceiptEnvelope& e) { return outcome(validate_receipt_envelope(e, kInstallation)); }

TEST(ReceiptRules, TokensAndSettingIds) {
  // A token starts with a lower-case letter; digits and dashes may follow, and a dash may even end
  // it.
  for (const char* ok : {"a", "a-", "set-theme2"}) EXPECT_TRUE(is_code_token(ok)) << ok;
  for (std::string bad : {std::string(), std::string("-a"), std::string("aB"), std::string("1a"), std::string(65, 'a')})
    EXPECT_FALSE(is_code_token(bad)) << bad;
  // Together with the 65 characters refused above, this fixes the longest token at 64.
  EXPECT_TRUE(is_code_token(std::string(64, 'a')));
  // Each part between dots starts with a lower-case letter, and capitals and digits may follow. An
  // empty part, as in "a..b" or "a.", is refused, and so is a dash.
  for (const char* ok : {"a", "appearance.fontSize2", "x.yZ9.q"}) EXPECT_TRUE(is_setting_id(ok)) << ok;
  for (std::string bad : {std::string(), std::string("Appearance.theme"), std::string("a..b"), std::string("a."),
                          std::string(".a"), std::string("a-b"), std::string("a.9"), std::string(161, 'a')})
    EXPECT_FALSE(is_setting_id(bad)) << bad;
  // The limit is 160 characters for the whole id, dots included, since 161 is refused above.
  EXPECT_TRUE(is_setting_id(std::string(160, 'a')));
}

TEST(ReceiptRules, EnvelopeRules) {
  using Edit = std::function<void(MaintenanceReceiptEnvelope&, MaintenanceReceipt&)>;
  // The edit receives the envelope and its only receipt, so a row can change either of them or
  // both together.
  struct Row {
    const char* what;
    Edit edit;
    const char* code;
  };
  // Wrong schema and wrong version have codes of their own; the other refusals share
  // invalid-payload. Scope ties several fields together: vault needs a generation above 0 and a
  // vault id, while device needs generation 0 and no vault id. Progress may reach its total, as 4
  // of 4 does, but not pass it, as 5 of 4 does.
  const Row rows[] = {
      {"valid", [](auto&, auto&) {}, "ok"},
      {"wrong schema", [](auto& e, auto&) { e.schema = "sarvoketra.settings-maintenance-installation"; },
       "receipt-store-corrupt"},
      {"version 2", [](auto& e, auto&) { e.schema_version = 2; }, "receipt-version-unsupported"},
      {"other installation", [](auto& e, auto&) { e.installation_authority_id = kEpochA; }, "invalid-payload"},
      {"revision at the bound", [](auto& e, auto&) { e.revision = kNumberBound; }, "invalid-payload"},
      {"largest revision", [](auto& e, auto&) { e.revision = kNumberBound - 1; }, "ok"},
      {"nextSequence 0", [](auto& e, auto& r) { e.next_sequence = 0; r.updated_sequence = r.created_sequence = 0; },
       "invalid-payload"},
      {"updatedSequence equals nextSequence", [](auto& e, auto& r) { r.updated_sequence = e.next_sequence; },
       "invalid-payload"},
      {"operation id not UUID", [](auto&, auto& r) { r.operation_id = "op-1"; }, "invalid-payload"},
      {"operation id in braces", [](auto&, auto& r) { r.operation_id = "{" + op_id(1) + "}"; }, "ok"},
      {"retryOf not UUID", [](auto&, auto& r) { r.retry_of = "x"; }, "invalid-payload"},
      {"updatedAtMs below createdAtMs", [](auto&, auto& r) { r.updated_at_ms = 999; }, "invalid-payload"},
      {"createdAtMs 0", [](auto&, auto& r) { r.created_at_ms = r.updated_at_ms = 0; }, "ok"},
      {"timestamp at the bound", [](auto&, auto& r) { r.updated_at_ms = kNumberBound; }, "invalid-payload"},
      {"bad setting id", [](auto&, auto& r) { r.setting_id = "a..b"; }, "invalid-payload"},
      {"bad target kind", [](auto&, auto& r) { r.target_kind = "Device"; }, "invalid-payload"},
      {"bad cancel policy", [](auto&, auto& r) { r.cancel_policy = "never"; }, "invalid-payload"},
      {"vault scope, generation 0",
       [](auto&, auto& r) { r.scope = "vault"; r.expected_vault_id = kVaultId; }, "invalid-payload"},
      {"vault scope without vault id", [](auto&, auto& r) { r.scope = "vault"; r.context_generation = 1; },
       "invalid-payload"},
      {"vault scope complete",
       [](auto&, auto& r) { r.scope = "vault"; r.context_generation = 1; r.expected_vault_id = kVaultId; }, "ok"},
      {"device scope with vault id", [](auto&, auto& r) { r.expected_vault_id = kVaultId; }, "invalid-payload"},
      {"device scope, generation 1", [](auto&, auto& r) { r.context_generation = 1; }, "invalid-payload"},
      {"unknown scope", [](auto&, auto& r) { r.scope = "Device"; }, "invalid-payload"},
      {"queued with progress", [](auto&, auto& r) { r.progress = MaintenanceProgress{"a", 1, 2}; },
       "invalid-payload"},
      {"running with progress", [](auto&, auto& r) { r.status = "running"; r.progress = MaintenanceProgress{"a", 4, 4}; },
       "ok"},
      {"progress beyond total",
       [](auto&, auto& r) { r.status = "running"; r.progress = MaintenanceProgress{"a", 5, 4}; }, "invalid-payload"},
      {"running with result", [](auto&, auto& r) { r.status = "running"; r.result = MaintenanceResult{"a", 0, 0}; },
       "invalid-payload"},
      {"failed without result", [](auto&, auto& r) { r.status = "failed"; }, "invalid-payload"},
      {"interrupted, result code not a token",
       [](auto&, auto& r) { r.status = "interrupted"; r.result = MaintenanceResult{"Stopped", 0, 0}; },
       "invalid-payload"},
      {"status done", [](auto&, auto& r) { r.status = "done"; r.result = MaintenanceResult{"a", 0, 0}; },
       "invalid-payload"},
  };
  for (const Row& row : rows) {
    // Built anew for each row so that edits do not add up. The receipt has sequence 1 and the next
    // sequence is 2, which is valid before the edit.
    MaintenanceReceiptEnvelope e = envelope({queued(1, 1)}, 1, 2);
    row.edit(e, e.receipts[0]);
    EXPECT_EQ(check(e), row.code) << row.what;
  }
  MaintenanceReceiptEnvelope twice = envelope({queued(1, 1), queued(1, 2)}, 1, 3);
  // The two receipts now differ in content as well as sequence, so the repeated operation id is
  // what makes them duplicates.
  twice.receipts[1].setting_id = "other";
  EXPECT_EQ(check(twice), "invalid-payload");
}

TEST(ReceiptRules, ReceiptCountBounds) {
  // Ids follow the position in the list and sequences count up from 1, so nothing but the counts
  // can break a rule. With 32 active and 128 terminal receipts the last sequence is 160 and the
  // next is 161.
  auto build = [](size_t active, size_t terminal_count) {
    std::vector<MaintenanceReceipt> rs;
    uint64_t seq = 1;
    for (size_t i = 0; i < terminal_count; ++i) rs.push_back(terminal(static_cast<int>(rs.size()) + 1, seq++));
    for (size_t i = 0; i < active; ++i) rs.push_back(queued(static_cast<int>(rs.size()) + 1, seq++));
    return envelope(std::move(rs), 1, seq);
  };
  EXPECT_EQ(check(build(32, 128)), "ok");
  // Only 33 receipts in all, so active ones have a limit of 32 of their own, apart from the total;
  // the next line does the same for 128 terminal ones.
  EXPECT_EQ(check(build(33, 0)), "invalid-payload");
  EXPECT_EQ(check(build(0, 129)), "invalid-payload");
  EXPECT_EQ(check(build(33, 128)), "invalid-payload");  // 161 receipts
}

// Both sides are validated first because the merge uses the same invalid-payload code; without
// this a malformed test envelope could pass for a merge refusal. Envelopes that are invalid on
// purpose must go to the merge function directly.
std::string merge(const MaintenanceReceiptEnvelope& s, const MaintenanceReceiptEnvelope& c,
                  const std::string& epoch = kEpochA) {
  EXPECT_EQ(check(s), "ok");
  EXPECT_EQ(check(c), "ok");
  return outcome(merge_committed_receipts(s, c, epoch));
}

TEST(ReceiptRules, StatusTransitions) {
  const char* statuses[] = {"queued", "running", "reconciling", "succeeded", "failed", "interrupted"};
  // {from, to, own runtime allowed, other runtime allowed}
  struct Allowed {
    const char *from, *to;
    bool own, other;
  };
  // The runtime that created a receipt carries it forward to an end. Another runtime can only
  // interrupt a queued one, or take a running one to reconciling and from there to interrupted.
  // Pairs not listed are forbidden for both.
  const Allowed allowed[] = {{"queued", "running", true, false},          {"queued", "interrupted", true, true},
                             {"running", "running", true, false},         {"running", "succeeded", true, false},
                             {"running", "failed", true, false},          {"running", "interrupted", true, false},
                             {"running", "reconciling", false, true},     {"reconciling", "reconciling", false, true},
                             {"reconciling", "interrupted", false, true}};
  // Goes through all 6 x 6 status pairs for both kinds of runtime, 72 cases, so a transition
  // allowed by mistake is noticed too.
  for (const char* from : statuses) {
    for (const char* to : statuses) {
      for (bool own : {true, false}) {
        bool expected = false;
        for (const auto& a : allowed) {
          if (std::string(a.from) == from && std::string(a.to) == to) expected = own ? a.own : a.other;
        }
        EXPECT_EQ(receipt_status_transition_allowed(from, to, own), expected) << from << " -> " << to << " " << own;
        // Below, only the status of the stored receipt is overwritten. A terminal one would then
        // lack its required result and fail validation before the merge was tried.
        if (std::string(from) == "succeeded" || std::string(from) == "failed" || std::string(from) == "interrupted") {
          continue;  // a terminal receipt cannot be stored with progress-free fields below anyway
        }
        // The same transition through a whole commit.
        MaintenanceReceipt stored = queued(1, 1);
        stored.status = from;
        // Stored revision 3 with next sequence 2 is followed by revision 4, where the change takes
        // sequence 2 and the next becomes 3. The numbering is thus correct and only the transition
        // decides.
        const auto s = envelope({stored}, 3, 2);
        MaintenanceReceipt next = moved(stored, to, 2);
        const auto c = envelope({next}, 4, 3);
        // The receipt belongs to the first epoch, so committing under the second makes the caller
        // a foreign runtime.
        EXPECT_EQ(merge(s, c, own ? kEpochA : kEpochB), expected ? "ok" : "invalid-payload")
            << from << " -> " << to << " own " << own;
      }
    }
  }
}

TEST(ReceiptRules, MergeRules) {
  MaintenanceReceipt q = queued(1, 1);
  // Raised above the creation time of 1000 to leave room for a time that is valid by itself but
  // earlier than the stored one.
  q.updated_at_ms = 1005;
  const auto stored = envelope({q}, 5, 2);
  struct Row {
    const char* what;
    MaintenanceReceiptEnvelope committed;
    std::string epoch;
    const char* code;
  };
  MaintenanceReceipt running = moved(q, "running", 2);
  MaintenanceReceipt renamed = running;
  // The setting id is part of what identifies an operation, so it may not change along with the
  // status.
  renamed.setting_id = "appearance.other";
  MaintenanceReceipt older_time = running;
  older_time.updated_at_ms = 1004;  // not below createdAtMs, but below the stored updatedAtMs
  MaintenanceReceipt new_running = queued(2, 2);
  // A receipt must enter the store as queued, even if its numbers are right.
  new_running.status = "running";
  MaintenanceReceipt new_skewed = queued(2, 3);
  // Created at 2 but updated at 3, whereas a new receipt needs both to be equal.
  new_skewed.created_sequence = 2;
  // The stored side has revision 5 and next sequence 2. A commit must carry revision 6, and its
  // changes must use the numbers from 2 up to the new next sequence once each. One change takes 2
  // and gives 3; with no change it stays 2. Two changes both at 2 collide, and one change with
  // next sequence 4 leaves 3 unused.
  const Row rows[] = {
      {"unchanged, revision + 1", envelope({q}, 6, 2), kEpochA, "ok"},
      {"unchanged, revision + 2", envelope({q}, 7, 2), kEpochA, "invalid-payload"},
      {"unchanged, nextSequence raised", envelope({q}, 6, 3), kEpochA, "invalid-payload"},
      {"queued to running", envelope({running}, 6, 3), kEpochA, "ok"},
      {"identity member changed", envelope({renamed}, 6, 3), kEpochA, "invalid-payload"},
      {"updatedAtMs went back", envelope({older_time}, 6, 3), kEpochA, "invalid-payload"},
      {"sequence not new", envelope({moved(q, "running", 1)}, 6, 2), kEpochA, "invalid-payload"},
      {"new queued receipt", envelope({q, queued(2, 2)}, 6, 3), kEpochA, "ok"},
      {"new receipt running", envelope({q, new_running}, 6, 3), kEpochA, "invalid-payload"},
      {"new receipt of another runtime", envelope({q, queued(2, 2, kEpochB)}, 6, 3), kEpochA, "invalid-payload"},
      {"new receipt, created differs from updated", envelope({q, new_skewed}, 6, 4), kEpochA, "invalid-payload"},
      {"two changes share a number", envelope({moved(q, "running", 2), queued(2, 2)}, 6, 3), kEpochA,
       "invalid-payload"},
      {"a new number left unused", envelope({q, queued(2, 2)}, 6, 4), kEpochA, "invalid-payload"},
      {"active receipt left out", envelope({}, 6, 2), kEpochA, "invalid-payload"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(merge(stored, row.committed, row.epoch), row.code);
  }
  // Calls the merge directly, because an envelope of another installation would already fail the
  // validation in the helper.
  EXPECT_EQ(outcome(merge_committed_receipts(stored, envelope({q}, 6, 2, kEpochB), kEpochA)), "invalid-payload");

  // Terminal receipts never change and, up to 128, never leave.
  const MaintenanceReceipt done = terminal(3, 1);
  const auto with_done = envelope({done}, 1, 2);
  MaintenanceReceipt touched = done;
  // Even a later time with nothing else changed counts as touching a terminal receipt.
  touched.updated_at_ms += 1;
  EXPECT_EQ(merge(with_done, envelope({touched}, 2, 2)), "invalid-payload");
  // With one terminal receipt the limit of 128 is far off, so leaving it out counts as losing it.
  EXPECT_EQ(merge(with_done, envelope({}, 2, 2)), "invalid-payload");
  EXPECT_EQ(merge(with_done, envelope({done}, 2, 2)), "ok");
  // The largest revision is valid, but nothing may follow it.
  EXPECT_EQ(outcome(merge_committed_receipts(envelope({}, kNumberBound - 1, 1), envelope({}, kNumberBound, 1), kEpochA)),
            "invalid-payload");
}

TEST(ReceiptRules, Retries) {
  const MaintenanceReceipt done = terminal(1, 1);
  const MaintenanceReceipt active = queued(2, 2);
  // Holds one ended and one active receipt, so a retry can name either. New receipts start at
  // sequence 3.
  const auto stored = envelope({done, active}, 1, 3);
  auto retry_of = [](int n, const std::string& target, uint64_t seq) {
    MaintenanceReceipt r = queued(n, seq);
    r.retry_of = target;
    return r;
  };
  EXPECT_EQ(merge(stored, envelope({done, active, retry_of(3, op_id(1), 3)}, 2, 4)), "ok");
  // The receipt named here is still queued, and only an ended operation may be retried.
  EXPECT_EQ(merge(stored, envelope({done, active, retry_of(3, op_id(2), 3)}, 2, 4)), "invalid-payload");
  MaintenanceReceipt other_key = retry_of(3, op_id(1), 3);
  // A retry must repeat the command of the receipt it names, so a different semantic key is
  // refused.
  other_key.command_semantic_key = "set-font";
  EXPECT_EQ(merge(stored, envelope({done, active, other_key}, 2, 4)), "invalid-payload");
  // A retry of a receipt the same commit adds.
  MaintenanceReceipt added = terminal(4, 3);
  // Turned back into a plain queued receipt; the result has to go too, since a queued receipt may
  // not have one. It takes sequence 3 and its retry takes 4, so the numbering is in order.
  added.status = "queued";
  added.result.reset();
  EXPECT_EQ(merge(stored, envelope({done, active, added, retry_of(5, op_id(4), 4)}, 2, 5)), "invalid-payload");
}

// With 128 terminal receipts stored, ending one more must drop exactly the oldest
// terminal receipt that no active retry names.
TEST(ReceiptRules, RetentionKeepsTheNewestTerminalReceipts) {
  std::vector<MaintenanceReceipt> rs;
  // The operation number equals the sequence, so a lower number means an older receipt.
  for (int i = 1; i <= 128; ++i) rs.push_back(terminal(i, static_cast<uint64_t>(i)));
  // Created at 129 and moved at 130; the retry then takes 131, which makes the next sequence 132.
  MaintenanceReceipt run = moved(queued(200, 129), "running", 130);
  MaintenanceReceipt retry = queued(201, 131);
  retry.retry_of = op_id(1);  // protects the oldest
  rs.push_back(run);
  rs.push_back(retry);
  const auto stored = envelope(rs, 10, 132);

  // Ending this receipt makes 129 terminal ones, one above the limit, so the commit has to leave
  // out exactly one.
  MaintenanceReceipt ended = moved(run, "succeeded", 132);
  // Rebuilds the stored list without the given receipt and with the running one replaced by its
  // ended form. Revision 11 and next sequence 133 follow from the stored 10 and 132.
  auto committed_without = [&](int dropped) {
    std::vector<MaintenanceReceipt> out;
    for (const auto& r : rs) {
      if (r.operation_id == op_id(dropped)) continue;
      out.push_back(r.operation_id == run.operation_id ? ended : r);
    }
    return envelope(out, 11, 133);
  };
  // Number 1 is older, but the queued retry still refers to it, so number 2 is the one to go.
  EXPECT_EQ(merge(stored, committed_without(2)), "ok");
  EXPECT_EQ(merge(stored, committed_without(1)), "invalid-payload");  // protected by the active retry
  EXPECT_EQ(merge(stored, committed_without(3)), "invalid-payload");  // not the oldest
}

}  // namespace
}  // namespace sv::settings_maintenance
