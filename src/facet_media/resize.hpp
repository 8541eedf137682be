// Fitting an image into the thumbnail square: the size rule, a RowSink that
// shrinks by area averaging as rows arrive (only two accumulator rows are kept)
// or, when the image is enlarged, keeps the small source and blends neighbours,
// and the eight EXIF orientations applied to the result. Plain computation.
#pragma once

#include <cstdint>
#include <vector>

#include "facet_media/image.hpp"

namespace sv::facet_media {

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // 1 or 3
  std::vector<uint8_t> data;
};

struct FitSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// r = min(t/w, t/h); each side max(1, round(side × r)), halves away from zero.
FitSize fit_into_square(uint32_t w, uint32_t h, uint32_t target);

// True for the four orientations that turn the image by a quarter (5, 6, 7, 8).
bool swaps_sides(int orientation);

class ResizeSink : public RowSink {
 public:
  ResizeSink(uint32_t out_w, uint32_t out_h) : out_w_(out_w), out_h_(out_h) {}
  void begin(uint32_t width, uint32_t height, int channels) override;
  void row(const uint8_t* samples) override;
  // FACET_MEDIA_DECODE_FAILED when fewer rows arrived than announced.
  MediaResult<Pixels> finish();

 private:
  void emit_row();
  uint32_t out_w_, out_h_;
  uint32_t in_w_ = 0, in_h_ = 0;
  int ch_ = 0;
  bool enlarge_ = false;
  uint32_t rows_seen_ = 0;
  // area mode
  double sy_ = 1;
  uint32_t oy_ = 0;
  std::vector<uint32_t> hx_first_;
  std::vector<float> hx_weight_;  // per output x: weights of its source run
  std::vector<uint32_t> hx_offset_;
  std::vector<float> hrow_, acc_;
  double acc_weight_ = 0;
  // enlarge mode
  std::vector<uint8_t> source_;
  Pixels out_;
};

Pixels apply_orientation(const Pixels& in, int orientation);

}  // namespace sv::facet_media
