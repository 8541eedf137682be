/*
 * Exercises save_audio_to_vault from request to published file: namespace and policy, title,
 * source, vault root and private roots are checked, then the bytes are staged, read back, verified
 * and renamed into SARVOKETRA_Audio. Requests come from the fixture's builders and are spoiled one
 * part at a time. A refusal carries an error code and a fixed message, and tests compare the text
 * exactly, so rewording a message means changing it here too. Most tests finish by listing the
 * folder to prove that no file was left over or published by mistake.
 */
#include "audio_local/save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audio_local/fixture.hpp"
#include "audio_local/payload.hpp"
#include "platform/fault_env.hpp"
#include "platform/sha256.hpp"

namespace sv::audio_local {
namespace {

using testing::AudioVaultTest;
using testing::base64;
using testing::mp3_bytes;
using testing::mp3_request;
using testing::pcm_request;

class AudioSave : public AudioVaultTest {
 protected:
  // Passes the test vault for both path arguments. roots lists private folders, and a null with
  // means the fixture's own environment; fault tests hand in a wrapped one.
  Result<SaveAudioResult, CapabilityError> save(const SaveAudioRequest& r, std::vector<std::string> roots = {},
                                                platform::Env* with = nullptr) {
    return save_audio_to_vault(with ? *with : env, r, vault_, vault_, roots);
  }
  // Uses no private roots and the plain environment. Its ASSERT leaves only this helper, so a
  // calling test or loop continues with its next step.
  void expect_refusal(const SaveAudioRequest& r, const char* code, const char* message) {
    auto s = save(r);
    ASSERT_FALSE(s.ok()) << message;
    EXPECT_EQ(s.error().error_code, code) << message;
    EXPECT_EQ(s.error().message, message);
  }
};

// The result repeats what was decided on the way: the cleaned name, the size and hash of the
// bytes, and how a name clash was settled. The stored file must equal the decoded input exactly.
TEST_F(AudioSave, SavesMp3UnderItsTitle) {
  auto s = save(mp3_request("  My talk: part 1/2  "));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(records::to_json(*s), "{\"saved_path\":\"SARVOKETRA_Audio/My-talk-part-1-2.mp3\",\"filename\":\"My-talk-part-1-2.mp3\","
                              "\"format\":\"mp3\",\"mime_type\":\"audio/mpeg\",\"bytes_written\":64,\"sha256\":\"" +
                                  platform::sha256_hex(mp3_bytes()) +
                                  "\",\"conflict_resolution\":\"created_requested_name\",\"namespace\":\"master\","
                                  "\"egress_policy\":\"local_only\",\"index_reconciled\":false}");
  EXPECT_EQ(read("SARVOKETRA_Audio/My-talk-part-1-2.mp3"), mp3_bytes());
  EXPECT_EQ(names("SARVOKETRA_Audio"), std::vector<std::string>{"My-talk-part-1-2.mp3"});
}

// 4000 bytes of samples plus a 44-byte header make 4044. Size and hash describe the finished WAV,
// not the samples that were sent. The title is a reserved device name, hence the underscore.
TEST_F(AudioSave, PcmBecomesWav) {
  auto s = save(pcm_request("con", std::string(4000, '\x01'), 2));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->filename, "_con.wav");
  EXPECT_EQ(s->format, "wav");
  EXPECT_EQ(s->mime_type, "audio/wav");
  EXPECT_EQ(s->bytes_written, 4044u);
  std::string stored = read("SARVOKETRA_Audio/_con.wav");
  EXPECT_EQ(stored.size(), 4044u);
  EXPECT_EQ(s->sha256, platform::sha256_hex(stored));
  EXPECT_TRUE(is_valid_wav(stored));
}

// The first file keeps the plain name and the second gets -2, so there is no -1. Under the fail
// policy the same title is refused and the folder stays as it was.
TEST_F(AudioSave, ConflictPolicies) {
  ASSERT_TRUE(save(mp3_request("talk")).ok());
  auto second = save(mp3_request("talk"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->filename, "talk-2.mp3");
  EXPECT_EQ(second->conflict_resolution, "created_unique_name");
  expect_refusal(mp3_request("talk", "fail"), "InvalidRequest", "An audio file with the requested title already exists.");
  EXPECT_EQ(names("SARVOKETRA_Audio"), (std::vector<std::string>{"talk-2.mp3", "talk.mp3"}));
}

TEST_F(AudioSave, LinkAtTheNameIsRefusedEvenUnderCreateUnique) {
  ASSERT_TRUE(platform::mkdirs(env, at("SARVOKETRA_Audio")).ok());
  // The target of the link is never created. A check that followed the link would find nothing and
  // take the name as free, so the link itself has to be noticed. It is refused outright instead of
  // moving on to talk-2.mp3.
  ASSERT_EQ(::symlink((tmp_ + "/elsewhere.mp3").c_str(), at("SARVOKETRA_Audio/talk.mp3").c_str()), 0);
  expect_refusal(mp3_request("talk"), "SovereignDataViolation", "A symbolic link occupies the requested audio filename.");
  EXPECT_EQ(names("SARVOKETRA_Audio"), std::vector<std::string>{"talk.mp3"});
}

// Fills t.mp3 and t-2 to t-9999, which makes 9999 files. The next save takes t-10000, the last
// number tried, and the one after that fails instead of searching on.
TEST_F(AudioSave, TenThousandNamesThenNoMore) {
  ASSERT_TRUE(platform::mkdirs(env, at("SARVOKETRA_Audio")).ok());
  // Creates empty files directly, which is far quicker than thousands of full saves; only their
  // names matter.
  auto touch = [&](const std::string& name) {
    int fd = ::open(at("SARVOKETRA_Audio/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  touch("t.mp3");
  for (int n = 2; n <= 9999; ++n) touch("t-" + std::to_string(n) + ".mp3");
  auto last = save(mp3_request("t"));
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(last->filename, "t-10000.mp3");
  expect_refusal(mp3_request("t"), "AdapterError", "No unique audio filename was available.");
  EXPECT_EQ(names("SARVOKETRA_Audio").size(), 10000u);  // no staging file left behind
}

TEST_F(AudioSave, RequestRefusals) {
  auto r = mp3_request("x");
  r.vault_context.namespace_ = "sanctum";
  // Two faults at once show the order of the checks: the answer names the namespace, not the empty
  // title.
  r.display_title = "";  // the namespace is checked first
  expect_refusal(r, "SovereignDataViolation", "Managed audio storage is available only in the public master Vault namespace.");
  r = mp3_request("x", "overwrite");
  expect_refusal(r, "InvalidRequest", "conflict_policy must be create_unique or fail.");
  expect_refusal(mp3_request("***"), "InvalidRequest", "display_title cannot produce a safe filename.");

  // 16777216 bytes need at most 22369624 Base64 characters, and the long row has one group of four
  // more. Rows about format and type carry "x" with a correct length, so they get past decoding
  // and are answered before the content is examined. In the alignment rows a mono frame is 2
  // bytes, so 3 do not fit, and a stereo frame is 4, so 6 do not.
  struct Case {
    const char* message;
    SaveAudioSource source;
  } cases[] = {
      {"Decoded audio must be between 1 and 16777216 bytes.", EncodedAudio{"", "mp3", "audio/mpeg", 0}},
      {"Decoded audio must be between 1 and 16777216 bytes.", EncodedAudio{"", "mp3", "audio/mpeg", 16777217}},
      {"Base64 audio exceeds the inline transport limit.", EncodedAudio{"", "mp3", "audio/mpeg", 1}},
      {"Base64 audio exceeds the inline transport limit.",
       EncodedAudio{std::string(22369628, 'A'), "mp3", "audio/mpeg", 1}},
      {"audio_base64 is not strict standard Base64.", EncodedAudio{"/w", "mp3", "audio/mpeg", 1}},
      {"audio_base64 is not strict standard Base64.", EncodedAudio{"/+8=\n/+8=", "mp3", "audio/mpeg", 4}},
      {"Decoded audio length does not match byte_length.", EncodedAudio{base64(mp3_bytes()), "mp3", "audio/mpeg", 63}},
      {"Encoded audio format must be mp3 or wav.", EncodedAudio{base64("x"), "ogg", "audio/ogg", 1}},
      {"Audio format and mime_type do not agree.", EncodedAudio{base64("x"), "mp3", "audio/wav", 1}},
      {"The decoded payload is not a valid MP3 stream.", EncodedAudio{base64(std::string(40, 'x')), "mp3", "audio/mpeg", 40}},
      {"The decoded payload is not a valid WAV container.", EncodedAudio{base64(mp3_bytes()), "wav", "audio/wav", 64}},
      {"PCM input must be little-endian signed 16-bit samples.", PcmAudio{base64("ab"), "pcm_s24le", 16000, 1, 16, 2}},
      {"PCM input must be little-endian signed 16-bit samples.", PcmAudio{base64("ab"), "pcm_s16le", 16000, 1, 8, 2}},
      {"PCM sample rate or channel count is outside the supported range.", PcmAudio{base64("ab"), "pcm_s16le", 7999, 1, 16, 2}},
      {"PCM sample rate or channel count is outside the supported range.", PcmAudio{base64("ab"), "pcm_s16le", 192001, 1, 16, 2}},
      {"PCM sample rate or channel count is outside the supported range.", PcmAudio{base64("ab"), "pcm_s16le", 16000, 9, 16, 2}},
      {"PCM sample rate or channel count is outside the supported range.", PcmAudio{base64("ab"), "pcm_s16le", 16000, 0, 16, 2}},
      {"PCM byte length is not aligned to complete sample frames.", PcmAudio{base64("abc"), "pcm_s16le", 16000, 1, 16, 3}},
      {"PCM byte length is not aligned to complete sample frames.", PcmAudio{base64("abcdef"), "pcm_s16le", 16000, 2, 16, 6}},
  };
  for (const auto& c : cases) {
    // Starts from a good request each time and swaps only the source, so no earlier fault carries
    // over into the next row.
    SaveAudioRequest req = mp3_request("x");
    req.source = c.source;
    expect_refusal(req, "InvalidRequest", c.message);
  }
  EXPECT_TRUE(names("SARVOKETRA_Audio").empty());  // nothing touched the disk
}

// A private root that is the vault itself or the audio folder blocks the save, since the file
// would land inside it. A private folder elsewhere in the vault does not matter.
TEST_F(AudioSave, PrivateVaultRootRefusesEverySave) {
  auto s = save(mp3_request("x"), {vault_});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "The managed audio directory belongs to a private Vault boundary.");
  s = save(mp3_request("x"), {vault_ + "/SARVOKETRA_Audio"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().error_code, "SovereignDataViolation");
  EXPECT_TRUE(save(mp3_request("x"), {vault_ + "/Private"}).ok());
}

// A link is refused even though it leads to a real folder, and a plain file in that place gets the
// same answer.
TEST_F(AudioSave, ManagedFolderMustBeARealFolderInsideTheVault) {
  ASSERT_TRUE(platform::mkdirs(env, tmp_ + "/elsewhere").ok());
  ASSERT_EQ(::symlink((tmp_ + "/elsewhere").c_str(), at("SARVOKETRA_Audio").c_str()), 0);
  expect_refusal(mp3_request("x"), "SovereignDataViolation", "The managed audio path is not a trusted directory.");
  // unlink removes the link and not the folder behind it, which the last line of the test still
  // needs.
  ASSERT_EQ(::unlink(at("SARVOKETRA_Audio").c_str()), 0);
  ASSERT_TRUE(platform::write_file_atomic(env, at("SARVOKETRA_Audio"), "file", true).ok());
  expect_refusal(mp3_request("x"), "SovereignDataViolation", "The managed audio path is not a trusted directory.");
  EXPECT_TRUE(names("../elsewhere").empty());
}

// Three different messages separate an empty root, a path that does not exist and a path that is a
// file, so a caller can tell them apart.
TEST_F(AudioSave, VaultRootChecks) {
  auto r = mp3_request("x");
  auto s = save_audio_to_vault(env, r, "", "", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "The trusted active Vault root is missing.");
  s = save_audio_to_vault(env, r, tmp_ + "/missing", tmp_ + "/missing", {});
  EXPECT_EQ(s.error().message, "The active Vault is unavailable.");
  ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/file", "x", true).ok());
  s = save_audio_to_vault(env, r, tmp_ + "/file", tmp_ + "/file", {});
  EXPECT_EQ(s.error().message, "The active Vault root is not a directory.");
}

// The rows follow the order of the work: create, write, sync, read back, rename. The read row
// shows that the staged file is checked before it gets its final name. Only the write and sync
// errors pass on the system's own text.
TEST_F(AudioSave, FailedStagingOrPublicationLeavesNothingBehind) {
  struct Case {
    platform::Op op;
    const char* substring;
    const char* message;
  } cases[] = {
      {platform::Op::Open, ".sarvoketra-audio-", "Audio staging file could not be created."},
      {platform::Op::Write, ".sarvoketra-audio-", "Audio staging write failed: Input/output error (os error 5)"},
      {platform::Op::Fsync, ".sarvoketra-audio-", "Audio staging write failed: Input/output error (os error 5)"},
      {platform::Op::Read, ".sarvoketra-audio-", "Saved audio could not be verified."},
      {platform::Op::Rename, ".sarvoketra-audio-", "The verified audio file could not be published."},
  };
  // Made beforehand so that the empty listing below means the staging file was removed, not that
  // the folder never came into being.
  ASSERT_TRUE(platform::mkdirs(env, at("SARVOKETRA_Audio")).ok());
  for (const auto& c : cases) {
    platform::FaultEnv fenv(env);
    // Matches the staging name only, so opening the vault and its folders still works and each
    // fault strikes the step it is meant for.
    fenv.inject_path(c.op, EIO, c.substring, 0, -1);
    auto s = save(mp3_request("x"), {}, &fenv);
    ASSERT_FALSE(s.ok()) << c.message;
    EXPECT_EQ(s.error().error_code, "AdapterError");
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_TRUE(names("SARVOKETRA_Audio").empty()) << c.message;
  }
}

}  // namespace
}  // namespace sv::audio_local
