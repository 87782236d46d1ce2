#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/LogBackend.h"
#include "platform/log/RecordingBackend.h"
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

// Records every log line of the process while it lives.
class LogCapture {
 public:
  LogCapture() : backend_(std::make_shared<logging::RecordingBackend>()), scope_(backend_) {}

  // Messages of one category, in order.
  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& entry : backend_->entries()) {
      if (entry.category == category && !entry.signpost) out.push_back(entry.message);
    }
    return out;
  }
  // True when a message of the category starts with `prefix`.
  bool has(const std::string& category, const std::string& prefix) const {
    for (const auto& message : messages(category)) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void clear() { backend_->clear(); }
  const logging::RecordingBackend& backend() const { return *backend_; }

 private:
  std::shared_ptr<logging::RecordingBackend> backend_;
  logging::ScopedLogBackend scope_;
};

}  // namespace tessaphon::testing
