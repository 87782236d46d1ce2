#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "speech/ASR/AsrManager.h"
#include "tests/speech/ASR/AsrFixture.h"

namespace tessaphon::asrtest {

// A suite over the fixture models, loaded once for the suite from a copy of the repository.
class FixtureModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    models_ = new AsrModels(loadFixtureModels(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static const AsrModels& models() { return *models_; }
  // A manager with the default configuration, initialised with `bundle`.
  std::unique_ptr<AsrManager> readyManager(const AsrModels& bundle = models()) {
    auto manager = std::make_unique<AsrManager>(ASRConfig::defaults());
    manager->initialize(bundle);
    return manager;
  }

 private:
  static inline testing::TempDir* dir_ = nullptr;
  static inline AsrModels* models_ = nullptr;
};

}  // namespace tessaphon::asrtest
