// The speech-model catalogue: two downloadable model files kept in the folder
// `Models` of the application's data folder, listed with their installed and
// partial (`.part`) state, deleted on request. Download addresses, optional
// SHA-256 digests and the certificate store come from the catalogue
// configuration, `local-models.json` beside `Models` (absent: the defaults).
// Failures are Chinese messages beginning "local_models: ". No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_models/args.hpp"
#include "platform/env.hpp"
#include "records/record.hpp"

namespace sv::local_models {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
inline constexpr std::string_view kConfigFileName = "local-models.json";
inline constexpr AsrModelTier kRecommendedTier = AsrModelTier::Small;

struct LocalModelSpec {
  std::string id;
  std::string label;
  std::string file_name;
  uint64_t size_bytes = 0;
  AsrModelTier tier = AsrModelTier::Small;
  std::string url;                    // endpoint + "/" + file name, unless configured per row
  std::optional<std::string> sha256;  // 64 lowercase hex digits, when configured
};

struct CatalogConfig {
  std::vector<LocalModelSpec> rows;
  std::string ca_file;        // empty: the system's certificate store
  long stall_seconds = 60;    // below 1 KiB/s for this long fails the download
};

// The built-in rows with their default addresses.
CatalogConfig default_catalog();
// The defaults overlaid with `<app data>/local-models.json`: {"endpoint",
// "caFile", "stallSeconds", "models": {id: {"url", "sha256", "sizeBytes"}}},
// every key optional. A malformed file is an error, never ignored.
Result<CatalogConfig, std::string> load_catalog(platform::Env& env, const std::string& app_data_dir);

// "local_models: 未知模型 id: {}" for an id outside the catalogue.
Result<const LocalModelSpec*, std::string> find_model(const CatalogConfig& catalog, std::string_view id);

// `<app data>/Models`, created with its missing parents.
Result<std::string, std::string> models_dir(platform::Env& env, const Result<std::string, std::string>& app_data_dir);

struct LocalModelEntry {
  std::string id;
  std::string family = "transcription";
  std::string label;
  uint64_t sizeBytes = 0;
  bool installed = false;
  std::optional<uint64_t> installedBytes;
  std::optional<uint64_t> partialBytes;
  bool desktopOnly = false;
  bool recommended = false;
};

struct ModelDownloadProgress {
  std::string modelId;
  uint64_t downloadedBytes = 0;
  uint64_t totalBytes = 0;
};

std::vector<LocalModelEntry> list_models(platform::Env& env, const CatalogConfig& catalog, const std::string& dir);
Result<void, std::string> delete_model(platform::Env& env, const LocalModelSpec& model_spec, const std::string& dir);

std::string part_name(const LocalModelSpec& model_spec);

}  // namespace sv::local_models

namespace sv::records {

template <>
struct Record<local_models::LocalModelEntry> {
  using T = local_models::LocalModelEntry;
  static constexpr std::string_view name = "LocalModelEntry";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("id", &T::id),         req("family", &T::family),
                 req("label", &T::label),   req("sizeBytes", &T::sizeBytes),
                 req("installed", &T::installed), opt("installedBytes", &T::installedBytes),
                 opt("partialBytes", &T::partialBytes), req("desktopOnly", &T::desktopOnly),
                 req("recommended", &T::recommended)};
};

template <>
struct Record<local_models::ModelDownloadProgress> {
  using T = local_models::ModelDownloadProgress;
  static constexpr std::string_view name = "ModelDownloadProgress";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("modelId", &T::modelId), req("downloadedBytes", &T::downloadedBytes),
                                            req("totalBytes", &T::totalBytes)};
};

}  // namespace sv::records
