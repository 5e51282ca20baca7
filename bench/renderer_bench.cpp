// The terminal renderer over the show's frames, in every terminal kind the
// program knows: time per frame (median of several passes), bytes per show,
// the renderer's size and the stack one render touches. Single-threaded.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/model.hpp"
#include "harness/show_texts.hpp"
#include "terminal/renderer.hpp"

namespace zepmorl::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Odd on purpose of the median: of 15 sorted times the one at index 7 is the exact middle, so no
// two need averaging.
constexpr int passes = 15;
constexpr TerminalSize sizes[] = {{25, 80}, {24, 80}, {50, 132}};
constexpr ColorForm color_forms[] = {ColorForm::rgb, ColorForm::xterm256, ColorForm::ansi16, ColorForm::ansi8};
constexpr GlyphForm glyph_forms[] = {GlyphForm::utf8, GlyphForm::cp437, GlyphForm::ascii};

const char* name(ColorForm form) {
  switch (form) {
    case ColorForm::rgb: return "rgb";
    case ColorForm::xterm256: return "256";
    case ColorForm::ansi16: return "16";
    case ColorForm::ansi8: return "8";
  }
  return "?";
}

const char* name(GlyphForm form) {
  switch (form) {
    case GlyphForm::utf8: return "utf8";
    case GlyphForm::cp437: return "cp437";
    case GlyphForm::ascii: return "ascii";
  }
  return "?";
}

struct Figures {
  double us_per_frame = 0;
  std::size_t bytes = 0;
};

