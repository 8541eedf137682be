// WebP through libwebp: the RIFF chunks are walked to find the EXIF chunk and the
// end of the first frame, only that prefix of the file is read, and the first
// frame is decoded incrementally with the deadline checked between pieces.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct WebpLayout {
  uint32_t canvas_w = 0, canvas_h = 0;
  bool alpha = false;
  int orientation = 1;
  uint64_t first_frame_end = 0;  // file offset just past the first VP8/VP8L/ANMF chunk
};

// Reads the chunk headers and a few small payloads, not the pixel data. It succeeds only if it has
// found both a size and a first frame.
MediaResult<WebpLayout> webp_layout(const Input& in, const Checkpoint& cp) {
  uint8_t head[30];
  if (in.read_at(0, head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0) {
    return code(kDecodeFailed);
  }
  // The RIFF size field leaves out its own 8-byte prefix, hence the addition. Taking the smaller
  // of this and the real file size ignores bytes behind the container.
  uint64_t riff_end = std::min<uint64_t>(in.size, uint64_t(le32(head + 4)) + 8);
  WebpLayout out;
  uint64_t pos = 12;
  bool have_size = false;
  for (int chunks = 0; pos + 8 <= riff_end; ++chunks) {
    // An empty chunk takes only 8 bytes, so a file can hold a great many; the deadline is polled
    // on every 64th.
    if (chunks % 64 == 0) {
      if (const char* c = cp.check()) return code(c);
    }
    uint8_t ch[8];
    if (in.read_at(pos, ch, 8) != 8) return code(kDecodeFailed);
    uint64_t size = le32(ch + 4);
    uint64_t payload = pos + 8;
    // Chunks are padded to an even length that the size field does not count: size 5 advances by
    // 6. The sums are in 64 bits, so a large 32-bit size cannot wrap them.
    uint64_t next = payload + size + (size & 1);
    if (payload + size > riff_end) return code(kDecodeFailed);
    if (std::memcmp(ch, "VP8X", 4) == 0 && size >= 10) {
      uint8_t x[10];
      if (in.read_at(payload, x, 10) != 10) return code(kDecodeFailed);
      out.alpha = (x[0] & 0x10) != 0;
      // The canvas sides are stored minus one in 24 little-endian bits: bytes 7F 07 00 are 1919,
      // so the width is 1920.
      out.canvas_w = 1 + (uint32_t(x[4]) | uint32_t(x[5]) << 8 | uint32_t(x[6]) << 16);
      out.canvas_h = 1 + (uint32_t(x[7]) | uint32_t(x[8]) << 8 | uint32_t(x[9]) << 16);
      have_size = true;
    } else if (std::memcmp(ch, "EXIF", 4) == 0) {
      // Reads at most the first 64 KB of a larger chunk. If there are several EXIF chunks, the
      // last one decides the orientation.
      std::vector<uint8_t> exif(std::min<uint64_t>(size, 65536));
      if (in.read_at(payload, exif.data(), exif.size()) != static_cast<long long>(exif.size())) {
        return code(kDecodeFailed);
      }
      out.orientation = exif_orientation(exif.data(), exif.size());
    } else if (std::memcmp(ch, "VP8 ", 4) == 0 || std::memcmp(ch, "VP8L", 4) == 0 ||
               std::memcmp(ch, "ANMF", 4) == 0) {
      // Later animation frames leave this alone, so the decoder loads nothing beyond the first
      // frame.
      if (out.first_frame_end == 0) out.first_frame_end = payload + size;
      // Without a preceding VP8X chunk the size comes from the bitstream. The probe starts at
      // offset 0 because WebPGetFeatures accepts the RIFF header, and it stops at the end of this
      // chunk.
      if (!have_size) {
        uint8_t probe[64];
        long long n = in.read_at(0, probe, std::min<uint64_t>(sizeof probe, payload + size));
        int w = 0, h = 0;
        WebPBitstreamFeatures f;
        if (n <= 0 || WebPGetFeatures(probe, static_cast<size_t>(n), &f) != VP8_STATUS_OK) {
          return code(kDecodeFailed);
        }
        w = f.width;
        h = f.height;
        out.canvas_w = static_cast<uint32_t>(w);
        out.canvas_h = static_cast<uint32_t>(h);
        out.alpha = f.has_alpha != 0;
        have_size = true;
      }
    }
    // EXIF usually follows the image data, so the walk goes on to the end.
    pos = next;
  }
  if (!have_size || out.first_frame_end == 0) return code(kDecodeFailed);
  return out;
}

ImageHeader header_of(const WebpLayout& l) {
  ImageHeader h;
  h.width = l.canvas_w;
  h.height = l.canvas_h;
  h.orientation = l.orientation;
  // Alpha is counted when present, although the pixels are decoded to plain RGB.
  h.decoded_bytes = uint64_t(h.width) * h.height * (l.alpha ? 4 : 3);
  return h;
}

struct Demux {
  WebPDemuxer* d = nullptr;
  ~Demux() { WebPDemuxDelete(d); }
};
struct IDec {
  WebPIDecoder* d = nullptr;
  ~IDec() { WebPIDelete(d); }
};

}  // namespace

