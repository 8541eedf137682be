// GIF through giflib, read record by record up to the first image only (never
// DGifSlurp), placed on the logical screen; the deadline is checked per row.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

// `UserData` is the BufferedReader given to DGifOpen. A read error is reported as 0 bytes, so
// giflib sees it as a short read and the caller ends with the same decode failure as for a
// truncated file.
int gif_read_cb(GifFileType* g, GifByteType* buf, int len) {
  auto* r = static_cast<BufferedReader*>(g->UserData);
  long long n = r->read(buf, static_cast<size_t>(len));
  return n < 0 ? 0 : static_cast<int>(n);
}

// Owns the giflib handle; a move empties the source so that it is closed once. The reader behind
// it must live longer, which is why callers declare the reader first.
struct GifFile {
  GifFileType* g = nullptr;
  GifFile() = default;
  GifFile(GifFile&& o) noexcept : g(o.g) { o.g = nullptr; }
  GifFile& operator=(GifFile&&) = delete;
  GifFile(const GifFile&) = delete;
  ~GifFile() {
    if (g != nullptr) {
      int err = 0;
      DGifCloseFile(g, &err);
    }
  }
};

MediaResult<GifFile> open_gif(BufferedReader& reader) {
  int err = 0;
  GifFile f;
  f.g = DGifOpen(&reader, gif_read_cb, &err);
  if (f.g == nullptr) return code(kDecodeFailed);
  return f;
}

// Takes the logical screen's size, not the first frame's. Sides that are not positive become 0,
// which check_image_budget refuses.
ImageHeader header_of(GifFileType* g) {
  ImageHeader h;
  h.width = g->SWidth > 0 ? static_cast<uint32_t>(g->SWidth) : 0;
  h.height = g->SHeight > 0 ? static_cast<uint32_t>(g->SHeight) : 0;
  h.decoded_bytes = uint64_t(h.width) * h.height * 4;
  return h;
}

// Skips extensions up to the first image descriptor; the transparent index of
// its graphic control extension, or -1.
MediaResult<int> seek_first_image(GifFileType* g, const Checkpoint& cp) {
  // -1 equals no colour index, so it stands for no transparency.
  int transparent = -1;
  for (;;) {
    if (const char* c = cp.check()) return code(c);
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return code(kDecodeFailed);
    if (type == IMAGE_DESC_RECORD_TYPE) return transparent;
    if (type == TERMINATE_RECORD_TYPE) return code(kDecodeFailed);
    if (type != EXTENSION_RECORD_TYPE) return code(kDecodeFailed);
    int ext_code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &ext_code, &ext) == GIF_ERROR) return code(kDecodeFailed);
    // The first byte of an extension block is its length, so this test guards ext[4]. A later
    // graphic control block replaces the earlier setting, even back to -1.
    if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
      transparent = (ext[1] & 1) ? ext[4] : -1;
    }
    // The remaining sub-blocks have to be consumed before the next record type can be read; `ext`
    // turns null after the last.
    while (ext != nullptr) {
      if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return code(kDecodeFailed);
    }
  }
}

}  // namespace

MediaResult<ImageHeader> gif_header(const Input& in, const Checkpoint& cp) {
  BufferedReader reader(in);
  auto f = open_gif(reader);
  if (!f) return fail(std::move(f).error());
  (void)cp;
  return header_of(f->g);
}

MediaResult<void> gif_decode(const Input& in, const Checkpoint& cp, RowSink& sink) {
  BufferedReader reader(in);
  auto f = open_gif(reader);
  if (!f) return fail(std::move(f).error());
  GifFileType* g = f->g;
  ImageHeader h = header_of(g);
  SV_TRY(check_image_budget(h));
  auto transparent = seek_first_image(g, cp);
  if (!transparent) return fail(std::move(transparent).error());
  if (DGifGetImageDesc(g) == GIF_ERROR) return code(kDecodeFailed);
  const GifImageDesc& d = g->Image;
  // The frame's own colour map takes precedence over the screen's.
  ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
  if (map == nullptr || d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) return code(kDecodeFailed);
  uint64_t fw = static_cast<uint64_t>(d.Width), fh = static_cast<uint64_t>(d.Height);
  // The frame is held whole when interlaced: its own pixels count against the
  // budget, whatever the logical screen says.
  if (fw > kMaxImageSide || fh > kMaxImageSide || fw * fh > kMaxImagePixels) return code(kSourceBudget);
  uint32_t W = h.width, H = h.height;
  std::vector<uint8_t> idx;  // interlaced frames arrive out of order
  std::vector<uint8_t> line(fw);
  std::vector<uint8_t> rgb(size_t(W) * 3);
  bool interlaced = d.Interlace;
  if (interlaced) {
    idx.assign(fw * fh, 0);
    // Rows arrive in four passes. For a height of 10 they are 0, 8, then 4, then 2, 6, then 1, 3,
    // 5, 7, 9; each is stored at its final place.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p) {
      for (uint64_t y = start[p]; y < fh; y += step[p]) {
        if (const char* c = cp.check()) return code(c);
        if (DGifGetLine(g, idx.data() + y * fw, d.Width) == GIF_ERROR) return code(kDecodeFailed);
      }
    }
  }
  sink.begin(W, H, 3);
  for (uint32_t y = 0; y < H; ++y) {
    if (const char* c = cp.check()) return code(c);
    // Clearing to black each time gives the colour of everything outside the frame and of skipped
    // pixels.
    std::memset(rgb.data(), 0, rgb.size());
    // Wraps to a huge value above the frame, so the test of `y` against Top has to accompany `fy <
    // fh`.
    uint64_t fy = uint64_t(y) - uint64_t(d.Top);
    if (y >= static_cast<uint32_t>(d.Top) && fy < fh) {
      const uint8_t* src;
      if (interlaced) {
        src = idx.data() + fy * fw;
      } else {
        // Lines come from giflib in order, so one is taken just when the screen row lies inside
        // the frame. With Top 2, Height 5 and a screen of 4 rows, screen rows 2 and 3 take frame
        // rows 0 and 1, and the rest stay unread.
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return code(kDecodeFailed);
        src = line.data();
      }
      for (uint64_t x = 0; x < fw; ++x) {
        uint64_t cx = uint64_t(d.Left) + x;
        // A frame reaching past the right edge is cut there.
        if (cx >= W) break;
        int i = src[x];
        // Transparent pixels and indexes outside the colour map leave the black background in
        // place.
        if (i == *transparent || i >= map->ColorCount) continue;
        rgb[cx * 3] = map->Colors[i].Red;
        rgb[cx * 3 + 1] = map->Colors[i].Green;
        rgb[cx * 3 + 2] = map->Colors[i].Blue;
      }
    }
    sink.row(rgb.data());
  }
  return {};
}

}  // namespace sv::facet_media
