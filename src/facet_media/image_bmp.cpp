// BMP, our own decoder: the core (OS/2) and info headers up to version 5,
// palettes of 1, 4 and 8 bits, 16- and 32-bit bit fields, 24-bit BGR; no RLE.
// Rows are read by position (bottom-up files from the end) and checked against
// the file's length before any pixel buffer is allocated.
#include <cstring>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

uint32_t u16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t u32(const uint8_t* p) { return u16(p) | u16(p + 2) << 16; }

// Extracts one colour field and scales it to 0..255. For mask 0x7C00, shift is 10 and max 31, so
// pixel 0x4000 gives 16 × 255 / 31 = 131. The product is 64-bit because a field may be up to 32
// bits wide. A zero mask yields 0 and also avoids dividing by a zero max.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  uint8_t get(uint32_t px) const {
    if (mask == 0) return 0;
    return static_cast<uint8_t>(uint64_t((px & mask) >> shift) * 255u / max);
  }
};

Channel channel_of(uint32_t mask) {
  Channel c;
  c.mask = mask;
  // Without this return the shift loop would find no set bit to stop at.
  if (mask == 0) return c;
  while (((mask >> c.shift) & 1) == 0) ++c.shift;
  c.max = mask >> c.shift;
  // A contiguous field is one less than a power of two: 0x03E0 becomes 31, and 31 & 32 is 0.
  // 0x0500 becomes 5, and 5 & 6 is 4, so that channel is dropped and reads as 0.
  if ((c.max & (c.max + 1)) != 0) c.mask = 0;  // not contiguous
  return c;
}

struct BmpInfo {
  ImageHeader header;
  uint64_t data_offset = 0;
  bool top_down = false;
  int bpp = 0;
  Channel r, g, b;
  std::vector<uint8_t> palette;  // RGB triples
  uint64_t stride = 0;
};

MediaResult<BmpInfo> parse_bmp(const Input& in) {
  // Room for the 14-byte file header and the largest info header accepted. A small file may fill
  // only part of it; the rest stays zero and `n` tells how much is real.
  uint8_t h[14 + 124] = {};
  long long n = in.read_at(0, h, sizeof h);
  if (n < 26 || h[0] != 'B' || h[1] != 'M') return code(kDecodeFailed);
  BmpInfo info;
  info.data_offset = u32(h + 10);
  uint32_t dib = u32(h + 14);
  int64_t w, ht;
  uint32_t compression = 0, colors = 0;
  size_t entry = 4;
  // The core header has unsigned 16-bit sides and 3-byte palette entries, where the later ones
  // have signed 32-bit sides and 4-byte entries.
  if (dib == 12) {
    w = u16(h + 18);
    ht = u16(h + 20);
    info.bpp = static_cast<int>(u16(h + 24));
    entry = 3;
  } else if (dib >= 40 && dib <= 124 && n >= 14 + 40) {
    w = static_cast<int32_t>(u32(h + 18));
    ht = static_cast<int32_t>(u32(h + 22));
    info.bpp = static_cast<int>(u16(h + 28));
    compression = u32(h + 30);
    colors = u32(h + 46);
  } else {
    return code(kDecodeFailed);
  }
  if (w <= 0 || ht == 0 || ht == INT32_MIN) return code(kDecodeFailed);
  // A negative height marks rows stored top to bottom.
  info.top_down = ht < 0;
  if (ht < 0) ht = -ht;
  info.header.width = static_cast<uint32_t>(w);
  info.header.height = static_cast<uint32_t>(ht);
  bool alpha = false;
  uint32_t rm = 0, gm = 0, bm = 0, am = 0;
  if (compression == 3 || compression == 6) {
    if (info.bpp != 16 && info.bpp != 32) return code(kDecodeFailed);
    if (dib >= 52) {
      rm = u32(h + 54);
      gm = u32(h + 58);
      bm = u32(h + 62);
      if (dib >= 56) am = u32(h + 66);
    } else {
      // The masks follow a 40-byte header.
      uint8_t m[16] = {};
      if (in.read_at(14 + 40, m, compression == 6 ? 16 : 12) < 12) return code(kDecodeFailed);
      rm = u32(m);
      gm = u32(m + 4);
      bm = u32(m + 8);
      if (compression == 6) am = u32(m + 12);
    }
    // Alpha is not output; it only raises the budgeted size from 3 to 4 bytes per pixel.
    alpha = am != 0;
  } else if (compression == 0) {
    if (info.bpp == 16) {
      rm = 0x7C00;
      gm = 0x03E0;
      bm = 0x001F;
    } else if (info.bpp == 32) {
      rm = 0xFF0000;
      gm = 0xFF00;
      bm = 0xFF;
    }
  } else {
    return code(kDecodeFailed);  // RLE and embedded JPEG/PNG are not read
  }
  if (info.bpp != 1 && info.bpp != 4 && info.bpp != 8 && info.bpp != 16 && info.bpp != 24 && info.bpp != 32) {
    return code(kDecodeFailed);
  }
  info.r = channel_of(rm);
  info.g = channel_of(gm);
  info.b = channel_of(bm);
  if (info.bpp <= 8) {
    // Zero or too many colours means a full palette: at 4 bits, 0 and 20 both become 16, while 10
    // stays 10.
    uint32_t count = colors == 0 || colors > (1u << info.bpp) ? (1u << info.bpp) : colors;
    std::vector<uint8_t> raw(size_t(count) * entry);
    if (in.read_at(14 + dib, raw.data(), raw.size()) != static_cast<long long>(raw.size())) {
      return code(kDecodeFailed);
    }
    // Always 256 entries, so an index beyond the stored colours reads black instead of running
    // past the end.
    info.palette.assign(256 * 3, 0);
    for (uint32_t i = 0; i < count; ++i) {
      info.palette[3 * i] = raw[entry * i + 2];
      info.palette[3 * i + 1] = raw[entry * i + 1];
      info.palette[3 * i + 2] = raw[entry * i];
    }
  }
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which round up to 96, or 12
  // bytes.
  info.stride = ((uint64_t(info.header.width) * info.bpp + 31) / 32) * 4;
  info.header.decoded_bytes = uint64_t(info.header.width) * info.header.height * (alpha ? 4 : 3);
  return info;
}

}  // namespace

