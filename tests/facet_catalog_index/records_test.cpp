// The catalogue's records: entry, location and delta-list checks, the exact
// compact form, and what the readers accept and refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "facet_catalog_index/records.hpp"
#include "fixture.hpp"

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// Each row starts from the same valid entry and changes one thing, so a refusal can only come from
// that change. The change is a std::function because some rows capture the uuid of the test body
// by reference and others capture nothing.
struct EntryCase {
  const char* name;
  std::function<void(CatalogEntry&)> change;
  bool valid;
};

// The rows pair the last accepted value with the first refused one, such as a key of 512 and 513
// bytes. A change to a limit in validate_catalog_entry then shows up as a named row.
TEST(CatalogRecords, EntryChecks) {
  // Lowercase and hyphenated, with 4 as the version digit that opens the third group and 9 as the
  // variant digit that opens the fourth. The asset id rows break one of these properties at a
  // time.
  const std::string uuid = "0123abcd-ef01-4abc-9def-0123456789ab";
  // When a row changes the observed length to test its upper bound it sets the verified length
  // too, since the two must be equal. Changing one alone would be refused for the mismatch and
  // would prove nothing about 2^53 - 1, the largest length accepted.
  const EntryCase cases[] = {
      {"as built", [](CatalogEntry&) {}, true},
      {"key of 512 bytes", [](CatalogEntry& e) { e.key = std::string(512, 'k'); }, true},
      {"key of 513 bytes", [](CatalogEntry& e) { e.key = std::string(513, 'k'); }, false},
      {"empty key", [](CatalogEntry& e) { e.key.clear(); }, false},
      {"200 three-byte characters", [](CatalogEntry& e) {
         // The built entry already has a key, so it is emptied before the characters are appended.
         // 200 characters of 3 bytes make 600 bytes, over the limit of 512, which shows that the
         // limit counts bytes and not characters.
         e.key.clear();
         for (int i = 0; i < 200; ++i) e.key += "\xe6\x97\xa5";
       }, false},
      {"lowercase v4 asset id", [&](CatalogEntry& e) { e.asset_id = "fac_asset_" + uuid; }, true},
      {"upper-case asset id", [&](CatalogEntry& e) { e.asset_id = "fac_asset_0123ABCD-EF01-4ABC-9DEF-0123456789AB"; }, false},
      {"asset id without hyphens", [](CatalogEntry& e) { e.asset_id = "fac_asset_0123abcdef014abc9def0123456789ab"; }, false},
      {"braced asset id", [&](CatalogEntry& e) { e.asset_id = "fac_asset_{" + uuid + "}"; }, false},
      {"version 1 asset id", [](CatalogEntry& e) { e.asset_id = "fac_asset_0123abcd-ef01-1abc-9def-0123456789ab"; }, false},
      {"variant c asset id", [](CatalogEntry& e) { e.asset_id = "fac_asset_0123abcd-ef01-4abc-cdef-0123456789ab"; }, false},
      {"upper-case fingerprint", [](CatalogEntry& e) { e.verified_fingerprint = "sha256:" + std::string(64, 'A'); }, false},
      {"63 hex digits", [](CatalogEntry& e) { e.verified_fingerprint = "sha256:" + std::string(63, 'a'); }, false},
      {"65 hex digits", [](CatalogEntry& e) { e.verified_fingerprint = "sha256:" + std::string(65, 'a'); }, false},
      {"upper-case prefix", [](CatalogEntry& e) { e.verified_fingerprint = "SHA256:" + std::string(64, 'a'); }, false},
      {"hash version v2", [](CatalogEntry& e) { e.hash_version = "sha256-v2"; }, false},
      {"hash version upper case", [](CatalogEntry& e) { e.hash_version = "SHA256-V1"; }, false},
      {"verified length one more", [](CatalogEntry& e) { e.verified_byte_length = e.observation.byte_length + 1; }, false},
      {"length 2^53 - 1", [](CatalogEntry& e) { e.observation.byte_length = e.verified_byte_length = 9007199254740991ull; }, true},
      {"length 2^53", [](CatalogEntry& e) { e.observation.byte_length = e.verified_byte_length = 9007199254740992ull; }, false},
      {"modifiedNs null", [](CatalogEntry& e) { e.observation.modified_ns.reset(); }, true},
      {"modifiedNs empty", [](CatalogEntry& e) { e.observation.modified_ns = ""; }, false},
      {"modifiedNs 65 bytes", [](CatalogEntry& e) { e.observation.modified_ns = std::string(65, '1'); }, false},
      {"fileIdentity 512 bytes", [](CatalogEntry& e) { e.observation.file_identity = std::string(512, 'f'); }, true},
      {"changeToken 513 bytes", [](CatalogEntry& e) { e.observation.change_token = std::string(513, 'c'); }, false},
      {"verifiedAt empty", [](CatalogEntry& e) { e.verified_at.clear(); }, false},
      {"verifiedAt 129 bytes", [](CatalogEntry& e) { e.verified_at = std::string(129, 't'); }, false},
  };
  for (const auto& c : cases) {
    // A fresh entry for each row keeps one row's change from leaking into the next.
    CatalogEntry e = entry(1);
    c.change(e);
    EXPECT_EQ(validate_catalog_entry(e).ok(), c.valid) << c.name;
  }
}

