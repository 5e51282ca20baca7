#pragma once
// Where the visits' lines go: standard error, a line at once, each written
// whole from whichever thread ends its visit.

#include <cstdio>
#include <mutex>

#include "daemon/visit_record.hpp"

namespace zepmorl::daemon {

class VisitLog {
 public:
  explicit VisitLog(std::FILE* out = stderr) : out_(out) {}
  // Refusals go through the flood's limiter; every other visit is written.
  void ended(const VisitRecord& record);
  // Says how many refusals were left out, once their flood is over.
  void tick();

 private:
  void write(const std::string& text);

  std::FILE* out_;
  std::mutex mutex_;
  RefusalLimiter refusals_;
};

}  // namespace zepmorl::daemon
