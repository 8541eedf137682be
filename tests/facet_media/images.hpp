// Test images written with the real encoders (and a few crafted headers), so the
// decoders are exercised on files of every supported kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sv::facet_media::testing_support {

// A smooth colour ramp of `channels` 8-bit samples per pixel.
std::vector<uint8_t> ramp(uint32_t w, uint32_t h, int channels);
// "Exif\0\0" and a little-endian TIFF block whose IFD0 holds the orientation.
std::string exif_block(int orientation);

void write_png(const std::string& path, uint32_t w, uint32_t h, int channels, int depth = 8, bool interlace = false,
               int orientation = 0);
void write_jpeg(const std::string& path, uint32_t w, uint32_t h, int channels = 3, int orientation = 0,
                bool progressive = false, int quality = 90);
void write_gif(const std::string& path, uint32_t w, uint32_t h, bool interlace = false);
void write_webp(const std::string& path, uint32_t w, uint32_t h, int orientation = 0);
void write_tiff(const std::string& path, uint32_t w, uint32_t h, int orientation = 0, bool tiled = false);
void write_bmp(const std::string& path, uint32_t w, uint32_t h, int bpp = 24, bool top_down = false);
// False when this libavif has no AV1 encoder.
bool write_avif(const std::string& path, uint32_t w, uint32_t h, bool alpha = false);

// A PNG of only a header (IHDR, IEND) declaring the size.
void write_png_header_only(const std::string& path, uint32_t w, uint32_t h, int color_type = 2, int depth = 8);
// A progressive JPEG whose last scan is repeated `copies` times.
void write_jpeg_scan_bomb(const std::string& path, int copies);
// A GIF whose logical screen is w × h with one 1 × 1 image.
// A logical screen of w × h with one frame of frame_w × frame_h at the origin.
void write_gif_screen(const std::string& path, uint32_t w, uint32_t h, uint32_t frame_w = 1, uint32_t frame_h = 1,
                      bool interlace = false);
// A little-endian TIFF whose StripOffsets/StripByteCounts claim `strips` entries.
void write_tiff_strip_bomb(const std::string& path, uint32_t strips);
// A VP8X WebP whose canvas is w × h holding a 1 × 1 frame.
void write_webp_canvas(const std::string& path, uint32_t w, uint32_t h);

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

}  // namespace sv::facet_media::testing_support
