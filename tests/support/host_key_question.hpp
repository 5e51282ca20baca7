#pragma once
// A first SSH visitor, who has never seen the server's key: ssh asks whether
// to go on, and the visitor compares the fingerprint with the published one,
// slowly, before answering yes. The show must still follow.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/show_texts.hpp"
#include "support/pty_screen.hpp"
#include "support/pty_session.hpp"

namespace zepmorl::testing {

inline void answer_the_host_key_question_late(int port, const std::string& account, const std::string& known_hosts,
                                              std::chrono::seconds late) {
  using namespace std::chrono_literals;
  PtySession session({.command = {"env", "TERM=xterm-direct", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=ask",
                                  "-o", "UserKnownHostsFile=" + known_hosts, "-o", "LogLevel=ERROR", "-p",
                                  std::to_string(port), account + "@127.0.0.1"}});
  const auto asked = [](const VtermReplay& t) {
    for (int row = 1; row <= 25; ++row)
      if (row_text(t, row).find("continue connecting") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(session.wait_until(asked, 20s)) << session.output();
  session.pump(late);
  session.type("yes\r");
  EXPECT_TRUE(session.wait_until(
      [](const VtermReplay& t) { return row_text(t, 16).rfind(harness::callsign_prompt, 0) == 0; }, 30s))
      << session.output();
  session.send_signal(SIGKILL);
}

}  // namespace zepmorl::testing
