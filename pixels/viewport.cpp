/*
 * Keeps an output current by letting the raster repaint its changed cells, then scaling those
 * rectangles into the picture area. A change of output, picture or raster size sets whole_, which
 * makes the next draw write everything once. The returned list is a member that each draw clears,
 * so use it before drawing again.
 */
#include "pixels/viewport.hpp"

#include <algorithm>
#include <cassert>

namespace zepmorl {

namespace {

void fill(Pixel* target, int pitch, PixelRect rect, Pixel value) {
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    Pixel* row = target + static_cast<std::ptrdiff_t>(y) * pitch + rect.x;
    std::fill(row, row + rect.width, value);
  }
}

}  // namespace

void Viewport::set_output(int width, int height, PixelRect picture) {
  assert(picture.x >= 0 && picture.y >= 0 && picture.x + picture.width <= width && picture.y + picture.height <= height);
  if (width == width_ && height == height_ && picture == picture_) return;
  width_ = width;
  height_ = height;
  picture_ = picture;
  // A new scaler at the next draw.
  source_width_ = source_height_ = 0;
  whole_ = true;
}

const std::vector<PixelRect>& Viewport::draw(const Screen& screen, Phases phases) {
  if (frame_.width != width_ || frame_.height != height_) {
    frame_ = Image(width_, height_);
    whole_ = true;
  }
  return draw(screen, phases, frame_.pixels.data(), frame_.width);
}

const std::vector<PixelRect>& Viewport::draw(const Screen& screen, Phases phases, Pixel* target, int pitch) {
  written_.clear();
  // The raster draws even when there is no output yet. Its changes are not lost, because
  // set_output sets whole_ once a size arrives.
  const std::vector<PixelRect>& changed = raster_.draw(screen, phases);
  if (width_ <= 0 || height_ <= 0) return written_;
  const Image& image = raster_.image();
  if (image.width != source_width_ || image.height != source_height_) {
    // No scaler for an empty picture: taps_for asserts sizes above zero. Both uses of scaler_ test
    // for this first.
    if (picture_.empty()) scaler_.reset();
    else scaler_.emplace(image.width, image.height, picture_.width, picture_.height);
    source_width_ = image.width;
    source_height_ = image.height;
    whole_ = true;
  }
  if (whole_) {
    draw_whole(image, target, pitch);
    whole_ = false;
    return written_;
  }
  if (picture_.empty()) return written_;
  Pixel* origin = target + static_cast<std::ptrdiff_t>(picture_.y) * pitch + picture_.x;
  for (const PixelRect& rect : changed) {
    PixelRect out = scaler_->scale(image, rect, origin, pitch);
    if (out.empty()) continue;
    // scale counts from the picture's corner; callers need output coordinates.
    out.x += picture_.x;
    out.y += picture_.y;
    written_.push_back(out);
  }
  return written_;
}

void Viewport::draw_whole(const Image& image, Pixel* target, int pitch) {
  // Black only around the picture, so no pixel of it is written twice.
  const PixelRect& p = picture_;
  // An 800 x 400 output fitted at 4:3 has a 533 x 400 picture at x 133: the first two fills have
  // no rows, and the side bars are 133 and 134 wide.
  fill(target, pitch, {0, 0, width_, p.y}, 0);
  fill(target, pitch, {0, p.y + p.height, width_, height_ - p.y - p.height}, 0);
  fill(target, pitch, {0, p.y, p.x, p.height}, 0);
  fill(target, pitch, {p.x + p.width, p.y, width_ - p.x - p.width, p.height}, 0);
  if (!p.empty())
    scaler_->scale(image, {0, 0, image.width, image.height}, target + static_cast<std::ptrdiff_t>(p.y) * pitch + p.x, pitch);
  written_.push_back({0, 0, width_, height_});
}

}  // namespace zepmorl
