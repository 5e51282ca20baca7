// Plays the show in-process and writes, for every screen it holds for a pause
// or for keys, the rasteriser's frame scaled the way the page scales it, in
// each blink and cursor phase the screen can show, and the last screen.
//
//   zepmorl_web_frames WIDTH HEIGHT SECONDS_OF_DAY DIR CHUNK...
//
// Each CHUNK is handed over whole, byte by byte as keys, at one wait for keys;
// a chunk ~NN (two hex digits) is the special key with that scan code.
// Files: DIR/NN-KIND-P.ppm (binary PPM), KIND pause, keys or end, P the phase
// (0-3: blink on + 2 * cursor on); phases that look the same are written once.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"
#include "show/show.hpp"

namespace {

using namespace zepmorl;

struct Held {
  std::string kind;
  Screen screen;
};

class FrameRecorder : public Device {
 public:
  FrameRecorder(std::deque<std::string> chunks, std::chrono::nanoseconds time_of_day)
      : chunks_(std::move(chunks)), time_of_day_(time_of_day) {}

  void present(const Screen& screen) override { shown_ = screen; }
  void beep() override {}
  SteadyTime now() override { return now_; }
  std::chrono::nanoseconds time_of_day() override { return time_of_day_; }
  void sleep_until(SteadyTime deadline, KeyQueue&) override {
    held.push_back({"pause", shown_});
    if (deadline > now_) now_ = deadline;
  }
  void wait_for_key(KeyQueue& keys) override {
    held.push_back({"keys", shown_});
    if (chunks_.empty()) throw InputEnded("the keys ran out");
    const std::string& chunk = chunks_.front();
    if (chunk.size() == 3 && chunk[0] == '~')
      keys.push_back(Key::special(static_cast<std::uint8_t>(std::stoi(chunk.substr(1), nullptr, 16))));
    else
      for (char ch : chunk) keys.push_back(Key::character(static_cast<std::uint8_t>(ch)));
    chunks_.pop_front();
  }
  void poll(KeyQueue&) override {}

  std::vector<Held> held;

 private:
  std::deque<std::string> chunks_;
  std::chrono::nanoseconds time_of_day_;
  SteadyTime now_{};
  Screen shown_;
};

Image frame_of(const Screen& screen, Phases phases, int width, int height) {
  Raster raster;
  raster.draw(screen, phases);
  const Image& image = raster.image();
  return SharpScaler(image.width, image.height, width, height).scale(image);
}

void write_ppm(const Image& image, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
  for (Pixel p : image.pixels) {
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: zepmorl_web_frames WIDTH HEIGHT SECONDS_OF_DAY DIR CHUNK...\n", stderr);
    return 2;
  }
  try {
    const int width = std::stoi(argv[1]), height = std::stoi(argv[2]);
    const std::filesystem::path dir = argv[4];
    std::filesystem::create_directories(dir);
    FrameRecorder device(std::deque<std::string>(argv + 5, argv + argc), std::chrono::seconds(std::stol(argv[3])));
    Console console(device);
    try {
      play_show(console);
    } catch (const InputEnded&) {
      // The test stops typing part of the way; the screens up to there are all it needs.
    }
    device.held.push_back({"end", console.screen()});
    for (std::size_t i = 0; i < device.held.size(); ++i) {
      std::vector<Image> written;
      for (int phase = 0; phase < 4; ++phase) {
        const Image frame = frame_of(device.held[i].screen, {(phase & 1) != 0, (phase & 2) != 0}, width, height);
        bool seen = false;
        for (const Image& other : written) seen = seen || other.pixels == frame.pixels;
        if (seen) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%02zu-%s-%d.ppm", i, device.held[i].kind.c_str(), phase);
        write_ppm(frame, dir / name);
        written.push_back(frame);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zepmorl_web_frames: %s\n", e.what());
    return 1;
  }
}
