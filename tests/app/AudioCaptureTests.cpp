/*
 * Exercises audio capture from the permission check down to the resampled samples, with fake
 * hardware in place of a device. Tests start an actor or the service over it, push buffers through
 * the installed tap, then stop and inspect the returned samples. The captured output lines and the
 * hardware counters show which steps ran. Resampling is also called directly, since it needs no
 * engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/AppErrors.h"
#include "app/AudioActor.h"
#include "app/AudioCaptureService.h"
#include "tests/app/AppTestSupport.h"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AudioCaptureTest : public ::testing::Test {
 protected:
  // Channels above 0 carry 1.0, so mixing them in or picking the wrong one would change the
  // samples. A failed ASSERT_TRUE here leaves only this helper, not the calling test.
  void deliverBlocks(int count, float channel0 = 0.5f) {
    for (int b = 0; b < count; ++b) {
      ASSERT_TRUE(audio.deliver(
          4096, [channel0](std::uint32_t c, std::uint32_t) { return c == 0 ? channel0 : 1.0f; }));
    }
  }

  LineCapture lines;
  FakePermissions permissions;
  // Factories taken from this keep a pointer to it, so actors must not outlive the fixture.
  FakeAudioHardware audio;
};

TEST_F(AudioCaptureTest, StopWithoutStartGivesNothing) {
  AudioCaptureService service(permissions, AudioActor::make(audio.factory()));
  // Stopping is not an error without an engine: the actor still logs its stop and reports 0
  // samples.
  EXPECT_THAT(service.stopRecording(), IsEmpty());
  EXPECT_THAT(lines.take(), ElementsAre("AudioCaptureService: [BRIDGE] Delegating stop to Actor...",
                                        "AudioActor: [STOP] Stopping engine...",
                                        "AudioActor: [DATA] Captured 0 samples"));
}

TEST_F(AudioCaptureTest, InputAt16kHzIsPassedOnUnchanged) {
  audio.format = {16000.0, 1};
  auto actor = AudioActor::make(audio.factory());
  actor->start();
  for (int b = 0; b < 4; ++b) {
    // A ramp running on across the four blocks, so a lost, repeated or reordered block shows up.
    // Dividing whole numbers below 16384 by a power of two is exact in float, which allows the
    // equality check below.
    ASSERT_TRUE(audio.deliver(4096, [b](std::uint32_t, std::uint32_t i) {
      return static_cast<float>(b * 4096 + i) / 65536.0f;
    }));
  }
  const std::vector<float> samples = actor->stop();
  ASSERT_EQ(samples.size(), 16384u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i], static_cast<float>(i) / 65536.0f) << i;
  }
  const auto out = lines.take();
  EXPECT_EQ(out[1], "AudioActor: [HARDWARE] Rate: 16000.0, Ch: 1");
  for (const std::string& line : out) EXPECT_EQ(line.find("[RESAMPLE]"), std::string::npos);
}

TEST_F(AudioCaptureTest, ResampledLengthIsTheTruncatedRatio) {
  // Each row is input rate, input length and expected length at 16 kHz, with the fraction dropped:
  // 88207 * 16000 / 44100 is about 32002.54 and gives 32002, 4096 / 6 gives 682, and a single
  // sample at 22050 Hz gives 0.
  const std::vector<std::tuple<double, std::size_t, std::size_t>> cases = {
      {48000.0, 48000, 16000},
      {44100.0, 44100 * 2 + 7, 32002},
      {96000.0, 4096, 682},
      {22050.0, 1, 0}};
  for (const auto& [rate, count, expected] : cases) {
    const std::vector<float> input(count, 0.125f);
    const std::vector<float> output =
        AudioActor::resample(input, rate, 16000.0, tessaphon::audio::defaultRateConverterFactory());
    EXPECT_EQ(output.size(), expected) << rate << " " << count;
    // Looks at the middle, away from the ends of the conversion, and keeps the empty result from
    // being indexed.
    if (output.size() > 100) {
      EXPECT_NEAR(output[output.size() / 2], 0.125f, 1e-4f);
    }
  }
  EXPECT_EQ(lines.take()[0], "AudioActor: [RESAMPLE] 48000.0 -> 16000.0");
}

TEST_F(AudioCaptureTest, ConversionThatCannotBeMadeIsAnError) {
  const std::vector<float> input(48000, 0.25f);
  // A factory that returns null stands for a pair of formats that cannot be converted.
  auto noConverter = [](const tessaphon::audio::AudioFormat&,
                        const tessaphon::audio::AudioFormat&) {
    return std::unique_ptr<tessaphon::audio::RateConverter>();
  };
  try {
    AudioActor::resample(input, 48000.0, 16000.0, noConverter);
    FAIL() << "expected the conversion to fail";
  } catch (const tessaphon::PlatformError& error) {
    EXPECT_EQ(error.domain(), "AudioCaptureService");
    EXPECT_EQ(error.code(), errors::conversionFailedCode);
  }
  // A rate no format can have.
  EXPECT_THROW(AudioActor::resample(input, std::nan(""), 16000.0,
                                    tessaphon::audio::defaultRateConverterFactory()),
               tessaphon::PlatformError);
}

TEST_F(AudioCaptureTest, OnlyChannelZeroIsKeptAndASecondStartDiscards) {
  audio.format = {16000.0, 3};
  auto actor = AudioActor::make(audio.factory());
  actor->start();
  deliverBlocks(2, 0.5f);
  actor->start();  // discards what was collected
  deliverBlocks(3, -0.25f);
  const std::vector<float> samples = actor->stop();
  ASSERT_EQ(samples.size(), 3u * 4096u);
  for (float s : samples) ASSERT_EQ(s, -0.25f);
  // The restart builds a second engine instead of reusing the first, and as many taps are removed
  // as engines were made.
  EXPECT_EQ(audio.enginesMade, 2);
  EXPECT_EQ(audio.tapsRemoved, 2);
}

TEST_F(AudioCaptureTest, NoInputDeviceFailsTheStartBeforeAnyTap) {
  audio.format = {0.0, 0};
  AudioCaptureService service(permissions, AudioActor::make(audio.factory()));
  try {
    service.startRecording();
    FAIL() << "expected the start to fail";
  } catch (const tessaphon::PlatformError& error) {
    EXPECT_STREQ(error.what(), "No audio input device");
  }
  // deliver returns false only when no tap is installed, so the failed start left none behind.
  EXPECT_FALSE(audio.deliver(16, [](std::uint32_t, std::uint32_t) { return 0.0f; }));
}

TEST_F(AudioCaptureTest, UnauthorizedStartNeverTouchesTheActor) {
  permissions.microphone = MicrophoneAuthorization::restricted;
  AudioCaptureService service(permissions, AudioActor::make(audio.factory()));
  try {
    service.startRecording();
    FAIL() << "expected the start to fail";
  } catch (const tessaphon::PlatformError& error) {
    EXPECT_EQ(error.domain(), "AudioCaptureService");
    EXPECT_EQ(error.code(), 403);
    EXPECT_STREQ(error.what(), "Microphone access not authorized");
  }
  // The single line also shows that the actor logged nothing; the status in it is the numeric
  // value of restricted.
  EXPECT_THAT(lines.take(),
              ElementsAre("AudioCaptureService: [ERROR] Mic not authorized (status: 1)"));
  EXPECT_EQ(audio.enginesMade, 0);
}

}  // namespace
}  // namespace quorvel::testing
