#pragma once
// The kernel's memory, as the machine reports it, for what a crowd of
// connections costs it beside the processes that serve them.

#include <sys/types.h>

namespace zepmorl::load {

struct KernelMemory {
  long long slab_kib = 0;          // every slab cache (/proc/meminfo)
  long long socket_slab_kib = 0;   // of it the TCP sockets and their inodes (/proc/slabinfo, root only)
  long long buffers_kib = 0;       // TCP's socket buffers (/proc/net/sockstat)
  long long page_tables_kib = 0, kernel_stacks_kib = 0;
  long long tcp_sockets = 0;  // in use

  static KernelMemory now();
  KernelMemory operator-(const KernelMemory& before) const;
};

long long meminfo_kib(const char* key);
// One of TCP's counters in /proc/net/netstat (TcpExt), such as ListenDrops.
long long tcp_counter(const char* name);
// The kernel's memory monitor (DAMON), where the host runs it: its threads'
// time on a CPU, which grows with the pages all the sessions map.
long long memory_monitor_ns();
// The lines of /proc/PID/maps (vm.max_map_count holds each process to so many) and its descriptors.
long long mappings_of(pid_t pid);
long long descriptors_of(pid_t pid);

}  // namespace zepmorl::load
