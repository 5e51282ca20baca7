#pragma once
// A virtual X server for the window's tests, on a display number it picks
// itself, and a client of it that finds a window by its title, reads its
// pixels back, types into it with XTest and closes it as a window manager does.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pixels/image.hpp"

namespace zepmorl::testing {

class Xvfb {
 public:
  // Whether the server can be started at all (Debian package xvfb).
  static bool available() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

  explicit Xvfb(const std::string& screen_size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string fd = std::to_string(dup(fds[1]));  // dup drops close-on-exec
      const std::string screen = screen_size + "x24";
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd in{fds[0], POLLIN, 0};
    while (::poll(&in, 1, 10000) > 0) {
      char ch;
      if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;
      number += ch;
    }
    close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not tell its display number");
    }
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

// A small window manager on the server, for what only a window manager does (fullscreen).
class WindowManager {
 public:
  static bool available() { return std::system("command -v evilwm >/dev/null 2>&1") == 0; }

  explicit WindowManager(const std::string& display) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("DISPLAY", display.c_str(), 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // The server has no fonts but the cursor font; evilwm needs one for nothing shown here.
      execlp("evilwm", "evilwm", "-fn", "cursor", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until it has taken over the root window, a new window would go unmanaged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~WindowManager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  pid_t pid_ = -1;
};

class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot connect to " + display);
  }
  ~XClient() { XCloseDisplay(display_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // The window with this title, once it is mapped; a window manager may have framed it.
  std::optional<Window> find(const std::string& title, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    do {
      if (const auto found = find_below(DefaultRootWindow(display_), title, 2)) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  struct Size {
    int width = 0, height = 0;
  };
  Size size_of(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  // What the window shows, as 0x00RRGGBB; empty when it cannot be read (gone, unmapped).
  Image pixels(Window window) {
    const Size size = size_of(window);
    Image image;
    if (size.width <= 0) return image;
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XImage* shot = XGetImage(display_, window, 0, 0, static_cast<unsigned>(size.width),
                             static_cast<unsigned>(size.height), AllPlanes, ZPixmap);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (!shot) return image;
    image = Image(size.width, size.height);
    const bool plain = shot->bits_per_pixel == 32 && shot->red_mask == 0xFF0000 && shot->green_mask == 0xFF00 &&
                       shot->blue_mask == 0xFF && shot->byte_order == LSBFirst;
    for (int y = 0; y < size.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(shot->data + static_cast<std::ptrdiff_t>(y) * shot->bytes_per_line);
      for (int x = 0; x < size.width; ++x)
        image.at(x, y) = (plain ? row[x] : static_cast<Pixel>(XGetPixel(shot, x, y))) & 0xFFFFFF;
    }
    XDestroyImage(shot);
    return image;
  }

  // As a user drags the window's corner; without a window manager it takes effect at once.
  // To the top left, so that all of it stays on the screen, where XGetImage can read it.
  void resize(Window window, int width, int height) {
    XMoveResizeWindow(display_, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
  }

  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  // Presses and releases a key, with modifiers held down around it.
  void press(const char* keysym_name, std::initializer_list<const char*> held = {}) {
    for (const char* modifier : held) key_event(modifier, true);
    key_event(keysym_name, true);
    key_event(keysym_name, false);
    for (const char* modifier : held) key_event(modifier, false);
    XSync(display_, False);
  }

  // Letters, digits and spaces, as typed on the keyboard.
  void type(const std::string& text) {
    for (char ch : text) {
      const bool upper = ch >= 'A' && ch <= 'Z';
      const std::string name = ch == ' ' ? "space" : std::string(1, upper ? static_cast<char>(ch - 'A' + 'a') : ch);
      if (upper) press(name.c_str(), {"Shift_L"});
      else press(name.c_str());
      // A key at a time, as fingers type; SDL reads them in order either way.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // What a window manager sends when the user clicks the close button.
  void close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  std::optional<Window> find_below(Window parent, const std::string& title, int depth) {
    Window root_return, parent_return, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, parent, &root_return, &parent_return, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display_, children[i], &name) && name && title == name &&
          XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable)
        found = children[i];
      if (name) XFree(name);
      if (!found && depth > 1) found = find_below(children[i], title, depth - 1);
    }
    if (children) XFree(children);
    return found;
  }

  void key_event(const char* keysym_name, bool down) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
    if (code == 0) throw std::runtime_error(std::string("no key for ") + keysym_name);
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  }

  Display* display_;
};

}  // namespace zepmorl::testing
