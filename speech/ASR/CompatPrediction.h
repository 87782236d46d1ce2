#pragma once

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"

namespace tessaphon {

// One prediction through the runtime's asynchronous call: the work runs off the caller's thread
// and the caller waits for it. Errors of the prediction are thrown unchanged. The model, the
// inputs and the backings of `options` must stay alive until it returns, which they do since it
// waits.
ml::MLFeatureProviderPtr compatPrediction(const ml::MLModel& model, ml::MLFeatureProviderPtr input,
                                          const ml::MLPredictionOptions& options);

}  // namespace tessaphon