// Times whole shows and divides by the frame count, so frames must not be empty. Each pass builds
// a new renderer, so nothing it keeps from one show's last frame reaches the next show's first.
Figures measure(const std::vector<Screen>& frames, TerminalKind kind, TerminalSize size) {
  std::vector<double> per_frame;
  std::string out;
  // Reserved before the clock starts and reused for each frame, so the buffer need not grow inside
  // the timed loop while a frame stays within 65,536 bytes.
  out.reserve(1 << 16);
  Figures figures;
  // With <= this makes 16 passes, of which pass 0 is not kept, leaving the 15 that the median
  // indexes.
  for (int pass = 0; pass <= passes; ++pass) {
    Renderer renderer(kind);
    std::size_t bytes = 0;
    const auto start = Clock::now();
    for (const Screen& frame : frames) {
      out.clear();
      renderer.render(frame, size, out);
      bytes += out.size();
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Assigned, not added up: the figure is the bytes of one show, whatever the number of passes.
    figures.bytes = bytes;
    if (pass > 0) per_frame.push_back(us / static_cast<double>(frames.size()));  // the first warms up
  }
  // A full sort is not needed: this puts the right value at index 7, with none greater before it
  // and none smaller after.
  std::nth_element(per_frame.begin(), per_frame.begin() + passes / 2, per_frame.end());
  figures.us_per_frame = per_frame[passes / 2];
  return figures;
}

// The stack a render touches: a region below the caller's frame is filled with
// a pattern, and after the show's frames the deepest byte no longer holding it
// tells how far down the renders reached.
constexpr std::size_t probed = 512 * 1024;
constexpr unsigned char pattern = 0xA5;

// Carries the arguments through pthread's single pointer and the result back. It borrows the
// frames, and touched is read only after the thread is joined.
struct StackProbe {
  const std::vector<Screen>* frames;
  TerminalKind kind;
  TerminalSize size;
  std::size_t touched = 0;
};

// Kept out of line so that its locals, the Renderer among them, lie in a frame below the caller's
// and count as touched stack. The output's 64 KiB are on the heap and do not.
[[gnu::noinline]] void render_all(const StackProbe& probe) {
  Renderer renderer(probe.kind);
  std::string out;
  out.reserve(1 << 16);
  for (const Screen& frame : *probe.frames) {
    out.clear();
    renderer.render(frame, probe.size, out);
  }
}

[[gnu::noinline]] void* probe_stack(void* arg) {
  auto& probe = *static_cast<StackProbe*>(arg);
  // Left a little room for this frame's own calls.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The stack grows downwards, so the region lies under this frame. What falls within these 1024
  // bytes is left out of the figure, which counts from top.
  auto* const top = reinterpret_cast<unsigned char*>(frame - 1024);
  auto* const bottom = top - probed;
  std::memset(bottom, pattern, probed);
  // Tells the compiler that the filled bytes may be read, so it cannot drop the memset as a dead
  // store. The second barrier makes the scan load them afresh after the renders.
  asm volatile("" ::"r"(bottom) : "memory");
  render_all(probe);
  asm volatile("" ::: "memory");
  // Scans upwards from the far end: a first changed byte 20,000 below top gives 20,000, and no
  // change gives 0. The figure cannot exceed 524,288, the size of the region.
  const unsigned char* deepest = bottom;
  while (deepest < top && *deepest == pattern) ++deepest;
  probe.touched = static_cast<std::size_t>(top - deepest);
  return nullptr;
}

std::size_t stack_touched(const std::vector<Screen>& frames, TerminalKind kind, TerminalSize size) {
  StackProbe probe{&frames, kind, size};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 2 MiB, so the 512 KiB region and the gap above it fit well inside the thread's own stack.
  pthread_attr_setstacksize(&attr, 4 * probed);
  pthread_t thread;
  if (pthread_create(&thread, &attr, probe_stack, &probe) != 0) return 0;
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return probe.touched;
}

int run() {
  const ShowRecord record = record_show(harness::answers_and_key);
  if (record.exit_status != 0) {
    std::fprintf(stderr, "zepmorl_renderer_bench: the recorded show ended with status %d\n", record.exit_status);
    return 2;
  }
  const std::vector<Screen>& frames = record.frames;
  int changed = 0;
  // The first frame has no predecessor and is compared with null. Each comparison that finds at
  // least one changed cell adds 1.
  for (std::size_t i = 0; i < frames.size(); ++i)
    changed += change_between(i > 0 ? &frames[i - 1] : nullptr, frames[i]).cells > 0;

  std::printf("zepmorl renderer benchmark: %zu frames of the show, %d of them changed; median of %d passes\n",
              frames.size(), changed, passes);
  std::printf("sizeof(Renderer): %zu bytes\n\n", sizeof(Renderer));
  std::printf("%-6s %-6s %-4s %-4s", "colors", "glyphs", "bce", "ansi");
  for (const TerminalSize size : sizes) std::printf("  %4dx%-3d us/frame  bytes  stack", size.columns, size.rows);
  std::printf("\n");

  // One entry for each kind and size: 4 colors x 3 glyphs x 2 x 2 x 3 sizes = 144.
  std::vector<double> all_us;
  std::size_t deepest = 0, all_bytes = 0;
  for (const ColorForm colors : color_forms)
    for (const GlyphForm glyphs : glyph_forms)
      for (const bool bce : {true, false})
        for (const bool ansi : {false, true}) {
          // The fields go in the order colors, bce, glyphs, ansi, which is not the order of the
          // printed columns.
          const TerminalKind kind{colors, bce, glyphs, ansi};
          std::printf("%-6s %-6s %-4s %-4s", name(colors), name(glyphs), bce ? "yes" : "no", ansi ? "yes" : "no");
          for (const TerminalSize size : sizes) {
            const Figures figures = measure(frames, kind, size);
            // A separate run from the timing, so filling and scanning the stack adds nothing to
            // the time per frame.
            const std::size_t stack = stack_touched(frames, kind, size);
            all_us.push_back(figures.us_per_frame);
            all_bytes += figures.bytes;
            deepest = std::max(deepest, stack);
            std::printf("  %17.2f %6zu %6zu", figures.us_per_frame, figures.bytes, stack);
          }
          std::printf("\n");
        }
  // Sorted in full because both the middle and the last entry are read below. With 144 entries,
  // index 72 is the upper of the two middle ones.
  std::sort(all_us.begin(), all_us.end());
  double sum = 0;
  for (const double us : all_us) sum += us;
  std::printf("\nover all %zu kinds and sizes: us/frame mean %.2f, median %.2f, worst %.2f; bytes %zu; deepest stack %zu\n",
              all_us.size(), sum / static_cast<double>(all_us.size()), all_us[all_us.size() / 2], all_us.back(),
              all_bytes, deepest);
  return 0;
}

}  // namespace
}  // namespace zepmorl::bench

int main() { return zepmorl::bench::run(); }
