// The written form of the maintenance records and their strict readers.
#include <gtest/gtest.h>

#include "maintenance_fixture.hpp"

namespace sv::settings_maintenance {
namespace {

using namespace testing_support;

// Compares the JSON writers with literal texts and feeds the readers altered copies of those
// texts. A receipt literal is wrapped into an envelope literal, and one or two replacements turn
// it into the case under test, so each refusal has a known cause. Refusals are matched by part of
// their message, which leaves the position in the text free to change. The manifest and the two
// command answers are checked in the same literal way.
std::string text_of(const MaintenanceReceiptEnvelope& e) {
  std::string out;
  write_receipt_envelope_json(e, out);
  return out;
}

// Must stay byte for byte what the writer gives for queued(1, 1), key order included, because the
// first test compares the two. A change to the fixture's receipt or to the record's fields has to
// be repeated here.
const std::string kReceipt =
    "{\"operationId\":\"00000001-0000-4000-8000-000000000000\",\"runtimeEpoch\":\"" + kEpochA +
    "\",\"contextGeneration\":0,\"scope\":\"device\",\"expectedVaultId\":null,\"settingId\":\"appearance.theme\","
    "\"targetKind\":\"device-setting\",\"commandSemanticKey\":\"set-theme\",\"status\":\"queued\","
    "\"cancelPolicy\":\"cancellable\",\"createdSequence\":1,\"updatedSequence\":1,\"createdAtMs\":1000,"
    "\"updatedAtMs\":1000,\"retryOf\":null,\"progress\":null,\"result\":null}";

// The receipt text is inserted as it is, so "" gives an empty list and "5" a list with a number in
// it. Next sequence 2 is one above the sequence of the single receipt.
std::string envelope_with(const std::string& receipt) {
  return "{\"schema\":\"sarvoketra.settings-maintenance-receipts\",\"schemaVersion\":1,\"installationAuthorityId\":\"" +
         kInstallation + "\",\"revision\":1,\"nextSequence\":2,\"receipts\":[" + receipt + "]}";
}

// Replaces the first match only. A missing pattern is recorded as a failure without stopping the
// test, and the text comes back unchanged.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(MaintenanceRecords, AbsentOptionalsAreWrittenAsNullAndReadBackAbsent) {
  const std::string text = envelope_with(kReceipt);
  // Ties the literal to the writer: absent optionals appear as null and are not left out.
  EXPECT_EQ(text_of(envelope({queued(1, 1)}, 1, 2)), text);
  auto read = read_receipt_envelope_json(text);
  ASSERT_TRUE(read.ok()) << read.error();
  const auto& r = read->receipts.at(0);
  EXPECT_FALSE(r.expected_vault_id || r.retry_of || r.progress || r.result);
  EXPECT_EQ(text_of(*read), text);
  // Leaving the optional keys out reads the same.
  std::string without = kReceipt;
  // Each pattern takes the comma before the key with it, so the text stays valid JSON after every
  // removal.
  for (const char* k : {",\"expectedVaultId\":null", ",\"retryOf\":null", ",\"progress\":null", ",\"result\":null"}) {
    without = replace(without, k, "");
  }
  auto short_form = read_receipt_envelope_json(envelope_with(without));
  ASSERT_TRUE(short_form.ok());
  // Compares whole records, so a missing key and an explicit null must give equal values, not
  // merely both be accepted.
  EXPECT_EQ(*short_form, *read);
}

TEST(MaintenanceRecords, ReaderRefusals) {
  struct Row {
    std::string text;
    std::string message_part;  // empty: accepted
  };
  const std::string r = kReceipt;
  // Some rows fix details that are easy to change by accident. With operationId and status both
  // missing, the message names operationId. 18446744073709551615 (2^64 - 1) is accepted, and one
  // more is an invalid type, not an invalid value. 4294967296 (2^32) is too large for
  // schemaVersion. Status "done" and version 2 pass, because this reader checks shape; the store
  // answers for the version when it opens. null is refused for scope and for the receipts list,
  // unlike the optional fields.
  const Row rows[] = {
      {envelope_with(replace(r, ",\"updatedAtMs\":1000", "")), "missing field `updatedAtMs`"},
      {envelope_with(replace(replace(r, "\"operationId\":\"00000001-0000-4000-8000-000000000000\",", ""),
                             "\"status\":\"queued\",", "")),
       "missing field `operationId`"},
      {envelope_with(replace(r, "\"result\":null", "\"result\":null,\"extra\":1")), "unknown field `extra`"},
      {replace(envelope_with(r), "\"revision\":1", "\"revision\":1,\"more\":true"), "unknown field `more`"},
      {envelope_with(replace(r, "\"progress\":null", "\"progress\":{\"phaseCode\":\"a\",\"completedUnits\":1,"
                                                     "\"totalUnits\":2,\"x\":0}")),
       "unknown field `x`"},
      {envelope_with(replace(r, "\"result\":null", "\"result\":{\"code\":\"a\",\"retryable\":true,"
                                                   "\"reconciled\":false,\"code\":\"b\"}")),
       "duplicate field `code`"},
      {replace(envelope_with(r), "\"revision\":1", "\"revision\":1,\"revision\":1"), "duplicate field `revision`"},
      {envelope_with(replace(r, "\"createdAtMs\":1000", "\"createdAtMs\":3.0")), "invalid type"},
      {envelope_with(replace(r, "\"createdAtMs\":1000", "\"createdAtMs\":-1")), "invalid value"},
      {envelope_with(replace(r, "\"createdAtMs\":1000", "\"createdAtMs\":\"3\"")), "invalid type"},
      {envelope_with(replace(r, "\"createdAtMs\":1000", "\"createdAtMs\":18446744073709551615")), ""},
      {envelope_with(replace(r, "\"createdAtMs\":1000", "\"createdAtMs\":18446744073709551616")), "invalid type"},
      {envelope_with(replace(r, "\"scope\":\"device\"", "\"scope\":null")), "invalid type: null"},
      {envelope_with(replace(r, "\"status\":\"queued\"", "\"status\":\"done\"")), ""},
      {envelope_with(replace(r, "\"result\":null", "\"result\":{\"code\":\"a\",\"retryable\":\"true\","
                                                   "\"reconciled\":false}")),
       "invalid type"},
      {envelope_with(replace(r, "\"result\":null", "\"result\":{\"code\":\"a\",\"retryable\":1,\"reconciled\":false}")),
       "invalid type"},
      {envelope_with(replace(r, "\"progress\":null", "\"progress\":{}")), "missing field `phaseCode`"},
      {replace(envelope_with(r), "\"schemaVersion\":1", "\"schemaVersion\":4294967296"), "invalid value"},
      {replace(envelope_with(r), "\"schemaVersion\":1", "\"schemaVersion\":2"), ""},
      {replace(envelope_with(""), "[]", "null"), "invalid type: null"},
      {envelope_with("5"), "struct MaintenanceReceipt"},
      {envelope_with(r) + "\n \n\t\r", ""},
      {envelope_with(r) + "{}", "trailing characters"},
      {envelope_with(r) + ",", "trailing characters"},
      {"[]", "invalid length"},
      {"\"x\"", "struct MaintenanceReceiptEnvelope"},
  };
  for (const Row& row : rows) {
    auto e = read_receipt_envelope_json(row.text);
    // Has to be decided first: find with an empty string matches at position 0 of any message, so
    // the branch below would prove nothing for an accepted row.
    if (row.message_part.empty()) {
      EXPECT_TRUE(e.ok()) << row.text << "\n" << (e.ok() ? "" : e.error());
    } else {
      // Stops here if the text was accepted, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(e.ok()) << row.text;
      EXPECT_NE(e.error().find(row.message_part), std::string::npos) << e.error();
    }
  }
}

TEST(MaintenanceRecords, Manifest) {
  const std::string text = "{\"schema\":\"sarvoketra.settings-maintenance-installation\",\"schemaVersion\":1,"
                           "\"installationAuthorityId\":\"" + kInstallation + "\",\"receiptStoreState\":\"initialized\"}";
  auto m = read_installation_manifest_json(text);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->receipt_store_state, ReceiptStoreState::Initialized);
  EXPECT_EQ(write_installation_manifest_json(*m), text);
  // The state word is matched with its case and must be a plain string; a number, null or an
  // object keyed by the word is refused. The quotes in the pattern keep the replacement on the
  // value.
  for (const char* word : {"\"Initialized\"", "\"done\"", "1", "null", "{\"initialized\":null}"}) {
    EXPECT_FALSE(read_installation_manifest_json(replace(text, "\"initialized\"", word)).ok()) << word;
  }
  // The state has no default: a manifest without it is refused, not taken as initializing.
  EXPECT_FALSE(read_installation_manifest_json(replace(text, ",\"receiptStoreState\":\"initialized\"", "")).ok());
  // Brackets nested 200 deep must come back as an ordinary error.
  EXPECT_FALSE(read_installation_manifest_json(std::string(200, '[') + std::string(200, ']')).ok());
}

