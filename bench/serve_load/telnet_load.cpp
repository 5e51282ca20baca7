// The telnet sessions, all in one epoll loop: connect, answer the daemon's
// option requests (the terminal type and an 80 x 25 window, nothing else),
// answer the show's prompts, read to the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bench/serve_load/load.hpp"
#include "harness/telnet_wire.hpp"

namespace zepmorl::load {
namespace {

// One visitor's state, from connect to end of stream. epoll hands back a raw pointer to it, so it
// must stay at one address while its socket is registered.
struct Session {
  int fd = -1;
  // first_byte is stamped once progress reports the show started; the first byte of any kind is
  // timed by result.daemon_byte.
  Clock::time_point started, first_byte;
  // watching_out mirrors whether EPOLLOUT is registered for fd, so flush calls epoll_ctl only on a
  // change.
  bool got_first = false, done = false, watching_out = false;
  testing::TelnetOptions options = telnet_load_options();
  std::string out;
  Progress progress;
  SessionResult result;

  void take(unsigned char c) {
    options.take(c, progress.text, out);
    // A zero duration stands for not yet seen, so only the first request is timed.
    if (result.terminal_asked == Clock::duration{} && options.terminal_type_asked())
      result.terminal_asked = Clock::now() - started;
  }
};

// The i-th source of many over 127.0.0.0/8, from 127.1.0.1 on, bound with its
// port left to connect: each source's ports are its own.
bool bind_source(int fd, int i, int sources) {
  const int no_port = 1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // With 3 sources, session 4 takes 4 % 3 = 1 and binds 127.1.0.2. The remainder needs sources
  // above zero, which the caller checks first.
  source.sin_addr.s_addr = htonl(0x7f010001u + static_cast<uint32_t>(i % sources));
  return setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port) == 0 &&
         bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
}

}  // namespace

// Returns one result per session, in session order, failed ones included. playing may be null;
// sources of 0 leaves the source address to the kernel.
std::vector<SessionResult> run_telnet(int port, int count, std::chrono::seconds bound, std::atomic<int>* playing,
                                      int sources) {
  // Sized once and never grown, since epoll keeps pointers to its elements.
  std::vector<Session> sessions(static_cast<std::size_t>(count));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // epoll rather than poll: each wake costs what is ready, not a pass over a
  // thousand sockets.
  const int events_fd = epoll_create1(EPOLL_CLOEXEC);
  if (events_fd < 0) {
    for (Session& s : sessions) s.result.failure = "no epoll", s.done = true;
  }
  const auto watch = [&](Session& s, int op) {
    epoll_event event{};
    // EPOLLOUT is asked for only while bytes are queued: the watch is level-triggered, and an idle
    // writable socket would wake the loop without pause.
    event.events = EPOLLIN | (s.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
    event.data.ptr = &s;
    epoll_ctl(events_fd, op, s.fd, &event);
    s.watching_out = !s.out.empty();
  };
  // Leaves the descriptor open, to be closed with the others after the loop; the caller counts the
  // session in ended.
  const auto end = [&](Session& s) {
    s.done = true;
    epoll_ctl(events_fd, EPOLL_CTL_DEL, s.fd, nullptr);
  };
  const auto first = Clock::now();
  const auto give_up = first + arrivals + bound;
  std::size_t connected = 0, ended = 0;
  // Starts every session whose arrival time has passed, so a loop that woke late catches up in one
  // call.
  const auto connect_due = [&] {
    for (; events_fd >= 0 && connected < sessions.size() &&
           Clock::now() >= first + arrival(static_cast<int>(connected), count); ++connected) {
      Session& s = sessions[connected];
      s.started = Clock::now();
      s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int nodelay = 1;
      if (s.fd >= 0) setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      const bool bound = s.fd >= 0 && (sources == 0 || bind_source(s.fd, static_cast<int>(connected), sources));
      // A non-blocking connect normally reports EINPROGRESS. If it fails later, epoll raises an
      // error event and the read below ends the session.
      if (!bound || (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
        s.result.failure = s.fd < 0 ? "no socket" : !bound ? "cannot bind its source address" : "cannot connect";
        s.done = true;
        ++ended;
        continue;
      }
      watch(s, EPOLL_CTL_ADD);
    }
  };
  // Sends what the socket accepts and keeps the rest: if 4 of 10 bytes go, 6 stay queued and
  // EPOLLOUT brings the session back here.
  const auto flush = [&](Session& s) {
    if (!s.out.empty()) {
      const ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
      if (n > 0) s.out.erase(0, static_cast<std::size_t>(n));
    }
    if (s.watching_out != !s.out.empty()) watch(s, EPOLL_CTL_MOD);
  };
  std::vector<epoll_event> ready(256);
  while (events_fd >= 0) {
    connect_due();
    if (ended == sessions.size() || Clock::now() > give_up) break;
    int wait_ms = 200;
    if (connected < sessions.size()) {
      const auto next = first + arrival(static_cast<int>(connected), count) - Clock::now();
      // Rounded up, because 0.4 ms cut to 0 would spin until the arrival is due. An overdue
      // arrival gives 0, and the 200 ms cap keeps give_up checked when no socket stirs.
      wait_ms = static_cast<int>(std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(next).count(), 0, 200));
    }
    const int n_ready = epoll_wait(events_fd, ready.data(), static_cast<int>(ready.size()), wait_ms);
    for (int i = 0; i < n_ready; ++i) {
      Session& s = *static_cast<Session*>(ready[static_cast<std::size_t>(i)].data.ptr);
      if (s.done) continue;
      const unsigned revents = ready[static_cast<std::size_t>(i)].events;
      if (revents & EPOLLOUT) flush(s);
      // Hang-ups and errors go on to read, whose zero or negative return ends the session.
      if (!(revents & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      unsigned char buffer[16384];
      const ssize_t n = read(s.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        end(s);
        ++ended;
        // Undoes only an increment this session made; one that ended before its show was never
        // counted.
        if (playing && s.got_first) --*playing;
        s.result.length = Clock::now() - s.first_byte;
        s.progress.finish(s.result);
        continue;
      }
      if (s.result.daemon_byte == Clock::duration{}) s.result.daemon_byte = Clock::now() - s.started;
      // Must come before the checks below, which judge by the text gathered here. Option replies
      // also enter out first, ahead of any answer to a prompt.
      for (ssize_t k = 0; k < n; ++k) s.take(buffer[k]);
      if (!s.got_first && s.progress.show_started()) {
        s.got_first = true;
        s.first_byte = Clock::now();
        s.result.first_frame = s.first_byte - s.started;
        if (playing) ++*playing;
      }
      s.out += s.progress.next_answer();
      flush(s);
    }
  }
  if (events_fd >= 0) close(events_fd);
  std::vector<SessionResult> results;
  for (Session& s : sessions) {
    // How far it came tells a daemon that never started the show from a show that stalled.
    if (!s.done)
      s.result.failure = "not ended within the bound (" + std::to_string(s.progress.text.size()) + " bytes, " +
                         (s.result.daemon_byte == Clock::duration{} ? "no byte from the daemon"
                          : !s.got_first                            ? "the show never started"
                                                                    : std::to_string(s.progress.answered) + " prompts answered") +
                         ")";
    // Covers ended, failed and timed-out sessions alike; one that never got a socket still holds
    // -1.
    if (s.fd >= 0) close(s.fd);
    // Counts the text left after option handling, not the raw bytes read.
    s.result.bytes = s.progress.text.size();
    results.push_back(s.result);
  }
  return results;
}

}  // namespace zepmorl::load
