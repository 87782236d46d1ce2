/*
 * Creates, clears and updates the recurrent arrays that the prediction network carries from one
 * decoding call to the next, together with the fields that depend on them. Construction and
 * reset() both zero the arrays through resetData(), while update() swaps in the arrays a
 * prediction returned. resetData() and copyData() take a bulk path for dense float32 arrays and go
 * element by element otherwise.
 */
#include "speech/ASR/TDT/TdtDecoderState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "platform/base/PlatformError.h"
#include "speech/ASR/ANEOptimizer.h"

namespace tessaphon {

namespace {
const std::vector<std::int64_t> kStateShape = {2, 1, 640};

// The bulk paths treat the storage as one unbroken run of floats, which needs both conditions.
bool denseFloat(const ml::MLMultiArray& array) {
  return array.isDense() && array.dataType() == ml::MLMultiArrayDataType::float32;
}
}  // namespace

TdtDecoderState::TdtDecoderState() {
  hiddenState = ANEOptimizer::createANEAlignedArray(kStateShape, ml::MLMultiArrayDataType::float32);
  cellState = ANEOptimizer::createANEAlignedArray(kStateShape, ml::MLMultiArrayDataType::float32);
  // Aligned arrays come uninitialised.
  resetData(*hiddenState, 0);
  resetData(*cellState, 0);
}

TdtDecoderState TdtDecoderState::make() {
  try {
    return TdtDecoderState();
  } catch (const std::exception& e) {
    const std::string message = "Failed to allocate decoder state: " + localizedDescription(e);
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

void TdtDecoderState::reset() {
  resetData(*hiddenState, 0);
  resetData(*cellState, 0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const ml::MLFeatureProvider& provider) {
  static const std::string hOut = "h_out";
  static const std::string cOut = "c_out";
  // An output that is absent or holds no array leaves the current one in place, so the state's
  // pointers do not become null here.
  if (auto h = provider.featureValue(hOut); h && h->multiArrayValue()) {
    hiddenState = h->multiArrayValue();
  }
  if (auto c = provider.featureValue(cOut); c && c->multiArrayValue()) {
    cellState = c->multiArrayValue();
  }
}

void resetData(ml::MLMultiArray& array, double value) {
  if (denseFloat(array)) {
    std::fill_n(array.data<float>(), array.count(), static_cast<float>(value));
    return;
  }
  for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
}

void copyData(ml::MLMultiArray& destination, const ml::MLMultiArray& source) {
  // The destination sets the length; extra elements in a longer source are ignored.
  const std::int64_t n = destination.count();
  if (source.count() < n) {
    throw std::out_of_range("copyData: the source has fewer elements than the destination");
  }
  if (denseFloat(destination) && denseFloat(source)) {
    // When both arrays share their storage there is nothing to move.
    if (destination.dataPointer() != source.dataPointer()) {
      std::memmove(destination.dataPointer(), source.dataPointer(),
                   static_cast<std::size_t>(n) * sizeof(float));
    }
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) destination.setValue(i, source.valueAt(i));
}

}  // namespace tessaphon
