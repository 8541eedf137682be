// The receipt store on real files: every row of the initialisation table, the
// readers' checks, the 1 MiB bounds and atomic writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "maintenance_fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::settings_maintenance {
namespace {

using namespace testing_support;

// Drives the receipt store on a temporary folder and judges it by the word outcome gives for each
// result and by the bytes left on disk. SetUp creates the store folder, so tests can place a
// manifest and a receipts file in it before opening. Expected contents come from the same JSON
// writers the store has, plus a closing newline. After opens and writes, the folder is also
// searched for leftover temporary files. Where a system call has to fail, a FaultEnv wrapped round
// the real environment is passed instead.
class ReceiptStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_ / "maintenance";
    ASSERT_TRUE(ensure_store_folder(env(), folder_).ok());
  }
  std::string m() const { return folder_ + "/installation.v1.json"; }
  std::string r() const { return folder_ + "/receipts.v1.json"; }
  // Any word but "initialized" yields the Initializing state, so a misspelt state does not fail
  // here. The closing newline belongs to the file form and is needed for the byte comparisons with
  // files on disk.
  std::string manifest_text(const std::string& state, const std::string& id = kInstallation) const {
    return write_installation_manifest_json({std::string(kInstallationSchema), 1, id,
                                             state == "initialized" ? ReceiptStoreState::Initialized
                                                                    : ReceiptStoreState::Initializing}) +
           "\n";
  }
  std::string envelope_text(const MaintenanceReceiptEnvelope& e) const {
    std::string out;
    write_receipt_envelope_json(e, out);
    return out + "\n";
  }
  // Searching backwards from index 0 can match at the start of the name and nowhere else, so this
  // is a prefix test. The prefix has to agree with the names the atomic writer gives its temporary
  // files, or the emptiness checks prove nothing.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (auto& n : names_in(folder_)) {
      if (n.rfind(".maintenance.", 0) == 0) out.push_back(n);
    }
    return out;
  }

  TempFolder tmp_;
  std::string folder_;
};

