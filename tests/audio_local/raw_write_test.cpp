/*
 * Checks the raw write, which puts given bytes under a given name in the vault's SARVOKETRA_Audio
 * folder and replaces a file already there. The bytes go to a temporary file that is synced and
 * then renamed over the target, and failures come back as text. The tests use the shared temporary
 * vault and judge by what is on disk afterwards. For the failure cases the environment is wrapped
 * in a FaultEnv, while reading back goes through the plain one.
 */
#include "audio_local/raw_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "audio_local/fixture.hpp"
#include "platform/fault_env.hpp"

namespace sv::audio_local {
namespace {

using testing::AudioVaultTest;

class RawWrite : public AudioVaultTest {};

// Device names are matched without regard to case and only up to the first dot, so nul.tar.gz is
// refused while console.mp3 and COM10.mp3 pass. A superscript two counts as a device digit. Names
// made only of blanks are refused, the wide ideographic space included.
TEST_F(RawWrite, FileNameRules) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"episode.mp3", true}, {"COM10.mp3", true},   {"com0.mp3", true},    {"console.mp3", true},
      {"音声 メモ.wav", true}, {"con.mp3", false},    {"lpt1.wav", false},   {"COM\u00b2", false},
      {"Aux", false},        {"nul.tar.gz", false}, {"a..b.mp3", false},   {".hidden.mp3", false},
      {"name.", false},      {"name ", false},      {"a/b.mp3", false},    {"a\\b.mp3", false},
      {"", false},           {"   ", false},        {"\u3000", false},     {"a:b", false},
      {"a|b", false},        {"a?b", false},        {"a*b", false},        {"a\"b", false},
      {"a<b>", false},       {"a\x01.mp3", false},  {"a\u0085b", false},   {"tab\t.mp3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_audio_filename(c.name), c.ok) << c.name;
}

TEST_F(RawWrite, WritesAndReplaces) {
  auto r = write_audio_file_legacy(env, vault_, "episode.mp3", "first");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(records::to_json(*r), "{\"saved_path\":\"SARVOKETRA_Audio/episode.mp3\",\"abs_path\":\"" +
                                  at("SARVOKETRA_Audio/episode.mp3") + "\",\"bytes_written\":5}");
  // The same folder spelled differently must lead to the same file, which is replaced and not
  // stored a second time.
  r = write_audio_file_legacy(env, vault_ + "/.", "episode.mp3", "second!");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->bytes_written, 7u);
  EXPECT_EQ(read("SARVOKETRA_Audio/episode.mp3"), "second!");
  // One name in the folder also shows that no temporary file stayed behind.
  EXPECT_EQ(names("SARVOKETRA_Audio"), std::vector<std::string>{"episode.mp3"});
}

// The row with both a missing vault and empty bytes reports the bytes, so they are checked before
// the vault is opened.
TEST_F(RawWrite, Refusals) {
  ASSERT_TRUE(platform::write_file_atomic(env, tmp_ + "/file", "x", true).ok());
  struct Case {
    std::string vault, name, bytes, message;
  } cases[] = {
      {"", "a.mp3", "x", "audio_write_to_vault: vault_path 不能为空"},
      {vault_, "con.mp3", "x", "audio_write_to_vault: filename 含非法字符或 Windows 保留名: con.mp3"},
      {tmp_ + "/missing", "a.mp3", "", "audio_write_to_vault: audio_bytes 不能为空"},
      {tmp_ + "/missing", "a.mp3", "x", "audio_write_to_vault: vault 不可用: No such file or directory (os error 2)"},
      {tmp_ + "/file", "a.mp3", "x", "audio_write_to_vault: vault_path 不是目录"},
  };
  for (const auto& c : cases) {
    auto r = write_audio_file_legacy(env, c.vault, c.name, c.bytes);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Two of the rows use the real vault, and neither may leave anything in its audio folder.
  EXPECT_TRUE(names("SARVOKETRA_Audio").empty());
}

// The link leads to a real, writable folder, so the write would succeed if it were followed. The
// refusal rests on where the folder really lies.
TEST_F(RawWrite, AudioFolderThatLeavesTheVaultIsRefused) {
  ASSERT_TRUE(platform::mkdirs(env, tmp_ + "/outside").ok());
  ASSERT_EQ(::symlink((tmp_ + "/outside").c_str(), at("SARVOKETRA_Audio").c_str()), 0);
  auto r = write_audio_file_legacy(env, vault_, "a.mp3", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "audio_write_to_vault: audio 目录逃逸 Vault");
  EXPECT_TRUE(names("../outside").empty());
}

// Fails each step of the replacement in turn. Until the rename the old file is not touched, so it
// must still read "old" whichever step breaks.
TEST_F(RawWrite, FailuresKeepTheOldFileAndRemoveTheTemporaryOne) {
  ASSERT_TRUE(write_audio_file_legacy(env, vault_, "keep.mp3", "old").ok());
  struct Case {
    platform::Op op;
    const char* prefix;
  } cases[] = {
      {platform::Op::Open, "audio_write_to_vault: staging create 失败: "},
      {platform::Op::Write, "audio_write_to_vault: staging write 失败: "},
      {platform::Op::Fsync, "audio_write_to_vault: staging sync 失败: "},
      {platform::Op::Rename, "audio_write_to_vault: atomic replace 失败: "},
  };
  for (const auto& c : cases) {
    platform::FaultEnv fenv(env);
    // Tied to the temporary file's name, so operations on other paths work as usual and the error
    // comes from the intended step.
    fenv.inject_path(c.op, ENOSPC, ".audio-write-");
    auto r = write_audio_file_legacy(fenv, vault_, "keep.mp3", "new bytes");
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_EQ(read("SARVOKETRA_Audio/keep.mp3"), "old");
    // When the open fails there is nothing to remove; after the other three faults the temporary
    // file existed and must have been deleted.
    EXPECT_EQ(names("SARVOKETRA_Audio"), std::vector<std::string>{"keep.mp3"});
  }
}

}  // namespace
}  // namespace sv::audio_local
