/*
 * Keeps the counts of visitors, in all and per source, under one mutex. admit() takes a place and
 * returns a Ticket whose destructor calls leave(), so a place is held just as long as its ticket.
 * The Admission must outlive its tickets, which refer back to it.
 */
#include "daemon/admission.hpp"

#include <netinet/in.h>

#include <cstring>

namespace zepmorl::daemon {

std::optional<Source> source_of(const sockaddr_storage& peer) {
  Source source;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    // The same key an IPv4 peer gets through a dual-stack socket, so both count together.
    source.prefix[10] = source.prefix[11] = 0xff;
    std::memcpy(&source.prefix[12], &v4.sin_addr, 4);
    return source;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    std::memcpy(source.prefix.data(), &v6.sin6_addr, 16);
    // An IPv4 visitor on a dual-stack socket is that IPv4 address; others count by their /64.
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) std::memset(&source.prefix[8], 0, 8);
    return source;
  }
  return std::nullopt;
}

std::unique_ptr<Admission::Ticket> Admission::admit(const Source& source, Refused* why) {
  const std::lock_guard lock(mutex_);
  if (why) *why = Refused::full;
  if (visitors_ >= max_visitors_) return nullptr;
  // Creates a zero entry for a new source; under a per-source cap of zero it is erased again
  // before the refusal.
  int& from_there = per_source_[source];
  if (from_there >= max_per_source_) {
    if (from_there == 0) per_source_.erase(source);
    if (why) *why = Refused::source;
    return nullptr;
  }
  if (why) *why = Refused::none;
  ++from_there;
  ++visitors_;
  return std::make_unique<Ticket>(*this, source);
}

void Admission::leave(const Source& source) {
  const std::lock_guard lock(mutex_);
  --visitors_;
  if (const auto found = per_source_.find(source); found != per_source_.end() && --found->second == 0)
    per_source_.erase(found);
}

int Admission::visitors() const {
  const std::lock_guard lock(mutex_);
  return visitors_;
}

}  // namespace zepmorl::daemon
