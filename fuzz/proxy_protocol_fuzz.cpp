// Bytes as a balancer, or anyone who reaches the port, may send them first,
// through the PROXY header's parser. Nothing may crash; a complete header is
// no longer than the bytes and no longer than a header may be; its address is
// an IP one; and the answer for a prefix agrees with the answer for the whole:
// a prefix of a complete header waits for more, a refusal stays a refusal.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "daemon/proxy_protocol.hpp"

namespace {

using namespace zepmorl::daemon;
using Status = ProxyHeader::Status;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ProxyHeader whole = parse_proxy_header(bytes);
  if (whole.status == Status::complete) {
    if (whole.length == 0 || whole.length > size || whole.length > max_proxy_header) broken("a header's length");
    if (whole.source && whole.source->ss_family != AF_INET && whole.source->ss_family != AF_INET6)
      broken("a source of no IP family");
    // What follows the header cannot change it.
    const ProxyHeader alone = parse_proxy_header(bytes.first(whole.length));
    if (alone.status != Status::complete || alone.length != whole.length) broken("the header alone differs");
  }
  if (whole.status == Status::refused && whole.why.empty()) broken("a refusal without a reason");
  if (whole.status == Status::need_more && size >= max_proxy_header) broken("waiting past the longest header");
  for (std::size_t n = 0; n < size; n += 1 + n / 8) {
    const Status part = parse_proxy_header(bytes.first(n)).status;
    if (whole.status == Status::complete && n < whole.length && part != Status::need_more)
      broken("a prefix of a complete header did not wait");
    if (part == Status::refused && whole.status != Status::refused) broken("a refused prefix grew into a header");
  }
  return 0;
}
