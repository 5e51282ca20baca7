/*
 * Turns a terminal's byte stream into keys, one byte at a time. A state machine starts in the
 * ground state, where plain bytes become keys at once, and moves to other states for escape
 * sequences and UTF-8, holding their bytes until the last one decides the key. Idle time reported
 * between bytes settles what no further byte has settled, such as a lone Escape. Input that cannot
 * become a key is either dropped silently, as unknown sequences are, or counted as a refusal for
 * the caller to collect.
 */
#include "console/key_decoder.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "console/cp437.hpp"
#include "console/key_names.hpp"

namespace zepmorl {

namespace {

constexpr std::uint8_t lf = 0x0A;
constexpr std::uint8_t del = 0x7F;

constexpr bool is_parameter(std::uint8_t b) { return b >= 0x30 && b <= 0x3F; }
constexpr bool is_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
constexpr bool is_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }
constexpr bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The keys the sequences stand for, from the one table of keys.
constexpr Key enter = named_key("Enter"), backspace = named_key("Backspace"), escape = named_key("Escape");
constexpr Key up = named_key("ArrowUp"), down = named_key("ArrowDown"), left = named_key("ArrowLeft"),
              right = named_key("ArrowRight");
constexpr Key home = named_key("Home"), end = named_key("End"), page_up = named_key("PageUp"),
              page_down = named_key("PageDown"), insert = named_key("Insert"), delete_key = named_key("Delete");

// The first parameter of a key sequence, 0 if absent. Nullopt for anything a
// keyboard does not send: private markers (mouse, replies to queries) or
// intermediates.
std::optional<int> first_parameter(std::span<const std::uint8_t> body) {
  int value = 0;
  bool in_first = true;
  for (const std::uint8_t b : body) {
    if (b >= '0' && b <= '9') {
      // The cap keeps a long run of digits from overflowing the int. Parameters after the first
      // are skipped, so "1;5" gives 1 and the modifier is lost.
      if (in_first) value = std::min(value * 10 + (b - '0'), 10000);
    } else if (b == ';' || b == ':') {
      in_first = false;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<Key> cursor_key(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return up;
    case 'B': return down;
    case 'C': return right;
    case 'D': return left;
    case 'H': return home;
    case 'F': return end;
    default: return std::nullopt;
  }
}

std::optional<Key> tilde_key(int n) {
  switch (n) {
    case 1: case 7: return home;
    case 2: return insert;
    case 3: return delete_key;
    case 4: case 8: return end;
    case 5: return page_up;
    case 6: return page_down;
    case 23: return function_key(11);
    case 24: return function_key(12);
    default: break;
  }
  // The numbering has gaps: 15 gives function key 5 and 17 gives 6, while 16 and 22 stand for no
  // key.
  if (n >= 11 && n <= 15) return function_key(n - 10);
  if (n >= 17 && n <= 21) return function_key(n - 11);
  return std::nullopt;
}

std::optional<Key> csi_key(std::span<const std::uint8_t> body, std::uint8_t final_byte) {
  const auto first = first_parameter(body);
  if (!first) return std::nullopt;
  if (final_byte == '~') return tilde_key(*first);
  if (final_byte >= 'P' && final_byte <= 'S') {
    // Only 1 (the modifier form) or nothing: "CSI row;col R" is a cursor report.
    if (*first > 1) return std::nullopt;
    // P to S are function keys 1 to 4: 'R' - 'P' + 1 is 3. A report such as "24;80R" was turned
    // away above by its 24.
    return function_key(final_byte - 'P' + 1);
  }
  return cursor_key(final_byte);
}

std::optional<Key> ss3_key(std::span<const std::uint8_t> body, std::uint8_t final_byte) {
  if (!first_parameter(body)) return std::nullopt;
  if (final_byte >= 'P' && final_byte <= 'S') return function_key(final_byte - 'P' + 1);
  // The keypad's Enter in application mode.
  if (final_byte == 'M') return enter;
  return cursor_key(final_byte);
}

}  // namespace

void KeyDecoder::feed(std::uint8_t byte, KeyQueue& out) {
  idle_ = std::chrono::milliseconds::zero();
  // The mark lasts for one byte: CR LF makes one Enter, but CR, a letter and LF make two.
  const bool after_cr = std::exchange(after_cr_, false);

  switch (state_) {
    case State::ground:
      if (after_cr && byte == lf) return;
      decode_plain(byte, out);
      return;

    case State::escape:
      if (byte == '[' || byte == 'O') {
        state_ = byte == '[' ? State::csi : State::ss3;
        return;
      }
      // The Escape was a key of its own, so Alt+x, sent as ESC x, comes out as Escape and then x.
      emit(out, escape);
      // Set before the byte is decoded, because a second ESC must be able to start a new sequence.
      state_ = State::ground;
      decode_plain(byte, out);
      return;

    case State::csi:
      // Intermediates are held although no key has them, so that the sequence is swallowed up to
      // its final byte instead of its tail appearing as typed text.
      if (is_parameter(byte) || is_intermediate(byte)) {
        hold(byte);
      } else if (is_final(byte)) {
        finish_csi(byte, out);
      } else {
        abort_and_redecode(byte, out);
      }
      return;

    case State::csi_linux:
      if (byte >= 0x20 && byte < del) {
        // The Linux console sends function keys 1 to 5 as ESC [ [ A to ESC [ [ E.
        if (byte >= 'A' && byte <= 'E') emit(out, function_key(byte - 'A' + 1));
        reset();
      } else {
        abort_and_redecode(byte, out);
      }
      return;

    case State::mouse:
      // Button and position come as raw bytes offset by 32, so any of 0x20-0xFF.
      if (byte >= 0x20) {
        if (--mouse_bytes_left_ == 0) reset();
      } else {
        abort_and_redecode(byte, out);
      }
      return;

    case State::ss3:
      if (is_parameter(byte)) {
        hold(byte);
      } else if (byte >= 0x20 && byte < del) {
        const auto key = overflowed_ ? std::nullopt : ss3_key({held_.data(), held_size_}, byte);
        if (key) emit(out, *key);
        reset();
      } else {
        abort_and_redecode(byte, out);
      }
      return;

    case State::utf8:
      // The character broke off: it counts as one refusal, and the byte that broke it is still
      // decoded in its own right.
      if (!is_continuation(byte)) {
        ++refusals_;
        abort_and_redecode(byte, out);
        return;
      }
      hold(byte);
      if (held_size_ == utf8_length_) finish_utf8(out);
      return;
  }
}

void KeyDecoder::decode_plain(std::uint8_t byte, KeyQueue& out) {
  if (byte == ascii::esc) {
    state_ = State::escape;
  } else if (byte == ascii::enter || byte == lf) {
    emit(out, enter);
    after_cr_ = byte == ascii::enter;
  } else if (byte == del || byte == ascii::backspace) {
    emit(out, backspace);
  } else if (byte == 0x00) {
    // What Ctrl+@ (or Ctrl+Space) types.
    emit(out, *key_for("@", {.ctrl = true}));
  } else if (byte < 0x80) {
    // Control bytes not handled above, such as Tab and Ctrl+C, pass through as characters too.
    emit(out, Key::character(byte));
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    state_ = State::utf8;
    utf8_length_ = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    hold(byte);
  } else {
    ++refusals_;
  }
}

void KeyDecoder::finish_csi(std::uint8_t final_byte, KeyQueue& out) {
  // With nothing held, '[' and 'M' do not end the sequence but lead into another state, hence the
  // returns before reset. A mouse report with parameters, "<0;5;7M", goes on to csi_key, which
  // refuses its '<'.
  if (held_size_ == 0) {
    if (final_byte == '[') {
      state_ = State::csi_linux;
      return;
    }
    if (final_byte == 'M') {
      state_ = State::mouse;
      mouse_bytes_left_ = 3;
      return;
    }
  }
  const auto key = overflowed_ ? std::nullopt : csi_key({held_.data(), held_size_}, final_byte);
  if (key) emit(out, *key);
  reset();
}

// The bytes C3 A9 decode to é and come out as the key 0x82. A malformed sequence, or a character
// that code page 437 lacks, is one refusal however many bytes it had.
void KeyDecoder::finish_utf8(KeyQueue& out) {
  const std::string_view bytes(reinterpret_cast<const char*>(held_.data()), held_size_);
  std::size_t i = 0;
  const auto code_point = cp437::detail::next_code_point(bytes, i);
  const auto byte = code_point ? cp437::from_unicode(*code_point) : std::nullopt;
  if (byte) {
    emit(out, Key::character(*byte));
  } else {
    ++refusals_;
  }
  reset();
}

void KeyDecoder::hold(std::uint8_t byte) {
  if (held_size_ < held_.size()) {
    held_[held_size_++] = byte;
  } else {
    // The bytes that do not fit are lost, but the sequence is still read to its end and then gives
    // no key, rather than one guessed from its beginning.
    overflowed_ = true;
  }
}

void KeyDecoder::abort_and_redecode(std::uint8_t byte, KeyQueue& out) {
  // Must come first: decode_plain may enter a new state, which a later reset would wipe out.
  reset();
  decode_plain(byte, out);
}

// Leaves the idle time, the CR mark and the refusals alone, as they outlive a single sequence.
void KeyDecoder::reset() {
  state_ = State::ground;
  held_size_ = 0;
  overflowed_ = false;
  utf8_length_ = 0;
  mouse_bytes_left_ = 0;
}

void KeyDecoder::elapsed(std::chrono::milliseconds time, KeyQueue& out) {
  if (time <= std::chrono::milliseconds::zero()) return;
  // Saturates, so no amount of idle time can overflow.
  idle_ = time >= escape_timeout - idle_ ? escape_timeout : idle_ + time;
  if (idle_ < escape_timeout) return;

  // A CR and an LF from one Enter come together; an LF this late is a key of its own.
  after_cr_ = false;
  // Of the unfinished states this one alone yields a key; a partial sequence is dropped without a
  // refusal, and a partial character counts as one.
  if (state_ == State::escape) emit(out, escape);
  if (state_ == State::utf8) ++refusals_;
  reset();
}

bool KeyDecoder::pending() const { return state_ != State::ground; }

// A full queue rings once for all it drops: a flood of keys is not answered by a flood of bells.
int KeyDecoder::take_refusals() { return std::exchange(refusals_, 0) + (std::exchange(queue_full_, false) ? 1 : 0); }

// The limit counts unread keys, so room returns as the show reads them.
void KeyDecoder::emit(KeyQueue& out, Key key) {
  if (out.size() < max_keys_ahead) out.push_back(key);
  else queue_full_ = true;
}

}  // namespace zepmorl
