#pragma once
// The show as pictures: played in-process with fixed answers and a fixed
// clock, every screen it holds drawn as the PC showed it.

#include <string>
#include <vector>

#include "pixels/image.hpp"

namespace zepmorl::pictures {

struct Picture {
  std::string name;  // the file name, ending in .png
  Image image;
};

struct ShowPictures {
  // 01.png, 02.png, ...: every screen held for a pause or for keys, at the
  // mode's native size, in order; a screen held twice in a row comes once.
  std::vector<Picture> screens;
  // One per scene, scaled sharply to 4:3 at scene_width x scene_height.
  std::vector<Picture> scenes;
};

inline constexpr int scene_width = 1440, scene_height = 1080;

// The answers at the two prompts and the key that ends the closing.
inline constexpr const char* callsign_answer = "pa3xyz";
inline constexpr const char* name_answer = "Jan";

ShowPictures make_show_pictures();

// The scene pictures that the README shows.
bool is_shown_in_readme(const Picture& scene);

}  // namespace zepmorl::pictures
