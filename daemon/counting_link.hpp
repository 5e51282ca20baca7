#pragma once
// A visitor's link as the show sees it, counting what the show sends and
// noting its first byte and whether the link gave out while sending, for the
// visit's record.

#include <cstdint>

#include "daemon/link.hpp"

namespace zepmorl::daemon {

struct LinkTally {
  std::uint64_t sent = 0;  // the show's bytes, before the protocol's framing
  SteadyTime first_byte{};
  bool gone_sending = false;  // the visitor stopped reading, or went, while the show sent
};

class CountingLink : public Link {
 public:
  CountingLink(Link& link, LinkTally& tally) : link_(link), tally_(tally) {}

  void wait(SteadyTime deadline, std::string& input) override { link_.wait(deadline, input); }
  void send(std::string_view bytes) override {
    if (!bytes.empty() && tally_.first_byte == SteadyTime{}) tally_.first_byte = std::chrono::steady_clock::now();
    try {
      link_.send(bytes);
    } catch (const VisitorGone&) {
      tally_.gone_sending = true;
      throw;
    }
    tally_.sent += bytes.size();
  }
  void say_last(std::string_view line) override { link_.say_last(line); }
  TerminalSize size() const override { return link_.size(); }
  bool take_resize() override { return link_.take_resize(); }
  bool input_ended() const override { return link_.input_ended(); }
  bool has_terminal() const override { return link_.has_terminal(); }
  std::optional<std::string> colorterm() const override { return link_.colorterm(); }

 private:
  Link& link_;
  LinkTally& tally_;
};

}  // namespace zepmorl::daemon
