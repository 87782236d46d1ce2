// The sliding-window recogniser fed NaN or infinite samples: they count as the silence they
// replace, so the words of the windows around them survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "tests/speech/ASR/Streaming/StreamingAsrTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using streamingtest::Form;
using streamingtest::GateBackend;
using streamingtest::Recording;

int wordOfSecond(int second) { return 1 + second % 36; }

TEST(StreamingAsrNonFinite, BurstsInTheSilenceBetweenWordsCostNoWord) {
  testing::TempDir dir;
  const AsrModels models = streamingtest::loadStreamingModels(dir.path());
  const Recording recording(30, wordOfSecond);
  // 80 ms bursts 0.1 s into seconds 3, 7, 12 and 20, where no word is: word k sits at k + 0.5 s.
  auto withBursts = [&](float value) {
    auto samples = recording.samples();
    for (int second : {3, 7, 12, 20}) {
      std::fill_n(samples.begin() + second * 16000 + 1600, 1280, value);
    }
    return samples;
  };
  for (float value :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity()}) {
    for (Form form : {Form::mono16k, Form::stereo48k}) {
      SCOPED_TRACE(std::to_string(value) + (form == Form::mono16k ? " 16 kHz mono" : " 48 kHz"));
      auto log = std::make_shared<GateBackend>();
      logging::ScopedLogBackend scope(log);
      auto manager = StreamingAsrManager::make(StreamingAsrConfig::streaming());
      manager->start(models, AudioSource::microphone);
      for (const auto& buffer : streamingtest::buffersOf(withBursts(value), form, 3)) {
        manager->streamAudio(*buffer);
      }
      EXPECT_EQ(manager->finish(), recording.text());
      // Four bursts in several buffers, one warning for the stream.
      const auto warnings = log->messages("StreamingASR", logging::LogType::error);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("Treating ", 0), 0u) << warnings[0];
      EXPECT_NE(warnings[0].find(" NaN or infinite samples as silence (reported once per stream)"),
                std::string::npos)
          << warnings[0];
    }
  }
}

}  // namespace
}  // namespace tessaphon
