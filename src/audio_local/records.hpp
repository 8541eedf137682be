// Answer records of the two audio commands, written with snake_case keys in
// declared order. Plain data.
#pragma once

#include <cstdint>
#include <string>

#include "records/record.hpp"

namespace sv::audio_local {

struct SaveAudioResult {
  std::string saved_path;  // "SARVOKETRA_Audio/<filename>"
  std::string filename;
  std::string format;      // "mp3" or "wav"
  std::string mime_type;   // "audio/mpeg" or "audio/wav"
  uint64_t bytes_written = 0;
  std::string sha256;      // of the staged file as read back
  std::string conflict_resolution;  // "created_requested_name" or "created_unique_name"
  std::string namespace_ = "master";
  std::string egress_policy = "local_only";
  bool index_reconciled = false;
};

struct LegacyAudioWriteResult {
  std::string saved_path;
  std::string abs_path;
  uint64_t bytes_written = 0;
};

}  // namespace sv::audio_local

namespace sv::records {

template <>
struct Record<audio_local::SaveAudioResult> {
  using T = audio_local::SaveAudioResult;
  static constexpr std::string_view name = "SaveAudioResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("saved_path", &T::saved_path),   req("filename", &T::filename),
                 req("format", &T::format),           req("mime_type", &T::mime_type),
                 req("bytes_written", &T::bytes_written), req("sha256", &T::sha256),
                 req("conflict_resolution", &T::conflict_resolution), req("namespace", &T::namespace_),
                 req("egress_policy", &T::egress_policy), req("index_reconciled", &T::index_reconciled)};
};

template <>
struct Record<audio_local::LegacyAudioWriteResult> {
  using T = audio_local::LegacyAudioWriteResult;
  static constexpr std::string_view name = "LegacyAudioWriteResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("saved_path", &T::saved_path), req("abs_path", &T::abs_path),
                                            req("bytes_written", &T::bytes_written)};
};

}  // namespace sv::records
