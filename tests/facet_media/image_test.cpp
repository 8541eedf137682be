// The image half of the media service on real files of every format: MIME
// dispatch, probes and orientation, the fitting rule, sample conversion, budgets
// enforced before pixels are allocated, hostile files, the deadline inside
// decoders, and DCT-scaled decoding against the full decode.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <jpeglib.h>

#include "facet_media/image.hpp"
#include "facet_media/resize.hpp"
#include "facet_media/thumbnail.hpp"
#include "images.hpp"
#include "support.hpp"

namespace sv::facet_media {
namespace {

using namespace testing_support;
platform::Env& env() { return platform::default_env(); }
const std::atomic<bool> kNoCancel{false};

// The defaults are what jpeg_info returns when the file cannot be opened, so a missing thumbnail
// fails the size checks.
struct JpegInfo {
  uint32_t width = 0, height = 0;
  int components = 0;
  bool progressive = false;
};

// Reads the header and decodes no pixels. The standard libjpeg error handler ends the process on a
// broken header, so callers first assert that the thumbnail was made.
JpegInfo jpeg_info(const std::string& path) {
  JpegInfo info;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return info;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  info = JpegInfo{d.image_width, d.image_height, d.num_components, d.progressive_mode != 0};
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return info;
}

// Matching is exact and case sensitive: "IMAGE/PNG" and "image/jpg" fail like an unknown type. The
// video rule needs the slash, so "video/" gets the unsupported code and "video" the decode
// failure. AVIF gets its own code here, yet decodes through decode_and_resize_thumbnail in a later
// test.
TEST(MediaImage, FormatComesFromTheExactMimeType) {
  struct Case {
    const char* mime;
    const char* code;  // nullptr: a decoder format
  } cases[] = {
      {"image/png", nullptr},  {"image/jpeg", nullptr},  {"image/gif", nullptr},
      {"image/webp", nullptr}, {"image/tiff", nullptr},  {"image/bmp", nullptr},
      {"image/avif", kAvifDispatchRequired},             {"video/mp4", kVideoThumbnailUnsupported},
      {"video/", kVideoThumbnailUnsupported},            {"video", kDecodeFailed},
      {"image/jpg", kDecodeFailed},                      {"image/heic", kDecodeFailed},
      {"IMAGE/PNG", kDecodeFailed},                      {"image/x-icon", kDecodeFailed},
  };
  for (const auto& c : cases) {
    auto f = image_format_for_mime(c.mime);
    if (c.code == nullptr) EXPECT_TRUE(f.ok()) << c.mime;
    else {
      ASSERT_FALSE(f.ok()) << c.mime;
      EXPECT_EQ(f.error(), c.code) << c.mime;
    }
  }
}

// The long side becomes the target and the other scales with it, enlarging small images too: 100
// by 50 at 256 gives 256 by 128. 300 by 200 at 128 gives 85.33, so 85. 5000 by 1 at 128 would give
// 0.03 and is held at 1.
TEST(MediaImage, FitIntoTheSquareKeepsTheAspectAndNeverReachesZero) {
  struct Case {
    uint32_t w, h, t, ew, eh;
  } cases[] = {{3000, 4000, 256, 192, 256}, {100, 50, 256, 256, 128}, {5000, 1, 128, 128, 1},
               {1, 5000, 128, 1, 128},      {4096, 4096, 128, 128, 128}, {300, 200, 128, 128, 85}};
  for (const auto& c : cases) {
    FitSize f = fit_into_square(c.w, c.h, c.t);
    EXPECT_EQ(f.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.eh) << c.w << "x" << c.h;
  }
}

// The file stores 4000 by 3000 and orientation 6 is a quarter turn, so the probe reports the sides
// exchanged. The fit then works on 3000 by 4000: 256 * 3000 / 4000 = 192.
TEST(MediaImage, OrientationSixProbesTurnedAndThumbnailsAt192By256) {
  Scratch s;
  write_jpeg(s / "p.jpg", 4000, 3000, 3, 6);
  auto p = probe_image(env(), s.source("p.jpg"), "image/jpeg", kNoCancel);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p->width, 3000u);
  EXPECT_EQ(*p->height, 4000u);
  EXPECT_EQ(*p->orientation, 6);
  EXPECT_FALSE(p->duration_seconds.has_value());
  auto t = decode_and_resize_thumbnail(env(), s.source("p.jpg"), s / "t.jpg", "image/jpeg", 256, kNoCancel);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->width, 192u);
  EXPECT_EQ(t->height, 256u);
  JpegInfo out = jpeg_info(s / "t.jpg");
  EXPECT_EQ(out.width, 192u);
  EXPECT_EQ(out.height, 256u);
  EXPECT_FALSE(out.progressive);
}

