/*
 * Command-line entry that turns the show into files in one directory. It parses the arguments,
 * writes the still pictures, then plays the show into a timeline from which both the GIF and the
 * cast are made. Status 2 means bad arguments, and 1 an exception, whose message goes to stderr.
 * With timing on, the animation and recording steps repeat, and the last pass supplies the bytes
 * written.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pictures/animation.hpp"
#include "pictures/cast.hpp"
#include "pictures/show_pictures.hpp"
#include "pictures/show_timeline.hpp"
#include "pixels/png.hpp"

namespace {

int usage() {
  std::fputs("usage: zepmorl_pictures [--docs] [--timing] DIR\n"
             "  writes every screen of the show (01.png, 02.png, ...), one 4:3 picture per scene,\n"
             "  the whole show as show.gif and its terminal recording as show.cast into DIR;\n"
             "  with --docs only the scene pictures the README shows, show.gif and show.cast;\n"
             "  with --timing it says how long making the animation and the recording takes, and their sizes\n",
             stderr);
  return 2;
}

// Bytes may be any contiguous container of one-byte elements, since size() is passed on as a byte
// count; here a byte vector and a string.
template <typename Bytes>
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a failure that shows only then, such as a full disk, is still
  // caught by the test below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty: 11
// values give index 5, the sixth smallest, and a single value gives itself.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zepmorl;
  bool docs_only = false, timing = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A repeated option fails its own test and then the directory test, because it starts with a
    // dash, so it ends in the usage text. A second directory ends there too.
    if (arg == "--docs" && !docs_only) docs_only = true;
    else if (arg == "--timing" && !timing) timing = true;
    else if (!arg.starts_with('-') && dir.empty()) dir = arg;
    else return usage();
  }
  if (dir.empty()) return usage();

  try {
    const std::filesystem::path folder(dir);
    std::filesystem::create_directories(folder);
    const pictures::ShowPictures show = pictures::make_show_pictures();
    int written = 0;
    auto write = [&](const pictures::Picture& picture) {
      write_png(picture.image, (folder / picture.name).string());
      ++written;
    };
    // With --docs the numbered screens are left out altogether and the scenes are filtered.
    if (!docs_only)
      for (const pictures::Picture& screen : show.screens) write(screen);
    for (const pictures::Picture& scene : show.scenes)
      if (!docs_only || pictures::is_shown_in_readme(scene)) write(scene);

    // Timed, each is made several times and the median kept.
    const int samples = timing ? 11 : 1;
    // Declared outside the loop so that the last pass's results outlive it, for the files and the
    // report.
    std::vector<double> play_ms, gif_ms, cast_ms;
    pictures::ShowTimeline timeline;
    std::vector<pictures::GifFrame> frames;
    std::vector<std::uint8_t> gif;
    std::string cast;
    for (int i = 0; i < samples; ++i) {
      auto start = std::chrono::steady_clock::now();
      timeline = pictures::play_timeline();
      play_ms.push_back(milliseconds_since(start));
      start = std::chrono::steady_clock::now();
      // The GIF's time covers both building the frames from the timeline and encoding them.
      frames = pictures::animation_frames(timeline);
      gif = pictures::encode_gif(pictures::animation_width, pictures::animation_height, frames);
      gif_ms.push_back(milliseconds_since(start));
      start = std::chrono::steady_clock::now();
      cast = pictures::make_cast(timeline);
      cast_ms.push_back(milliseconds_since(start));
    }
    // Written after the loop, which keeps disk time out of the measurements.
    write_file(folder / "show.gif", gif);
    write_file(folder / "show.cast", cast);
    written += 2;

    std::printf("zepmorl_pictures: %d files in %s\n", written, dir.c_str());
    if (timing) {
      const double seconds = static_cast<double>(pictures::end_of(timeline).count()) / 1e9;
      std::printf("\nANIMATION AND RECORDING (pictures/; one thread, medians of %d samples)\n", samples);
      char gif_label[64], cast_label[64];
      std::snprintf(gif_label, sizeof gif_label, "show.gif, %d x %d, %zu frames:", pictures::animation_width,
                    pictures::animation_height, frames.size());
      // One line is taken off the newline count, so a cast of 501 lines is reported as 500 events.
      std::snprintf(cast_label, sizeof cast_label, "show.cast, 80 x 25, %zu events:",
                    static_cast<std::size_t>(std::count(cast.begin(), cast.end(), '\n')) - 1);
      std::printf("  %-36s %8.2f ms   %.2f s of show\n", "the show played on virtual time:", median(play_ms), seconds);
      std::printf("  %-36s %8.2f ms   %zu B\n", gif_label, median(gif_ms), gif.size());
      std::printf("  %-36s %8.2f ms   %zu B\n", cast_label, median(cast_ms), cast.size());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zepmorl_pictures: %s\n", e.what());
    return 1;
  }
}
