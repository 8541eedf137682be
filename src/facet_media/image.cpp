/*
 * Chooses an image format from a MIME type and routes header probes and decodes to the per-format
 * functions, which push rows into the caller's RowSink. Those functions read the file through
 * positioned reads, directly or through the small buffer built on them, so the descriptor's own
 * file offset plays no part. Cancellation and the time limit travel as one Checkpoint, whose clock
 * starts when it is constructed. The size budget, EXIF lookup and alpha removal are stateless
 * helpers. Failures come back as codes, except that raw reads answer -1 and a bad EXIF block
 * counts as upright.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "facet_media/image.hpp"

namespace sv::facet_media {

MediaResult<ImageFormat> image_format_for_mime(std::string_view mime) {
  // ImageFormat::Avif does not come out of this function, though both switches below accept it; a
  // caller has to pick it itself.
  if (mime == "image/avif") return code(kAvifDispatchRequired);
  if (mime == "image/png") return ImageFormat::Png;
  if (mime == "image/jpeg") return ImageFormat::Jpeg;
  if (mime == "image/gif") return ImageFormat::Gif;
  if (mime == "image/webp") return ImageFormat::Webp;
  if (mime == "image/tiff") return ImageFormat::Tiff;
  if (mime == "image/bmp") return ImageFormat::Bmp;
  if (mime.size() > 5 && mime.substr(0, 6) == "video/") return code(kVideoThumbnailUnsupported);
  return code(kDecodeFailed);
}

const char* Checkpoint::check() const {
  // A null flag means the work cannot be cancelled. The limit runs from construction, so a
  // Checkpoint shared by a probe and a decode covers both together.
  if (cancel_ != nullptr && cancel_->load()) return kCancelled;
  if (std::chrono::steady_clock::now() - start_ > limit_) return kNativeTimeout;
  return nullptr;
}

long long Input::read_at(uint64_t offset, void* data, size_t len) const {
  size_t got = 0;
  auto* p = static_cast<unsigned char*>(data);
  // pread may return fewer bytes than asked before the end of the file, so the loop goes on until
  // `len` is met or a read gives 0. An error discards the count already gathered.
  while (got < len) {
    auto r = env.pread(fd, p + got, len - got, offset + got);
    if (!r) return -1;
    if (*r == 0) break;
    got += *r;
  }
  return static_cast<long long>(got);
}

long long BufferedReader::read(void* data, size_t len) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < len) {
    if (next_ == end_) {
      // With the buffer drained, a remainder of 8192 bytes or more skips it: a 10000-byte read
      // with 100 bytes buffered copies those 100, then fetches 9900 straight into `out`. The break
      // is right because read_at comes up short only at the end of the file.
      if (len - done >= sizeof buf_) {
        long long r = in_.read_at(pos_, out + done, len - done);
        if (r < 0) return -1;
        pos_ += static_cast<uint64_t>(r);
        done += static_cast<size_t>(r);
        break;
      }
      long long r = in_.read_at(pos_, buf_, sizeof buf_);
      if (r < 0) return -1;
      if (r == 0) break;
      pos_ += static_cast<uint64_t>(r);
      next_ = 0;
      end_ = static_cast<size_t>(r);
    }
    size_t n = std::min(len - done, end_ - next_);
    std::memcpy(out + done, buf_ + next_, n);
    next_ += n;
    done += n;
  }
  return static_cast<long long>(done);
}

MediaResult<void> check_image_budget(const ImageHeader& h) {
  if (h.width < 1 || h.width > kMaxImageSide || h.height < 1 || h.height > kMaxImageSide) return code(kSourceBudget);
  // Widened first, since 100000 × 100000 does not fit 32 bits. 10000 × 10000 is exactly at the
  // limit and passes.
  if (static_cast<uint64_t>(h.width) * h.height > kMaxImagePixels) return code(kSourceBudget);
  if (h.decoded_bytes > kMaxDecodedBytes) return code(kSourceBudget);
  return {};
}

MediaResult<ImageHeader> read_image_header(ImageFormat f, const Input& in, const Checkpoint& cp) {
  switch (f) {
    case ImageFormat::Png: return png_header(in, cp);
    case ImageFormat::Jpeg: return jpeg_header(in, cp);
    case ImageFormat::Gif: return gif_header(in, cp);
    case ImageFormat::Webp: return webp_header(in, cp);
    case ImageFormat::Tiff: return tiff_header(in, cp);
    case ImageFormat::Bmp: return bmp_header(in, cp);
    case ImageFormat::Avif: return avif_header(in, cp);
  }
  return code(kDecodeFailed);
}

// Only the JPEG decoder receives the wanted size, so a sink must take its dimensions from begin(),
// not from the request.
MediaResult<void> decode_image(ImageFormat f, const Input& in, const Checkpoint& cp, const ImageHeader& header,
                               uint32_t want_w, uint32_t want_h, RowSink& sink) {
  (void)header;
  switch (f) {
    case ImageFormat::Png: return png_decode(in, cp, sink);
    case ImageFormat::Jpeg: return jpeg_decode(in, cp, want_w, want_h, sink);
    case ImageFormat::Gif: return gif_decode(in, cp, sink);
    case ImageFormat::Webp: return webp_decode(in, cp, sink);
    case ImageFormat::Tiff: return tiff_decode(in, cp, sink);
    case ImageFormat::Bmp: return bmp_decode(in, cp, sink);
    case ImageFormat::Avif: return avif_decode(in, cp, sink);
  }
  return code(kDecodeFailed);
}

const std::string& decoder_identity() {
  // Part of the thumbnail cache key: change this text whenever decoded pixels would change, or old
  // thumbnails keep matching.
  static const std::string id =
      "libpng-1.6+libjpeg-turbo-dct-scaled+giflib-5+libwebp-1.2+libtiff-4.5+bmp-own;libavif-0.11+libaom-3;"
      "linux;rows-8bit-area-v1";
  return id;
}

namespace {

uint32_t rd16(const uint8_t* p, bool le) { return le ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p, bool le) {
  return le ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
            : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

}  // namespace

int exif_orientation(const uint8_t* data, size_t len) {
  if (len >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    len -= 6;
  }
  if (len < 8) return 1;
  bool le;
  if (data[0] == 'I' && data[1] == 'I') le = true;
  else if (data[0] == 'M' && data[1] == 'M') le = false;
  else return 1;
  if (rd16(data + 2, le) != 42) return 1;
  uint64_t ifd = rd32(data + 4, le);
  // Testing `ifd > len` first keeps the subtraction from wrapping.
  if (ifd > len || len - ifd < 2) return 1;
  uint32_t count = rd16(data + ifd, le);
  uint64_t entries = ifd + 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes after a 2-byte count: with the directory at 8, they start at 10, 22,
    // 34.
    uint64_t e = entries + uint64_t(i) * 12;
    if (e + 12 > len) return 1;
    if (rd16(data + e, le) != 0x0112) continue;
    uint32_t type = rd16(data + e + 2, le);
    uint32_t n = rd32(data + e + 4, le);
    if (n != 1) return 1;
    uint32_t v;
    // A SHORT fills the first two bytes of the 4-byte value field. Big-endian 00 06 00 00 is 6
    // read as 16 bits, but 0x60000 read as 32.
    if (type == 3) v = rd16(data + e + 8, le);       // SHORT
    else if (type == 4) v = rd32(data + e + 8, le);  // LONG
    else return 1;
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

// One or two channels give `width` output bytes, other counts give three times that; a count
// outside 1 to 3 is read as four.
void drop_alpha_row(const uint8_t* in, int in_channels, uint32_t width, uint8_t* out) {
  switch (in_channels) {
    case 1: std::memcpy(out, in, width); break;
    case 2:
      for (uint32_t x = 0; x < width; ++x) out[x] = in[2 * x];
      break;
    case 3: std::memcpy(out, in, size_t(width) * 3); break;
    default:
      for (uint32_t x = 0; x < width; ++x) {
        out[3 * x] = in[4 * x];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x + 2];
      }
  }
}

}  // namespace sv::facet_media
