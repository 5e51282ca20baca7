// What the kernel alone asks of a one-process server for each telnet visitor
// on this machine: a bare loop on one thread makes as many writes of the same
// size as the daemon does for a show, each after a wait, each waking its
// reader, to many readers at once over loopback TCP. Its CPU per reader is the
// floor under the daemon's own figure.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/serve_load/load.hpp"
#include "harness/loopback.hpp"

namespace zepmorl::load {
namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

void measure_send_floor(int readers, int writes, std::size_t bytes) {
  const int on = 1;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4096) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::printf("LOOPBACK FLOOR: no listening socket\n");
    if (listener >= 0) close(listener);
    return;
  }
  // The readers: one epoll loop, as the load client reads the shows.
  std::atomic<int> open{readers};
  std::vector<int> client_fds;
  const int events_fd = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < readers; ++i) {
    const testing::LoopbackConnection connection = testing::connect_loopback(ntohs(address.sin_port));
    const int fd = connection.fd;
    if (!connection.connected) {
      if (fd >= 0) close(fd);
      --open;
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(events_fd, EPOLL_CTL_ADD, fd, &event);
    client_fds.push_back(fd);
  }
  std::thread reader([&] {
    std::vector<epoll_event> ready(256);
    std::vector<char> buffer(65536);
    while (open > 0) {
      const int n = epoll_wait(events_fd, ready.data(), static_cast<int>(ready.size()), 200);
      for (int i = 0; i < n; ++i)
        if (read(ready[static_cast<std::size_t>(i)].data.fd, buffer.data(), buffer.size()) <= 0) {
          epoll_ctl(events_fd, EPOLL_CTL_DEL, ready[static_cast<std::size_t>(i)].data.fd, nullptr);
          --open;
        }
    }
  });
  std::vector<int> server_fds;
  for (std::size_t i = 0; i < client_fds.size(); ++i) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    server_fds.push_back(fd);
  }
  // The writes spread evenly over the run, each after a wait of its own to
  // the nanosecond, as the daemon's shows wait for their next frame.
  const std::string chunk(bytes, 'x');
  const int idle = epoll_create1(EPOLL_CLOEXEC);
  // A round of writes a second, as a show writes its frames: every write wakes a reader that slept.
  const auto round = std::chrono::milliseconds(1000);
  const double cpu_before = thread_cpu_seconds();
  const auto start = Clock::now();
  for (int w = 0; w < writes; ++w)
    for (std::size_t i = 0; i < server_fds.size(); ++i) {
      const auto due = start + round * w + round * static_cast<long>(i) / static_cast<long>(server_fds.size());
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
      epoll_event none;
      const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      if (left > 0) epoll_pwait2(idle, &none, 1, &wait, nullptr);
      [[maybe_unused]] const ssize_t n = send(server_fds[i], chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
  const double cpu = thread_cpu_seconds() - cpu_before;
  for (const int fd : server_fds) close(fd);
  reader.join();
  for (const int fd : client_fds) close(fd);
  close(idle);
  close(events_fd);
  close(listener);
  const double per_reader_ms = server_fds.empty() ? 0 : cpu * 1000.0 / static_cast<double>(server_fds.size());
  std::printf("LOOPBACK FLOOR (a bare loop on one thread: %d writes of %zu bytes to each of %zu readers, each\n"
              "  write after a wait and waking its reader, as the daemon writes a telnet show)\n"
              "  CPU per reader: %.2f ms, %.1f us a write\n\n",
              writes, bytes, server_fds.size(), per_reader_ms, per_reader_ms * 1000.0 / writes);
}

}  // namespace zepmorl::load