// A location is a relative path with forward slashes. A leading slash, a backslash or a ".."
// component is refused, while "." components, doubled slashes and a trailing slash pass unchanged.
// A letter followed by a colon at the start counts as a drive, so "C:x.png" fails, but "1:x"
// starts with a digit and "a/b:c" has its colon later, so both pass.
TEST(CatalogRecords, LocationRules) {
  const std::pair<std::string, bool> cases[] = {
      {"a/../b", false}, {"/a", false},   {"C:x.png", false},   {"C:", false},    {"d:/x", false},
      {"a\\b", false},   {"", false},     {std::string(16385, 'x'), false},  {"..", false},
      {".", true},       {"./a", true},   {"a//b", true},       {"a/b/", true},   {"a/b:c", true},
      {"a/./b", true},   {"na me.jpg", true}, {std::string(16384, 'x'), true}, {"1:x", true},
  };
  // Only 40 bytes of the location go into the failure message, because two rows are about 16 KiB
  // long.
  for (const auto& [loc, valid] : cases) EXPECT_EQ(validate_entry_location(loc).ok(), valid) << loc.substr(0, 40);
}

TEST(CatalogRecords, DeltaListChecks) {
  EXPECT_EQ(outcome(validate_delta_operations({})), "FACET_CATALOG_INVALID_REQUEST");
  std::vector<DeltaOperation> many;
  // 257 tombstones with different keys are one more than a list may hold. Removing the last one
  // below leaves 256, the largest list accepted.
  for (int i = 0; i < 257; ++i) many.push_back(delta_tombstone(i));
  EXPECT_EQ(outcome(validate_delta_operations(many)), "FACET_CATALOG_INVALID_REQUEST");
  many.pop_back();
  auto s = validate_delta_operations(many);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tombstones, 256u);
  // One key may appear only once in a delta list, even when the two operations are of different
  // kinds.
  EXPECT_EQ(outcome(validate_delta_operations({delta_upsert(3), delta_tombstone(3)})), "FACET_CATALOG_INVALID_REQUEST");
  EXPECT_EQ(outcome(validate_delta_operations({CatalogTombstoneOp{""}})), "FACET_CATALOG_INVALID_REQUEST");

  // A list whose compact JSON is exactly 1 MiB passes; one byte more does not.
  std::vector<DeltaOperation> big;
  // The locations alone make 64 * 16000 = 1024000 bytes. The other JSON fields come on top, so the
  // list may start above or below the target and the correction has to work in both directions.
  for (int i = 0; i < 64; ++i) big.push_back(CatalogUpsertOp{entry(i, std::string(16000, 'x'))});
  // Signed, because the list can already be too long; a negative value is the number of bytes to
  // take away.
  int64_t missing = 1048576 - static_cast<int64_t>(records::to_json(big).size());
  for (auto& op : big) {
    auto& loc = std::get<CatalogUpsertOp>(op).entry.location;
    // Each location absorbs as much of the difference as it can. It grows to at most 16384 bytes,
    // the location limit, and shrinks by at most 15000, so it never becomes empty. With 1000 bytes
    // missing, a location of 16000 takes 384 and leaves 616 for the next one; with -4000 the first
    // location shrinks to 12000 and the rest stay as they are.
    int64_t step = std::clamp<int64_t>(missing, -15000, 16384 - static_cast<int64_t>(loc.size()));
    // The sum is done in signed arithmetic since the step may be negative. An added or removed 'x'
    // needs no escape, so it moves the JSON size by exactly one byte.
    loc.resize(static_cast<size_t>(static_cast<int64_t>(loc.size()) + step), 'x');
    missing -= step;
  }
  ASSERT_EQ(records::to_json(big).size(), 1048576u);
  EXPECT_TRUE(validate_delta_operations(big).ok());
  auto& loc = std::get<CatalogUpsertOp>(big.back()).entry.location;
  loc.push_back('x');
  // Guards the meaning of the next check: the longer location is still valid by itself, so the
  // refusal must come from the size of the whole list.
  ASSERT_LE(loc.size(), 16384u);
  EXPECT_EQ(outcome(validate_delta_operations(big)), "FACET_CATALOG_INVALID_REQUEST");
}

