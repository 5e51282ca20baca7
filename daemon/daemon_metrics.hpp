#pragma once
// The daemon's own series: visitors playing, admitted and refused, shows
// ended by how, bytes sent, the time to a show's first byte and its length,
// how late the worker threads wake a fiber, and the worker processes.

#include <array>
#include <string>

#include "daemon/listeners.hpp"
#include "daemon/metrics.hpp"
#include "daemon/visit_record.hpp"

namespace zepmorl::daemon {

class DaemonMetrics {
 public:
  DaemonMetrics();

  void admitted(Protocol protocol);
  // A visit's end, refused or played: playing is lowered only for one admitted.
  void ended(const VisitRecord& record, bool was_admitted);
  void first_byte(Protocol protocol, double seconds);
  void worker_lag(double seconds) { worker_lag_->observe(seconds); }
  // A worker process started (a first one, a replacement, a reload's) or ended.
  void worker_started() { processes_->add(1); }
  void worker_ended(bool failed) {
    processes_->add(-1);
    if (failed) process_faults_->add();
  }
  void reloaded() { reloads_->add(); }
  std::string exposition() const { return registry_.exposition(); }

 private:
  struct PerProtocol {
    Gauge* playing;
    Counter* admitted;
    Counter* sent;
    Histogram* first_byte;
    Histogram* length;
    std::array<Counter*, ending_count> ended;
  };
  PerProtocol& of(Protocol protocol) { return protocols_[protocol == Protocol::ssh ? 1 : 0]; }

  Registry registry_;
  std::array<PerProtocol, 2> protocols_{};
  Histogram* worker_lag_ = nullptr;
  Gauge* processes_ = nullptr;
  Counter* process_faults_ = nullptr;
  Counter* reloads_ = nullptr;
};

}  // namespace zepmorl::daemon
