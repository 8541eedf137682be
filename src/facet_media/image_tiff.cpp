// TIFF through libtiff: the first directory only, opened with a cap on any single
// allocation, read strip by strip (or a row of tiles at a time) into RGBA and
// handed on as RGB rows; the deadline is checked per strip or tile.
#include <tiffio.h>

#include <cstring>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

// Supplies the file position that libtiff expects, since Input is read by explicit offset. The
// Input is borrowed and must outlive the handle.
struct TiffHandle {
  const Input* in;
  uint64_t pos = 0;
};

tsize_t t_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* t = static_cast<TiffHandle*>(h);
  if (size <= 0) return 0;
  // A short count is passed on as it is and moves the position by the bytes really read; an error
  // becomes -1 and leaves the position alone.
  long long n = t->in->read_at(t->pos, buf, static_cast<size_t>(size));
  if (n < 0) return -1;
  t->pos += static_cast<uint64_t>(n);
  return static_cast<tsize_t>(n);
}
tsize_t t_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t t_seek(thandle_t h, toff_t off, int whence) {
  auto* t = static_cast<TiffHandle*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? t->pos : t->in->size;
  // toff_t is unsigned, so a backward seek arrives as a wrapped value and the sum wraps back:
  // position 100 with an offset of -10 gives 90. The result is not held to the file size.
  t->pos = base + off;
  return t->pos;
}
// The Input belongs to the caller, so there is nothing to close.
int t_close(thandle_t) { return 0; }
toff_t t_size(thandle_t h) { return static_cast<TiffHandle*>(h)->in->size; }
// Zero tells libtiff that no mapping exists, and it falls back to t_read and t_seek.
int t_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void t_unmap(thandle_t, tdata_t, toff_t) {}
// Returning 1 marks the message as handled, which keeps libtiff from calling its global handler.
int t_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the open TIFF. libtiff keeps the address of the handle member, so the object must stay
// where it is; that is why copying is deleted. A failed open leaves t null, which both callers
// test.
struct Tiff {
  TiffHandle handle;
  TIFF* t = nullptr;
  explicit Tiff(const Input& in) : handle{&in} {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodedBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, t_quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, t_quiet, nullptr);
    t = TIFFClientOpenExt("source", "rm", &handle, t_read, t_write, t_seek, t_close, t_size, t_map, t_unmap, opts);
    TIFFOpenOptionsFree(opts);
  }
  ~Tiff() {
    if (t != nullptr) TIFFClose(t);
  }
  Tiff(const Tiff&) = delete;
  Tiff& operator=(const Tiff&) = delete;
};

// Width and length have no default, so their absence is a failure. An orientation that is missing
// or outside 1 to 8 counts as 1.
MediaResult<ImageHeader> header_of(TIFF* t) {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bps = 1, orient = 1;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h)) {
    return code(kDecodeFailed);
  }
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  if (!TIFFGetField(t, TIFFTAG_ORIENTATION, &orient) || orient < 1 || orient > 8) orient = 1;
  ImageHeader hd;
  hd.width = w;
  hd.height = h;
  hd.orientation = orient;
  // Decoded through RGBA at 8 bits; the file's own layout when that is larger.
  uint64_t bytes = std::max<uint64_t>(4, (uint64_t(spp) * bps + 7) / 8);
  hd.decoded_bytes = uint64_t(w) * h * bytes;
  return hd;
}

// Needs a line of at least 3 * w bytes and drops alpha. The rows argument must be the number
// really decoded: the last strip can be short, and its bottom row is then first in the buffer.
void emit_rows(RowSink& sink, const uint32_t* rgba, uint32_t w, uint32_t rows, std::vector<uint8_t>& line) {
  // TIFFReadRGBA* deliver the block bottom row first.
  for (uint32_t r = rows; r-- > 0;) {
    const uint32_t* p = rgba + size_t(r) * w;
    for (uint32_t x = 0; x < w; ++x) {
      line[3 * x] = static_cast<uint8_t>(TIFFGetR(p[x]));
      line[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(p[x]));
      line[3 * x + 2] = static_cast<uint8_t>(TIFFGetB(p[x]));
    }
    sink.row(line.data());
  }
}

}  // namespace

MediaResult<ImageHeader> tiff_header(const Input& in, const Checkpoint& cp) {
  (void)cp;
  Tiff t(in);
  if (t.t == nullptr) return code(kDecodeFailed);
  return header_of(t.t);
}

