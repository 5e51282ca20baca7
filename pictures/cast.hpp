#pragma once
// The terminal show as an asciicast (version 2) recording, 80 x 25: the bytes
// the terminal device sends, each at the moment of the show it sends them.

#include <string>

#include "pictures/show_timeline.hpp"

namespace zepmorl::pictures {

// One JSON line of header, then one line per write: [seconds, "o", bytes].
std::string make_cast(const ShowTimeline& timeline);

}  // namespace zepmorl::pictures
