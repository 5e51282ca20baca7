#pragma once
#include <chrono>
#include <string>

namespace zepmorl {
// "HH:MM:SS" for a time of day, rounded to the nearest second; the second
// before midnight rounds to 00:00:00.
std::string time_text_at(std::chrono::nanoseconds since_midnight);
}  // namespace zepmorl