// Every orientation turns the pixels the way the EXIF value says: a tall image
// whose top-left corner is dark ends with the dark corner where the table puts it.
TEST(MediaImage, EachOrientationMovesTheTopLeftCornerWhereExifSays) {
  Scratch s;
  // The ramp is dark at x = 0 (red) and at y = 0 (green): the top-left is darkest.
  struct Case {
    int orientation;
    bool dark_left, dark_top;
    // True for 5 to 8, which exchange width and height: the 200 by 100 source then fits 128 as 64
    // by 128 instead of 128 by 64.
    bool swapped;
  } cases[] = {{1, true, true, false},  {2, false, true, false}, {3, false, false, false},
               {4, true, false, false}, {5, true, true, true},   {6, false, true, true},
               {7, false, false, true}, {8, true, false, true}};
  for (const auto& c : cases) {
    std::string name = "o" + std::to_string(c.orientation) + ".png";
    write_png(s / name, 200, 100, 3, 8, false, c.orientation);
    std::string out = s / ("t" + name + ".jpg");
    auto t = decode_and_resize_thumbnail(env(), s.source(name), out, "image/png", 128, kNoCancel);
    ASSERT_TRUE(t.ok()) << t.error();
    // The corner test alone cannot tell 1 from 5 or 2 from 6, whose dark corner lands in the same
    // place; the width can.
    EXPECT_EQ(t->width, c.swapped ? 64u : 128u) << c.orientation;
    // Decode the result and look at its corners.
    FILE* f = std::fopen(out.c_str(), "rb");
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    std::vector<uint8_t> img(size_t(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = &img[size_t(d.output_scanline) * d.output_width * 3];
      jpeg_read_scanlines(&d, &row, 1);
    }
    uint32_t W = d.output_width, H = d.output_height;
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    // Red follows source x and green source y, so their sum runs from near 0 at the dark corner to
    // near 510 at the opposite one. Blue adds nothing to that and is left out.
    auto lum = [&](uint32_t x, uint32_t y) {
      const uint8_t* p = &img[(size_t(y) * W + x) * 3];
      return int(p[0]) + int(p[1]);
    };
    uint32_t x = c.dark_left ? 1 : W - 2, y = c.dark_top ? 1 : H - 2;
    uint32_t ox = c.dark_left ? W - 2 : 1, oy = c.dark_top ? H - 2 : 1;
    // The gap is about 510 when the turn is right. With one axis flipped wrongly both samples lie
    // near 255 and the gap is about 0, so a margin of 200 leaves room for JPEG loss.
    EXPECT_LT(lum(x, y) + 200, lum(ox, oy)) << "orientation " << c.orientation;
  }
}

// Every writer makes 96 by 64, so the expected sizes are shared: 128 * 64 / 96 = 85.33 gives 85.
// The variants add interlacing, 16-bit samples, progressive scans, tiles, top-down rows and a
// palette.
TEST(MediaImage, EveryFormatDecodesToAFittedJpeg) {
  Scratch s;
  struct Case {
    const char* name;
    const char* mime;
    void (*write)(const std::string&);
  } cases[] = {
      {"a.png", "image/png", [](const std::string& p) { write_png(p, 96, 64, 3); }},
      {"i.png", "image/png", [](const std::string& p) { write_png(p, 96, 64, 4, 16, true); }},
      {"g.png", "image/png", [](const std::string& p) { write_png(p, 96, 64, 2); }},
      {"a.jpg", "image/jpeg", [](const std::string& p) { write_jpeg(p, 96, 64); }},
      {"p.jpg", "image/jpeg", [](const std::string& p) { write_jpeg(p, 96, 64, 3, 0, true); }},
      {"a.gif", "image/gif", [](const std::string& p) { write_gif(p, 96, 64); }},
      {"i.gif", "image/gif", [](const std::string& p) { write_gif(p, 96, 64, true); }},
      {"a.webp", "image/webp", [](const std::string& p) { write_webp(p, 96, 64); }},
      {"a.tif", "image/tiff", [](const std::string& p) { write_tiff(p, 96, 64); }},
      {"t.tif", "image/tiff", [](const std::string& p) { write_tiff(p, 96, 64, 0, true); }},
      {"a.bmp", "image/bmp", [](const std::string& p) { write_bmp(p, 96, 64); }},
      {"d.bmp", "image/bmp", [](const std::string& p) { write_bmp(p, 96, 64, 32, true); }},
      {"8.bmp", "image/bmp", [](const std::string& p) { write_bmp(p, 96, 64, 8); }},
  };
  for (const auto& c : cases) {
    c.write(s / c.name);
    auto probe = probe_image(env(), s.source(c.name), c.mime, kNoCancel);
    ASSERT_TRUE(probe.ok()) << c.name << " " << probe.error();
    EXPECT_EQ(*probe->width, 96u) << c.name;
    EXPECT_EQ(*probe->height, 64u) << c.name;
    std::string out = s / (std::string(c.name) + ".jpg");
    auto t = decode_and_resize_thumbnail(env(), s.source(c.name), out, c.mime, 128, kNoCancel);
    ASSERT_TRUE(t.ok()) << c.name << " " << t.error();
    EXPECT_EQ(t->width, 128u) << c.name;
    EXPECT_EQ(t->height, 85u) << c.name;
    JpegInfo info = jpeg_info(out);
    EXPECT_EQ(info.width, 128u) << c.name;
    // Grey with alpha stays one channel; everything else, 16-bit RGBA included, is RGB.
    EXPECT_EQ(info.components, std::string(c.name) == "g.png" ? 1 : 3) << c.name;
  }
}

// write_avif returns false when it could not encode, and the test is then skipped because there is
// no file to decode. The file carries no orientation, so the probe must answer 1.
TEST(MediaImage, AvifDecodesThroughTheAv1Path) {
  Scratch s;
  if (!write_avif(s / "a.avif", 96, 64, true)) GTEST_SKIP() << "no AV1 encoder in this libavif";
  auto p = probe_image(env(), s.source("a.avif"), "image/avif", kNoCancel);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p->width, 96u);
  EXPECT_EQ(*p->orientation, 1);
  auto t = decode_and_resize_thumbnail(env(), s.source("a.avif"), s / "t.jpg", "image/avif", 128, kNoCancel);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->height, 85u);
}

