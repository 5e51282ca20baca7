// The window program, zepmorl-window, run for real on a virtual X server: what
// its window shows is read back and held against the rasteriser's frames of the
// same show played in-process, and its ends are timed from outside.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"
#include "console/key_names.hpp"
#include "harness/frame_poll.hpp"
#include "harness/show_texts.hpp"
#include "harness/window_frames.hpp"
#include "harness/xvfb.hpp"
#include "os/local_time.hpp"
#include "pixels/raster.hpp"
#include "pixels/sharp_scale.hpp"
#include "show/show.hpp"
#include "window/bell.hpp"
#include "window/keys.hpp"
#include "window/window_device.hpp"
#include "window/x_errors.hpp"

namespace zepmorl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::XClient;
using testing::Xvfb;

// ---- The show in-process, and the frames the window must show for it.

using testing::PlayedShow;

using harness::answers_and_key;
constexpr std::size_t callsign_prompt_wait = 0;
constexpr std::size_t name_typed_wait = 10;  // the name prompt with "Jan" typed, before its Enter
constexpr std::size_t closing_wait = 11;

PlayedShow played_show(std::chrono::nanoseconds time_of_day = 12h) {
  PlayedShow show = testing::played_show(answers_and_key, time_of_day);
  EXPECT_EQ(show.status, 0);
  return show;
}

using testing::expected_frame;
using testing::looks_of;

// ---- The real program.

struct Ending {
  bool exited = false;
  int status = -1;
  int signal = 0;
};

