// Bytes as any telnet client, or anyone with a socket, may send them, cut into
// pieces anywhere, through the daemon's telnet protocol. Nothing may crash;
// every reply is a whole command; no reply is longer than what asked for it
// allows; the terminal type and window size stay within their bounds; and the
// show's bytes, encoded for the wire, come back whole through a fresh parser.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/telnet_protocol.hpp"

namespace {

using namespace zepmorl::daemon;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// A reply holds only IAC verb option triples and the terminal type's SEND.
void check_reply(std::string_view reply) {
  static const std::string send_type = {'\xff', '\xfa', '\x18', '\x01', '\xff', '\xf0'};
  while (!reply.empty()) {
    if (reply.substr(0, send_type.size()) == send_type) {
      reply.remove_prefix(send_type.size());
      continue;
    }
    if (reply.size() < 3 || static_cast<std::uint8_t>(reply[0]) != telnet::IAC ||
        static_cast<std::uint8_t>(reply[1]) < telnet::WILL)
      broken("a reply that is not a whole command");
    reply.remove_prefix(3);
  }
}

void check_state(const TelnetProtocol& protocol) {
  if (const auto& type = protocol.terminal_type()) {
    if (type->empty() || type->size() > 64) broken("terminal type length");
    for (const char c : *type)
      if (c <= ' ' || c > '~' || (c >= 'A' && c <= 'Z')) broken("terminal type character");
  }
  const WindowSize size = protocol.window_size();
  if (size.columns < 0 || size.columns > 65535 || size.rows < 0 || size.rows > 65535) broken("window size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets where the input is cut into the reads the daemon makes.
  const std::size_t piece = 1 + bytes[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  TelnetProtocol protocol;
  const std::string opening = protocol.opening();
  check_reply(opening);
  std::string data;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::string_view part = input.substr(at, piece);
    std::string reply;
    const std::size_t before = data.size();
    protocol.receive(part, data, reply);
    if (data.size() - before > part.size()) broken("more data than bytes");
    check_reply(reply);
    // At most one triple per command byte, and one SEND for the terminal type.
    if (reply.size() > 3 * part.size() + 6) broken("a reply out of proportion");
    check_state(protocol);
    protocol.take_resize();
  }

  // What the client typed, sent back as the show's output, arrives whole.
  std::string wire;
  protocol.encode(data, wire);
  // A parser on the other end, in the same mode: as a client that agreed to binary or not.
  TelnetProtocol fresh;
  std::string back, reply;
  if (protocol.sends_binary()) fresh.receive(std::string_view("\xff\xfb\x00", 3), back, reply);
  reply.clear();
  fresh.receive(wire, back, reply);
  std::string expected;
  for (std::size_t i = 0; i < data.size(); ++i) {
    expected += data[i];
    // Outside binary mode a CR LF arrives as the CR a terminal sends for Return.
    if (!protocol.sends_binary() && data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
  }
  if (back != expected) broken("encoded output did not come back whole");
  if (!reply.empty()) broken("output raised a negotiation");
  return 0;
}
