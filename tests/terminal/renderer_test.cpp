#include "terminal/renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "clients/ansi_sys_checker.hpp"
#include "console/cp437.hpp"
#include "console/screen.hpp"
#include "support/vterm_replay.hpp"
#include "terminal/colors.hpp"
#include "terminal/terminal_kind.hpp"

namespace zepmorl {
namespace {

using testing::AnsiSysChecker;
using testing::VtermCell;
using testing::VtermReplay;

// What a terminal of this kind is sent for a glyph, as Unicode: its own
// character; for a PC ANSI terminal its byte, a control byte's safe stand-in;
// for an unknown one an ASCII look-alike.
char32_t sent_as(GlyphForm form, std::uint8_t glyph) {
  switch (form) {
    case GlyphForm::utf8: return cp437::to_unicode(glyph);
    case GlyphForm::cp437: return cp437::to_unicode(cp437::wire_byte(glyph));
    case GlyphForm::ascii: return static_cast<char32_t>(cp437::ascii_look_alike(glyph));
  }
  return 0;
}

// The bytes as the terminal shows them, for libvterm, which reads UTF-8: a PC
// terminal's bytes above 0x7F are its code page's characters. (The sequences
// are all ASCII, so converting every byte is safe.)
std::string as_utf8(GlyphForm form, std::string_view bytes) {
  if (form == GlyphForm::utf8) return std::string(bytes);
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x80) out += ch;
    else cp437::append_utf8(b, out);
  }
  return out;
}

// A terminal of ANSI.SYS's kind keeps autowrap on: nothing turns it off.
void ready_for(VtermReplay& term, TerminalKind kind) {
  if (kind.ansi_sys_only) term.feed("\x1b[?7h");
}

bool is_blank(std::uint8_t glyph) { return glyph == 0x00 || glyph == 0x20 || glyph == 0xFF; }

std::string describe(Rgb c) {
  std::ostringstream s;
  s << '(' << int(c.r) << ',' << int(c.g) << ',' << int(c.b) << ')';
  return s.str();
}

int distance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// xterm's fixed palette entries, 16-255: a 6 x 6 x 6 cube, then 24 greys.
Rgb xterm_entry(int index) {
  static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
  if (index >= 232) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  const int i = index - 16;
  return {static_cast<std::uint8_t>(levels[i / 36]), static_cast<std::uint8_t>(levels[i / 6 % 6]),
          static_cast<std::uint8_t>(levels[i % 6])};
}

// The nearest of xterm's fixed entries, searched once per colour: frames hold few.
int nearest_xterm_entry(Rgb want) {
  static std::map<std::tuple<int, int, int>, int> found;
  const auto key = std::tuple<int, int, int>{want.r, want.g, want.b};
  if (const auto at = found.find(key); at != found.end()) return at->second;
  int best = 16;
  for (int i = 17; i < 256; ++i)
    if (distance(want, xterm_entry(i)) < distance(want, xterm_entry(best))) best = i;
  return found[key] = best;
}

int nearest_pc_color(Rgb want) {
  int best = 0;
  for (int i = 1; i < 16; ++i)
    if (distance(want, standard_colors[static_cast<std::size_t>(i)]) <
        distance(want, standard_colors[static_cast<std::size_t>(best)]))
      best = i;
  return best;
}

// Whether a cell's colour is what the form promises for this colour of the
// model: exact in RGB, the nearest fixed entry of 256, the nearest PC colour
// of 16 (replayed on the PC's palette), of the dark eight for a background
// where bright ones are missing.
bool colour_as_promised(const VtermCell& got, Rgb want, bool background, ColorForm form) {
  const int index = background ? got.bg_index : got.fg_index;
  const Rgb rgb = background ? got.bg : got.fg;
  const auto pc = [](int i) { return standard_colors[static_cast<std::size_t>(i)]; };
  switch (form) {
    case ColorForm::rgb: return index < 0 && rgb == want;
    case ColorForm::xterm256: return index == nearest_xterm_entry(want);
    case ColorForm::ansi16: return index >= 0 && rgb == pc(nearest_pc_color(want));
    case ColorForm::ansi8: return index >= 0 && rgb == pc(nearest_pc_color(want) & (background ? 7 : 15));
  }
  return false;
}

