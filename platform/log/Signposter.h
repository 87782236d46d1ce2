#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaphon::logging {

// Marks timed intervals for profiling. Each begin and end fires a USDT probe (provider
// "tessaphon", probes "interval_begin" and "interval_end"; free until perf or bpftrace attaches)
// and, when the process-wide backend takes debug entries, writes a debug entry carrying the
// interval's name, id and, at the end, its duration.
class Signposter {
 public:
  struct Interval {
    std::string name;
    std::uint64_t id = 0;  // unique in the process, never 0
    std::chrono::steady_clock::time_point start;
  };

  Signposter(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  Interval beginInterval(std::string_view name) const;
  void endInterval(const Interval& interval) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace tessaphon::logging
