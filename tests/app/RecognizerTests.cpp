// The recognition service over the package's batch recogniser and the fixture recogniser models,
// whose audio spells one token code per 80 ms frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/AsrService.h"
#include "speech/ASR/ASRTypes.h"
#include "tests/support/TestSupport.h"

namespace quorvel {
namespace {

using tessaphon::testing::TempDir;

// At 16 kHz an 80 ms frame is 16000 x 0.08 = 1280 samples.
constexpr int kFrame = 1280;

// Silence, then `frames` frames of each code, then silence.
std::vector<float> spell(const std::vector<int>& codes, int frames = 4) {
  // A code is written as a constant level of code / 64, so code 0 equals silence. The padding is 2
  // x 8 frames, or 20480 samples, which alone exceeds one second and keeps even a single code
  // above the minimum length.
  std::vector<float> samples(8 * kFrame, 0.0f);
  for (int code : codes) samples.insert(samples.end(), frames * kFrame, code / 64.0f);
  samples.insert(samples.end(), 8 * kFrame, 0.0f);
  return samples;
}

class RecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repository =
        tessaphon::testing::fixtureDir() / "asr-recogniser" / "parakeet-tdt-0.6b-v3-coreml";
    ASSERT_TRUE(std::filesystem::exists(repository)) << repository;
    // The model cache moves into the temporary folder, so each test starts without models until it
    // calls seedCache().
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Nothing may reach a real hub: a missing model fails at once.
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("REGISTRY_URL");
  }
  // The copy keeps the repository's folder name, under which the recogniser finds it. The parent
  // folders are made first because copy() does not create them.
  void seedCache() {
    const auto models = data.path() / "Tessaphon" / "Models";
    std::filesystem::create_directories(models);
    std::filesystem::copy(repository, models / repository.filename(),
                          std::filesystem::copy_options::recursive);
  }

  TempDir data;
  std::filesystem::path repository;
};

TEST_F(RecognizerTest, TranscribesSuccessiveRecordingsIndependently) {
  seedCache();
  AsrService service(tessaphonRecognizerPreparer());
  service.setup();
  ASSERT_TRUE(service.isPrepared());
  EXPECT_EQ(service.transcribe(spell({1, 2, 3})), "alfa bravo charlie");
  // "charlie" ends the first recording and starts this one, so decoder state carried over between
  // calls would show here.
  EXPECT_EQ(service.transcribe(spell({3, 4})), "charlie delta");
  EXPECT_EQ(service.transcribe(spell({0})), "");
}

TEST_F(RecognizerTest, ARecordingUnderOneSecondIsRejectedAndTheRecogniserKept) {
  seedCache();
  AsrService service(tessaphonRecognizerPreparer());
  service.setup();
  try {
    // 15999 samples is one short of a second at 16 kHz. The rejection must not discard the
    // prepared recogniser, which the next call uses.
    service.transcribe(std::vector<float>(15999, 0.0f));
    FAIL() << "expected the recogniser to reject the recording";
  } catch (const tessaphon::ASRError& error) {
    EXPECT_STREQ(error.what(),
                 "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
  }
  EXPECT_TRUE(service.isPrepared());
  EXPECT_EQ(service.transcribe(spell({5})), "echo");
}

TEST_F(RecognizerTest, AFailedPreparationLeavesNothingAndTheNextTranscriptionPrepares) {
  AsrService service(tessaphonRecognizerPreparer());
  // The cache is empty and the registry address refuses connections, so preparation fails. Once
  // the models are in place, transcribe() prepares without another setup().
  EXPECT_ANY_THROW(service.setup());
  EXPECT_FALSE(service.isPrepared());
  seedCache();
  EXPECT_EQ(service.transcribe(spell({6, 7})), "foxtrot golf");
  EXPECT_TRUE(service.isPrepared());
}

}  // namespace
}  // namespace quorvel
