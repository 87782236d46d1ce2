#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::testing {

// A manager over one of the fixture models of vad_models.py: probability = max of the chunk's
// new samples, hidden + 1, cell + sum of the context.
inline std::unique_ptr<VadManager> fixtureManager(
    const std::string& folder = "vad_fixture.mlmodelc", VadConfig config = VadConfig::defaults()) {
  return std::make_unique<VadManager>(config, ml::MLModel::load(fixtureDir() / folder));
}

// A chunk whose fixture probability is `value`.
inline std::vector<float> constantChunk(float value, std::size_t length = VadManager::chunkSize) {
  return std::vector<float>(length, value);
}

}  // namespace tessaphon::testing
