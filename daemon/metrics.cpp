/*
 * Keeps running counts, levels and timing distributions, and writes them out as one text for a
 * scraper. Registry stores each metric in a deque and files a pointer to it under the family of
 * that name; callers keep the returned reference and update it directly, without going back to the
 * registry. exposition() reads the same objects through those pointers. Making a metric takes no
 * lock, so it must not overlap with exposition() on another thread.
 */
#include "daemon/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace zepmorl::daemon {

namespace {

std::string number(double value) {
  // printf would write "inf", while the text format spells it "+Inf", as the last bucket's label
  // needs.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// A quote is escaped only in label values, because help text stands unquoted on its line.
std::string escaped(const std::string& value, bool help) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && !help) out += "\\\"";
    else out += c;
  }
  return out;
}

std::string label_text(const Labels& labels, const std::string& extra_name = {}, const std::string& extra = {}) {
  if (labels.empty() && extra_name.empty()) return {};
  std::string out = "{";
  // Each pair ends in a comma, and the last comma is then overwritten by the closing brace; the
  // early return above ensures there is one.
  for (const auto& [name, value] : labels) out += name + "=\"" + escaped(value, false) + "\",";
  if (!extra_name.empty()) out += extra_name + "=\"" + extra + "\",";
  out.back() = '}';
  return out;
}

}  // namespace

// bounds_ is declared before buckets_, so the size is read from the filled member; the moved-from
// parameter is already empty.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), buckets_(bounds_.size() + 1) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end())) throw std::invalid_argument("histogram bounds out of order");
}

void Histogram::observe(double seconds) {
  // A bound includes its own value: with bounds 0.1, 0.5 and 1, a time of 0.5 goes to bucket 1,
  // and 3 goes to bucket 3, the extra one.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  sum_micros_.fetch_add(static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 1e6)),
                        std::memory_order_relaxed);
}

Registry::Family& Registry::family(const std::string& name, const std::string& help, Type type) {
  for (Family& f : families_)
    if (f.name == name) {
      if (f.type != type) throw std::invalid_argument(name + " made twice with two types");
      // The help given first stays; a later one for the same name is dropped.
      return f;
    }
  families_.push_back({name, help, type, {}});
  return families_.back();
}

Counter& Registry::counter(const std::string& name, const std::string& help, Labels labels) {
  // A deque does not move its elements when it grows at the end, so the reference returned and the
  // pointer in the series stay valid.
  Counter& made = counters_.emplace_back();
  family(name, help, Type::counter).series.push_back({std::move(labels), &made, nullptr, nullptr});
  return made;
}

Gauge& Registry::gauge(const std::string& name, const std::string& help, Labels labels) {
  Gauge& made = gauges_.emplace_back();
  family(name, help, Type::gauge).series.push_back({std::move(labels), nullptr, &made, nullptr});
  return made;
}

Histogram& Registry::histogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                               Labels labels) {
  Histogram& made = histograms_.emplace_back(std::move(bounds));
  family(name, help, Type::histogram).series.push_back({std::move(labels), nullptr, nullptr, &made});
  return made;
}

std::string Registry::exposition() const {
  std::string out;
  for (const Family& f : families_) {
    const char* type = f.type == Type::counter ? "counter" : f.type == Type::gauge ? "gauge" : "histogram";
    out += "# HELP " + f.name + " " + escaped(f.help, true) + "\n";
    out += "# TYPE " + f.name + " " + type + "\n";
    for (const Series& s : f.series) {
      if (s.counter) out += f.name + label_text(s.labels) + " " + std::to_string(s.counter->value()) + "\n";
      if (s.gauge) out += f.name + label_text(s.labels) + " " + std::to_string(s.gauge->value()) + "\n";
      if (!s.histogram) continue;
      const Histogram& h = *s.histogram;
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
        // Buckets holding 2, 1, 0 and 4 are written as 2, 3, 3 and 7.
        cumulative += h.in_bucket(i);
        const double bound = i < h.bounds().size() ? h.bounds()[i] : INFINITY;
        out += f.name + "_bucket" + label_text(s.labels, "le", number(bound)) + " " + std::to_string(cumulative) + "\n";
      }
      char sum[48];
      std::snprintf(sum, sizeof sum, "%.6f", h.sum());
      out += f.name + "_sum" + label_text(s.labels) + " " + sum + "\n";
      // The count is the total just added up, not a separate atomic, so it equals the +Inf bucket
      // even when observations arrive during the scrape.
      out += f.name + "_count" + label_text(s.labels) + " " + std::to_string(cumulative) + "\n";
    }
  }
  return out;
}

}  // namespace zepmorl::daemon
