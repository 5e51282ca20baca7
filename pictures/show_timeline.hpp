#pragma once
// The show as it unfolds in time: played in-process on a clock that runs only
// where the show waits, every pause at its real length and the answers typed
// at a person's pace. The animation and the terminal recording are made from it.

#include <chrono>
#include <vector>

#include "console/key.hpp"
#include "console/screen.hpp"

namespace zepmorl::pictures {

// One present of the show: the screen it showed, when, and the bells rung
// since the present before.
struct Shown {
  std::chrono::nanoseconds at;
  Screen screen;
  int bells = 0;
};

struct ShowTimeline {
  std::vector<Shown> shown;  // in order; the last is the closing's credit line
};

// A key as a person types it: this long after the show began to wait for it.
struct Keystroke {
  std::chrono::milliseconds after;
  Key key;
};

// "pa3xyz" and "Jan" at the prompts, and a key to end the closing, each after
// a moment to read the screen, the letters at an unhurried typist's pace.
std::vector<Keystroke> typed_answers();

// The clock the status line shows.
inline constexpr std::chrono::nanoseconds shown_time_of_day =
    std::chrono::hours(12) + std::chrono::minutes(34) + std::chrono::seconds(56);

ShowTimeline play_timeline(const std::vector<Keystroke>& typing = typed_answers());

}  // namespace zepmorl::pictures
