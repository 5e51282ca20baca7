#include "console/time_text.hpp"

namespace zepmorl {

std::string time_text_at(std::chrono::nanoseconds since_midnight) {
  using namespace std::chrono;
  constexpr long long day = 24 * 60 * 60;
  const long long rounded = duration_cast<seconds>(since_midnight + milliseconds(500)).count();
  const long long s = ((rounded % day) + day) % day;
  // By hand, not printf: it runs on a visitor's small stack, where printf's
  // own buffers would be the deepest frames of the whole show.
  std::string text = "00:00:00";
  const auto two = [&text](std::size_t at, long long n) {
    text[at] = static_cast<char>('0' + n / 10);
    text[at + 1] = static_cast<char>('0' + n % 10);
  };
  two(0, s / 3600);
  two(3, s / 60 % 60);
  two(6, s % 60);
  return text;
}

}  // namespace zepmorl
