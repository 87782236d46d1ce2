/*
 * Turns 16 kHz samples into 128 log-mel values per frame: window, 512-point DFT, power per bin,
 * weighted sum per band, logarithm. The constructor builds the window, the filter rows and the FFT
 * once, and both transforms read them afterwards. computeFlat() pre-emphasises and centres the
 * signal, then works in the object's scratch vectors, so the order matters: fill frame_, transform
 * it into powerSpec_, then sum the bands. compute() takes the samples as they are and keeps its
 * frames in local buffers, but shares the FFT object and the band sums.
 */
#include "speech/ASR/Streaming/NeMoMelSpectrogram.h"

#include <algorithm>
#include <cmath>

namespace tessaphon {

namespace {

// Single-precision constants of the Slaney mel scale: 200/3 Hz per mel below 1 kHz, the
// logarithmic region starting at mel 15 (1000 / 66.666664 in single precision) with a step of
// ln(6.4) / 27.
constexpr float kHzPerMel = 66.666664f;
constexpr float kMinLogHz = 1000.0f;
constexpr float kMinLogMel = 15.000001f;
constexpr float kLogStep = 0.068751775f;

// Both branches meet at 1000 Hz, where the logarithm is 0 and the result 15.000001 mel. 8000 Hz
// gives 15 + ln(8) / 0.06875, about 45.25 mel.
float hzToMel(float hz) {
  if (hz < kMinLogHz) return hz / kHzPerMel;
  return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

// Inverse of hzToMel() up to rounding. kMinLogMel has to stay equal to kMinLogHz / kHzPerMel, or
// the scale would jump at 1 kHz.
float melToHz(float mel) {
  if (mel < kMinLogMel) return mel * kHzPerMel;
  return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

// The 400-sample window sits in the middle of the 512-sample frame.
constexpr std::int64_t kWindowOffset =
    (NeMoMelSpectrogram::nFFT - NeMoMelSpectrogram::winLength) / 2;
// Half a frame of zeros on each side puts sample 160 t in the middle of frame t, so frame 0 is
// centred on sample 0.
constexpr std::int64_t kCentrePad = NeMoMelSpectrogram::nFFT / 2;
// Keeps the logarithm in compute() finite: a band of zero energy gives ln(1e-10), about -23.03,
// where computeFlat() gives about -16.64.
constexpr float kPowerFloor = 1e-10f;
// compute() makes no frame of this many samples or fewer.
constexpr std::int64_t kShortestPlainInput = 240;

}  // namespace

std::vector<float> NeMoMelSpectrogram::createHannWindow(std::int64_t length, bool periodic) {
  // A length of zero or less gives an empty table.
  std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  const auto denominator = static_cast<float>(periodic ? length : length - 1);
  for (std::size_t i = 0; i < window.size(); ++i) {
    // The product first, then the division, as the tables were made.
    const float angle = static_cast<float>(i) * 6.283185f / denominator;
    window[i] = (1.0f - std::cos(angle)) * 0.5f;
  }
  return window;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::createMelFilterbank(std::int64_t nFFT,
                                                                        std::int64_t nMels,
                                                                        std::int64_t sampleRate,
                                                                        float fMin, float fMax) {
  const std::int64_t bins = nFFT / 2 + 1;
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  // Neighbouring triangles share edges: filter m rises from edge m to edge m + 1 and falls to edge
  // m + 2, so nMels filters need nMels + 2 edges, evenly spaced in mel rather than in hertz.
  std::vector<float> edgesHz(static_cast<std::size_t>(nMels + 2));
  for (std::size_t i = 0; i < edgesHz.size(); ++i) {
    const float mel =
        melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
    edgesHz[i] = melToHz(mel);
  }
  std::vector<float> binHz(static_cast<std::size_t>(bins));
  for (std::size_t k = 0; k < binHz.size(); ++k) {
    binHz[k] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);
  }

  std::vector<std::vector<float>> filters(static_cast<std::size_t>(nMels),
                                          std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (std::size_t m = 0; m < filters.size(); ++m) {
    const float lo = edgesHz[m];
    const float mid = edgesHz[m + 1];
    const float hi = edgesHz[m + 2];
    // A triangle of this height over the base hi - lo has area 1. With the class constants, filter
    // 0 has edges near 0, 23.4 and 46.8 Hz and a height of about 0.0428. Bins lie 31.25 Hz apart,
    // so only bin 1 gets weight: 0.0428 * (46.8 - 31.25) / 23.4, about 0.028.
    const float scale = 2.0f / (hi - lo);
    for (std::size_t k = 0; k < binHz.size(); ++k) {
      const float f = binHz[k];
      if (lo <= f && f < mid) {
        filters[m][k] = (scale * (f - lo)) / (mid - lo);
      } else if (mid <= f && f <= hi) {
        filters[m][k] = (scale * (hi - f)) / (hi - mid);
      }
    }
  }
  return filters;
}

NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow_(createHannWindow(winLength, false)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin, fMax)),
      fftSetup_(std::make_unique<dsp::RealFft>(static_cast<std::size_t>(nFFT))),
      frame_(static_cast<std::size_t>(nFFT), 0.0f),
      spectrum_(static_cast<std::size_t>(binCount)),
      powerSpec_(static_cast<std::size_t>(binCount), 0.0f) {
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels * binCount));
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    const auto first = std::find_if(row.begin(), row.end(), [](float w) { return w != 0.0f; });
    // The reverse search stops at the last weight that is not zero, and its distance from rend()
    // is that index plus one. Filter 0, with its one weight in bin 1, gets begin 1 and end 2; a
    // row of zeros gets 257 for both, an empty range.
    const auto last = std::find_if(row.rbegin(), row.rend(), [](float w) { return w != 0.0f; });
    filterBegin_.push_back(first - row.begin());
    filterEnd_.push_back(first == row.end() ? filterBegin_.back() : row.rend() - last);
  }
}

