// JPEG through libjpeg-turbo: APP1 EXIF kept for the orientation, optional DCT
// scaling, a progress monitor that polls the deadline and caps progressive scans,
// and the baseline encoder of the thumbnails.
#include <cstdio>  // jpeglib.h needs FILE and size_t
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

// State shared with the libjpeg callbacks, which get back to it through client_data. The callers
// of jpeg_run allocate it outside the frame that calls setjmp, so values written before a jump can
// still be read afterwards.
struct JpegCtx {
  jpeg_error_mgr err;
  jmp_buf jump;
  jpeg_progress_mgr progress;
  jpeg_source_mgr src;
  BufferedReader* reader = nullptr;
  const Checkpoint* cp = nullptr;
  // Null after a failed run means libjpeg itself gave up, and the callers then report
  // kDecodeFailed.
  const char* failure = nullptr;
  JOCTET buf[8192];
  ImageHeader header;
  uint32_t want_w = 0, want_h = 0;
  // The sink and the two row buffers are set for decoding only; a header run returns before
  // touching them. The buffers belong to jpeg_decode, whose frame no longjmp skips, so their
  // memory is freed normally after a failure.
  RowSink* sink = nullptr;
  std::vector<uint8_t>* line = nullptr;
  std::vector<uint8_t>* out = nullptr;
};

JpegCtx* ctx_of(j_common_ptr c) { return static_cast<JpegCtx*>(c->client_data); }

// libjpeg requires that error_exit does not return. The jump lands in jpeg_run, which destroys the
// decompressor and returns false.
void jpeg_error_exit_cb(j_common_ptr c) { longjmp(ctx_of(c)->jump, 1); }
// Replaces libjpeg's default, which prints to stderr; the encoder installs it too.
void jpeg_output_message_cb(j_common_ptr) {}

// libjpeg calls this while it works, including inside jpeg_start_decompress, where a multi-scan
// file is absorbed whole before the first row comes out. A check in the row loop alone would come
// too late for such files.
void jpeg_progress_cb(j_common_ptr c) {
  JpegCtx* ctx = ctx_of(c);
  if (c->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    // A scan may take few bytes in the file and still cost a pass over the whole image, so file
    // size does not bound the work; the scan count does.
    if (d->input_scan_number > kMaxProgressiveScans) {
      ctx->failure = kDecodeFailed;
      longjmp(ctx->jump, 1);
    }
  }
  if (const char* code = ctx->cp->check()) {
    ctx->failure = code;
    longjmp(ctx->jump, 1);
  }
}

void src_init(j_decompress_ptr) {}
// Refills the whole buffer and returns TRUE even at the end of input, so libjpeg never suspends
// and its callers here need not handle a partial result.
boolean src_fill(j_decompress_ptr d) {
  JpegCtx* ctx = ctx_of(reinterpret_cast<j_common_ptr>(d));
  long long n = ctx->reader->read(ctx->buf, sizeof ctx->buf);
  if (n <= 0) {
    // A truncated file ends here: a fake end-of-image marker, as libjpeg's own readers do.
    ctx->buf[0] = 0xFF;
    ctx->buf[1] = JPEG_EOI;
    n = 2;
  }
  d->src->next_input_byte = ctx->buf;
  d->src->bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}
void src_skip(j_decompress_ptr d, long count) {
  if (count <= 0) return;
  auto n = static_cast<size_t>(count);
  // Skips across refills: with 100 bytes buffered, a skip of 9000 leaves 8900, then 708 after a
  // full refill of 8192, and the next buffer is advanced by 708. Past the end of input each refill
  // still yields two bytes, so the loop ends.
  while (n > d->src->bytes_in_buffer) {
    n -= d->src->bytes_in_buffer;
    src_fill(d);
  }
  d->src->next_input_byte += n;
  d->src->bytes_in_buffer -= n;
}
void src_term(j_decompress_ptr) {}

// Has to run before jpeg_create_decompress, which already reports its errors through d->err.
void setup(JpegCtx* ctx, jpeg_decompress_struct* d) {
  d->err = jpeg_std_error(&ctx->err);
  ctx->err.error_exit = jpeg_error_exit_cb;
  ctx->err.output_message = jpeg_output_message_cb;
}

