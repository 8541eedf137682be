// Image decoding of the media service: the formats chosen by MIME type, the
// header probe and the row-by-row decoders behind one interface, each given the
// pixel, dimension and allocation limits before it allocates pixels, and each
// polling the cancel flag and the 30-second deadline inside its row, strip or
// scan loop. Decoders hand rows of 8-bit grey or RGB samples (alpha dropped, no
// compositing) to a RowSink top to bottom. Stateless; any thread may call; a
// call's decoder, buffers and descriptor live inside that call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "facet_media/codes.hpp"
#include "platform/env.hpp"

namespace sv::facet_media {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Tiff, Bmp, Avif };

inline constexpr uint32_t kMaxImageSide = 100000;
inline constexpr uint64_t kMaxImagePixels = 100000000;
inline constexpr uint64_t kMaxDecodedBytes = 536870912;
inline constexpr uint32_t kMaxThumbnailTarget = 4096;
inline constexpr int kMaxProgressiveScans = 500;

// Exact, case-sensitive; "image/avif" answers FACET_MEDIA_AVIF_DISPATCH_REQUIRED,
// "video/..." FACET_MEDIA_WINDOWS_VIDEO_THUMBNAIL_UNSUPPORTED, the rest FACET_MEDIA_DECODE_FAILED.
MediaResult<ImageFormat> image_format_for_mime(std::string_view mime);

// The cancel flag and the deadline of one probe or decode.
class Checkpoint {
 public:
  explicit Checkpoint(const std::atomic<bool>* cancel,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30))
      : cancel_(cancel), start_(std::chrono::steady_clock::now()), limit_(limit) {}
  // FACET_MEDIA_CANCELLED (tested first), FACET_MEDIA_NATIVE_TIMEOUT, or nullptr.
  const char* check() const;

 private:
  const std::atomic<bool>* cancel_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration limit_;
};

// A file read by position, as decoders need it.
struct Input {
  platform::Env& env;
  int fd;
  uint64_t size;
  // Reads up to `len` bytes at `offset`; short only at the end of the file. -1 on error.
  long long read_at(uint64_t offset, void* data, size_t len) const;
};

// Sequential reading through an 8 KiB buffer.
class BufferedReader {
 public:
  explicit BufferedReader(const Input& in, uint64_t start = 0) : in_(in), pos_(start) {}
  // Up to `len` bytes; fewer only at the end of the file. -1 on error.
  long long read(void* data, size_t len);
  bool read_exact(void* data, size_t len) { return read(data, len) == static_cast<long long>(len); }
  uint64_t position() const { return pos_ - (end_ - next_); }
  void seek(uint64_t pos) {
    pos_ = pos;
    next_ = end_ = 0;
  }

 private:
  const Input& in_;
  uint64_t pos_;  // file position of the byte after the buffer's end
  unsigned char buf_[8192];
  size_t next_ = 0, end_ = 0;
};

struct ImageHeader {
  uint32_t width = 0;   // stored, before orientation
  uint32_t height = 0;
  int orientation = 1;  // EXIF value 1..8
  uint64_t decoded_bytes = 0;  // width × height × bytes per pixel of the file's own layout
};

// FACET_MEDIA_SOURCE_BUDGET unless both sides are 1..100,000, the pixels at most
// 100,000,000 and the decoded bytes at most 512 MiB.
MediaResult<void> check_image_budget(const ImageHeader& h);

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The decoded size (a JPEG may be decoded at a reduced scale) and 1 or 3 channels.
  virtual void begin(uint32_t width, uint32_t height, int channels) = 0;
  virtual void row(const uint8_t* samples) = 0;
};

// Reads the header only. FACET_MEDIA_DECODE_FAILED for content that is not of
// the format, FACET_MEDIA_SOURCE_BUDGET beyond the limits, the checkpoint's codes.
MediaResult<ImageHeader> read_image_header(ImageFormat f, const Input& in, const Checkpoint& cp);

// Decodes the first image into `sink`. `want_w`/`want_h` (stored orientation) let
// a JPEG decode at 1/2, 1/4 or 1/8 while both sides stay at least twice them.
MediaResult<void> decode_image(ImageFormat f, const Input& in, const Checkpoint& cp, const ImageHeader& header,
                               uint32_t want_w, uint32_t want_h, RowSink& sink);

// width × height × (4 with alpha, else 3) × (2 from 9 bits per sample, else 1).
inline uint64_t avif_decoded_bytes(uint32_t w, uint32_t h, bool alpha, uint32_t depth) {
  return uint64_t(w) * h * (alpha ? 4 : 3) * (depth >= 9 ? 2 : 1);
}

// Names the decoding stack of this build (part of the thumbnail cache key).
const std::string& decoder_identity();

// ---- per format (image_*.cpp) ----
MediaResult<ImageHeader> png_header(const Input& in, const Checkpoint& cp);
MediaResult<void> png_decode(const Input& in, const Checkpoint& cp, RowSink& sink);
MediaResult<ImageHeader> jpeg_header(const Input& in, const Checkpoint& cp);
MediaResult<void> jpeg_decode(const Input& in, const Checkpoint& cp, uint32_t want_w, uint32_t want_h,
                              RowSink& sink);
MediaResult<ImageHeader> gif_header(const Input& in, const Checkpoint& cp);
MediaResult<void> gif_decode(const Input& in, const Checkpoint& cp, RowSink& sink);
MediaResult<ImageHeader> webp_header(const Input& in, const Checkpoint& cp);
MediaResult<void> webp_decode(const Input& in, const Checkpoint& cp, RowSink& sink);
MediaResult<ImageHeader> tiff_header(const Input& in, const Checkpoint& cp);
MediaResult<void> tiff_decode(const Input& in, const Checkpoint& cp, RowSink& sink);
MediaResult<ImageHeader> bmp_header(const Input& in, const Checkpoint& cp);
MediaResult<void> bmp_decode(const Input& in, const Checkpoint& cp, RowSink& sink);
MediaResult<ImageHeader> avif_header(const Input& in, const Checkpoint& cp);
MediaResult<void> avif_decode(const Input& in, const Checkpoint& cp, RowSink& sink);

// The EXIF orientation (1..8) of a TIFF-structured EXIF block ("Exif\0\0" prefix
// optional); 1 when absent or malformed. Reads at most `len` bytes.
int exif_orientation(const uint8_t* data, size_t len);

// Converts an RGBA/RGB/grey(+alpha) row of 8-bit samples to the sink's layout.
void drop_alpha_row(const uint8_t* in, int in_channels, uint32_t width, uint8_t* out);

// Writes `pixels` (width × height × channels, 1 or 3) as a baseline JPEG of the
// given quality to `fd`. False on failure.
bool encode_jpeg(platform::Env& env, int fd, const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                 int quality);

}  // namespace sv::facet_media
