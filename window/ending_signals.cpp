#include "window/ending_signals.hpp"

#include <SDL.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace zepmorl {

namespace {

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool ignored(int sig) {
  struct sigaction current {};
  sigaction(sig, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

}  // namespace

EndingSignals::EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  // Ignored at start (nohup, a background job): stays ignored.
  for (int sig : ending_signals)
    if (!ignored(sig)) sigaddset(&set, sig);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) fail("pthread_sigmask");
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) fail("signalfd");
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    close(signal_fd_);
    fail("eventfd");
  }
  taker_ = std::thread([this] { take(); });
}

EndingSignals::~EndingSignals() { stop(); }

void EndingSignals::wake_sdl(bool on) {
  const std::lock_guard lock(wake_lock_);
  wakes_sdl_ = on;
}

void EndingSignals::stop() {
  if (!taker_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  taker_.join();
  close(signal_fd_);
  close(stop_fd_);
}

void EndingSignals::take() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // The signals stay blocked in every thread: the show is told, and ends.
      failure_.store(errno);
      wake();
      return;
    }
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (fds[0].revents && ::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      int expected = 0;
      pending_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
      wake();
    }
  }
}

void EndingSignals::wake() {
  // Before SDL's events are up, the first wait finds pending() or failure() set.
  const std::lock_guard lock(wake_lock_);
  if (wakes_sdl_) {
    SDL_Event wake{};
    wake.type = SDL_USEREVENT;
    SDL_PushEvent(&wake);
  }
}

void EndingSignals::die_of(int sig) {
  stop();
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Still here: the signal was ignored at start. Its conventional status all the same.
  std::_Exit(128 + sig);
}

}  // namespace zepmorl
