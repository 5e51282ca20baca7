#include "daemon/telnet_protocol.hpp"

#include "daemon/terminal_type.hpp"

namespace zepmorl::daemon {

using namespace telnet;

namespace {

constexpr char cr = '\r', lf = '\n';

void put(std::string& out, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  out += static_cast<char>(a);
  out += static_cast<char>(b);
  out += static_cast<char>(c);
}

}  // namespace

// The client may echo and buffer lines until told otherwise: the show draws
// every character itself and wants each key as it is typed.
bool TelnetProtocol::we_may(std::uint8_t option) { return option == ECHO || option == SGA || option == BINARY; }

bool TelnetProtocol::they_may(std::uint8_t option) {
  return option == TTYPE || option == NAWS || option == SGA || option == BINARY;
}

void TelnetProtocol::ask(std::uint8_t verb, std::uint8_t option, std::string& out) {
  (verb == WILL ? ours_ : theirs_).set(option, Option::asked);
  put(out, IAC, verb, option);
}

std::string TelnetProtocol::opening() {
  std::string out;
  ask(DO, TTYPE, out);
  ask(DO, NAWS, out);
  ask(WILL, ECHO, out);
  ask(WILL, SGA, out);
  ask(DO, SGA, out);
  ask(WILL, BINARY, out);
  ask(DO, BINARY, out);
  return out;
}

void TelnetProtocol::receive(std::string_view bytes, std::string& data, std::string& reply) {
  for (const char ch : bytes) {
    const auto c = static_cast<std::uint8_t>(ch);
    switch (state_) {
      case State::data:
        if (c == IAC) state_ = State::iac;
        else byte_of_data(c, data);
        break;
      case State::iac:
        state_ = State::data;
        if (c == IAC) {
          byte_of_data(c, data);
        } else if (c >= WILL) {
          verb_ = c;
          state_ = State::verb;
        } else if (c == SB) {
          sub_.clear();
          sub_overflowed_ = false;
          state_ = State::sub;
        } else if (c == IP) {
          // What the client's interrupt key stands for, as a terminal would pass it.
          byte_of_data(0x03, data);
        }
        // Every other command (NOP, GA, AYT, BRK, ...) asks nothing of the show.
        break;
      case State::verb:
        command(verb_, c, reply);
        state_ = State::data;
        break;
      case State::sub:
        if (c == IAC) {
          state_ = State::sub_iac;
        } else if (sub_.size() < max_subnegotiation) {
          sub_ += ch;
        } else {
          sub_overflowed_ = true;
        }
        break;
      case State::sub_iac:
        if (c == SE) {
          subnegotiation(reply);
          state_ = State::data;
        } else if (c == IAC) {
          if (sub_.size() < max_subnegotiation) sub_ += ch;
          else sub_overflowed_ = true;
          state_ = State::sub;
        } else {
          // A command inside a subnegotiation ends it unfinished; the command counts.
          state_ = State::iac;
          receive(std::string_view(&ch, 1), data, reply);
        }
        break;
    }
  }
}

// A terminal sends CR for Return; a client not in binary mode sends it as
// CR NUL or CR LF, which both come back as that CR.
void TelnetProtocol::byte_of_data(std::uint8_t byte, std::string& data) {
  const bool binary = theirs_[BINARY] == Option::yes;
  if (after_cr_) {
    after_cr_ = false;
    if (!binary && (byte == 0 || byte == lf)) return;
  }
  data += static_cast<char>(byte);
  after_cr_ = byte == cr;
}

void TelnetProtocol::command(std::uint8_t verb, std::uint8_t option, std::string& reply) {
  const bool theirs = verb == WILL || verb == WONT;
  const bool enable = verb == WILL || verb == DO;
  Options& side = theirs ? theirs_ : ours_;
  const Option state = side[option];
  const bool allowed = theirs ? they_may(option) : we_may(option);
  if (enable) {
    if (state == Option::yes) return;  // already on: no answer, or two daemons' loops would never end
    if (!allowed) {
      put(reply, IAC, theirs ? DONT : WONT, option);
      return;
    }
    const bool we_asked = state == Option::asked;
    side.set(option, Option::yes);
    if (!we_asked) put(reply, IAC, theirs ? DO : WILL, option);
    if (theirs) they_enabled(option, reply);
    return;
  }
  // Refused or turned off: a "no" is always granted, and answered only when it changes a "yes".
  const bool was_on = state == Option::yes;
  side.set(option, Option::no);
  if (was_on) put(reply, IAC, theirs ? DONT : WONT, option);
  if (theirs && option == TTYPE) type_answered_ = true;
  if (theirs && option == NAWS) size_answered_ = true;
}

void TelnetProtocol::they_enabled(std::uint8_t option, std::string& reply) {
  if (option == TTYPE) {
    put(reply, IAC, SB, TTYPE);
    put(reply, SEND, IAC, SE);
  }
}

void TelnetProtocol::subnegotiation(std::string& reply) {
  (void)reply;
  if (sub_.empty()) return;
  const auto option = static_cast<std::uint8_t>(sub_[0]);
  // Only what was agreed on is read; anything else a client sends is dropped.
  if (theirs_[option] != Option::yes) return;
  if (option == TTYPE && sub_.size() >= 2 && sub_[1] == IS && !type_answered_) {
    type_answered_ = true;
    if (!sub_overflowed_) terminal_type_ = terminal_type_name(std::string_view(sub_).substr(2));
  } else if (option == NAWS && sub_.size() == 5 && !sub_overflowed_) {
    const auto byte = [this](int i) { return static_cast<int>(static_cast<std::uint8_t>(sub_[i])); };
    const WindowSize size{byte(1) << 8 | byte(2), byte(3) << 8 | byte(4)};
    size_answered_ = true;
    if (size != window_size_) {
      window_size_ = size;
      resized_ = true;
    }
  }
}

bool TelnetProtocol::take_resize() {
  const bool resized = resized_;
  resized_ = false;
  return resized;
}

void TelnetProtocol::encode(std::string_view show_bytes, std::string& out) const {
  const bool binary = sends_binary();
  for (std::size_t i = 0; i < show_bytes.size(); ++i) {
    const char c = show_bytes[i];
    out += c;
    if (static_cast<std::uint8_t>(c) == IAC) out += c;
    // Outside binary mode a CR alone is CR NUL, or the client may take it for a line end.
    else if (c == cr && !binary && (i + 1 == show_bytes.size() || show_bytes[i + 1] != lf)) out += '\0';
  }
}

}  // namespace zepmorl::daemon
