#pragma once
// A visitor's show over telnet: the daemon's own protocol handling on the
// visitor's socket, waited on by the visitor's fiber alone.

#include "daemon/input_budget.hpp"
#include "daemon/limits.hpp"
#include "daemon/link.hpp"
#include "daemon/telnet_protocol.hpp"
#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

class TelnetLink : public Link {
 public:
  // Keys typed during the negotiation are kept up to this many bytes for the show.
  static constexpr std::size_t max_typed_ahead = 4096;

  // Takes over fd, a connected non-blocking socket, waited on through waiter.
  TelnetLink(int fd, Waiter& waiter, const Limits& limits);
  ~TelnetLink() override;
  TelnetLink(const TelnetLink&) = delete;
  TelnetLink& operator=(const TelnetLink&) = delete;

  // Asks for the terminal type and window size and waits for both answers,
  // up to the grace; keys typed meanwhile are kept for the show. Throws VisitorGone.
  void negotiate(SteadyTime grace_deadline);
  const std::optional<std::string>& terminal_type() const { return protocol_.terminal_type(); }

  void wait(SteadyTime deadline, std::string& input) override;
  void send(std::string_view bytes) override;
  void say_last(std::string_view line) override;
  TerminalSize size() const override;
  bool take_resize() override { return protocol_.take_resize(); }

 private:
  // Reads once what the client sent, answering its negotiation.
  void receive(std::string& input);
  void send_raw(std::string_view bytes);

  int fd_;
  Waiter& waiter_;
  Limits limits_;
  TelnetProtocol protocol_;
  InputBudget budget_;
  std::string typed_ahead_;
};

}  // namespace zepmorl::daemon