class WindowProgram {
 public:
  // display: DISPLAY for it; nullopt leaves DISPLAY out of its environment.
  // audio: its environment's audio settings, SDL's dummy driver unless told.
  explicit WindowProgram(std::optional<std::string> display,
                         std::vector<std::string> audio = {"SDL_AUDIODRIVER=dummy"}) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      // D-Bus, which SDL starts, keeps a buffer to the end; under LeakSanitizer that is no fault of ours.
      std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                      "LSAN_OPTIONS=print_suppressions=0:suppressions=" ZEPMORL_LSAN_SUPPRESSIONS};
      env.insert(env.end(), audio.begin(), audio.end());
      if (display) env.push_back("DISPLAY=" + *display);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execle(ZEPMORL_WINDOW_BINARY, "zepmorl-window", static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
    close(err[1]);
    stderr_fd_ = err[0];
  }
  ~WindowProgram() {
    if (!ending_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stderr_fd_);
  }

  Clock::time_point started() const { return started_; }
  pid_t pid() const { return pid_; }

  // How it ended, if it did within this time.
  std::optional<Ending> ended_within(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ending_ = Ending{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                         WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        return ending_;
      }
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < until);
    return std::nullopt;
  }

  // Everything written to stderr; once it has ended.
  std::string error_output() {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(stderr_fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  Clock::time_point started_;
  std::optional<Ending> ending_;
};

class WindowShow : public ::testing::Test {
 protected:
  void start_server(const std::string& screen_size) {
    if (!Xvfb::available()) GTEST_FAIL() << "Xvfb is missing (Debian package xvfb; scripts/setup installs it)";
    server_ = std::make_unique<Xvfb>(screen_size);
    client_ = std::make_unique<XClient>(server_->display());
  }

  // Starts the program and waits for its window.
  void start_program(std::vector<std::string> audio = {"SDL_AUDIODRIVER=dummy"}) {
    program_ = std::make_unique<WindowProgram>(server_->display(), std::move(audio));
    const auto found = client_->find(window_title, 5s);
    ASSERT_TRUE(found) << "no window titled " << window_title << " appeared";
    window_ = *found;
    client_->focus(window_);
  }

  // Polls the window until it shows one of these looks; nullopt on timeout.
  // Without not_before, the frame is taken to be new since the call.
  std::optional<harness::Seen> wait_until_shown(const std::vector<Image>& looks, std::chrono::milliseconds bound,
                                                std::chrono::milliseconds every = 10ms,
                                                std::optional<Clock::time_point> not_before = std::nullopt) {
    const harness::Polled polled = harness::poll_until_shown([this] { return client_->pixels(window_); }, looks, bound,
                                                             every, not_before.value_or(Clock::now()));
    if (!polled.seen)
      ADD_FAILURE() << "the window never showed the expected frame; closest: " << polled.closest << " pixels differ";
    return polled.seen;
  }

  std::vector<Image> looks(const std::vector<Screen>& screens) {
    const auto size = client_->size_of(window_);
    return looks_of(screens, size.width, size.height);
  }

  // The program first, then the client and the server it drew on.
  void stop_all() {
    program_.reset();
    client_.reset();
    server_.reset();
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<XClient> client_;
  std::unique_ptr<WindowProgram> program_;
  ::Window window_ = 0;
};

// ---- Tests.

TEST_F(WindowShow, ShowsTheCardThePromptsAndTheConnectionPixelForPixelAsTheRasterDrawsThem) {
  start_server("640x480");
  start_program();
  // The largest whole multiple of 640 x 480 on a 640 x 480 display: the picture at its base size.
  const auto size = client_->size_of(window_);
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 480);

  const PlayedShow show = played_show();
  ASSERT_TRUE(wait_until_shown(looks({show.at_pauses.front()}), 1500ms)) << "the title card";
  ASSERT_TRUE(wait_until_shown(looks({show.at_waits[callsign_prompt_wait]}), 8s)) << "the callsign prompt";

  client_->type("pa3xyz");
  client_->press("Return");
  client_->type("Jan");
  ASSERT_TRUE(wait_until_shown(looks({show.at_waits[name_typed_wait]}), 3s)) << "the name typed at its prompt";

  // The terminal screen shows the time of day it is painted at, right after this Enter.
  const auto before = local_time_of_day();
  client_->press("Return");
  std::vector<Screen> closing_screens;
  const auto first_second = std::chrono::floor<std::chrono::seconds>(before) - 1s;
  for (auto t = first_second; t <= first_second + 4s; t += 1s) closing_screens.push_back(played_show(t).at_waits[closing_wait]);
  ASSERT_TRUE(wait_until_shown(looks(closing_screens), 40s, 50ms)) << "the final connection screen";

  client_->press("space");
  // The credit line stays up until it has been seen and dismissed.
  ASSERT_TRUE(wait_until_shown(looks({show.last}), 2s)) << "the credit line";
  EXPECT_FALSE(program_->ended_within(300ms)) << "the window went with the credit line unseen";
  client_->press("space");
  const auto ending = program_->ended_within(2s);
  ASSERT_TRUE(ending) << "still running after the key that dismisses the credit line";
  EXPECT_TRUE(ending->exited);
  EXPECT_EQ(ending->status, 0);
  EXPECT_EQ(program_->error_output(), "");
}

TEST_F(WindowShow, FullscreenToggledDuringThePauseOfTheCardLeavesItsDeadline) {
  start_server("1024x768");
  if (!testing::WindowManager::available()) GTEST_FAIL() << "evilwm is missing (Debian package evilwm; scripts/setup installs it)";
  const testing::WindowManager manager(server_->display());
  const PlayedShow show = played_show();
  const auto card = looks_of({show.at_pauses.front()}, 640, 480);
  const auto log = looks_of({show.at_pauses[1]}, 640, 480);
  start_program();
  const auto windowed = client_->size_of(window_);
  ASSERT_EQ(windowed.width, 640);
  const auto card_shown = wait_until_shown(card, 1500ms, 2ms, program_->started());
  ASSERT_TRUE(card_shown);

  client_->press("F11");
  std::this_thread::sleep_for(150ms);
  const auto full = client_->size_of(window_);
  EXPECT_EQ(full.width, 1024);
  EXPECT_EQ(full.height, 768);
  EXPECT_TRUE(wait_until_shown(looks({show.at_pauses.front()}), 300ms, 2ms)) << "the card in fullscreen";
  client_->press("Return", {"Alt_L"});
  std::this_thread::sleep_for(150ms);
  const auto back = client_->size_of(window_);
  EXPECT_EQ(back.width, windowed.width);
  EXPECT_EQ(back.height, windowed.height);

  // The start-up log's first lines come when the card's pause ends: 900000 passes of 2 us.
  const auto log_shown = wait_until_shown(log, 3s, 2ms);
  ASSERT_TRUE(log_shown);
  using std::chrono::duration_cast, std::chrono::milliseconds;
  const auto longest = duration_cast<milliseconds>(log_shown->latest - card_shown->earliest);
  const auto shortest = duration_cast<milliseconds>(log_shown->earliest - card_shown->latest);
  EXPECT_GE(longest, 1800ms) << "the card went early";
  // Late by more than a loaded machine explains: the toggles held the show up.
  EXPECT_LE(shortest, 2050ms) << "the card went late";
}

TEST_F(WindowShow, ResizedKeepsThePicture4To3CentredOnBlack) {
  start_server("1024x768");
  const PlayedShow show = played_show();
  const Screen& card = show.at_pauses.front();
  struct Size {
    int width, height;
  };
  // Wider than 4:3, then taller: black left and right, then above and below.
  const Size sizes[] = {{1000, 600}, {640, 700}};
  std::vector<std::vector<Image>> expected;
  for (const Size size : sizes) expected.push_back(looks_of({card}, size.width, size.height));
  start_program();
  ASSERT_TRUE(wait_until_shown(looks({card}), 1500ms, 2ms));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(std::to_string(sizes[i].width) + "x" + std::to_string(sizes[i].height));
    client_->resize(window_, sizes[i].width, sizes[i].height);
    EXPECT_TRUE(wait_until_shown(expected[i], 600ms, 2ms));
  }
}

