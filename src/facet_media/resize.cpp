/*
 * Scales decoded rows to a fixed output size and reorients the finished picture. A sink is driven
 * as begin, then row from top to bottom, then finish, which moves the result out; begin does not
 * reset the row count or the stored source, so a sink serves one image. When neither side grows,
 * rows are averaged as they arrive; otherwise the source is stored and finish interpolates it.
 */
#include "facet_media/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sv::facet_media {

// For 4000x3000 and target 256 the ratios are 0.064 and 0.0853, and the smaller gives 256x192. For
// 10000x10 the height rounds to 0 and is raised to 1, so no side comes out empty.
FitSize fit_into_square(uint32_t w, uint32_t h, uint32_t target) {
  double r = std::min(double(target) / double(w), double(target) / double(h));
  auto side = [&](uint32_t s) {
    double v = std::round(double(s) * r);
    return v < 1 ? 1u : static_cast<uint32_t>(v);
  };
  return FitSize{side(w), side(h)};
}

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

void ResizeSink::begin(uint32_t width, uint32_t height, int channels) {
  in_w_ = width;
  in_h_ = height;
  ch_ = channels;
  out_.width = out_w_;
  out_.height = out_h_;
  out_.channels = channels;
  out_.data.assign(size_t(out_w_) * out_h_ * channels, 0);
  // One growing side is enough for the interpolating path, even if the other side shrinks.
  enlarge_ = out_w_ > in_w_ || out_h_ > in_h_;
  if (enlarge_) {
    source_.reserve(size_t(in_w_) * in_h_ * channels);
    return;
  }
  // Horizontal runs: output x covers [x·sx, (x+1)·sx) of the source row.
  double sx = double(in_w_) / out_w_;
  // With 5 source pixels and 2 outputs sx is 2.5: output 0 starts at pixel 0 with weights 0.4,
  // 0.4, 0.2 and output 1 at pixel 2 with 0.2, 0.4, 0.4. The offsets become 0, 3, 6; the extra
  // last entry ends the final run.
  hx_first_.resize(out_w_);
  hx_offset_.resize(out_w_ + 1);
  hx_weight_.clear();
  for (uint32_t ox = 0; ox < out_w_; ++ox) {
    double lo = ox * sx, hi = std::min<double>(in_w_, (ox + 1) * sx);
    auto first = static_cast<uint32_t>(lo);
    hx_first_[ox] = first;
    hx_offset_[ox] = static_cast<uint32_t>(hx_weight_.size());
    double total = 0;
    std::vector<float> ws;
    for (uint32_t x = first; x < in_w_ && x < hi; ++x) {
      double w = std::min<double>(x + 1, hi) - std::max<double>(x, lo);
      if (w <= 0) continue;
      ws.push_back(static_cast<float>(w));
      total += w;
    }
    // Dividing by the summed overlap makes the weights add up to about 1, so a flat area keeps its
    // value.
    for (float& w : ws) hx_weight_.push_back(static_cast<float>(w / total));
  }
  hx_offset_[out_w_] = static_cast<uint32_t>(hx_weight_.size());
  sy_ = double(in_h_) / out_h_;
  hrow_.assign(size_t(out_w_) * ch_, 0);
  acc_.assign(size_t(out_w_) * ch_, 0);
  acc_weight_ = 0;
  oy_ = 0;
}

