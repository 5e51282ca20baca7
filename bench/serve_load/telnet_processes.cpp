// The telnet sessions shared out over processes of the load client, each its
// own epoll loop: a process holds its descriptor limit's worth of sessions,
// and more of them hold a crowd past it without raising the limit (which takes
// a privilege a root in a container may lack).
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/serve_load/load.hpp"

namespace zepmorl::load {
namespace {

// Raw native bytes are enough here, since the reader is the process that forked the writer and
// shares its byte order and clock units.
void put(std::string& out, std::int64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }

// Moves at on by eight even when too little is left, giving 0, so that decode's later bounds check
// sees the shortfall and drops the record.
std::int64_t take(const std::string& in, std::size_t& at) {
  std::int64_t value = 0;
  if (at + sizeof value <= in.size()) std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

// A record is seven 8-byte values and then the failure text: a failure of 8 characters makes 56 +
// 8 = 64 bytes. decode must read the fields in this same order.
std::string encode(const std::vector<SessionResult>& results) {
  std::string out;
  for (const SessionResult& r : results) {
    put(out, r.completed);
    for (Clock::duration d : {r.first_frame, r.length, r.daemon_byte, r.terminal_asked}) put(out, d.count());
    put(out, static_cast<std::int64_t>(r.bytes));
    put(out, static_cast<std::int64_t>(r.failure.size()));
    out += r.failure;
  }
  return out;
}

void decode(const std::string& in, std::vector<SessionResult>& results) {
  for (std::size_t at = 0; at + 8 <= in.size();) {
    SessionResult r;
    r.completed = take(in, at) != 0;
    for (Clock::duration* d : {&r.first_frame, &r.length, &r.daemon_byte, &r.terminal_asked})
      *d = Clock::duration{take(in, at)};
    r.bytes = static_cast<std::size_t>(take(in, at));
    const auto size = static_cast<std::size_t>(take(in, at));
    // Ends at a record cut short, in its numbers or in its text, as a process that died while
    // writing leaves it; the records before it are kept.
    if (at + size > in.size()) break;
    r.failure = in.substr(at, size);
    at += size;
    results.push_back(std::move(r));
  }
}

}  // namespace

std::vector<SessionResult> run_telnet_in_processes(int port, int sessions, std::chrono::seconds bound,
                                                   std::atomic<int>* playing, int sources, int processes) {
  if (processes <= 1) return run_telnet(port, sessions, bound, playing, sources);
  // The count of shows playing, shared with the processes that play them.
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return std::vector<SessionResult>(static_cast<std::size_t>(sessions), {false, "no shared memory"});
  auto* shared_playing = new (shared) std::atomic<int>(0);
  struct Part {
    pid_t pid = -1;
    int fd = -1;
    std::string bytes;
  };
  std::vector<Part> parts(static_cast<std::size_t>(processes));
  for (int j = 0; j < processes; ++j) {
    // The remainder goes one each to the first processes: 10 sessions over 4 processes make shares
    // of 3, 3, 2 and 2.
    const int share = sessions / processes + (j < sessions % processes ? 1 : 0);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) continue;
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      const std::string out = encode(run_telnet(port, share, bound, shared_playing, sources));
      // A write may take only part of the bytes, and blocks while the pipe is full until the
      // parent reads.
      for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = write(pipe_fds[1], out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // Leaves without running the parent's exit handlers or flushing its stdio buffers a second
      // time, both copied by the fork.
      _exit(0);
    }
    // Closed before the next fork, so that no later child holds this write end open and the read
    // end reaches its end when this child exits.
    close(pipe_fds[1]);
    if (pid < 0) {
      close(pipe_fds[0]);
      continue;
    }
    parts[static_cast<std::size_t>(j)] = {pid, pipe_fds[0], {}};
  }
  // The pipes are drained before any child is waited for: a child with more results than a pipe
  // holds could not exit otherwise.
  for (bool open = true; open;) {
    open = false;
    std::vector<pollfd> watched;
    for (const Part& p : parts)
      if (p.fd >= 0) watched.push_back({p.fd, POLLIN, 0});
    if (playing) *playing = shared_playing->load();
    if (watched.empty()) break;
    open = true;
    // The 20 ms limit keeps the caller's count of shows fresh while no results arrive.
    poll(watched.data(), watched.size(), 20);
    for (Part& p : parts) {
      if (p.fd < 0) continue;
      char buffer[65536];
      pollfd one{p.fd, POLLIN, 0};
      // Asks again for this one pipe without waiting, so the read below cannot hold up the others.
      if (poll(&one, 1, 0) <= 0) continue;
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      // End of file or a real error closes the pipe, and -1 takes it out of the next round; an
      // interrupted read is tried again.
      if (n > 0) p.bytes.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) close(std::exchange(p.fd, -1));
    }
  }
  std::vector<SessionResult> results;
  for (Part& p : parts) {
    if (p.pid > 0) waitpid(p.pid, nullptr, 0);
    decode(p.bytes, results);
  }
  munmap(shared, sizeof(std::atomic<int>));
  // A process that did not start, or died early, leaves its sessions unreported: failures, not missing rows.
  while (results.size() < static_cast<std::size_t>(sessions)) results.push_back({false, "its load process was lost"});
  return results;
}

}  // namespace zepmorl::load
