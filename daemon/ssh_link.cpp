#include "daemon/ssh_link.hpp"

#include <poll.h>

#include <algorithm>

#include "daemon/terminal_type.hpp"

namespace zepmorl::daemon {

namespace {

// Past this, keys the show has not yet taken are dropped: no one types that fast.
constexpr std::size_t max_unread_input = 16 * 1024;

SteadyTime now() { return std::chrono::steady_clock::now(); }

SshLink& of(void* self) { return *static_cast<SshLink*>(self); }

}  // namespace

SshLink::SshLink(ssh_session session, Waiter& waiter, const Limits& limits)
    : session_(session), waiter_(waiter), limits_(limits), budget_(now()) {
  ssh_callbacks_init(&server_callbacks_);
  server_callbacks_.userdata = this;
  // Every visitor is welcome as whoever they say they are; the show asks nothing.
  server_callbacks_.auth_none_function = [](ssh_session, const char*, void*) { return int{SSH_AUTH_SUCCESS}; };
  server_callbacks_.channel_open_request_session_function = on_channel_open;
  ssh_set_server_callbacks(session_, &server_callbacks_);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_NONE);

  ssh_callbacks_init(&channel_callbacks_);
  channel_callbacks_.userdata = this;
  channel_callbacks_.channel_pty_request_function = on_pty;
  channel_callbacks_.channel_pty_window_change_function = on_window_change;
  channel_callbacks_.channel_shell_request_function = on_shell;
  channel_callbacks_.channel_exec_request_function = on_exec;
  channel_callbacks_.channel_env_request_function = on_env;
  channel_callbacks_.channel_data_function = on_data;
  channel_callbacks_.channel_eof_function = on_eof;
  channel_callbacks_.channel_close_function = on_close;
  // No subsystem, X11 or agent callback: libssh refuses what has none, as it
  // refuses forwarding and every channel but the one session.
}

SshLink::~SshLink() {
  if (event_) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (channel_) ssh_channel_free(channel_);
  ssh_disconnect(session_);
  ssh_free(session_);
}

ssh_channel SshLink::on_channel_open(ssh_session session, void* self) {
  SshLink& link = of(self);
  if (link.channel_) return nullptr;  // one show per visitor
  link.channel_ = ssh_channel_new(session);
  if (link.channel_) ssh_set_channel_callbacks(link.channel_, &link.channel_callbacks_);
  return link.channel_;
}

int SshLink::on_pty(ssh_session, ssh_channel, const char* term, int columns, int rows, int, int, void* self) {
  SshLink& link = of(self);
  const std::string_view name = term ? term : "";
  link.term_ = terminal_type_name(name);
  link.size_ = {std::max(rows, 0), std::max(columns, 0)};
  link.pty_ = true;
  return 0;
}

int SshLink::on_window_change(ssh_session, ssh_channel, int columns, int rows, int, int, void* self) {
  SshLink& link = of(self);
  const TerminalSize size{std::max(rows, 0), std::max(columns, 0)};
  if (size != link.size_) link.resized_ = true;
  link.size_ = size;
  return 0;
}

int SshLink::on_shell(ssh_session, ssh_channel, void* self) {
  SshLink& link = of(self);
  if (link.started_) return -1;
  link.started_ = true;
  return 0;
}

// A command is no way around the show: it plays just the same.
int SshLink::on_exec(ssh_session session, ssh_channel channel, const char*, void* self) {
  return on_shell(session, channel, self);
}

// Only what the show's colours depend on, and only where it says 24-bit colour
// (COLORTERM does not travel over SSH unless the client is told to send it).
int SshLink::on_env(ssh_session, ssh_channel, const char* name, const char* value, void* self) {
  const std::string_view said = value ? value : "";
  if (!name || std::string_view(name) != "COLORTERM" || (said != "truecolor" && said != "24bit")) return -1;
  of(self).colorterm_ = std::string(said);
  return 0;
}

int SshLink::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
  SshLink& link = of(self);
  if (!link.budget_.spend(len, now())) link.flooded_ = true;
  if (!is_stderr && link.input_.size() < max_unread_input)
    link.input_.append(static_cast<const char*>(data), std::min<std::size_t>(len, max_unread_input - link.input_.size()));
  return static_cast<int>(len);
}

void SshLink::on_eof(ssh_session, ssh_channel, void* self) { of(self).closed_input_ = true; }

void SshLink::on_close(ssh_session, ssh_channel, void* self) { of(self).closed_ = true; }

bool SshLink::gone() const {
  return closed_ || ssh_is_connected(session_) == 0 || (channel_ && ssh_channel_is_closed(channel_));
}

short SshLink::events() const {
  // A flush that could not end is output waiting for room.
  const int flushed = deep([this] { return ssh_blocking_flush(session_, 0); });
  return static_cast<short>(POLLIN | (flushed == SSH_AGAIN ? POLLOUT : 0));
}

