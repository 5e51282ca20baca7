// Plays the whole show on pseudo-terminals and prints what it measured. It
// never judges a figure; it fails only when a measurement could not be made.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/drive.hpp"
#include "bench/model.hpp"
#include "bench/ncurses_writer.hpp"
#include "bench/pty.hpp"
#include "bench/timed_show.hpp"
#include "harness/child.hpp"
#include "harness/show_texts.hpp"
#include "terminal/renderer.hpp"
#include "terminal/terminal.hpp"
#include "console/pause.hpp"

namespace zepmorl::bench {
namespace {

// The recorded show gets these keys, and the real runs get the same ones by way of the plan made
// from that record.
constexpr std::string_view typed_keys = harness::answers_and_key;
constexpr auto closing_sample = std::chrono::seconds(3);
// A program that has not ended this long after its last key is killed.
constexpr auto reap_bound = std::chrono::seconds(10);
constexpr TerminalSize terminal_size{Screen::rows, Screen::columns};
// A total that no output reaches, so waiting for it just spends the time given.
constexpr std::size_t everything = std::numeric_limits<std::size_t>::max();
const std::vector<std::string> ncurses_terms = {"xterm-direct", "xterm-256color"};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Seconds and microseconds joined in ms: 1 s and 250,000 us give 1250.
double ms_of(timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }
// Nothing to divide by gives NaN, which is neither < nor <= any goal, so such a goal reads MISSED.
double ratio(std::size_t a, std::size_t b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : std::nan(""); }
std::string ratio_text(std::size_t a, std::size_t b) {
  if (b == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ratio(a, b));
  return text;
}

// Status 2 is also what main gives for bad arguments and for exceptions, so a caller sees one code
// whenever no report could be made.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "zepmorl_bench: %s\n", why.c_str());
  std::exit(2);
}

std::string key_name(Key key) {
  if (key.ch == '\r') return "Enter";
  if (key.ch == ' ') return "Space";
  return std::string("'") + static_cast<char>(key.ch) + "'";
}

// As a shell reports it: a program ended by signal 9 gives 128 + 9 = 137. The callers want 0, so a
// killed program counts as a failure.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The program parked on its pseudo-terminal, forked while the benchmark is small.
struct ParkedChild {
  PtyPair pty;
  std::unique_ptr<harness::ParkedProgram> program;
  pid_t pid() const { return program->pid(); }
};

ParkedChild park_program(const char* binary) {
  ParkedChild child;
  child.pty = open_pty(Screen::rows, Screen::columns);
  // The hook gets its own copy of the two descriptors, so it does not depend on child, which is
  // returned from here.
  const PtyPair pty = child.pty;
  child.program = std::make_unique<harness::ParkedProgram>(binary, [pty](const std::string&) { attach_to_slave(pty); });
  // The slave is the program's now. If this process held it open too, the master would see no end
  // of output when the program exits, and drive waits for that end.
  close(child.pty.slave);
  return child;
}

// What the real terminal device sends when it takes the terminal and when it gives it back.
struct Wrapping {
  std::string enter, leave;
};

// Finds the device's own bytes by watching a real Terminal come and go on a fresh pair: what it
// sends at first is enter, what its destructor adds is leave. make_plan needs both lengths to
// place the frames between them.
Wrapping measure_wrapping() {
  const PtyPair pty = open_pty(Screen::rows, Screen::columns);
  PtyOutput out(pty.master);
  Wrapping wrapping;
  {
    Terminal terminal(pty.slave, pty.slave);
    out.wait_for_total(1, Clock::now() + std::chrono::seconds(2));
    // Another 100 ms for the rest after the first byte. How many bytes will come is the very thing
    // to be found, so only time can end this wait.
    out.wait_for_total(everything, Clock::now() + std::chrono::milliseconds(100));
    wrapping.enter = out.bytes();
  }
  out.wait_for_total(everything, Clock::now() + std::chrono::milliseconds(100));
  // out holds the bytes from the start on, so the part already known as enter is cut off.
  wrapping.leave = out.bytes().substr(wrapping.enter.size());
  close(pty.slave);
  close(pty.master);
  return wrapping;
}

// closing_start and closing_end enclose the quiet wait before the last key, and print_cpu takes
// their differences. usage and status come from the reaping and cover the program's whole life.
struct ProgramRun {
  Clock::time_point started, ended;
  DriveTimes times;
  std::string output;
  ProcSample closing_start, closing_end;
  rusage usage{};
  int status = -1;
};

// Lets the parked program go, plays the plan into it and reaps it. The clock is read just before
// the release, so the program's start-up is part of the times print_latency gives.
ProgramRun run_program(ParkedChild& child, const Plan& plan) {
  ProgramRun run;
  PtyOutput out(child.pty.master);
  run.started = Clock::now();
  if (!child.program->release()) fail("could not start the program");
  // drive calls this once the last wait is reached and before it stamps and sends the last key, so
  // the three seconds spent here do not enter that key's timing. Between the two samples the
  // program has only its key to wait for.
  run.times = drive(out, child.pty.master, plan, [&] {
    run.closing_start = sample_process(child.pid());
    out.wait_for_total(everything, Clock::now() + closing_sample);
    run.closing_end = sample_process(child.pid());
  });
  const harness::Reaped reaped = harness::reap_within(child.pid(), reap_bound);
  run.status = exit_code(reaped.status);
  run.usage = reaped.usage;
  run.ended = reaped.at;
  run.output = out.bytes();
  close(child.pty.master);
  return run;
}

struct TimedRun {
  std::vector<PauseTiming> pauses;
  DriveTimes times;
  int status = -1;
};

// Plays the show in a forked child and brings its pause timings back through a pipe. They travel
// as raw bytes, which works because both sides are the same program with the same layout;
// PauseTiming must stay free of pointers and owning members.
TimedRun run_timed(const Plan& plan) {
  TimedRun run;
  const PtyPair pty = open_pty(Screen::rows, Screen::columns);
  int results[2];
  if (pipe2(results, O_CLOEXEC) != 0) fail("pipe");
  // Text still in stdio's buffers would be copied into the child and might be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(results[0]);
    attach_to_slave(pty);
    std::vector<PauseTiming> pauses;
    const int status = run_timed_show(pauses);
    const auto* data = reinterpret_cast<const char*>(pauses.data());
    // write may take only part of the bytes, so the loop goes on from where it stopped. An error
    // ends it, and the parent then gets fewer pauses.
    for (std::size_t left = pauses.size() * sizeof(PauseTiming); left > 0;) {
      const ssize_t n = ::write(results[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // Not exit: the child is a copy of the benchmark and must not run the exit handlers or flush
    // the buffers it inherited.
    _exit(status);
  }
  // With a writing end still open here, the read loop below would never come to an end of file.
  close(results[1]);
  close(pty.slave);
  PtyOutput out(pty.master);
  run.times = drive(out, pty.master, plan, [] {});
  // The child is reaped before the pipe is read, so its timings have to fit in the pipe's buffer,
  // 64 KiB by default on Linux. With more, its write would block and it could not exit.
  run.status = exit_code(harness::reap_within(pid, reap_bound).status);
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  // Whole records only: the division drops a remainder shorter than one PauseTiming.
  run.pauses.resize(bytes.size() / sizeof(PauseTiming));
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(run.pauses.size() * sizeof(PauseTiming)),
            reinterpret_cast<char*>(run.pauses.data()));
  close(results[0]);
  close(pty.master);
  return run;
}

// "what came before -> what follows", for each frame.
std::vector<std::string> frame_labels(const ShowRecord& record) {
  std::vector<std::string> labels(record.frames.size());
  std::string before = "start";
  int pauses = 0;
  // The frame whose label still lacks its second half; -1 when there is none.
  int pending = -1;
  // Completes the open label with the first event that ends the frame and then forgets the frame,
  // so later events add nothing to it. A frame between the first pause and a key wait reads "pause
  // 1 -> key wait".
  const auto follow = [&](const std::string& what) {
    if (pending >= 0) labels[static_cast<std::size_t>(pending)] += " -> " + what;
    pending = -1;
  };
  for (const DeviceCall& call : record.calls) {
    switch (call.kind) {
      case DeviceCall::Kind::present:
        follow("next frame");
        labels[static_cast<std::size_t>(call.frame)] = before;
        pending = call.frame;
        break;
      case DeviceCall::Kind::beep:
        // A bell leaves the frame standing, so it does not complete the label; it only names what
        // the next frame comes after, unless a pause or a key wait follows first.
        before = "bell";
        break;
      case DeviceCall::Kind::pause:
        // Counted from 1, like the rows of print_pauses.
        follow("pause " + std::to_string(++pauses));
        before = "pause " + std::to_string(pauses);
        break;
      case DeviceCall::Kind::key_wait:
        follow("key wait");
        before = key_name(call.keys.front());
        break;
    }
  }
  follow("end");
  return labels;
}

// The requested lengths of the pauses between two key waits (by their order, from 0; -1: the start).
std::chrono::nanoseconds pauses_between(const ShowRecord& record, int after_key, int before_key) {
  std::chrono::nanoseconds sum{};
  int keys_seen = 0;
  for (const DeviceCall& call : record.calls) {
    if (call.kind == DeviceCall::Kind::key_wait) ++keys_seen;
    // After the wait for key k, keys_seen is k + 1, so the first bound begins behind that wait and
    // the second stops at the other one. From key 2 to key 3 the pauses with keys_seen 3 count;
    // from -1 to 0 those with 0.
    if (call.kind == DeviceCall::Kind::pause && keys_seen > after_key && keys_seen <= before_key) sum += call.requested;
  }
  return sum;
}

// Without a bell in the record this is the sum over the whole show; print_pauses asks only when
// the plan has one.
std::chrono::nanoseconds pauses_before_first_bell(const ShowRecord& record) {
  std::chrono::nanoseconds sum{};
  for (const DeviceCall& call : record.calls) {
    if (call.kind == DeviceCall::Kind::beep) break;
    if (call.kind == DeviceCall::Kind::pause) sum += call.requested;
  }
  return sum;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 4, 9 give
// 3.
double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string today() {
  const std::time_t t = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", std::localtime(&t));
  return text;
}

// A path that cannot be opened is passed over: the dump is an extra, and no figure depends on it.
void write_file(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Every byte stream the figures come from, for a look at what was sent.
void dump(const std::string& dir, const std::vector<std::string>& rendered, const NcursesBytes& curses,
          const std::string& program_output) {
  // The result is left aside, as the folder may exist already; its parent has to be there.
  mkdir(dir.c_str(), 0777);
  char name[32];
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    // Numbered from 1, to match the frame column of print_bytes.
    std::snprintf(name, sizeof name, "/frame-%02zu", i + 1);
    write_file(dir + name + ".ours", rendered[i]);
    // ncurses may have given fewer frames than the show has.
    if (i < curses.frames.size()) write_file(dir + name + ".ncurses", curses.frames[i]);
  }
  write_file(dir + "/ncurses-setup", curses.setup);
  write_file(dir + "/ncurses-teardown", curses.teardown);
  write_file(dir + "/program-output", program_output);
}

// What the runs gave; the report is made from this alone.
struct Measured {
  const char* binary = nullptr;
  ShowRecord record;
  std::vector<std::string> rendered;  // our renderer's bytes for each frame
  Wrapping wrapping;
  Plan plan;
  std::string expected;  // what the real program should send, from the above
  ProgramRun program;
  TimedRun timed;
  NcursesBytes curses;
  // False when ncurses failed or gave another number of frames. Check it before indexing
  // curses.frames with a frame of the record.
  bool have_curses = false;
};

// The goals table, filled in by the sections as they print their figures.
class Goals {
 public:
  // The caller works out met, and the goal text is only printed. Change the two together, or the
  // table will name one limit and judge by another.
  void add(std::string figure, std::string measured, std::string goal, bool met) {
    rows_.push_back({std::move(figure), std::move(measured), std::move(goal), met});
  }
  void print() const {
    std::printf("GOALS\n");
    std::printf("  %-40s %-22s %-13s %s\n", "figure", "measured", "goal", "");
    for (const Row& row : rows_)
      std::printf("  %-40s %-22s %-13s %s\n", row.figure.c_str(), row.measured.c_str(), row.goal.c_str(),
                  row.met ? "met" : "MISSED");
  }

 private:
  struct Row {
    std::string figure, measured, goal;
    bool met;
  };
  std::vector<Row> rows_;
};

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  // Longer results are cut to 127 characters. The arguments go straight to snprintf, so they must
  // be plain numbers or C strings, not std::string.
  char text[128];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

void print_bytes(const Measured& m, Goals& goals) {
  const std::vector<std::string> labels = frame_labels(m.record);
  std::printf("BYTES PER FRAME (frames that send bytes; B = bytes)\n");
  std::printf("%5s  %-26s %7s %8s %8s %8s %8s %8s\n", "frame", "after -> until", "changed", "lower", "ours",
              "ncurses", "ours /", "ours /");
  std::printf("%5s  %-26s %7s %8s %8s %8s %8s %8s\n", "", "", "cells", "bound B", "B", "B", "lower", "ncurses");
  std::size_t total_lower = 0, total_ours = 0, total_curses = 0, silent = 0;
  for (std::size_t i = 0; i < m.record.frames.size(); ++i) {
    // Null for the first frame, which has none before it to compare with.
    const Change change = change_between(i ? &m.record.frames[i - 1] : nullptr, m.record.frames[i]);
    const std::size_t ours = m.rendered[i].size();
    const std::size_t theirs = m.have_curses ? m.curses.frames[i].size() : 0;
    total_lower += change.glyph_bytes;
    total_ours += ours;
    total_curses += theirs;
    // Left out of the table only when neither writer sent a byte and no cell changed; a frame on
    // which just one of them was silent is still shown.
    if (ours == 0 && theirs == 0 && change.cells == 0) {
      ++silent;
      continue;
    }
    // The strings made here live until the end of the whole statement, so their c_str() holds for
    // the call.
    std::printf("%5zu  %-26s %7d %8zu %8zu %8s %8s %8s\n", i + 1, labels[i].c_str(), change.cells, change.glyph_bytes,
                ours, m.have_curses ? std::to_string(theirs).c_str() : "n/a",
                ratio_text(ours, change.glyph_bytes).c_str(), m.have_curses ? ratio_text(ours, theirs).c_str() : "n/a");
  }
  const std::string all = std::to_string(m.record.frames.size()) + " frames, " + std::to_string(silent) + " silent";
  std::printf("%5s  %-26s %7s %8zu %8zu %8s %8s %8s\n\n", "all", all.c_str(), "", total_lower, total_ours,
              m.have_curses ? std::to_string(total_curses).c_str() : "n/a", ratio_text(total_ours, total_lower).c_str(),
              m.have_curses ? ratio_text(total_ours, total_curses).c_str() : "n/a");

  std::printf("ours: frames drawn by terminal/renderer from the Screen at each present of the show played in-process;\n"
              "  besides them the terminal device sends %zu B on taking the terminal, %zu B on giving it back and\n"
              "  %zu bells of 1 B.\n",
              m.wrapping.enter.size(), m.wrapping.leave.size(), m.plan.bells.size());
  std::printf("lower bound: the UTF-8 bytes of the glyphs of the cells that look different from the frame before\n"
              "  (a blank counts as one space; every cell of the first frame counts); erasing can beat it.\n");
  if (m.have_curses)
    std::printf("ncurses: %s, TERM=%s,\n  %s;\n"
                "  each frame's changed cells drawn with mvwadd_wchnstr, the cursor placed and shown or hidden,\n"
                "  wrefresh; the bytes read from the pty master. Its start-up sequences go out with frame 1;\n"
                "  newterm and the colour set-up send %zu B before it, endwin %zu B after the last.\n",
                m.curses.version.c_str(), m.curses.term.c_str(), m.curses.colors.c_str(), m.curses.setup.size(),
                m.curses.teardown.size());
  else
    std::printf("ncurses: no figures (%s)\n", m.curses.error.empty() ? "frame count differs" : m.curses.error.c_str());

  const std::string& got = m.program.output;
  std::size_t differing = 0;
  bool only_digits = true;
  for (std::size_t i = 0; i < std::min(m.expected.size(), got.size()); ++i)
    if (m.expected[i] != got[i]) {
      ++differing;
      only_digits &= std::isdigit(static_cast<unsigned char>(m.expected[i])) && std::isdigit(static_cast<unsigned char>(got[i]));
    }
  // The lengths are looked at first, because one byte more or less shifts what follows it, and a
  // count of differing places would then say little.
  const std::string sameness = got.size() != m.expected.size() ? "the totals differ"
                               : differing == 0                ? "byte for byte the same"
                               : std::to_string(differing) + (differing == 1 ? " byte differs" : " bytes differ") +
                                     (only_digits ? ", all digits: the clock on the terminal screen" : "");
  std::printf("real program: %zu B read from the pty master over the whole show; expected from the frames above\n"
              "  plus the device's own bytes: %zu B (%s).\n\n",
              got.size(), m.expected.size(), sameness.c_str());

  // Judged over the whole show and not frame by frame, so cheap frames can make up for a costly
  // one.
  const double to_lower = ratio(total_ours, total_lower);
  goals.add("bytes, whole show: ours / lower bound", format("%.3f", to_lower), "<= 1.5", to_lower <= 1.5);
  if (m.have_curses) {
    const double to_curses = ratio(total_ours, total_curses);
    goals.add("bytes, whole show: ours / ncurses", format("%.3f", to_curses), "<= 1", to_curses <= 1);
  }
}

void print_cpu(const Measured& m, Goals& goals) {
  const ProgramRun& p = m.program;
  const double cpu_ms = ms_of(p.usage.ru_utime) + ms_of(p.usage.ru_stime);
  const double wall_ms = ms(p.ended - p.started);
  // For scale: 12 ms of CPU in 24 s are 0.05 %.
  const double share = 100 * cpu_ms / wall_ms;
  const double wait_ms = ms(p.closing_end.at - p.closing_start.at);
  const long long ticks = p.closing_end.cpu_ticks - p.closing_start.cpu_ticks;
  // Without schedstat only clock ticks are left, 1/CLK_TCK s each.
  const bool precise = p.closing_start.on_cpu_ns >= 0 && p.closing_end.on_cpu_ns >= 0;
  // A negative on_cpu_ns marks a sample without that figure. The fallback multiplies before it
  // divides, to lose nothing in whole numbers: 2 ticks at 100 a second are 20,000,000 ns.
  const long long wait_cpu_ns = precise ? p.closing_end.on_cpu_ns - p.closing_start.on_cpu_ns
                                        : ticks * 1'000'000'000LL / sysconf(_SC_CLK_TCK);
  const double wait_share = 100 * static_cast<double>(wait_cpu_ns) / 1e6 / wait_ms;
  std::printf("CPU (real program)\n");
  std::printf("  whole show: %.1f ms user + %.1f ms sys = %.1f ms over %.2f s wall = %.4f %%\n", ms_of(p.usage.ru_utime),
              ms_of(p.usage.ru_stime), cpu_ms, wall_ms / 1e3, share);
  std::printf("    (rusage from wait4; wall from the exec request until the child was reaped, the prompts and\n"
              "    the %lld s closing wait included)\n",
              static_cast<long long>(closing_sample.count()));
  std::printf("  closing wait: %.3f s, %lld ns on CPU = %.4f %%, %lld clock ticks, %lld wake-ups\n", wait_ms / 1e3,
              wait_cpu_ns, wait_share, ticks, p.closing_end.switches - p.closing_start.switches);
  std::printf("    (%s, stat utime+stime and status context\n    switches, read before and after the wait)\n\n",
              precise ? "on CPU from /proc/<pid>/schedstat" : "no schedstat here: on CPU from clock ticks");
  goals.add("CPU / wall, whole show", format("%.4f %%", share), "< 1 %", share < 1);
  // "0.0 %" means what rounds to it: below 0.05 %, or 1.5 ms of CPU in a wait of 3 s. A single
  // clock tick at 100 a second is 10 ms, about 0.33 %, and already misses it.
  goals.add("CPU / wall, closing wait", format("%.4f %%", wait_share), "0.0 %", wait_share < 0.05);
}

void print_pauses(const Measured& m, Goals& goals) {
  const std::vector<PauseTiming>& pauses = m.timed.pauses;
  std::printf("PAUSES (the show on the real terminal device, in a child on a pty; a device wrapper reads the clock\n"
              "  where the console sets each deadline and where the device's sleep returns)\n");
  std::printf("%5s %9s %12s %12s %10s %8s  %s\n", "pause", "passes", "nominal ms", "measured ms", "error ms", "error",
              "within 1 % or 2 ms");
  double worst = 0, worst_share = 0;
  // Having no timings at all must not pass for a met goal.
  bool all_within = !pauses.empty();
  int over_2ms = 0;
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    // Whole passes only: the request is rounded down to a multiple of pass_duration before the
    // error is taken against it.
    const long long passes = pauses[i].requested / std::chrono::nanoseconds(pass_duration);
    const double nominal = ms(passes * std::chrono::nanoseconds(pass_duration));
    const double error = ms(pauses[i].measured) - nominal;
    const double share = 100 * error / nominal;
    // The larger allowance holds: 2 ms for pauses up to 200 ms and 1 % above that, so a pause of
    // 1000 ms may be 10 ms off.
    const bool within = std::abs(error) <= std::max(0.01 * nominal, 2.0);
    all_within &= within;
    over_2ms += std::abs(error) > 2.0;
    // Compared by size but kept with its sign, so the report shows whether the worst pause was too
    // long or too short.
    if (std::abs(error) > std::abs(worst)) worst = error, worst_share = share;
    std::printf("%5zu %9lld %12.3f %12.3f %+10.3f %+7.3f%%  %s\n", i + 1, passes, nominal, ms(pauses[i].measured),
                error, share, within ? "yes" : "NO");
  }
  std::printf("  worst error %+.3f ms (%+.3f %%); %d of %zu pauses off by more than 2 ms; pass_duration %lld us\n",
              worst, worst_share, over_2ms, pauses.size(), static_cast<long long>(pass_duration.count()));

  const auto& keys = m.program.times.keys;
  // Needs two keys, as the next to last is taken for the Enter after the name, and a bell, without
  // which drive leaves first_bell unset.
  if (keys.size() >= 2 && !m.plan.bells.empty()) {
    const std::size_t name_enter = keys.size() - 2;
    const double start_nominal = ms(pauses_before_first_bell(m.record));
    const double start_measured = ms(m.program.times.first_bell - m.program.times.first_frame);
    // The pauses from that Enter to the wait for the last key, the same span that sent and closing
    // measure.
    const double tail_nominal =
        ms(pauses_between(m.record, static_cast<int>(name_enter), static_cast<int>(keys.size()) - 1));
    const double tail_measured = ms(m.program.times.closing - keys[name_enter].sent);
    std::printf("  cross-check on the real program's output: title card to first bell %.1f ms for %.1f ms of\n"
                "    pauses; last Enter to the closing frame %.1f ms for %.1f ms of pauses\n",
                start_measured, start_nominal, tail_measured, tail_nominal);
  }
  std::printf("\n");
  goals.add("worst pause error", format("%+.3f ms (%+.3f %%)", worst, worst_share), "1 % or 2 ms", all_within);
}

void print_memory(const Measured& m, Goals& goals) {
  const ProgramRun& p = m.program;
  // Linux gives ru_maxrss in KiB: 3072 are 3 MiB.
  const double mib = static_cast<double>(p.usage.ru_maxrss) / 1024;
  std::printf("MEMORY (real program)\n");
  std::printf("  peak RSS %.2f MiB (ru_maxrss from wait4: %ld KiB); VmHWM at the closing wait: %s\n", mib,
              p.usage.ru_maxrss, p.closing_start.hwm_kib < 0 ? "n/a" : (std::to_string(p.closing_start.hwm_kib) + " KiB").c_str());
  std::printf("    (the child was forked before the benchmark grew: ru_maxrss counts what it held before exec too)\n\n");
  goals.add("peak RSS", format("%.2f MiB", mib), "< 4 MiB", mib < 4);
}

void print_latency(const Measured& m, Goals& goals) {
  const DriveTimes& t = m.program.times;
  const double first_byte = ms(t.first_byte - m.program.started);
  const double first_frame = ms(t.first_frame - m.program.started);
  std::printf("LATENCY (real program; arrival times on the pty master)\n");
  std::printf("  from the exec request: first byte %.3f ms; title card complete (all %zu B: the device's own\n"
              "    and frame 1) %.3f ms\n",
              first_byte, m.plan.first_frame_end, first_frame);
  std::printf("  from a key's write to the master until its answer is read:\n");
  std::printf("  %-7s %14s %18s\n", "key", "first byte ms", "frame complete ms");
  std::vector<double> echoes;
  for (std::size_t k = 0; k < t.keys.size(); ++k) {
    const KeyTiming& key = t.keys[k];
    const bool last = k + 1 == t.keys.size();
    // Enter brings up another screen and the last key the closing, so neither is the echo of a
    // character; only the other keys count for the 2 ms goal.
    const bool echo = key.key.ch != '\r' && !last;
    if (echo) echoes.push_back(ms(key.complete - key.sent));
    std::printf("  %-7s %14.3f %18.3f%s\n", key_name(key.key).c_str(), ms(key.first_byte - key.sent),
                ms(key.complete - key.sent),
                echo ? "" : last ? "  (the closing: clear, credit line)" : "  (line entered: the next screen)");
  }
  // Without echoes the NaN fails the comparison below, so the goal is not met by default.
  const double worst = echoes.empty() ? std::nan("") : *std::max_element(echoes.begin(), echoes.end());
  std::printf("  echo of a typed character, frame complete: median %.3f ms, worst %.3f ms\n\n", median(echoes), worst);
  goals.add("first frame after start", format("%.3f ms", first_frame), "<= 10 ms", first_frame <= 10);
  goals.add("echo of a key, worst", format("%.3f ms", worst), "<= 2 ms", worst <= 2);
}

int run(const char* binary, const char* dump_dir) {
  if (access(binary, X_OK) != 0) fail(std::string("cannot run ") + binary);
  // Has to come before record_show and the rendering: the child would otherwise start out with
  // their memory, and print_memory would report it as the program's peak.
  ParkedChild child = park_program(binary);

  Measured m;
  m.binary = binary;
  m.record = record_show(typed_keys);
  if (m.record.exit_status != 0) fail("the recorded show ended with status " + std::to_string(m.record.exit_status));
  // One renderer for the whole show, fed in order, because what it sends for a frame can depend on
  // the frames before.
  Renderer renderer;
  std::vector<std::size_t> sizes;
  for (const Screen& frame : m.record.frames) {
    std::string bytes;
    renderer.render(frame, terminal_size, bytes);
    // Taken before the move, after which the size of bytes can no longer be relied on.
    sizes.push_back(bytes.size());
    m.rendered.push_back(std::move(bytes));
  }
  m.wrapping = measure_wrapping();
  m.plan = make_plan(m.record, sizes, m.wrapping.enter.size(), m.wrapping.leave.size());
  // Put together in the order in which make_plan counts its offsets (enter, the frames and bells
  // as called, leave), so its length equals plan.total.
  m.expected = m.wrapping.enter;
  for (const DeviceCall& call : m.record.calls) {
    if (call.kind == DeviceCall::Kind::present) m.expected += m.rendered[static_cast<std::size_t>(call.frame)];
    if (call.kind == DeviceCall::Kind::beep) m.expected += '\a';
  }
  m.expected += m.wrapping.leave;

  // Progress goes to stderr, so stdout holds nothing but the report.
  std::fprintf(stderr, "zepmorl_bench: the real program on a pseudo-terminal (about 25 s)\n");
  // The two runs and the ncurses drawing follow one another, so they do not compete for the CPU
  // while times are taken.
  m.program = run_program(child, m.plan);
  if (m.program.status != 0) fail("the program ended with status " + std::to_string(m.program.status));
  std::fprintf(stderr, "zepmorl_bench: the show again, its pauses timed in the terminal device (about 22 s)\n");
  m.timed = run_timed(m.plan);
  if (m.timed.status != 0) fail("the timed show ended with status " + std::to_string(m.timed.status));
  std::fprintf(stderr, "zepmorl_bench: the frames drawn with ncurses\n");
  m.curses = draw_with_ncurses(m.record.frames, ncurses_terms);
  // The count matters as much as the error, since print_bytes indexes both lists with the same i.
  m.have_curses = m.curses.error.empty() && m.curses.frames.size() == m.record.frames.size();
  if (dump_dir) dump(dump_dir, m.rendered, m.curses, m.program.output);

  utsname host{};
  uname(&host);
  std::printf("zepmorl benchmark, %s, %s %s, %u CPUs\n", today().c_str(), host.sysname, host.release,
              std::thread::hardware_concurrency());
  std::printf("program: %s, on an %dx%d pseudo-terminal; keys: \"pa3xyz\" Enter \"Jan\" Enter Space\n\n", binary,
              Screen::columns, Screen::rows);
  Goals goals;
  print_bytes(m, goals);
  print_color_forms(m.record.frames);
  print_cpu(m, goals);
  print_pauses(m, goals);
  print_memory(m, goals);
  print_latency(m, goals);
  goals.print();
  // Only a note: the status stays 0, so whoever reads the figures has to look for it.
  if (!m.program.times.as_planned || !m.timed.times.as_planned)
    std::printf("\nnote: the %s did not send the byte counts the recorded show predicts; its key timings are suspect.\n",
                !m.program.times.as_planned ? "real program" : "timed show");
  return 0;
}

}  // namespace
}  // namespace zepmorl::bench

