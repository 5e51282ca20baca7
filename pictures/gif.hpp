#pragma once
// Animated GIF files through giflib: frames that each store only a rectangle
// of what changed, one colour table for the whole animation, played in a loop.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "pixels/image.hpp"

namespace zepmorl::pictures {

struct GifError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Marks a pixel of a frame's rectangle that keeps what the frame before showed.
inline constexpr Pixel unchanged_pixel = 0xFF000000u;

struct GifFrame {
  PixelRect rect;
  std::vector<Pixel> pixels;  // rect.width x rect.height, row by row
  int delay_cs = 0;           // hundredths of a second
};

// The first frame must cover the whole picture without unchanged pixels.
// Throws GifError when the frames hold more colours than a GIF colour table
// (255, beside the one kept for unchanged pixels).
std::vector<std::uint8_t> encode_gif(int width, int height, const std::vector<GifFrame>& frames);

struct GifInfo {
  int width = 0, height = 0;
  int frames = 0;
  int colours = 0;          // in the global colour table
  bool loops_forever = false;
};

// Calls back with the whole picture as each frame leaves it, the frame's
// rectangle and its delay. Throws GifError when the data is no GIF.
GifInfo decode_gif(const std::vector<std::uint8_t>& gif,
                   const std::function<void(const Image& picture, PixelRect rect, int delay_cs)>& frame);

}  // namespace zepmorl::pictures
