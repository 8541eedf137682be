// A temporary Vault for the audio tests, a Base64 encoder and request builders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_local/args.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace sv::audio_local::testing {

// Takes three bytes as 24 bits and writes them as four 6-bit letters; "Man" is 0x4D616E and
// becomes TWFu. An empty input gives an empty string.
inline std::string base64(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the casts a byte of 0x80 or more could be negative, and its sign bits would
    // overwrite its neighbours.
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One byte left over fills two letters: M is 0x4D0000, which gives 19 (T) and 16 (Q), so TQ==.
  // The unused low bits are zero, as a strict decoder demands.
  if (in.size() - i == 1) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// One MPEG-1 layer III frame header and some padding.
inline std::string mp3_bytes(size_t n = 64) {
  // The literal has no zero byte, so all four header bytes are taken. The resize below never goes
  // under 4, which keeps the header whole for any n.
  std::string s = "\xff\xfb\x90\x64";
  s.resize(std::max<size_t>(n, 4), '\0');
  return s;
}

// Describes its own bytes correctly, so a test can spoil a single field and know which check
// answers.
inline SaveAudioRequest mp3_request(const std::string& title, const std::string& policy = "create_unique",
                                    const std::string& bytes = mp3_bytes()) {
  SaveAudioRequest r;
  r.source = EncodedAudio{base64(bytes), "mp3", "audio/mpeg", bytes.size()};
  r.display_title = title;
  r.conflict_policy = policy;
  r.vault_context = SaveAudioVaultContext{"master", "public"};
  return r;
}

// The sample text is passed on unchecked. For a valid request its length must be a multiple of two
// bytes times the channel count.
inline SaveAudioRequest pcm_request(const std::string& title, const std::string& samples, uint16_t channels,
                                    uint32_t rate = 16000) {
  SaveAudioRequest r;
  r.source = PcmAudio{base64(samples), "pcm_s16le", rate, channels, 16, samples.size()};
  r.display_title = title;
  r.conflict_policy = "fail";
  r.vault_context = SaveAudioVaultContext{"master", "public"};
  return r;
}

// Gives each test an empty vault one level below a temporary folder, which leaves room beside the
// vault for outside files and link targets.
class AudioVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = folder_.path();
    ASSERT_FALSE(tmp_.empty());
    vault_ = tmp_ + "/Vault";
    ASSERT_TRUE(platform::mkdirs(env, vault_).ok());
  }

  // Joins plain text without cleaning it, so "../outside" reaches a folder next to the vault.
  std::string at(const std::string& rel) const { return vault_ + "/" + rel; }
  std::string read(const std::string& rel) const {
    auto r = platform::read_file(env, at(rel), 1u << 30);
    return r ? *r : std::string("<missing>");
  }
  // Gives an empty list both for an empty folder and for one that can't be opened.
  std::vector<std::string> names(const std::string& rel) const {
    std::vector<std::string> out;
    platform::OpenFlags f;
    f.directory = true;
    auto fd = env.open(platform::kCwd, at(rel), f);
    if (!fd) return out;
    auto entries = env.list_dir(fd->get());
    if (entries) {
      for (auto& e : *entries) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::Env& env = platform::default_env();
  testing_support::CanonicalTempDir folder_{"audio-test-"};
  std::string tmp_, vault_;
};

}  // namespace sv::audio_local::testing