TEST_F(ReceiptStore, FreshInitialisation) {
  auto opened = open_receipt_store(env(), folder_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string id = opened->installation_authority_id;
  EXPECT_TRUE(platform::is_uuid_text(id));
  // Counts capital letters, so a newly made id must be in lower case; the UUID check before it is
  // not relied on for that.
  EXPECT_EQ(std::count_if(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 0);
  EXPECT_EQ(contents(m()), manifest_text("initialized", id));
  EXPECT_EQ(contents(r()), envelope_text(empty_receipt_envelope(id)));
  // The comparison before this one uses the writer on both sides and would miss a renamed or
  // reordered key. The literal text pins the bytes: revision 0, next sequence 1, no receipts.
  EXPECT_EQ(contents(r()), "{\"schema\":\"sarvoketra.settings-maintenance-receipts\",\"schemaVersion\":1,"
                           "\"installationAuthorityId\":\"" + id + "\",\"revision\":0,\"nextSequence\":1,"
                           "\"receipts\":[]}\n");
  EXPECT_EQ(opened->envelope, empty_receipt_envelope(id));
  EXPECT_TRUE(temp_files().empty());
  // Opening again changes nothing.
  auto again = open_receipt_store(env(), folder_);
  ASSERT_TRUE(again.ok());
  // The second open must take the id from the manifest; a new id would no longer match the
  // receipts already stored under the first.
  EXPECT_EQ(again->installation_authority_id, id);
}

TEST_F(ReceiptStore, InitialisationTable) {
  const auto empty = envelope_text(empty_receipt_envelope(kInstallation));
  // No receipts, revision 1, next sequence 1: it differs from the empty envelope in its revision,
  // 0 against 1, which is enough to count as a used store.
  const auto revised = envelope_text(envelope({}, 1, 1));
  struct Row {
    const char* situation;
    std::optional<std::string> manifest, receipts;
    const char* answer;
    std::optional<std::string> manifest_after, receipts_after;
  };
  // An "initializing" manifest marks a start that was cut short, and it is finished if the
  // receipts file is absent or still the empty envelope. Once the manifest says "initialized", a
  // missing receipts file is reported and not made anew, since that would hide lost receipts. In
  // the refused rows the files afterwards equal the files before: a refusal repairs nothing.
  const Row rows[] = {
      {"initializing, no receipts", manifest_text("initializing"), std::nullopt, "ok", manifest_text("initialized"),
       empty},
      {"initializing, empty envelope", manifest_text("initializing"), empty, "ok", manifest_text("initialized"), empty},
      {"initializing, other envelope", manifest_text("initializing"), revised, "receipt-store-corrupt",
       manifest_text("initializing"), revised},
      {"initialized, no receipts", manifest_text("initialized"), std::nullopt, "receipt-store-missing",
       manifest_text("initialized"), std::nullopt},
      {"no manifest, receipts", std::nullopt, empty, "receipt-store-corrupt", std::nullopt, empty},
      {"initialized, receipts", manifest_text("initialized"), revised, "ok", manifest_text("initialized"), revised},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    (void)::unlink(m().c_str());
    (void)::unlink(r().c_str());
    // Both files were removed just before, so a row without a value really starts with no file and
    // inherits nothing from the row above.
    if (row.manifest) put(m(), *row.manifest);
    if (row.receipts) put(r(), *row.receipts);
    auto opened = open_receipt_store(env(), folder_);
    EXPECT_EQ(outcome(opened), row.answer);
    if (opened) {
      EXPECT_EQ(opened->installation_authority_id, kInstallation);
    }
    // contents gives an empty optional for an absent file, so a nullopt in the row demands that
    // the file was not created.
    EXPECT_EQ(contents(m()), row.manifest_after);
    EXPECT_EQ(contents(r()), row.receipts_after);
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(ReceiptStore, LoadChecks) {
  const std::string manifest = manifest_text("initialized");
  // Changes the first match only. If the pattern is absent, find gives npos and replace throws
  // std::out_of_range, so an outdated pattern stops the test instead of leaving the text unedited.
  auto edit = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Row {
    std::string manifest, receipts;
    const char* answer;
  };
  const std::string good = envelope_text(envelope({}, 1, 1));
  // An unsupported version has its own answer in either file; a wrong schema, a bad id or broken
  // JSON is corrupt. The id in the envelope must equal the one in the manifest, and a UUID in
  // braces is accepted when both carry it in that form. White space after the JSON is allowed,
  // while a single "x" there is not.
  const Row rows[] = {
      {edit(manifest, "\"schemaVersion\":1", "\"schemaVersion\":2"), good, "receipt-version-unsupported"},
      {edit(manifest, "installation\"", "receipts\""), good, "receipt-store-corrupt"},
      {edit(manifest, kInstallation, "not-a-uuid"), good, "receipt-store-corrupt"},
      {edit(manifest, "\"" + kInstallation, "\"{" + kInstallation + "}"),
       envelope_text(envelope({}, 1, 1, "{" + kInstallation + "}")), "ok"},
      {manifest, envelope_text(envelope({}, 1, 1, kEpochA)), "receipt-store-corrupt"},
      {manifest, edit(good, "\"schemaVersion\":1", "\"schemaVersion\":2"), "receipt-version-unsupported"},
      {manifest, good + "  \n\n", "ok"},
      {manifest, good + "x", "receipt-store-corrupt"},
      {manifest + "\t\r\n", good, "ok"},
      {manifest, "", "receipt-store-corrupt"},
  };
  for (const Row& row : rows) {
    put(m(), row.manifest);
    put(r(), row.receipts);
    EXPECT_EQ(outcome(open_receipt_store(env(), folder_)), row.answer) << row.manifest << row.receipts;
  }
}

TEST_F(ReceiptStore, EntriesThatAreNotRegularFiles) {
  put(m(), manifest_text("initialized"));
  ASSERT_EQ(::mkdir(r().c_str(), 0700), 0);
  // With an initialized manifest an absent receipts file would answer "receipt-store-missing", so
  // this answer shows that the folder was noticed and refused as an entry of the wrong kind.
  EXPECT_EQ(outcome(open_receipt_store(env(), folder_)), "receipt-store-unreadable");
  ASSERT_EQ(::rmdir(r().c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so a
  // reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(r().c_str(), 0600), 0);
  EXPECT_EQ(outcome(open_receipt_store(env(), folder_)), "receipt-store-unreadable");
  ASSERT_EQ(::unlink(r().c_str()), 0);
  // The target is a valid envelope for the manifest's id, so the refusal can come from nothing but
  // the link.
  put(tmp_ / "elsewhere.json", envelope_text(empty_receipt_envelope(kInstallation)));
  ASSERT_EQ(::symlink((tmp_ / "elsewhere.json").c_str(), r().c_str()), 0);
  EXPECT_EQ(outcome(open_receipt_store(env(), folder_)), "receipt-store-unreadable");

  // A folder level that is a link is refused, and nothing is made inside it.
  ASSERT_EQ(::mkdir((tmp_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tmp_ / "real").c_str(), (tmp_ / "settings").c_str()), 0);
  EXPECT_EQ(outcome(ensure_store_folder(env(), tmp_ / "settings")), "receipt-store-unreadable");
  EXPECT_TRUE(names_in(tmp_ / "real").empty());
  platform::FaultEnv faults(env());
  faults.inject(platform::Op::Mkdir, EACCES);
  EXPECT_EQ(outcome(ensure_store_folder(faults, tmp_ / "denied")), "permission-denied");
  // The manifest exists from the start of the test, so the failure comes from the injected EACCES,
  // which has an answer of its own apart from "receipt-store-unreadable".
  faults.inject(platform::Op::Open, EACCES);
  EXPECT_EQ(outcome(read_maintenance_file(faults, m())), "permission-denied");
}

TEST_F(ReceiptStore, OneMebibyteBounds) {
  put(m(), manifest_text("initialized"));
  // A file of exactly 1 MiB is read, one byte more is corrupt.
  const std::string base = envelope_text(empty_receipt_envelope(kInstallation));
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    // Fills the file with trailing spaces, which the JSON reader allows, so that size alone
    // separates the two cases: 1,048,576 bytes and 1,048,577.
    put(r(), base + std::string(size - base.size(), ' '));
    EXPECT_EQ(outcome(read_maintenance_file(env(), r())), size == (size_t{1} << 20) ? "ok" : "receipt-store-corrupt");
  }
  // A JSON text of 2^20 - 1 bytes is written (a 1 MiB file), 2^20 bytes is not.
  MaintenanceReceiptEnvelope e = empty_receipt_envelope(kInstallation);
  std::string plain;
  write_receipt_envelope_json(e, plain);
  // The writer appends a newline, so a text of 1,048,575 bytes makes a file of 1,048,576. The
  // fitting size goes first, because the refused one is then checked against the file it left.
  for (size_t text_size : {(size_t{1} << 20) - 1, size_t{1} << 20}) {
    // Each "x" needs no escaping and adds exactly one byte, so padding by the difference from the
    // plain text brings the JSON to text_size bytes.
    e.schema = std::string(kReceiptsSchema) + std::string(text_size - plain.size(), 'x');
    auto w = write_maintenance_file_atomic(env(), folder_, r(), e, true);
    if (text_size < (size_t{1} << 20)) {
      ASSERT_EQ(outcome(w), "ok");
      EXPECT_EQ(contents(r())->size(), size_t{1} << 20);
    } else {
      EXPECT_EQ(outcome(w), "invalid-payload");
      EXPECT_EQ(contents(r())->size(), size_t{1} << 20);  // unchanged
    }
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ReceiptStore, WritesAreAtomic) {
  put(r(), "old\n");
  const auto e = empty_receipt_envelope(kInstallation);
  // The last argument permits replacing. With false, a target that already exists makes the write
  // fail and keeps its bytes.
  EXPECT_EQ(outcome(write_maintenance_file_atomic(env(), folder_, r(), e, false)), "receipt-write-failed");
  EXPECT_EQ(contents(r()), "old\n");
  // The verifying write takes no such flag and also fails while the target exists.
  EXPECT_EQ(outcome(write_and_verify_envelope(env(), folder_, r(), e)), "receipt-write-failed");
  platform::FaultEnv faults(env());
  // Fails the write at three successive stages, filling the temporary file, flushing it and
  // renaming it over the target. The old contents must survive each one.
  for (platform::Op op : {platform::Op::Write, platform::Op::Fsync, platform::Op::Rename}) {
    faults.inject(op, EIO);
    EXPECT_EQ(outcome(write_maintenance_file_atomic(faults, folder_, r(), e, true)), "receipt-write-failed");
    EXPECT_EQ(contents(r()), "old\n");
  }
  faults.inject(platform::Op::Open, EACCES);
  EXPECT_EQ(outcome(write_maintenance_file_atomic(faults, folder_, r(), e, true)), "permission-denied");
  // Covers all the failed attempts above at once: none may leave its temporary file behind.
  EXPECT_TRUE(temp_files().empty());
  // The same arguments succeed without injected faults, so the earlier refusals were due to the
  // faults and not to the envelope or the path.
  ASSERT_EQ(outcome(write_maintenance_file_atomic(env(), folder_, r(), e, true)), "ok");
  EXPECT_EQ(contents(r()), envelope_text(e));
}

}  // namespace
}  // namespace sv::settings_maintenance
