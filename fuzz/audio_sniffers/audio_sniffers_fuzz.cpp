// The MP3 and WAV sniffers and the recording segment's header reader on
// arbitrary bytes (they must never read out of bounds; a segment's data never
// reaches past its file and holds whole samples), and PCM wrapped as WAV, which
// must always pass the WAV check and read back as a segment when it is mono.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio_local/payload.hpp"
#include "audio_local/session_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)sv::audio_local::looks_like_mp3(bytes);
  (void)sv::audio_local::is_valid_wav(bytes);
  if (auto shape = sv::audio_local::segment_shape(bytes, size)) {
    if (shape->data_bytes > size - 44 || shape->data_bytes % 2 != 0 || shape->rate == 0) std::abort();
  }
  if (size >= 3) {
    uint16_t channels = static_cast<uint16_t>(data[0] % 8 + 1);
    uint32_t rate = 8000u + static_cast<uint32_t>(data[1]) * 700u;
    std::string_view samples = bytes.substr(2);
    samples = samples.substr(0, samples.size() - samples.size() % (2u * channels));
    if (!samples.empty()) {
      auto wav = sv::audio_local::pcm_to_wav(samples, rate, channels);
      if (!wav || !sv::audio_local::is_valid_wav(*wav)) std::abort();
      auto shape = sv::audio_local::segment_shape(*wav, wav->size());
      if (channels == 1 && (!shape || shape->rate != rate || shape->data_bytes != samples.size())) std::abort();
    }
  }
  return 0;
}
