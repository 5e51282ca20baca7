// The terminal device in this process, on pipes: how it turns bytes into keys
// as time passes, and how it ends when input does.

#include "terminal/terminal.hpp"
#include "terminal/terminal_kind.hpp"
#include "terminal/terminal_rules.hpp"

#include "clients/ansi_sys_checker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>
#include <string_view>
#include <thread>

namespace zepmorl {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() {
    close_writer();
    close(read_end);
  }
  void write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_end, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_writer() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

// One sequence cut by the end of a read: the rest waits in the buffer while
// the show deals with the first part, however long that takes.
TEST(TerminalKeys, ASequenceThatCameInOnePieceIsOneKeyHoweverLateItsRestIsRead) {
  Pipe in, out;
  in.write_all(std::string(4095, 'a') + "\x1b[D");
  Terminal terminal(in.read_end, out.write_end);
  KeyQueue keys;
  terminal.wait_for_key(keys);
  ASSERT_EQ(keys.size(), 4095u) << "the first read should end after the Esc";
  std::this_thread::sleep_for(4 * KeyDecoder::escape_timeout);
  keys.clear();
  terminal.wait_for_key(keys);
  EXPECT_EQ(keys, KeyQueue{Key::special(scan::left)});
}

TEST(TerminalKeys, ALoneEscapeIsAKeyOnceNothingFollowsInTime) {
  Pipe in, out;
  in.write_all("\x1b");
  Terminal terminal(in.read_end, out.write_end);
  KeyQueue keys;
  terminal.wait_for_key(keys);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.front(), Key::character(ascii::esc));
}

TEST(TerminalKeys, AtTheEndOfInputTheKeysReadStillCountThenWaitingForOneThrows) {
  Pipe in, out;
  in.write_all("x\x1b");
  in.close_writer();
  Terminal terminal(in.read_end, out.write_end);
  KeyQueue keys;
  terminal.wait_for_key(keys);
  // A pause still lasts its time with no input left to read.
  const auto start = terminal.now();
  terminal.sleep_until(start + 50ms, keys);
  EXPECT_GE(terminal.now() - start, 50ms);
  terminal.wait_for_key(keys);
  EXPECT_EQ(keys, (KeyQueue{Key::character('x'), Key::character(ascii::esc)}));
  keys.clear();
  EXPECT_THROW(terminal.wait_for_key(keys), InputEnded);
}

// The signal handlers hold one terminal's path back to the shell: a second
// device may not take it over while the first still plays.
TEST(TerminalDevice, OneAtATime) {
  Pipe in, out;
  {
    Terminal first(in.read_end, out.write_end);
    Pipe other_in, other_out;
    EXPECT_THROW(Terminal(other_in.read_end, other_out.write_end), std::logic_error);
    in.write_all("x");
    KeyQueue keys;
    first.wait_for_key(keys);
    EXPECT_EQ(keys, KeyQueue{Key::character('x')}) << "the first still reads its own input";
  }
  Pipe next_in, next_out;
  EXPECT_NO_THROW(Terminal(next_in.read_end, next_out.write_end)) << "once it gave the terminal back";
}

