#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/dsp/RealFft.h"

namespace tessaphon::dsp {
namespace {

// The definition itself, in double precision.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::complex<double> sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // j * k reduced mod n keeps the angle exact for large products.
      const double angle =
          -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      sum += static_cast<double>(x[j]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

TEST(RealFft, MatchesTheDefinitionForEveryKindOfLength) {
  // 512 and 400 take the halved complex transform, 6, 7, 3 and 2 the generic one; a single
  // point (which the library cannot plan) is the sample itself.
  for (std::size_t n : {512u, 400u, 6u, 7u, 3u, 2u, 1u}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x(n);
    double l1 = 0;
    for (float& v : x) {
      v = uniform(rng);
      l1 += std::abs(v);
    }
    RealFft fft(n);
    ASSERT_EQ(fft.binCount(), n / 2 + 1);
    std::vector<std::complex<float>> bins(fft.binCount());
    fft.forward(x, bins);
    const auto reference = naiveDft(x);
    for (std::size_t k = 0; k < bins.size(); ++k) {
      EXPECT_NEAR(bins[k].real(), reference[k].real(), 1e-5 * l1) << "bin " << k;
      EXPECT_NEAR(bins[k].imag(), reference[k].imag(), 1e-5 * l1) << "bin " << k;
    }
  }
}

TEST(RealFft, IsUnscaledAndRepeatable) {
  RealFft fft(512);
  std::vector<float> impulse(512, 0.0f);
  impulse[0] = 1.0f;
  std::vector<std::complex<float>> bins(257);
  fft.forward(impulse, bins);
  for (const auto& b : bins) {
    EXPECT_FLOAT_EQ(b.real(), 1.0f);
    EXPECT_FLOAT_EQ(b.imag(), 0.0f);
  }
  // A cosine on bin 5: all of its energy lands there, n / 2 in size, on every run of the plan.
  std::vector<float> tone(512);
  for (std::size_t j = 0; j < tone.size(); ++j) {
    tone[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 5.0 * j / 512.0));
  }
  for (int run = 0; run < 2; ++run) {
    fft.forward(tone, bins);
    EXPECT_NEAR(bins[5].real(), 256.0f, 1e-3f);
    EXPECT_NEAR(std::abs(bins[6]), 0.0f, 1e-3f);
    EXPECT_NEAR(std::abs(bins[0]), 0.0f, 1e-3f);
  }
}

TEST(RealFft, RejectsAZeroLengthAndMismatchedBuffers) {
  EXPECT_THROW(RealFft(0), std::invalid_argument);
  RealFft fft(8);
  std::vector<float> shortInput(7);
  std::vector<float> input(8);
  std::vector<std::complex<float>> bins(5);
  std::vector<std::complex<float>> fewBins(4);
  EXPECT_THROW(fft.forward(shortInput, bins), std::invalid_argument);
  EXPECT_THROW(fft.forward(input, fewBins), std::invalid_argument);
  EXPECT_NO_THROW(fft.forward(input, bins));
}

}  // namespace
}  // namespace tessaphon::dsp
