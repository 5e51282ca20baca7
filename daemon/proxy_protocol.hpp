#pragma once
// The PROXY protocol's header (versions 1 and 2), which a balancer in front of
// the daemon sends first on each connection to say whom it carries: bytes in,
// the visitor's address out. Trusted only from the balancers' own addresses.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zepmorl::daemon {

// A v2 header's addresses and extensions may take this many bytes; a longer one is refused.
inline constexpr std::size_t max_proxy_v2_body = 4096;
// No header is longer: the bytes a reader peeks at once.
inline constexpr std::size_t max_proxy_header = 16 + max_proxy_v2_body;

struct ProxyHeader {
  enum class Status { need_more, complete, refused };
  Status status = Status::need_more;
  // The header's whole length, once complete: the show's bytes start after it.
  std::size_t length = 0;
  // The visitor's address and port; none for a balancer's own connection
  // (LOCAL, UNKNOWN, a unix socket), which is then the connection's own peer.
  std::optional<sockaddr_storage> source;
  std::string why;  // when refused, in a few words
};

// The header at the start of bytes, which may hold only its first part.
ProxyHeader parse_proxy_header(std::span<const std::uint8_t> bytes);

// An address range written ADDRESS/PREFIX (or a lone ADDRESS), IPv4 or IPv6.
class AddressRange {
 public:
  static std::optional<AddressRange> parse(const std::string& text);
  // An IPv4 address matches an IPv4 range as itself or as IPv4-mapped IPv6.
  bool contains(const sockaddr_storage& address) const;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 as IPv4-mapped IPv6
  int bits_ = 0;                            // of those 128
};

// The 16 bytes of an address as IPv6, IPv4 mapped; none for other families.
std::optional<std::array<std::uint8_t, 16>> address_bytes(const sockaddr_storage& address);

}  // namespace zepmorl::daemon
