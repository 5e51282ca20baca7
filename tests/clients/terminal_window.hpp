#pragma once
// A terminal program started on the virtual X server, running a script that
// paints two cells to find its grid, waits for Enter, plays a command, writes
// its exit status and waits for Enter again. The test then plays the show in
// it as a visitor would: keys typed with XTest, each held screen read back.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/cell_judge.hpp"
#include "clients/model_screens.hpp"
#include "harness/xvfb.hpp"
#include "terminal/terminal_kind.hpp"

namespace zepmorl::testing {

using namespace std::chrono_literals;

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The script the terminal runs. command is a shell command line; it sees the
// terminal's own TERM and COLORTERM unless it sets them itself.
inline std::string client_script(const std::filesystem::path& dir, const std::string& command) {
  const std::string d = quoted(dir.string());
  return "printf '%s\\n%s\\n' \"${TERM:-}\" \"${COLORTERM:-}\" >" + d + "/env; " +
         "printf '\\033[0m\\033[H\\033[2J\\033[41m \\033[25;79H\\033[42m \\033[0m'; cat " + d + "/table; " +
         "printf '\\033[20;40H'; " +
         "touch " + d + "/painted; read line; " + command + "; echo $? >" + d + "/status; read line";
}

class TerminalWindow {
 public:
  // argv: the terminal program and its options, ending with the script it runs.
  TerminalWindow(const std::string& display, const std::filesystem::path& home, std::vector<std::string> argv,
                 std::vector<std::string> env = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("DISPLAY", display.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      // A UTF-8 locale, as a desktop has: the terminals choose their encoding by it.
      setenv("LANG", "C.UTF-8", 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      unsetenv("COLORTERM");
      unsetenv("TERM");
      for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
      const std::string log = (home / "terminal.log").string();
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, 0), dup2(out, 1), dup2(out, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~TerminalWindow() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TerminalWindow(const TerminalWindow&) = delete;
  TerminalWindow& operator=(const TerminalWindow&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

// One held screen as the terminal showed it.
struct ScreenResult {
  std::string label;
  Verdict verdict;
  bool reached = false;  // matched in full, or stood still matching better than the screen before
  bool passed_by = false;  // a short pause gone before a look caught it: the next screen stood in full
};

// A pause this short may come and go between two screenshots.
inline constexpr std::chrono::milliseconds shortest_caught{1500};

inline std::string keysym_of(Key key) {
  if (key.ch == '\r') return "Return";
  if (key.ch == ' ') return "space";
  return std::string(1, static_cast<char>(key.ch));
}

// Plays the show in the window from its painted grid on, judging each held
// screen; the terminal's kind comes from the TERM and COLORTERM it gave the show.
// start_with_enter: the script's wait comes first, as in client_script. The
// screenshot of a screen not reached is written to dump_unreached.
inline std::vector<ScreenResult> play_in(XClient& x, Window window, const Grid& grid, TerminalKind kind,
                                         const std::vector<ModelScreen>& model, const GlyphMasks* masks,
                                         const std::string& dump_unreached, bool start_with_enter = true) {
  std::vector<ScreenResult> results;
  const auto typed = [&](Key key) {
    const std::string name = keysym_of(key);
    if (key.ch >= 'A' && key.ch <= 'Z') x.press(std::string(1, static_cast<char>(key.ch - 'A' + 'a')).c_str(), {"Shift_L"});
    else x.press(name.c_str());
  };
  if (start_with_enter) x.press("Return");
  for (std::size_t i = 0; i < model.size(); ++i) {
    const ModelScreen& target = model[i];
    ScreenResult result{target.label, {}, false, false};
    std::size_t passed_to = 0;  // the later screen a look found standing, past this one
    const auto give_up = std::chrono::steady_clock::now() + target.length + 20s;
    Image before, shot;
    int still_for = 0;  // looks in a row that found the screen unchanged
    for (;;) {
      shot = x.pixels(window);
      if (shot.width == 0) break;
      const Verdict now = judge(shot, grid, target, kind, masks);
      if (now.matched >= result.verdict.matched) result.verdict = now;
      if (now.matched == now.judged) {
        result.reached = true;
        break;
      }
      // A terminal that draws a few cells its own way: the screen has stopped
      // changing for a second (a terminal may pause mid-frame) and looks more
      // like this held screen than the one before.
      still_for = before.pixels == shot.pixels ? still_for + 1 : 0;
      const bool still = still_for >= 7;
      const bool past_previous = i == 0 || detail::same_look(model[i - 1].screen, target.screen) ||
                                 judge(shot, grid, model[i - 1], kind, masks).matched < now.matched;
      if (still && past_previous && now.matched * 10 >= now.judged * 9) {
        result.reached = true;
        break;
      }
      // Short pauses may come and go between two looks, several of them where
      // a look is slow (a sanitized build's): the first later screen that
      // stands in full, past none that waits for a key or stands long.
      for (std::size_t k = i; k + 1 < model.size() && !model[k].waits_for_key && model[k].length < shortest_caught;
           ++k) {
        const Verdict later = judge(shot, grid, model[k + 1], kind, masks);
        if (later.matched == later.judged) {
          passed_to = k + 1;
          break;
        }
      }
      if (passed_to) {
        result.passed_by = true;
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      before = shot;
      std::this_thread::sleep_for(150ms);
    }
    results.push_back(result);
    if (result.verdict.matched < result.verdict.judged && !result.passed_by)
      write_ppm(shot, dump_unreached.substr(0, dump_unreached.size() - 4) + "-" + std::to_string(i) + ".ppm");
    if (!result.reached && !result.passed_by) {
      write_ppm(shot, dump_unreached);
      break;
    }
    if (target.waits_for_key) typed(target.key);
    // The short screens between, passed by as this one was.
    for (std::size_t k = i + 1; passed_to && k < passed_to; ++k)
      results.push_back({model[k].label, {}, false, true});
    if (passed_to) i = passed_to - 1;
  }
  return results;
}

}  // namespace zepmorl::testing
