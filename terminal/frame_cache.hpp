#pragma once
// Frames as rendered, kept for the next renderer that meets the same screen in
// the same state: a crowd's shows go through the same large frames (the title
// card, the start-up log, the terminal screen), and a frame found again costs
// a comparison and a copy where rendering it costs a few hundred cells' work.
// A frame is taken again only where everything the renderer reads is equal,
// not where a hash is. Safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "terminal/renderer.hpp"

namespace zepmorl {

class FrameCache {
 public:
  // frames: the most kept; a frame of fewer than min_bytes is rendered each
  // time, as cheap to render as to look for.
  explicit FrameCache(std::size_t frames = 24, std::size_t min_bytes = 256, std::size_t max_bytes = 16384);

  // As renderer.render(screen, size, out), from a frame kept where one matches.
  void render(Renderer& renderer, const Screen& screen, TerminalSize size, std::string& out);

  struct Counts {
    unsigned long found = 0, rendered = 0;
  };
  Counts counts() const;

 private:
  struct Frame {
    std::uint64_t key;
    Renderer before;
    Screen screen;
    TerminalSize size;
    std::string bytes;
    Renderer after;
    unsigned long found;  // since the hand last passed it, halved as it passes
  };

  const std::size_t most_, min_bytes_, max_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t hand_ = 0;
  Counts counts_;
};

}  // namespace zepmorl
