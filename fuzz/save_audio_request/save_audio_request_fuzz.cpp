// The save-request reader as the dispatch runs it (parse, canonical key order,
// record reader), then the request and payload checks of the save, which run
// before any file access.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio_local/args.hpp"
#include "audio_local/payload.hpp"
#include "audio_local/save.hpp"
#include "json/json.hpp"
#include "records/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = sv::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  parsed->canonicalize();
  auto request = sv::records::Reader<sv::SaveAudioRequest>::read(*parsed);
  if (!request) return 0;
  (void)sv::audio_local::audio_file_stem_from_title(request->display_title);
  (void)sv::audio_local::decode_audio_payload(request->source);
  return 0;
}
