// The interface's files, packed into the executable at build time as a table of
// Brotli-compressed entries (path key, offset, length, original length). Read-only
// after start-up; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::app {

struct AssetEntry {
  const char* path;  // "/index.html", "/assets/index-1a2b.js"
  size_t offset;
  size_t length;
  size_t raw_length;
};

extern const AssetEntry kAssets[];
extern const size_t kAssetCount;
const unsigned char* asset_blob();

struct Asset {
  std::string mime;
  std::string bytes;  // decompressed
};

// The asset for a URL path ("/" serves "/index.html"); nullopt when absent.
std::optional<Asset> load_asset(std::string_view path);
std::string mime_type_for(std::string_view path);

}  // namespace sv::app
