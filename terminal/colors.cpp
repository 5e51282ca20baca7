/*
 * Finds the nearest palette entry by trying each candidate; the strict comparison keeps the lowest
 * index on a tie.
 */
#include "terminal/colors.hpp"

#include <array>

namespace zepmorl {
namespace {

constexpr std::array<int, 6> cube_levels = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};

// Squared distance ranks colours as the true distance would, and its largest value, 195075, fits
// an int.
int distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// Takes 16 to 255 only: a 6 x 6 x 6 cube with blue changing fastest, then greys from 232. Index
// 208 is cube entry 192, giving levels 5, 2, 0, or FF 87 00.
Rgb xterm256_color(int index) {
  if (index >= 232) {
    const auto level = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {level, level, level};
  }
  const int cube = index - 16;
  return {static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(cube / 36)]),
          static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(cube / 6 % 6)]),
          static_cast<std::uint8_t>(cube_levels[static_cast<std::size_t>(cube % 6)])};
}

}  // namespace

int nearest_xterm256(Rgb color) {
  int best = 16;
  for (int index = 16; index < 256; ++index)
    if (distance(color, xterm256_color(index)) < distance(color, xterm256_color(best))) best = index;
  return best;
}

int nearest_standard_color(Rgb color) {
  int best = 0;
  for (int index = 1; index < 16; ++index)
    if (distance(color, standard_colors[static_cast<std::size_t>(index)]) <
        distance(color, standard_colors[static_cast<std::size_t>(best)]))
      best = index;
  return best;
}

}  // namespace zepmorl
