// PNG through libpng, with the user limits and the chunk allocation cap set
// before the header is read, and the deadline checked between rows.
#include <png.h>

#include <csetjmp>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

namespace {

// Lives in the frame of png_header or png_decode, outside the function that calls setjmp, and
// points to buffers owned there. The sink and buffers stay null for a header run.
struct PngCtx {
  BufferedReader* reader = nullptr;
  const Checkpoint* cp = nullptr;
  RowSink* sink = nullptr;
  const char* failure = nullptr;  // a code set before png_error
  ImageHeader header;
  std::vector<uint8_t>* rows = nullptr;  // interlaced images: the whole image
  std::vector<uint8_t>* line = nullptr;
  std::vector<uint8_t>* out = nullptr;
};

void png_read_cb(png_structp png, png_bytep data, size_t len) {
  auto* ctx = static_cast<PngCtx*>(png_get_io_ptr(png));
  // A short read is an error here, so a truncated PNG fails, whereas the JPEG source ends such a
  // file with a marker. png_error does not return.
  if (!ctx->reader->read_exact(data, len)) png_error(png, "read");
}

// libpng requires that the error callback does not return. The message is dropped; the callers
// report ctx->failure or, if that is null, kDecodeFailed.
void png_error_cb(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_cb(png_structp, png_const_charp) {}

png_structp new_reader(PngCtx* ctx) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, ctx, png_error_cb, png_warning_cb);
  if (png == nullptr) return nullptr;
  // Set before png_read_info, so an image with a longer side is refused while its header is being
  // parsed.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxDecodedBytes);
  png_set_read_fn(png, ctx, png_read_cb);
  return png;
}

// Counts the bytes per pixel after palette and tRNS expansion, but before 16-bit samples are
// reduced and alpha is stripped. A 100 x 50 RGB image at 16 bits gives 100 * 50 * 3 * 2 = 30,000;
// grey below 8 bits counts a full byte.
void fill_header(png_structp png, png_infop info, ImageHeader& h) {
  h.width = png_get_image_width(png, info);
  h.height = png_get_image_height(png, info);
  int type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  uint64_t channels = 1;
  if (type == PNG_COLOR_TYPE_PALETTE) channels = trns ? 4 : 3;
  else if (type == PNG_COLOR_TYPE_GRAY) channels = trns ? 2 : 1;
  else if (type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  else if (type == PNG_COLOR_TYPE_RGB) channels = trns ? 4 : 3;
  else channels = 4;
  uint64_t bytes = depth == 16 ? 2 : 1;
  h.decoded_bytes = uint64_t(h.width) * h.height * channels * bytes;
  h.orientation = 1;
#ifdef PNG_eXIf_SUPPORTED
  // png_read_info stops at the first image data, so an eXIf chunk placed after the pixels is not
  // seen and the orientation stays 1.
  png_uint_32 n = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &n, &exif) != 0 && exif != nullptr) h.orientation = exif_orientation(exif, n);
#endif
}

// Runs under setjmp; only the context (owned by the caller) survives a jump.
bool png_run(PngCtx* ctx, bool decode) {
  png_structp png = new_reader(ctx);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Both pointers are assigned before setjmp and not changed before a jump, so they still hold
  // their values when this branch frees them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_info(png, info);
  fill_header(png, info, ctx->header);
  if (!decode) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (!check_image_budget(ctx->header).ok()) {
    ctx->failure = kSourceBudget;
    png_error(png, "budget");
  }
  // Expansion turns palettes into RGB, low-depth grey into 8 bits and tRNS into alpha; the next
  // two calls reduce 16 bits to 8 and remove alpha. One or three 8-bit channels should remain,
  // which the layout test below confirms.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_strip_alpha(png);
  // Gives 7 for an Adam7 image and 1 otherwise. It must be called before png_read_update_info,
  // which fixes the row layout.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  uint32_t w = ctx->header.width, h = ctx->header.height;
  int channels = png_get_channels(png, info);
  if (channels != 1 && channels != 3) png_error(png, "layout");
  size_t stride = size_t(w) * channels;
  ctx->sink->begin(w, h, channels);
  // Each pass fills in further pixels of the same rows, so the image has to stay in memory between
  // passes and can reach the sink only after the last one.
  if (passes > 1) {
    ctx->rows->assign(stride * h, 0);
    for (int p = 0; p < passes; ++p) {
      for (uint32_t y = 0; y < h; ++y) {
        if (const char* c = ctx->cp->check()) {
          ctx->failure = c;
          png_error(png, "checkpoint");
        }
        png_read_row(png, ctx->rows->data() + stride * y, nullptr);
      }
    }
    for (uint32_t y = 0; y < h; ++y) ctx->sink->row(ctx->rows->data() + stride * y);
  } else {
    ctx->line->assign(stride, 0);
    for (uint32_t y = 0; y < h; ++y) {
      if (const char* c = ctx->cp->check()) {
        ctx->failure = c;
        png_error(png, "checkpoint");
      }
      png_read_row(png, ctx->line->data(), nullptr);
      ctx->sink->row(ctx->line->data());
    }
  }
  // png_read_end is not called, so chunks behind the pixel data are neither read nor verified.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

MediaResult<ImageHeader> png_header(const Input& in, const Checkpoint& cp) {
  BufferedReader reader(in);
  PngCtx ctx;
  ctx.reader = &reader;
  ctx.cp = &cp;
  if (!png_run(&ctx, false)) return code(ctx.failure ? ctx.failure : kDecodeFailed);
  return ctx.header;
}

// The vectors are declared here so that a jump inside png_run skips no destructor.
MediaResult<void> png_decode(const Input& in, const Checkpoint& cp, RowSink& sink) {
  BufferedReader reader(in);
  std::vector<uint8_t> rows, line;
  PngCtx ctx;
  ctx.reader = &reader;
  ctx.cp = &cp;
  ctx.sink = &sink;
  ctx.rows = &rows;
  ctx.line = &line;
  if (!png_run(&ctx, true)) return code(ctx.failure ? ctx.failure : kDecodeFailed);
  return {};
}

}  // namespace sv::facet_media
