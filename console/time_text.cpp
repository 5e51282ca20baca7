/*
 * Rounds to whole seconds, then folds the result into one day before splitting it.
 */
#include "console/time_text.hpp"

#include <cstdio>

namespace zepmorl {

std::string time_text_at(std::chrono::nanoseconds since_midnight) {
  using namespace std::chrono;
  constexpr long long day = 24 * 60 * 60;
  const long long rounded = duration_cast<seconds>(since_midnight + milliseconds(500)).count();
  // % keeps the sign, so day is added: -1 becomes 86399, shown as 23:59:59.
  const long long s = ((rounded % day) + day) % day;
  char text[16];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace zepmorl
