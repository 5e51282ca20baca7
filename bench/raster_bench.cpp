// The PC screen as pixels, timed: whole frames and one-cell changes through the
// rasteriser, the 4:3 scaling, and the terminal renderer on the same screens for
// comparison. Single-threaded; medians of many repetitions.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "console/screen.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"
#include "pixels/viewport.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl {
namespace {

using Clock = std::chrono::steady_clock;

// Every cell written, glyphs and colours varied, so every cell differs from the other variant.
void paint_full(Screen& screen, int mode, int variant) {
  if (screen.mode() != mode) screen.set_mode(mode);
  for (int row = 1; row <= Screen::rows; ++row) {
    for (int column = 1; column <= Screen::columns; ++column) {
      // The variant shifts n by 53, which changes the foreground of each cell. At row 1, column 1
      // in mode 0, variant 0 gives n = 138 and colours 4 on 6; variant 1 gives n = 191 and colours
      // 12 on 7.
      const int n = row * 131 + column * 7 + variant * 53;
      // Mode 0 also gets a background, from 0 to 7; other modes get a foreground alone. The
      // foreground runs from 1 to 15, so it is never 0.
      if (mode == 0)
        screen.set_colors(1 + n % 15, (n / 3) % 8);
      else
        screen.set_colors(1 + n % 15);
      screen.move_cursor(row, column);
      // The remainder keeps glyphs within 0x21 to 0xFE. Between the variants the sum shifts by 53
      // + 97 = 150, less than the modulus of 222, so the glyph differs in each cell: at row 1,
      // column 1 it goes from 0xAB to 0x63.
      screen.put(static_cast<std::uint8_t>(0x21 + (n + variant * 97) % 0xDE));
    }
  }
}

Screen full_screen(int mode, int variant) {
  Screen screen;
  paint_full(screen, mode, variant);
  return screen;
}

// Median time of one call, over samples of `batch` calls each.
double median_us(int samples, int batch, const std::function<void(int)>& call) {
  // Both samples and batch must be at least 1. A caller that alternates two screens by the parity
  // of i also needs an even batch: i starts again at 0 in each one, so after an odd batch the same
  // screen would come twice running.
  std::vector<double> per_call;
  for (int i = 0; i < batch; ++i) call(i);  // warm up
  for (int s = 0; s < samples; ++s) {
    const auto start = Clock::now();
    for (int i = 0; i < batch; ++i) call(i);
    // Timing a batch and dividing spreads the cost of reading the clock, over 2000 calls for a
    // one-cell change.
    per_call.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / batch);
  }
  // Only the middle element has to be in its place, so a full sort is not needed: of 101 samples
  // it is index 50, with 50 on either side.
  std::nth_element(per_call.begin(), per_call.begin() + samples / 2, per_call.end());
  return per_call[static_cast<std::size_t>(samples / 2)];
}

struct Goal {
  // These are texts for the table. The caller decides met from the unrounded number, so 4.999 us
  // prints as "5.00 us" and still meets a goal of "< 5 us".
  std::string figure, measured, goal;
  bool met;
};

std::string us_text(double us) {
  char text[32];
  // For example, 500 becomes "500.00 us" and 14300 becomes "14.300 ms".
  if (us >= 1000)
    std::snprintf(text, sizeof text, "%.3f ms", us / 1000);
  else
    std::snprintf(text, sizeof text, "%.2f us", us);
  return text;
}

// Alternates two full screens: every cell redrawn each time.
double whole_frame_us(int mode) {
  const Screen screens[2] = {full_screen(mode, 0), full_screen(mode, 1)};
  Raster raster;
  // Summed over the run and checked after it, so that a raster reporting no rectangles is noticed
  // and does not pass for a fast one.
  std::size_t rects = 0;
  const double us = median_us(101, 20, [&](int i) { rects += raster.draw(screens[i % 2], {}).size(); });
  if (rects == 0) std::fprintf(stderr, "the raster drew nothing\n");
  return us;
}

