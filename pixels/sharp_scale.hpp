#pragma once
// Scaling that keeps pixels sharp: up by a whole factor in each direction
// (nearest), then smoothly (bilinear) to the final size, so that no blur is
// wider than one pixel and no row or column is doubled where its neighbour is not.

#include <vector>

#include "pixels/image.hpp"

namespace zepmorl {

// The largest 4:3 rectangle that fits in width x height, centred.
PixelRect fit_4_3(int width, int height);

class SharpScaler {
 public:
  SharpScaler(int source_width, int source_height, int target_width, int target_height);

  // Scales the part of source under source_rect into target (target_width x
  // target_height pixels, target_pitch pixels from one row to the next, its
  // origin at target). Gives the target rectangle that was written: every
  // target pixel that samples a pixel of source_rect.
  PixelRect scale(const Image& source, PixelRect source_rect, Pixel* target, int target_pitch) const;
  // The whole image, scaled into a new one.
  Image scale(const Image& source) const;

  // One target column or row: a blend of two neighbouring source pixels.
  struct Tap {
    int first = 0, second = 0;
    int weight = 0;  // of second, in 256ths
  };

 private:
  int source_width_, source_height_;
  std::vector<Tap> columns_, rows_;
};

}  // namespace zepmorl
