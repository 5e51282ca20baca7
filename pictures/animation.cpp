/*
 * Turns a show's timeline into GIF frames. The timeline is first cut into moments, one for each
 * screen and for each visible phase change within it. Every moment kept is then drawn into one
 * viewport and compared with a copy of what the frames so far add up to, and only the rectangle
 * that differs becomes a frame. Delays are filled in last, from the start times of the frames that
 * remained.
 */
#include "pictures/animation.hpp"

#include <algorithm>

#include "pixels/viewport.hpp"

namespace zepmorl::pictures {

namespace {

using std::chrono::nanoseconds;

// Rounds halves up for times from zero on: 14 ms gives 1, 15 ms gives 2.
std::int64_t rounded_cs(nanoseconds t) { return (t.count() + 5'000'000) / 10'000'000; }

// An empty rectangle adds nothing, so a union can start from a default one.
PixelRect bounding(PixelRect a, PixelRect b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The smallest rectangle inside area that holds every pixel where now differs from before.
PixelRect difference(const Image& before, const Image& now, PixelRect area) {
  // The bounds start inside out, so x1 stays below x0 when no pixel differs.
  int x0 = area.x + area.width, x1 = area.x - 1, y0 = area.y + area.height, y1 = area.y - 1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x)
      if (before.at(x, y) != now.at(x, y)) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  if (x1 < x0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace

nanoseconds end_of(const ShowTimeline& timeline) {
  return timeline.shown.empty() ? nanoseconds{} : timeline.shown.back().at + credit_hold;
}

std::vector<Moment> moments_of(const ShowTimeline& timeline) {
  std::vector<Moment> moments;
  const nanoseconds end = end_of(timeline);
  for (std::size_t i = 0; i < timeline.shown.size(); ++i) {
    const nanoseconds from = timeline.shown[i].at;
    const nanoseconds until = i + 1 < timeline.shown.size() ? timeline.shown[i + 1].at : end;
    // A screen replaced at the very time it appeared gets no moment.
    if (until <= from) continue;
    const Screen& screen = timeline.shown[i].screen;
    for (nanoseconds t = from; t < until;) {
      moments.push_back({t, i, phases_at(t)});
      // Each change must lie after t, or this loop would not end.
      const auto next = next_visible_change(screen, t);
      if (!next) break;
      t = *next;
    }
  }
  return moments;
}

std::vector<GifFrame> animation_frames(const ShowTimeline& timeline) {
  const std::vector<Moment> moments = moments_of(timeline);
  const std::int64_t end_cs = rounded_cs(end_of(timeline));
  Viewport viewport(animation_width, animation_height, {0, 0, animation_width, animation_height});
  Image shown(animation_width, animation_height);
  std::vector<GifFrame> frames;
  std::vector<std::int64_t> starts;
  for (std::size_t k = 0; k < moments.size(); ++k) {
    const std::int64_t start = frames.empty() ? 0 : rounded_cs(moments[k].at);
    const std::int64_t next = k + 1 < moments.size() ? rounded_cs(moments[k + 1].at) : end_cs;
    // Skipped before drawing, so the next drawn moment carries the change. The last moment is kept
    // if there is no frame yet, however short it is.
    if (next - start < 2 && (k + 1 < moments.size() || !frames.empty())) continue;

    const Moment& m = moments[k];
    PixelRect written;
    for (const PixelRect& r : viewport.draw(timeline.shown[m.shown].screen, m.phases)) written = bounding(written, r);
    const Image& now = viewport.frame();
    const PixelRect rect = frames.empty() ? PixelRect{0, 0, animation_width, animation_height}
                                          : difference(shown, now, written);
    // Without a frame here, the previous one simply lasts longer, as delays run from start to
    // start.
    if (rect.empty()) continue;
    GifFrame& frame = frames.emplace_back();
    frame.rect = rect;
    frame.pixels.reserve(static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height));
    for (int y = rect.y; y < rect.y + rect.height; ++y)
      for (int x = rect.x; x < rect.x + rect.width; ++x) {
        const bool first = frames.size() == 1;
        // The first frame keeps all its real colours, because encode_gif refuses unchanged pixels
        // there.
        frame.pixels.push_back(!first && shown.at(x, y) == now.at(x, y) ? unchanged_pixel : now.at(x, y));
        shown.at(x, y) = now.at(x, y);
      }
    starts.push_back(start);
  }
  // Starts at 0, 33 and 67 give delays of 33 and 34; the last frame runs to end_cs.
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i].delay_cs = static_cast<int>((i + 1 < frames.size() ? starts[i + 1] : end_cs) - starts[i]);
  return frames;
}

std::vector<std::uint8_t> make_animation(const ShowTimeline& timeline) {
  return encode_gif(animation_width, animation_height, animation_frames(timeline));
}

}  // namespace zepmorl::pictures