// Has to run after jpeg_create_decompress, which clears the struct and would wipe the progress and
// source pointers set here.
void attach(JpegCtx* ctx, jpeg_decompress_struct* d) {
  d->client_data = ctx;
  ctx->progress.progress_monitor = jpeg_progress_cb;
  d->progress = &ctx->progress;
  ctx->src.init_source = src_init;
  ctx->src.fill_input_buffer = src_fill;
  ctx->src.skip_input_data = src_skip;
  ctx->src.resync_to_restart = jpeg_resync_to_restart;
  ctx->src.term_source = src_term;
  // An empty buffer makes the first read go through src_fill.
  ctx->src.bytes_in_buffer = 0;
  ctx->src.next_input_byte = nullptr;
  d->src = &ctx->src;
  // libjpeg drops APPn markers unless told to keep them, so this must come before the header is
  // read. 0xFFFF exceeds the longest possible marker payload, so nothing is cut.
  jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
}

void read_header(JpegCtx* ctx, jpeg_decompress_struct* d) {
  // With TRUE, a stream that holds only tables is an error and takes the jump, so the return value
  // needs no test.
  jpeg_read_header(d, TRUE);
  ctx->header.width = d->image_width;
  ctx->header.height = d->image_height;
  // Full size before any DCT scaling, computed in 64 bits: 4000 x 3000 with 3 components gives
  // 36,000,000.
  ctx->header.decoded_bytes = uint64_t(d->image_width) * d->image_height * uint64_t(d->num_components);
  ctx->header.orientation = 1;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    // APP1 also carries other data such as XMP, hence the prefix test. The length is compared
    // first so that memcmp stays inside the marker.
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      ctx->header.orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  }
}

// Picks the largest divisor that leaves both sides at least twice the wanted size, so a later
// resize still has pixels to average. For 4000 x 3000 and a wanted 256 x 256, 8 gives 500 x 375,
// below 512, while 4 gives 1000 x 750 and is chosen. A zero wanted side means no scaling.
unsigned scale_for(uint32_t w, uint32_t h, uint32_t want_w, uint32_t want_h) {
  if (want_w == 0 || want_h == 0) return 1;
  for (unsigned d : {8u, 4u, 2u}) {
    uint64_t sw = (uint64_t(w) + d - 1) / d, sh = (uint64_t(h) + d - 1) / d;
    if (sw >= 2ull * want_w && sh >= 2ull * want_h) return d;
  }
  return 1;
}

