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
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "pixels/viewport.hpp"
#include "show/show.hpp"

namespace {

using namespace zepmorl;

using harness::HeldScreen;
using harness::RecordingDevice;

// Each argument one wait's keys: text whole, or ~XX for the special key of scan code XX.
std::vector<harness::Typing> keys_of(char** chunks, int count) {
  std::vector<harness::Typing> groups;
  for (int i = 0; i < count; ++i) {
    const std::string chunk = chunks[i];
    KeyQueue& group = groups.emplace_back().keys;
    if (chunk.size() == 3 && chunk[0] == '~')
      group.push_back(Key::special(static_cast<std::uint8_t>(std::stoi(chunk.substr(1), nullptr, 16))));
    else
      for (char ch : chunk) group.push_back(Key::character(static_cast<std::uint8_t>(ch)));
  }
  return groups;
}

// The page's canvas is the picture, with no border.
Image frame_of(const Screen& screen, Phases phases, int width, int height) {
  Viewport viewport(width, height, {0, 0, width, height});
  viewport.draw(screen, phases);
  return viewport.frame();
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
    RecordingDevice device(keys_of(argv + 5, argc - 5), std::chrono::seconds(std::stol(argv[3])));
    Console console(device);
    try {
      play_show(console);
    } catch (const InputEnded&) {
      // The test stops typing part of the way; the screens up to there are all it needs.
    }
    struct Held {
      std::string kind;
      Screen screen;
    };
    std::vector<Held> held;
    for (const HeldScreen& h : device.held()) held.push_back({h.hold == harness::DeviceCall::Kind::pause ? "pause" : "keys", h.screen});
    held.push_back({"end", console.screen()});
    for (std::size_t i = 0; i < held.size(); ++i) {
      std::vector<Image> written;
      for (int phase = 0; phase < 4; ++phase) {
        const Image frame = frame_of(held[i].screen, {(phase & 1) != 0, (phase & 2) != 0}, width, height);
        bool seen = false;
        for (const Image& other : written) seen = seen || other.pixels == frame.pixels;
        if (seen) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%02zu-%s-%d.ppm", i, held[i].kind.c_str(), phase);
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
