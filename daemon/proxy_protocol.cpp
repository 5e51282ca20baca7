/*
 * Turns the first bytes of a connection into a verdict: more needed, refused, or complete with a
 * length and perhaps the visitor's address. The first byte picks the text or the binary form, and
 * each parser starts afresh from the header's first byte on every call, so no state is kept
 * between calls. Address ranges share one 128-bit form with the addresses tested against them,
 * which lets a single bit comparison serve both IPv4 and IPv6.
 */
#include "daemon/proxy_protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace zepmorl::daemon {

namespace {

using Status = ProxyHeader::Status;

constexpr std::string_view v1_prefix = "PROXY ";
constexpr std::size_t v1_max = 107;  // with its CR LF
constexpr std::array<std::uint8_t, 12> v2_signature = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                       0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

ProxyHeader refused(std::string why) { return {Status::refused, 0, std::nullopt, std::move(why)}; }
// Relies on the default status of ProxyHeader being need_more.
ProxyHeader need_more() { return {}; }

// The shorter of the two is a prefix of the longer.
bool agrees(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> with) {
  // An empty or partial input agrees as far as it goes, so "PRO" is not refused before the rest
  // arrives.
  const std::size_t n = std::min(bytes.size(), with.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), with.begin());
}

std::optional<std::uint16_t> v1_port(std::string_view text) {
  // A leading zero is refused, though "0" alone passes. Five digits at most keep the value within
  // 99999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const auto space = line.find(' ');
    // Two spaces in a row give an empty word, so a doubled space changes the word count and the
    // caller refuses the line.
    words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return words;
    line.remove_prefix(space + 1);
  }
}

ProxyHeader parse_v1(std::span<const std::uint8_t> bytes) {
  // Capped at 107 bytes, so a CR LF that ends later is not found and the line is refused as too
  // long, whatever follows it.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), v1_max));
  const auto end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (text.find('\n') != std::string_view::npos) return refused("a v1 line ends with a bare LF");
    return text.size() >= v1_max ? refused("a v1 line longer than 107 bytes") : need_more();
  }
  // The caller has matched the whole prefix, which holds no CR, so end is at least 6 and the
  // subtraction cannot wrap.
  const std::string_view line = text.substr(v1_prefix.size(), end - v1_prefix.size());
  // The explicit length 3 keeps the NUL in the set. A NUL let through would cut the address short
  // at c_str() below, and inet_pton would judge only the part before it.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return refused("a control byte in a v1 line");
  ProxyHeader header{Status::complete, end + 2, std::nullopt, {}};
  // UNKNOWN: the balancer's own connection; whatever follows is ignored.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return header;
  const auto words = split_spaces(line);
  // Five words: the family, source address, destination address, source port and destination port.
  if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6")) return refused("not a v1 TCP4 or TCP6 line");
  const auto source_port = v1_port(words[3]);
  const auto destination_port = v1_port(words[4]);
  if (!source_port || !destination_port) return refused("a v1 port that is not one");
  const std::string source(words[1]), destination(words[2]);
  sockaddr_storage address{};
  if (words[0] == "TCP4") {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    // The destination must parse, but it is then dropped: only the source is reported.
    in_addr ignored{};
    // inet_pton takes only the dotted quad, four decimal numbers up to 255.
    if (inet_pton(AF_INET, source.c_str(), &v4.sin_addr) != 1 || inet_pton(AF_INET, destination.c_str(), &ignored) != 1)
      return refused("a v1 TCP4 address that is not one");
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*source_port);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    in6_addr ignored{};
    if (inet_pton(AF_INET6, source.c_str(), &v6.sin6_addr) != 1 ||
        inet_pton(AF_INET6, destination.c_str(), &ignored) != 1)
      return refused("a v1 TCP6 address that is not one");
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*source_port);
  }
  header.source = address;
  return header;
}

