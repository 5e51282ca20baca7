#pragma once
// Pseudo-terminals for the runs: the program on the slave side, the benchmark
// on the master side, every byte that comes out timestamped as it is read.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "harness/proc.hpp"
#include "harness/pty.hpp"

namespace zepmorl::bench {

using Clock = std::chrono::steady_clock;
using harness::open_pty;
using harness::ProcSample;
using harness::PtyPair;
using harness::sample_process;

// In a child after fork: the slave becomes its controlling terminal, stdin
// and stdout; the master is closed.
void attach_to_slave(const PtyPair& pty);

class PtyOutput {
 public:
  explicit PtyOutput(int master) : fd_(master) {}

  // Reads until at least total bytes have come; false at the deadline or if
  // the slave side closed first.
  bool wait_for_total(std::size_t total, Clock::time_point deadline);
  // Reads until every slave descriptor is closed; false at the deadline.
  bool wait_for_end(Clock::time_point deadline);
  // When byte number offset (from 0) was read.
  Clock::time_point arrival(std::size_t offset) const;
  std::size_t total() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  void read_once(Clock::time_point deadline);

  int fd_;
  std::string bytes_;
  std::vector<std::pair<std::size_t, Clock::time_point>> chunk_ends_;
  bool ended_ = false;
};

}  // namespace zepmorl::bench
