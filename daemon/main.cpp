// zepmorl-daemon: the show served to every visitor from one process, over
// telnet and SSH, on the sockets systemd hands it or on addresses given.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <algorithm>
#include <thread>

#include "daemon/daemon.hpp"
#include "daemon/host_key.hpp"
#include "daemon/metrics_http.hpp"
#include "daemon/player.hpp"

namespace {

// The defaults are spelled out as plain text here, so a change in Limits, or in how main counts
// threads and processes, has to be made here too. --worker-socket is not listed: it marks a
// process started as a worker.
constexpr char usage[] =
    "Usage: zepmorl-daemon [OPTION]...\n"
    "Serves the zepmorl show over telnet and SSH to every visitor, from a few worker\n"
    "processes behind one that accepts them. SIGHUP starts new workers from the\n"
    "installed binary for new visitors; the shows playing end in the old ones.\n"
    "Without --telnet or --ssh it serves on the sockets systemd passes it, each named\n"
    "telnet or ssh.\n"
    "\n"
    "  --telnet ADDRESS:PORT   serve telnet there ([ADDRESS]:PORT for IPv6)\n"
    "  --ssh ADDRESS:PORT      serve SSH there\n"
    "  --host-key FILE         the SSH host key, made there when missing\n"
    "                          (default: $STATE_DIRECTORY/ssh_host_ed25519_key)\n"
    "  --max-sessions N        visitors at once in all (default 1000)\n"
    "  --per-source N          visitors at once from one IPv4 address or IPv6 /64 (default 8)\n"
    "  --session-limit SECONDS the longest a show plays (default 300)\n"
    "  --grace SECONDS         for a client to negotiate or ask for a shell (default 10)\n"
    "  --stall SECONDS         for a client to read what the show sends (default 10)\n"
    "  --idle SECONDS          for a visitor to type at a prompt or the closing (default 60)\n"
    "  --stack KIB             each visitor's stack (default 64, at least 32)\n"
    "  --workers N             the threads the shows play on, over all processes\n"
    "                          (default: one per CPU, up to 32)\n"
    "  --processes N           the worker processes (default: a quarter of the CPUs,\n"
    "                          2 to 4); a fault in one ends only its own shows\n"
    "  --proxy-from ADDR/PREFIX a balancer that sends the PROXY protocol (v1 or v2);\n"
    "                          from there a header is required, from anyone else\n"
    "                          one is refused (may be given again)\n"
    "  --metrics ADDRESS:PORT  Prometheus metrics at /metrics there, or unix:PATH;\n"
    "                          loopback, or the one address named: never a wildcard\n"
    "  --help                  show this help and exit\n";

// Exits with status 2 without unwinding, so the destructors of main's locals do not run.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "zepmorl-daemon: %s\n", message.c_str());
  std::exit(2);
}

// Takes 1 to 1,000,000. "12x" is refused because parsing stops at the x, and a number too large
// for long because strtol then gives the largest long, which is over the bound. The bound also
// keeps the cast to int exact.
int positive(const char* option, const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!*text || *end || value <= 0 || value > 1'000'000) fail(std::string(option) + " wants a positive number, not " + text);
  return static_cast<int>(value);
}

}  // namespace