MediaResult<void> tiff_decode(const Input& in, const Checkpoint& cp, RowSink& sink) {
  Tiff t(in);
  if (t.t == nullptr) return code(kDecodeFailed);
  auto h = header_of(t.t);
  if (!h) return fail(std::move(h).error());
  // Comes before the buffers below, whose sizes follow from the header. An error after sink.begin
  // can leave the sink with only part of the rows.
  SV_TRY(check_image_budget(*h));
  uint32_t W = h->width, H = h->height;
  std::vector<uint8_t> line(size_t(W) * 3);
  if (TIFFIsTiled(t.t)) {
    // Tiles are read as stored samples (the RGBA tile reader cannot work without a
    // memory map): 8-bit contiguous grey or RGB, with or without a further sample.
    uint32_t tw = 0, th = 0;
    uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t.t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t.t, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(t.t, TIFFTAG_PHOTOMETRIC, &photometric)) return code(kDecodeFailed);
    if (!TIFFGetField(t.t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(t.t, TIFFTAG_TILELENGTH, &th) || tw == 0 ||
        th == 0 || tw > kMaxImageSide || th > kMaxImageSide) {
      return code(kDecodeFailed);
    }
    bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    bool rgb = photometric == PHOTOMETRIC_RGB;
    // One further sample after grey or RGB is accepted and stepped over by the spp stride, not
    // blended. Palette, YCbCr and other photometrics fail.
    if (bps != 8 || planar != PLANARCONFIG_CONTIG || !(grey ? spp >= 1 && spp <= 2 : rgb && spp >= 3 && spp <= 4)) {
      return code(kDecodeFailed);
    }
    // Covers one band of tiles plus one tile: W = 1000, 256 x 256 tiles and 3 samples give 1256 *
    // 256 * 3 = 964,608 bytes.
    if (uint64_t(W + tw) * th * spp > kMaxDecodedBytes) return code(kSourceBudget);
    tmsize_t tile_size = TIFFTileSize(t.t);
    // The index arithmetic below assumes exactly tw * th * spp bytes, so a different size from
    // libtiff is refused.
    if (tile_size != tmsize_t(uint64_t(tw) * th * spp)) return code(kDecodeFailed);
    int out_ch = grey ? 1 : 3;
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    std::vector<uint8_t> band(size_t(W) * th * out_ch);
    sink.begin(W, H, out_ch);
    for (uint32_t y0 = 0; y0 < H; y0 += th) {
      // The last band is cut to the image: H = 600 and th = 256 give bands of 256, 256 and 88
      // rows.
      uint32_t rows = std::min(th, H - y0);
      for (uint32_t x0 = 0; x0 < W; x0 += tw) {
        if (const char* c = cp.check()) return code(c);
        if (TIFFReadTile(t.t, tile.data(), x0, y0, 0, 0) != tile_size) return code(kDecodeFailed);
        // Edge tiles are stored at full width and their padding is ignored: W = 1000 and tw = 256
        // leave 232 columns at x0 = 768. The source rows therefore still step by tw, the band rows
        // by W.
        uint32_t cols = std::min(tw, W - x0);
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t* src = tile.data() + size_t(r) * tw * spp;
          uint8_t* dst = band.data() + (size_t(r) * W + x0) * out_ch;
          for (uint32_t x = 0; x < cols; ++x) {
            for (int c = 0; c < out_ch; ++c) {
              uint8_t v = src[size_t(x) * spp + c];
              // In min-is-white images 0 is white, so samples are inverted to the usual sense.
              dst[size_t(x) * out_ch + c] = photometric == PHOTOMETRIC_MINISWHITE ? uint8_t(255 - v) : v;
            }
          }
        }
      }
      // Stored tiles run top row first, unlike the RGBA strips below, so the band goes out in
      // order.
      for (uint32_t r = 0; r < rows; ++r) sink.row(band.data() + size_t(r) * W * out_ch);
    }
    return {};
  }
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(t.t, TIFFTAG_ROWSPERSTRIP, &rps);
  // The tag's default is the largest 32-bit value, meaning a single strip for the image; clamping
  // to H keeps the buffer and the loop step in range.
  if (rps == 0 || rps > H) rps = H;
  if (uint64_t(W) * rps * 4 > kMaxDecodedBytes) return code(kSourceBudget);
  std::vector<uint32_t> strip(size_t(W) * rps);
  sink.begin(W, H, 3);
  for (uint32_t y0 = 0; y0 < H; y0 += rps) {
    if (const char* c = cp.check()) return code(c);
    // The row passed in must be the first of a strip, which stepping y0 by rps ensures.
    if (!TIFFReadRGBAStrip(t.t, y0, strip.data())) return code(kDecodeFailed);
    emit_rows(sink, strip.data(), W, std::min(rps, H - y0), line);
  }
  return {};
}

}  // namespace sv::facet_media
