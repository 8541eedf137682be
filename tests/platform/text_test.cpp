// Hashing, randomness and Unicode helpers.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "fixture.hpp"
#include "platform/fault_env.hpp"
#include "platform/random.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

namespace sv::platform {
namespace {

using testing_support::put;
using testing_support::TempFolder;

// Draws 200 ids, so a wrong version or variant digit in even a few of them is likely to show. In
// the 8-4-4-4-12 layout, index 14 is the first digit of the third group (8+1+4+1) and index 19 the
// first digit of the fourth.
TEST(Uuid, V4IsLowercaseHyphenatedWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_TRUE(is_uuid_text(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    // The RFC 4122 variant fixes the top two bits of this digit to 10, which leaves only 8, 9, a
    // and b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F') << u;
    // The set drops duplicates, so a final size of 200 means that no id was drawn twice.
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, TextShape) {
  struct Row {
    const char* text;
    bool ok;
  };
  // Upper case is accepted on input although uuid_v4 writes lower case. The rejected rows lack the
  // hyphens, are one digit short, are one digit long, have a wrong separator or have a non-hex
  // digit. The braced row still has 36 characters, so length alone does not rule it out.
  for (Row r : {Row{"123e4567-e89b-42d3-a456-426614174000", true}, Row{"123E4567-E89B-42D3-A456-426614174000", true},
                Row{"123e4567e89b42d3a456426614174000", false}, Row{"123e4567-e89b-42d3-a456-42661417400", false},
                Row{"123e4567-e89b-42d3-a456-4266141740000", false}, Row{"123e4567-e89b-42d3-a456_426614174000", false},
                Row{"g23e4567-e89b-42d3-a456-426614174000", false}, Row{"{23e4567-e89b-42d3-a456-42661417400}", false},
                Row{"", false}}) {
    EXPECT_EQ(is_uuid_text(r.text), r.ok) << r.text;
  }
}

TEST(Random, HexDigitsOfRequestedLength) {
  // Two hex digits make one byte, so the odd lengths 1, 15 and 33 need half a byte, and 0 must
  // give an empty string.
  for (size_t n : {0u, 1u, 15u, 16u, 33u}) {
    std::string h = random_hex(n);
    EXPECT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Fed one byte at a time, so the hasher has to buffer partial blocks. The message is 56 bytes;
  // with the padding byte and the 8-byte length it needs 65, one more than a block, which forces a
  // second padding block.
  for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) h.update(&c, 1);
  EXPECT_EQ(h.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Asking for the digest a second time must give the same value, so hex() must not finalise the
  // state twice.
  EXPECT_EQ(h.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256File, StreamsAMultiChunkFile) {
  TempFolder t;
  put(t / "m", std::string(1000000, 'a'));
  FaultEnv env(default_env());
  auto d = sha256_file(env, kCwd, t / "m", nullptr, 4096);
  ASSERT_TRUE(d.ok()) << d.error().describe();
  EXPECT_EQ(d->sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(d->byte_length, 1000000u);
  // 1000000 / 4096 is 244 full chunks (999424 bytes), then a tail of 576 bytes and a read that
  // returns nothing: 246 reads.
  EXPECT_EQ(env.calls(Op::Read), 1000000 / 4096 + 2);  // full chunks, the tail, end of file

  // Uses the default chunk size and no cancel flag; the digest must not depend on how the file was
  // cut up.
  auto whole = sha256_file(default_env(), kCwd, t / "m");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->sha256, d->sha256);
}

TEST(Sha256File, CancelFlagStopsHashing) {
  TempFolder t;
  put(t / "m", std::string(64 * 1024, 'x'));
  FaultEnv env(default_env());
  std::atomic<bool> cancel{false};
  // The flag goes up right after the first 1024 of 65536 bytes arrive, so stopping at one read
  // shows that the flag is checked between chunks.
  env.set_hook(Op::Read, HookPoint::After, [&](const std::string&) { cancel.store(true); });
  auto d = sha256_file(env, kCwd, t / "m", &cancel, 1024);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, ECANCELED);
  EXPECT_EQ(env.calls(Op::Read), 1);

  // The flag is still set from the first call. The open count staying at 1 shows that a call
  // cancelled beforehand does not even open the file.
  auto early = sha256_file(env, kCwd, t / "m", &cancel, 1024);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code, ECANCELED);
  EXPECT_EQ(env.calls(Op::Open), 1);
}

TEST(Sha256File, RefusesFifoAndReportsReadErrors) {
  TempFolder t;
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang here instead
  // of returning EINVAL.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  auto f = sha256_file(default_env(), kCwd, t / "fifo");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().code, EINVAL);

  put(t / "m", "data");
  FaultEnv env(default_env());
  env.inject(Op::Read, EIO);
  auto r = sha256_file(env, kCwd, t / "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
  // The description joins the operation, the path, the system's error text and the errno number;
  // EIO is 5 on Linux.
  EXPECT_EQ(r.error().describe(), "read " + (t / "m") + ": Input/output error (os error 5)");
}

// ---- Unicode --------------------------------------------------------------------

const std::string kComposedE = "\xc3\xa9";     // U+00E9
const std::string kDecomposedE = "e\xcc\x81";  // e + U+0301

// The two spellings of é differ in bytes, two against three, so plain string comparison tells the
// forms apart. Text already in the wanted form must come back unchanged.
TEST(Unicode, NormalizationForms) {
  EXPECT_EQ(to_nfc(kDecomposedE), kComposedE);
  EXPECT_EQ(to_nfd(kComposedE), kDecomposedE);
  EXPECT_EQ(to_nfc(kComposedE), kComposedE);
  EXPECT_TRUE(is_nfc(kComposedE));
  EXPECT_FALSE(is_nfc(kDecomposedE));
  EXPECT_TRUE(is_nfd(kDecomposedE));
  EXPECT_FALSE(is_nfd(kComposedE));
  EXPECT_TRUE(is_nfc("plain ascii"));
  EXPECT_TRUE(is_nfd(""));
  // Hangul syllable and its jamo.
  EXPECT_EQ(to_nfd("\xea\xb0\x80"), "\xe1\x84\x80\xe1\x85\xa1");
}

TEST(Unicode, FullLowerCase) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Lowercasing depends on context: a capital sigma that ends a word after another letter becomes
  // ς, otherwise σ. The output can also outgrow the input, as İ goes from two bytes to three.
  for (Row r : {Row{"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},               // ΣΑΣ -> σας
                Row{"\xce\xa3\xce\x91\xce\xa3 \xce\xa3", "\xcf\x83\xce\xb1\xcf\x82 \xcf\x83"},  // lone Σ stays σ
                Row{"\xc4\xb0", "i\xcc\x87"},                                              // İ -> i + U+0307
                Row{"ABC\xc3\x89", "abc\xc3\xa9"}, Row{"", ""}}) {
    EXPECT_EQ(to_lower_full(r.in), r.out) << r.in;
  }
}

TEST(Unicode, Properties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00a0', U'\u2028', U'\u3000', U'\u0085'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  // U+200B and U+FEFF are invisible, yet Unicode does not give them the White_Space property.
  for (char32_t c : {U'a', U'_', U'\u200b', U'\ufeff'}) EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  // U+0345 is a combining mark that Unicode counts as alphabetic, unlike the combining acute
  // U+0301 in the negative list below.
  for (char32_t c : {U'a', U'Z', U'\u00e9', U'\u03a3', U'\u4e00', U'\u0345'}) {
    EXPECT_TRUE(is_alphabetic(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'1', U'_', U' ', U'\u0301', U'\U0001F600'}) EXPECT_FALSE(is_alphabetic(c)) << static_cast<uint32_t>(c);
  // Values past U+10FFFF fit in char32_t, so property lookups must answer false for them rather
  // than index out of range.
  EXPECT_FALSE(is_alphabetic(0x110000));
  EXPECT_FALSE(is_white_space(0xFFFFFFFF));
}

TEST(Unicode, IllFormedInputIsReplacedNeverFatal) {
  const char32_t R = 0xFFFD;
  struct Row {
    std::string in;
    std::u32string decoded;
  };
  // A cut-off but otherwise valid start of a sequence becomes one U+FFFD, as with e2 82. Where the
  // second byte can't follow the first, each byte is replaced by itself, so e0 80 af gives three.
  // The "b" literal is split off because a hex escape would swallow it, and the NUL row passes its
  // length so that it isn't cut at the NUL.
  const Row rows[] = {
      {"\x80", {R}},
      {"\xc0\xaf", {R, R}},                      // overlong
      {"\xe0\x80\xaf", {R, R, R}},               // overlong, three bytes
      {"\xed\xa0\x80", {R, R, R}},               // surrogate
      {"\xf4\x90\x80\x80", {R, R, R, R}},        // above U+10FFFF
      {"a\xe2\x82" "b", {U'a', R, U'b'}},        // truncated sequence
      {"\xe2\x82", {R}},                         // truncated at the end
      {"\xf0\x9f\x98", {R}},
      {"\xff\xfe", {R, R}},
      {std::string("a\0b", 3), {U'a', 0, U'b'}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decode_utf8(r.in), r.decoded);
    // No input here encodes U+FFFD itself, so finding it in the expected text means that something
    // was replaced and the bytes were ill-formed.
    bool valid = r.decoded.find(R) == std::u32string::npos;
    EXPECT_EQ(is_valid_utf8(r.in), valid);
    if (!valid) {
      EXPECT_FALSE(is_nfc(r.in));
      EXPECT_FALSE(is_nfd(r.in));
    }
    // Whatever went in, the conversions must hand back well-formed UTF-8.
    EXPECT_TRUE(is_valid_utf8(to_nfc(r.in)));
    EXPECT_TRUE(is_valid_utf8(to_nfd(r.in)));
    EXPECT_TRUE(is_valid_utf8(to_lower_full(r.in)));
  }
  EXPECT_EQ(to_nfc("\xc3"), "\xef\xbf\xbd");
}

TEST(Unicode, Utf8RoundTrip) {
  // Takes both sides of each change in encoded length: 0x7F is one byte, 0x80 and 0x7FF two, 0x800
  // and 0xFFFF three, 0x10000 and 0x10FFFF four.
  std::u32string all = {U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xE9};
  std::string bytes = encode_utf8(all);
  EXPECT_TRUE(is_valid_utf8(bytes));
  EXPECT_EQ(decode_utf8(bytes), all);
  // A surrogate and a value above U+10FFFF can't be encoded, so each turns into one U+FFFD.
  EXPECT_EQ(encode_utf8(std::u32string{0xD800, 0x110000}), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace sv::platform