struct CloseCase {
  const char* name;
  bool at_prompt;
};

TEST_F(WindowShow, ClosedEndsWithinASecondAsAHangUp) {
  for (const CloseCase c : {CloseCase{"during the card's pause", false}, CloseCase{"at the callsign prompt", true}}) {
    SCOPED_TRACE(c.name);
    start_server("640x480");
    start_program();
    const PlayedShow show = played_show();
    const Screen& awaited = c.at_prompt ? show.at_waits[callsign_prompt_wait] : show.at_pauses.front();
    ASSERT_TRUE(wait_until_shown(looks({awaited}), 8s));
    client_->close(window_);
    const auto ending = program_->ended_within(1s);
    ASSERT_TRUE(ending) << "still running 1 s after the window was closed";
    EXPECT_EQ(ending->signal, SIGHUP);
    EXPECT_EQ(program_->error_output(), "");
    stop_all();
  }
}

TEST_F(WindowShow, EndingSignalsEndItAtOnceDyingOfThem) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    start_server("640x480");
    start_program();
    std::this_thread::sleep_for(200ms);
    kill(program_->pid(), sig);
    const auto ending = program_->ended_within(1s);
    ASSERT_TRUE(ending) << "still running 1 s after the signal";
    EXPECT_FALSE(ending->exited);
    EXPECT_EQ(ending->signal, sig);
    EXPECT_EQ(program_->error_output(), "");
    stop_all();
  }
}

TEST_F(WindowShow, CtrlCAtAPromptBreaksAndEndsWith130AfterAKey) {
  start_server("640x480");
  start_program();
  const PlayedShow show = played_show();
  ASSERT_TRUE(wait_until_shown(looks({show.at_waits[callsign_prompt_wait]}), 8s));
  client_->press("c", {"Control_L"});
  client_->press("space");
  const auto ending = program_->ended_within(2s);
  ASSERT_TRUE(ending);
  EXPECT_TRUE(ending->exited);
  EXPECT_EQ(ending->status, 130);
}