bool jpeg_run(JpegCtx* ctx, bool decode) {
  jpeg_decompress_struct d;
  setup(ctx, &d);
  // Errors raised from here on arrive at this branch. Objects with destructors are kept out of
  // this frame, because longjmp would not run them.
  if (setjmp(ctx->jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  attach(ctx, &d);
  read_header(ctx, &d);
  if (!decode) {
    jpeg_destroy_decompress(&d);
    return true;
  }
  // Checked before jpeg_start_decompress allocates its working memory. The code is stored first,
  // since the jump itself carries no reason.
  if (!check_image_budget(ctx->header).ok()) {
    ctx->failure = kSourceBudget;
    longjmp(ctx->jump, 1);
  }
  // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so the row loop below
  // does that step itself.
  bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  bool grey = d.num_components == 1;
  d.out_color_space = grey ? JCS_GRAYSCALE : (cmyk ? JCS_CMYK : JCS_RGB);
  d.scale_num = 1;
  d.scale_denom = scale_for(d.image_width, d.image_height, ctx->want_w, ctx->want_h);
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  // The output size is read after the start call and reflects the chosen scaling, so it can be
  // smaller than the header's size.
  uint32_t w = d.output_width, h = d.output_height;
  int in_ch = d.output_components;
  int out_ch = grey ? 1 : 3;
  ctx->line->assign(size_t(w) * in_ch, 0);
  ctx->out->assign(size_t(w) * out_ch, 0);
  ctx->sink->begin(w, h, out_ch);
  while (d.output_scanline < h) {
    JSAMPROW row = ctx->line->data();
    if (jpeg_read_scanlines(&d, &row, 1) != 1) longjmp(ctx->jump, 1);
    if (cmyk) {
      uint8_t* o = ctx->out->data();
      const uint8_t* p = ctx->line->data();
      for (uint32_t x = 0; x < w; ++x) {
        // Samples are taken as inverted ink, 255 meaning none, so each colour is multiplied by k:
        // 200 with k = 128 gives 25600 / 255 = 100, rounded down.
        unsigned k = p[4 * x + 3];
        o[3 * x] = static_cast<uint8_t>(p[4 * x] * k / 255);
        o[3 * x + 1] = static_cast<uint8_t>(p[4 * x + 1] * k / 255);
        o[3 * x + 2] = static_cast<uint8_t>(p[4 * x + 2] * k / 255);
      }
      ctx->sink->row(ctx->out->data());
    } else {
      ctx->sink->row(ctx->line->data());
    }
  }
  // Abort rather than finish: the rows are all delivered, and finishing would read on to the
  // end-of-image marker.
  jpeg_abort_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace

MediaResult<ImageHeader> jpeg_header(const Input& in, const Checkpoint& cp) {
  BufferedReader reader(in);
  auto ctx = std::make_unique<JpegCtx>();
  ctx->reader = &reader;
  ctx->cp = &cp;
  if (!jpeg_run(ctx.get(), false)) return code(ctx->failure ? ctx->failure : kDecodeFailed);
  return ctx->header;
}

MediaResult<void> jpeg_decode(const Input& in, const Checkpoint& cp, uint32_t want_w, uint32_t want_h,
                              RowSink& sink) {
  BufferedReader reader(in);
  std::vector<uint8_t> line, out;
  auto ctx = std::make_unique<JpegCtx>();
  ctx->reader = &reader;
  ctx->cp = &cp;
  ctx->want_w = want_w;
  ctx->want_h = want_h;
  ctx->sink = &sink;
  ctx->line = &line;
  ctx->out = &out;
  if (!jpeg_run(ctx.get(), true)) return code(ctx->failure ? ctx->failure : kDecodeFailed);
  return {};
}

namespace {

struct EncodeCtx {
  jpeg_error_mgr err;
  jmp_buf jump;
  jpeg_destination_mgr dest;
  platform::Env* env = nullptr;
  int fd = -1;
  // Set before the jump when a write to the descriptor fails, as opposed to an error raised by
  // libjpeg.
  bool write_failed = false;
  JOCTET buf[65536];
};

EncodeCtx* enc_of(j_compress_ptr c) { return static_cast<EncodeCtx*>(c->client_data); }
void enc_error_exit(j_common_ptr c) { longjmp(static_cast<EncodeCtx*>(c->client_data)->jump, 1); }
void dest_init(j_compress_ptr c) {
  EncodeCtx* e = enc_of(c);
  c->dest->next_output_byte = e->buf;
  c->dest->free_in_buffer = sizeof e->buf;
}
// Called when the buffer is full. libjpeg's contract is to write the entire buffer and ignore
// free_in_buffer, which need not be zero at this point.
boolean dest_empty(j_compress_ptr c) {
  EncodeCtx* e = enc_of(c);
  if (!e->env->write_all(e->fd, e->buf, sizeof e->buf).ok()) {
    e->write_failed = true;
    longjmp(e->jump, 1);
  }
  c->dest->next_output_byte = e->buf;
  c->dest->free_in_buffer = sizeof e->buf;
  return TRUE;
}
// Called from jpeg_finish_compress to write what is left; with 60000 bytes free, 5536 are written.
// The error path does not get here, so a failed run can leave a truncated file.
void dest_term(j_compress_ptr c) {
  EncodeCtx* e = enc_of(c);
  size_t n = sizeof e->buf - c->dest->free_in_buffer;
  if (n > 0 && !e->env->write_all(e->fd, e->buf, n).ok()) {
    e->write_failed = true;
    longjmp(e->jump, 1);
  }
}

// Expects tightly packed rows, width * channels bytes each, top row first, with one channel for
// grey and three for RGB.
bool encode_run(EncodeCtx* e, const uint8_t* pixels, uint32_t width, uint32_t height, int channels, int quality) {
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&e->err);
  e->err.error_exit = enc_error_exit;
  e->err.output_message = jpeg_output_message_cb;
  if (setjmp(e->jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  c.client_data = e;
  e->dest.init_destination = dest_init;
  e->dest.empty_output_buffer = dest_empty;
  e->dest.term_destination = dest_term;
  c.dest = &e->dest;
  c.image_width = width;
  c.image_height = height;
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults are derived from in_color_space, so that must be set already; they also reset the
  // quantization tables, so the quality comes after.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  size_t stride = size_t(width) * channels;
  while (c.next_scanline < height) {
    // The API takes non-const rows although the compressor only reads them. jpeg_write_scanlines
    // advances next_scanline, which drives both the loop and this offset.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * c.next_scanline);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

// Does not close the descriptor. On false it may already hold part of an image, which the caller
// has to discard.
bool encode_jpeg(platform::Env& env, int fd, const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                 int quality) {
  auto e = std::make_unique<EncodeCtx>();
  e->env = &env;
  e->fd = fd;
  return encode_run(e.get(), pixels, width, height, channels, quality) && !e->write_failed;
}

}  // namespace sv::facet_media
