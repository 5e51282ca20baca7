#include "daemon/refusal.hpp"

#include <cstdint>

namespace zepmorl::daemon {

namespace {

constexpr std::uint8_t msg_disconnect = 1;
constexpr std::uint32_t too_many_connections = 12;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string telnet_refusal(std::string_view line) { return std::string(line) + "\r\n"; }

std::string ssh_refusal(std::string_view line) {
  std::string payload;
  payload += static_cast<char>(msg_disconnect);
  put_u32(payload, too_many_connections);
  put_u32(payload, static_cast<std::uint32_t>(line.size()));
  payload += line;
  put_u32(payload, 0);  // no language tag
  // Before the key exchange a packet has no MAC; its length and padding make a
  // multiple of eight, with at least four bytes of padding.
  std::size_t padding = 8 - (4 + 1 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(1 + payload.size() + padding));
  packet += static_cast<char>(padding);
  packet += payload;
  packet.append(padding, '\0');
  return "SSH-2.0-zepmorl\r\n" + packet;
}

}  // namespace zepmorl::daemon
