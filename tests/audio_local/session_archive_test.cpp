// The archive of a recording session through the headless host: real segment
// files in the application's data folder merged into one WAV in a temporary
// Vault, and the sessions, segments and targets it refuses without writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "audio_local/fixture.hpp"
#include "support/invoke_host.hpp"
#include "vault_capabilities/revisions.hpp"

namespace sv::audio_local {
namespace {

using testing::AudioVaultTest;

// Shifting picks out the low byte first, so the result does not depend on the machine's own byte
// order: 16000 (0x3E80) becomes 80 3E 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// The low half comes first in le32()'s output, so its first two bytes are the 16-bit value: 16
// becomes 10 00.
std::string le16(uint16_t v) { return le32(v).substr(0, 2); }

// A WAV header as the recorder writes it, with the fields a test may bend.
std::string header(uint32_t rate, uint32_t data_bytes, uint16_t channels = 1, uint16_t bits = 16,
                   std::string_view riff = "RIFF") {
  // The RIFF size counts what follows it, 36 header bytes plus the data, so 3200 data bytes give
  // 3236. At 16000 Hz, mono, 16-bit the byte rate is 32000 and the block size 2. `data_bytes` is
  // only declared here: callers append the samples themselves and can so make the two disagree.
  return std::string(riff) + le32(36 + data_bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
         le32(rate * channels * bits / 8) + le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits) + "data" +
         le32(data_bytes);
}

// Each byte depends on its index and the seed (seed 1 gives 1, 8, 15), so two segments with
// different seeds differ at every index and a swapped or misplaced one shows up in a byte
// comparison.
std::string samples(size_t bytes, char seed) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Puts segment files on disk, sends commands to the host and leaves the tests to compare its
// replies with the files in the Vault.
class SessionArchive : public AudioVaultTest {
 protected:
  void SetUp() override {
    AudioVaultTest::SetUp();
    // This folder must stay under the `/xdg` directory that invoke() passes as `data_home`;
    // otherwise the host would look for the sessions elsewhere.
    sessions_ = tmp_ + "/xdg/io.sarvoketra.app/MinutesSessions";
    ASSERT_TRUE(platform::mkdirs(env, sessions_ + "/s1").ok());
  }
  // `session` is joined into the path as it stands, so a test can climb out of the sessions folder
  // with `..`. The folder has to be made first. A failed ASSERT leaves only this helper, not the
  // calling test.
  void segment(const std::string& name, const std::string& bytes, const std::string& session = "s1") {
    ASSERT_TRUE(platform::write_file_atomic(env, sessions_ + "/" + session + "/" + name, bytes, true).ok());
  }
  // Replies are read by position: the reply to lines[i] is r[i]. Only the Vault is authorized, so
  // a target anywhere else has to be refused.
  std::vector<std::string> invoke(const std::vector<std::string>& lines) {
    testing_support::InvokeOptions opts;
    opts.authorize = {vault_};
    opts.data_home = tmp_ + "/xdg";
    return testing_support::run_invoke(lines, opts, tmp_);
  }
  // Nothing is escaped, so `path` and `session` must hold no quotes or backslashes. `segments` is
  // raw JSON, which lets a test send an empty list or any order.
  static std::string call(const std::string& path, const std::string& session, const std::string& segments) {
    return R"({"cmd":"audio_archive_session","args":{"path":")" + path + R"(","session":")" + session +
           R"(","segments":)" + segments + "}}";
  }
  std::string sessions_;
};