// Orientations 5, 6 and 8 all exchange the sides, so each 40 by 20 file must probe as 20 by 40.
// Reporting the value without applying it would fail.
TEST(MediaImage, OrientationIsReadFromPngWebpAndTiffMetadata) {
  Scratch s;
  write_png(s / "o.png", 40, 20, 3, 8, false, 8);
  write_webp(s / "o.webp", 40, 20, 6);
  write_tiff(s / "o.tif", 40, 20, 5);
  struct Case {
    const char* name;
    const char* mime;
    int orientation;
  } cases[] = {{"o.png", "image/png", 8}, {"o.webp", "image/webp", 6}, {"o.tif", "image/tiff", 5}};
  for (const auto& c : cases) {
    auto p = probe_image(env(), s.source(c.name), c.mime, kNoCancel);
    ASSERT_TRUE(p.ok()) << c.name << " " << p.error();
    EXPECT_EQ(*p->orientation, c.orientation) << c.name;
    EXPECT_EQ(*p->width, 20u) << c.name;
    EXPECT_EQ(*p->height, 40u) << c.name;
  }
}

// The MIME type picks the decoder, not the content: PNG bytes under another type must fail, with
// no fallback to PNG.
TEST(MediaImage, ContentOfAnotherKindFailsToDecode) {
  Scratch s;
  write_png(s / "a.png", 20, 20, 3);
  for (const char* mime : {"image/jpeg", "image/gif", "image/webp", "image/tiff", "image/bmp", "image/avif"}) {
    auto p = probe_image(env(), s.source("a.png"), mime, kNoCancel);
    ASSERT_FALSE(p.ok()) << mime;
    EXPECT_EQ(p.error(), kDecodeFailed) << mime;
  }
}

// The files hold next to no pixel data, so a probe that passes has not needed the rows. 100,000 *
// 1000 is 100,000,000 pixels and passes. 8192 * 8192 * 8 bytes is 536,870,912 and passes; one more
// row adds 65,536 bytes and fails, though its 67,117,056 pixels are within the pixel limit.
TEST(MediaImage, PixelAndByteBudgetsAreCheckedFromTheHeader) {
  Scratch s;
  struct Case {
    uint32_t w, h;
    int color_type, depth;
    bool ok;
  } cases[] = {
      {100000, 1000, 0, 8, true},     // sides and count at their limits
      {10001, 10000, 0, 8, false},    // 100,010,000 pixels
      {100000, 100000, 2, 8, false},  // the 100000² bomb
      {8192, 8192, 6, 16, true},      // 16-bit RGBA: exactly 512 MiB
      {8192, 8193, 6, 16, false},     // one row more
  };
  for (const auto& c : cases) {
    write_png_header_only(s / "h.png", c.w, c.h, c.color_type, c.depth);
    auto p = probe_image(env(), s.source("h.png"), "image/png", kNoCancel);
    EXPECT_EQ(p.ok(), c.ok) << c.w << "x" << c.h;
    if (!c.ok && !p.ok()) {
      EXPECT_EQ(p.error(), kSourceBudget) << c.w << "x" << c.h;
    }
  }
  // 100,001 × 1: the decoder's own limit refuses it first.
  write_png_header_only(s / "w.png", 100001, 1);
  auto wide = probe_image(env(), s.source("w.png"), "image/png", kNoCancel);
  ASSERT_FALSE(wide.ok());
  EXPECT_TRUE(wide.error() == kDecodeFailed || wide.error() == kSourceBudget) << wide.error();
}

