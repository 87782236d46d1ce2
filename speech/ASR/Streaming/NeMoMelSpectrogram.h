#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/dsp/RealFft.h"

namespace tessaphon {

// 128-band log-mel features of 16 kHz mono audio, the input of the end-of-utterance recogniser's
// streaming encoder. Every constant is fixed; nothing is configurable.
//
//   NeMoMelSpectrogram mel;
//   auto features = mel.computeFlat(samples);  // 128 x T values, band-major
//
// One object serves one caller at a time: computeFlat() reuses the object's scratch buffers.
class NeMoMelSpectrogram {
 public:
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t nFFT = 512;  // 257 frequency bins
  static constexpr std::int64_t hopLength = 160;
  static constexpr std::int64_t winLength = 400;
  static constexpr std::int64_t nMels = 128;
  static constexpr float fMin = 0.0f;
  static constexpr float fMax = 8000.0f;
  static constexpr float preemph = 0.97f;
  static constexpr float logZeroGuard = 5.9604645e-8f;  // 2^-24
  static constexpr float logZero = -16.635532f;         // ln(2^-24): a band without energy

  struct FlatResult {
    std::vector<float> mel;  // nMels x numFrames, all frames of band 0 first
    std::int64_t melLength = 0;
    std::int64_t numFrames = 0;
  };
  struct NestedResult {
    // One batch entry of nMels rows, each holding one value per frame; empty for short input.
    std::vector<std::vector<std::vector<float>>> mel;
    std::int64_t melLength = 0;
  };

  NeMoMelSpectrogram();
  NeMoMelSpectrogram(const NeMoMelSpectrogram&) = delete;
  NeMoMelSpectrogram& operator=(const NeMoMelSpectrogram&) = delete;

  // Pre-emphasis, frames centred on every 160th sample, power spectrum, mel bands and
  // ln(E + 2^-24). T = floor((n + 112) / 160) + 1 frames; no input gives one frame of logZero
  // with melLength 0.
  FlatResult computeFlat(std::span<const float> audio);

  // The plain variant: no pre-emphasis, no centring, frames starting at sample 160 t,
  // ln(max(E, 1e-10)). Input of 240 samples or fewer gives no frames.
  NestedResult compute(std::span<const float> audio);

  std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
  std::vector<float> getHannWindow() const { return hannWindow_; }

  // w[i] = (1 - cos(i * 6.283185 / D)) * 0.5 with D = length - 1, or length when periodic.
  static std::vector<float> createHannWindow(std::int64_t length, bool periodic);
  // Area-normalised triangular filters on the Slaney mel scale, nMels rows of nFFT / 2 + 1.
  static std::vector<std::vector<float>> createMelFilterbank(std::int64_t nFFT, std::int64_t nMels,
                                                             std::int64_t sampleRate, float fMin,
                                                             float fMax);

 private:
  static constexpr std::int64_t binCount = nFFT / 2 + 1;

  // The DFT of `frame_` into `powerSpec_`.
  void computePowerSpectrumInPlace();
  std::vector<float> computePowerSpectrum(std::span<const float> frame);
  std::vector<float> applyMelFilterbank(std::span<const float> powerSpec) const;
  // E_m for every band from `powerSpec`, summing only where filter m has weights.
  void bandEnergies(std::span<const float> powerSpec, std::span<float> energies) const;

  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;  // row m at 257 m
  // Per band, the bins from the first to one past the last weight that is not zero: the rest of
  // the row contributes nothing to a band's sum.
  std::vector<std::int64_t> filterBegin_;
  std::vector<std::int64_t> filterEnd_;
  std::unique_ptr<dsp::RealFft> fftSetup_;

  // Scratch of computeFlat(), overwritten frame by frame.
  std::vector<float> frame_;
  std::vector<std::complex<float>> spectrum_;
  std::vector<float> powerSpec_;
};

}  // namespace tessaphon
