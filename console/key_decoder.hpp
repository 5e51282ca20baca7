#pragma once
// Turns the bytes a terminal sends for typed keys into console keys. Pure:
// bytes come in one at a time, and the time that passes without a byte comes in
// separately, so a lone Esc is told from the start of a sequence without sleeping.

#include <array>
#include <chrono>
#include <cstddef>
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
  // Keys dropped since the last call that deserve a beep: characters without a
  // code page 437 form, and keys past a full queue (one beep for all of those).
  int take_refusals();

 private:
  enum class State : std::uint8_t { ground, escape, csi, csi_linux, mouse, ss3, utf8 };
  // Longer sequences are swallowed to their end without being kept.
  static constexpr std::size_t max_held = 32;

  void emit(KeyQueue& out, Key key);
  void decode_plain(std::uint8_t byte, KeyQueue& out);
  void finish_csi(std::uint8_t final_byte, KeyQueue& out);
  void finish_utf8(KeyQueue& out);
  void hold(std::uint8_t byte);
  void abort_and_redecode(std::uint8_t byte, KeyQueue& out);
  void reset();

  State state_ = State::ground;
  std::array<std::uint8_t, max_held> held_{};
  std::size_t held_size_ = 0;
  bool overflowed_ = false;
  std::size_t utf8_length_ = 0;
  int mouse_bytes_left_ = 0;
  bool after_cr_ = false;
  std::chrono::milliseconds idle_{0};
  int refusals_ = 0;
  bool queue_full_ = false;
};

}  // namespace zepmorl