MediaResult<ImageHeader> bmp_header(const Input& in, const Checkpoint& cp) {
  (void)cp;
  auto info = parse_bmp(in);
  if (!info) return fail(std::move(info).error());
  return info->header;
}

MediaResult<void> bmp_decode(const Input& in, const Checkpoint& cp, RowSink& sink) {
  auto parsed = parse_bmp(in);
  if (!parsed) return fail(std::move(parsed).error());
  const BmpInfo& info = *parsed;
  SV_TRY(check_image_budget(info.header));
  uint32_t W = info.header.width, H = info.header.height;
  // Dividing the remaining length by the stride avoids a product that could overflow. The stride
  // is nonzero because width and bit depth are at least 1, and the offset test comes first so the
  // subtraction cannot wrap.
  if (info.data_offset > in.size || (in.size - info.data_offset) / info.stride < H) return code(kDecodeFailed);
  std::vector<uint8_t> raw(info.stride), rgb(size_t(W) * 3);
  sink.begin(W, H, 3);
  for (uint32_t y = 0; y < H; ++y) {
    if (const char* c = cp.check()) return code(c);
    // In a bottom-up file of 3 rows, output row 0 comes from file row 2.
    uint64_t file_row = info.top_down ? y : H - 1 - y;
    uint64_t off = info.data_offset + file_row * info.stride;
    if (in.read_at(off, raw.data(), raw.size()) != static_cast<long long>(raw.size())) return code(kDecodeFailed);
    const uint8_t* p = raw.data();
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* o = rgb.data() + 3 * size_t(x);
      switch (info.bpp) {
        case 1:
        case 4:
        case 8: {
          uint32_t bit = x * info.bpp;
          // The leftmost pixel sits in the high bits. At 4 bits, x = 2 starts at bit 8 and shifts
          // byte 1 right by 4; x = 3 starts at bit 12 and shifts it by 0.
          uint32_t idx = (p[bit / 8] >> (8 - info.bpp - bit % 8)) & ((1u << info.bpp) - 1);
          std::memcpy(o, info.palette.data() + 3 * idx, 3);
          break;
        }
        case 16: {
          uint32_t px = u16(p + 2 * size_t(x));
          o[0] = info.r.get(px);
          o[1] = info.g.get(px);
          o[2] = info.b.get(px);
          break;
        }
        case 24:
          o[0] = p[3 * size_t(x) + 2];
          o[1] = p[3 * size_t(x) + 1];
          o[2] = p[3 * size_t(x)];
          break;
        default: {
          uint32_t px = u32(p + 4 * size_t(x));
          o[0] = info.r.get(px);
          o[1] = info.g.get(px);
          o[2] = info.b.get(px);
        }
      }
    }
    sink.row(rgb.data());
  }
  return {};
}

}  // namespace sv::facet_media