ProxyHeader parse_v2(std::span<const std::uint8_t> bytes) {
  // The signature's 12 bytes, then version and command, family and transport, and a two-byte
  // length. The caller has matched as much of the signature as has come.
  if (bytes.size() < 16) return need_more();
  const std::uint8_t version_command = bytes[12], family_transport = bytes[13];
  // High byte first: 0x01 0x02 is 258 bytes of body, for a header of 274 in all.
  const std::size_t body = static_cast<std::size_t>(bytes[14]) << 8 | bytes[15];
  if (version_command >> 4 != 2) return refused("a v2 header of another version");
  const std::uint8_t command = version_command & 0x0f;
  if (command > 1) return refused("a v2 header with an unknown command");
  // Must come before the wait for the body: a longer one would never fit the reader's buffer, and
  // need_more would be returned for bytes it has no room for.
  if (body > max_proxy_v2_body) return refused("a v2 header longer than the daemon takes");
  if (bytes.size() < 16 + body) return need_more();
  // The length covers the whole body, so extensions after the addresses are taken off with the
  // header though nothing here reads them.
  ProxyHeader header{Status::complete, 16 + body, std::nullopt, {}};
  // LOCAL: the balancer's own connection, such as its health check.
  if (command == 0) return header;
  const std::uint8_t family = family_transport >> 4, transport = family_transport & 0x0f;
  if (family == 0) return header;  // UNSPEC: nothing said of the visitor
  if (family > 3 || transport > 2) return refused("a v2 header with an unknown family or transport");
  if (transport != 1) return refused("a v2 header for a datagram or unspecified transport");
  const std::uint8_t* at = bytes.data() + 16;
  sockaddr_storage address{};
  if (family == 1) {
    // Two addresses of 4 bytes, then two ports of 2. The source port follows both addresses, hence
    // offset 8.
    if (body < 12) return refused("a v2 TCP4 header too short for its addresses");
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, at, 4);
    std::memcpy(&v4.sin_port, at + 8, 2);  // in network order, as sin_port is
  } else if (family == 2) {
    // Two addresses of 16 bytes and two ports of 2, with the source port at offset 32.
    if (body < 36) return refused("a v2 TCP6 header too short for its addresses");
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, at, 16);
    std::memcpy(&v6.sin6_port, at + 32, 2);
  } else {
    // Two socket paths of 108 bytes each.
    if (body < 216) return refused("a v2 unix header too short for its addresses");
    return header;  // a visitor on a unix socket has no address to count by
  }
  header.source = address;
  return header;
}

}  // namespace

ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return need_more();
  if (bytes[0] == 'P') {
    const std::span<const std::uint8_t> prefix(reinterpret_cast<const std::uint8_t*>(v1_prefix.data()), v1_prefix.size());
    if (!agrees(bytes, prefix)) return refused("no PROXY header");
    // parse_v1 cuts the prefix off unchecked, so it must not be called before all six bytes are
    // there.
    return bytes.size() < prefix.size() ? need_more() : parse_v1(bytes);
  }
  if (!agrees(bytes, v2_signature)) return refused("no PROXY header");
  return parse_v2(bytes);
}

std::optional<std::array<std::uint8_t, 16>> address_bytes(const sockaddr_storage& address) {
  std::array<std::uint8_t, 16> bytes{};
  if (address.ss_family == AF_INET) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return bytes;
  }
  if (address.ss_family == AF_INET6) {
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return bytes;
  }
  return std::nullopt;
}

std::optional<AddressRange> AddressRange::parse(const std::string& text) {
  const auto slash = text.find('/');
  const std::string host = text.substr(0, slash);
  AddressRange range;
  int full = 0;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    range.bytes_[10] = range.bytes_[11] = 0xff;
    std::memcpy(&range.bytes_[12], &v4, 4);
    full = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), range.bytes_.data()) == 1) {
    full = 128;
  } else {
    return std::nullopt;
  }
  int prefix = full;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // Digits only, and at most three, so std::stoi can neither throw nor see a sign.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    prefix = std::stoi(digits);
    if (prefix > full) return std::nullopt;
  }
  range.bits_ = prefix + (128 - full);
  // The bits past the prefix are no part of the range.
  for (int bit = range.bits_; bit < 128; ++bit)
    range.bytes_[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return range;
}

bool AddressRange::contains(const sockaddr_storage& address) const {
  const auto bytes = address_bytes(address);
  if (!bytes) return false;
  // Bits run from the highest of each byte: bit 104 is 0x80 of byte 13. With bits_ at 0 the loop
  // is skipped and every IPv4 or IPv6 address matches.
  for (int bit = 0; bit < bits_; ++bit) {
    const auto i = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if (((*bytes)[i] & mask) != (bytes_[i] & mask)) return false;
  }
  return true;
}

}  // namespace zepmorl::daemon
