/*
 * Draws a list of frames with ncurses on a pseudo-terminal and cuts what comes out into setup, one
 * segment per frame, and teardown. ncurses writes to the slave side while a reader thread drains
 * the master into a shared buffer. After each stage a marker is written to the same slave, and the
 * main thread waits until the reader has received it, so the order write, flush, marker, flush,
 * next_segment must be kept. The colour form table then sets these sizes beside those of the
 * Renderer for the same frames.
 */
#include "bench/ncurses_writer.hpp"

// Must come before curses.h, which declares cchar_t, setcchar and the other wide-character calls
// only when it is set.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "bench/model.hpp"
#include "bench/pty.hpp"
#include "console/cp437.hpp"
#include "terminal/renderer.hpp"
#include "terminal/terminal_kind.hpp"

namespace zepmorl::bench {
namespace {

// Cannot occur in what ncurses writes: no UTF-8 text holds these bytes.
constexpr char marker[] = "\xff\xfe\xff";
// Less one for the terminating null, which is not sent: three bytes.
constexpr std::size_t marker_size = sizeof marker - 1;

// Drains the master all the time, so that a large frame never blocks
// ncurses' write; the main thread cuts the stream at the markers.
class MasterReader {
 public:
  explicit MasterReader(int master) : master_(master), thread_([this] { run(); }) {}
  // The join returns only after run has seen the end of the stream, so the slave descriptors have
  // to be closed before the reader is destroyed. The master is closed after the join because the
  // thread reads from it until then.
  ~MasterReader() {
    thread_.join();
    close(master_);
  }

  // The bytes before the next marker.
  std::string next_segment() {
    // Each search starts at scanned_, just past the last marker, so a marker split over two reads
    // is found once its rest has arrived. The end flag is looked at only after the search fails,
    // so segments received before the close are still handed out.
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto at = data_.find(marker, scanned_, marker_size);
      if (at != std::string::npos) {
        std::string segment = data_.substr(scanned_, at - scanned_);
        scanned_ = at + marker_size;
        return segment;
      }
      if (ended_) throw std::runtime_error("the pseudo-terminal closed before the marker came");
      // Waiting releases the mutex, which lets run append. A wakeup without a whole marker just
      // goes round the loop again.
      arrived_.wait(lock);
    }
  }

 private:
  void run() {
    char buffer[65536];
    for (;;) {
      // Read without the lock: a blocked read would otherwise keep next_segment from the data
      // already there.
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        arrived_.notify_all();
        return;
      }
      data_.append(buffer, static_cast<std::size_t>(n));
      arrived_.notify_all();
    }
  }

  int master_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string data_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
  // Declared last, so it is constructed last: the thread starts in the constructor and uses the
  // members above at once.
  std::thread thread_;
};

// What a cell is for ncurses: a blank keeps the foreground it was written with.
struct Drawn {
  wchar_t ch;
  Rgb fg, bg;
  bool blink;
  friend bool operator==(const Drawn&, const Drawn&) = default;
};
// Only blink is dropped from a blank here. Two spaces with different foregrounds are equal to
// look_at but different here, so the second is written to the ncurses window again.
Drawn drawn_at(const Screen& screen, int row, int column) {
  const Cell& cell = screen.at(row, column);
  const bool blank = is_blank_glyph(cell.glyph);
  return {blank ? L' ' : static_cast<wchar_t>(cp437::to_unicode(cell.glyph)), screen.color(cell.fg),
          screen.color(cell.bg), cell.blink && !blank};
}

using Key3 = std::tuple<int, int, int>;
// A tuple brings the ordering that std::map needs for its keys.
Key3 key_of(Rgb c) { return {c.r, c.g, c.b}; }

}  // namespace

