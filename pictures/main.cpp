#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "pictures/show_pictures.hpp"
#include "pixels/png.hpp"

namespace {

int usage() {
  std::fputs("usage: zepmorl_pictures [--docs] DIR\n"
             "  writes every screen of the show (01.png, 02.png, ...) and one 4:3 picture per scene into DIR;\n"
             "  with --docs only the scene pictures the README shows\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zepmorl;
  bool docs_only = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--docs" && !docs_only) docs_only = true;
    else if (!arg.starts_with('-') && dir.empty()) dir = arg;
    else return usage();
  }
  if (dir.empty()) return usage();

  try {
    std::filesystem::create_directories(dir);
    const pictures::ShowPictures show = pictures::make_show_pictures();
    int written = 0;
    auto write = [&](const pictures::Picture& picture) {
      write_png(picture.image, (std::filesystem::path(dir) / picture.name).string());
      ++written;
    };
    if (!docs_only)
      for (const pictures::Picture& screen : show.screens) write(screen);
    for (const pictures::Picture& scene : show.scenes)
      if (!docs_only || pictures::is_shown_in_readme(scene)) write(scene);
    std::printf("zepmorl_pictures: %d pictures in %s\n", written, dir.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zepmorl_pictures: %s\n", e.what());
    return 1;
  }
}
