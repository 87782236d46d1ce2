/*
 * Starts the model's asynchronous prediction and blocks on its future, so callers get a plain
 * synchronous call.
 */
#include "speech/ASR/CompatPrediction.h"

namespace tessaphon {

ml::MLFeatureProviderPtr compatPrediction(const ml::MLModel& model, ml::MLFeatureProviderPtr input,
                                          const ml::MLPredictionOptions& options) {
  return model.predictionAsync(std::move(input), options).get();
}

}  // namespace tessaphon