// One cell flips between two glyphs; the rest of a full screen stands.
double one_cell_us(int mode) {
  Screen screens[2] = {full_screen(mode, 0), full_screen(mode, 0)};
  screens[1].move_cursor(13, 40);
  // Both screens come from variant 0, so this cell is where they differ. It holds 0xF0 there and
  // becomes 'X'; the test guards against writing the glyph it already has, which would leave no
  // flip to time.
  screens[1].put(screens[0].at(13, 40).glyph == 'X' ? 'Y' : 'X');
  Raster raster;
  // This untimed draw leaves the raster at screens[0]. Each batch then starts with screens[1] and,
  // being even, ends on screens[0], so no call draws the same screen as the one before.
  raster.draw(screens[0], {});
  std::size_t rects = 0;
  const double us = median_us(101, 2000, [&](int i) { rects += raster.draw(screens[(i + 1) % 2], {}).size(); });
  if (rects == 0) std::fprintf(stderr, "the raster drew nothing\n");
  return us;
}

double renderer_us(bool whole) {
  // Two frames in turn, each shown as the console shows it: the next one's
  // marks say what changed from it, the whole screen or one cell.
  const auto change = [whole](Screen& screen, int variant) {
    if (whole) {
      paint_full(screen, 0, variant);
    } else {
      screen.move_cursor(13, 40);
      screen.put(variant ? 'X' : 'Y');
    }
  };
  Screen first = full_screen(0, 0);
  change(first, 0);
  Screen screens[2] = {first, first};
  // Clears the way for marks relative to first: what change writes next is the step from first to
  // screens[1].
  screens[1].mark_shown();
  change(screens[1], 1);
  // Copied from screens[1] and not left as first, because its marks have to describe the step back
  // from screens[1]. In the one-cell case the cell goes 'Y' in first, 'X' in screens[1], 'Y' in
  // screens[0].
  screens[0] = screens[1];
  screens[0].mark_shown();
  change(screens[0], 0);
  Renderer renderer;
  std::string bytes;
  // Rendering first brings the renderer to the frame that the marks of screens[1] build on. The
  // order after that must stay 1, 0, 1, 0, or the marks would not match the frame last rendered.
  renderer.render(first, TerminalSize{}, bytes);
  return median_us(101, whole ? 20 : 2000, [&](int i) {
    bytes.clear();
    renderer.render(screens[(i + 1) % 2], TerminalSize{}, bytes);
  });
}

double scale_us(int mode, int width, int height) {
  Raster raster;
  raster.draw(full_screen(mode, 0), {});
  // The raster image and the scaler are made once, before the clock starts, so the figure holds
  // the scaling alone.
  const SharpScaler scaler(raster.image().width, raster.image().height, width, height);
  Image target(width, height);
  return median_us(31, 3, [&](int) {
    scaler.scale(raster.image(), {0, 0, raster.image().width, raster.image().height}, target.pixels.data(), width);
  });
}

double scale_cell_us(int mode, int width, int height) {
  Raster raster;
  raster.draw(full_screen(mode, 0), {});
  const SharpScaler scaler(raster.image().width, raster.image().height, width, height);
  const ModeGeometry g = geometry_of(mode);
  Image target(width, height);
  return median_us(101, 500, [&](int) {
    // The cell at row 13, column 40 counted from 0, in source pixels. In mode 0, with 720 x 400
    // pixels for 80 x 25 cells, a cell is 9 x 16 and the rectangle starts at 351, 192.
    scaler.scale(raster.image(), {39 * g.cell_width, 12 * g.cell_height, g.cell_width, g.cell_height},
                 target.pixels.data(), width);
  });
}

// What a device pays per present: one cell flipping, or nothing changed, through
// the viewport into a 1440 x 1080 output.
double viewport_us(bool changed) {
  Screen screens[2] = {full_screen(0, 0), full_screen(0, 0)};
  if (changed) {
    screens[1].move_cursor(13, 40);
    screens[1].put(screens[0].at(13, 40).glyph == 'X' ? 'Y' : 'X');
  }
  Viewport viewport = Viewport::fitted(1440, 1080);
  // Untimed, so the first full picture stays out of the figure. When changed is false the two
  // screens hold the same content, and each timed draw is expected to report no rectangles.
  viewport.draw(screens[0], {});
  std::size_t rects = 0;
  const double us = median_us(101, 500, [&](int i) { rects += viewport.draw(screens[(i + 1) % 2], {}).size(); });
  if (changed && rects == 0) std::fprintf(stderr, "the viewport wrote nothing\n");
  if (!changed && rects != 0) std::fprintf(stderr, "the viewport wrote an unchanged screen\n");
  return us;
}