void ResizeSink::emit_row() {
  if (oy_ >= out_h_) return;
  uint8_t* o = out_.data.data() + size_t(oy_) * out_w_ * ch_;
  float inv = acc_weight_ > 0 ? static_cast<float>(1.0 / acc_weight_) : 0.f;
  for (size_t i = 0; i < acc_.size(); ++i) {
    float v = acc_[i] * inv + 0.5f;
    o[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  std::fill(acc_.begin(), acc_.end(), 0.f);
  acc_weight_ = 0;
  ++oy_;
}

void ResizeSink::row(const uint8_t* s) {
  if (rows_seen_ >= in_h_) return;
  uint32_t y = rows_seen_++;
  if (enlarge_) {
    source_.insert(source_.end(), s, s + size_t(in_w_) * ch_);
    return;
  }
  const int ch = ch_;
  for (uint32_t ox = 0; ox < out_w_; ++ox) {
    const uint8_t* p = s + size_t(hx_first_[ox]) * ch;
    float a0 = 0, a1 = 0, a2 = 0;
    for (uint32_t k = hx_offset_[ox]; k < hx_offset_[ox + 1]; ++k, p += ch) {
      float w = hx_weight_[k];
      a0 += p[0] * w;
      if (ch == 3) {
        a1 += p[1] * w;
        a2 += p[2] * w;
      }
    }
    float* h = hrow_.data() + size_t(ox) * ch;
    h[0] = a0;
    if (ch == 3) {
      h[1] = a1;
      h[2] = a2;
    }
  }
  // Vertical: source row y spans [y, y+1); output row oy spans [oy·sy, (oy+1)·sy).
  double top = y, bottom = y + 1.0;
  // A source row can close one output row and open the next. With 5 rows into 2, sy_ is 2.5, so
  // row 2 gives half its weight to output 0, which is then emitted, and half to output 1.
  while (oy_ < out_h_) {
    double lo = std::max(top, oy_ * sy_);
    double hi = std::min(bottom, (oy_ + 1) * sy_);
    if (hi > lo) {
      auto w = static_cast<float>(hi - lo);
      for (size_t i = 0; i < acc_.size(); ++i) acc_[i] += hrow_[i] * w;
      acc_weight_ += hi - lo;
    }
    // The tolerance absorbs rounding in the product; without it a boundary computed just above
    // bottom would hold the output row back until another source row arrived.
    if ((oy_ + 1) * sy_ <= bottom + 1e-9) {
      emit_row();
      continue;
    }
    break;
  }
}

MediaResult<Pixels> ResizeSink::finish() {
  if (ch_ == 0 || rows_seen_ != in_h_) return code(kDecodeFailed);
  if (!enlarge_) {
    while (oy_ < out_h_) emit_row();  // rounding at the very end
    return std::move(out_);
  }
  // Blend the neighbouring source pixels (bilinear, pixel centres aligned).
  const int ch = ch_;
  double sx = double(in_w_) / out_w_, sy = double(in_h_) / out_h_;
  for (uint32_t oy = 0; oy < out_h_; ++oy) {
    // For 2 source rows and 4 outputs the positions are -0.25, 0.25, 0.75 and 1.25, clamped to 0,
    // 0.25, 0.75 and 1.
    double fy = std::clamp((oy + 0.5) * sy - 0.5, 0.0, double(in_h_ - 1));
    auto y0 = static_cast<uint32_t>(fy);
    uint32_t y1 = std::min(y0 + 1, in_h_ - 1);
    double wy = fy - y0;
    for (uint32_t ox = 0; ox < out_w_; ++ox) {
      double fx = std::clamp((ox + 0.5) * sx - 0.5, 0.0, double(in_w_ - 1));
      auto x0 = static_cast<uint32_t>(fx);
      uint32_t x1 = std::min(x0 + 1, in_w_ - 1);
      double wx = fx - x0;
      for (int c = 0; c < ch; ++c) {
        auto at = [&](uint32_t x, uint32_t yy) { return double(source_[(size_t(yy) * in_w_ + x) * ch + c]); };
        double v = (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy) + (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
        out_.data[(size_t(oy) * out_w_ + ox) * ch + c] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
      }
    }
  }
  return std::move(out_);
}

Pixels apply_orientation(const Pixels& in, int o) {
  if (o < 2 || o > 8) return in;
  const uint32_t W = in.width, H = in.height;
  const int ch = in.channels;
  Pixels out;
  out.channels = ch;
  out.width = swaps_sides(o) ? H : W;
  out.height = swaps_sides(o) ? W : H;
  out.data.resize(in.data.size());
  for (uint32_t dy = 0; dy < out.height; ++dy) {
    for (uint32_t dx = 0; dx < out.width; ++dx) {
      // The loop walks the output and looks up the source pixel for each position. With
      // orientation 6 and a 3x2 source the output is 2x3, and its top left pixel comes from column
      // 0, row 1: a clockwise quarter turn.
      uint32_t sx = 0, sy = 0;
      switch (o) {
        case 2: sx = W - 1 - dx; sy = dy; break;
        case 3: sx = W - 1 - dx; sy = H - 1 - dy; break;
        case 4: sx = dx; sy = H - 1 - dy; break;
        case 5: sx = dy; sy = dx; break;
        case 6: sx = dy; sy = H - 1 - dx; break;
        case 7: sx = W - 1 - dy; sy = H - 1 - dx; break;
        default: sx = W - 1 - dy; sy = dx; break;  // 8
      }
      std::memcpy(&out.data[(size_t(dy) * out.width + dx) * ch], &in.data[(size_t(sy) * W + sx) * ch], ch);
    }
  }
  return out;
}

}  // namespace sv::facet_media