void NeMoMelSpectrogram::computePowerSpectrumInPlace() {
  fftSetup_->forward(frame_, spectrum_);
  for (std::size_t k = 0; k < powerSpec_.size(); ++k) {
    const float re = spectrum_[k].real();
    const float im = spectrum_[k].imag();
    powerSpec_[k] = re * re + im * im;
  }
}

// The size of `energies` sets how many bands are summed, at most 128; `powerSpec` must hold 257
// values.
void NeMoMelSpectrogram::bandEnergies(std::span<const float> powerSpec,
                                      std::span<float> energies) const {
  for (std::size_t m = 0; m < energies.size(); ++m) {
    const float* weights = melFilterbankFlat_.data() + m * static_cast<std::size_t>(binCount);
    float sum = 0.0f;
    for (std::int64_t k = filterBegin_[m]; k < filterEnd_[m]; ++k) sum += weights[k] * powerSpec[k];
    energies[m] = sum;
  }
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(std::span<const float> audio) {
  const auto n = static_cast<std::int64_t>(audio.size());
  if (n == 0) {
    return {std::vector<float>(static_cast<std::size_t>(nMels), logZero), 0, 1};
  }

  // Pre-emphasised and centred in one buffer: 256 zeros, y, 256 zeros.
  std::vector<float> padded(static_cast<std::size_t>(n + 2 * kCentrePad), 0.0f);
  padded[kCentrePad] = audio[0];
  // Reads the previous sample from `audio`, not from `padded`, because the filter needs it
  // unfiltered: a constant signal of 1 becomes 1, 0.03, 0.03.
  for (std::int64_t t = 1; t < n; ++t) {
    padded[static_cast<std::size_t>(kCentrePad + t)] = audio[t - 1] * (-preemph) + audio[t];
  }

  const std::int64_t paddedLength = n + 2 * kCentrePad;
  const std::int64_t frames = (paddedLength - winLength) / hopLength + 1;
  FlatResult result;
  result.mel.resize(static_cast<std::size_t>(nMels * frames));
  result.melLength = frames;
  result.numFrames = frames;

  std::vector<float> energies(static_cast<std::size_t>(nMels));
  for (std::int64_t t = 0; t < frames; ++t) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    const std::int64_t start = hopLength * t + kWindowOffset;
    // The frame count ignores kWindowOffset, so the last window can reach up to 56 samples past
    // the padded signal. For n = 48, frame 1 starts at 216 of 560 and takes 344 samples; the rest
    // of the frame keeps the zeros just filled in.
    const std::int64_t filled = std::min(winLength, paddedLength - start);
    for (std::int64_t j = 0; j < filled; ++j) {
      frame_[static_cast<std::size_t>(kWindowOffset + j)] =
          padded[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    computePowerSpectrumInPlace();
    bandEnergies(powerSpec_, energies);
    for (std::int64_t m = 0; m < nMels; ++m) {
      // Band-major index: with 101 frames, band 1 of frame 2 lands at 103.
      result.mel[static_cast<std::size_t>(m * frames + t)] =
          std::log(energies[static_cast<std::size_t>(m)] + logZeroGuard);
    }
  }
  return result;
}

std::vector<float> NeMoMelSpectrogram::computePowerSpectrum(std::span<const float> frame) {
  std::vector<float> input(static_cast<std::size_t>(nFFT), 0.0f);
  // Input beyond 512 samples is cut off; shorter input is followed by zeros.
  std::copy_n(frame.begin(), std::min<std::size_t>(frame.size(), input.size()), input.begin());
  std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(binCount));
  fftSetup_->forward(input, spectrum);
  std::vector<float> power(spectrum.size());
  for (std::size_t k = 0; k < power.size(); ++k) {
    power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
  }
  return power;
}

std::vector<float> NeMoMelSpectrogram::applyMelFilterbank(std::span<const float> powerSpec) const {
  std::vector<float> energies(static_cast<std::size_t>(nMels), 0.0f);
  bandEnergies(powerSpec.first(static_cast<std::size_t>(binCount)), energies);
  return energies;
}

NeMoMelSpectrogram::NestedResult NeMoMelSpectrogram::compute(std::span<const float> audio) {
  const auto n = static_cast<std::int64_t>(audio.size());
  if (n <= kShortestPlainInput) return {};
  // The division truncates toward zero, so 241 samples give -159 / 160 + 1 = 1 frame, while 240
  // would give none.
  const std::int64_t frames = (n - winLength) / hopLength + 1;
  NestedResult result;
  result.mel.assign(
      1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(frames))));
  result.melLength = frames;
  std::vector<float> frame(static_cast<std::size_t>(nFFT));
  for (std::int64_t t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    // The second condition matters for input shorter than one window, whose single frame ends in
    // zeros. The window starts at index 0 here, not 56; that shifts the phase of the spectrum but,
    // rounding aside, not its power.
    for (std::int64_t j = 0; j < winLength && hopLength * t + j < n; ++j) {
      frame[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(hopLength * t + j)] *
                                           hannWindow_[static_cast<std::size_t>(j)];
    }
    const auto energies = applyMelFilterbank(computePowerSpectrum(frame));
    for (std::size_t m = 0; m < energies.size(); ++m) {
      result.mel[0][m][static_cast<std::size_t>(t)] = std::log(std::max(energies[m], kPowerFloor));
    }
  }
  return result;
}

}  // namespace tessaphon
