/*
 * Adapts the tessaphon speech library to the SpeechRecognizer interface. The preparer only returns
 * a function; the models are loaded when that function is called, and the caller then owns the
 * finished recognizer.
 */
#include <memory>

#include "app/AsrService.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/AsrManager.h"
#include "speech/ASR/AsrModels.h"

namespace quorvel {

namespace {

class TessaphonRecognizer final : public SpeechRecognizer {
 public:
  explicit TessaphonRecognizer(std::unique_ptr<tessaphon::AsrManager> manager)
      : manager_(std::move(manager)) {}

  std::string transcribe(const std::vector<float>& samples) override {
    // Only the text of the library's result is passed on.
    return manager_->transcribe(samples, tessaphon::AudioSource::microphone).text;
  }

 private:
  std::unique_ptr<tessaphon::AsrManager> manager_;
};

}  // namespace

RecognizerPreparer tessaphonRecognizerPreparer() {
  return []() -> std::unique_ptr<SpeechRecognizer> {
    auto candidate = std::make_unique<tessaphon::AsrManager>(tessaphon::ASRConfig::defaults());
    // The default cache, the default model configuration, version 3; fetched only when files
    // are missing.
    const tessaphon::AsrModels models = tessaphon::AsrModels::downloadAndLoad(
        std::nullopt, std::nullopt, tessaphon::AsrModelVersion::v3);
    // The manager is wrapped only after it has its models. If loading or initializing throws,
    // candidate is destroyed and no half-ready recognizer gets out.
    candidate->initialize(models);
    return std::make_unique<TessaphonRecognizer>(std::move(candidate));
  };
}

}  // namespace quorvel
