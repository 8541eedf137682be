// The text parsers in front of the media service: the Range grammar, the loopback
// server's request heads, the EXIF orientation block and the lease addresses of
// both schemes. Each must answer within its bounds and never crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "facet_media/http_server.hpp"
#include "facet_media/image.hpp"
#include "facet_media/leases.hpp"

using namespace sv::facet_media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(10000000), UINT64_MAX}) {
    auto r = parse_range_header(text, n);
    if (r && (r->first > r->last || r->last >= n || r->last - r->first + 1 > kRangeChunk)) std::abort();
  }
  int o = exif_orientation(data, size);
  if (o < 1 || o > 8) std::abort();
  auto head = parse_http_request_head(text);
  if (head) {
    auto answer = answer_http_request(
        *head, 4242, [](const std::string& t) { return t == std::string(32, 'a') ? std::optional<std::string>("main") : std::nullopt; },
        [](const ProtocolRequest& rq, const std::string&) {
          if (rq.uri.rfind("http://facet-media.localhost", 0) != 0) std::abort();
          return facet_protocol_error_response(404);
        });
    (void)write_http_response(answer, head->method == "HEAD", head->close);
  }
  auto state = std::make_shared<FacetMediaState>();
  auto& env = sv::platform::default_env();
  auto t = serve_facet_thumbnail_request(env, state, ProtocolRequest{"GET", text, std::nullopt}, "main");
  auto m = serve_facet_media_request(env, state, ProtocolRequest{"GET", text, text}, "main");
  if (t.status != 404 || m.status != 404) std::abort();
  return 0;
}