// The prompts ring the bell. Where ALSA has no sound card (ALSA_CARD names
// none, whatever this machine has) the show plays on silent and says nothing,
// whichever way SDL comes to its audio driver.
TEST_F(WindowShow, BellWithoutASoundCardIsSilentAndSaysNothing) {
  const std::vector<std::vector<std::string>> audio_settings = {
      {"ALSA_CARD=zepmorl_no_such_card"},
      {"ALSA_CARD=zepmorl_no_such_card", "SDL_AUDIODRIVER=alsa"},
      {"ALSA_CARD=zepmorl_no_such_card", "SDL_AUDIODRIVER=dummy"},
  };
  for (const auto& audio : audio_settings) {
    SCOPED_TRACE(audio.back());
    start_server("640x480");
    start_program(audio);
    const PlayedShow show = played_show();
    ASSERT_TRUE(wait_until_shown(looks({show.at_waits[callsign_prompt_wait]}), 8s));
    // The bell rings as the prompt comes; the sound device is looked for then.
    std::this_thread::sleep_for(300ms);
    client_->press("c", {"Control_L"});
    client_->press("space");
    const auto ending = program_->ended_within(2s);
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->exited && ending->status == 130);
    EXPECT_EQ(program_->error_output(), "");
    stop_all();
  }
}

