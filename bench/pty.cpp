#include "bench/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace zepmorl::bench {

PtyPair open_pty(int rows, int columns) {
  PtyPair pty;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (openpty(&pty.master, &pty.slave, nullptr, nullptr, &size) != 0)
    throw std::system_error(errno, std::generic_category(), "openpty");
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  return pty;
}

void attach_to_slave(const PtyPair& pty) {
  close(pty.master);
  setsid();
  ioctl(pty.slave, TIOCSCTTY, 0);
  dup2(pty.slave, STDIN_FILENO);
  dup2(pty.slave, STDOUT_FILENO);
  if (pty.slave > STDOUT_FILENO) close(pty.slave);
}

void PtyOutput::read_once(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd fds{fd_, POLLIN, 0};
  const int ready = ::poll(&fds, 1, static_cast<int>(std::max<long long>(left, 0)));
  if (ready <= 0) return;
  char buffer[65536];
  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
  const auto at = Clock::now();
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // EIO: no slave descriptor is open any more.
    ended_ = true;
    return;
  }
  bytes_.append(buffer, static_cast<std::size_t>(n));
  chunk_ends_.emplace_back(bytes_.size(), at);
}

bool PtyOutput::wait_for_total(std::size_t total, Clock::time_point deadline) {
  while (bytes_.size() < total && !ended_ && Clock::now() < deadline) read_once(deadline);
  return bytes_.size() >= total;
}

bool PtyOutput::wait_for_end(Clock::time_point deadline) {
  while (!ended_ && Clock::now() < deadline) read_once(deadline);
  return ended_;
}

Clock::time_point PtyOutput::arrival(std::size_t offset) const {
  const auto chunk = std::upper_bound(chunk_ends_.begin(), chunk_ends_.end(), offset,
                                      [](std::size_t value, const auto& end) { return value < end.first; });
  return chunk == chunk_ends_.end() ? Clock::time_point::max() : chunk->second;
}

namespace {
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long long status_field(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + name.size() + 2);
}
}  // namespace

ProcSample sample_process(pid_t pid) {
  ProcSample sample;
  sample.at = Clock::now();
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const std::string stat = read_text(dir + "stat");
  // The command name may hold spaces; the fields after it do not.
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 15 && fields >> field; ++k)
      if (k == 14 || k == 15) sample.cpu_ticks += std::atoll(field.c_str());
  }
  const std::string schedstat = read_text(dir + "schedstat");
  sample.on_cpu_ns = schedstat.empty() ? -1 : std::atoll(schedstat.c_str());
  const std::string status = read_text(dir + "status");
  sample.switches = status_field(status, "voluntary_ctxt_switches") + status_field(status, "nonvoluntary_ctxt_switches");
  sample.hwm_kib = status.find("\nVmHWM:") == std::string::npos ? -1 : status_field(status, "VmHWM");
  return sample;
}

}  // namespace zepmorl::bench
