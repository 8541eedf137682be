// The audio commands through the headless host: the private-folder roots gate of
// the assistant's save, its request reader and capability errors, and the raw
// write's byte-array reader.
#include <gtest/gtest.h>

#include "audio_local/fixture.hpp"
#include "support/invoke_host.hpp"

namespace sv::audio_local {
namespace {

using testing::AudioVaultTest;
using testing::base64;
using testing::mp3_bytes;

// Each helper returns one JSON command line, and invoke sends a list of them to the host. The
// order of the list matters, because a later command can depend on what an earlier one set up.
class AudioCommands : public AudioVaultTest {
 protected:
  // The reply at index i belongs to line i. All lines share one run, so the private-folder roots
  // stay bound from one command to the next. The data folder lies in the test's own temporary
  // folder.
  std::vector<std::string> invoke(const std::vector<std::string>& lines) {
    testing_support::InvokeOptions opts;
    opts.authorize = {vault_};
    opts.data_home = tmp_ + "/xdg";
    return testing_support::run_invoke(lines, opts, tmp_);
  }
  // args is pasted in unchanged and must already be valid JSON.
  std::string call(const std::string& cmd, const std::string& args) const {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + "}";
  }
  // source_extra lands directly after byte_length inside the source object, so it has to start
  // with a comma. The title is not escaped. The fixed byte_length of 64 matches the default size
  // of mp3_bytes and must change with it.
  std::string save(const std::string& source_extra = "", const std::string& title = "My talk") const {
    return call("vault_save_audio_for_ai",
                R"({"vaultPath":")" + vault_ + R"(","request":{"source":{"kind":"encoded_audio","audio_base64":")" +
                    base64(mp3_bytes()) + R"(","format":"mp3","mime_type":"audio/mpeg","byte_length":64)" +
                    source_extra + R"(},"display_title":")" + title +
                    R"(","conflict_policy":"create_unique","vault_context":{"namespace":"master","sovereignty_scope":"public"}}})");
  }
  std::string bind_roots() const {
    return call("cfp_begin_sanctum_rebind", R"({"vaultPath":")" + vault_ + R"("})");
  }
  // Meant to follow a single bind_roots in the same run, which is why the generation is fixed at
  // 1.
  std::string refresh_roots() const {
    return call("cfp_refresh_sanctum_roots", R"({"vaultPath":")" + vault_ + R"(","generation":1})");
  }
};

// The same save is tried in three states: before binding, after binding but before the refresh,
// and after the refresh. Only the last succeeds, so binding alone does not open the gate.
TEST_F(AudioCommands, SaveWaitsForThePrivateFolderRoots) {
  auto r = invoke({save(), bind_roots(), save(), refresh_roots(), save(), save(R"(,"duration_ms":5)")});
  ASSERT_EQ(r.size(), 6u);
  const std::string not_ready =
      R"({"err":{"error_code":"SovereignDataViolation","message":"Private-folder registry is not ready for the active Vault."}})";
  EXPECT_EQ(r[0], not_ready);
  EXPECT_EQ(r[2], not_ready);
  EXPECT_EQ(r[3].rfind(R"({"ok":)", 0), 0u) << r[3];
  EXPECT_EQ(r[4].rfind(R"({"ok":{"saved_path":"SARVOKETRA_Audio/My-talk.mp3","filename":"My-talk.mp3",)", 0), 0u)
      << r[4];
  // An unknown field is an argument error, sent as plain text and not as an object with an error
  // code.
  EXPECT_EQ(r[5].rfind(R"({"err":"invalid args `request` for command `vault_save_audio_for_ai`: unknown field `duration_ms`)", 0),
            0u)
      << r[5];
  EXPECT_EQ(read("SARVOKETRA_Audio/My-talk.mp3"), mp3_bytes());
}

// The roots are bound and refreshed first; otherwise the gate would answer before the title is
// looked at.
TEST_F(AudioCommands, SaveRefusalsAreCapabilityErrors) {
  auto r = invoke({bind_roots(), refresh_roots(), save("", "***")});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2], R"({"err":{"error_code":"InvalidRequest","message":"display_title cannot produce a safe filename."}})");
}

// No roots are bound here, so the raw write does not wait for them. 255 is the largest value a
// byte can hold, and 256 makes the whole argument invalid.
TEST_F(AudioCommands, RawWriteReadsBytes) {
  auto r = invoke({call("audio_write_to_vault", R"({"vaultPath":")" + vault_ + R"(","filename":"episode.mp3","audioBytes":[1,2,255]})"),
                   call("audio_write_to_vault", R"({"vaultPath":")" + vault_ + R"(","filename":"episode.mp3","audioBytes":[1,2,256]})"),
                   call("audio_write_to_vault", R"({"vaultPath":")" + vault_ + R"(","filename":"episode.mp3","audioBytes":[]})")});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], R"({"ok":{"saved_path":"SARVOKETRA_Audio/episode.mp3","abs_path":")" + at("SARVOKETRA_Audio/episode.mp3") +
                      R"(","bytes_written":3}})");
  // Read after all three commands have run, so it also shows that the two refused writes left the
  // first file as it was.
  EXPECT_EQ(read("SARVOKETRA_Audio/episode.mp3"), "\x01\x02\xff");
  EXPECT_EQ(r[1].rfind(R"({"err":"invalid args `audioBytes` for command `audio_write_to_vault`: invalid value)", 0), 0u) << r[1];
  EXPECT_EQ(r[2], R"({"err":"audio_write_to_vault: audio_bytes 不能为空"})");
}

}  // namespace
}  // namespace sv::audio_local
