#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace tessaphon::dsp {

// Forward discrete Fourier transform of real single-precision frames of one fixed length:
// X_k = sum_j x_j e^(-2 pi i j k / n), unscaled, for the bins k = 0 to n / 2 (the other half is
// the conjugate mirror of these). The plan is made once; transforms reuse it and allocate
// nothing. One object serves one thread at a time (it keeps scratch state).
class RealFft {
 public:
  // Throws std::invalid_argument for a length of 0.
  explicit RealFft(std::size_t length);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t length() const { return length_; }
  // n / 2 + 1.
  std::size_t binCount() const { return length_ / 2 + 1; }

  // `input` holds length() samples, `spectrum` room for binCount() bins; throws
  // std::invalid_argument otherwise.
  void forward(std::span<const float> input, std::span<std::complex<float>> spectrum);

 private:
  struct Engine;
  std::size_t length_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace tessaphon::dsp