TEST(CatalogRecords, CompactFormIsExact) {
  CatalogEntry e = entry(7, "Fotos/\"x\"\\\t\x01/é.jpg");
  // One optional field is set and its neighbour is left empty, so the expected text shows both
  // forms. An empty optional is written as null and is not left out.
  e.observation.file_identity = "id";
  const std::string want = std::string(R"({"key":"fac_asset_0000abcd-0000-4000-8000-000000000007","location":"Fotos/\"x\"\\\t\u0001/é.jpg",)") +
                           R"("observation":{"byteLength":1007,"modifiedNs":"1700000000000000000","fileIdentity":"id","changeToken":null},)" +
                           R"("verifiedFingerprint":"sha256:)" + std::string(64, 'a') +
                           R"(","assetId":"fac_asset_0000abcd-0000-4000-8000-000000000007","verifiedByteLength":1007,)" +
                           R"("verifiedAt":"2026-12-26T12:00:00.000Z","hashVersion":"sha256-v1"})";
  EXPECT_EQ(write_catalog_entry(e), want);
  // Segment records use snake_case field names, while the binding further down uses camelCase.
  // Both are stored forms, so the names cannot be unified without changing what the readers must
  // accept.
  EXPECT_EQ(write_segment_record(SegmentCompleteScan{1, token('s')}),
            R"({"kind":"complete_scan","schema_version":1,"scan_id":")" + token('s') + "\"}");
  EXPECT_EQ(write_checkpoint_operation(CatalogObserveOp{"k"}), R"({"kind":"observe","key":"k"})");
  EXPECT_EQ(write_delta_binding_json({1, token('a'), token('e'), 3}),
            R"({"schemaVersion":1,"authoritySessionId":")" + token('a') + R"(","runtimeEpoch":")" + token('e') +
                R"(","revision":3})");
}

// Segment records are told apart by their kind field, and the reader must find it even when it
// comes after the fields whose meaning depends on it.
TEST(CatalogRecords, ReadersFindKindAnywhereAndSkipUnknownKeys) {
  const std::string e = write_catalog_entry(entry(1));
  auto first = read_catalog_segment_json(R"({"kind":"upsert","schema_version":1,"scan_id":"s","entry":)" + e + "}");
  auto last = read_catalog_segment_json(R"({"schema_version":1,"scan_id":"s","entry":)" + e + R"(,"kind":"upsert","x":1})");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_TRUE(same_record(*first, *last));

  // An entry with an unlisted key reads, and is written back without it.
  std::string extra = e;
  // Position 1 is just behind the opening brace, so the unknown key comes before the known ones.
  extra.insert(1, R"("colour":"red",)");
  auto read = records::read_text<CatalogEntry>(extra);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(write_catalog_entry(*read), e);

  // The second value is a piece of the expected error text, looked for anywhere in the message.
  // The schema version 4294967296 is 2^32, one more than an unsigned 32-bit field can hold, and it
  // is refused rather than wrapped to 0.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":"Upsert","schema_version":1,"scan_id":"s","entry":)" + e + "}", "unknown variant `Upsert`"},
      {R"({"schema_version":1,"scan_id":"s"})", "missing field `kind`"},
      {R"({"kind":"tombstone","kind":"tombstone","schema_version":1,"scan_id":"s","key":"k"})", "duplicate field `kind`"},
      {R"({"kind":"tombstone","schema_version":1,"key":"k"})", "missing field `scan_id`"},
      {R"({"kind":"tombstone","schema_version":4294967296,"scan_id":"s","key":"k"})", "invalid value"},
      {R"({"kind":"complete_scan","schema_version":1,"scan_id":"s"} x)", "trailing characters"},
      {R"([1])", "internally tagged enum SegmentRecord"},
  };
  for (const auto& [text, start] : refused) {
    auto r = read_catalog_segment_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(start), std::string::npos) << r.error();
  }
  // Carriage return before the line feed is white space after the record.
  EXPECT_TRUE(read_catalog_segment_json(R"({"kind":"complete_scan","schema_version":1,"scan_id":"s"})"
                                        "\r")
                  .ok());

  std::string no_identity = e;
  auto at = no_identity.find(R"("fileIdentity":null,)");
  // The field is removed whole, not set to null. If the text were not found, erase would throw at
  // npos, so the case cannot pass on an unchanged entry.
  no_identity.erase(at, std::string(R"("fileIdentity":null,)").size());
  auto missing = records::read_text<CatalogEntry>(no_identity);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `fileIdentity`"), std::string::npos);
}

