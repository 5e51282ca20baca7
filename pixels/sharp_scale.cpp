#include "pixels/sharp_scale.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace zepmorl {

namespace {

using Tap = SharpScaler::Tap;

// Source n pixels to target m along one axis. Up (m >= n): the taps of the source
// scaled up by the whole factor f, then area-sampled to m, worked out directly with
// no picture made in between. A target pixel is no wider than one of the f-times
// pixels, so it takes one source pixel, or the two either side of a source pixel's
// edge weighted by the share of it on each side. Down (m < n): plain bilinear from
// the pixel centres.
std::vector<Tap> taps_for(int n, int m) {
  assert(n > 0 && m > 0);
  std::vector<Tap> taps(static_cast<std::size_t>(m));
  const std::int64_t f = std::max(1, m / n);
  const std::int64_t mid = n * f;
  for (std::int64_t x = 0; x < m; ++x) {
    Tap& tap = taps[static_cast<std::size_t>(x)];
    if (m >= mid) {
      // In units of 1/m intermediate pixel, target pixel x spans [x * mid, (x + 1) * mid).
      const std::int64_t end = (x + 1) * mid;
      const std::int64_t a = x * mid / m, b = (end - 1) / m;
      tap.first = static_cast<int>(a / f);
      tap.second = static_cast<int>(b / f);
      if (tap.first != tap.second) tap.weight = static_cast<int>(((end - b * m) * 256 + mid / 2) / mid);
    } else {
      // Source position of the target centre, in 1/(2m) source pixels, less half a pixel.
      const std::int64_t u = std::max<std::int64_t>((2 * x + 1) * n - m, 0);
      const std::int64_t a = std::min<std::int64_t>(u / (2 * m), n - 1);
      tap.first = static_cast<int>(a);
      tap.second = static_cast<int>(std::min<std::int64_t>(a + 1, n - 1));
      if (tap.first != tap.second) tap.weight = static_cast<int>(((u - a * 2 * m) * 256 + m) / (2 * m));
    }
    if (tap.weight >= 256) tap = {tap.second, tap.second, 0};
    if (tap.weight == 0) tap.second = tap.first;
  }
  return taps;
}

Pixel blend(Pixel p, Pixel q, int w) {
  if (w == 0) return p;
  const auto v = static_cast<std::uint32_t>(256 - w), u = static_cast<std::uint32_t>(w);
  // Red and blue in one go, in their own 16-bit lanes; then green.
  const std::uint32_t rb = (((p & 0xFF00FFu) * v + (q & 0xFF00FFu) * u + 0x800080u) >> 8) & 0xFF00FFu;
  const std::uint32_t g = (((p & 0xFF00u) * v + (q & 0xFF00u) * u + 0x8000u) >> 8) & 0xFF00u;
  return rb | g;
}

// The target span [begin, end) whose taps reach source pixels [first, last].
std::pair<int, int> span_reaching(const std::vector<Tap>& taps, int first, int last) {
  const auto begin = std::partition_point(taps.begin(), taps.end(), [&](const Tap& t) { return t.second < first; });
  const auto end = std::partition_point(begin, taps.end(), [&](const Tap& t) { return t.first <= last; });
  return {static_cast<int>(begin - taps.begin()), static_cast<int>(end - taps.begin())};
}

}  // namespace

PixelRect fit_4_3(int width, int height) {
  PixelRect r;
  if (static_cast<long>(width) * 3 >= static_cast<long>(height) * 4) {
    r.height = height;
    r.width = height * 4 / 3;
  } else {
    r.width = width;
    r.height = width * 3 / 4;
  }
  r.x = (width - r.width) / 2;
  r.y = (height - r.height) / 2;
  return r;
}

SharpScaler::SharpScaler(int source_width, int source_height, int target_width, int target_height)
    : source_width_(source_width),
      source_height_(source_height),
      columns_(taps_for(source_width, target_width)),
      rows_(taps_for(source_height, target_height)) {}

PixelRect SharpScaler::scale(const Image& source, PixelRect source_rect, Pixel* target, int target_pitch) const {
  assert(source.width == source_width_ && source.height == source_height_);
  const int x0 = std::max(source_rect.x, 0), x1 = std::min(source_rect.x + source_rect.width, source_width_);
  const int y0 = std::max(source_rect.y, 0), y1 = std::min(source_rect.y + source_rect.height, source_height_);
  if (x0 >= x1 || y0 >= y1) return {};
  const auto [left, right] = span_reaching(columns_, x0, x1 - 1);
  const auto [top, bottom] = span_reaching(rows_, y0, y1 - 1);
  for (int y = top; y < bottom; ++y) {
    const Tap& row = rows_[static_cast<std::size_t>(y)];
    const Pixel* upper = source.pixels.data() + static_cast<std::ptrdiff_t>(row.first) * source.width;
    const Pixel* lower = source.pixels.data() + static_cast<std::ptrdiff_t>(row.second) * source.width;
    Pixel* out = target + static_cast<std::ptrdiff_t>(y) * target_pitch;
    for (int x = left; x < right; ++x) {
      const Tap& column = columns_[static_cast<std::size_t>(x)];
      const Pixel above = blend(upper[column.first], upper[column.second], column.weight);
      out[x] = row.weight == 0 ? above
                               : blend(above, blend(lower[column.first], lower[column.second], column.weight), row.weight);
    }
  }
  return {left, top, right - left, bottom - top};
}

Image SharpScaler::scale(const Image& source) const {
  Image target(static_cast<int>(columns_.size()), static_cast<int>(rows_.size()));
  scale(source, {0, 0, source.width, source.height}, target.pixels.data(), target.width);
  return target;
}

}  // namespace zepmorl
