/*
 * Feeds hand-built bytes and titles to the payload helpers and checks what they accept and
 * produce: strict Base64 decoding, recognition of MP3 and WAV data, wrapping of PCM samples and
 * file stems made from titles. Nearly all of it is tables, where a row holds an input and its
 * expected answer. Small builders assemble headers and chunks, so a row can damage one property at
 * a time. Output of pcm_to_wav is also fed to is_valid_wav, which keeps writer and checker in
 * agreement. Nothing here touches the disk.
 */
#include "audio_local/payload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sv::audio_local {
namespace {

// Takes integers so that zeros and values above 0x7f can be written plainly; a string literal
// would stop at the first zero.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A minimal valid PCM WAV of `data_bytes` zero samples.
std::string wav(size_t data_bytes = 4) { return *pcm_to_wav(std::string(data_bytes, '\0'), 16000, 1); }

std::string frame() { return bytes({0xff, 0xfb, 0x90, 0x64}); }  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz

// An ID3v2 tag: a ten-byte header, then the body. The size uses seven bits in each of four bytes
// and leaves out the header, so a body of 20 is written as 0, 0, 0, 20 and the tag is 30 bytes
// long. The body must stay below 2^28 bytes.
std::string id3(size_t body) {
  std::string t = "ID3" + bytes({4, 0, 0});
  t += static_cast<char>((body >> 21) & 0x7f);
  t += static_cast<char>((body >> 14) & 0x7f);
  t += static_cast<char>((body >> 7) & 0x7f);
  t += static_cast<char>(body & 0x7f);
  return t + std::string(body, '\0');
}

// In QQ== the second letter is 16, binary 010000, and its four spare bits are zero. In QR== it is
// 17, so a spare bit is set and the text is refused although it would yield the same byte. Padding
// in the middle, line breaks, the URL alphabet and empty text are refused too.
TEST(AudioBase64, StrictStandardOnly) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"TWFu", "Man"},     {"TWE=", "Ma"},    {"TQ==", "M"},      {"QQ==", "A"},
      {"QR==", nullptr},   {"TWF", nullptr},  {"TQ", nullptr},    {"TQ=", nullptr},
      {"TQ===", nullptr},  {"=TQ=", nullptr}, {"TW=u", nullptr},  {"TW\nFu", nullptr},
      {"TW Fu", nullptr},  {"TWF-", nullptr}, {"TWF_", nullptr},  {"", nullptr},
      {"++//", "\xfb\xef\xff"}, {"A===", nullptr}, {"TWFuTWE=", "ManMa"}, {"TWE=TWFu", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.decoded) << c.text;
    }
  }
}