int main(int argc, char** argv) {
  const char* dump_dir = nullptr;
  const char* binary = nullptr;
  for (int i = 1; i < argc; ++i) {
    // As the last argument --dump has no folder behind it and ends at the usage text, as a second
    // path does.
    if (std::string_view(argv[i]) == "--dump" && i + 1 < argc) dump_dir = argv[++i];
    else if (argv[i][0] != '-' && !binary) binary = argv[i];
    else {
      std::fprintf(stderr, "usage: zepmorl_bench [--dump DIR] [PATH-TO-ZEPMORL]\n");
      return 2;
    }
  }
#ifdef ZEPMORL_BINARY
  // A path given on the command line wins over the one built in.
  if (!binary) binary = ZEPMORL_BINARY;
#endif
  if (!binary) {
    std::fprintf(stderr, "usage: zepmorl_bench [--dump DIR] PATH-TO-ZEPMORL\n");
    return 2;
  }
  // The program picks its colour form from these: pinned to the one the figures compare.
  setenv("TERM", "xterm-direct", 1);
  // Both have to be settled before run, since the processes it forks inherit the environment.
  unsetenv("COLORTERM");
  // fail leaves through std::exit and does not pass here; this turns exceptions into the same
  // status.
  try {
    return zepmorl::bench::run(binary, dump_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zepmorl_bench: %s\n", e.what());
    return 2;
  }
}
