// AVIF through libavif with libaom as the AV1 decoder, the size and dimension
// limits set before parsing, reads through an 8 KiB-aligned buffered I/O that
// polls the deadline, and the frame converted to 8-bit RGB or grey.
#include <avif/avif.h>

#include <cstring>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

// Ties libavif's reader to our Input. `io.data` points back at this struct, so it must stay at one
// address while the decoder lives. `failure` carries a checkpoint code past libavif, which can
// report only its own result values.
struct AvifSource {
  avifIO io;
  const Input* in;
  const Checkpoint* cp;
  const char* failure = nullptr;
  std::vector<uint8_t> buf;
};

avifResult avif_read_cb(avifIO* io, uint32_t flags, uint64_t offset, size_t size, avifROData* out) {
  auto* s = static_cast<AvifSource*>(io->data);
  if (flags != 0) return AVIF_RESULT_IO_ERROR;
  if (const char* c = s->cp->check()) {
    s->failure = c;
    return AVIF_RESULT_IO_ERROR;
  }
  if (offset > s->in->size) return AVIF_RESULT_IO_ERROR;
  // Clips the request to the file: of 50 bytes asked at offset 90 in a 100-byte file, 10 are read.
  // An offset equal to the size gives an empty read, not an error.
  size = static_cast<size_t>(std::min<uint64_t>(size, s->in->size - offset));
  // At least one byte is kept so that data() points at real storage even for an empty read.
  s->buf.resize(std::max<size_t>(size, 1));
  long long n = s->in->read_at(offset, s->buf.data(), size);
  if (n < 0) return AVIF_RESULT_IO_ERROR;
  out->data = s->buf.data();
  out->size = static_cast<size_t>(n);
  return AVIF_RESULT_OK;
}

// Holds the libavif decoder with the source it reads from. Copying is barred because the decoder
// keeps a pointer into `src`; `in` and `cp` must outlive the object.
struct Decoder {
  avifDecoder* d = avifDecoderCreate();
  AvifSource src;
  Decoder(const Input& in, const Checkpoint& cp) {
    std::memset(&src.io, 0, sizeof src.io);
    src.io.read = avif_read_cb;
    src.io.sizeHint = in.size;
    // Tells libavif that returned bytes last only until the next read, since `buf` is reused.
    src.io.persistent = AVIF_FALSE;
    src.io.data = &src;
    src.in = &in;
    src.cp = &cp;
    if (d == nullptr) return;
    d->codecChoice = AVIF_CODEC_CHOICE_AOM;
    d->maxThreads = 2;  // two thumbnail jobs at most run at once
    d->imageSizeLimit = static_cast<uint32_t>(kMaxImagePixels);
    d->imageDimensionLimit = kMaxImageSide;
    d->imageCountLimit = 1;
    d->ignoreExif = AVIF_TRUE;
    d->ignoreXMP = AVIF_TRUE;
    avifDecoderSetIO(d, &src.io);
  }
  ~Decoder() {
    if (d != nullptr) {
      d->io = nullptr;  // the I/O belongs to this object
      avifDecoderDestroy(d);
    }
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
};

// Applies our own budget after libavif's limits, which do not cover bytes per pixel. A 10000 ×
// 9000 image with alpha at 10 bits passes on pixels, but needs 90,000,000 × 8 = 720,000,000 bytes
// and is refused.
MediaResult<ImageHeader> parse(Decoder& dec) {
  if (dec.d == nullptr) return code(kDecodeFailed);
  if (avifDecoderParse(dec.d) != AVIF_RESULT_OK) return code(dec.src.failure ? dec.src.failure : kDecodeFailed);
  ImageHeader h;
  h.width = dec.d->image->width;
  h.height = dec.d->image->height;
  h.orientation = 1;
  h.decoded_bytes = avif_decoded_bytes(h.width, h.height, dec.d->alphaPresent, dec.d->image->depth);
  SV_TRY(check_image_budget(h));
  return h;
}

}  // namespace

MediaResult<ImageHeader> avif_header(const Input& in, const Checkpoint& cp) {
  Decoder dec(in, cp);
  return parse(dec);
}

MediaResult<void> avif_decode(const Input& in, const Checkpoint& cp, RowSink& sink) {
  Decoder dec(in, cp);
  auto h = parse(dec);
  if (!h) return fail(std::move(h).error());
  if (avifDecoderNextImage(dec.d) != AVIF_RESULT_OK) return code(dec.src.failure ? dec.src.failure : kDecodeFailed);
  if (const char* c = cp.check()) return code(c);
  avifImage* img = dec.d->image;
  // The budget was checked on the parsed size, while the buffer below is sized from the decoded
  // frame, so the two must agree.
  if (img->width != h->width || img->height != h->height) return code(kDecodeFailed);
  if (img->width < 1 || img->height < 1) return code(kSourceBudget);
  bool grey = img->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.depth = 8;
  rgb.ignoreAlpha = AVIF_TRUE;
  // The whole frame is held as RGB, at most 300,000,000 bytes under the pixel limit.
  std::vector<uint8_t> pixels(size_t(img->width) * img->height * 3);
  rgb.pixels = pixels.data();
  rgb.rowBytes = img->width * 3;
  if (rgb.rowBytes < img->width) return code(kDecodeFailed);
  if (avifImageYUVToRGB(img, &rgb) != AVIF_RESULT_OK) return code(kDecodeFailed);
  if (const char* c = cp.check()) return code(c);
  std::vector<uint8_t> line(img->width);
  // Every failure return lies above this call, so a sink that sees begin() also gets all its rows.
  sink.begin(img->width, img->height, grey ? 1 : 3);
  for (uint32_t y = 0; y < img->height; ++y) {
    const uint8_t* row = pixels.data() + size_t(y) * rgb.rowBytes;
    if (grey) {
      // A frame without chroma converts to equal red, green and blue, so one sample of the three
      // is enough.
      for (uint32_t x = 0; x < img->width; ++x) line[x] = row[3 * x];
      sink.row(line.data());
    } else {
      sink.row(row);
    }
  }
  return {};
}

}  // namespace sv::facet_media
