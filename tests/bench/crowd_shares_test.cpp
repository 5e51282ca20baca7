// The crowd's processes: each must stay within its descriptor limit and its
// map count, or the daemon refuses visitors and the row measures the refusals.
#include <gtest/gtest.h>

#include "bench/serve_load/crowd_shares.hpp"

namespace zepmorl::load {
namespace {

TEST(CrowdShares, EachProcessWithinItsDescriptorsAndMappings) {
  struct Case {
    const char* name;
    long long visitors, descriptors, max_map_count;
    int cpus, client_processes, workers;
  };
  const Case cases[] = {
      {"this machine: 20000 descriptors a process", 100000, 20000, 65530, 15, 6, 6},
      {"descriptors raised: the map count decides", 100000, 1048576, 65530, 15, 1, 4},
      {"a small crowd: the daemon's own default", 1000, 20000, 65530, 15, 1, 3},
      {"two CPUs: the default's floor", 1000, 20000, 65530, 2, 1, 2},
      {"a low map count: more workers", 100000, 1048576, 16384, 15, 1, 16},
      {"no room at all: past the most", 100000, 2048, 65530, 15, most_processes + 1, most_processes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shares shares = shares_for(c.visitors, c.descriptors, c.max_map_count, c.cpus);
    EXPECT_EQ(shares.client_processes, c.client_processes);
    EXPECT_EQ(shares.workers, c.workers);
    if (shares.workers <= most_processes) {
      const long long per_worker = (c.visitors + shares.workers - 1) / shares.workers;
      EXPECT_LE(per_worker + spare_descriptors, c.descriptors);
      EXPECT_LE(2 * per_worker, c.max_map_count);
    }
  }
}

}  // namespace
}  // namespace zepmorl::load
