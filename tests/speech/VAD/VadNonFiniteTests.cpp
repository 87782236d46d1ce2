// NaN and infinite samples on the fixture model (probability = the chunk's largest new sample):
// they count as the silence they replace, in whole recordings and in streams alike.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "platform/log/RecordingBackend.h"
#include "tests/speech/VAD/VadTestSupport.h"

namespace tessaphon {
namespace {

constexpr std::size_t kChunk = VadManager::chunkSize;

// 10 silent chunks, 10 of speech, 20 silent; and the same with bursts of `value` in silent
// chunks 4 and 30, in speech chunk 15, and over the whole of chunk 20, the first after the speech.
std::vector<float> recording() {
  std::vector<float> samples(40 * kChunk, 0.0f);
  std::fill_n(samples.begin() + 10 * kChunk, 10 * kChunk, 0.9f);
  return samples;
}
std::vector<float> withBursts(float value) {
  auto samples = recording();
  for (std::size_t chunk : {4, 15, 30}) {
    std::fill_n(samples.begin() + chunk * kChunk + 500, 64, value);
  }
  std::fill_n(samples.begin() + 20 * kChunk, kChunk, value);
  return samples;
}

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
Ranges segments(VadManager& manager, const std::vector<float>& samples) {
  Ranges out;
  for (const auto& s : manager.segmentSpeech(samples, VadSegmentationConfig::defaults())) {
    out.emplace_back(s.startSample(16000), s.endSample(16000));
  }
  return out;
}

// (chunk, start or end, sample index) of every event of one stream.
using Events = std::vector<std::tuple<std::size_t, bool, std::int64_t>>;
Events events(VadManager& manager, const std::vector<float>& samples) {
  Events out;
  VadStreamState state = manager.makeStreamState();
  for (std::size_t i = 0; i * kChunk < samples.size(); ++i) {
    const auto result =
        manager.processStreamingChunk(std::span<const float>(samples).subspan(i * kChunk, kChunk),
                                      state, VadSegmentationConfig::defaults(), false, 2);
    if (result.event) out.emplace_back(i, result.event->isStart(), result.event->sampleIndex);
    state = result.state;
  }
  return out;
}

std::vector<std::string> warnings(const logging::RecordingBackend& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.entries()) {
    if (entry.category == "VadManager" && entry.type == logging::LogType::error) {
      out.push_back(entry.message);
    }
  }
  return out;
}

TEST(VadNonFiniteTest, BurstsAreSilenceInRecordingsAndStreams) {
  auto manager = testing::fixtureManager();
  const Ranges expectedSegments = segments(*manager, recording());
  const Events expectedEvents = events(*manager, recording());
  ASSERT_EQ(expectedSegments.size(), 1u);
  ASSERT_EQ(expectedEvents.size(), 2u);
  const std::vector<std::string> once{
      "Treating 64 NaN or infinite samples as silence (reported once per stream or recording)"};

  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float value : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}) {
    SCOPED_TRACE(value);
    const auto samples = withBursts(value);
    auto log = std::make_shared<logging::RecordingBackend>();
    logging::ScopedLogBackend scoped(log);
    EXPECT_EQ(segments(*manager, samples), expectedSegments);
    EXPECT_EQ(warnings(*log), once);
    log->clear();
    EXPECT_EQ(events(*manager, samples), expectedEvents);
    EXPECT_EQ(warnings(*log), once);

    // The chunk step itself: the burst is gone from the context handed on, and a chained state
    // remembers that it was reported.
    log->clear();
    const std::vector<float> chunk(kChunk, value);
    const auto first = manager->processChunk(chunk);
    EXPECT_EQ(first.probability, 0.0f);
    EXPECT_EQ(first.outputState.context, std::vector<float>(VadState::contextLength, 0.0f));
    EXPECT_TRUE(first.outputState.nonFiniteReported);
    manager->processChunk(chunk, first.outputState);
    EXPECT_EQ(warnings(*log).size(), 1u);
  }
}

}  // namespace
}  // namespace tessaphon
