#include "terminal/frame_cache.hpp"

#include <algorithm>

namespace zepmorl {

namespace {

std::uint64_t key_of(const Screen& screen, TerminalSize size) {
  std::uint64_t key = screen.content_hash();
  for (const std::uint64_t part : {screen.shown_hash(), static_cast<std::uint64_t>(screen.scrolled_since_shown()),
                                   static_cast<std::uint64_t>(size.rows) << 32 | static_cast<std::uint32_t>(size.columns)}) {
    key = (key ^ part) * 0xBF58476D1CE4E5B9u;
    key ^= key >> 31;
  }
  return key;
}

}  // namespace

FrameCache::FrameCache(std::size_t frames, std::size_t min_bytes, std::size_t max_bytes)
    : most_(frames), min_bytes_(min_bytes), max_bytes_(max_bytes) {}

void FrameCache::render(Renderer& renderer, const Screen& screen, TerminalSize size, std::string& out) {
  const std::uint64_t key = key_of(screen, size);
  {
    const std::lock_guard lock(mutex_);
    for (const auto& frame : frames_)
      if (frame->key == key && frame->size == size && frame->before == renderer && frame->screen.draws_as(screen)) {
        out += frame->bytes;
        renderer = frame->after;
        ++frame->found;
        ++counts_.found;
        return;
      }
    ++counts_.rendered;
  }
  const Renderer before = renderer;
  const std::size_t start = out.size();
  renderer.render(screen, size, out);
  const std::size_t drawn = out.size() - start;
  if (drawn < min_bytes_ || drawn > max_bytes_ || most_ == 0) return;
  const std::lock_guard lock(mutex_);
  auto frame = std::make_unique<Frame>(Frame{key, before, screen, size, out.substr(start), renderer, 0});
  if (frames_.size() < most_) {
    frames_.push_back(std::move(frame));
    return;
  }
  // A hand goes round, halving what each frame was found since it last came
  // by, and a frame not found since goes: the frames every visitor meets stay,
  // one visitor's own (their name on the screen) go first, and a new frame
  // has a whole round to be found.
  while (frames_[hand_]->found > 0) {
    frames_[hand_]->found /= 2;
    hand_ = (hand_ + 1) % frames_.size();
  }
  frames_[hand_] = std::move(frame);
  hand_ = (hand_ + 1) % frames_.size();
}

FrameCache::Counts FrameCache::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace zepmorl