// The four header bytes must lie wholly within the first 4096 bytes searched: after 4092 bytes of
// junk the frame ends at 4096 and is found, after 4093 it ends at 4097 and is not. A malformed tag
// is refused even when a good frame follows it.
TEST(AudioSniffers, Mp3) {
  // The broken headers each change one field of the good frame. 0xeb has version bits 01, 0xf9 has
  // layer bits 00, 0x00 and 0xf0 are bitrate indexes 0 and 15, 0x9c holds rate index 3, and 0xdb
  // lacks one of the eleven sync bits.
  struct Case {
    const char* what;
    std::string data;
    bool mp3;
  } cases[] = {
      {"bare frame", frame(), true},
      {"three bytes", frame().substr(0, 3), false},
      {"frame after junk", std::string(100, 'x') + frame(), true},
      {"frame beyond 4096", std::string(4093, 'x') + frame(), false},
      {"frame ending at 4096", std::string(4092, 'x') + frame(), true},
      {"tag then frame", id3(20) + frame(), true},
      {"tag then 5000 zeros", id3(20) + std::string(5000, '\0') + frame(), false},
      {"tag as long as the data", id3(20), false},
      {"short tag", "ID3" + bytes({4, 0, 0, 0, 0}), false},
      {"tag size top bit", "ID3" + bytes({4, 0, 0, 0x80, 0, 0, 0}) + frame(), false},
      {"reserved version", bytes({0xff, 0xeb, 0x90, 0x64}), false},
      {"layer zero", bytes({0xff, 0xf9, 0x90, 0x64}), false},
      {"free bitrate", bytes({0xff, 0xfb, 0x00, 0x64}), false},
      {"bad bitrate", bytes({0xff, 0xfb, 0xf0, 0x64}), false},
      {"reserved rate", bytes({0xff, 0xfb, 0x9c, 0x64}), false},
      {"sync too short", bytes({0xff, 0xdb, 0x90, 0x64}), false},
      {"wav", wav(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_mp3(c.data), c.mp3) << c.what;
}

// A chunk is a four-character id, a little-endian size and the body, padded to an even length. The
// pad byte is not counted: "abc" has size 3 but takes 12 bytes in all.
std::string chunk(const std::string& id, const std::string& body) {
  std::string out = id;
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += body;
  if (body.size() % 2) out += '\0';
  return out;
}

// Tag, channels and align fill only a low byte and rate two bytes, so they must stay within 255
// and 65535. The byte rate is left at zero, and rows built this way still pass, so the checker
// does not depend on it.
std::string fmt_body(int tag, int channels, int rate, int align) {
  return bytes({tag, 0, channels, 0, rate & 0xff, (rate >> 8) & 0xff, 0, 0, 0, 0, 0, 0, align, 0, 16, 0});
}

// The size covers the word WAVE and the chunks, not the first eight bytes. For fmt (24 bytes) and
// data (16) it is 44 in a file of 52; size_adjust makes it wrong on purpose.
std::string riff(const std::string& chunks, int size_adjust = 0) {
  std::string out = "RIFF";
  uint32_t n = static_cast<uint32_t>(chunks.size() + 4 + size_adjust);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out + "WAVE" + chunks;
}

// Chunks may come in either order, and a later chunk replaces an earlier one with the same id: a
// second, empty data chunk spoils a good file, while a second, good fmt rescues a bad one. A
// declared size below the real one is accepted, one above is not.
TEST(AudioSniffers, Wav) {
  std::string fmt = chunk("fmt ", fmt_body(1, 1, 16000, 2));
  std::string data = chunk("data", std::string(8, '\1'));
  struct Case {
    const char* what;
    std::string data;
    bool wav;
  } cases[] = {
      {"pcm", riff(fmt + data), true},
      {"float", riff(chunk("fmt ", fmt_body(3, 2, 48000, 8)) + data), true},
      {"made here", wav(), true},
      {"list chunk with odd size before data", riff(fmt + chunk("LIST", "abc") + data), true},
      {"data before fmt", riff(data + fmt), true},
      {"43 bytes", riff(fmt + data).substr(0, 43), false},
      {"not RIFF", "RIFX" + riff(fmt + data).substr(4), false},
      {"not WAVE", riff(fmt + data).replace(8, 4, "AVI "), false},
      {"riff size beyond the data", riff(fmt + data, 1), false},
      {"riff size smaller is fine", riff(fmt + data, -10), true},
      {"chunk past the end", riff(fmt + data).substr(0, riff(fmt + data).size() - 1), false},
      {"short fmt", riff(chunk("fmt ", fmt_body(1, 1, 16000, 2).substr(0, 14)) + data), false},
      {"adpcm", riff(chunk("fmt ", fmt_body(2, 1, 16000, 2)) + data), false},
      {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 16000, 2)) + data), false},
      {"no rate", riff(chunk("fmt ", fmt_body(1, 1, 0, 2)) + data), false},
      {"no alignment", riff(chunk("fmt ", fmt_body(1, 1, 16000, 0)) + data), false},
      {"empty data", riff(fmt + chunk("data", "") + std::string(16, 'x')), false},
      {"later empty data replaces", riff(fmt + data + chunk("data", "")), false},
      {"later good fmt replaces", riff(chunk("fmt ", fmt_body(2, 1, 1, 1)) + fmt + data), true},
      {"no data", riff(fmt + chunk("junk", std::string(20, 'j'))), false},
      {"mp3", frame() + std::string(60, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_wav(c.data), c.wav) << c.what;
}

TEST(AudioPcm, WrapsTwoChannelsAt16kHz) {
  auto w = pcm_to_wav(std::string(4000, '\x05'), 16000, 2);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->size(), 4044u);
  // Goes byte by byte through unsigned char, so the result depends neither on the byte order of
  // the machine nor on the sign of char.
  auto u32 = [&](size_t off) {
    return static_cast<uint32_t>(static_cast<unsigned char>((*w)[off])) |
           static_cast<uint32_t>(static_cast<unsigned char>((*w)[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>((*w)[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>((*w)[off + 3])) << 24;
  };
  EXPECT_EQ(w->substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight-byte head: 4044 - 8 = 4036.
  EXPECT_EQ(u32(4), 4036u);
  EXPECT_EQ(w->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  // One 32-bit read covers two 16-bit fields, the first in the low half: format 1, then 2
  // channels. Offset 32 below is split the same way.
  EXPECT_EQ(u32(20) & 0xffff, 1u);
  EXPECT_EQ(u32(20) >> 16, 2u);
  EXPECT_EQ(u32(24), 16000u);
  // 16000 frames a second times 2 channels times 2 bytes is 64000, and one frame takes 4 bytes.
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u32(32) & 0xffff, 4u);
  EXPECT_EQ(u32(32) >> 16, 16u);
  EXPECT_EQ(w->substr(36, 4), "data");
  EXPECT_EQ(u32(40), 4000u);
  EXPECT_TRUE(is_valid_wav(*w));
}

// A replaced character adds a hyphen only when the stem does not already end in one, while a typed
// hyphen is kept. So the colon and space in "talk: part" give one hyphen, but "a - b" gives two.
// Titles may have 120 characters and stems are cut near 96: 120 letters become 96, while a hyphen
// from a replaced space can bring the stem to 97. Dots at either end are removed after the cut.
TEST(AudioTitleStem, Cases) {
  struct Case {
    std::string title;
    std::string stem;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {"  My talk: part 1/2  ", "My-talk-part-1-2", nullptr},
      {"***", "", "display_title cannot produce a safe filename."},
      {"...x...", "x", nullptr},
      {"con", "_con", nullptr},
      {"CoM7", "_CoM7", nullptr},
      {"con.x", "con.x", nullptr},
      {"COM10", "COM10", nullptr},
      {"a - b", "a--b", nullptr},  // the hyphen is kept, the space becomes one
      {"a-  -b", "a--b", nullptr},
      {"a-  b", "a-b", nullptr},
      {"tab\there\u00a0nbsp\u3000ideo", "tab-here-nbsp-ideo", nullptr},
      {"Ünïcødé 音声 メモ", "Ünïcødé-音声-メモ", nullptr},
      {"e\u0301", "\u00e9", nullptr},  // NFC first
      {"   ", "", "display_title must contain 1 to 120 visible characters."},
      {"", "", "display_title must contain 1 to 120 visible characters."},
      {std::string(121, 'a'), "", "display_title must contain 1 to 120 visible characters."},
      {std::string(120, 'a'), std::string(96, 'a'), nullptr},
      {std::string(95, 'a') + " b" + std::string(20, 'c'), std::string(95, 'a') + "-b", nullptr},
      {std::string(95, 'a') + " ." + std::string(20, 'c'), std::string(95, 'a'), nullptr},
      {"name.", "name", nullptr},
      {"x\x01y", "x-y", nullptr},
  };
  for (const auto& c : cases) {
    auto r = audio_file_stem_from_title(c.title);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.title;
      EXPECT_EQ(r.error(), c.error) << c.title;
    } else {
      ASSERT_TRUE(r.ok()) << c.title << ": " << r.error();
      EXPECT_EQ(*r, c.stem) << c.title;
    }
  }
}

}  // namespace
}  // namespace sv::audio_local
