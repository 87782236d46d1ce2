/*
 * Turns finished operations into records and condenses the kept records into averages. The
 * header's tracking templates run the block and take the time and memory readings, then pass them
 * here to be stored and logged. Records pile up in one mutex-guarded vector until a reset, and
 * aggregation reads that vector under the same lock.
 */
#include "speech/ASR/PerformanceMonitor.h"

#include <algorithm>

#include "platform/base/TextFormat.h"
#include "speech/Shared/SystemInfo.h"

namespace tessaphon {

std::optional<AggregatedMetrics> AggregatedMetrics::of(
    const std::vector<ASRPerformanceMetrics>& records) {
  if (records.empty()) return std::nullopt;
  float rtfxSum = 0;
  double timeSum = 0;
  float maxMemory = records.front().peakMemoryMB;
  for (const auto& record : records) {
    rtfxSum += record.rtfx;
    timeSum += record.totalProcessingTime;
    maxMemory = std::max(maxMemory, record.peakMemoryMB);
  }
  const auto count = static_cast<std::int64_t>(records.size());
  AggregatedMetrics aggregate;
  // This is the mean of the per-record ratios, not total audio over total time: speeds of 10 and
  // 30 average to 20 however long each recording was.
  aggregate.averageRTFx = rtfxSum / static_cast<float>(count);
  aggregate.averageProcessingTime = timeSum / static_cast<double>(count);
  aggregate.maxMemoryMB = maxMemory;
  aggregate.sampleCount = count;
  return aggregate;
}

std::string AggregatedMetrics::summary() const {
  return "Aggregated Metrics (" + text::integer(sampleCount) + " samples):\n" +
         "- Average RTFx: " + text::fixed(averageRTFx, 1) + "x real-time\n" +
         "- Average Processing Time: " + text::fixed(averageProcessingTime, 3) + "s\n" +
         "- Max Memory Usage: " + text::fixed(maxMemoryMB, 1) + " MB";
}

PerformanceMonitor::PerformanceMonitor()
    : logger_("Performance"), signposter_(AppLogger::defaultSubsystem(), "Performance") {}

ASRPerformanceMetrics PerformanceMonitor::completeSession(std::string_view operation,
                                                          float audioLengthSeconds,
                                                          double processingTime, float memoryBefore,
                                                          float memoryAfter) {
  ASRPerformanceMetrics record;
  // Only the whole block is timed, so the stage times stay at zero.
  record.preprocessorTime = 0;
  record.encoderTime = 0;
  record.decoderTime = 0;
  record.totalProcessingTime = processingTime;
  // Speed is audio length over elapsed time: 60 s handled in 2 s gives 30.
  record.rtfx = audioLengthSeconds / static_cast<float>(processingTime);
  // Memory is sampled just before and after the block, so a higher level reached in between does
  // not show.
  record.peakMemoryMB = std::max(memoryBefore, memoryAfter);
  record.gpuUtilization = std::nullopt;
  {
    // The lock covers the append alone; formatting and logging run after it is released.
    std::lock_guard lock(mutex_);
    metrics_.push_back(record);
  }
  logger_.info(std::string(operation) + " completed: " + record.summary());
  return record;
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
  std::lock_guard lock(mutex_);
  return AggregatedMetrics::of(metrics_);
}

void PerformanceMonitor::reset() {
  std::lock_guard lock(mutex_);
  metrics_.clear();
}

float PerformanceMonitor::getCurrentMemoryUsage() {
  const std::optional<std::uint64_t> bytes = SystemInfo::currentResidentMemoryBytes();
  // The zero loses to the other reading in the session's maximum, so one failed read does not hide
  // a good one.
  if (!bytes) return 0;
  return static_cast<float>(*bytes) / 1024.0f / 1024.0f;
}

}  // namespace tessaphon
