/*
 * Registers the daemon's metric series once, at construction, and then updates them through kept
 * pointers, so recording an event needs no lookup by name or label. A visit let in goes through
 * admitted and later through ended with was_admitted true; a refused one goes through ended alone.
 * The playing gauge stays right only if those two calls are paired.
 */
#include "daemon/daemon_metrics.hpp"

namespace zepmorl::daemon {

DaemonMetrics::DaemonMetrics() {
  // The order is the index that of() picks: 0 for telnet, 1 for ssh. Swapping the names would
  // label each protocol's numbers as the other's.
  const char* names[] = {"telnet", "ssh"};
  for (int p = 0; p < 2; ++p) {
    const Labels protocol = {{"protocol", names[p]}};
    protocols_[p].playing = &registry_.gauge("zepmorl_visitors_playing", "Visitors whose show is playing now.", protocol);
  }
  for (int p = 0; p < 2; ++p)
    protocols_[p].admitted =
        &registry_.counter("zepmorl_visitors_admitted_total", "Visitors let in past the caps.", {{"protocol", names[p]}});
  // This loop and the next split the endings by is_refusal, so between them each slot of ended
  // gets a counter and ended() can use it without a null check.
  for (int p = 0; p < 2; ++p)
    for (int e = 0; e < ending_count; ++e) {
      const auto ending = static_cast<Ending>(e);
      if (!is_refusal(ending)) continue;
      // The refused are counted apart from the shows that ended, by their reason.
      std::string reason(ending_name(ending));
      // Cuts the first eight characters without looking at them, so the name of a refusal must
      // begin with "refused-" or its label comes out mangled.
      reason.erase(0, std::string("refused-").size());
      protocols_[p].ended[e] = &registry_.counter("zepmorl_visitors_refused_total", "Visitors turned away, by why.",
                                                  {{"protocol", names[p]}, {"reason", reason}});
    }
  for (int p = 0; p < 2; ++p)
    for (int e = 0; e < ending_count; ++e) {
      const auto ending = static_cast<Ending>(e);
      if (is_refusal(ending)) continue;
      protocols_[p].ended[e] = &registry_.counter("zepmorl_shows_ended_total", "Visits of admitted visitors ended, by how.",
                                                  {{"protocol", names[p]}, {"how", std::string(ending_name(ending))}});
    }
  for (int p = 0; p < 2; ++p)
    protocols_[p].sent = &registry_.counter("zepmorl_sent_bytes_total",
                                            "The shows' bytes sent, before the protocol's framing.", {{"protocol", names[p]}});
  for (int p = 0; p < 2; ++p)
    protocols_[p].first_byte =
        &registry_.histogram("zepmorl_first_byte_seconds", "From a visitor's connection to the show's first byte.",
                             {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}, {{"protocol", names[p]}});
  for (int p = 0; p < 2; ++p)
    protocols_[p].length = &registry_.histogram("zepmorl_show_seconds", "How long admitted visits lasted.",
                                                {1, 5, 10, 20, 30, 60, 120, 180, 240, 300}, {{"protocol", names[p]}});
  worker_lag_ = &registry_.histogram("zepmorl_worker_lag_seconds",
                                     "How late a worker thread woke a fiber past its deadline, sampled each second.",
                                     {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1});
  processes_ = &registry_.gauge("zepmorl_worker_processes", "Worker processes running, old ones ending after a reload among them.");
  // Raised only when worker_ended is told of a failure, which lowers the processes gauge as well.
  process_faults_ = &registry_.counter("zepmorl_worker_process_faults_total",
                                       "Worker processes that ended of a fault (their shows cut with them) or never got ready.");
  reloads_ = &registry_.counter("zepmorl_reloads_total", "Reloads done: new worker processes took over the new visitors.");
}

void DaemonMetrics::admitted(Protocol protocol) {
  PerProtocol& p = of(protocol);
  p.admitted->add();
  p.playing->add(1);
}

void DaemonMetrics::ended(const VisitRecord& record, bool was_admitted) {
  PerProtocol& p = of(record.protocol);
  p.ended[static_cast<int>(record.ending)]->add();
  // A refused visit never raised playing, so lowering it here would undercount the shows still
  // running.
  if (!was_admitted) return;
  p.playing->add(-1);
  // Added in one sum at the visit's end: a show still playing has not moved this counter yet.
  p.sent->add(record.bytes_sent);
  // Fractions are kept: 1500 ms is observed as 1.5.
  p.length->observe(std::chrono::duration<double>(record.length).count());
}

void DaemonMetrics::first_byte(Protocol protocol, double seconds) { of(protocol).first_byte->observe(seconds); }

}  // namespace zepmorl::daemon