// Checks the whole terminal against the model: the screen at the top left,
// black blanks around it, the cursor where the screen has it.
void expect_shows(const VtermReplay& term, const Screen& screen, TerminalKind kind = {}) {
  int mismatches = 0;
  std::ostringstream report;
  const auto mismatch = [&](int row, int column, const std::string& what) {
    if (++mismatches <= 8) report << "  at " << row << ',' << column << ": " << what << '\n';
  };
  for (int row = 1; row <= term.rows(); ++row)
    for (int column = 1; column <= term.columns(); ++column) {
      const auto got = term.cell(row, column);
      const bool got_blank = got.ch == U' ' || got.ch == U'\u00A0';
      if (row > Screen::rows || column > Screen::columns) {
        if (!got_blank) mismatch(row, column, "outside the screen, not blank");
        if (!colour_as_promised(got, Rgb{0, 0, 0}, true, kind.colors))
          mismatch(row, column, "outside the screen, bg " + describe(got.bg));
        continue;
      }
      const Cell& cell = screen.at(row, column);
      if (!colour_as_promised(got, screen.color(cell.bg), true, kind.colors))
        mismatch(row, column, "bg " + describe(got.bg) + " instead of " + describe(screen.color(cell.bg)));
      // Where a glyph would wrap and scroll, only the background can show.
      const bool last_cell = row == term.rows() && column == term.columns();
      if (is_blank(cell.glyph) || (kind.ansi_sys_only && last_cell)) {
        if (!got_blank) mismatch(row, column, "not blank: U+" + std::to_string(unsigned(got.ch)));
        // Where blinking is a bright background, a blank's blink shows.
        if (got.blink != cell.blink && !(kind.ansi_sys_only && last_cell))
          mismatch(row, column, cell.blink ? "blank not blinking" : "blank blinking");
        continue;
      }
      if (got.ch != sent_as(kind.glyphs, cell.glyph))
        mismatch(row, column, "U+" + std::to_string(unsigned(got.ch)) + " for glyph " + std::to_string(cell.glyph));
      if (!colour_as_promised(got, screen.color(cell.fg), false, kind.colors))
        mismatch(row, column, "fg " + describe(got.fg) + " instead of " + describe(screen.color(cell.fg)));
      if (got.blink != cell.blink) mismatch(row, column, cell.blink ? "not blinking" : "blinking");
    }
  EXPECT_EQ(mismatches, 0) << report.str();

  const int columns = std::min(term.columns(), Screen::columns);
  const Position want{std::min(screen.cursor().row, term.rows()), std::min(screen.cursor().column, columns)};
  EXPECT_EQ(term.cursor(), want) << "cursor at " << term.cursor().row << ',' << term.cursor().column;
  EXPECT_EQ(term.cursor_visible(), screen.cursor_visible() || kind.ansi_sys_only);
  EXPECT_EQ(term.scrolled_lines(), 0);
}

// A renderer drawing into a libvterm terminal of one size.
// Of a PC ANSI kind, every frame is also read as ANSI.SYS reads it.
struct Replay {
  explicit Replay(int rows = Screen::rows, int columns = Screen::columns, TerminalKind kind = {})
      : kind(kind),
        renderer(kind),
        term(rows, columns),
        size{rows, columns},
        ansi_sys(rows, columns, kind.glyphs == GlyphForm::ascii) {
    ready_for(term, kind);
  }
  explicit Replay(TerminalKind kind) : Replay(Screen::rows, Screen::columns, kind) {}
  // As the console presents: what changes next is marked from this frame on.
  std::string frame(Screen& screen) {
    std::string bytes;
    renderer.render(screen, size, bytes);
    screen.mark_shown();
    term.feed(as_utf8(kind.glyphs, bytes));
    if (kind.ansi_sys_only) {
      ansi_sys.feed(bytes);
      EXPECT_EQ(ansi_sys.faults(), std::vector<std::string>{});
      EXPECT_EQ(ansi_sys.scrolls(), 0);
      EXPECT_EQ(ansi_sys.cursor(), term.cursor()) << "the cursor where ANSI.SYS would have it";
    }
    return bytes;
  }
  void expect_shows(const Screen& screen) const { zepmorl::expect_shows(term, screen, kind); }
  TerminalKind kind;
  Renderer renderer;
  VtermReplay term;
  TerminalSize size;
  AnsiSysChecker ansi_sys;
};

void put_at(Screen& screen, int row, int column, std::uint8_t glyph) {
  screen.move_cursor(row, column);
  screen.put(glyph);
}

// Text in every row, to the last column, in a few colours.
Screen full_text_screen() {
  Screen screen;
  for (int row = 1; row <= Screen::rows; ++row) {
    screen.set_colors(1 + row % 15, row % 8);
    for (int column = 1; column <= Screen::columns; ++column)
      put_at(screen, row, column, static_cast<std::uint8_t>('A' + (row + column) % 26));
  }
  return screen;
}

// The terminal types whose colour forms and erase rules the renderer must
// serve, each as its terminfo entry describes it.
class RendererOn : public ::testing::TestWithParam<const char*> {
 protected:
  static TerminalKind kind() { return terminal_kind(GetParam(), nullptr); }
};

TEST_P(RendererOn, EveryGlyphShowsAsItsUnicode) {
  struct Case {
    const char* name;
    int fg;
    int bg;
  };
  for (const Case& c : {Case{"grey on black", 7, 0}, Case{"yellow on blue", 14, 1},
                        Case{"blinking white on red", 31, 4}, Case{"black on black", 0, 0}}) {
    SCOPED_TRACE(c.name);
    Screen screen;
    screen.set_colors(c.fg, c.bg);
    for (int g = 0; g < 256; ++g) put_at(screen, 1 + g / 64, 1 + g % 64, static_cast<std::uint8_t>(g));
    Replay replay(kind());
    replay.frame(screen);
    replay.expect_shows(screen);
  }
}

TEST_P(RendererOn, ColoursAndBlinkInTextMode) {
  // Every colour pair with and without blink, a glyph and a blank of each;
  // then the same cells again with the pairs shifted, as an incremental frame.
  const auto paint = [](Screen& screen, int shift) {
    int n = 0;
    for (int blink = 0; blink < 2; ++blink)
      for (int fg = 0; fg < 16; ++fg)
        for (int bg = 0; bg < 8; ++bg, n += 2) {
          screen.set_colors((fg + shift) % 16 + 16 * blink, (bg + shift) % 8);
          put_at(screen, 1 + n / 80, 1 + n % 80, static_cast<std::uint8_t>(0xB0 + n % 40));
          put_at(screen, 1 + (n + 1) / 80, 1 + (n + 1) % 80, ' ');
        }
  };
  Replay replay(kind());
  Screen screen;
  for (int shift : {0, 3, 8, 0}) {
    SCOPED_TRACE("colours shifted by " + std::to_string(shift));
    paint(screen, shift);
    replay.frame(screen);
    replay.expect_shows(screen);
  }
}

