#pragma once
// What a visitor turned away at a cap is told, in their protocol, in one line.

#include <string>
#include <string_view>

namespace zepmorl::daemon {

inline constexpr char full_message[] = "The show is full, try again in a minute.";

// The line as a telnet client shows it.
std::string telnet_refusal(std::string_view line);
// An SSH server's identification and an unencrypted disconnect carrying the
// line, which an SSH client prints as the reason it was disconnected.
std::string ssh_refusal(std::string_view line);

}  // namespace zepmorl::daemon
