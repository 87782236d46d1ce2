#include "platform/dsp/RealFft.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <unsupported/Eigen/FFT>
#include <vector>

namespace tessaphon::dsp {

struct RealFft::Engine {
  Eigen::FFT<float> fft;
};

RealFft::RealFft(std::size_t length) : length_(length) {
  if (length == 0) throw std::invalid_argument("RealFft: the length must be at least 1");
  if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("RealFft: length " + std::to_string(length) + " is too large");
  }
  // The library's plan for a single point crashes; that transform is the sample itself.
  if (length_ == 1) return;
  engine_ = std::make_unique<Engine>();
  // Only the non-redundant half is wanted, and the transform must stay unscaled.
  engine_->fft.SetFlag(Eigen::FFT<float>::HalfSpectrum);
  // Plans and twiddles are built on first use: do it here so forward() never allocates.
  std::vector<float> zeros(length_, 0.0f);
  std::vector<std::complex<float>> bins(binCount());
  engine_->fft.fwd(bins.data(), zeros.data(), static_cast<Eigen::Index>(length_));
}

RealFft::~RealFft() = default;

void RealFft::forward(std::span<const float> input, std::span<std::complex<float>> spectrum) {
  if (input.size() != length_ || spectrum.size() < binCount()) {
    throw std::invalid_argument("RealFft: expected " + std::to_string(length_) +
                                " samples and room for " + std::to_string(binCount()) +
                                " bins, got " + std::to_string(input.size()) + " and " +
                                std::to_string(spectrum.size()));
  }
  if (!engine_) {
    spectrum[0] = {input[0], 0.0f};
    return;
  }
  engine_->fft.fwd(spectrum.data(), input.data(), static_cast<Eigen::Index>(length_));
}

}  // namespace tessaphon::dsp
