#pragma once
// What the devices on an operating system read from it for the console.

#include <chrono>

namespace zepmorl {

// The local time of day now, from midnight, read from the system clock.
std::chrono::nanoseconds local_time_of_day();

}  // namespace zepmorl
