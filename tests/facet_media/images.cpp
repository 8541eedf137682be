/*
 * Makes the image files that the tests decode: ordinary ones through the format libraries, and
 * hostile ones by laying out bytes by hand, so that a header can claim what the file does not
 * hold. Most ordinary writers take their pixels from one colour ramp, which lets a test tell from
 * brightness where a corner ended up. PNG, JPEG and WebP share one EXIF block for orientation.
 * Handmade formats collect a string that write_bytes stores. An existing file at the path is
 * replaced, and nothing is kept between calls.
 */
#include "images.hpp"

#include <avif/avif.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <jpeglib.h>
#include <sstream>
#include <stdexcept>

namespace sv::facet_media::testing_support {

// Red goes from 0 to 255 across and green likewise down, while blue stays below 127. With w = 96,
// x = 95 gives 255 and x = 48 gives 128. One or two channels carry red alone as grey, so they show
// left from right but not top from bottom. A side of 1 divides by 1 instead of 0.
std::vector<uint8_t> ramp(uint32_t w, uint32_t h, int channels) {
  std::vector<uint8_t> px(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * channels];
      uint8_t r = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
      uint8_t g = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
      uint8_t b = static_cast<uint8_t>((x + y) * 127 / (w + h));
      if (channels == 1) p[0] = r;
      else if (channels == 2) { p[0] = r; p[1] = 200; }
      else { p[0] = r; p[1] = g; p[2] = b; if (channels == 4) p[3] = 128; }
    }
  }
  return px;
}

