#pragma once
// The PC's screen in a desktop window of its own, on SDL2: the raster scaled
// sharply into a 4:3 picture on black, keys from SDL's keyboard and text input,
// the bell as a tone. It sleeps in SDL's event wait, waking for input, window
// events and the card's blink, and sends only the pixels that changed.

#include <SDL.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "console/device.hpp"
#include "pixels/viewport.hpp"
#include "window/bell.hpp"
#include "window/ending_signals.hpp"

namespace zepmorl {

// No window could be opened (no display, no video driver); SDL's reason.
struct WindowUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown out of a wait once the window has been closed.
struct WindowClosed {};

inline constexpr char window_title[] = "ZEP MORL";

// The first window size: the largest whole multiple of 640 x 480 that fits, at least 1.
int first_scale(int usable_width, int usable_height);

class WindowDevice : public Device {
 public:
  // Throws WindowUnavailable. Ends with EndedBySignal once signals has one,
  // or with WindowClosed once the window is closed.
  explicit WindowDevice(EndingSignals& signals);
  ~WindowDevice() override;
  WindowDevice(const WindowDevice&) = delete;
  WindowDevice& operator=(const WindowDevice&) = delete;

  void present(const Screen& screen) override;
  void beep() override;
  SteadyTime now() override;
  std::chrono::nanoseconds time_of_day() override;
  void sleep_until(SteadyTime deadline, KeyQueue& keys) override;
  void wait_for_key(KeyQueue& keys) override;

  // Keeps the last screen up until a key or the window's close; a signal still ends it.
  void hold_until_dismissed();

 private:
  struct Video {
    explicit Video(EndingSignals& signals);
    ~Video();
    EndingSignals& signals;
  };
  struct WindowCloser {
    void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
  };

  // Handles what arrives until the deadline, or until a key is queued when for_key.
  void wait(std::optional<SteadyTime> deadline, KeyQueue& keys, bool for_key);
  void handle(const SDL_Event& event, KeyQueue& keys);
  void handle_key(const SDL_KeyboardEvent& key, KeyQueue& keys);
  void toggle_fullscreen();
  // The next moment after t the blink or the cursor changes what this screen shows.
  std::optional<SteadyTime> next_visible_phase_change(SteadyTime t) const;
  // The blink's and the cursor's phases on the device's clock.
  Phases phases_at_time(SteadyTime t) const;
  void draw(bool everything);
  void lay_out(const SDL_Surface* surface);
  void copy_out(SDL_Surface* surface, PixelRect rect);

  EndingSignals& signals_;
  Video video_;
  std::unique_ptr<SDL_Window, WindowCloser> window_;
  Bell bell_;
  SteadyTime start_;
  // The console's screen, unchanged until it presents again; read for every redraw.
  const Screen* shown_ = nullptr;
  // Sized to the window's surface.
  Viewport viewport_;
  // The pixels when the surface's own format is not 0x00RRGGBB.
  std::vector<Pixel> staging_;
  bool direct_ = false;
  std::vector<SDL_Rect> sent_;
};

}  // namespace zepmorl