// On a failure that sets error, frames stays empty, so callers have to check error before using
// the figures.
NcursesBytes draw_with_ncurses(const std::vector<Screen>& frames, const std::vector<std::string>& terms,
                               ColorForm form) {
  NcursesBytes result;
  result.version = curses_version();
  // ncurses encodes wide characters by the current locale, so this has to be set before newterm.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) {
    result.error = "no C.UTF-8 locale";
    return result;
  }
  // The size must come from the pseudo-terminal.
  unsetenv("LINES");
  unsetenv("COLUMNS");

  const PtyPair pty = open_pty(Screen::rows, Screen::columns);
  // No output processing, so that the master reads exactly what ncurses wrote.
  termios mode{};
  tcgetattr(pty.slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(pty.slave, TCSANOW, &mode);

  // Each stream gets a descriptor of its own, so the original can be closed now and each fclose at
  // the end releases exactly one.
  FILE* out = fdopen(dup(pty.slave), "w");
  FILE* in = fdopen(dup(pty.slave), "r");
  close(pty.slave);
  // From here the reader owns the master and closes it in its destructor.
  MasterReader reader(pty.master);

  SCREEN* screen = nullptr;
  for (const std::string& term : terms) {
    // newterm returns null for a type it cannot set up, and the next name is tried.
    screen = newterm(term.c_str(), out, in);
    if (screen) {
      result.term = term;
      break;
    }
  }
  // newterm has filled in LINES and COLS. With any other size the cell positions below would not
  // match the frames, so the screen is given up.
  if (screen && (LINES != Screen::rows || COLS != Screen::columns)) {
    result.error = "ncurses took the terminal for " + std::to_string(COLS) + "x" + std::to_string(LINES);
    endwin();
    delscreen(screen);
    screen = nullptr;
  }
  if (!screen) {
    if (result.error.empty()) result.error = "ncurses knows none of the terminal types tried";
  } else {
    raw();
    noecho();
    nonl();
    // Allows ncurses to use the terminal's insert and delete line sequences, which it leaves alone
    // by default.
    idlok(stdscr, TRUE);
    start_color();
    use_default_colors();

    // Every colour and pair of the whole show, set up before the first frame.
    const bool direct = COLORS >= 0x1000000;
    const bool exact = form == ColorForm::rgb;
    std::map<Key3, int> colors;
    std::map<std::pair<int, int>, int> pairs;
    // Turns an RGB colour into the number ncurses is given. If nearest_standard_color gives 12,
    // the base is ansi_number(4): ansi16 adds 8, an ansi8 foreground adds the 0x100 flag, and an
    // ansi8 background adds nothing, so its brightness is lost.
    const auto color_of = [&](Rgb c, bool background) {
      if (!exact) {
        if (form == ColorForm::xterm256) return nearest_xterm256(c);
        const int pc = nearest_standard_color(c);
        return ansi_number(pc & 7) + (form == ColorForm::ansi16 && pc >= 8 ? 8 : 0) +
               (form == ColorForm::ansi8 && !background && pc >= 8 ? 0x100 : 0);
      }
      if (auto found = colors.find(key_of(c)); found != colors.end()) return found->second;
      int number = direct ? (c.r << 16 | c.g << 8 | c.b) : 16 + static_cast<int>(colors.size());
      // Scales 0 to 255 onto curses' 0 to 1000, rounding up: 128 gives 502. A truncating
      // conversion back, 502 * 255 / 1000, yields 128 again, where 501 would yield 127.
      if (!direct) init_extended_color(number, (c.r * 1000 + 254) / 255, (c.g * 1000 + 254) / 255, (c.b * 1000 + 254) / 255);
      return colors[key_of(c)] = number;
    };
    // Eight colours: the bright ones as bold, flagged above the colour number.
    const auto bold_of = [&](Rgb fg) { return (color_of(fg, false) & 0x100) != 0; };
    const auto pair_of = [&](Rgb fg, Rgb bg) {
      const std::pair<int, int> key{color_of(fg, false) & 0xFF, color_of(bg, true)};
      if (auto found = pairs.find(key); found != pairs.end()) return found->second;
      // Numbering starts at 1 because pair 0 is the terminal's default pair.
      const int number = static_cast<int>(pairs.size()) + 1;
      init_extended_pair(number, key.first, key.second);
      return pairs[key] = number;
    };
    result.colors = !exact  ? "the same palette entries as ours"
                    : direct ? "colours given as RGB numbers (xterm-direct sends those below 8, here black, as palette colours)"
                             : "palette entries set to the exact RGB with init_extended_color";
    // The drawing loop asks for the same pairs through the same drawn_at, so it finds them all in
    // the maps and makes no init call while a frame is drawn.
    for (const Screen& frame : frames)
      for (int row = 1; row <= Screen::rows; ++row)
        for (int column = 1; column <= Screen::columns; ++column) {
          const Drawn d = drawn_at(frame, row, column);
          pair_of(d.fg, d.bg);
        }
    fflush(out);
    std::fwrite(marker, 1, marker_size, out);
    fflush(out);
    result.setup = reader.next_segment();

    const Screen* before = nullptr;
    for (const Screen& frame : frames) {
      for (int row = 1; row <= Screen::rows; ++row)
        for (int column = 1; column <= Screen::columns; ++column) {
          const Drawn d = drawn_at(frame, row, column);
          if (before && drawn_at(*before, row, column) == d) continue;
          const wchar_t text[2] = {d.ch, L'\0'};
          int pair = pair_of(d.fg, d.bg);
          cchar_t cell;
          const attr_t bold = !exact && d.ch != L' ' && bold_of(d.fg) ? A_BOLD : A_NORMAL;
          // The pair number travels through the last argument, which ncurses reads as a pointer to
          // an int, in place of the 0 before it.
          setcchar(&cell, text, (d.blink ? A_BLINK : A_NORMAL) | bold, 0, &pair);
          // Screen counts from 1 and curses from 0. This call does not advance the cursor, so
          // writing the bottom right cell cannot scroll the window.
          mvwadd_wchnstr(stdscr, row - 1, column - 1, &cell, 1);
        }
      curs_set(frame.cursor_visible() ? 1 : 0);
      // Clamped because wmove refuses a position outside the window and would leave the cursor
      // where it was.
      wmove(stdscr, frame.cursor().row - 1, std::min(frame.cursor().column, Screen::columns) - 1);
      // ncurses compares the window with what it believes is on the terminal and sends only the
      // difference.
      wrefresh(stdscr);
      fflush(out);
      std::fwrite(marker, 1, marker_size, out);
      fflush(out);
      result.frames.push_back(reader.next_segment());
      before = &frame;
    }
    endwin();
    fflush(out);
    std::fwrite(marker, 1, marker_size, out);
    fflush(out);
    result.teardown = reader.next_segment();
    delscreen(screen);
  }
  std::fclose(out);
  std::fclose(in);
  // The reader stops once the last slave descriptor is gone.
  return result;
}

