#pragma once
// The screen as a device shows it: the raster scaled sharply into a picture
// rectangle of an output (a window's surface, a canvas, a PNG), black around
// it. Each draw redraws and rescales only what changed and gives the output
// rectangles it wrote, so a device sends those and nothing else. Pure: no I/O.

#include <optional>
#include <vector>

#include "pixels/image.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"

namespace zepmorl {

class Viewport {
 public:
  Viewport() = default;
  // An output of width x height with the picture where it says; the next draw writes it all.
  Viewport(int width, int height, PixelRect picture) { set_output(width, height, picture); }
  // The picture as large as it goes at 4:3, centred.
  static Viewport fitted(int width, int height) { return Viewport(width, height, fit_4_3(width, height)); }

  // Nothing changes when the output and picture stay as they were.
  void set_output(int width, int height, PixelRect picture);
  void set_fitted_output(int width, int height) { set_output(width, height, fit_4_3(width, height)); }
  // The output lost its pixels: the next draw writes it all again.
  void redraw_all() { whole_ = true; }

  // Brings the output at target (pitch pixels from one row to the next) up to
  // this screen at these phases. Gives the output rectangles written: the whole
  // output after a change of output, picture or mode, else at most one per
  // cell row that changed; empty when nothing did.
  const std::vector<PixelRect>& draw(const Screen& screen, Phases phases, Pixel* target, int pitch);
  // The same into an output image of the viewport's own.
  const std::vector<PixelRect>& draw(const Screen& screen, Phases phases);

  // The viewport's own output, as the last draw without a target left it.
  const Image& frame() const { return frame_; }
  PixelRect picture() const { return picture_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void draw_whole(const Image& image, Pixel* target, int pitch);

  int width_ = 0, height_ = 0;
  PixelRect picture_;
  Raster raster_;
  std::optional<SharpScaler> scaler_;
  int source_width_ = 0, source_height_ = 0;
  bool whole_ = true;
  std::vector<PixelRect> written_;
  Image frame_;
};

}  // namespace zepmorl
