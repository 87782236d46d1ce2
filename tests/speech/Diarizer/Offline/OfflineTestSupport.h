#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/speech/Diarizer/DiarizerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::testing {

// The generated fixture repository and its variants (tests/fixtures/offline_diarizer_models.py).
inline std::filesystem::path offlineFixtureRepo() {
  return fixtureDir() / "offline_diarizer" / "speaker-diarization-coreml";
}
inline std::filesystem::path offlineVariant(const std::string& name) {
  return fixtureDir() / "offline_variants" / (name + ".mlmodelc");
}

// A models root whose repository folder links the four fixture models, so the loader finds
// every offline file and never asks the hub. The parameter file is copied only when asked.
inline void populateOfflineModelsRoot(const std::filesystem::path& root, bool withParameters) {
  namespace fs = std::filesystem;
  const fs::path repo = root / "speaker-diarization-coreml";
  fs::create_directories(repo);
  for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
    const std::string folder = std::string(name) + ".mlmodelc";
    fs::create_directory_symlink(offlineFixtureRepo() / folder, repo / folder);
  }
  if (withParameters) {
    fs::copy_file(offlineFixtureRepo() / "plda-parameters.json", repo / "plda-parameters.json");
  }
}

// True when a message of the category starts with `prefix`.
inline bool hasLine(const LogCapture& logs, const std::string& category,
                    const std::string& prefix) {
  for (const auto& message : logs.messages(category)) {
    if (message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace tessaphon::testing
