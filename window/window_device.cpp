/*
 * Plays the show in an SDL window and turns the window's events into the console's keys. The
 * sleeping calls share one wait loop, which drains events, checks for an ending signal, lets the
 * bell close, redraws, and then sleeps until the nearest thing due. Drawing reads the screen last
 * presented, so blink and resizing are served from inside a wait without the show's help. Closing
 * the window or an ending signal leaves the loop as an exception.
 */
#include "window/window_device.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "os/local_time.hpp"
#include "console/typed_text.hpp"
#include "window/keys.hpp"
#include "window/x_errors.hpp"

namespace zepmorl {

namespace {

constexpr int base_width = 640, base_height = 480;

// Only drivers that show a window: without a display SDL would settle for its
// offscreen one, and the show would play to nobody. Wayland is tried only where
// it is announced, since its library complains on stderr where it is not.
bool open_display() {
  // A driver named in the environment is the only one tried; the list below is then skipped.
  if (SDL_getenv("SDL_VIDEODRIVER")) return SDL_Init(SDL_INIT_VIDEO) == 0;
  std::string first_reason;
  for (const char* driver : {"x11", "wayland", "KMSDRM"}) {
    if (std::string_view(driver) == "wayland" && !SDL_getenv("WAYLAND_DISPLAY")) continue;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    // Each later attempt can overwrite SDL's error text, so the first driver's reason is kept and
    // put back once all have failed.
    if (first_reason.empty()) first_reason = SDL_GetError();
  }
  SDL_SetError("%s", first_reason.c_str());
  return false;
}

}  // namespace

int first_scale(int usable_width, int usable_height) {
  // Whole multiples only: a usable area of 1920 by 1050 gives min(3, 2) = 2, a window of 1280 by
  // 960. An area smaller than the base gives 0, raised to 1.
  return std::max(1, std::min(usable_width / base_width, usable_height / base_height));
}

WindowDevice::Video::Video(EndingSignals& s) : signals(s) {
  // The window surface without OpenGL behind it: far less CPU and memory on a software stack.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // The ending signals are taken by a thread of our own.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // SDL otherwise holds the screensaver off while its video is up.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (!open_display()) {
    // Copied before SDL_Quit, which may clear the error text. The shutdown is done here because a
    // constructor that throws never gets its destructor run.
    const std::string reason = SDL_GetError();
    SDL_Quit();
    throw WindowUnavailable(reason);
  }
  let_pass_requests_to_windows_gone();
  signals.wake_sdl(true);
}

WindowDevice::Video::~Video() {
  // Comes before SDL_Quit: the call takes the lock under which the signal thread pushes its event,
  // so no push can reach SDL once it is shutting down.
  signals.wake_sdl(false);
  SDL_Quit();
}

