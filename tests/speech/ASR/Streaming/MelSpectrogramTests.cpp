#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "speech/ASR/Streaming/NeMoMelSpectrogram.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

template <typename T>
std::vector<T> readRaw(const std::filesystem::path& path) {
  const auto bytes = testing::readFileBytes(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The largest single-precision error allowed against the float64 reference, in natural-log
// units. The signals are speech-loud (tones and noise, a click, an exactly silent stretch); the
// worst cell measured was 2.3e-4, in the quietest bands of the long chunks, whose energy sits
// nearest the rounding noise of the 512-point transform.
constexpr double kLogTolerance = 1e-3;

TEST(NeMoMelSpectrogram, MatchesTheFloat64ReferenceOfBothComputations) {
  const auto folder = testing::fixtureDir() / "mel_reference";
  std::ifstream in(folder / "cases.json");
  const auto cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  NeMoMelSpectrogram mel;  // one object for every case: the scratch must not leak between calls
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const auto audio = readRaw<float>(folder / (name + ".input.f32"));
    ASSERT_EQ(audio.size(), c["samples"].get<std::size_t>());

    const auto flat = mel.computeFlat(audio);
    const auto frames = c["frames"].get<std::int64_t>();
    ASSERT_EQ(flat.numFrames, frames);
    EXPECT_EQ(flat.melLength, frames);
    const auto flatReference = readRaw<double>(folder / (name + ".flat.f64"));
    ASSERT_EQ(flat.mel.size(), flatReference.size());
    double worst = 0;
    for (std::size_t i = 0; i < flat.mel.size(); ++i) {
      worst = std::max(worst, std::abs(flat.mel[i] - flatReference[i]));
    }
    EXPECT_LE(worst, kLogTolerance) << "centred computation";

    const auto plain = mel.compute(audio);
    const auto plainFrames = c["plainFrames"].get<std::int64_t>();
    EXPECT_EQ(plain.melLength, plainFrames);
    if (plainFrames == 0) {
      EXPECT_TRUE(plain.mel.empty());
      continue;
    }
    ASSERT_EQ(plain.mel.size(), 1u);
    ASSERT_EQ(plain.mel[0].size(), 128u);
    const auto plainReference = readRaw<double>(folder / (name + ".plain.f64"));
    worst = 0;
    for (std::size_t m = 0; m < 128; ++m) {
      ASSERT_EQ(plain.mel[0][m].size(), static_cast<std::size_t>(plainFrames));
      for (std::int64_t t = 0; t < plainFrames; ++t) {
        worst = std::max(worst, std::abs(plain.mel[0][m][t] - plainReference[m * plainFrames + t]));
      }
    }
    EXPECT_LE(worst, kLogTolerance) << "plain computation";
  }
}

TEST(NeMoMelSpectrogram, SilenceAndShortInputGiveTheFixedFrameCountsAndFloor) {
  struct Case {
    std::size_t samples;
    std::int64_t frames;
    std::int64_t melLength;
  };
  NeMoMelSpectrogram mel;
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{48, 2, 2}, Case{159, 2, 2},
                        Case{2560, 17, 17}, Case{10080, 64, 64}, Case{50928, 320, 320}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> zeros(c.samples, 0.0f);
    const auto result = mel.computeFlat(zeros);
    EXPECT_EQ(result.numFrames, c.frames);
    EXPECT_EQ(result.melLength, c.melLength);
    ASSERT_EQ(result.mel.size(), static_cast<std::size_t>(128 * c.frames));
    EXPECT_TRUE(std::all_of(result.mel.begin(), result.mel.end(),
                            [](float v) { return v == NeMoMelSpectrogram::logZero; }));
  }
  EXPECT_FLOAT_EQ(NeMoMelSpectrogram::logZero, std::log(NeMoMelSpectrogram::logZeroGuard));

  // The plain computation needs more than 240 samples for its first frame and floors at 1e-10.
  const std::vector<float> zeros(600, 0.0f);
  EXPECT_EQ(mel.compute(std::span(zeros).first(240)).melLength, 0);
  const auto one = mel.compute(std::span(zeros).first(241));
  EXPECT_EQ(one.melLength, 1);
  EXPECT_FLOAT_EQ(one.mel.at(0).at(0).at(0), std::log(1e-10f));
  EXPECT_EQ(mel.compute(std::span(zeros).first(559)).melLength, 1);
  EXPECT_EQ(mel.compute(zeros).melLength, 2);
}

TEST(NeMoMelSpectrogram, OneSampleLandsOnTheCentreOfTheWindow) {
  // The single sample sits at position 256 of the only frame, under window weight w[200]: its
  // spectrum is flat, so every band holds w[200]^2 times the sum of its filter's weights.
  NeMoMelSpectrogram mel;
  const std::vector<float> impulse{1.0f};
  const auto result = mel.computeFlat(impulse);
  ASSERT_EQ(result.numFrames, 1);
  const auto bank = mel.getFilterbank();
  const double w = 0.9999845;
  for (std::size_t m = 0; m < 128; ++m) {
    double weights = 0;
    for (float f : bank[m]) weights += f;
    EXPECT_NEAR(result.mel[m], std::log(w * w * weights + std::ldexp(1.0, -24)), 1e-4) << m;
  }
}

TEST(NeMoMelSpectrogram, TablesHoldTheQuotedValues) {
  NeMoMelSpectrogram mel;
  const auto window = mel.getHannWindow();
  ASSERT_EQ(window.size(), 400u);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_NEAR(window[399], 0.0f, 1e-7f);
  EXPECT_NEAR(window[199], 0.9999845f, 2e-7f);
  EXPECT_NEAR(window[200], 0.9999845f, 2e-7f);
  EXPECT_EQ(window[199], window[200]);
  const auto periodic = NeMoMelSpectrogram::createHannWindow(4, true);
  EXPECT_NEAR(periodic[2], 1.0f, 1e-6f);  // D = 4: the peak at i = 2, no zero at the end
  EXPECT_NEAR(periodic[3], 0.5f, 1e-6f);

  const auto bank = mel.getFilterbank();
  ASSERT_EQ(bank.size(), 128u);
  for (const auto& row : bank) {
    ASSERT_EQ(row.size(), 257u);
    EXPECT_EQ(row[0], 0.0f);
  }
  for (std::size_t k = 0; k < 257; ++k) {
    if (k == 1) {
      EXPECT_NEAR(bank[0][k], 0.0283775f, 1e-6f);
    } else {
      EXPECT_EQ(bank[0][k], 0.0f) << k;
    }
  }
  for (std::size_t k = 0; k < 257; ++k) {
    if (k >= 244 && k <= 255) {
      EXPECT_GT(bank[127][k], 0.0f) << k;
    } else if (k == 256) {
      EXPECT_LT(bank[127][k], 1e-6f);
    } else {
      EXPECT_EQ(bank[127][k], 0.0f) << k;
    }
  }
}

}  // namespace
}  // namespace tessaphon