// The colour form from terminfo, as ncurses installs it: the variable only
// counts where the entry does not say the terminal has fewer colours.
TEST(TerminalKindFromTerminfo, EachTerminalGetsTheFormItsEntryDescribes) {
  struct Case {
    const char* term;
    const char* colorterm;
    TerminalKind kind;
  };
  const Case cases[] = {
      {"xterm-direct", nullptr, {ColorForm::rgb, true}},
      {"xterm-256color", nullptr, {ColorForm::xterm256, true}},
      {"xterm-256color", "truecolor", {ColorForm::rgb, true}},
      {"xterm-256color", "24bit", {ColorForm::rgb, true}},
      {"xterm-256color", "yes", {ColorForm::xterm256, true}},
      {"xterm-16color", nullptr, {ColorForm::ansi16, true}},
      {"linux", nullptr, {ColorForm::ansi8, true}},
      {"screen", nullptr, {ColorForm::ansi8, false}},
      // GNU screen keeps the variable of the terminal it runs in, and drops 24-bit colour.
      {"screen", "truecolor", {ColorForm::ansi8, false}},
      {"screen-256color", nullptr, {ColorForm::xterm256, false}},
      // Its own type undersells it: mlterm-256color is the same program.
      {"mlterm", nullptr, {ColorForm::xterm256, true}},
      {"mlterm-256color", nullptr, {ColorForm::xterm256, true}},
      {"dumb", nullptr, {ColorForm::ansi8, false}},
      {"no-such-terminal-type", "truecolor", {ColorForm::ansi8, false}},
      {nullptr, "truecolor", {ColorForm::ansi8, false}},
      {"", nullptr, {ColorForm::ansi8, false}},
      // Every character a plain name may hold reaches terminfo.
      {"nsterm-build309", nullptr, {ColorForm::xterm256, true}},
      {"screen.putty-256color", nullptr, {ColorForm::xterm256, true}},
      {"dg+color", nullptr, {ColorForm::ansi16, true}},
      {"ti_ansi", nullptr, {ColorForm::ansi8, true}},
      {"iTerm2.app", nullptr, {ColorForm::xterm256, true}},
      {"../../../lib/terminfo/x/xterm-direct", nullptr, {ColorForm::ansi8, false}},
      {"/lib/terminfo/x/xterm-direct", nullptr, {ColorForm::ansi8, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " with COLORTERM " + (c.colorterm ? c.colorterm : "unset"));
    const TerminalKind got = terminal_kind(c.term, c.colorterm);
    EXPECT_EQ(static_cast<int>(got.colors), static_cast<int>(c.kind.colors));
    EXPECT_EQ(got.erase_keeps_background, c.kind.erase_keeps_background);
  }
}

// PC ANSI terminals by the names terminfo and the BBS clients give them, in
// the case clients send; terminals that only look alike keep UTF-8; a type
// that says nothing gets ASCII in what every terminal knows.
TEST(TerminalKindFromTerminfo, PcAnsiTerminalsAndSilentClientsGetTheirOwnForms) {
  struct Case {
    const char* term;
    GlyphForm glyphs;
    bool ansi_sys_only;
  };
  const Case cases[] = {
      {"ansi", GlyphForm::cp437, true},       {"ANSI", GlyphForm::cp437, true},
      {"ansi-bbs", GlyphForm::cp437, true},   {"ANSI-BBS", GlyphForm::cp437, true},
      {"pcansi", GlyphForm::cp437, true},     {"PCANSI", GlyphForm::cp437, true},
      {"pcansi-25", GlyphForm::cp437, true},  {"pcansi43", GlyphForm::cp437, true},
      {"ansi.sys", GlyphForm::cp437, true},   {"ANSI.SYS", GlyphForm::cp437, true},
      {"ansi.sysk", GlyphForm::cp437, true},  {"nansi.sys", GlyphForm::cp437, true},
      {"ansi-mono", GlyphForm::cp437, true},  {"syncterm", GlyphForm::cp437, true},
      {nullptr, GlyphForm::ascii, true},      {"", GlyphForm::ascii, true},
      {"unknown", GlyphForm::ascii, true},    {"dumb", GlyphForm::ascii, true},
      {"network", GlyphForm::ascii, true},    {"ansi-nt", GlyphForm::utf8, false},
      {"ansi80x25", GlyphForm::utf8, false},  {"cons25", GlyphForm::utf8, false},
      {"scoansi", GlyphForm::utf8, false},    {"ansi-generic", GlyphForm::utf8, false},
      {"ansi+", GlyphForm::utf8, false},      {"xterm-256color", GlyphForm::utf8, false},
      {"putty-256color", GlyphForm::utf8, false}, {"Unknown-Type", GlyphForm::utf8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term ? c.term : "(unset)");
    const TerminalKind got = terminal_kind(c.term, "truecolor");
    EXPECT_EQ(static_cast<int>(got.glyphs), static_cast<int>(c.glyphs));
    EXPECT_EQ(got.ansi_sys_only, c.ansi_sys_only);
    if (c.ansi_sys_only) {
      // ANSI.SYS's eight colours, whatever COLORTERM claims.
      EXPECT_EQ(static_cast<int>(got.colors), static_cast<int>(ColorForm::ansi8));
      // The PC's own erase fills in the current colour; an unknown terminal's may not.
      EXPECT_EQ(got.erase_keeps_background, c.glyphs == GlyphForm::cp437);
    }
  }
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

// From taking the terminal to giving it back, a PC ANSI terminal gets nothing
// ANSI.SYS does not know: no private modes for the cursor, autowrap or paste.
TEST(TerminalOfPcAnsiKind, EverythingItSendsIsAnsiSys) {
  struct Case {
    const char* term;
    bool private_modes;
  };
  for (const Case& c : {Case{"ansi", false}, Case{"network", false}, Case{"xterm-256color", true}}) {
    SCOPED_TRACE(c.term);
    Pipe in, out;
    in.write_all("x");
    {
      Terminal terminal(in.read_end, out.write_end, terminal_kind(c.term, nullptr));
      Screen screen;
      screen.set_colors(14, 1);
      screen.write_text("\xC9\xCD\xBB \x10\x1B\x07 ok");
      screen.set_cursor_visible(false);
      terminal.present(screen);
      screen.set_colors(7, 0);
      screen.write_line("");
      screen.write_text("C:\\>");
      screen.set_cursor_visible(true);
      terminal.present(screen);
    }
    out.close_writer();
    const std::string bytes = read_all(out.read_end);
    EXPECT_EQ(bytes.find("\x1b[?") != std::string::npos, c.private_modes);
    if (c.private_modes) continue;
    testing::AnsiSysChecker ansi_sys(min_terminal_size.rows + 1, min_terminal_size.columns,
                                     terminal_kind(c.term, nullptr).glyphs == GlyphForm::ascii);
    ansi_sys.feed(bytes);
    EXPECT_EQ(ansi_sys.faults(), std::vector<std::string>{});
    EXPECT_EQ(ansi_sys.scrolls(), 0);
  }
}

}  // namespace
}  // namespace zepmorl
