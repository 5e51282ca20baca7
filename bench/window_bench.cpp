// The window program's figures on a virtual X server: CPU over the whole show
// and during the closing's wait, the time from start to the title card on
// screen, and peak RSS. It prints figures and never fails on a goal.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/child.hpp"
#include "harness/frame_poll.hpp"
#include "harness/proc.hpp"
#include "os/local_time.hpp"
#include "harness/window_frames.hpp"
#include "harness/xvfb.hpp"
#include "window/window_device.hpp"

namespace zepmorl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures the window program from outside by playing a whole show on a virtual X server. run
// releases the parked program, finds its window, and types the keys a visitor would, moving on as
// the window's pixels match expected screens or a wait runs out. The expected images come from
// played, which runs the same show with the same keys, and looks_of, which renders a screen at the
// window's size. CPU time and peak memory come from reaping the child, and the closing wait is
// sampled while it still runs. A missed goal is only printed; status 1 means the program could not
// be released or no window appeared.
constexpr int screen_width = 1280, screen_height = 1024;  // the window opens at 2 x 640 x 480
// Against the 0.2 % goal, 3 s of waiting leaves room for 6 ms of CPU.
constexpr auto closing_sample = 3s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_of(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

using testing::PlayedShow;

// These keys must stay the same as those run sends: the name, Return, the month, Return and a
// space. Otherwise the expected screens differ from the real ones.
PlayedShow played(std::chrono::nanoseconds time_of_day) { return testing::played_show("pa3xyz\rJan\r ", time_of_day); }

std::vector<Image> looks_of(const Screen& screen, int width, int height) { return testing::looks_of({screen}, width, height); }

// Forked first, while the benchmark is small; released with the display to draw on.
std::unique_ptr<harness::ParkedProgram> park_program() {
  return std::make_unique<harness::ParkedProgram>(ZEPMORL_WINDOW_BINARY, [](const std::string& display) {
    // Only stdin and stdout go to /dev/null; stderr stays as inherited.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  });
}

// The result is empty when no look was matched, so callers test it before use.
std::optional<harness::Seen> wait_for(testing::XClient& x, Window window, const std::vector<Image>& looks,
                                      Clock::duration bound, Clock::duration every, Clock::time_point not_before) {
  return harness::poll_until_shown([&] { return x.pixels(window); }, looks, bound, every, not_before).seen;
}

struct Goals {
  struct Row {
    std::string figure, measured, goal;
    // Empty for a figure without a goal, which prints neither met nor MISSED.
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

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string format(const char* f, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, f, v);
  return buffer;
}

int run() {
  const auto program = park_program();
  if (!testing::Xvfb::available()) {
    std::printf("WINDOW: not measured, Xvfb is missing (Debian package xvfb)\n");
    return 0;
  }
  testing::Xvfb server(std::to_string(screen_width) + "x" + std::to_string(screen_height));
  testing::XClient x(server.display());
  const int scale = first_scale(screen_width, screen_height);
  // The expected images must have the window's own size to match its pixels: a scale of 2 gives
  // 1280 x 960.
  const int width = 640 * scale, height = 480 * scale;
  // Noon serves for the title card and the first prompt; the closing screens, which depend on the
  // clock, are rendered again below for the real time.
  const PlayedShow show = played(12h);
  const auto card = looks_of(show.at_pauses.front(), width, height);
  const auto prompt = looks_of(show.at_waits[0], width, height);

  // Read before the release, so the start-up figures include the exec itself.
  const auto started = Clock::now();
  if (!program->release(server.display())) return 1;
  const auto window = x.find(window_title, 5s);
  if (!window) {
    std::printf("WINDOW: no window appeared\n");
    return 1;
  }
  const auto window_at = Clock::now();
  // Polls without a pause, since the gap between two looks limits how closely the card's
  // appearance can be timed.
  const auto card_shown = wait_for(x, *window, card, 2s, 0ms, started);
  // Read while the program is alive; its status entry is gone once it has been reaped.
  const int threads = static_cast<int>(harness::status_number(program->pid(), "Threads"));
  x.focus(*window);
  const auto prompt_shown = wait_for(x, *window, prompt, 10s, 20ms, Clock::now());
  x.type("pa3xyz");
  x.press("Return");
  x.type("Jan");
  // Read before Return is sent, so the painted time cannot be earlier than this.
  const auto before = local_time_of_day();
  x.press("Return");
  std::vector<Image> closing;
  // One second of margin before and a few after: if Return is sent at 10:15:30.7, the looks cover
  // 10:15:29 to 10:15:33.
  const auto first_second = std::chrono::floor<std::chrono::seconds>(before) - 1s;
  // The terminal screen shows the time of day it is painted at, right after that Enter;
  // the closing waits for the last key.
  for (auto t = first_second; t <= first_second + 4s; t += 1s)
    for (Image& look : looks_of(played(t).at_waits.back(), width, height)) closing.push_back(std::move(look));
  // The bound is long because the rest of the show plays before the closing screen appears.
  const auto closing_shown = wait_for(x, *window, closing, 60s, 100ms, Clock::now());

  // The sample lies wholly inside the closing wait: it starts after the wait for that screen and
  // ends before the key that leaves it.
  const long long cpu_before = harness::on_cpu_ns(program->pid());
  const auto sample_start = Clock::now();
  std::this_thread::sleep_for(closing_sample);
  const long long cpu_after = harness::on_cpu_ns(program->pid());
  const auto sample_end = Clock::now();
  x.press("space");
  // The first key brings the credit line, the second dismisses it.
  std::this_thread::sleep_for(200ms);
  x.press("space");

  const harness::Reaped reaped = harness::reap_within(program->pid(), 10s);
  const int status = reaped.status;
  const rusage& usage = reaped.usage;
  const auto ended = reaped.at;

  std::printf("WINDOW (zepmorl-window on Xvfb, a %d x %d screen, the window %d x %d; SDL_AUDIODRIVER=dummy)\n",
              screen_width, screen_height, width, height);
  const double cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  const double wall_ms = ms(ended - started);
  // CPU time is summed over all threads, so 50 ms over 10 s of wall time is 0.5 %.
  const double share = 100 * cpu_ms / wall_ms;
  std::printf("  whole show: %.1f ms user + %.1f ms sys = %.1f ms over %.2f s wall = %.4f %% (%d threads)\n",
              ms_of(usage.ru_utime), ms_of(usage.ru_stime), cpu_ms, wall_ms / 1e3, share, threads);
  std::printf("    (rusage from wait4; wall from the exec request until reaped, the prompts and the closing wait included)\n");
  const double wait_ms = ms(sample_end - sample_start);
  // Nanoseconds are brought to milliseconds first: 3,000,000 ns over 3000 ms is 0.1 %.
  const double wait_share = cpu_before < 0 ? -1 : 100 * static_cast<double>(cpu_after - cpu_before) / 1e6 / wait_ms;
  std::printf("  closing wait: %.3f s, %lld ns on CPU = %.4f %% (schedstat of every thread)\n", wait_ms / 1e3,
              cpu_after - cpu_before, wait_share);
  if (card_shown)
    std::printf("  title card on screen: after %.1f ms, by %.1f ms from the exec request (window mapped by %.1f ms)\n",
                ms(card_shown->earliest - started), ms(card_shown->latest - started), ms(window_at - started));
  if (!prompt_shown || !closing_shown) std::printf("  (a screen was not seen: the prompt or the closing)\n");
  // Linux gives ru_maxrss in KiB, so 20480 prints as 20 MiB.
  const double rss_mib = static_cast<double>(usage.ru_maxrss) / 1024;
  std::printf("  peak RSS %.2f MiB (ru_maxrss from wait4); exit %s %d\n\n", rss_mib,
              WIFEXITED(status) ? "status" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));

  Goals goals;
  goals.rows.push_back({"window: CPU / wall, whole show", format("%.4f %%", share), "< 1 %", share < 1});
  goals.rows.push_back({"window: CPU / wall, closing wait", format("%.4f %%", wait_share), "< 0.2 %", wait_share < 0.2});
  if (card_shown) {
    // Judged by the latest moment the card can have appeared, so the polling gap counts against
    // the goal.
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
