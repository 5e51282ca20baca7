#include "pictures/show_pictures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "console/console.hpp"
#include "harness/recording_device.hpp"
#include "pixels/viewport.hpp"
#include "show/show.hpp"

namespace zepmorl::pictures {

namespace {

using harness::HeldScreen;
using harness::RecordingDevice;
using Hold = harness::DeviceCall::Kind;

std::vector<HeldScreen> play_with_answers() {
  using namespace std::chrono;
  RecordingDevice device(RecordingDevice::whole({std::string(callsign_answer) + "\r", std::string(name_answer) + "\r", " "}),
                         hours(12) + minutes(34) + seconds(56));
  Console console(device);
  const int status = play_show(console);
  if (status != 0) throw std::runtime_error("the show ended with status " + std::to_string(status));
  return device.held();
}

// Which held screen shows each scene best, found from the show's shape: the
// title card's one pause, the log's pauses, the two prompts, then the
// connection's pauses (the first on the freshly painted terminal screen), and
// last the closing's wait on the finished connection.
struct SceneChoice {
  const char* name;
  std::size_t held_index;
};

std::vector<SceneChoice> choose_scenes(const std::vector<HeldScreen>& held) {
  auto is = [](Hold hold) { return [hold](const HeldScreen& h) { return h.hold == hold; }; };
  const auto first_prompt = std::find_if(held.begin(), held.end(), is(Hold::key_wait));
  const auto connection = std::find_if(first_prompt, held.end(), is(Hold::pause));
  if (first_prompt == held.begin() || first_prompt == held.end() || connection == held.end() ||
      held.back().hold != Hold::key_wait)
    throw std::runtime_error("the show held its screens in an order the pictures do not know");
  const auto at = [&](auto it) { return static_cast<std::size_t>(std::distance(held.begin(), it)); };
  return {
      {"scene-1-title-card.png", 0},
      {"scene-2-start-up-log.png", at(first_prompt) - 1},
      {"scene-3-prompts.png", at(connection) - 1},
      {"scene-4-terminal-screen.png", at(connection)},
      {"scene-5-connection.png", held.size() - 1},
  };
}

std::string numbered(std::size_t n) {
  char name[16];
  std::snprintf(name, sizeof name, "%02zu.png", n);
  return name;
}

}  // namespace

ShowPictures make_show_pictures() {
  const std::vector<HeldScreen> held = play_with_answers();
  // What a person sees in a still: blinking text shown, the cursor in its off half.
  const Phases still{.blink_on = true, .cursor_on = false};

  std::vector<Image> native;
  Raster raster;
  for (const HeldScreen& h : held) {
    raster.draw(h.screen, still);
    native.push_back(raster.image());
  }

  ShowPictures pictures;
  for (std::size_t i = 0; i < native.size(); ++i)
    if (i == 0 || native[i].pixels != native[i - 1].pixels || native[i].width != native[i - 1].width)
      pictures.screens.push_back({numbered(pictures.screens.size() + 1), native[i]});

  Viewport scene = Viewport::fitted(scene_width, scene_height);
  for (const SceneChoice& choice : choose_scenes(held)) {
    scene.draw(held[choice.held_index].screen, still);
    pictures.scenes.push_back({choice.name, scene.frame()});
  }
  return pictures;
}

bool is_shown_in_readme(const Picture& scene) {
  return scene.name == "scene-1-title-card.png" || scene.name == "scene-3-prompts.png" ||
         scene.name == "scene-5-connection.png";
}

}  // namespace zepmorl::pictures
