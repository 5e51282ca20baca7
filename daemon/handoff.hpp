#pragma once
// What the daemon's front process and its worker processes say to each other,
// one message a datagram on a unix socket (SOCK_SEQPACKET): a visit handed
// over (its connection passed beside it), its end given back, the workers'
// lag, and the front's orders. Every message starts with the format's
// version, so that a worker of another build is told apart, not misread.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/listeners.hpp"
#include "daemon/visit_record.hpp"

namespace zepmorl::daemon {

inline constexpr std::uint8_t handoff_version = 1;
// No message is longer: the strings in an end are cut to fit.
inline constexpr std::size_t max_message_bytes = 1024;
inline constexpr std::size_t max_message_text = 256;

enum class MessageKind : std::uint8_t {
  ready = 1,  // worker: set up, visits may come
  visit,      // front: a visit to play, its connection beside it
  drain,      // front: no more visits; end once the last show has
  stop,       // front: end every show now, the daemon stops
  ended,      // worker: a visit's end
  lag,        // worker: how late a thread woke a fiber
};

// A visit as the front hands it over: who, how, since when.
struct HandedVisit {
  std::uint64_t id = 0;
  Protocol protocol = Protocol::telnet;
  std::int64_t arrived_ns = 0;  // the steady clock (CLOCK_MONOTONIC), the same in every process
  sockaddr_storage visitor{};
  bool proxied = false;
};

// A visit's end as the worker gives it back: what the front does not know of it.
struct VisitEnd {
  std::uint64_t id = 0;
  Ending ending = Ending::played;
  std::uint64_t bytes_sent = 0;
  int columns = 0, rows = 0;
  std::optional<std::string> terminal_type;
  std::string form;
  std::string detail;
  std::int64_t first_byte_ns = -1;  // from arrival to the show's first byte; -1: none was sent
};

struct Message {
  MessageKind kind = MessageKind::ready;
  HandedVisit visit;  // kind visit
  VisitEnd end;       // kind ended
  double lag_seconds = 0;  // kind lag
};

std::string encode(const Message& message);
// None for anything not a whole message of this version.
std::optional<Message> decode(std::string_view bytes);

// A message with no more than its kind.
inline Message order(MessageKind kind) {
  Message m;
  m.kind = kind;
  return m;
}

}  // namespace zepmorl::daemon