void SshLink::negotiate(SteadyTime arrived) {
  ssh_set_blocking(session_, 0);
  for (;;) {
    const int rc = deep([this] { return ssh_handle_key_exchange(session_); });
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) throw VisitorGone(ssh_get_error(session_));
    const bool spoke = ssh_get_clientbanner(session_) != nullptr;
    const SteadyTime bound = arrived + (spoke ? std::max<std::chrono::milliseconds>(limits_.login, limits_.grace) : limits_.grace);
    const Ready ready = waiter_.wait(ssh_get_fd(session_), events(), bound);
    if (ready == Ready::stop) throw VisitorGone("the daemon is stopping");
    if (ready == Ready::error) throw VisitorGone("the visitor's socket cannot be waited for");
    if (ready == Ready::timeout && now() >= bound)
      throw VisitorGone("the visitor's client did not finish the key exchange in time");
  }
  const SteadyTime grace_deadline = now() + limits_.grace;
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) throw VisitorGone("no event loop for the visitor");
  while (!started_) {
    if (now() >= grace_deadline) throw VisitorGone("the visitor asked for no shell in time");
    poll_once(grace_deadline);
  }
}

void SshLink::poll_once(SteadyTime deadline) {
  for (bool waited = false;; waited = true) {
    // What the socket has is taken without waiting; only when nothing came does the fiber wait.
    const int rc = deep([this] { return ssh_event_dopoll(event_, 0); });
    if (rc == SSH_ERROR || gone()) throw VisitorGone("the visitor left");
    if (flooded_) throw ShowCut(Cut::flood, flood_line);
    if (rc != SSH_AGAIN) {
      // Found work without waiting: the other visitors on the thread have their turn first.
      if (waiter_.yield() == Ready::stop) throw ShowCut(Cut::stopping, stopping_line);
      return;
    }
    if (waited) return;
    const Ready ready = waiter_.wait(ssh_get_fd(session_), events(), deadline);
    if (ready == Ready::stop) throw ShowCut(Cut::stopping, stopping_line);
    if (ready == Ready::error) throw VisitorGone("the visitor's socket cannot be waited for");
    if (ready == Ready::timeout) return;
  }
}

bool SshLink::flush_until(SteadyTime give_up) {
  for (;;) {
    const int rc = deep([this] { return ssh_blocking_flush(session_, 0); });
    if (rc != SSH_AGAIN) return rc == SSH_OK;
    if (now() >= give_up) return false;
    const Ready ready = waiter_.wait(ssh_get_fd(session_), POLLOUT, give_up);
    if (ready == Ready::error) return false;
    if (ready == Ready::stop) {
      // No wait is had once stopping: libssh writes only after its own poll has
      // seen room, so it polls without waiting, and what the socket takes now goes.
      int left = SSH_AGAIN;
      for (int tries = 0; tries < 4 && left == SSH_AGAIN; ++tries) {
        left = deep([this] {
          if (event_) ssh_event_dopoll(event_, 0);
          return ssh_blocking_flush(session_, 0);
        });
      }
      return left == SSH_OK;
    }
  }
}

void SshLink::wait(SteadyTime deadline, std::string& input) {
  if (input_.empty()) poll_once(deadline);
  input += input_;
  input_.clear();
}

bool SshLink::take_resize() {
  const bool resized = resized_;
  resized_ = false;
  return resized;
}

// libssh's buffers grow to the largest write they were given and keep that
// size: a whole frame at once would cost every visitor three frames' worth.
// Pieces, each flushed before the next, keep them small.
constexpr std::size_t send_piece = 2048;

void SshLink::send(std::string_view bytes) {
  const auto give_up = std::chrono::steady_clock::now() + limits_.stall;
  bool stalled = false;
  while (!bytes.empty()) {
    const uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0 || stalled) {
      if (now() >= give_up) throw VisitorGone("the visitor stopped reading");
      poll_once(std::min(give_up, now() + std::chrono::milliseconds(50)));
      stalled = false;
      continue;
    }
    const auto size = static_cast<uint32_t>(std::min<std::size_t>({bytes.size(), window, send_piece}));
    const int n = deep([&] { return ssh_channel_write(channel_, bytes.data(), size); });
    if (n < 0) throw VisitorGone("the visitor left");
    // Nothing taken: libssh waits for the socket, as the window's end would.
    stalled = n == 0;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (n > 0 && !bytes.empty() && !flush_until(give_up)) throw VisitorGone("the visitor stopped reading");
  }
  // libssh keeps what the socket does not take: a client that reads nothing
  // must not make it keep the whole show.
  if (!flush_until(give_up)) throw VisitorGone("the visitor stopped reading");
}

void SshLink::say_last(std::string_view line) {
  if (!channel_ || gone()) return;
  const std::string text = "\r\n" + std::string(line) + "\r\n";
  if (ssh_channel_window_size(channel_) >= text.size())
    deep([&] { return ssh_channel_write(channel_, text.data(), static_cast<uint32_t>(text.size())); });
  flush_until(now() + std::chrono::milliseconds(200));
}

void SshLink::finish(int status) {
  if (!channel_ || gone()) return;
  deep([&] {
    ssh_channel_request_send_exit_status(channel_, status);
    ssh_channel_send_eof(channel_);
    return ssh_channel_close(channel_);
  });
  // Ended before the client closed its side, the session would be "closed by remote host".
  const auto give_up = now() + std::chrono::seconds(1);
  while (!closed_ && ssh_is_connected(session_) && now() < give_up) {
    const int rc = deep([this] { return ssh_event_dopoll(event_, 0); });
    if (rc == SSH_ERROR) break;
    if (rc == SSH_AGAIN && waiter_.wait(ssh_get_fd(session_), events(), give_up) != Ready::input) break;
  }
}

}  // namespace zepmorl::daemon
