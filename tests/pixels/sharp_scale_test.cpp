#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixels/sharp_scale.hpp"

namespace zepmorl {
namespace {

struct Size {
  int width, height;
};

// Stripes across one axis, red, green, blue, red, ...: a pure pixel has one
// primary, a blend of two neighbours has exactly their two.
constexpr Pixel primaries[3] = {0xFF0000, 0x00FF00, 0x0000FF};
Pixel stripe(int line) { return primaries[line % 3]; }
bool is_pure(Pixel p) { return p == primaries[0] || p == primaries[1] || p == primaries[2]; }
bool blends(Pixel p, int line, int next) {
  const Pixel both = primaries[line % 3] | primaries[next % 3];
  return (p & ~both) == 0 && (p & primaries[line % 3]) != 0 && (p & primaries[next % 3]) != 0;
}

Image stripes(Size size, bool vertical) {
  Image image(size.width, size.height);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) image.at(x, y) = stripe(vertical ? x : y);
  return image;
}

// Along one line of the target the source lines come in order, each as a run of
// pure pixels no wider than the scale rounded up, and each edge between two as at
// most one pixel that blends exactly those two. From twice the size on, every
// source line keeps at least the scale rounded down, less one, of pure pixels.
void expect_sharp(const std::vector<Pixel>& line, int source_lines, int target_lines) {
  ASSERT_EQ(static_cast<int>(line.size()), target_lines);
  const int widest = (target_lines + source_lines - 1) / source_lines;
  const int narrowest = target_lines >= 2 * source_lines ? target_lines / source_lines - 1 : 0;
  int current = 0, run = 0;
  const auto end_run = [&](int at) {
    EXPECT_LE(run, widest) << "at " << at << ": line " << current << " drawn too wide";
    if (current > 0 && current < source_lines - 1) {
      EXPECT_GE(run, narrowest) << "at " << at << ": line " << current;
    }
  };
  for (int i = 0; i < target_lines; ++i) {
    const Pixel p = line[static_cast<std::size_t>(i)];
    if (p == stripe(current)) {
      ++run;
      continue;
    }
    ASSERT_LT(current, source_lines - 1) << "at " << i << ": past the last line";
    end_run(i);
    ASSERT_TRUE(p == stripe(current + 1) || (!is_pure(p) && blends(p, current, current + 1)))
        << "at " << i << ": " << std::hex << p << " is neither line " << std::dec << current + 1
        << " nor a blend of lines " << current << " and " << current + 1;
    run = p == stripe(current + 1) ? 1 : 0;
    ++current;
  }
  end_run(target_lines);
  EXPECT_EQ(current, source_lines - 1) << "not every source line shows";
}

struct SizeCase {
  const char* name;
  Size source, target;
};

const SizeCase size_cases[] = {
    {"EGA to 1440 x 1080: up 2 x 3, then a little", {640, 350}, {1440, 1080}},
    {"VGA text to 1440 x 1080: up 2 x 2, then a lot", {720, 400}, {1440, 1080}},
    {"EGA to 960 x 720", {640, 350}, {960, 720}},
    {"VGA text to 800 x 600: factor 1 each way", {720, 400}, {800, 600}},
    {"VGA text to 1920 x 1440", {720, 400}, {1920, 1440}},
};

TEST(SharpScaler, NoBlurWiderThanOnePixelAndEveryLineShown) {
  for (const SizeCase& c : size_cases) {
    SCOPED_TRACE(c.name);
    const SharpScaler scaler(c.source.width, c.source.height, c.target.width, c.target.height);
    const Image across = scaler.scale(stripes(c.source, true));
    ASSERT_EQ(across.width, c.target.width);
    ASSERT_EQ(across.height, c.target.height);
    for (int y : {0, c.target.height / 2, c.target.height - 1}) {
      SCOPED_TRACE("target row " + std::to_string(y));
      expect_sharp({across.pixels.begin() + y * across.width, across.pixels.begin() + (y + 1) * across.width},
                   c.source.width, c.target.width);
    }
    const Image down = scaler.scale(stripes(c.source, false));
    for (int x : {0, c.target.width / 3, c.target.width - 1}) {
      SCOPED_TRACE("target column " + std::to_string(x));
      std::vector<Pixel> column;
      for (int y = 0; y < down.height; ++y) column.push_back(down.at(x, y));
      expect_sharp(column, c.source.height, c.target.height);
    }
  }
}

TEST(SharpScaler, WholeFactorsAreExactCopies) {
  Image source(64, 35);
  for (int y = 0; y < source.height; ++y)
    for (int x = 0; x < source.width; ++x) source.at(x, y) = static_cast<Pixel>(x * 0x010203 + y * 0x300000);
  for (Size factor : {Size{1, 1}, Size{2, 2}, Size{2, 3}, Size{3, 4}}) {
    SCOPED_TRACE(std::to_string(factor.width) + " x " + std::to_string(factor.height));
    const SharpScaler scaler(64, 35, 64 * factor.width, 35 * factor.height);
    const Image target = scaler.scale(source);
    int wrong = 0;
    for (int y = 0; y < target.height; ++y)
      for (int x = 0; x < target.width; ++x)
        wrong += target.at(x, y) != source.at(x / factor.width, y / factor.height);
    EXPECT_EQ(wrong, 0);
  }
}

std::vector<Pixel> followed_by(std::vector<Pixel> first, int count, Pixel pixel) {
  first.insert(first.end(), static_cast<std::size_t>(count), pixel);
  return first;
}

TEST(SharpScaler, BlendsAreInProportionToCover) {
  // Up, a target pixel across a source pixel's edge is the share of each it
  // covers (two pixels to five: 2.5 each, the middle one half of each); down,
  // each target pixel's centre is blended from the two source pixels around it
  // (three to two: at 0.25 and 1.75 source pixels from the first centre).
  const struct {
    const char* name;
    std::vector<Pixel> source, target;
  } cases[] = {
      {"up two to five", {0, 0xFFFFFF}, {0, 0, 0x808080, 0xFFFFFF, 0xFFFFFF}},
      {"up two to three", {0, 0xFEFEFE}, {0, 0x7F7F7F, 0xFEFEFE}},
      {"down three to two", {0, 0, 0xFFFFFF}, {0, 0xBFBFBF}},
      {"down four to two", {0, 0xFFFFFF, 0, 0xFFFFFF}, {0x808080, 0x808080}},
      {"down seven to three", {0xFFFFFF, 0, 0, 0, 0, 0, 0}, {0x555555, 0, 0}},
      // Five to six: the third target pixel is 3/5 of the second source pixel's and
      // 2/5 of the third's, 153.6/256, rounded to the nearest.
      {"up five to six, a weight rounded up", {0, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
       {0, 0, 0x999999, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},
      // 87 to 86: the first target centre lies 1/172 of a pixel past the first
      // source centre, a weight of 1/256 and still a blend.
      {"down 87 to 86, the least blend", followed_by({0}, 86, 0xFFFFFF), followed_by({0x010101}, 85, 0xFFFFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.source.size()), m = static_cast<int>(c.target.size());
    Image row(n, 1), column(1, n);
    row.pixels = column.pixels = c.source;
    EXPECT_EQ(SharpScaler(n, 1, m, 1).scale(row).pixels, c.target) << "along a row";
    EXPECT_EQ(SharpScaler(1, n, 1, m).scale(column).pixels, c.target) << "down a column";
  }
}

TEST(SharpScaler, ARectangleCostsOnlyWhatItReaches) {
  // The window scales only the cells that changed: the result must be the same
  // as scaling the whole new frame, and only near the rectangle.
  for (const SizeCase& c : size_cases) {
    SCOPED_TRACE(c.name);
    const SharpScaler scaler(c.source.width, c.source.height, c.target.width, c.target.height);
    Image frame = stripes(c.source, true);
    Image target = scaler.scale(frame);
    const PixelRect cell{9 * 30, 16 * 10, 9, 16};
    for (int y = cell.y; y < cell.y + cell.height; ++y)
      for (int x = cell.x; x < cell.x + cell.width; ++x) frame.at(x, y) = 0x123456;
    const PixelRect written = scaler.scale(frame, cell, target.pixels.data(), target.width);
    EXPECT_TRUE(target.pixels == scaler.scale(frame).pixels);
    // At most one blended pixel beyond the scaled rectangle's edge on each side.
    const double sx = double(c.target.width) / c.source.width, sy = double(c.target.height) / c.source.height;
    EXPECT_GE(written.x, int(cell.x * sx) - 1);
    EXPECT_LE(written.x + written.width, int((cell.x + cell.width) * sx) + 2);
    EXPECT_GE(written.y, int(cell.y * sy) - 1);
    EXPECT_LE(written.y + written.height, int((cell.y + cell.height) * sy) + 2);
    EXPECT_GE(written.width, int(cell.width * sx));
    EXPECT_GE(written.height, int(cell.height * sy));
  }
}

TEST(SharpScaler, ARectangleWritesIntoAPitchedBuffer) {
  // A window surface: the picture at an offset inside a wider buffer; nothing outside it touched.
  const SharpScaler scaler(4, 2, 8, 6);
  Image source(4, 2);
  for (int i = 0; i < 8; ++i) source.pixels[static_cast<std::size_t>(i)] = 0x010101u * static_cast<Pixel>(i + 1);
  const int pitch = 11;
  std::vector<Pixel> surface(static_cast<std::size_t>(pitch * 8), 0xABCDEF);
  Pixel* origin = surface.data() + 1 * pitch + 2;
  EXPECT_EQ(scaler.scale(source, {0, 0, 4, 2}, origin, pitch), (PixelRect{0, 0, 8, 6}));
  const Image whole = scaler.scale(source);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < pitch; ++x) {
      const bool inside = y >= 1 && y < 7 && x >= 2 && x < 10;
      EXPECT_EQ(surface[static_cast<std::size_t>(y * pitch + x)], inside ? whole.at(x - 2, y - 1) : 0xABCDEFu)
          << x << "," << y;
    }
}

TEST(Fit43, LargestCentredFourByThree) {
  const struct {
    const char* name;
    int width, height;
    PixelRect fit;
  } cases[] = {
      {"exactly 4:3", 1440, 1080, {0, 0, 1440, 1080}},
      {"wide: bars left and right", 1920, 1080, {240, 0, 1440, 1080}},
      {"tall: bars above and below", 800, 800, {0, 100, 800, 600}},
      {"odd sizes round down and stay inside", 1001, 700, {34, 0, 933, 700}},
      {"a native EGA window", 640, 350, {87, 0, 466, 350}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_4_3(c.width, c.height), c.fit);
  }
}

}  // namespace
}  // namespace zepmorl
