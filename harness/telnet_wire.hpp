#pragma once
// A telnet client of our own, for what the stock client will not do: the
// client's side of the option talk on bytes from any socket (TelnetOptions, which
// the load benchmark runs a thousand of in one loop), and a client on a bare
// socket of its own (TelnetWire, for the tests) that can send any environment
// and can stop reading altogether.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "harness/loopback.hpp"

namespace zepmorl::testing {

// Takes the daemon's bytes one at a time: the show's text goes to `text`, the
// answers to its option requests to `replies`. It will do the terminal type, an
// 80 x 25 window and, when asked to, the environment; nothing else.
class TelnetOptions {
 public:
  static constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
  static constexpr unsigned char TTYPE = 24, NAWS = 31, NEW_ENVIRON = 39;

  std::string terminal_type = "XTERM-256COLOR";
  // Whether the environment is offered; its variables go as VAR and as USERVAR.
  bool offers_environment = true;
  std::vector<std::pair<std::string, std::string>> environment;

  // Whether the daemon has asked for the terminal type yet.
  bool terminal_type_asked() const { return terminal_type_asked_; }

  void take(unsigned char c, std::string& text, std::string& replies) {
    switch (state_) {
      case State::data:
        if (c == IAC) state_ = State::iac;
        else text += static_cast<char>(c);
        return;
      case State::iac:
        if (c == IAC) text += static_cast<char>(c), state_ = State::data;
        else if (c == SB) sub_.clear(), state_ = State::sub;
        else if (c >= WILL && c <= DONT) verb_ = c, state_ = State::option;
        else state_ = State::data;
        return;
      case State::option:
        answer(verb_, c, replies);
        state_ = State::data;
        return;
      case State::sub:
        if (c == IAC) state_ = State::sub_iac;
        else sub_ += static_cast<char>(c);
        return;
      case State::sub_iac:
        if (c == SE) subnegotiation(replies), state_ = State::data;
        else sub_ += static_cast<char>(c), state_ = State::sub;
        return;
    }
  }

 private:
  void answer(unsigned char verb, unsigned char option, std::string& replies) const {
    const bool ours = option == TTYPE || option == NAWS || (option == NEW_ENVIRON && offers_environment);
    std::string reply{static_cast<char>(IAC)};
    if (verb == DO) reply += static_cast<char>(ours ? WILL : WONT);
    else if (verb == WILL) reply += static_cast<char>(DO);
    else return;
    reply += static_cast<char>(option);
    if (verb == DO && option == NAWS) reply += std::string("\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 9);
    replies += reply;
  }

  void subnegotiation(std::string& replies) {
    if (sub_.size() < 2 || sub_[1] != '\x01') return;  // only SEND is answered
    const std::string start{static_cast<char>(IAC), static_cast<char>(SB), sub_[0], '\x00'};
    const std::string end{static_cast<char>(IAC), static_cast<char>(SE)};
    if (static_cast<unsigned char>(sub_[0]) == TTYPE) {
      terminal_type_asked_ = true;
      replies += start + terminal_type + end;
    }
    if (static_cast<unsigned char>(sub_[0]) == NEW_ENVIRON && offers_environment) {
      std::string is = start;
      for (const char kind : {'\x00', '\x03'})
        for (const auto& [name, value] : environment) is += kind + name + '\x01' + value;
      replies += is + end;
    }
  }

  enum class State { data, iac, option, sub, sub_iac };
  State state_ = State::data;
  unsigned char verb_ = 0;
  std::string sub_;
  bool terminal_type_asked_ = false;
};

class TelnetWire {
  TelnetOptions options_;

 public:
  // Variables sent when the daemon asks for the environment, as VAR and as USERVAR.
  std::vector<std::pair<std::string, std::string>>& environment = options_.environment;

  // From 127.0.0.1, or from another loopback address (a visitor of another source).
  explicit TelnetWire(int port, const char* source = nullptr) {
    const LoopbackConnection c = connect_loopback(port, source);
    fd_ = c.fd;
    connected_ = c.connected;
  }
  // A connection made elsewhere (from another network namespace, say), owned from here on.
  explicit TelnetWire(int connected_fd, bool connected) : fd_(connected_fd), connected_(connected) {}
  ~TelnetWire() {
    if (fd_ >= 0) close(fd_);
  }
  TelnetWire(const TelnetWire&) = delete;
  TelnetWire& operator=(const TelnetWire&) = delete;

  bool connected() const { return connected_; }
  bool closed_by_server() const { return eof_; }
  // The show's bytes, the option negotiation taken out.
  const std::string& text() const { return text_; }

  void send(const std::string& bytes) {
    if (fd_ < 0) return;
    [[maybe_unused]] const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Reads and answers for up to `wait`, or until the text holds `until` or the daemon closes.
  void pump(std::chrono::milliseconds wait, const std::string& until = {}) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (!eof_ && (until.empty() || text_.find(until) == std::string::npos)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      unsigned char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        eof_ = true;
        return;
      }
      std::string replies;
      for (ssize_t i = 0; i < n; ++i) options_.take(buffer[i], text_, replies);
      if (!replies.empty()) send(replies);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string text_;
};

}  // namespace zepmorl::testing
