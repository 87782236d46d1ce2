#pragma once

#include <optional>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace tessaphon {

// The prediction network's state between decoding calls. The two arrays are shared objects:
// copies of a state share their storage, and every in-place change (zeroing, a prediction
// writing "h_out"/"c_out") is seen through every copy. An independent state is a new one.
struct TdtDecoderState {
  // [2, 1, 640] float32, fed as "h_in" and received as "h_out".
  ml::MLMultiArrayPtr hiddenState;
  // [2, 1, 640] float32, fed as "c_in" and received as "c_out".
  ml::MLMultiArrayPtr cellState;
  // The last token emitted and fed to the network; absent after a reset.
  std::optional<int> lastToken;
  // The cached "decoder" output that belongs to the arrays and lastToken (to blank while lastToken
  // is absent); null when there is none.
  ml::MLMultiArrayPtr predictorOutput;
  // Frames past the end of the last window the decoder's position ended; absent after a reset and
  // after a last chunk.
  std::optional<int> timeJump;

  // Allocates both arrays as aligned tensors and zeroes them. An allocation error propagates.
  TdtDecoderState();

  // For callers that cannot propagate errors: a failed allocation ends the process with
  // "Failed to allocate decoder state: " and the error's description.
  static TdtDecoderState make();

  // Zeroes both arrays in place (the same objects stay) and clears the three optional fields.
  void reset();
  // Takes "h_out" and "c_out" from the provider when it has them; nothing else changes.
  void update(const ml::MLFeatureProvider& provider);
  void finalizeLastChunk() { predictorOutput.reset(); }
};

// Sets every element (by logical index) to `value`.
void resetData(ml::MLMultiArray& array, double value);
// Copies element i of `source` into element i of `destination` for every i below the
// destination's element count; the source must have at least as many elements.
void copyData(ml::MLMultiArray& destination, const ml::MLMultiArray& source);

}  // namespace tessaphon
