#pragma once
// A visitor's show over SSH: one libssh server session on the visitor's
// fiber, non-blocking, which asks the visitor for no authentication, takes one session
// channel with its terminal and plays the show for its shell or command, and
// refuses everything else (subsystems, forwarding, agents, X11, environment
// but a COLORTERM that says 24-bit colour).

#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <libssh/libssh.h>

#include <optional>
#include <string>

#include "daemon/input_budget.hpp"
#include "daemon/limits.hpp"
#include "daemon/link.hpp"
#include "daemon/waiter.hpp"

namespace zepmorl::daemon {

class SshLink : public Link {
 public:
  // Takes over session, accepted on its socket, waited on through waiter.
  SshLink(ssh_session session, Waiter& waiter, const Limits& limits);
  ~SshLink() override;
  SshLink(const SshLink&) = delete;
  SshLink& operator=(const SshLink&) = delete;

  // The key exchange and the wait for a shell or a command. A client that has
  // not spoken by the grace is sent away; one that has gets until the login
  // bound for the key exchange, time for its user to answer the host-key
  // question, and the grace again for asking for a shell. Throws VisitorGone.
  void negotiate(SteadyTime arrived);
  const std::optional<std::string>& terminal_type() const { return term_; }
  // Ends the channel with the show's exit status.
  void finish(int status);

  void wait(SteadyTime deadline, std::string& input) override;
  void send(std::string_view bytes) override;
  void say_last(std::string_view line) override;
  TerminalSize size() const override { return size_; }
  bool take_resize() override;
  bool input_ended() const override { return closed_input_ && input_.empty(); }
  std::optional<std::string> colorterm() const override { return colorterm_; }
  bool has_terminal() const override { return pty_; }

 private:
  // A libssh call that may encrypt, decrypt or sign, run on the thread's deep
  // stack: the crypto library's frames would take a visitor's stack a page
  // deeper for the whole visit. libssh never waits in one (it is not
  // blocking), and its callbacks only take note.
  template <class Call>
  int deep(const Call& call) const {
    int result = 0;
    waiter_.run_deep([&] { result = call(); });
    return result;
  }
  static ssh_channel on_channel_open(ssh_session session, void* self);
  static int on_pty(ssh_session, ssh_channel, const char* term, int columns, int rows, int, int, void* self);
  static int on_window_change(ssh_session, ssh_channel, int columns, int rows, int, int, void* self);
  static int on_shell(ssh_session, ssh_channel, void* self);
  static int on_exec(ssh_session, ssh_channel, const char*, void* self);
  static int on_env(ssh_session, ssh_channel, const char* name, const char* value, void* self);
  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);

  // One turn of the session's event loop, up to the deadline. Throws VisitorGone.
  void poll_once(SteadyTime deadline);
  // Until libssh has given the socket all it holds; false past give_up or when stopping.
  bool flush_until(SteadyTime give_up);
  // What the session's socket is to be waited for: input, and room when output waits.
  short events() const;
  bool gone() const;

  ssh_session session_;
  Waiter& waiter_;
  Limits limits_;
  ssh_event event_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_server_callbacks_struct server_callbacks_{};
  ssh_channel_callbacks_struct channel_callbacks_{};
  bool started_ = false;
  bool pty_ = false;
  bool closed_ = false;
  bool closed_input_ = false;
  bool resized_ = false;
  bool flooded_ = false;
  std::optional<std::string> term_;
  std::optional<std::string> colorterm_;
  InputBudget budget_;
  TerminalSize size_{0, 0};
  std::string input_;
};

}  // namespace zepmorl::daemon
