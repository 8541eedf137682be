#pragma once
namespace sv::facet_media {
class MediaServer {
 public:
  ~MediaServer() = default;
};
}  // namespace sv::facet_media
