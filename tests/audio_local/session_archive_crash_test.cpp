// Crash safety of a session's archive: a child process merging a session into
// the Vault is killed with SIGKILL at each step of the WAV's staging and
// publication; afterwards the Vault holds no WAV or the whole one (never a part
// under its name), the session's segments are untouched, and the next archive
// writes the whole WAV.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "audio_local/fixture.hpp"
#include "audio_local/session_archive.hpp"
#include "platform/fault_env.hpp"
#include "vault_capabilities/mutation.hpp"

namespace sv::audio_local {
namespace {

using testing::AudioVaultTest;

std::string wav(uint32_t data_bytes, char seed) {
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  std::string h = "RIFF" + le32(36 + data_bytes) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) +
                  le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(data_bytes);
  for (uint32_t i = 0; i < data_bytes; ++i) h += static_cast<char>(seed + i * 3);
  return h;
}

class SessionArchiveCrash : public AudioVaultTest {};

TEST_F(SessionArchiveCrash, KilledAtEveryStepLeavesNoWavOrTheWholeOneAndTheSegments) {
  const std::string_view points[] = {vault_capabilities::kFaultStagedCreated, vault_capabilities::kFaultMidWrite,
                                     vault_capabilities::kFaultStagedSynced, vault_capabilities::kFaultRenamed,
                                     vault_capabilities::kFaultFolderSynced};
  const std::string data_dir = tmp_ + "/data";
  const std::string folder = data_dir + "/MinutesSessions/s1";
  ASSERT_TRUE(platform::mkdirs(env, folder).ok());
  const std::vector<std::string> segs = {"seg-000.wav", "seg-001.wav"};
  const std::string a = wav(64000, 1), b = wav(3000, 2);
  ASSERT_TRUE(platform::write_file_atomic(env, folder + "/" + segs[0], a, true).ok());
  ASSERT_TRUE(platform::write_file_atomic(env, folder + "/" + segs[1], b, true).ok());
  const std::string whole = wav(67000, 0).substr(0, 44) + a.substr(44) + b.substr(44);
  auto root = env.realpath(vault_);
  ASSERT_TRUE(root.ok());
  const vault_capabilities::VaultFileLocation at{*root, "Zudavod/Meeting.wav"};

  for (std::string_view point : points) {
    SCOPED_TRACE("killed at " + std::string(point));
    (void)platform::remove_tree(env, vault_ + "/Zudavod");
    const bool published = point == vault_capabilities::kFaultRenamed || point == vault_capabilities::kFaultFolderSynced;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static platform::FaultEnv crash(platform::default_env());
      crash.kill_at(std::string(point));
      auto r = archive_session(crash, data_dir, "s1", segs, at);
      ::_exit(r ? 3 : 4);  // reaching here means the point was never hit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    std::vector<std::string> visible;
    for (const auto& n : names("Zudavod")) {
      if (n.front() != '.') visible.push_back(n);
    }
    EXPECT_EQ(visible, published ? std::vector<std::string>{"Meeting.wav"} : std::vector<std::string>{});
    if (published) {
      EXPECT_EQ(read("Zudavod/Meeting.wav"), whole);
    }
    EXPECT_EQ(platform::read_file(env, folder + "/" + segs[0], 1 << 20).value(), a);
    EXPECT_EQ(platform::read_file(env, folder + "/" + segs[1], 1 << 20).value(), b);

    // The session is archived again over whatever the crash left.
    auto again = archive_session(env, data_dir, "s1", segs, at);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(read("Zudavod/Meeting.wav"), whole);
  }
}

}  // namespace
}  // namespace sv::audio_local