// Reads the options, then goes one of two ways. With --worker-socket it becomes a Player on that
// descriptor and returns what its run returns. Otherwise it is the front: it settles the host key,
// opens the sockets, works out how many processes and threads to have, and writes the option list
// its workers are started with before it runs the Daemon. That list is read back by the loop
// below, so each value put in it must pass the same checks.
int main(int argc, char** argv) {
  using namespace zepmorl::daemon;
  Limits limits;
  std::vector<std::pair<std::string, Protocol>> addresses;
  std::string host_key;
  Operations operations;
  std::optional<MetricsPlace> metrics;
  int processes = 0;
  int worker_socket = -1;
  // Set before the options are read, so that --host-key overrides it.
  if (const char* state = std::getenv("STATE_DIRECTORY")) host_key = std::string(state) + "/ssh_host_ed25519_key";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // Every option but --help takes a value, so this can be checked before the name is known; an
    // unknown option standing last is reported here too.
    if (i + 1 >= argc) fail("unknown option or missing value: " + option + " (see --help)");
    const char* value = argv[++i];
    if (option == "--telnet") addresses.emplace_back(value, Protocol::telnet);
    else if (option == "--ssh") addresses.emplace_back(value, Protocol::ssh);
    else if (option == "--host-key") host_key = value;
    else if (option == "--max-sessions") limits.max_visitors = positive("--max-sessions", value);
    else if (option == "--per-source") limits.max_per_source = positive("--per-source", value);
    else if (option == "--session-limit") limits.show = std::chrono::seconds(positive("--session-limit", value));
    else if (option == "--grace") limits.grace = std::chrono::seconds(positive("--grace", value));
    else if (option == "--idle") limits.idle = std::chrono::seconds(positive("--idle", value));
    else if (option == "--stack") {
      // Given in KiB, kept in bytes: 32 becomes 32768, just enough for the usual minimum. In an
      // address-sanitizer build the minimum is 512 KiB.
      limits.stack_bytes = static_cast<std::size_t>(positive("--stack", value)) * 1024;
      if (limits.stack_bytes < min_stack_bytes)
        fail("--stack wants at least " + std::to_string(min_stack_bytes / 1024) + " KiB, not " + value);
    }
    else if (option == "--workers") {
      limits.workers = positive("--workers", value);
      if (limits.workers > 256) fail("--workers wants at most 256 threads, not " + std::string(value));
    }
    else if (option == "--processes") {
      processes = positive("--processes", value);
      if (processes > 64) fail("--processes wants at most 64, not " + std::string(value));
    }
    else if (option == "--worker-socket") worker_socket = positive("--worker-socket", value);
    else if (option == "--stall") limits.stall = std::chrono::seconds(positive("--stall", value));
    else if (option == "--proxy-from") {
      // Each use adds a range to the list; none replaces an earlier one.
      const auto range = AddressRange::parse(value);
      if (!range) fail("--proxy-from wants ADDRESS/PREFIX, not " + std::string(value));
      operations.proxy_from.push_back(*range);
    } else if (option == "--metrics") {
      try {
        // Caught on the spot, as this loop runs outside the try block further down.
        metrics = parse_metrics_place(value);
      } catch (const std::invalid_argument& e) {
        fail(e.what());
      }
    }
    else fail("unknown option: " + option + " (see --help)");
  }
  // Still -1 unless the option was given, since positive accepts nothing below 1.
  if (worker_socket >= 0) {
    // A worker, started by the front: it plays what it is handed, and binds nothing.
    try {
      Player player(worker_socket, limits, host_key);
      return player.run();
    } catch (const std::exception& e) {
      // The "<3>" is the priority systemd's journal reads from the start of a line: an error. The
      // "<6>" further down marks plain information.
      std::fprintf(stderr, "<3>zepmorl-daemon: a worker process cannot start: %s\n", e.what());
      return 2;
    }
  }
  try {
    // Taken now: after an upgrade, the new workers are the file at this path, not this process's.
    WorkerPlan plan{own_binary(argv[0]), {}, processes};
    std::vector<Listener> listeners;
    // Passed sockets are looked at only when no address was given; the two sources are never
    // mixed.
    if (addresses.empty()) listeners = passed_listeners();
    bool ssh = false;
    for (const Listener& listener : listeners) ssh = ssh || listener.protocol == Protocol::ssh;
    for (const auto& [address, protocol] : addresses) ssh = ssh || protocol == Protocol::ssh;
    // Asked for only when some listener speaks SSH: telnet alone runs without a key.
    if (ssh && host_key.empty()) fail("no place for the SSH host key: give --host-key, or set STATE_DIRECTORY");
    // The key first: a port is open only once it can be served, and a key that cannot be made binds none.
    if (ssh) {
      // Loaded here to make sure it exists and can be read, and to print its fingerprint. The
      // front then frees it; what goes into the workers' arguments is the path.
      ssh_key key = load_or_make_host_key(host_key);
      // For the operator to publish, so that a first visitor can check what ssh asks about.
      std::fprintf(stderr, "<6>zepmorl-daemon: SSH host key %s (ED25519), %s\n", fingerprint_of(key).c_str(),
                   host_key.c_str());
      ssh_key_free(key);
    }
    for (const auto& [address, protocol] : addresses) listeners.push_back(listen_on(address, protocol));
    // Reached only when no address was given and systemd passed nothing, as listen_on throws
    // rather than leave a socket out.
    if (listeners.empty()) fail("nothing to serve on: give --telnet or --ssh, or start it from its systemd socket");
    if (metrics) operations.metrics_fd = listen_for_metrics(*metrics);
    // hardware_concurrency may return 0 when the count is not known.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    // A quarter of the CPUs, held between 2 and 4: 4 CPUs give 2 processes, 12 give 3, 64 give 4.
    if (plan.processes == 0) plan.processes = static_cast<int>(std::clamp(cpus / 4, 2u, 4u));
    // The total over all processes. The share below is rounded up, so the sum may come out higher:
    // 8 threads over 3 processes make 3 each, 9 in all.
    const int threads = limits.workers > 0 ? limits.workers : static_cast<int>(std::min(cpus, 32u));
    // Rounded up to whole seconds and at least 1, because the options take whole numbers and
    // positive refuses 0: 1500 ms would go as 2.
    const auto seconds = [](auto duration) {
      return std::to_string(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(duration).count()));
    };
    // Each worker is held to the same bounds; the threads are shared out among them.
    plan.arguments = {"--session-limit", seconds(limits.show), "--grace", seconds(limits.grace),
                      "--stall", seconds(limits.stall), "--idle", seconds(limits.idle),
                      "--stack", std::to_string(limits.stack_bytes / 1024),
                      "--workers", std::to_string(std::max(1, (threads + plan.processes - 1) / plan.processes))};
    // The path goes along only when SSH is served.
    if (ssh) {
      plan.arguments.push_back("--host-key");
      plan.arguments.push_back(host_key);
    }
    // The visitor limits, in all and per source, are not among the workers' arguments; they go to
    // the Daemon here, within limits.
    Daemon daemon(std::move(listeners), limits, std::move(plan), std::move(operations));
    return daemon.run();
  } catch (const std::exception& e) {
    // What was thrown on the way, a port already taken or a key that cannot be written, ends with
    // the same status 2 as a bad option.
    fail(e.what());
  }
}