TEST_F(SessionArchive, MergesTheSegmentsInOrderIntoOneWavInTheVault) {
  const std::string a = samples(3200, 1), b = samples(1601, 2), c = samples(800, 3);
  segment("seg-000.wav", header(16000, 3200) + a);
  // An odd data length keeps whole samples only; a declared length beyond the
  // file is cut to what the file holds; bytes after the declared length are not audio.
  segment("seg-001.wav", header(16000, 1601) + b);
  segment("seg-002.wav", header(16000, 4000) + c);
  segment("seg-003.wav", header(16000, 2) + "\x05\x06" + "trailing bytes");
  // The second request names seg-002 before seg-000 and skips seg-001, so it shows that the list
  // decides the order, not the file names.
  auto r = invoke({call(at("Zudavod/Quick note.wav"), "s1", R"(["seg-000.wav","seg-001.wav","seg-002.wav","seg-003.wav"])"),
                   call(at("Zudavod/Again.wav"), "s1", R"(["seg-002.wav","seg-000.wav"])")});
  ASSERT_EQ(r.size(), 2u);
  const std::string data = a + b.substr(0, 1600) + c + "\x05\x06";
  const std::string wav = read("Zudavod/Quick note.wav");
  // 3200 + 1600 + 800 + 2 makes 5602 data bytes behind a single new 44-byte header, 5646 in all.
  // The segments' own headers must not end up among the samples.
  EXPECT_EQ(wav, header(16000, static_cast<uint32_t>(data.size())) + data);
  // The expected revision is computed from the file just read back, so the reply has to describe
  // the bytes that are really in the Vault.
  EXPECT_EQ(r[0], R"({"ok":{"revision":")" + vault_capabilities::format_sha256_revision(wav) +
                      R"(","created":true,"size":)" + std::to_string(wav.size()) + "}}");
  // 800 bytes of seg-002 and 3200 of seg-000 give 4000; that this equals the length seg-002
  // falsely declares is a coincidence.
  EXPECT_EQ(read("Zudavod/Again.wav"), header(16000, 4000) + c + a);
  // The session folder is only read.
  EXPECT_EQ(platform::read_file(env, sessions_ + "/s1/seg-000.wav", 1 << 20).value(), header(16000, 3200) + a);
  for (const auto& n : names("Zudavod")) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST_F(SessionArchive, RefusesWhatIsNotTheSessionsOwnRecordingAndWritesNothing) {
  const std::string ok = header(16000, 64) + samples(64, 9);
  segment("seg-000.wav", ok);
  segment("seg-001.wav", header(48000, 64) + samples(64, 9));
  segment("seg-002.wav", header(16000, 64, 2) + samples(64, 9));
  segment("seg-003.wav", header(16000, 64, 1, 8) + samples(64, 9));
  segment("seg-004.wav", header(16000, 64, 1, 16, "RIFX") + samples(64, 9));
  // The cut falls right after the `data` tag, so the four bytes with the data length are missing.
  segment("seg-005.wav", ok.substr(0, 40));
  segment("session.json", "{}");
  ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/outside.wav", ok, true).ok());
  ASSERT_EQ(::symlink((tmp_ + "/outside.wav").c_str(), (sessions_ + "/s1/seg-006.wav").c_str()), 0);
  // Unlike the symbolic link above, a hard link opens as a regular file with good audio; its link
  // count of two sets it apart. That is why the two cases expect different codes.
  ASSERT_EQ(::link((tmp_ + "/outside.wav").c_str(), (sessions_ + "/s1/seg-007.wav").c_str()), 0);
  ASSERT_TRUE(platform::mkdirs(env, tmp_ + "/elsewhere").ok());
  // Three steps up from MinutesSessions lead to tmp_, so this lands in tmp_/elsewhere. With a good
  // segment there, the `linked` case can fail only because its folder is a link.
  segment("seg-000.wav", ok, "../../../elsewhere");
  ASSERT_EQ(::symlink((tmp_ + "/elsewhere").c_str(), (sessions_ + "/linked").c_str()), 0);

  // An empty `path` stands for the usual target in the Vault. `code` is the expected error code,
  // except for the outside target, where it selects a different check below.
  struct Case {
    std::string session, segments, code;
    std::string path = "";
  };
  const std::vector<Case> cases = {
      {"../s1", R"(["seg-000.wav"])", "AUDIO_SESSION_INVALID"},
      {".", R"(["seg-000.wav"])", "AUDIO_SESSION_INVALID"},
      {"s1/x", R"(["seg-000.wav"])", "AUDIO_SESSION_INVALID"},
      {"", R"(["seg-000.wav"])", "AUDIO_SESSION_INVALID"},
      {"s1", R"([])", "AUDIO_SESSION_INVALID"},
      {"s1", R"(["session.json"])", "AUDIO_SESSION_INVALID"},
      {"s1", R"(["../s1/seg-000.wav"])", "AUDIO_SESSION_INVALID"},
      {"s1", R"(["seg-1.wav"])", "AUDIO_SESSION_INVALID"},
      {"s1", R"(["seg-000.wav","seg-001.wav"])", "AUDIO_SEGMENT_INVALID"},  // another rate
      {"s1", R"(["seg-002.wav"])", "AUDIO_SEGMENT_INVALID"},                // stereo
      {"s1", R"(["seg-003.wav"])", "AUDIO_SEGMENT_INVALID"},                // 8-bit
      {"s1", R"(["seg-004.wav"])", "AUDIO_SEGMENT_INVALID"},                // not RIFF
      {"s1", R"(["seg-000.wav","seg-005.wav"])", "AUDIO_SEGMENT_INVALID"},  // shorter than a header
      {"s1", R"(["seg-000.wav","seg-006.wav"])", "AUDIO_SESSION_IO"},       // a link to a file elsewhere
      {"s1", R"(["seg-000.wav","seg-007.wav"])", "AUDIO_SEGMENT_INVALID"},  // a second name
      {"s1", R"(["seg-000.wav","seg-099.wav"])", "AUDIO_SESSION_IO"},       // missing
      {"linked", R"(["seg-000.wav"])", "AUDIO_SESSION_IO"},                 // the folder is a link
      {"nosuch", R"(["seg-000.wav"])", "AUDIO_SESSION_IO"},
      {"s1", R"(["seg-000.wav"])", "VAULT_FILE_OUTSIDE_VAULT", tmp_ + "/outside-vault.wav"},
  };
  std::vector<std::string> lines;
  // Most bad segments follow the good seg-000, so the refusal must also hold when an earlier
  // segment has already passed.
  for (const auto& c : cases) lines.push_back(call(c.path.empty() ? at("Zudavod/x.wav") : c.path, c.session, c.segments));
  auto r = invoke(lines);
  ASSERT_EQ(r.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& c = cases[i].code;
    // Outside the authorized roots the dispatch answers before the body runs.
    if (c == "VAULT_FILE_OUTSIDE_VAULT") {
      EXPECT_NE(r[i].find("outside the authorized Vault roots"), std::string::npos) << r[i];
    } else {
      // rfind at position 0 compares only the start of the reply, so the code is fixed while the
      // message may change.
      EXPECT_EQ(r[i].rfind(R"({"err":{"code":")" + c + R"(",)", 0), 0u) << cases[i].session << " " << cases[i].segments << ": " << r[i];
    }
  }
  // One check covers all the cases: not even the target's folder Zudavod may have been created.
  EXPECT_EQ(names(""), std::vector<std::string>{});
  EXPECT_FALSE(platform::read_file(env, tmp_ + "/outside-vault.wav", 1 << 20).ok());
}

}  // namespace
}  // namespace sv::audio_local