TEST_P(RendererOn, GraphicsBackgroundRecolourReachesEveryCell) {
  for (const TerminalSize size : {TerminalSize{25, 80}, TerminalSize{30, 100}, TerminalSize{24, 80}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    Replay replay(size.rows, size.columns, kind());
    Screen screen;
    screen.set_mode(9);
    for (int row = 1; row <= 6; ++row) {
      screen.set_colors(row + 8);
      screen.write_line("PALETTE ENTRY ZERO IS EVERY BACKGROUND");
    }
    replay.frame(screen);
    replay.expect_shows(screen);
    struct Case {
      const char* name;
      int ega;
    };
    for (const Case& c : {Case{"blue", 0x01}, Case{"bright white", 0x3F}, Case{"dark grey", 0x38}, Case{"brown", 0x14},
                          Case{"black again", 0x00}}) {
      SCOPED_TRACE(c.name);
      screen.set_colors(15, c.ega);
      replay.frame(screen);
      replay.expect_shows(screen);
      EXPECT_TRUE(colour_as_promised(replay.term.cell(20, 40), ega_color(c.ega), true, kind().colors));
    }
  }
}

// The renderer keeps the inks in use in a small table of its own. Every EGA
// colour in turn, several times over, as background and as a glyph's colour:
// more inks than the table holds, so slots are freed and taken again, and a
// freed slot must never stand for the ink a cell still shows.
TEST_P(RendererOn, PaletteChangesPastTheInkTableStayExact) {
  Replay replay(kind());
  Screen screen;
  screen.set_mode(9);
  screen.set_colors(14);
  screen.write_line("THE TEXT STAYS");
  replay.frame(screen);
  for (int round = 0; round < 3; ++round)
    for (int ega = 0; ega < 64; ++ega) {
      SCOPED_TRACE("round " + std::to_string(round) + ", EGA colour " + std::to_string(ega));
      const int value = (ega * 37 + round * 11) % 64;
      // The same cells in another colour each frame: a slot that changed its
      // ink while a cell still shows it would leave the cell unpainted.
      screen.set_colors(1 + (ega + round) % 15);
      screen.move_cursor(25, 1);
      screen.write_text("ANOTHER COLOUR EACH FRAME");
      screen.set_colors(0, value);
      screen.move_cursor(3 + ega % 20, 1 + round * 20);
      screen.write_text("IN ENTRY ZERO");
      replay.frame(screen);
      replay.expect_shows(screen);
      // Only the palette changes, the cells stay: drawn again all the same, where
      // the colour form tells the two colours apart (in every colour form, the
      // next EGA value differs as RGB).
      screen.set_colors(0, (value + 1) % 64);
      const std::string bytes = replay.frame(screen);
      if (kind().colors == ColorForm::rgb) {
        EXPECT_NE(bytes, "");
      }
      replay.expect_shows(screen);
    }
}

TEST_P(RendererOn, IncrementalFramesGiveTheNewModel) {
  struct Case {
    const char* name;
    std::function<void(Screen&)> edit;
  };
  const std::vector<Case> cases = {
      {"one character", [](Screen& s) { put_at(s, 5, 10, 'x'); }},
      {"a word mid-row", [](Screen& s) { s.move_cursor(12, 30), s.write_text("middle"); }},
      {"scattered cells",
       [](Screen& s) {
         for (int i = 0; i < 2000; i += 7) put_at(s, 1 + i / 80, 1 + i % 80, static_cast<std::uint8_t>(0x80 + i % 128));
       }},
      {"cells two apart", [](Screen& s) { put_at(s, 3, 10, 'a'), put_at(s, 3, 12, 'b'), put_at(s, 3, 15, 'c'); }},
      {"last column and last row", [](Screen& s) { put_at(s, 25, 80, 0xDB), put_at(s, 1, 80, 0xDB); }},
      {"scrolled by line ends",
       [](Screen& s) {
         s.move_cursor(24, 1);
         for (int i = 0; i < 5; ++i) s.write_line("a line that scrolls the view");
       }},
      {"cleared to blue", [](Screen& s) { s.set_colors(14, 1), s.clear_screen(); }},
      {"text on blue", [](Screen& s) { s.move_cursor(10, 1), s.write_text(std::string(200, 'W')); }},
      {"blinking text", [](Screen& s) { s.set_colors(28, 1), s.move_cursor(2, 5), s.write_text("ALERT"); }},
      {"blanks on red amid blue",
       [](Screen& s) { s.set_colors(7, 4), s.move_cursor(15, 1), s.write_text(std::string(70, ' ')); }},
      {"cleared to black", [](Screen& s) { s.set_colors(7, 0), s.clear_screen(); }},
      {"row ends erased",
       [](Screen& s) {
         for (int row = 1; row <= 25; ++row) s.move_cursor(row, 1), s.write_text(std::string(80 - 2 * row, 'e'));
       }},
      {"row starts erased",
       [](Screen& s) {
         for (int row = 1; row <= 25; ++row) s.move_cursor(row, 1), s.write_text(std::string(2 * row, ' '));
       }},
      {"graphics mode", [](Screen& s) { s.set_mode(9), s.write_line("graphics"); }},
      {"graphics recolour", [](Screen& s) { s.set_colors(15, 0x05); }},
      {"back to text mode", [](Screen& s) { s.set_mode(0), s.write_line("text again"); }},
  };
  for (const TerminalSize size : {TerminalSize{25, 80}, TerminalSize{30, 100}, TerminalSize{20, 60}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    Replay replay(size.rows, size.columns, kind());
    Screen screen = full_text_screen();
    replay.frame(screen);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.edit(screen);
      replay.frame(screen);
      replay.expect_shows(screen);
      EXPECT_EQ(replay.frame(screen), "") << "a second frame of the same screen";
    }
  }
}

TEST_P(RendererOn, UnchangedOrInvisibleChangesSendNothing) {
  struct Case {
    const char* name;
    std::function<void(Screen&)> edit;
    bool visible;  // the first frame after the edit has something to send
  };
  const std::vector<Case> cases = {
      {"nothing", [](Screen&) {}, false},
      // ANSI.SYS shows the cursor always.
      {"the cursor shown", [](Screen& s) { s.set_cursor_visible(true); }, !kind().ansi_sys_only},
      {"a blank's colour", [](Screen& s) { s.set_colors(12, 0), put_at(s, 4, 4, ' '), s.move_cursor(1, 1); }, false},
      // Shown by terminals that draw blinking as a bright background (PuTTY, a PC with blinking off).
      {"a blank's blink", [](Screen& s) { s.set_colors(28, 0), put_at(s, 4, 4, ' '), s.move_cursor(1, 1); }, true},
      {"one blank for another",
       [](Screen& s) { s.set_colors(7, 0), put_at(s, 6, 1, 0x00), put_at(s, 6, 2, 0xFF), s.move_cursor(1, 1); }, false},
      {"the same glyph written again", [](Screen& s) { s.set_colors(7, 0), put_at(s, 1, 1, 'A'), s.move_cursor(1, 1); },
       false},
      {"a glyph changed", [](Screen& s) { put_at(s, 1, 1, 'B'), s.move_cursor(1, 1); }, true},
  };
  Replay replay(kind());
  Screen screen;
  screen.write_line("A");
  screen.move_cursor(1, 1);
  replay.frame(screen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit(screen);
    EXPECT_EQ(replay.frame(screen).empty(), !c.visible);
    EXPECT_EQ(replay.frame(screen), "");
    replay.expect_shows(screen);
  }
}

// A frame that looks as the last one costs nothing, but only while the
// terminal is known: after an invalidate or a resize the same frame is painted
// whole, and then costs nothing again.
TEST_P(RendererOn, SameFrameSendsNothingUntilTheTerminalIsUnknown) {
  struct Case {
    const char* name;
    TerminalSize size;
    bool invalidate;
  };
  Screen screen = full_text_screen();
  screen.move_cursor(5, 9);
  Renderer renderer(kind());
  std::string bytes;
  TerminalSize last{25, 80};
  renderer.render(screen, last, bytes);
  for (const Case& c : {Case{"invalidated", {25, 80}, true}, Case{"grown", {30, 100}, false},
                        Case{"shrunk", {20, 60}, false}, Case{"back to 80x25 and invalidated", {25, 80}, true}}) {
    SCOPED_TRACE(c.name);
    bytes.clear();
    renderer.render(screen, last, bytes);
    EXPECT_EQ(bytes, "");
    last = c.size;
    if (c.invalidate) renderer.invalidate();
    VtermReplay term(c.size.rows, c.size.columns);
    ready_for(term, kind());
    bytes.clear();
    renderer.render(screen, c.size, bytes);
    term.feed(as_utf8(kind().glyphs, bytes));
    expect_shows(term, screen, kind());
    bytes.clear();
    renderer.render(screen, c.size, bytes);
    EXPECT_EQ(bytes, "");
  }
}

// Where the visitor's own terminal echoes a typed line at its cursor, the
// screen says so, and the next frame, the same as the last, paints it whole.
TEST_P(RendererOn, AScreenWrittenOverIsPaintedWholeOverWhatWasWritten) {
  Screen screen = full_text_screen();
  screen.move_cursor(16, 30);
  screen.set_cursor_visible(true);
  Renderer renderer(kind());
  VtermReplay term(25, 80);
  ready_for(term, kind());
  std::string bytes;
  renderer.render(screen, {25, 80}, bytes);
  term.feed(as_utf8(kind().glyphs, bytes));
  term.feed("c qd3vtw\r\n");
  screen.mark_written_over();
  bytes.clear();
  renderer.render(screen, {25, 80}, bytes);
  term.feed(as_utf8(kind().glyphs, bytes));
  expect_shows(term, screen, kind());
  bytes.clear();
  renderer.render(screen, {25, 80}, bytes);
  EXPECT_EQ(bytes, "");
}

// The renderer keeps no copy of what it drew: it trusts a screen's marks only
// for the screen as it was shown after its last frame. Any other screen, or
// one changed again without a show between, must still come out exact.
TEST_P(RendererOn, MarksAreTrustedOnlyForTheScreenAsDrawn) {
  struct Case {
    const char* name;
    // Renders frames through draw, and gives the screen the terminal must show at the end.
    std::function<Screen(const std::function<void(const Screen&)>& draw)> play;
  };
  const auto scribble = [](Screen& s, int row, const char* text) {
    s.set_colors(14, 1);
    s.move_cursor(row, 10);
    s.write_text(text);
  };
  // The text screen drawn and shown, as the console leaves it after a frame.
  const auto shown_text_screen = [](const auto& draw) {
    Screen screen = full_text_screen();
    draw(screen);
    screen.mark_shown();
    return screen;
  };
  const std::vector<Case> cases = {
      {"another screen altogether",
       [&](const auto& draw) {
         draw(full_text_screen());
         Screen other;
         scribble(other, 3, "another screen");
         draw(other);
         return other;
       }},
      {"changed twice, with no show between",
       [&](const auto& draw) {
         Screen screen = full_text_screen();
         draw(screen);
         scribble(screen, 4, "first change");
         draw(screen);
         scribble(screen, 5, "second change");
         draw(screen);
         return screen;
       }},
      {"a copy from before the last frame",
       [&](const auto& draw) {
         Screen screen = shown_text_screen(draw);
         const Screen before = screen;
         scribble(screen, 6, "a later frame");
         screen.move_cursor(24, 1);
         screen.line_end();
         draw(screen);
         screen.mark_shown();
         draw(before);
         return before;
       }},
      // A scroll that the terminal makes itself: what its moved rows, the
      // row kept above them and the rows that came in hold is known only from the marks.
      {"a row written to look as the one above it, then scrolled",
       [&](const auto& draw) {
         Screen screen = shown_text_screen(draw);
         for (const int row : {3, 23}) {
           screen.set_colors(1 + (row - 1) % 15, (row - 1) % 8);
           for (int column = 1; column <= Screen::columns; ++column)
             put_at(screen, row, column, static_cast<std::uint8_t>('A' + (row - 1 + column) % 26));
         }
         screen.move_cursor(24, 1);
         screen.line_end();
         draw(screen);
         return screen;
       }},
      {"scrolled, and the row above those that came in blanked",
       [&](const auto& draw) {
         Screen screen = shown_text_screen(draw);
         screen.set_colors(7, 0);
         screen.move_cursor(24, 1);
         screen.write_line("one");
         screen.write_line("two");
         screen.move_cursor(22, 1);
         screen.write_text(std::string(Screen::columns, ' '));
         draw(screen);
         return screen;
       }},
      {"scrolled, and a blinking blank on a row that came in",
       [&](const auto& draw) {
         Screen screen = shown_text_screen(draw);
         screen.set_colors(7, 0);
         screen.move_cursor(24, 1);
         screen.write_line("one");
         screen.write_line("two");
         screen.set_colors(16 + 7, 0);
         put_at(screen, 24, 10, ' ');
         draw(screen);
         return screen;
       }},
      {"more line ends than the view holds, the row kept above them blank now",
       [&](const auto& draw) {
         Screen screen = shown_text_screen(draw);
         screen.set_colors(7, 0);
         screen.move_cursor(24, 1);
         for (int i = 0; i < 30; ++i) screen.line_end();
         draw(screen);
         return screen;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renderer renderer(kind());
    VtermReplay term(25, 80);
    ready_for(term, kind());
    const Screen last = c.play([&](const Screen& screen) {
      std::string bytes;
      renderer.render(screen, {25, 80}, bytes);
      term.feed(as_utf8(kind().glyphs, bytes));
    });
    expect_shows(term, last, kind());
  }
}

TEST_P(RendererOn, RepaintAssumesNothingOfTheTerminal) {
  // Someone else's screen: blinking colours everywhere, the cursor shown and astray.
  std::string garbage = "\x1b[5;31;44m\x1b[?25h";
  for (int row = 1; row <= 30; ++row) garbage += "\x1b[" + std::to_string(row) + "H" + std::string(100, '#');
  garbage += "\x1b[38;2;1;2;3m\x1b[7;7H";
  struct Case {
    const char* name;
    TerminalSize first, second;
    bool invalidate;
  };
  for (const Case& c : {Case{"invalidated", {25, 80}, {25, 80}, true}, Case{"grown", {25, 80}, {30, 100}, true},
                        Case{"shrunk", {30, 100}, {24, 80}, true}, Case{"narrowed", {25, 80}, {20, 60}, true},
                        Case{"resized without invalidate", {25, 80}, {30, 100}, false}}) {
    SCOPED_TRACE(c.name);
    Screen screen = full_text_screen();
    screen.set_colors(7, 0);
    screen.move_cursor(12, 1);
    screen.write_text(std::string(80, ' '));
    Renderer renderer(kind());
    std::string bytes;
    renderer.render(screen, c.first, bytes);
    VtermReplay term(c.second.rows, c.second.columns);
    term.feed(garbage);
    ready_for(term, kind());
    if (c.invalidate) renderer.invalidate();
    bytes.clear();
    renderer.render(screen, c.second, bytes);
    term.feed(as_utf8(kind().glyphs, bytes));
    expect_shows(term, screen, kind());
  }
}

TEST_P(RendererOn, SmallerTerminalShowsWhatFitsAndNeverScrolls) {
  for (const TerminalSize size : {TerminalSize{24, 80}, TerminalSize{20, 60}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    Replay replay(size.rows, size.columns, kind());
    Screen screen = full_text_screen();
    screen.move_past_row_end(25);
    screen.set_cursor_visible(true);
    replay.frame(screen);
    replay.expect_shows(screen);

    // None of these shows on 20x60; two of them do on 24x80.
    screen.set_colors(12, 2);
    put_at(screen, 25, 1, '!');
    put_at(screen, 1, 61, '!');
    put_at(screen, 22, 75, '!');
    screen.move_past_row_end(25);
    const std::string bytes = replay.frame(screen);
    if (size.rows == 20) {
      EXPECT_EQ(bytes, "");
    }
    replay.expect_shows(screen);
  }
}

TEST_P(RendererOn, CursorFollowsTheScreen) {
  struct Case {
    const char* name;
    std::function<void(Screen&)> edit;
  };
  const std::vector<Case> cases = {
      {"shown at the top left", [](Screen& s) { s.set_cursor_visible(true); }},
      {"moved", [](Screen& s) { s.move_cursor(12, 40); }},
      {"after typing", [](Screen& s) { s.write_text("typed"); }},
      {"a wrap pending shows in the last column", [](Screen& s) { s.move_past_row_end(3); }},
      {"hidden", [](Screen& s) { s.set_cursor_visible(false); }},
      {"moved while hidden", [](Screen& s) { s.move_cursor(25, 80); }},
      {"drawing elsewhere brings it back",
       [](Screen& s) { s.move_cursor(5, 5), s.set_cursor_visible(true), put_at(s, 20, 70, 'z'), s.move_cursor(5, 5); }},
      {"a full row written", [](Screen& s) { s.move_cursor(8, 1), s.write_text(std::string(80, '=')); }},
      {"bottom right", [](Screen& s) { s.move_cursor(25, 80), s.put('#'); }},
  };
  for (const TerminalSize size : {TerminalSize{25, 80}, TerminalSize{30, 100}, TerminalSize{20, 60}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    Replay replay(size.rows, size.columns, kind());
    Screen screen;
    replay.frame(screen);
    replay.expect_shows(screen);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.edit(screen);
      replay.frame(screen);
      replay.expect_shows(screen);
    }
  }
}

TEST(Renderer, VisibilityIsSentAgainAfterInvalidate) {
  for (const bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "shown" : "hidden");
    Replay replay;
    Screen screen;
    screen.set_cursor_visible(visible);
    replay.frame(screen);
    replay.term.feed(visible ? "\x1b[?25l" : "\x1b[?25h");
    replay.renderer.invalidate();
    replay.frame(screen);
    expect_shows(replay.term, screen);
  }
}

// Random edits of every kind, each frame checked: the diff must never lose a change.
TEST(Renderer, FreshLineTakesWhatComesNextToColumn1BelowTheText) {
  // What the program writes after the show (the credit line, a shell's prompt)
  // starts at column 1 of a line of its own, below the last text shown.
  const struct {
    const char* name;
    int text_row;  // 0: no text
    Position cursor;
    Position next;  // where the next character lands
    bool nothing_sent;
  } cases[] = {
      {"already at the start of the line below", 3, {4, 1}, {4, 1}, true},
      {"at the start of a blank line further down", 3, {10, 1}, {10, 1}, true},
      {"further down but in the middle of a line", 3, {10, 5}, {4, 1}, false},
      {"on the text's own line", 3, {3, 1}, {4, 1}, false},
      {"above the text", 3, {2, 1}, {4, 1}, false},
      {"no text at all, in the middle of a line", 0, {10, 5}, {1, 1}, false},
      {"text on the bottom row: the line end scrolls", 25, {12, 1}, {25, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replay replay;
    Screen screen;
    screen.set_colors(14, 1);
    if (c.text_row) put_at(screen, c.text_row, 1, 'T');
    screen.move_cursor(c.cursor.row, c.cursor.column);
    replay.frame(screen);
    std::string fresh;
    replay.renderer.fresh_line(screen, fresh);
    EXPECT_EQ(fresh.empty(), c.nothing_sent) << fresh;
    replay.term.feed(fresh + "X");
    EXPECT_EQ(replay.term.cell(c.next.row, c.next.column).ch, U'X');
    if (!c.nothing_sent) {
      EXPECT_EQ(replay.term.cell(c.next.row, c.next.column).fg, VtermReplay::default_fg) << "in the terminal's own colours";
      EXPECT_EQ(replay.term.cell(c.next.row, c.next.column).bg, VtermReplay::default_bg);
    }
    if (c.text_row) {
      const int text_row = c.text_row == Screen::rows ? Screen::rows - 1 : c.text_row;
      EXPECT_EQ(replay.term.cell(text_row, 1).ch, U'T') << "the text stays";
    }
  }
}

// The entries that stand in for a colour: xterm's 6 x 6 x 6 cube and its 24
// greys from 8 to 238, and the PC's sixteen, each the nearest by distance in RGB.
TEST(NearestColours, TheClosestEntryOfEachPalette) {
  const struct {
    Rgb color;
    int xterm, pc;
  } cases[] = {
      {{0, 0, 0}, 16, 0},           {{8, 8, 8}, 232, 0},          {{0x55, 0x55, 0x55}, 240, 8},
      {{238, 238, 238}, 255, 15},   {{255, 255, 255}, 231, 15},   {{0xFF, 0, 0}, 196, 4},
      {{0, 0, 0xAA}, 19, 1},        {{0xAA, 0x55, 0}, 130, 6},    {{0x5F, 0x87, 0xAF}, 67, 7},
      // Between two greys: the nearer, and at a tie the first.
      {{84, 84, 84}, 240, 8},       {{83, 83, 83}, 239, 8},       {{250, 250, 250}, 231, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.color.r) + "," + std::to_string(c.color.g) + "," + std::to_string(c.color.b));
    EXPECT_EQ(nearest_xterm256(c.color), c.xterm);
    EXPECT_EQ(nearest_standard_color(c.color), c.pc);
  }
}

// The xterm entry found without a search through all 240 is the one a search finds,
// ties included: every grey and every colour on a grid through every channel's value.
TEST(NearestColours, TheXtermEntryIsTheOneASearchOfAllFinds) {
  const auto entry = [](int index) {
    constexpr int levels[] = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
    if (index >= 232) return std::array<int, 3>{8 + 10 * (index - 232), 8 + 10 * (index - 232), 8 + 10 * (index - 232)};
    return std::array<int, 3>{levels[(index - 16) / 36], levels[(index - 16) / 6 % 6], levels[(index - 16) % 6]};
  };
  const auto searched = [&](Rgb c) {
    int best = 16;
    long best_distance = -1;
    for (int index = 16; index < 256; ++index) {
      const auto [r, g, b] = entry(index);
      const long d = (c.r - r) * (c.r - r) + (c.g - g) * (c.g - g) + (c.b - b) * (c.b - b);
      if (best_distance < 0 || d < best_distance) best = index, best_distance = d;
    }
    return best;
  };
  int checked = 0, wrong = 0;
  const auto check = [&](int r, int g, int b) {
    const Rgb c{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
    ++checked;
    if (nearest_xterm256(c) != searched(c) && ++wrong <= 5)
      ADD_FAILURE() << r << "," << g << "," << b << ": " << nearest_xterm256(c) << ", the search " << searched(c);
  };
  for (int v = 0; v < 256; ++v) {
    check(v, v, v);
    for (int other : {0, 1, 47, 48, 95, 115, 116, 135, 175, 195, 215, 235, 236, 255}) {
      check(v, other, other), check(other, v, other), check(other, other, v);
      check(v, v, other), check(v, other, v + 1 > 255 ? 255 : v + 1);
    }
  }
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 7)
      for (int b = 0; b < 256; b += 3) check(r, g, b);
  EXPECT_EQ(wrong, 0) << "of " << checked;
}

TEST_P(RendererOn, RandomFramesMatchTheModel) {
  std::size_t bytes = 0;
  // The screen's size, a row or a column more or less, much larger, much smaller, and tiny.
  for (const TerminalSize size :
       {TerminalSize{25, 80}, TerminalSize{30, 100}, TerminalSize{24, 80}, TerminalSize{20, 60}, TerminalSize{26, 81},
        TerminalSize{25, 81}, TerminalSize{25, 79}, TerminalSize{50, 132}, TerminalSize{10, 40}, TerminalSize{2, 3}}) {
    SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.columns));
    std::mt19937 random(static_cast<unsigned>(size.rows * 1000 + size.columns));
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    Replay replay(size.rows, size.columns, kind());
    Screen screen;
    for (int frame = 0; frame < 150; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      for (int edits = pick(1, 4); edits > 0; --edits) {
        switch (pick(0, 12)) {
          case 0:
          case 1:
            for (int n = pick(1, 30); n > 0; --n) {
              screen.set_colors(pick(0, 31), pick(0, 7));
              put_at(screen, pick(1, 25), pick(1, 80), static_cast<std::uint8_t>(pick(0, 255)));
            }
            break;
          case 2: {
            screen.set_colors(pick(0, 31), pick(0, 7));
            const int row = pick(1, 25), column = pick(1, 80);
            const std::uint8_t glyph = pick(0, 3) == 0 ? ' ' : static_cast<std::uint8_t>(pick(0, 255));
            for (int k = column; k <= std::min(80, column + pick(0, 60)); ++k) put_at(screen, row, k, glyph);
            break;
          }
          case 3:
            screen.set_colors(pick(0, 31), pick(0, 7));
            screen.move_cursor(pick(1, 25), 1);
            screen.write_line(std::string(static_cast<std::size_t>(pick(0, 90)), static_cast<char>(pick(0x21, 0x7E))));
            break;
          case 4:
            if (pick(0, 3) == 0) screen.set_colors(pick(0, 15), pick(0, 7)), screen.clear_screen();
            break;
          case 5:
            if (screen.mode() == 9) screen.set_colors(pick(0, 15), pick(0, 63));
            break;
          case 6:
            if (pick(0, 5) == 0) screen.set_mode(pick(0, 1) * 9);
            break;
          case 7:
            screen.set_cursor_visible(pick(0, 1) == 1);
            break;
          case 8:
            // Line ends at the foot of the text view: it scrolls by a few lines.
            screen.set_colors(pick(0, 31), pick(0, 7));
            screen.move_cursor(24, 1);
            for (int n = pick(1, 6); n > 0; --n)
              screen.write_line(std::string(static_cast<std::size_t>(pick(0, 80)), static_cast<char>(pick(0x21, 0x7E))));
            break;
          case 9: {
            // A row's end blanked in one colour, blinking or not.
            screen.set_colors(pick(0, 31), pick(0, 7));
            const int row = pick(1, 25);
            for (int k = pick(1, 80); k <= 80; ++k) put_at(screen, row, k, ' ');
            break;
          }
          case 10:
            if (pick(0, 2) == 0) screen.mark_written_over();
            break;
          default:
            if (pick(0, 1))
              screen.move_past_row_end(pick(1, 25));
            else
              screen.move_cursor(pick(1, 25), pick(1, 80));
            break;
        }
      }
      bytes += replay.frame(screen).size();
      replay.expect_shows(screen);
      EXPECT_EQ(replay.frame(screen), "");
      if (HasFailure()) return;
    }
  }
}

std::size_t glyph_bytes(std::uint8_t glyph) {
  std::string utf8;
  cp437::append_utf8(glyph, utf8);
  return utf8.size();
}

// Budgets for common frames, so that a lost saving shows.
TEST(Renderer, FramesStayCheap) {
  struct Case {
    const char* name;
    std::function<Screen()> before;
    std::function<void(Screen&)> edit;
    std::size_t budget;
  };
  const auto typing_screen = [] {
    Screen s;
    s.set_cursor_visible(true);
    s.write_text("C:\\>");
    return s;
  };
  const auto text_screen = [] { return full_text_screen(); };
  const auto graphics_screen = [] {
    Screen s;
    s.set_mode(9);
    for (int i = 0; i < 3; ++i) s.write_line(std::string(40, 'G'));
    return s;
  };
  const std::vector<Case> cases = {
      {"typing at the cursor sends only the glyph", typing_screen, [](Screen& s) { s.put(0x82); }, glyph_bytes(0x82)},
      {"one cell away and the cursor back", typing_screen,
       [](Screen& s) { put_at(s, 20, 70, 'x'), s.move_cursor(1, 5); }, 20},
      {"clearing a full screen", text_screen, [](Screen& s) { s.set_colors(7, 0), s.clear_screen(); }, 40},
      {"clearing to blue", text_screen, [](Screen& s) { s.set_colors(7, 1), s.clear_screen(); }, 40},
      {"a scrolled text view", text_screen, [](Screen& s) { s.move_cursor(24, 1), s.write_line("new"); }, 300},
      {"recolouring the graphics background", graphics_screen, [](Screen& s) { s.set_colors(15, 1); }, 120 + 3 * 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay replay;
    Screen screen = c.before();
    replay.frame(screen);
    c.edit(screen);
    const std::string bytes = replay.frame(screen);
    expect_shows(replay.term, screen);
    EXPECT_LE(bytes.size(), c.budget);
  }
}

TEST(Renderer, ShortGapsCostNoMoreThanWritingThem) {
  // Row 10 of the text screen is bright cyan on green; a gap there is bridged
  // by writing it again rather than paying for a cursor move.
  struct Case {
    const char* name;
    int first, second;
  };
  for (const Case& c : {Case{"one cell", 10, 12}, Case{"two cells", 10, 13}, Case{"three cells", 30, 34}}) {
    SCOPED_TRACE(c.name);
    const auto cost = [&](bool fill_gap) {
      Replay replay;
      Screen screen = full_text_screen();
      screen.move_cursor(1, 1);
      replay.frame(screen);
      screen.set_colors(11, 2);
      put_at(screen, 10, c.first, '<');
      if (fill_gap)
        for (int k = c.first + 1; k < c.second; ++k) put_at(screen, 10, k, '-');
      put_at(screen, 10, c.second, '>');
      screen.move_cursor(1, 1);
      const std::size_t bytes = replay.frame(screen).size();
      expect_shows(replay.term, screen);
      return bytes;
    };
    EXPECT_LE(cost(false), cost(true));
  }
}

// What a PC ANSI terminal and one of unknown character set are sent for a
// glyph: never a control byte (nor DEL, nor telnet's IAC), and a stand-in that
// looks like the glyph.
TEST(GlyphsOnTheWire, ControlGlyphsHaveSafeStandInsAndAsciiLooksAlike) {
  for (int g = 0; g < 256; ++g) {
    SCOPED_TRACE(g);
    const std::uint8_t pc = cp437::wire_byte(static_cast<std::uint8_t>(g));
    EXPECT_TRUE((pc >= 0x20 && pc < 0x7F) || (pc >= 0x80 && pc < 0xFF));
    const auto ascii = static_cast<unsigned char>(cp437::ascii_look_alike(static_cast<std::uint8_t>(g)));
    EXPECT_TRUE(ascii >= 0x20 && ascii < 0x7F);
    if (g >= 0x20 && g < 0x7F) {
      EXPECT_EQ(ascii, g);
    }
    if ((g >= 0x20 && g < 0x7F) || (g >= 0x80 && g < 0xFF)) {
      EXPECT_EQ(pc, g) << "a glyph that is safe goes as itself";
    }
    // A glyph with ink never turns blank, nor a blank inked.
    EXPECT_EQ(is_blank(static_cast<std::uint8_t>(g)), pc == ' ');
    EXPECT_EQ(is_blank(static_cast<std::uint8_t>(g)), ascii == ' ');
  }
  struct Case {
    const char* glyph;  // as it looks
    char pc;            // its PC ANSI stand-in, where it needs one (0: itself)
    char ascii;
  };
  for (const Case& c : {Case{"►", '>', '>'}, Case{"◄", '<', '<'}, Case{"↑", '^', '^'}, Case{"▼", 'v', 'v'},
                        Case{"•", 0, '.'}, Case{"╔", 0, '+'}, Case{"═", 0, '='}, Case{"│", 0, '|'},
                        Case{"█", 0, '#'}, Case{"é", 0, 'e'}, Case{"Ä", 0, 'A'}, Case{"⌂", '^', '^'},
                        Case{"╬", 0, '+'}, Case{"─", 0, '-'}, Case{"∞", 0, '8'}, Case{"φ", 0, 'o'},
                        Case{"½", 0, '%'}, Case{"°", 0, 'o'}}) {
    SCOPED_TRACE(c.glyph);
    std::size_t at = 0;
    const std::uint8_t g = *cp437::from_unicode(*cp437::detail::next_code_point(c.glyph, at));
    if (c.pc) {
      EXPECT_EQ(cp437::wire_byte(g), static_cast<std::uint8_t>(c.pc));
    }
    EXPECT_EQ(cp437::ascii_look_alike(g), c.ascii);
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, RendererOn,
                         ::testing::Values("xterm-direct", "xterm-256color", "xterm-16color", "linux", "screen",
                                           // PC ANSI terminals, and one that said nothing
                                           "ansi", "ANSI-BBS", "ansi.sys", "network"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace zepmorl