TEST(MaintenanceRecords, Answers) {
  EXPECT_EQ(write_release_owner_response(true), "{\"ok\":true}");
  // Eleven bytes leave no room for a closing newline, which the stored files do have.
  EXPECT_EQ(write_release_owner_response(true).size(), 11u);
  MaintenanceReceiptsResponse response;
  response.installation_authority_id = kInstallation;
  response.envelope = empty_receipt_envelope(kInstallation);
  // The id appears twice, once from the response and once from the envelope inside it, and the two
  // are set separately above. The status word "acquired" is not set by the test.
  EXPECT_EQ(write_maintenance_receipts_response(response),
            "{\"status\":\"acquired\",\"installationAuthorityId\":\"" + kInstallation +
                "\",\"envelope\":{\"schema\":\"sarvoketra.settings-maintenance-receipts\",\"schemaVersion\":1,"
                "\"installationAuthorityId\":\"" + kInstallation + "\",\"revision\":0,\"nextSequence\":1,"
                "\"receipts\":[]}}");
  // Strings escape only what JSON needs; other text is written as it is.
  MaintenanceReceipt r = queued(1, 1);
  r.setting_id = "a\"\\\b\f\n\r\t\x01\xC3\xA9";
  std::string out = text_of(envelope({r}, 1, 2));
  EXPECT_NE(out.find("\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\xC3\xA9\""), std::string::npos) << out;
}

}  // namespace
}  // namespace sv::settings_maintenance
