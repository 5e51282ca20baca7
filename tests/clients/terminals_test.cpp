// The whole show in the terminals visitors bring, each drawing on a virtual X
// server at 80 x 25 with the PC's sixteen colours as its palette: every held
// screen read back from a screenshot and held against the model, cell by cell.
// And the PC's code page through a converter nobody here wrote: luit turning
// the show's code page 437 into what xterm draws.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/terminal_window.hpp"
#include "console/cp437.hpp"

namespace zepmorl {
namespace {

using namespace std::chrono_literals;
using testing::Grid;
using testing::ModelScreen;
using testing::ScreenResult;
using testing::TerminalWindow;
using testing::XClient;
using testing::Xvfb;

namespace fs = std::filesystem;

constexpr const char* title = "zepmorl-client-test";

bool installed(const std::string& program) { return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0; }

std::string rgb_decimal(Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

// How to start one terminal program at 80 x 25, the PC's colours as its
// sixteen, running the script; home is its own, for files it reads settings from.
struct Client {
  const char* name;
  const char* program;
  const char* package;
  std::function<std::vector<std::string>(const fs::path& home, const std::string& script)> argv;
  // What the show runs behind (a converter), and the type it is told instead of the terminal's.
  std::string runs_behind = "";
  std::string show_term = "";
  friend void PrintTo(const Client& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::string> xterm_argv(const std::string& term, const std::string& script, const std::string& wrap = "") {
  std::vector<std::string> argv = {"xterm", "-T", title, "-geometry", "80x25+0+0", "-fa", "DejaVu Sans Mono", "-fs",
                                   "12", "+sb", "-b", "0", "-tn", term, "-xrm", "XTerm*boldColors: true",
                                   "-xrm", "XTerm*cursorBlink: false"};
  for (int i = 0; i < 16; ++i)
    argv.insert(argv.end(), {"-xrm", "XTerm*color" + std::to_string(i) + ": " +
                                        testing::hex_of(testing::ansi_palette_entry(i))});
  argv.insert(argv.end(), {"-e", "sh", "-c", wrap + script});
  return argv;
}

const std::vector<Client>& clients() {
  static const std::vector<Client> all = {
      {"xterm", "xterm", "xterm", [](const fs::path&, const std::string& s) { return xterm_argv("xterm", s); }},
      {"xterm_256color", "xterm", "xterm",
       [](const fs::path&, const std::string& s) { return xterm_argv("xterm-256color", s); }},
      {"xterm_direct", "xterm", "xterm",
       [](const fs::path&, const std::string& s) { return xterm_argv("xterm-direct", s); }},
      {"pterm", "pterm", "pterm",
       [](const fs::path&, const std::string& s) {
         std::vector<std::string> argv = {"pterm", "-title", title, "-geometry", "80x25+0+0", "-fn",
                                          "client:DejaVu Sans Mono 12", "-xrm", "pterm.ScrollBar: 0", "-xrm",
                                          "pterm.BlinkCur: 0", "-xrm", "pterm.TerminalType: putty-256color",
                                          "-xrm", "pterm.Colour5: 255,255,255"};
         // PuTTY's palette: default colours and the cursor's first, then each ANSI colour and its bold form.
         for (int i = 0; i < 16; ++i)
           argv.insert(argv.end(), {"-xrm", "pterm.Colour" + std::to_string(6 + 2 * (i % 8) + i / 8) + ": " +
                                                rgb_decimal(testing::ansi_palette_entry(i))});
         argv.insert(argv.end(), {"-e", "sh", "-c", s});
         return argv;
       }},
      {"alacritty", "alacritty", "alacritty",
       [](const fs::path&, const std::string& s) {
         std::vector<std::string> argv = {"alacritty", "--title", title, "-o", "window.dimensions.columns=80",
                                          "-o", "window.dimensions.lines=25", "-o", "window.padding.x=0", "-o",
                                          "window.padding.y=0", "-o", "font.normal.family=DejaVu Sans Mono", "-o",
                                          "font.size=12", "-o", "cursor.style.blinking=Never"};
         static const char* names[] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
         for (int i = 0; i < 16; ++i)
           argv.insert(argv.end(), {"-o", std::string("colors.") + (i < 8 ? "normal." : "bright.") + names[i % 8] +
                                              "='" + testing::hex_of(testing::ansi_palette_entry(i)) + "'"});
         argv.insert(argv.end(), {"-e", "sh", "-c", s});
         return argv;
       }},
      {"mlterm", "mlterm", "mlterm",
       [](const fs::path& home, const std::string& s) {
         fs::create_directories(home / ".mlterm");
         std::ofstream(home / ".mlterm" / "aafont") << "DEFAULT=DejaVu Sans Mono\nISO10646_UCS4_1=DejaVu Sans Mono\n";
         std::ofstream colours(home / ".mlterm" / "color");
         for (int i = 0; i < 16; ++i) colours << i << '=' << testing::hex_of(testing::ansi_palette_entry(i)) << '\n';
         return std::vector<std::string>{"mlterm", "-T", title, "-g", "80x25+0+0", "-w", "16", "--sb=false",
                                         "-e", "sh", "-c", s};
       }},
      {"rxvt_unicode", "urxvt", "rxvt-unicode",
       [](const fs::path&, const std::string& s) {
         std::vector<std::string> argv = {"urxvt", "-title", title, "-geometry", "80x25+0+0", "-fn",
                                          "xft:DejaVu Sans Mono:pixelsize=16", "+sb", "-b", "0", "-is"};
         for (int i = 0; i < 16; ++i)
           argv.insert(argv.end(), {"-color" + std::to_string(i), testing::hex_of(testing::ansi_palette_entry(i))});
         argv.insert(argv.end(), {"-e", "sh", "-c", s});
         return argv;
       }},
      {"kitty", "kitty", "kitty",
       [](const fs::path&, const std::string& s) {
         std::vector<std::string> argv = {"kitty", "--title", title, "--config", "NONE", "-o",
                                          "initial_window_width=80c", "-o", "initial_window_height=25c", "-o",
                                          "remember_window_size=no", "-o", "window_padding_width=0", "-o",
                                          "font_family=DejaVu Sans Mono", "-o", "font_size=12", "-o",
                                          "cursor_blink_interval=0", "-o", "enable_audio_bell=no"};
         for (int i = 0; i < 16; ++i)
           argv.insert(argv.end(),
                       {"-o", "color" + std::to_string(i) + "=" + testing::hex_of(testing::ansi_palette_entry(i))});
         argv.insert(argv.end(), {"sh", "-c", s});
         return argv;
       }},
      // The PC's code page through a conversion nobody here wrote: luit turning
      // the show's code page 437 into UTF-8 for xterm, the show told a PC ANSI type.
      {"xterm_luit_cp437", "luit", "luit", [](const fs::path&, const std::string& s) { return xterm_argv("xterm", s); },
       "TERM=ansi luit -encoding CP437 -- ", "ansi"},
  };
  return all;
}

// Whether luit turns code page 437's box line into Unicode's (Debian's luit
// package does; the luit of Debian 12's x11-utils falls back to ISO 8859-1).
bool luit_knows_cp437() {
  std::FILE* probe = popen("LC_ALL=C.UTF-8 timeout 10 script -qc \"luit -encoding CP437 -- printf '\\304'\" /dev/null"
                           " </dev/null 2>/dev/null",
                           "r");
  if (!probe) return false;
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, probe)) > 0;) out.append(buffer, n);
  pclose(probe);
  return out.find("\xe2\x94\x80") != std::string::npos;
}

std::string summary(const std::vector<ScreenResult>& results) {
  std::string text;
  for (const ScreenResult& r : results)
    text += "  " + r.label + ": " + std::to_string(r.verdict.matched) + "/" + std::to_string(r.verdict.judged) +
            (r.passed_by ? " (passed by before a look)" : r.reached ? "" : " (not reached)") + "\n" +
            (r.verdict.matched < r.verdict.judged && !r.passed_by ? r.verdict.misses : "");
  return text;
}

class ShowIn : public ::testing::TestWithParam<Client> {};

TEST_P(ShowIn, EveryHeldScreenMatchesTheModel) {
  const Client& client = GetParam();
  if (!Xvfb::available()) GTEST_SKIP() << "no Xvfb (Debian package xvfb)";
  if (!installed(client.program))
    GTEST_SKIP() << client.program << " is not installed (Debian package " << client.package
                 << (std::string(client.package) == "mlterm" ? ", which Debian 13 does not have" : "") << ")";
  const std::vector<ModelScreen> model = testing::model_screens();

  const fs::path home = fs::path(::testing::TempDir()) / ("zepmorl-client-" + std::string(client.name) + "-" +
                                                          std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".config");
  if (client.runs_behind.starts_with("TERM=ansi luit") && !luit_knows_cp437())
    GTEST_SKIP() << "this luit knows no code page 437 (on Debian 12 it is x11-utils' own: the luit package "
                    "breaks the x11-utils that chromium needs)";
  // What the show says on its standard error (nothing, when all is well) goes
  // to a file, to be read rather than drawn over the screen being judged.
  const std::string command =
      client.runs_behind + testing::quoted(ZEPMORL_BINARY) + " 2>" + testing::quoted((home / "stderr").string());
  std::ofstream(home / "table") << testing::glyph_table();
  Xvfb xvfb("1280x800");
  XClient x(xvfb.display());
  // A terminal's passing windows (alacritty makes one at start) may go while
  // they are looked at; that is no error of the test's.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  TerminalWindow terminal(xvfb.display(), home, client.argv(home, testing::client_script(home, command)));
  const auto window = x.find(title, 30s);
  if (!window) {
    const std::string log = testing::read_text(home / "terminal.log");
    if (log.find("OpenGL") != std::string::npos || log.find("GLX") != std::string::npos)
      GTEST_SKIP() << client.program << " cannot draw on the virtual X server: " << log.substr(0, 300);
    FAIL() << client.program << " opened no window; its log: " << log;
  }
  x.focus(*window);
  std::optional<Grid> grid;
  Image shot;
  for (const auto give_up = std::chrono::steady_clock::now() + 20s; !grid && std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(100ms))
    if (fs::exists(home / "painted")) grid = testing::find_grid(shot = x.pixels(*window));
  if (!grid) testing::write_ppm(shot, (home / "unpainted.ppm").string());
  ASSERT_TRUE(grid) << "the two painted cells never showed (" << (home / "unpainted.ppm").string()
                    << "); log: " << testing::read_text(home / "terminal.log");
  EXPECT_NEAR(grid->width * 80, x.size_of(*window).width, grid->width + 40) << "the window is not 80 columns wide";
  // The glyph table was sent before the two cells were; a moment for the terminal to draw it all.
  std::this_thread::sleep_for(500ms);
  const testing::GlyphMasks masks = testing::read_glyph_table(x.pixels(*window), *grid);
  const auto ink = [](const std::vector<bool>& mask) { return std::count(mask.begin(), mask.end(), true); };
  ASSERT_GT(ink(masks.plain['A']), 0);
  ASSERT_GT(ink(masks.bold[0xC9]), 0);
  ASSERT_EQ(ink(masks.plain[' ']), 0);

  std::istringstream env(testing::read_text(home / "env"));
  std::string term, colorterm;
  std::getline(env, term), std::getline(env, colorterm);
  if (!client.show_term.empty()) term = client.show_term, colorterm.clear();
  const TerminalKind kind = terminal_kind(term.c_str(), colorterm.empty() ? nullptr : colorterm.c_str());

  const std::vector<ScreenResult> results = testing::play_in(x, *window, *grid, kind, model, &masks, (home / "unreached.ppm").string());
  std::cout << client.name << " (TERM=" << term << ", COLORTERM=" << colorterm << ", cell " << grid->width << "x"
            << grid->height << " px): cells matched per held screen\n"
            << summary(results);
  ASSERT_EQ(results.size(), model.size()) << "stopped at a screen it did not reach (" << (home / "unreached.ppm").string() << "):\n"
                                          << summary(results) << results.back().verdict.misses;
  for (const ScreenResult& r : results) {
    SCOPED_TRACE(r.label);
    if (r.passed_by) continue;
    EXPECT_TRUE(r.reached);
    // A cell or two of a glyph drawn its own way; no more.
    EXPECT_GE(r.verdict.matched * 1000, r.verdict.judged * 995) << r.verdict.misses;
  }
  x.press("Return");
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       !fs::exists(home / "status") && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(testing::read_text(home / "status"), "0\n") << "the show's exit status";
  EXPECT_EQ(testing::read_text(home / "stderr"), "") << "what the show said on its standard error";
  // Kept, with the screenshots of screens not matched in full, where something failed.
  if (!HasFailure()) fs::remove_all(home);
}

INSTANTIATE_TEST_SUITE_P(Terminals, ShowIn, ::testing::ValuesIn(clients()),
                         [](const auto& info) { return std::string(info.param.name); });

// The served show's session program clears the environment but for TERM: the
// entries must still be found where ncurses looks by itself, in /lib/terminfo
// (Debian 12's ncurses-base) and /usr/share/terminfo (ncurses-term, and
// Debian 13's ncurses-base).
TEST(SessionEnvironment, AVisitorsTerminalTypeIsLookedUpAsALocalOne) {
  struct Case {
    const char* term;
    const char* entry;  // its terminfo entry, under one of ncurses's own folders
    const char* expect; // what the first frame must hold
    const char* never;
  };
  const Case cases[] = {
      {"xterm-direct", "x/xterm-direct", "\x1b[0;48;2;0;0;0m", nullptr},
      {"putty-256color", "p/putty-256color", "\x1b[0;48;5;16m", nullptr},
      {"xterm-kitty", "x/xterm-kitty", "\x1b[0;48;2;0;0;0m", nullptr},
      {"linux", "l/linux", "\x1b[0;40m", "\x1b[0;48"},
      {"ANSI", nullptr, "\x1b[0;40m", "\x1b[?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    const auto found = [&](const char* folder) { return fs::exists(fs::path(folder) / c.entry); };
    if (c.entry && !found("/lib/terminfo") && !found("/usr/share/terminfo")) {
      ADD_FAILURE() << c.entry << " is in no terminfo folder (Debian package ncurses-term or ncurses-base)";
      continue;
    }
    int master = -1;
    winsize size{25, 80, 0, 0};
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string term = std::string("TERM=") + c.term;
      // As the session program runs the show.
      execl("/usr/bin/env", "env", "-i", term.c_str(), ZEPMORL_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string bytes;
    for (const auto give_up = std::chrono::steady_clock::now() + 5s;
         bytes.find("\x1b[2J") == std::string::npos && std::chrono::steady_clock::now() < give_up;) {
      pollfd in{master, POLLIN, 0};
      if (poll(&in, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    EXPECT_NE(bytes.find(c.expect), std::string::npos) << "first bytes: " << bytes.substr(0, 80);
    if (c.never) {
      EXPECT_EQ(bytes.find(c.never), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zepmorl