// The explicit length 6 keeps the two zero bytes that a C string would lose. Offsets count from
// 'II', not from the prefix, hence 8 for the first IFD. The orientation is the low byte of a
// little-endian field, and the block is 32 bytes long.
std::string exif_block(int orientation) {
  std::string e("Exif\0\0", 6);
  const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,
                                1, 0,                                    // one entry
                                0x12, 0x01, 3, 0, 1, 0, 0, 0,            // orientation, SHORT, 1
                                static_cast<unsigned char>(orientation), 0, 0, 0,
                                0, 0, 0, 0};                             // no next IFD
  e.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
  return e;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_png(const std::string& path, uint32_t w, uint32_t h, int channels, int depth, bool interlace,
               int orientation) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
             : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(png, info, w, h, depth, type, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::string exif;
  if (orientation > 0) {
    // The PNG eXIf chunk holds the TIFF part alone, so the six-byte prefix is cut off.
    exif = exif_block(orientation).substr(6);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                   reinterpret_cast<png_bytep>(exif.data()));
  }
  png_write_info(png, info);
  auto px = ramp(w, h, channels);
  std::vector<uint8_t> row(size_t(w) * channels * (depth / 8));
  // Adam7 needs the full set of rows seven times; libpng picks the pixels that belong to each
  // pass.
  int passes = interlace ? png_set_interlace_handling(png) : 1;
  for (int p = 0; p < passes; ++p) {
    for (uint32_t y = 0; y < h; ++y) {
      for (size_t i = 0; i < size_t(w) * channels; ++i) {
        uint8_t v = px[size_t(y) * w * channels + i];
        // Doubling the byte gives v * 257, so 255 becomes 65535, and the sample reads the same in
        // either byte order.
        if (depth == 16) { row[2 * i] = v; row[2 * i + 1] = v; }
        else row[i] = v;
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_jpeg(const std::string& path, uint32_t w, uint32_t h, int channels, int orientation, bool progressive,
                int quality) {
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = channels;
  c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs in_color_space set first, since it derives the JPEG colour space from it, and must come
  // before the quality and progression calls, whose settings it would reset.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (orientation > 0) {
    std::string e = exif_block(orientation);
    // libjpeg takes extra markers between jpeg_start_compress and the first scanline, so this
    // cannot move below the loop.
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(e.data()), static_cast<unsigned>(e.size()));
  }
  auto px = ramp(w, h, channels);
  while (c.next_scanline < h) {
    JSAMPROW row = &px[size_t(c.next_scanline) * w * channels];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

void write_gif(const std::string& path, uint32_t w, uint32_t h, bool interlace) {
  int err = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i) colors[i] = GifColorType{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, int(w), int(h), 8, 0, map);
  EGifPutImageDesc(g, 0, 0, int(w), int(h), interlace, nullptr);
  std::vector<GifPixelType> line(w);
  // Interlaced rows are written in pass order by the caller: rows 0,8,.. then 4,.. then 2,.. then 1,..
  std::vector<uint32_t> order;
  if (interlace) {
    for (int p : {0, 4, 2, 1}) {
      // Passes starting at 0 and 4 step by 8, at 2 by 4 and at 1 by 2. With h = 10 the order is 0,
      // 8, 4, 2, 6, 1, 3, 5, 7, 9.
      int step = p == 0 || p == 4 ? 8 : p == 2 ? 4 : 2;
      for (uint32_t y = p; y < h; y += step) order.push_back(y);
    }
  } else {
    for (uint32_t y = 0; y < h; ++y) order.push_back(y);
  }
  for (uint32_t y : order) {
    for (uint32_t x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((x * 255 / (w > 1 ? w - 1 : 1)));
    (void)y;
    EGifPutLine(g, line.data(), int(w));
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
}

void write_webp(const std::string& path, uint32_t w, uint32_t h, int orientation) {
  auto px = ramp(w, h, 3);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGB(px.data(), int(w), int(h), int(w) * 3, 90, &out);
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  if (orientation > 0) {
    WebPData in{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    // The 1 makes the mux copy its input, so bytes can be reassigned below while the mux still
    // exists.
    WebPMux* mux = WebPMuxCreate(&in, 1);
    std::string e = exif_block(orientation);
    WebPData ex{reinterpret_cast<const uint8_t*>(e.data()), e.size()};
    WebPMuxSetChunk(mux, "EXIF", &ex, 1);
    WebPData assembled;
    WebPMuxAssemble(mux, &assembled);
    bytes.assign(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    WebPMuxDelete(mux);
  }
  write_bytes(path, bytes);
}

void write_tiff(const std::string& path, uint32_t w, uint32_t h, int orientation, bool tiled) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (orientation > 0) TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  auto px = ramp(w, h, 3);
  if (tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> tile(16 * 16 * 3);
    for (uint32_t y0 = 0; y0 < h; y0 += 16) {
      for (uint32_t x0 = 0; x0 < w; x0 += 16) {
        // Tiles at the right and bottom edge may reach past the image; clearing keeps the previous
        // tile's pixels out of that padding.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < 16 && y0 + y < h; ++y) {
          for (uint32_t x = 0; x < 16 && x0 + x < w; ++x) {
            std::memcpy(&tile[(y * 16 + x) * 3], &px[((y0 + y) * size_t(w) + x0 + x) * 3], 3);
          }
        }
        TIFFWriteTile(t, tile.data(), x0, y0, 0, 0);
      }
    }
  } else {
    // Seven does not divide common heights: 64 rows make nine full strips and one of a single row,
    // so the reader meets a short last strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7);
    for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, &px[size_t(y) * w * 3], y, 0);
  }
  TIFFClose(t);
}

namespace {
// Shifting the bytes out low first keeps the files the same whatever the host's byte order.
void le16(std::string& s, uint32_t v) { s += char(v & 0xFF); s += char((v >> 8) & 0xFF); }
void le32(std::string& s, uint32_t v) { le16(s, v & 0xFFFF); le16(s, v >> 16); }
void be32(std::string& s, uint32_t v) {
  s += char(v >> 24); s += char((v >> 16) & 0xFF); s += char((v >> 8) & 0xFF); s += char(v & 0xFF);
}
}  // namespace

void write_bmp(const std::string& path, uint32_t w, uint32_t h, int bpp, bool top_down) {
  auto px = ramp(w, h, 3);
  // Rows are padded to a multiple of 4 bytes. At 24 bits, w = 5 needs 15 bytes: (120 + 31) / 32 =
  // 4 words, so 16.
  uint32_t stride = ((w * bpp + 31) / 32) * 4;
  uint32_t palette = bpp == 8 ? 256 * 4 : 0;
  std::string s = "BM";
  le32(s, 14 + 40 + palette + stride * h);
  le32(s, 0);
  le32(s, 14 + 40 + palette);
  le32(s, 40);
  le32(s, w);
  // A negative height marks rows stored top first. With a positive one the file starts at the
  // bottom, so its row 0 takes image row h - 1 in the loop below.
  le32(s, top_down ? static_cast<uint32_t>(-static_cast<int32_t>(h)) : h);
  le16(s, 1);
  le16(s, bpp);
  le32(s, 0);
  le32(s, stride * h);
  le32(s, 2835);
  le32(s, 2835);
  le32(s, 0);
  le32(s, 0);
  for (uint32_t i = 0; i < palette / 4; ++i) { s += char(i); s += char(i); s += char(i); s += char(0); }
  for (uint32_t row = 0; row < h; ++row) {
    uint32_t y = top_down ? row : h - 1 - row;
    std::string line;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &px[(size_t(y) * w + x) * 3];
      // The red value serves as palette index, and entry i is grey i, so the 8-bit file shows the
      // left-to-right ramp. The other depths store blue first.
      if (bpp == 8) line += char(p[0]);
      else { line += char(p[2]); line += char(p[1]); line += char(p[0]); if (bpp == 32) line += char(255); }
    }
    line.resize(stride, '\0');
    s += line;
  }
  write_bytes(path, s);
}

bool write_avif(const std::string& path, uint32_t w, uint32_t h, bool alpha) {
  avifImage* img = avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, img);
  rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  auto px = ramp(w, h, alpha ? 4 : 3);
  rgb.pixels = px.data();
  rgb.rowBytes = w * (alpha ? 4 : 3);
  bool ok = avifImageRGBToYUV(img, &rgb) == AVIF_RESULT_OK;
  avifEncoder* enc = avifEncoderCreate();
  // Names the AOM encoder, so a libavif built without it fails the encode, and the function
  // returns false without writing a file.
  enc->codecChoice = AVIF_CODEC_CHOICE_AOM;
  enc->speed = 10;
  avifRWData out = AVIF_DATA_EMPTY;
  ok = ok && avifEncoderWrite(enc, img, &out) == AVIF_RESULT_OK;
  if (ok) write_bytes(path, std::string(reinterpret_cast<char*>(out.data), out.size));
  avifRWDataFree(&out);
  avifEncoderDestroy(enc);
  avifImageDestroy(img);
  return ok;
}

namespace {
void png_chunk(std::string& s, const char* type, const std::string& data) {
  // The length counts the data alone, while the CRC covers the type and the data.
  be32(s, static_cast<uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  s += td;
  be32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
}
}  // namespace

void write_png_header_only(const std::string& path, uint32_t w, uint32_t h, int color_type, int depth) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += char(depth);
  ihdr += char(color_type);
  ihdr += '\0';
  ihdr += '\0';
  ihdr += '\0';
  png_chunk(s, "IHDR", ihdr);
  // A tiny zlib stream so the decode starts and then runs out of rows.
  std::string idat;
  // n is the buffer's capacity going in and the compressed length coming out, hence the second
  // resize.
  uLongf n = 64;
  std::string raw(1, '\0');
  idat.resize(n);
  compress(reinterpret_cast<Bytef*>(idat.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), 1);
  idat.resize(n);
  png_chunk(s, "IDAT", idat);
  png_chunk(s, "IEND", "");
  write_bytes(path, s);
}

void write_jpeg_scan_bomb(const std::string& path, int copies) {
  write_jpeg(path, 64, 64, 3, 0, true);
  std::string b = read_bytes(path);
  // The last SOS segment runs from its marker to the EOI at the end.
  size_t sos = b.rfind("\xFF\xDA");
  size_t eoi = b.size() - 2;
  std::string scan = b.substr(sos, eoi - sos);
  std::string out = b.substr(0, eoi);
  for (int i = 0; i < copies; ++i) out += scan;
  out += "\xFF\xD9";
  write_bytes(path, out);
}

// Screen and frame sizes are set apart, so a test can trip either check alone. Sizes are 16-bit
// fields, at most 65535, and the file is 35 bytes long whatever they claim.
void write_gif_screen(const std::string& path, uint32_t w, uint32_t h, uint32_t frame_w, uint32_t frame_h,
                      bool interlace) {
  std::string s = "GIF89a";
  le16(s, w);
  le16(s, h);
  s += char(0x80);  // global colour table of 2 entries
  s += '\0';
  s += '\0';
  s += std::string("\0\0\0\xff\xff\xff", 6);
  s += ',';
  le16(s, 0);
  le16(s, 0);
  le16(s, frame_w);
  le16(s, frame_h);
  s += interlace ? char(0x40) : '\0';
  s += std::string("\x02\x02\x44\x01\x00", 5);  // LZW min size 2, one data block
  s += ';';
  write_bytes(path, s);
}

void write_tiff_strip_bomb(const std::string& path, uint32_t strips) {
  std::string s = "II";
  le16(s, 42);
  le32(s, 8);
  const uint32_t entries = 8;
  // Must equal the number of entry() calls below, since the reader finds the next-IFD field after
  // this many 12-byte entries. TIFF wants the tags in rising order.
  le16(s, entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(s, tag);
    le16(s, type);
    le32(s, count);
    le32(s, value);
  };
  entry(256, 4, 1, 64);         // width
  entry(257, 4, 1, strips);     // length: one row per strip
  entry(258, 3, 1, 8);          // bits per sample
  entry(262, 3, 1, 1);          // photometric: black is zero
  // With 50,000,000 strips this claims 200,000,000 bytes of offsets, and the byte counts claim as
  // much again, from a file of 110 bytes.
  entry(273, 4, strips, 1000);  // strip offsets, far past the end
  entry(277, 3, 1, 1);          // samples per pixel
  entry(278, 4, 1, 1);          // rows per strip
  entry(279, 4, strips, 2000);  // strip byte counts
  le32(s, 0);
  write_bytes(path, s);
}

// Wraps a real 1 by 1 frame in a header that claims a large canvas. Both sides must be at least 1,
// because the header stores them less one.
void write_webp_canvas(const std::string& path, uint32_t w, uint32_t h) {
  std::string tmp = path + ".frame";
  write_webp(tmp, 1, 1);
  std::string frame = read_bytes(tmp);
  std::remove(tmp.c_str());
  std::string vp8 = frame.substr(12);  // the VP8 chunk of the simple file
  std::string vp8x = "VP8X";
  le32(vp8x, 10);
  vp8x += std::string(4, '\0');
  // Each side is written as 24 bits, low byte first: 16383 becomes 16382, stored as FE 3F 00.
  uint32_t cw = w - 1, ch = h - 1;
  vp8x += char(cw & 0xFF); vp8x += char((cw >> 8) & 0xFF); vp8x += char((cw >> 16) & 0xFF);
  vp8x += char(ch & 0xFF); vp8x += char((ch >> 8) & 0xFF); vp8x += char((ch >> 16) & 0xFF);
  std::string body = "WEBP" + vp8x + vp8;
  std::string s = "RIFF";
  // The RIFF length counts what follows the field itself, "WEBP" included.
  le32(s, static_cast<uint32_t>(body.size()));
  s += body;
  write_bytes(path, s);
}

}  // namespace sv::facet_media::testing_support
