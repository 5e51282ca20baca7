/*
 * Turns the text the kernel publishes under /proc and /sys into plain numbers, reading it afresh
 * at each call and keeping no state in between. A snapshot gathers its fields from several files
 * one after another, so they are close in time but not from one instant; two snapshots are
 * subtracted to get growth. A source that cannot be opened counts as 0, which a caller cannot tell
 * from a true zero.
 */
#include "bench/serve_load/kernel_memory.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zepmorl::load {

// The colon must follow the key directly, so "Slab" cannot match a longer name that starts with
// it. stoll skips the padding and stops before the unit.
long long meminfo_kib(const char* key) {
  std::ifstream file("/proc/meminfo");
  const std::size_t length = std::strlen(key);
  for (std::string line; std::getline(file, line);)
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
      return std::stoll(line.substr(length + 1));
  return 0;
}

namespace {

// The memory of the slab caches named, their objects in use times their size.
long long slab_objects_kib(std::initializer_list<const char*> caches) {
  std::ifstream file("/proc/slabinfo");
  long long bytes = 0;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string name;
    long long active = 0, total = 0, size = 0;
    // The heading lines have no numbers in these places, so they fail to parse and are skipped.
    if (!(fields >> name >> active >> total >> size)) continue;
    for (const char* cache : caches)
      if (name == cache) bytes += active * size;
  }
  // Divided once after summing, so the caches' remainders are not lost one by one.
  return bytes / 1024;
}

}  // namespace

KernelMemory KernelMemory::now() {
  KernelMemory m;
  m.slab_kib = meminfo_kib("Slab");
  m.page_tables_kib = meminfo_kib("PageTables");
  m.kernel_stacks_kib = meminfo_kib("KernelStack");
  m.socket_slab_kib = slab_objects_kib({"TCP", "sock_inode_cache"});
  std::ifstream sockstat("/proc/net/sockstat");
  for (std::string line; std::getline(sockstat, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    for (std::string key; fields >> key;) {
      long long value = 0;
      fields >> value;
      if (key == "inuse") m.tcp_sockets = value;
      // With 4096-byte pages, a value of 3 gives 12 KiB.
      if (key == "mem") m.buffers_kib = value * (sysconf(_SC_PAGESIZE) / 1024);  // in pages
    }
  }
  return m;
}

// A field can come out negative when the kernel released memory in between. A field added to the
// struct must be subtracted here too, or it keeps its default of 0.
KernelMemory KernelMemory::operator-(const KernelMemory& before) const {
  KernelMemory d;
  d.slab_kib = slab_kib - before.slab_kib;
  d.socket_slab_kib = socket_slab_kib - before.socket_slab_kib;
  d.buffers_kib = buffers_kib - before.buffers_kib;
  d.page_tables_kib = page_tables_kib - before.page_tables_kib;
  d.kernel_stacks_kib = kernel_stacks_kib - before.kernel_stacks_kib;
  d.tcp_sockets = tcp_sockets - before.tcp_sockets;
  return d;
}

long long tcp_counter(const char* name) {
  std::ifstream file("/proc/net/netstat");
  // A line of names, then one of their values.
  for (std::string names, values; std::getline(file, names) && std::getline(file, values);) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    // Names and values advance in step, so a value is matched to its name by position alone.
    while (n >> key && v >> value)
      if (key == name) return std::stoll(value);
  }
  return 0;
}

namespace {

std::vector<pid_t> memory_monitors() {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/kernel/mm/damon/admin/kdamonds", error)) {
    std::ifstream state(entry.path() / "state"), pid(entry.path() / "pid");
    std::string on;
    pid_t p = 0;
    if (state >> on && on == "on" && pid >> p && p > 0) found.push_back(p);
  }
  return found;
}

}  // namespace

long long memory_monitor_ns() {
  long long total = 0;
  for (pid_t p : memory_monitors()) {
    std::ifstream schedstat("/proc/" + std::to_string(p) + "/schedstat");
    long long ns = 0;
    if (schedstat >> ns) total += ns;
  }
  return total;
}

long long mappings_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
  long long lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

long long descriptors_of(pid_t pid) {
  std::error_code error;
  long long count = 0;
  // The error_code forms end the count instead of throwing if the process exits midway. For the
  // calling process, the descriptor opened for this walk is counted too.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

}  // namespace zepmorl::load