void print_color_forms(const std::vector<Screen>& frames) {
  struct Row {
    const char* term;
    const char* form;
  };
  const Row rows[] = {{"xterm-direct", "24-bit"},
                      {"xterm-256color", "256 colours"},
                      {"linux", "8 colours, bold"},
                      {"screen", "8 colours, bold, no bce"}};
  std::printf("BYTES BY COLOUR FORM (the whole show's frames, as each terminal type's terminfo entry asks;\n"
              "  ncurses on a pseudo-terminal of that type, drawing the same palette entries)\n");
  std::printf("  %-15s %-24s %8s %10s %8s\n", "TERM", "form", "ours B", "ncurses B", "ours /");
  std::printf("  %-15s %-24s %8s %10s %8s\n", "", "", "", "", "ncurses");
  for (const Row& row : rows) {
    const TerminalKind kind = terminal_kind(row.term, nullptr);
    // One Renderer serves all frames of a row, and the next terminal type starts with a new one.
    Renderer renderer(kind);
    std::size_t ours = 0;
    for (const Screen& frame : frames) {
      std::string bytes;
      renderer.render(frame, {Screen::rows, Screen::columns}, bytes);
      ours += bytes.size();
    }
    const NcursesBytes curses = draw_with_ncurses(frames, {row.term}, kind.colors);
    std::size_t theirs = 0;
    for (const std::string& bytes : curses.frames) theirs += bytes.size();
    // The total counts only if each frame gave a segment. Otherwise both the figure and the ratio
    // read n/a.
    const bool have = curses.error.empty() && curses.frames.size() == frames.size();
    char ratio[16] = "n/a";
    if (have && theirs > 0) std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(ours) / static_cast<double>(theirs));
    std::printf("  %-15s %-24s %8zu %10s %8s\n", row.term, row.form, ours, have ? std::to_string(theirs).c_str() : "n/a",
                ratio);
  }
  std::printf("\n");
}

}  // namespace zepmorl::bench
