// The MP3 and WAV sniffers on arbitrary bytes (they must never read out of
// bounds), and PCM wrapped as WAV, which must always pass the WAV check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio_local/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)sv::audio_local::looks_like_mp3(bytes);
  (void)sv::audio_local::is_valid_wav(bytes);
  if (size >= 3) {
    uint16_t channels = static_cast<uint16_t>(data[0] % 8 + 1);
    uint32_t rate = 8000u + static_cast<uint32_t>(data[1]) * 700u;
    std::string_view samples = bytes.substr(2);
    samples = samples.substr(0, samples.size() - samples.size() % (2u * channels));
    if (!samples.empty()) {
      auto wav = sv::audio_local::pcm_to_wav(samples, rate, channels);
      if (!wav || !sv::audio_local::is_valid_wav(*wav)) std::abort();
    }
  }
  return 0;
}
