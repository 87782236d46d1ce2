/*
 * Emits the begin and end marks of timed intervals. beginInterval() hands the caller an Interval
 * with a name, an id and a start time, and endInterval() works out the duration from it, so the
 * signposter keeps no list of open intervals. Both fire a probe first, then ask the current
 * backend whether it takes debug entries before building one.
 */
#include "platform/log/Signposter.h"

#include <atomic>
#include <utility>

#include "platform/log/LogBackend.h"

#if __has_include(<sys/sdt.h>)
#include <sys/sdt.h>
#define TESSAPHON_PROBE2(probe, a, b) STAP_PROBE2(tessaphon, probe, a, b)
#define TESSAPHON_PROBE3(probe, a, b, c) STAP_PROBE3(tessaphon, probe, a, b, c)
#else
// Casting to void counts the arguments as used, so durationNs brings no unused-variable warning.
#define TESSAPHON_PROBE2(probe, a, b) ((void)(a), (void)(b))
#define TESSAPHON_PROBE3(probe, a, b, c) ((void)(a), (void)(b), (void)(c))
#endif

namespace tessaphon::logging {
namespace {

std::uint64_t nextIntervalId() {
  // Adding 1 to the old value makes the first id 1; only uniqueness matters, hence the relaxed
  // order.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Signposter::Interval Signposter::beginInterval(std::string_view name) const {
  Interval interval{std::string(name), nextIntervalId(), std::chrono::steady_clock::now()};
  TESSAPHON_PROBE2(interval_begin, interval.name.c_str(), interval.id);
  auto backend = logBackend();
  if (backend->isEnabled(LogType::debug)) {
    SignpostRecord mark{SignpostRecord::Phase::begin, interval.name, interval.id, {}};
    backend->write(LogEntry{subsystem_, category_, LogType::debug, interval.name, std::move(mark)});
  }
  return interval;
}

void Signposter::endInterval(const Interval& interval) const {
  // The clock is read first so that the probe and the log entry do not lengthen the interval.
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - interval.start);
  const auto durationNs = static_cast<std::int64_t>(duration.count());
  TESSAPHON_PROBE3(interval_end, interval.name.c_str(), interval.id, durationNs);
  auto backend = logBackend();
  if (backend->isEnabled(LogType::debug)) {
    SignpostRecord mark{SignpostRecord::Phase::end, interval.name, interval.id, duration};
    backend->write(LogEntry{subsystem_, category_, LogType::debug, interval.name, std::move(mark)});
  }
}

}  // namespace tessaphon::logging
