// The window program's figures on a virtual X server: CPU over the whole show
// and during the closing's wait, the time from start to the title card on
// screen, and peak RSS. It prints figures and never fails on a goal.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"
#include "os/local_time.hpp"
#include "support/window_frames.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"
#include "show/show.hpp"
#include "support/xvfb.hpp"
#include "window/window_device.hpp"

namespace zepmorl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int screen_width = 1280, screen_height = 1024;  // the window opens at 2 x 640 x 480
constexpr auto closing_sample = 3s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_of(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

using testing::PlayedShow;

PlayedShow played(std::chrono::nanoseconds time_of_day) { return testing::played_show("pa3xyz\rJan\r ", time_of_day); }

std::vector<Image> looks_of(const Screen& screen, int width, int height) { return testing::looks_of({screen}, width, height); }

// Forked first, while the benchmark is small, and parked until told to exec:
// Linux folds what a child held before exec into its ru_maxrss.
struct Parked {
  pid_t pid = -1;
  int go = -1;
};

Parked park_program() {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) std::exit(1);
  Parked parked;
  parked.pid = fork();
  if (parked.pid == 0) {
    close(go[1]);
    char display[64] = {};
    if (::read(go[0], display, sizeof display - 1) <= 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    setenv("DISPLAY", display, 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    execl(ZEPMORL_WINDOW_BINARY, "zepmorl-window", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  parked.go = go[1];
  return parked;
}

// On-CPU nanoseconds of every thread of a process, from schedstat.
long long on_cpu_ns(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  long long total = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

struct Shown {
  Clock::time_point earliest, latest;
};

std::optional<Shown> wait_for(testing::XClient& x, Window window, const std::vector<Image>& looks, Clock::duration bound,
                              Clock::duration every, Clock::time_point not_before) {
  const auto until = Clock::now() + bound;
  auto before = not_before;
  do {
    const auto read_at = Clock::now();
    const Image shown = x.pixels(window);
    for (const Image& look : looks)
      if (shown.pixels == look.pixels) return Shown{before, Clock::now()};
    before = read_at;
    std::this_thread::sleep_for(every);
  } while (Clock::now() < until);
  return std::nullopt;
}

struct Goals {
  struct Row {
    std::string figure, measured, goal;
    std::optional<bool> met;
  };
  std::vector<Row> rows;
  void print() const {
    std::printf("GOALS (window)\n  %-40s %-22s %-12s\n", "figure", "measured", "goal");
    for (const Row& r : rows)
      std::printf("  %-40s %-22s %-12s %s\n", r.figure.c_str(), r.measured.c_str(), r.goal.c_str(),
                  !r.met ? "" : *r.met ? "met" : "MISSED");
  }
};

std::string format(const char* f, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, f, v);
  return buffer;
}

int run() {
  Parked program = park_program();
  if (!testing::Xvfb::available()) {
    std::printf("WINDOW: not measured, Xvfb is missing (Debian package xvfb)\n");
    kill(program.pid, SIGKILL);
    waitpid(program.pid, nullptr, 0);
    return 0;
  }
  testing::Xvfb server(std::to_string(screen_width) + "x" + std::to_string(screen_height));
  testing::XClient x(server.display());
  const int scale = first_scale(screen_width, screen_height);
  const int width = 640 * scale, height = 480 * scale;
  const PlayedShow show = played(12h);
  const auto card = looks_of(show.at_pauses.front(), width, height);
  const auto prompt = looks_of(show.at_waits[0], width, height);

  const auto started = Clock::now();
  if (::write(program.go, server.display().c_str(), server.display().size()) < 0) return 1;
  close(program.go);
  const auto window = x.find(window_title, 5s);
  if (!window) {
    std::printf("WINDOW: no window appeared\n");
    return 1;
  }
  const auto window_at = Clock::now();
  const auto card_shown = wait_for(x, *window, card, 2s, 0ms, started);
  const int threads = thread_count(program.pid);
  x.focus(*window);
  const auto prompt_shown = wait_for(x, *window, prompt, 10s, 20ms, Clock::now());
  x.type("pa3xyz");
  x.press("Return");
  x.type("Jan");
  const auto before = local_time_of_day();
  x.press("Return");
  std::vector<Image> closing;
  const auto first_second = std::chrono::floor<std::chrono::seconds>(before) - 1s;
  // The terminal screen shows the time of day it is painted at, right after that Enter.
  for (auto t = first_second; t <= first_second + 4s; t += 1s)
    for (Image& look : looks_of(played(t).at_waits[11], width, height)) closing.push_back(std::move(look));
  const auto closing_shown = wait_for(x, *window, closing, 60s, 100ms, Clock::now());

  const long long cpu_before = on_cpu_ns(program.pid);
  const auto sample_start = Clock::now();
  std::this_thread::sleep_for(closing_sample);
  const long long cpu_after = on_cpu_ns(program.pid);
  const auto sample_end = Clock::now();
  x.press("space");
  // The first key brings the credit line, the second dismisses it.
  std::this_thread::sleep_for(200ms);
  x.press("space");

  int status = 0;
  rusage usage{};
  const auto reap_by = Clock::now() + 10s;
  while (wait4(program.pid, &status, WNOHANG, &usage) == 0) {
    if (Clock::now() > reap_by) {
      kill(program.pid, SIGKILL);
      wait4(program.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  const auto ended = Clock::now();

  std::printf("WINDOW (zepmorl-window on Xvfb, a %d x %d screen, the window %d x %d; SDL_AUDIODRIVER=dummy)\n",
              screen_width, screen_height, width, height);
  const double cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  const double wall_ms = ms(ended - started);
  const double share = 100 * cpu_ms / wall_ms;
  std::printf("  whole show: %.1f ms user + %.1f ms sys = %.1f ms over %.2f s wall = %.4f %% (%d threads)\n",
              ms_of(usage.ru_utime), ms_of(usage.ru_stime), cpu_ms, wall_ms / 1e3, share, threads);
  std::printf("    (rusage from wait4; wall from the exec request until reaped, the prompts and the closing wait included)\n");
  const double wait_ms = ms(sample_end - sample_start);
  const double wait_share = cpu_before < 0 ? -1 : 100 * static_cast<double>(cpu_after - cpu_before) / 1e6 / wait_ms;
  std::printf("  closing wait: %.3f s, %lld ns on CPU = %.4f %% (schedstat of every thread)\n", wait_ms / 1e3,
              cpu_after - cpu_before, wait_share);
  if (card_shown)
    std::printf("  title card on screen: after %.1f ms, by %.1f ms from the exec request (window mapped by %.1f ms)\n",
                ms(card_shown->earliest - started), ms(card_shown->latest - started), ms(window_at - started));
  if (!prompt_shown || !closing_shown) std::printf("  (a screen was not seen: the prompt or the closing)\n");
  const double rss_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  std::printf("  peak RSS %.2f MiB (ru_maxrss from wait4); exit %s %d\n\n", rss_mib,
              WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));

  Goals goals;
  goals.rows.push_back({"window: CPU / wall, whole show", format("%.4f %%", share), "< 1 %", share < 1});
  goals.rows.push_back({"window: CPU / wall, closing wait", format("%.4f %%", wait_share), "< 0.2 %", wait_share < 0.2});
  if (card_shown) {
    const double card_ms = ms(card_shown->latest - started);
    goals.rows.push_back({"window: title card on screen after start", format("%.1f ms", card_ms), "< 150 ms", card_ms < 150});
  } else {
    goals.rows.push_back({"window: title card on screen after start", "not seen", "< 150 ms", false});
  }
  goals.rows.push_back({"window: peak RSS", format("%.2f MiB", rss_mib), "", std::nullopt});
  goals.print();
  return 0;
}

}  // namespace
}  // namespace zepmorl

int main() { return zepmorl::run(); }
