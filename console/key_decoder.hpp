#pragma once
// Turns the bytes a terminal sends for typed keys into console keys. Pure:
// bytes come in one at a time, and the time that passes without a byte comes in
// separately, so a lone Esc is told from the start of a sequence without sleeping.

#include <chrono>
#include <cstdint>
#include <string>

#include "console/key.hpp"

namespace zepmorl {

class KeyDecoder {
 public:
  // How long an Esc waits for the rest of a sequence before it is a key of its own.
  static constexpr std::chrono::milliseconds escape_timeout{25};

  void feed(std::uint8_t byte, KeyQueue& out);
  // Time passed since the last byte fed.
  void elapsed(std::chrono::milliseconds time, KeyQueue& out);
  // Bytes are held for an unfinished sequence or character.
  bool pending() const;
  // Characters dropped, having no code page 437 form, since the last call.
  int take_refusals();

 private:
  // implementation state
};

}  // namespace zepmorl