WindowDevice::WindowDevice(EndingSignals& signals) : signals_(signals), video_(signals), start_(now()) {
  // The base size stands in when the bounds cannot be had, which gives scale 1.
  SDL_Rect usable{0, 0, base_width, base_height};
  SDL_GetDisplayUsableBounds(0, &usable);
  const int scale = first_scale(usable.w, usable.h);
  window_.reset(SDL_CreateWindow(window_title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, base_width * scale,
                                 base_height * scale, SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
  if (!window_) throw WindowUnavailable(SDL_GetError());
  SDL_SetWindowMinimumSize(window_.get(), base_width / 4, base_height / 4);
  SDL_StartTextInput();
}

WindowDevice::~WindowDevice() = default;

SteadyTime WindowDevice::now() { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds WindowDevice::time_of_day() { return local_time_of_day(); }

void WindowDevice::beep() { bell_.ring(now()); }

void WindowDevice::present(const Screen& screen) {
  // Only the address is kept, and every later redraw reads through it, so the screen must outlive
  // its showing.
  shown_ = &screen;
  draw(false);
}

void WindowDevice::sleep_until(SteadyTime deadline, KeyQueue& keys) { wait(deadline, keys, false); }

void WindowDevice::wait_for_key(KeyQueue& keys) { wait(std::nullopt, keys, true); }

void WindowDevice::hold_until_dismissed() {
  // A fresh queue, so keys left over from the show do not dismiss the window. Closing it here
  // counts as dismissal, while an ending signal still passes through to the caller.
  KeyQueue keys;
  try {
    wait(std::nullopt, keys, true);
  } catch (const WindowClosed&) {
  }
}

void WindowDevice::wait(std::optional<SteadyTime> deadline, KeyQueue& keys, bool for_key) {
  using namespace std::chrono;
  for (;;) {
    for (SDL_Event event; SDL_PollEvent(&event);) handle(event, keys);
    // Checked on every round before sleeping; a signal that comes after this check pushes an SDL
    // event, which ends the sleep and brings the loop back here.
    if (const int sig = signals_.pending()) throw EndedBySignal{sig};
    if (const int error = signals_.failure())
      throw std::system_error(error, std::generic_category(), "the wait for ending signals failed");
    const SteadyTime t = now();
    bell_.settle(t);
    draw(false);
    // Keys already queued on entry count too, so the wait then returns after a single round.
    if (for_key && !keys.empty()) return;
    if (deadline && t >= *deadline) return;

    SteadyTime wake = deadline.value_or(SteadyTime::max());
    if (const auto change = next_visible_phase_change(t)) wake = std::min(wake, *change);
    if (const auto settle = bell_.settles_at()) wake = std::min(wake, *settle);
    // With nothing due, -1 sleeps until an event comes. Otherwise 2.3 ms left becomes 3, a time
    // already past becomes 0, and a very distant one is capped at what an int holds.
    int timeout_ms = -1;
    if (wake != SteadyTime::max()) {
      // Rounded up: a wake a little early would come back for nothing.
      const auto left = ceil<milliseconds>(wake - t).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    SDL_Event event;
    if (timeout_ms == 0 ? SDL_PollEvent(&event) : SDL_WaitEventTimeout(&event, timeout_ms)) handle(event, keys);
  }
}

void WindowDevice::handle(const SDL_Event& event, KeyQueue& keys) {
  switch (event.type) {
    case SDL_QUIT:
      throw WindowClosed{};
    case SDL_KEYDOWN:
      handle_key(event.key, keys);
      break;
    case SDL_TEXTINPUT:
      for (int refused = queue_typed_text(event.text.text, keys); refused > 0; --refused) beep();
      break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          throw WindowClosed{};
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          draw(true);
          break;
        case SDL_WINDOWEVENT_EXPOSED:
          // The surface still holds the picture; it only has to be sent again.
          if (const SDL_Surface* surface = shown_ ? SDL_GetWindowSurface(window_.get()) : nullptr) {
            // A surface of another size no longer holds the picture, so it takes a full redraw.
            if (surface->w == viewport_.width() && surface->h == viewport_.height()) SDL_UpdateWindowSurface(window_.get());
            else draw(true);
          }
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

void WindowDevice::handle_key(const SDL_KeyboardEvent& key, KeyQueue& keys) {
  if (toggles_fullscreen(key.keysym.sym, key.keysym.mod)) {
    // Key repeat is swallowed without effect; otherwise holding the key down would flip the window
    // back and forth.
    if (!key.repeat) toggle_fullscreen();
    return;
  }
  if (const auto console = console_key(key.keysym.sym, key.keysym.mod)) keys.push_back(*console);
}

void WindowDevice::toggle_fullscreen() {
  const Uint32 desktop = SDL_WINDOW_FULLSCREEN_DESKTOP;
  // The desktop flag is made of several bits, one shared with plain fullscreen, so the whole mask
  // is compared.
  const bool full = (SDL_GetWindowFlags(window_.get()) & desktop) == desktop;
  SDL_SetWindowFullscreen(window_.get(), full ? 0 : desktop);
  draw(true);
}

Phases WindowDevice::phases_at_time(SteadyTime t) const {
  return phases_at(std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_));
}

std::optional<SteadyTime> WindowDevice::next_visible_phase_change(SteadyTime t) const {
  if (!shown_) return std::nullopt;
  // Phase changes are reckoned from start_, as in phases_at_time, so the loop wakes on the same
  // cycle the drawing uses.
  const auto since_start = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_);
  const auto change = next_visible_change(*shown_, since_start);
  if (!change) return std::nullopt;
  return start_ + std::chrono::duration_cast<SteadyTime::duration>(*change);
}

void WindowDevice::draw(bool everything) {
  if (!shown_) return;
  SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
  // Without one the show would play on to nobody.
  if (!surface) throw std::runtime_error(std::string("the window has no surface to draw on: ") + SDL_GetError());
  // The size is compared on every draw, so a changed surface is laid out anew even before its
  // resize event is handled.
  if (everything || surface->w != viewport_.width() || surface->h != viewport_.height()) lay_out(surface);
  if (everything) viewport_.redraw_all();
  Pixel* target = direct_ ? static_cast<Pixel*>(surface->pixels) : staging_.data();
  // Counted in pixels, whereas SDL's pitch is in bytes.
  const int pitch = direct_ ? surface->pitch / static_cast<int>(sizeof(Pixel)) : viewport_.width();
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  sent_.clear();
  for (const PixelRect& rect : viewport_.draw(*shown_, phases_at_time(now()), target, pitch)) {
    copy_out(surface, rect);
    sent_.push_back({rect.x, rect.y, rect.width, rect.height});
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  if (!sent_.empty()) SDL_UpdateWindowSurfaceRects(window_.get(), sent_.data(), static_cast<int>(sent_.size()));
}

void WindowDevice::lay_out(const SDL_Surface* surface) {
  viewport_.set_fitted_output(surface->w, surface->h);
  // The viewport can write straight into the surface only when the pixel format matches and each
  // row is a whole number of pixels; otherwise it draws into staging_ and copy_out converts.
  direct_ = surface->format->format == SDL_PIXELFORMAT_RGB888 && surface->pitch % static_cast<int>(sizeof(Pixel)) == 0;
  if (direct_) staging_ = {};
  else staging_.assign(static_cast<std::size_t>(surface->w) * static_cast<std::size_t>(surface->h), 0);
}

void WindowDevice::copy_out(SDL_Surface* surface, PixelRect rect) {
  if (direct_) return;
  const int width = viewport_.width();
  // The source offset is in pixels, the target's in bytes: for x 8, y 2 at width 640 it is 1288
  // pixels here, and on a 16-bit surface of pitch 1280 it is 2576 bytes there.
  const Pixel* from = staging_.data() + static_cast<std::ptrdiff_t>(rect.y) * width + rect.x;
  auto* to = static_cast<std::uint8_t*>(surface->pixels) + static_cast<std::ptrdiff_t>(rect.y) * surface->pitch +
             rect.x * surface->format->BytesPerPixel;
  SDL_ConvertPixels(rect.width, rect.height, SDL_PIXELFORMAT_RGB888, from, width * static_cast<int>(sizeof(Pixel)),
                    surface->format->format, to, surface->pitch);
}

}  // namespace zepmorl
