// Writes a small Matroska video of Motion-JPEG frames (which the GStreamer plugins
// of this machine play): 5 seconds at 10 frames a second, one cluster a second,
// with cues so that a player can seek. Usage: media_fixture_video OUT.mkv
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// Writes the id high byte first without leading zero bytes, so 0x4286 becomes 42 86 and 0xA3 a
// single byte. Matroska ids carry their own length marker, so nothing is added.
Bytes id_bytes(uint32_t id) {
  Bytes b;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0 || !b.empty()) b += char((id >> shift) & 0xFF);
  }
  return b;
}

// The leading 01 announces an eight-byte size field with seven bytes of value: 20 becomes 01 00 00
// 00 00 00 00 14. The value must stay below 2^56.
Bytes size8(uint64_t n) {
  Bytes b(1, char(0x01));
  for (int shift = 48; shift >= 0; shift -= 8) b += char((n >> shift) & 0xFF);
  return b;
}

// The size precedes the data, so children must be complete before their parent; main therefore
// builds the file from the inside out.
Bytes el(uint32_t id, const Bytes& data) { return id_bytes(id) + size8(data.size()) + data; }

// Drops leading zero bytes, so 1000 is stored as 03 E8. The test for shift 0 makes zero one byte
// instead of an empty element.
Bytes uint_el(uint32_t id, uint64_t v) {
  Bytes d;
  for (int shift = 56; shift >= 0; shift -= 8) {
    if ((v >> shift) != 0 || !d.empty() || shift == 0) d += char((v >> shift) & 0xFF);
  }
  return el(id, d);
}

Bytes float_el(uint32_t id, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes d;
  for (int shift = 56; shift >= 0; shift -= 8) d += char((bits >> shift) & 0xFF);
  return el(id, d);
}

Bytes jpeg_frame(int index, int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(size_t(w) * 3);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) {
      // The 8-pixel bar moves one place per frame and wraps: at width 160 there are 20 places, so
      // frame 23 has it at pixels 24 to 31. The width must be at least 8, or the modulus is zero.
      bool bar = (x / 8) == index % (w / 8);
      row[3 * x] = bar ? 255 : static_cast<unsigned char>(index * 5);
      row[3 * x + 1] = static_cast<unsigned char>(c.next_scanline * 2);
      row[3 * x + 2] = bar ? 0 : 128;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // The buffer and its size are final only after jpeg_finish_compress. libjpeg allocated the
  // buffer, so it is copied and then freed here.
  Bytes b(reinterpret_cast<char*>(out), size);
  free(out);
  jpeg_destroy_compress(&c);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int w = 160, h = 120, fps = 10, seconds = 5;
  Bytes ebml = el(0x1A45DFA3, uint_el(0x4286, 1) + uint_el(0x42F7, 1) + uint_el(0x42F2, 4) + uint_el(0x42F3, 8) +
                                  el(0x4282, "matroska") + uint_el(0x4287, 4) + uint_el(0x4285, 2));
  Bytes info = el(0x1549A966, uint_el(0x2AD7B1, 1000000) + float_el(0x4489, seconds * 1000.0) +
                                  el(0x4D80, "sarvoketra-test") + el(0x5741, "sarvoketra-test"));
  Bytes video = el(0xE0, uint_el(0xB0, w) + uint_el(0xBA, h));
  Bytes tracks = el(0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x73C5, 1) + uint_el(0x83, 1) +
                                             el(0x86, "V_MJPEG") + uint_el(0x23E383, 1000000000 / fps) + video));
  Bytes head = info + tracks;
  Bytes clusters, cues;
  for (int s = 0; s < seconds; ++s) {
    Bytes body = uint_el(0xE7, uint64_t(s) * 1000);
    for (int f = 0; f < fps; ++f) {
      // Frame times count from the start of their cluster, 0 to 900 ms, and go out as two bytes,
      // high first: 900 is 03 84.
      int rel = f * (1000 / fps);
      Bytes block;
      block += char(0x81);
      block += char((rel >> 8) & 0xFF);
      block += char(rel & 0xFF);
      block += char(0x80);
      block += jpeg_frame(s * fps + f, w, h);
      body += el(0xA3, block);
    }
    // The cue needs the offset of this cluster from the start of the segment data, so it is taken
    // before the cluster is appended. The cues come after all clusters, so their own size shifts
    // no offset.
    uint64_t pos = head.size() + clusters.size();
    cues += el(0xBB, uint_el(0xB3, uint64_t(s) * 1000) + el(0xB7, uint_el(0xF7, 1) + uint_el(0xF1, pos)));
    clusters += el(0x1F43B675, body);
  }
  Bytes segment = el(0x18538067, head + clusters + el(0x1C53BB6B, cues));
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  std::fwrite(ebml.data(), 1, ebml.size(), out);
  std::fwrite(segment.data(), 1, segment.size(), out);
  // Buffered data may reach the disk only on closing, so the result of fclose decides the exit
  // status.
  return std::fclose(out) == 0 ? 0 : 1;
}
