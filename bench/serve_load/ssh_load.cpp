// The SSH sessions, one thread each on libssh: no host key check (the server
// is our own on loopback), the "none" method, a pseudo-terminal of 80 x 25.
#include <libssh/libssh.h>

#include <thread>

#include "bench/serve_load/load.hpp"

namespace zepmorl::load {
namespace {

// Each SSH session has a thread of its own: run_ssh starts them, and each sleeps until its
// arrival, plays one whole show through one_session and stores the result in its own slot.
// one_session connects, authenticates and opens a shell, then alternates between reading output
// into progress and sending back the answer progress offers. The threads share one give-up time
// and the optional playing counter. Once the ssh_session exists, a failure is only recorded in the
// result, and control still reaches the common cleanup at the end.
SessionResult one_session(int port, const std::string& user, Clock::time_point give_up, std::atomic<int>* playing) {
  SessionResult r;
  const auto started = Clock::now();
  ssh_session session = ssh_new();
  if (!session) return r.failure = "ssh_new failed", r;
  // ssh_options_set takes untyped pointers, so each variable must have the type its option reads:
  // unsigned int for the port, long for the timeout in seconds.
  const unsigned int p = static_cast<unsigned int>(port);
  const long timeout = 60;
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &p);
  ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  // As a visitor's client does: no waiting to bundle small writes (the keys).
  const int nodelay = 1;
  ssh_options_set(session, SSH_OPTIONS_NODELAY, &nodelay);
  ssh_channel channel = nullptr;
  Progress progress;
  bool got_first = false;
  Clock::time_point first_byte;
  if (ssh_connect(session) != SSH_OK) {
    r.failure = std::string("connect: ") + ssh_get_error(session);
  } else if (ssh_userauth_none(session, nullptr) != SSH_AUTH_SUCCESS) {
    r.failure = std::string("authentication: ") + ssh_get_error(session);
  } else if (!(channel = ssh_channel_new(session)) || ssh_channel_open_session(channel) != SSH_OK ||
             ssh_channel_request_pty_size(channel, "xterm-direct", 80, 25) != SSH_OK ||
             ssh_channel_request_shell(channel) != SSH_OK) {
    r.failure = std::string("session: ") + ssh_get_error(session);
  } else {
    char buffer[16384];
    for (;;) {
      // The read below waits at most 500 ms, so even a silent session comes back to this check
      // about twice a second.
      if (Clock::now() > give_up) {
        r.failure = "not ended within the bound";
        break;
      }
      const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 500);
      if (n == SSH_ERROR) {
        r.failure = std::string("read: ") + ssh_get_error(session);
        break;
      }
      // Newer libssh gives SSH_AGAIN where older gave 0 for a read that timed out.
      if (n == 0 || n == SSH_AGAIN) {
        if (ssh_channel_is_eof(channel) || !ssh_channel_is_open(channel)) {
          r.length = Clock::now() - first_byte;
          progress.finish(r);
          break;
        }
        continue;
      }
      progress.text.append(buffer, static_cast<std::size_t>(n));
      if (!got_first && progress.show_started()) {
        got_first = true;
        first_byte = Clock::now();
        r.first_frame = first_byte - started;
        if (playing) ++*playing;
      }
      const std::string answer = progress.next_answer();
      if (!answer.empty()) ssh_channel_write(channel, answer.data(), static_cast<uint32_t>(answer.size()));
    }
  }
  // Failures after the show started pass here too; got_first pairs this decrement with the one
  // increment.
  if (playing && got_first) --*playing;
  if (channel) {
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }
  ssh_disconnect(session);
  ssh_free(session);
  return r;
}

}  // namespace

std::vector<SessionResult> run_ssh(int port, const std::string& user, int count, std::chrono::seconds bound,
                                   std::atomic<int>* playing) {
  ssh_init();
  // Sized before any thread starts, so each thread writes its own element without a lock and
  // nothing reallocates.
  std::vector<SessionResult> results(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  const auto first = Clock::now();
  const auto give_up = first + arrivals + bound;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      // Counted from the shared start, so time spent creating threads does not shift the schedule.
      std::this_thread::sleep_until(first + arrival(i, count));
      results[static_cast<std::size_t>(i)] = one_session(port, user, give_up, playing);
    });
  for (auto& t : threads) t.join();
  ssh_finalize();
  return results;
}

}  // namespace zepmorl::load
