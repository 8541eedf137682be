/*
 * Turns a URL path into a decompressed file with its MIME type. A lookup walks the entry table for
 * an exact path match, takes the type from the extension and inflates that entry's slice of the
 * blob. Nothing is cached here, so each call decompresses again.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <utility>

namespace sv::app {

std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // The text after the last dot: "/assets/index-1a2b.js" gives "js". Case counts, and an unknown
  // or missing extension falls through to application/octet-stream.
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain; charset=utf-8"}, {"map", "application/json"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"mp4", "video/mp4"}, {"webm", "video/webm"}};
  for (const auto& [e, m] : kTypes) {
    if (e == ext) return std::string(m);
  }
  return "application/octet-stream";
}

std::optional<Asset> load_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < kAssetCount; ++i) {
    const AssetEntry& e = kAssets[i];
    if (path != e.path) continue;
    Asset a;
    a.mime = mime_type_for(path);
    a.bytes.resize(e.raw_length);
    size_t out_len = e.raw_length;
    // out_len goes in as the buffer's capacity and comes back as the number of bytes written. An
    // empty file skips the decoder and yields an empty body.
    if (e.raw_length > 0 &&
        BrotliDecoderDecompress(e.length, asset_blob() + e.offset, &out_len,
                                reinterpret_cast<uint8_t*>(a.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
      return std::nullopt;
    }
    a.bytes.resize(out_len);
    return a;
  }
  return std::nullopt;
}

}  // namespace sv::app
