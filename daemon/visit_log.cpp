/*
 * Writes a line as a visit ends, passing refusals through a limiter that may hold them back, all
 * under one mutex.
 */
#include "daemon/visit_log.hpp"

namespace zepmorl::daemon {

void VisitLog::ended(const VisitRecord& record) {
  const std::lock_guard lock(mutex_);
  if (!is_refusal(record.ending)) {
    write(format_visit(record));
  } else if (const auto line = refusals_.refused(RefusalLimiter::Clock::now(), record)) {
    write(*line);
  }
}

void VisitLog::tick() {
  const std::lock_guard lock(mutex_);
  if (const auto line = refusals_.tick(RefusalLimiter::Clock::now())) write(*line);
}

// Both callers already hold mutex_, so locking it here would deadlock.
void VisitLog::write(const std::string& text) {
  std::fputs((text + "\n").c_str(), out_);
  std::fflush(out_);
}

}  // namespace zepmorl::daemon
