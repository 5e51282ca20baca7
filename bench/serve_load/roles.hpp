#pragma once
// What each process under a stock daemon's listener does for a visit, named by
// its part and not by the process's own name: releases rename them (OpenSSH 10
// runs a visit as sshd-session and sshd-auth where 9.2 ran copies of sshd
// under the PAM service's name), and the figures keep one shape across them.

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace zepmorl::load {

enum class Role { listener, daemon, wrapper, show };
inline constexpr std::array<Role, 4> all_roles{Role::listener, Role::daemon, Role::wrapper, Role::show};

inline const char* role_name(Role role) {
  switch (role) {
    case Role::listener: return "listener";
    case Role::daemon: return "daemon";
    case Role::wrapper: return "wrapper";
    case Role::show: return "show";
  }
  return "?";
}

// A process of the listener's tree, by its name (/proc/PID/stat's, 15 bytes at
// most). The wrapper is what deploy/ runs around the show: the gate, the
// shells, env, the limits, timeout. The listener's log filter is the
// listener's. Whatever else runs there is the daemon's, per visit, so that a
// daemon that splits a visit into processes of new names still counts whole.
inline Role role_of(std::string_view process_name) {
  if (process_name == "zepmorl") return Role::show;
  if (process_name == "grep") return Role::listener;
  for (std::string_view wrapper : {"timeout", "sh", "dash", "bash", "env", "perl", "zepmorl-gate", "zepmorl-session",
                                   "zepmorl-play", "prlimit", "setpriv"})
    if (process_name == wrapper) return Role::wrapper;
  return Role::daemon;
}

struct RoleTotals {
  std::array<long long, all_roles.size()> cpu_ns{};
  std::array<long long, all_roles.size()> pss_kib{};
  long long& cpu(Role role) { return cpu_ns[static_cast<std::size_t>(role)]; }
  long long& pss(Role role) { return pss_kib[static_cast<std::size_t>(role)]; }
};

// Where the time and the memory go, every role named whether or not it ran:
// CPU per session over all the sessions, PSS per show playing when it was taken
// (the listener's own is no visit's and is left out).
inline std::string role_breakdown(RoleTotals totals, int sessions, int shows_at_pss) {
  std::string text = "CPU ms/session:";
  char part[64];
  const char* separator = " ";
  for (Role role : all_roles) {
    std::snprintf(part, sizeof part, "%s%s %.2f", separator, role_name(role),
                  static_cast<double>(totals.cpu(role)) / 1e6 / sessions);
    text += part;
    separator = ", ";
  }
  if (shows_at_pss > 0) {
    text += "; PSS MiB/session:";
    for (Role role : all_roles) {
      if (role == Role::listener) continue;
      std::snprintf(part, sizeof part, " %s %.3f", role_name(role),
                    static_cast<double>(totals.pss(role)) / 1024.0 / shows_at_pss);
      text += part;
    }
  }
  return text;
}

}  // namespace zepmorl::load
