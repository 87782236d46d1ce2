/*
 * Checks the encoder that turns float samples and a sample rate into the bytes of a WAV file. Most
 * tests look at the byte vector itself: u32 and s16 read little-endian fields back out of it, and
 * samplesOf decodes what follows the 44-byte header. The expected integers rest on peak scaling,
 * where the largest finite magnitude of the input maps to 32767. The last test goes the other way,
 * writing the bytes to disk and reading them through the platform's audio file reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/audio/AudioFile.h"
#include "speech/Shared/AudioWAV.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

// The top byte is widened to unsigned before the shift. As a promoted int, a value of 0x80 or more
// moved up by 24 would run into the sign bit.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> out;
  // The bound at + 1 < size keeps s16 inside the vector, so an odd trailing byte is dropped and a
  // bare header gives no samples.
  for (std::size_t at = 44; at + 1 < b.size(); at += 2) out.push_back(s16(b, at));
  return out;
}

TEST(AudioWAVTest, WritesTheCanonicalHeaderAndNormalisedSamples) {
  // The peak is 0.5, so 0.5 becomes 32767 and -0.25 becomes -0.5 * 32767 = -16383.5, cut towards
  // zero to -16383. Rounding to nearest would give different bytes.
  const auto bytes = AudioWAV::data({0.5f, -0.25f}, 16000);
  // clang-format off
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E',
      'f', 'm', 't', ' ', 16, 0, 0, 0,
      1, 0,                // PCM
      1, 0,                // one channel
      0x80, 0x3E, 0, 0,    // 16000
      0x00, 0x7D, 0, 0,    // 32000 bytes per second
      2, 0, 16, 0,         // block alignment, bits
      'd', 'a', 't', 'a', 4, 0, 0, 0,
      0xFF, 0x7F,          // 32767
      0x01, 0xC0,          // -16383
  };
  // clang-format on
  EXPECT_EQ(bytes, expected);

  // The empty list: the same header with data size 0 and RIFF size 36, nothing after it.
  std::vector<std::uint8_t> header(expected.begin(), expected.begin() + 44);
  // The RIFF size counts what follows its own field: 44 - 8 = 36 with no data, 40 with two
  // samples.
  header[4] = 36;
  header[40] = 0;
  EXPECT_EQ(AudioWAV::data({}, 16000), header);
}

TEST(AudioWAVTest, SilenceStaysSilentAndRatesAreTruncated) {
  // The byte rate comes from the rate before it is cut: 22050.9 * 2 = 44101.8 gives 44101, not 2 *
  // 22050 = 44100.
  const auto bytes = AudioWAV::data({0.0f, 0.0f, 0.0f}, 22050.9);
  EXPECT_EQ(u32(bytes, 24), 22050u);
  EXPECT_EQ(u32(bytes, 28), 44101u);
  EXPECT_EQ(samplesOf(bytes), (std::vector<std::int16_t>{0, 0, 0}));
}

// NaN has no value and becomes silence; an infinity is full scale of its sign. Neither may take
// part in the peak, or every finite sample would collapse to 0.
TEST(AudioWAVTest, NonFiniteSamplesNeitherPoisonTheScaleNorReachTheIntegers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> in;
    std::vector<std::int16_t> out;
  };
  // In the first row the finite peak is 0.5, so 0.25 gives 16383. In the second the finite peak is
  // 0.1 itself, which therefore reaches full scale.
  const Case cases[] = {
      {{nan, 0.25f, inf, -inf, -0.5f}, {0, 16383, 32767, -32767, -32767}},
      {{inf, 0.1f}, {32767, 32767}},
      {{nan, nan}, {0, 0}},
      {{-inf, 0.0f}, {-32767, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(samplesOf(AudioWAV::data(c.in, 16000)), c.out);
  }
}

TEST(AudioWAVTest, RefusesRatesTheHeaderCannotHold) {
  // The first rate refused at the top is 2^31, one above the largest signed 32-bit value, which
  // the last line accepts.
  for (double rate : {-1.0, 2147483648.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(AudioWAV::data({0.1f}, rate), std::invalid_argument) << rate;
  }
  EXPECT_NO_THROW(AudioWAV::data({0.1f}, 2147483647.0));
}

TEST(AudioWAVTest, BytesReadBackAsAWavFile) {
  testing::TempDir dir;
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(i * 0.05f);
  testing::writeFileBytes(dir / "out.wav", AudioWAV::data(samples, 24000));
  audio::AudioFile file(dir / "out.wav");
  EXPECT_EQ(file.processingFormat().sampleRate(), 24000);
  ASSERT_EQ(file.length(), 1000);
  audio::PcmBuffer buffer(file.processingFormat(), 1000);
  file.read(buffer);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The file holds samples divided by their peak, so the source is divided too. The tolerance is
    // two 16-bit steps.
    EXPECT_NEAR(buffer.floatChannelData()[0][i], samples[i] / peak, 1.0 / 16384);
  }
}

}  // namespace
}  // namespace tessaphon