// Samples of 10 bits take two bytes. 9000 squared is 81,000,000 pixels: with alpha, times 4 times
// 2 is 648,000,000, over the limit of 536,870,912; without it, times 3 times 2 is 486,000,000 and
// fits. At 8192 with alpha the count equals the limit and passes, while 8193 gives 537,001,992 and
// fails.
TEST(MediaImage, AvifByteBudgetCountsAlphaAndDeepSamples) {
  struct Case {
    uint32_t side;
    bool alpha;
    uint32_t depth;
    bool ok;
  } cases[] = {{9000, true, 10, false}, {9000, false, 10, true}, {8192, true, 10, true}, {8193, true, 10, false},
               {9000, true, 8, true}};
  for (const auto& c : cases) {
    ImageHeader h{c.side, c.side, 1, avif_decoded_bytes(c.side, c.side, c.alpha, c.depth)};
    EXPECT_EQ(check_image_budget(h).ok(), c.ok) << c.side << " alpha " << c.alpha;
  }
  EXPECT_EQ(avif_decoded_bytes(9000, 9000, true, 10), 648000000u);
  EXPECT_EQ(avif_decoded_bytes(9000, 9000, false, 10), 486000000u);
  EXPECT_EQ(avif_decoded_bytes(8192, 8192, true, 10), 536870912u);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, while Clang answers through __has_feature. That is asked in
// a nested #if, because a preprocessor without it cannot parse the call.
#define SV_MEDIA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SV_MEDIA_ASAN 1
#endif
#endif

// Runs `f` in a child limited to 1 GiB of address space (not under ASan, which
// reserves far more); the child's exit code is the test's verdict.
template <class F>
void within_memory_limit(F f) {
#ifdef SV_MEDIA_ASAN
  ASSERT_TRUE(f());
#else
  // The limit must hold for the decode and not for the test process, so f runs in a fork. Its
  // changes to memory stay in the child, but files it writes are visible to the parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{1ull << 30, 1ull << 30};
    setrlimit(RLIMIT_AS, &lim);
    // Returning would run the remaining tests in both processes. _exit also skips exit handlers
    // and the flushing of inherited stdio buffers.
    _exit(f() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "child died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Each file asks for far more memory or work than its content warrants: 65535 squared is
// 4,294,836,225 pixels and 16383 squared is 268,402,689. Refusal must come with a listed code, and
// the parent then checks the time and that no output file exists.
TEST(MediaImage, HostileFilesAreRefusedWithinTheBudgetAndDeadline) {
  Scratch s;
  write_png_header_only(s / "bomb.png", 100000, 100000);
  // At 64 by 64 pixels the size budgets cannot catch this one; the cost lies in the 3000 repeated
  // scans.
  write_jpeg_scan_bomb(s / "scans.jpg", 3000);
  write_gif_screen(s / "screen.gif", 65535, 65535);
  write_gif_screen(s / "frame.gif", 20, 19, 65535, 65535, true);  // a small screen, a huge interlaced frame
  write_tiff_strip_bomb(s / "strips.tif", 50000000);
  write_webp_canvas(s / "canvas.webp", 16383, 16383);
  struct Case {
    const char* name;
    const char* mime;
    std::vector<const char*> codes;
  } cases[] = {
      {"bomb.png", "image/png", {kSourceBudget}},
      {"scans.jpg", "image/jpeg", {kDecodeFailed}},
      {"screen.gif", "image/gif", {kSourceBudget}},
      {"frame.gif", "image/gif", {kSourceBudget}},
      {"strips.tif", "image/tiff", {kDecodeFailed, kSourceBudget}},
      {"canvas.webp", "image/webp", {kSourceBudget}},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string out = s / (std::string(c.name) + ".jpg");
    within_memory_limit([&] {
      auto t = decode_and_resize_thumbnail(env(), s.source(c.name), out, c.mime, 256, kNoCancel);
      if (t.ok()) return false;
      for (const char* code : c.codes) {
        if (t.error() == code) return true;
      }
      // Printed and not asserted, because this may run in the forked child, whose assertion
      // results do not reach the parent.
      std::fprintf(stderr, "%s: %s\n", c.name, t.error().c_str());
      return false;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << c.name << ": no output left behind";
  }
}

TEST(MediaImage, DeadlineAndCancellationStopDecodingInsideTheDecoder) {
  Scratch s;
  write_png(s / "big.png", 3000, 3000, 3);
  // A deadline that has passed by the first row: the decoder stops, nothing is written.
  auto late = decode_and_resize_thumbnail(env(), s.source("big.png"), s / "late.jpg", "image/png", 256, kNoCancel,
                                          std::chrono::milliseconds(2));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kNativeTimeout);
  EXPECT_NE(access((s / "late.jpg").c_str(), F_OK), 0);
  // Cancellation wins over the deadline at the same checkpoint.
  std::atomic<bool> cancel{true};
  auto both = probe_image(env(), s.source("big.png"), "image/png", cancel, std::chrono::seconds(-1));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error(), kCancelled);
  // The same expired deadline without the cancel flag, which shows that both stop conditions held
  // in the call above and that their order decided its code.
  auto timed = probe_image(env(), s.source("big.png"), "image/png", kNoCancel, std::chrono::seconds(-1));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error(), kNativeTimeout);
}

TEST(MediaImage, AnExistingOutputFileIsLeftAlone) {
  Scratch s;
  write_png(s / "a.png", 20, 20, 3);
  write_bytes(s / "out.jpg", "keep");
  auto t = decode_and_resize_thumbnail(env(), s.source("a.png"), s / "out.jpg", "image/png", 128, kNoCancel);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), kCacheUnavailable);
  EXPECT_EQ(read_bytes(s / "out.jpg"), "keep");
}