MediaResult<ImageHeader> webp_header(const Input& in, const Checkpoint& cp) {
  auto l = webp_layout(in, cp);
  if (!l) return fail(std::move(l).error());
  return header_of(*l);
}

MediaResult<void> webp_decode(const Input& in, const Checkpoint& cp, RowSink& sink) {
  auto l = webp_layout(in, cp);
  if (!l) return fail(std::move(l).error());
  ImageHeader h = header_of(*l);
  SV_TRY(check_image_budget(h));
  // Offsets in this buffer equal file offsets, and the frame fragment used below points into it,
  // so it must outlive the decoding.
  std::vector<uint8_t> data(l->first_frame_end);
  if (in.read_at(0, data.data(), data.size()) != static_cast<long long>(data.size())) return code(kDecodeFailed);
  WebPData wd{data.data(), data.size()};
  WebPDemuxState state;
  Demux demux;
  // The prefix is shorter than the RIFF header announces when chunks follow the first frame. The
  // partial parser accepts that; the full one would not.
  demux.d = WebPDemuxPartial(&wd, &state);
  if (demux.d == nullptr || state == WEBP_DEMUX_PARSE_ERROR) return code(kDecodeFailed);
  WebPIterator it;
  // Frame numbers start at 1; 0 would mean the last frame.
  if (!WebPDemuxGetFrame(demux.d, 1, &it)) return code(kDecodeFailed);
  int fw = it.width, fh = it.height, fx = it.x_offset, fy = it.y_offset;
  const uint8_t* frag = it.fragment.bytes;
  size_t frag_size = it.fragment.size;
  WebPDemuxReleaseIterator(&it);
  // Keeps the copy at the end inside the canvas row; the sums are widened so that they cannot
  // overflow.
  if (fw <= 0 || fh <= 0 || uint64_t(fx) + fw > h.width || uint64_t(fy) + fh > h.height) return code(kDecodeFailed);
  std::vector<uint8_t> frame(size_t(fw) * fh * 3);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return code(kDecodeFailed);
  config.output.colorspace = MODE_RGB;
  // libwebp writes straight into the frame vector and does not free it.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = frame.data();
  config.output.u.RGBA.stride = fw * 3;
  config.output.u.RGBA.size = frame.size();
  IDec idec;
  idec.d = WebPIDecode(nullptr, 0, &config);
  if (idec.d == nullptr) return code(kDecodeFailed);
  const size_t piece = 256 * 1024;
  VP8StatusCode st = VP8_STATUS_SUSPENDED;
  // Goes on only while the decoder asks for more: 600 KB arrive as 256, 256 and 88. If it is still
  // suspended after the last piece, the frame is incomplete and the test below fails it.
  for (size_t off = 0; off < frag_size && st == VP8_STATUS_SUSPENDED; off += piece) {
    if (const char* c = cp.check()) return code(c);
    st = WebPIAppend(idec.d, frag + off, std::min(piece, frag_size - off));
  }
  if (st != VP8_STATUS_OK) return code(kDecodeFailed);
  if (const char* c = cp.check()) return code(c);
  // The sink is started only after the whole frame has decoded, so no failure in this function
  // leaves it with partial output.
  sink.begin(h.width, h.height, 3);
  if (fx == 0 && fy == 0 && uint32_t(fw) == h.width && uint32_t(fh) == h.height) {
    for (int y = 0; y < fh; ++y) sink.row(frame.data() + size_t(y) * fw * 3);
    return {};
  }
  std::vector<uint8_t> row(size_t(h.width) * 3);
  // A frame smaller than the canvas is placed on black. With fy = 20 and fh = 50, canvas rows 20
  // to 69 take frame rows 0 to 49 and the others stay zero.
  for (uint32_t y = 0; y < h.height; ++y) {
    std::memset(row.data(), 0, row.size());
    if (y >= uint32_t(fy) && y < uint32_t(fy + fh)) {
      std::memcpy(row.data() + size_t(fx) * 3, frame.data() + size_t(y - fy) * fw * 3, size_t(fw) * 3);
    }
    sink.row(row.data());
  }
  return {};
}

}  // namespace sv::facet_media