// The binding reader refuses an unknown key, where the entry reader skips it. White space around
// the object is still accepted.
TEST(CatalogRecords, BindingReaderIsStrict) {
  const std::string good = write_delta_binding_json({1, token('a'), token('e'), 1});
  EXPECT_TRUE(read_delta_binding_json(" \n" + good + "\r\n").ok());
  std::string extra = good;
  extra.insert(1, R"("note":1,)");
  auto r = read_delta_binding_json(extra);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unknown field `note`, expected one of `schemaVersion`, `authoritySessionId`, "
                           "`runtimeEpoch`, `revision`"),
            std::string::npos)
      << r.error();
  EXPECT_FALSE(read_delta_binding_json(R"({"schemaVersion":1,"authoritySessionId":"a","runtimeEpoch":"b","revision":-1})").ok());
  EXPECT_FALSE(read_delta_binding_json(R"({"schemaVersion":1,"authoritySessionId":"a","runtimeEpoch":"b","revision":1.5})").ok());
  // Zero and unsupported values are well-formed JSON numbers, so these rules belong to the
  // validation step: a revision starts at 1, the schema version is 1, and both ids must have token
  // form.
  EXPECT_EQ(outcome(validate_delta_binding({1, token('a'), token('e'), 0})), "FACET_CATALOG_CORRUPT");
  EXPECT_EQ(outcome(validate_delta_binding({2, token('a'), token('e'), 1})), "FACET_CATALOG_CORRUPT");
  EXPECT_EQ(outcome(validate_delta_binding({1, "short", token('e'), 1})), "FACET_CATALOG_CORRUPT");
}

}  // namespace
}  // namespace sv::facet_catalog_index

namespace sv::facet_catalog_index {
namespace {

using namespace testing_support;

// The fast reader accepts only the exact form that write_segment_record produces and returns no
// value for other text. Where it does answer, its record must equal that of the general reader,
// since otherwise the meaning of a line would depend on which reader took it.
TEST(CatalogRecords, FastLineReaderAgreesWithTheGeneralOne) {
  CatalogEntry odd = entry(3, "Fotos/\"q\"\\\t\x01\x1f/ünï/日本.jpg");
  odd.observation.modified_ns.reset();
  odd.observation.change_token = "a\nb";
  // These lines cover three record kinds, the largest 32-bit schema version, and white space with
  // a carriage return after the record.
  const std::string canonical[] = {
      write_segment_record(SegmentUpsert{1, token('s'), odd}),
      write_segment_record(SegmentUpsert{4294967295u, "x", entry(0)}),
      write_segment_record(SegmentTombstone{1, token('s'), "k\"ey"}),
      write_segment_record(SegmentCompleteScan{1, token('s')}) + " \r",
  };
  for (const auto& line : canonical) {
    auto fast = read_canonical_segment_line(line);
    ASSERT_TRUE(fast.has_value()) << line;
    auto general = records::read_text<SegmentRecord>(line);
    ASSERT_TRUE(general.ok());
    EXPECT_TRUE(same_record(*fast, *general)) << line;
  }
  // Anything else is left to the general reader, which decides.
  const std::string others[] = {
      R"({"kind":"complete_scan","scan_id":"s","schema_version":1})",
      R"({"kind":"complete_scan","schema_version":01,"scan_id":"s"})",
      R"({"kind":"complete_scan","schema_version":4294967296,"scan_id":"s"})",
      R"({"kind":"tombstone","schema_version":1,"scan_id":"s","key":"\u0041"})",
      R"({"kind":"tombstone","schema_version":1,"scan_id":"s","key":"\/"})",
      "{\"kind\":\"tombstone\",\"schema_version\":1,\"scan_id\":\"s\",\"key\":\"\xff\"}",
      R"({"kind":"complete_scan","schema_version":1,"scan_id":"s"}x)",
      R"({ "kind":"complete_scan","schema_version":1,"scan_id":"s"})",
  };
  // No value means "not in the canonical form", which is not an error. The list holds both valid
  // and invalid JSON for that reason.
  for (const auto& line : others) EXPECT_FALSE(read_canonical_segment_line(line).has_value()) << line;
  EXPECT_TRUE(read_catalog_segment_json(others[0]).ok());
  EXPECT_TRUE(read_catalog_segment_json(others[3]).ok());
  EXPECT_FALSE(read_catalog_segment_json(others[5]).ok());
}

}  // namespace
}  // namespace sv::facet_catalog_index