int run() {
  std::vector<Goal> goals;
  std::printf("RASTER (pixels/; one thread, medians of 101 samples)\n");
  const double frame_0 = whole_frame_us(0), frame_9 = whole_frame_us(9);
  const double cell_0 = one_cell_us(0), cell_9 = one_cell_us(9);
  std::printf("  whole frame, mode 0, 720 x 400:        %s\n", us_text(frame_0).c_str());
  std::printf("  whole frame, mode 9, 640 x 350:        %s\n", us_text(frame_9).c_str());
  std::printf("  one-cell change, mode 0:               %s\n", us_text(cell_0).c_str());
  std::printf("  one-cell change, mode 9:               %s\n", us_text(cell_9).c_str());
  const double render_whole = renderer_us(true), render_cell = renderer_us(false);
  std::printf("  beside it, the terminal renderer (terminal/) on the same screens, 80 x 25:\n");
  std::printf("    whole screen changed:                %s\n", us_text(render_whole).c_str());
  std::printf("    one cell changed:                    %s\n", us_text(render_cell).c_str());
  std::printf("SHARP SCALE TO 4:3 (pixels/sharp_scale)\n");
  const double scale_0 = scale_us(0, 1440, 1080), scale_9 = scale_us(9, 1440, 1080);
  const double scale_small = scale_us(0, 960, 720);
  const double scale_cell = scale_cell_us(0, 1440, 1080);
  std::printf("  whole frame, 720 x 400 to 1440 x 1080: %s\n", us_text(scale_0).c_str());
  std::printf("  whole frame, 640 x 350 to 1440 x 1080: %s\n", us_text(scale_9).c_str());
  std::printf("  whole frame, 720 x 400 to 960 x 720:   %s\n", us_text(scale_small).c_str());
  std::printf("  one cell,    720 x 400 to 1440 x 1080: %s\n", us_text(scale_cell).c_str());
  std::printf("VIEWPORT (pixels/viewport: raster and scale together, into 1440 x 1080)\n");
  std::printf("  one-cell change, mode 0:               %s\n", us_text(viewport_us(true)).c_str());
  std::printf("  unchanged screen, mode 0:              %s\n\n", us_text(viewport_us(false)).c_str());

  // The measured numbers are in microseconds, so the 0.5 ms goal is compared as 500 and the 14.3
  // ms goal below as 14300. The scaling goal takes the slower of the two modes, so both must meet
  // it.
  goals.push_back({"raster: whole frame 720 x 400", us_text(frame_0), "< 0.5 ms", frame_0 < 500});
  goals.push_back({"raster: whole frame 640 x 350", us_text(frame_9), "< 0.5 ms", frame_9 < 500});
  goals.push_back({"raster: one-cell change, mode 0", us_text(cell_0), "< 5 us", cell_0 < 5});
  goals.push_back({"raster: one-cell change, mode 9", us_text(cell_9), "< 5 us", cell_9 < 5});
  // A frame of the 70 Hz card: the window may rescale the whole picture once per blink at most.
  goals.push_back({"4:3 scale of a whole frame, 1440 x 1080", us_text(std::max(scale_0, scale_9)), "< 14.3 ms",
                   std::max(scale_0, scale_9) < 14300});
  std::printf("GOALS (raster)\n");
  std::printf("  %-40s %-22s %-13s %s\n", "figure", "measured", "goal", "");
  for (const Goal& goal : goals)
    std::printf("  %-40s %-22s %-13s %s\n", goal.figure.c_str(), goal.measured.c_str(), goal.goal.c_str(),
                goal.met ? "met" : "MISSED");
  // A missed goal shows only in the table; the exit status is 0 either way.
  return 0;
}

}  // namespace
}  // namespace zepmorl

int main() { return zepmorl::run(); }