TEST(WindowWithoutDisplay, SaysSoInOneLineAndExits1) {
  for (const char* display : {static_cast<const char*>(nullptr), ":9753"}) {
    SCOPED_TRACE(display ? display : "DISPLAY unset");
    WindowProgram program(display ? std::optional<std::string>(display) : std::nullopt);
    const auto ending = program.ended_within(5s);
    ASSERT_TRUE(ending) << "still running without a display";
    EXPECT_TRUE(ending->exited);
    EXPECT_EQ(ending->status, 1);
    const std::string said = program.error_output();
    EXPECT_EQ(said.rfind("zepmorl-window: cannot open a window: ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.back(), '\n');
  }
}

// A request to a window already gone (SDL's wake-up for a window just closed)
// lets the program go on; any other refusal ends it in one line, status 1.
TEST(WindowXErrors, AWindowGoneIsLetPassAndAnyOtherRefusalEndsInOneLine) {
  if (!Xvfb::available()) GTEST_SKIP() << "no Xvfb (Debian package xvfb)";
  Xvfb server("640x480");
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(said[1], 2);
    Display* display = XOpenDisplay(server.display().c_str());
    if (!display) _exit(3);
    let_pass_requests_to_windows_gone();
    const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = gone;
    event.xclient.format = 32;
    XSendEvent(display, gone, False, NoEventMask, &event);
    XSync(display, False);
    std::fputs("still here\n", stderr);
    std::fflush(stderr);
    XFreePixmap(display, gone);  // no pixmap: BadPixmap
    XSync(display, False);
    _exit(0);
  }
  close(said[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text.rfind("still here\nzepmorl-window: the X server refused a request (error ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// ---- The pieces without a server.

// Every key of the console's table but F11, the window's own, comes from some SDL
// key, and no SDL key alone gives a key the table lacks, Break aside.
TEST(WindowKeys, ReachTheTableOfKeysAndNothingElse) {
  std::vector<Key> table{break_key};
  for (const NamedKey& named : named_keys)
    if (named.name != "F11") table.push_back(named.key);
  // SDL's keycodes: ASCII for the keys that have it, else the scancode with a flag.
  std::vector<SDL_Keycode> keycodes;
  for (SDL_Keycode ascii = 0; ascii <= 0x7F; ++ascii) keycodes.push_back(ascii);
  for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode)
    keycodes.push_back(SDL_SCANCODE_TO_KEYCODE(static_cast<SDL_Scancode>(scancode)));
  std::vector<Key> reached;
  for (const SDL_Keycode keycode : keycodes) {
    const std::optional<Key> key = console_key(keycode, KMOD_NONE);
    if (!key) continue;
    EXPECT_NE(std::find(table.begin(), table.end(), *key), table.end())
        << "SDL key " << SDL_GetKeyName(keycode) << " gives a key outside the table";
    reached.push_back(*key);
  }
  for (const NamedKey& named : named_keys) {
    if (named.name == "F11") continue;
    EXPECT_NE(std::find(reached.begin(), reached.end(), named.key), reached.end()) << named.name << " has no SDL key";
  }

  // Ctrl and Alt reach the table's rules; the window keeps F11 and Alt+Enter for itself.
  EXPECT_EQ(console_key(SDLK_c, KMOD_LCTRL), key_for("c", {.ctrl = true}));
  EXPECT_EQ(console_key(SDLK_PAUSE, KMOD_RCTRL), key_for("Pause", {.ctrl = true}));
  EXPECT_EQ(console_key(SDLK_KP_ENTER, KMOD_NONE), key_for("Enter", {}));
  EXPECT_EQ(console_key(SDLK_c, KMOD_NONE), std::nullopt) << "a letter comes as text";
  EXPECT_EQ(console_key(SDLK_F11, KMOD_NONE), std::nullopt);
  EXPECT_EQ(console_key(SDLK_RETURN, KMOD_LALT), std::nullopt);
  EXPECT_TRUE(toggles_fullscreen(SDLK_F11, KMOD_NONE));
  EXPECT_TRUE(toggles_fullscreen(SDLK_KP_ENTER, KMOD_RALT));
  EXPECT_FALSE(toggles_fullscreen(SDLK_RETURN, KMOD_NONE));
}

TEST(WindowBell, IsAQuarterSecondOf800HzSquareWave) {
  for (const int rate : {44100, 48000}) {
    SCOPED_TRACE(rate);
    const auto samples = bell_samples(rate);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(rate / 4));
    int sign_changes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      EXPECT_EQ(std::abs(samples[i]), std::abs(samples[0]));
      sign_changes += (samples[i] > 0) != (samples[i - 1] > 0);
    }
    // 200 periods, two edges each, the very first not counted.
    EXPECT_EQ(sign_changes, 399);
  }
}

TEST(WindowBell, OpensTheAudioDeviceAtARingAndClosesItOnceQuiet) {
  struct Case {
    const char* name;
    const char* driver;
    bool sounds;
  };
  for (const Case c : {Case{"a device", "dummy", true}, Case{"no device: silent, no error", "none-such", false}}) {
    SCOPED_TRACE(c.name);
    setenv("SDL_AUDIODRIVER", c.driver, 1);
    {
      Bell bell;
      const SteadyTime rung = std::chrono::steady_clock::now();
      bell.ring(rung);
      ASSERT_EQ(bell.settles_at().has_value(), c.sounds);
      if (c.sounds) {
        // Closed only after the ring has sounded and a quiet while has passed.
        EXPECT_GE(*bell.settles_at(), rung + bell_length);
        bell.settle(rung + bell_length);
        EXPECT_TRUE(bell.settles_at());
        std::this_thread::sleep_for(bell_length + 50ms);
        bell.settle(*bell.settles_at());
        EXPECT_FALSE(bell.settles_at());
        bell.ring(std::chrono::steady_clock::now());
        EXPECT_TRUE(bell.settles_at()) << "opened again for a later ring";
      }
    }
    unsetenv("SDL_AUDIODRIVER");
  }
}

TEST(WindowFirstSize, LargestWholeMultipleOf640x480ThatFits) {
  struct Case {
    int width, height, scale;
  };
  for (const Case c : {Case{640, 480, 1}, Case{800, 600, 1}, Case{1279, 1000, 1}, Case{1920, 1080, 2},
                       Case{2560, 1440, 3}, Case{3840, 2160, 4}, Case{320, 200, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(first_scale(c.width, c.height), c.scale);
  }
}

}  // namespace
}  // namespace zepmorl
