// The answers of the media commands. Every key is written, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "facet_media/args.hpp"
#include "facet_media/thumbnail.hpp"
#include "records/record.hpp"

namespace sv::facet_media {

// Carries two lengths, its own byte_length and the one inside observation_after; whoever fills the
// struct sets both.
struct FacetMediaHashResult {
  std::string sha256;
  uint64_t byte_length = 0;
  FacetMediaObservation observation_after;
};

// The pixel sizes of the thumbnail are plain numbers and start at 0, so they must be filled before
// the answer is sent.
struct FacetThumbnailResult {
  std::string lease_id;
  std::string source_url;
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
  std::string mime_type = "image/jpeg";
  uint64_t encoded_byte_length = 0;
  std::string cache_disposition;
  // Optional, so that an unknown source size goes out as null and cannot be mistaken for a width
  // or height of 0.
  std::optional<uint32_t> source_pixel_width;
  std::optional<uint32_t> source_pixel_height;
};

// Unlike the thumbnail answer, mime_type has no preset here and stays empty until the caller sets
// it.
struct FacetVideoLeaseResult {
  std::string lease_id;
  std::string source_url;
  std::string mime_type;
  uint64_t byte_length = 0;
};

// Wrapping the single word in a struct makes the answer a record with a named key, not a bare
// string.
struct FacetLeaseRelease {
  std::string disposition;
};

}  // namespace sv::facet_media

namespace sv::records {

// Specializations must stand in the namespace of the primary template, hence the second namespace
// block. Each entry ties a key to a member pointer: renaming a member leaves the key as it is, and
// a new member is not written until it gets an entry here.
template <>
struct Record<facet_media::FacetMediaHashResult> {
  using T = facet_media::FacetMediaHashResult;
  static constexpr std::string_view name = "FacetMediaHashResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("sha256", &T::sha256), req("byteLength", &T::byte_length),
                                            req("observationAfter", &T::observation_after)};
};

// Only mediaType is required; the four others are opt entries, so a probe that learns nothing more
// still gives a full set of keys.
template <>
struct Record<facet_media::FacetMediaProbeResult> {
  using T = facet_media::FacetMediaProbeResult;
  static constexpr std::string_view name = "FacetMediaProbeResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("mediaType", &T::media_type), opt("width", &T::width), opt("height", &T::height),
                 opt("durationSeconds", &T::duration_seconds), opt("orientation", &T::orientation)};
};

template <>
struct Record<facet_media::FacetThumbnailResult> {
  using T = facet_media::FacetThumbnailResult;
  static constexpr std::string_view name = "FacetThumbnailResult";
  static constexpr bool deny_unknown = false;
  // The choice of req or opt follows the member's type: the two std::optional source sizes use
  // opt, the rest req.
  static constexpr auto fields = std::tuple{
      req("leaseId", &T::lease_id),          req("sourceUrl", &T::source_url),
      req("pixelWidth", &T::pixel_width),    req("pixelHeight", &T::pixel_height),
      req("mimeType", &T::mime_type),        req("encodedByteLength", &T::encoded_byte_length),
      req("cacheDisposition", &T::cache_disposition), opt("sourcePixelWidth", &T::source_pixel_width),
      opt("sourcePixelHeight", &T::source_pixel_height)};
};

template <>
struct Record<facet_media::FacetVideoLeaseResult> {
  using T = facet_media::FacetVideoLeaseResult;
  static constexpr std::string_view name = "FacetVideoLeaseResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("leaseId", &T::lease_id), req("sourceUrl", &T::source_url),
                                            req("mimeType", &T::mime_type), req("byteLength", &T::byte_length)};
};

template <>
struct Record<facet_media::FacetLeaseRelease> {
  using T = facet_media::FacetLeaseRelease;
  static constexpr std::string_view name = "FacetLeaseRelease";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("disposition", &T::disposition)};
};

}  // namespace sv::records