// A JPEG decoded at a reduced DCT scale gives nearly the same thumbnail.
TEST(MediaImage, DctScaledThumbnailsStayCloseToTheFullDecode) {
  Scratch s;
  // Both sizes fit 256 as 256 by 192. The first is a reduction by exactly 8, the second by 15.625,
  // which needs further resizing after the DCT scale.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{2048, 1536}, {4000, 3000}}) {
    write_jpeg(s / "big.jpg", w, h);
    platform::OpenFlags f;
    auto fd = env().open(platform::kCwd, s / "big.jpg", f);
    ASSERT_TRUE(fd.ok());
    auto st = env().fstat(fd->get());
    // Input gets the bare descriptor, so fd, which owns it, has to live until both decodes are
    // done.
    Input in{env(), fd->get(), st->size};
    Checkpoint cp(nullptr);
    FitSize fit = fit_into_square(w, h, 256);
    ResizeSink scaled(fit.width, fit.height), full(fit.width, fit.height);
    ASSERT_TRUE(jpeg_decode(in, cp, fit.width, fit.height, scaled).ok());
    // A target of 0 by 0 asks for the full-size decode. Both runs end in sinks of equal size, so
    // the outputs can be compared sample by sample.
    ASSERT_TRUE(jpeg_decode(in, cp, 0, 0, full).ok());
    auto a = scaled.finish(), b = full.finish();
    ASSERT_TRUE(a.ok() && b.ok());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < a->data.size(); ++i) {
      int d = std::abs(int(a->data[i]) - int(b->data[i]));
      worst = std::max(worst, d);
      sum += d;
    }
    // Both limits are on a scale of 255. The mean catches a slight shift over the whole image that
    // the limit on the worst sample would let through.
    EXPECT_LE(worst, 8) << w;
    EXPECT_LE(sum / a->data.size(), 1.5) << w;
  }
}

TEST(MediaImage, ExifParserIsBoundedAndDefaultsToOne) {
  std::string good = exif_block(6);
  EXPECT_EQ(exif_orientation(reinterpret_cast<const uint8_t*>(good.data()), good.size()), 6);
  // Tries each shorter length, 0 included. The value byte sits at offset 24 of 32, so a late cut
  // can still give 6, and the fallback is 1.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    int o = exif_orientation(reinterpret_cast<const uint8_t*>(good.data()), cut);
    EXPECT_TRUE(o == 1 || o == 6);
  }
  std::string bad = good;
  // The Exif prefix takes 6 bytes, the TIFF header 8, the entry count 2, and tag, type and count
  // 8, which puts the value at offset 24. 9 lies outside 1 to 8.
  bad[6 + 8 + 2 + 8] = 9;  // value out of range
  EXPECT_EQ(exif_orientation(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), 1);
}

}  // namespace
}  // namespace sv::facet_media
