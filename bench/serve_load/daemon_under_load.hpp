#pragma once
// zepmorl-daemon, or the byte-replay peer, started on ports of its own and
// measured under the load client: what completed, how soon, at what cost.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "bench/serve_load/kernel_memory.hpp"

namespace zepmorl::load {

struct DaemonRow {
  std::string protocol;
  int sessions = 0, completed = 0, playing_at_sample = 0;
  double first_median = 0, first_p99 = 0, first_worst = 0, length_error_pct = 0;
  double bytes_per_show = 0;
  double after_terminal_median = 0, after_terminal_p99 = 0;  // first byte, from the terminal type sent
  double daemon_byte_median = 0, daemon_byte_p99 = 0;        // the daemon's first byte (its option requests)
  double cpu_ms = 0, kernel_ms = 0, pss_kib = 0, pss_marginal_kib = 0, available_kib = 0;
  std::string failure;
  // Once all play, in all (not per visitor): the kernel's growth, the load
  // client's own (left out of available_kib), and the fullest worker process.
  KernelMemory kernel;
  long long client_kib = 0;
  double client_cpu_ms = 0;  // the load client's, per session (its SSH sessions' threads left out)
  long long most_mappings = 0, most_descriptors = 0;
};

class DaemonUnderLoad {
 public:
  // The daemon when replay_script is empty, room for `most` visitors; processes: its
  // worker processes, 0 for its own choice.
  DaemonUnderLoad(const std::string& binary, int most, const std::string& replay_script = {}, int processes = 0);
  ~DaemonUnderLoad();
  DaemonUnderLoad(const DaemonUnderLoad&) = delete;
  DaemonUnderLoad& operator=(const DaemonUnderLoad&) = delete;
  bool ready();
  // sources: as run_telnet's; client_processes: the load client's, over telnet.
  DaemonRow measure(const std::string& protocol, int sessions, std::chrono::nanoseconds expected, int sources = 0,
                    int client_processes = 1);

  int telnet_port;
  int ssh_port;

 private:
  pid_t pid_ = -1;
  std::string state_;
};

}  // namespace zepmorl::load
