#pragma once
// What the kernel tells of a running process through /proc.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zepmorl::harness {

// The fields of /proc/<pid>/stat from the third, the state, on; empty once it is gone.
std::vector<std::string> stat_fields(pid_t pid);
// User plus system time in clock ticks (1/CLK_TCK s), from stat; -1 once it is gone.
long long cpu_ticks(pid_t pid);
// Nanoseconds on a CPU of all its threads, from their schedstat; -1 where the kernel keeps none.
long long on_cpu_ns(pid_t pid);
// A number from /proc/<pid>/status ("Threads", "VmHWM" in KiB, ...); -1 where it has none.
long long status_number(pid_t pid, std::string_view name);
// The processes in this session.
std::vector<pid_t> processes_in_session(pid_t session);
// The children of a process's main thread.
std::vector<pid_t> children_of(pid_t pid);

// A process at one moment.
struct ProcSample {
  std::chrono::steady_clock::time_point at;
  long long cpu_ticks = 0;
  long long on_cpu_ns = -1;
  long long switches = 0;  // voluntary and involuntary context switches
  long long hwm_kib = -1;  // the peak resident set
};
ProcSample sample_process(pid_t pid);

}  // namespace zepmorl::harness
