/*
 * Splits a single clock reading into local hours, minutes and seconds, so all parts belong to one
 * instant.
 */
#include "os/local_time.hpp"

#include <ctime>

namespace zepmorl {

std::chrono::nanoseconds local_time_of_day() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  using namespace std::chrono;
  return hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec) + nanoseconds(ts.tv_nsec);
}

}  // namespace zepmorl
