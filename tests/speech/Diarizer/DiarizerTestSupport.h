#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "tests/speech/Diarizer/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::testing {

// The 256-value unit vector along axis `axis`.
inline std::vector<float> axis(std::size_t axis, std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[axis] = 1.0f;
  return v;
}

// A unit vector whose cosine with axis `a` is `cosine`, turned towards axis `b`.
inline std::vector<float> atCosine(std::size_t a, std::size_t b, double cosine,
                                   std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[a] = static_cast<float>(cosine);
  v[b] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return v;
}

inline std::vector<float> scaled(std::vector<float> v, float factor) {
  for (float& x : v) x *= factor;
  return v;
}

// The kind of the DiarizerError the call throws; a failure of the test when it throws none.
inline DiarizerError::Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DiarizerError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no DiarizerError";
  return DiarizerError::Kind::notInitialized;
}

// The fixture models of tests/fixtures/diarizer_models.py.
inline std::filesystem::path diarizerFixtureDir() { return fixtureDir() / "diarizer"; }
inline std::filesystem::path fixtureSegmentationModel() {
  return diarizerFixtureDir() / "speaker-diarization-coreml" / "pyannote_segmentation.mlmodelc";
}
inline std::filesystem::path fixtureEmbeddingModel() {
  return diarizerFixtureDir() / "speaker-diarization-coreml" / "wespeaker_v2.mlmodelc";
}
inline std::filesystem::path fixtureVariant(const std::string& name) {
  return diarizerFixtureDir() / "variants" / (name + ".mlmodelc");
}

}  // namespace tessaphon::testing
