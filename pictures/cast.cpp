#include "pictures/cast.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "terminal/terminal.hpp"

namespace zepmorl::pictures {

namespace {

// A descriptor closed on the way out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cast");
  }
  ~Fd() { close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// What the device wrote to a file since the last call.
class Capture {
 public:
  Capture() : file_(memfd_create("zepmorl-cast", MFD_CLOEXEC)) {}
  int fd() const { return file_.fd; }
  std::string take() {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = pread(file_.fd, buffer, sizeof buffer, read_)) > 0; read_ += n) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  Fd file_;
  off_t read_ = 0;
};

void append_json_string(std::string& out, const std::string& bytes) {
  out += '"';
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;  // the renderer writes UTF-8
    }
  }
  out += '"';
}

void append_event(std::string& out, std::chrono::nanoseconds at, const std::string& bytes) {
  if (bytes.empty()) return;
  char time[32];
  std::snprintf(time, sizeof time, "[%.6f, \"o\", ", static_cast<double>(at.count()) / 1e9);
  out += time;
  append_json_string(out, bytes);
  out += "]\n";
}

}  // namespace

std::string make_cast(const ShowTimeline& timeline) {
  std::string cast = "{\"version\": 2, \"width\": 80, \"height\": 25, \"title\": \"zepmorl\", "
                     "\"env\": {\"TERM\": \"xterm-256color\"}}\n";
  // The real device, in 24-bit colour, on a file of 80 x 25 (no terminal to
  // ask), fed the show's presents and bells in order.
  const Fd no_keys(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Capture capture;
  std::optional<Terminal> terminal(std::in_place, no_keys.fd, capture.fd(), TerminalKind{ColorForm::rgb, true});
  append_event(cast, {}, capture.take());
  for (const Shown& shown : timeline.shown) {
    for (int i = 0; i < shown.bells; ++i) terminal->beep();
    terminal->present(shown.screen);
    append_event(cast, shown.at, capture.take());
  }
  terminal.reset();
  append_event(cast, timeline.shown.empty() ? std::chrono::nanoseconds{} : timeline.shown.back().at, capture.take());
  return cast;
}

}  // namespace zepmorl::pictures
