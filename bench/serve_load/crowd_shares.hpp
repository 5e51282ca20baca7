#pragma once
// How the crowd is shared out over processes: the load client's and the
// daemon's workers, each within its descriptor limit as it is (raising it takes
// a privilege that a root in a container may lack) and each worker within its
// share of vm.max_map_count (a visitor's fiber maps its stack and a guard page:
// two mappings).

#include <algorithm>

namespace zepmorl::load {

struct Shares {
  int client_processes = 1, workers = 1;
};

// Beyond one per visitor, in each process: the listeners, the workers'
// sockets, the binary's own.
inline constexpr long long spare_descriptors = 2048;
// Of vm.max_map_count, what a worker gives its visitors' stacks; the rest is
// its libraries', heaps' and threads'.
inline constexpr double mappings_share = 0.8;
// More than the daemon takes (--processes), or than the load client should fork.
inline constexpr int most_processes = 64;

inline Shares shares_for(long long visitors, long long descriptors, long long max_map_count, int cpus) {
  const auto ceil_div = [](long long a, long long b) { return b > 0 ? (a + b - 1) / b : most_processes + 1LL; };
  const long long per_process = descriptors - spare_descriptors;
  const auto mappings = static_cast<long long>(mappings_share * static_cast<double>(max_map_count)) / 2;
  const auto capped = [](long long n) { return static_cast<int>(std::clamp(n, 1LL, most_processes + 1LL)); };
  Shares shares;
  shares.client_processes = capped(ceil_div(visitors, per_process));
  // The daemon's own default at the least: a quarter of the CPUs, 2 to 4.
  shares.workers = capped(std::max({static_cast<long long>(std::clamp(cpus / 4, 2, 4)),
                                    ceil_div(visitors, per_process), ceil_div(visitors, mappings)}));
  return shares;
}

}  // namespace zepmorl::load
