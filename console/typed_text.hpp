#pragma once
// Text that a window or a page hands over as typed (UTF-8, already composed),
// turned into console keys the way the terminal's decoder turns its bytes.

#include <string_view>

#include "console/key.hpp"

namespace zepmorl {

// Queues one key per character that code page 437 can show; gives how many
// characters were refused (no form, control or malformed), one beep each.
int queue_typed_text(std::string_view utf8, KeyQueue& keys);

}  // namespace zepmorl
