/*
 * Sets up a recogniser, installs its model bundle and prepares the decoder states that
 * transcriptions start from. initialize() has to come before resetDecoderState(), because priming
 * a state runs the decoder model once, while resetState() needs no model. The priming input is put
 * together by the static helpers that wrap a scalar and a set of named arrays for a model call.
 * The background task started by the constructor shares only the progress emitter with the
 * manager, so it does not touch the models or the decoder states.
 */
#include "speech/ASR/AsrManager.h"

#include "speech/ASR/CompatPrediction.h"
#include "speech/ASR/MLArrayCache.h"

namespace tessaphon {

AsrManager::AsrManager(ASRConfig config)
    : config_(std::move(config)),
      audioConverter_(),
      progressEmitter_(ProgressEmitter::make()),
      microphoneDecoderState_(TdtDecoderState::make()),
      systemDecoderState_(TdtDecoderState::make()) {
  // Stock the arrays the first inferences take (a padded audio window, a length scalar, one
  // decoder state tensor) and have a progress stream, with its 0.0, ready before the first long
  // transcription. Neither waits for the other or for the caller.
  startupTask_ = std::jthread([emitter = progressEmitter_] {
    sharedMLArrayCache().prewarm({
        {{1, 240000}, ml::MLMultiArrayDataType::float32},
        {{1}, ml::MLMultiArrayDataType::int32},
        {{2, 1, 640}, ml::MLMultiArrayDataType::float32},
    });
    emitter->ensureSession();
  });
}

// startupTask_ is the last member and so the first destroyed. std::jthread joins there, which
// makes destruction wait until the prewarming and ensureSession() have ended.
AsrManager::~AsrManager() = default;

void AsrManager::initialize(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = models.vocabulary;
  logger_.info("Token duration optimization model loaded successfully");
  logger_.info("AsrManager initialized successfully with provided models");
}

bool AsrManager::isAvailable() const {
  // cleanup() empties these fields, so the manager counts as unavailable from then until
  // initialize() fills them again.
  const bool core = encoderModel_ && decoderModel_ && jointModel_;
  if (!core) return false;
  // Every bundle carries its own preprocessor.
  if (asrModels_ && AsrModels::usesSplitFrontend) return preprocessorModel_ != nullptr;
  return true;
}

const ml::MLPredictionOptions& AsrManager::predictionOptions() {
  if (!predictionOptions_) predictionOptions_ = AsrModels::optimizedPredictionOptions();
  return *predictionOptions_;
}

ml::MLMultiArrayPtr AsrManager::createScalarArray(std::int64_t value,
                                                  const std::vector<std::int64_t>& shape,
                                                  ml::MLMultiArrayDataType dataType) {
  auto array = ml::MLMultiArray::make(shape, dataType);
  // Only element 0 is written, so the shape must hold exactly one element, as {1} and {1, 1} do.
  // The detour through double is exact for magnitudes up to 2^53.
  array->setValue(0, static_cast<double>(value));
  return array;
}

ml::MLFeatureProviderPtr AsrManager::createFeatureProvider(
    const std::vector<std::pair<std::string, ml::MLMultiArrayPtr>>& features) {
  ml::MLFeatureDictionary dictionary;
  for (const auto& [name, array] : features) dictionary[name] = ml::MLFeatureValue(array);
  return std::make_shared<ml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

ml::MLFeatureProviderPtr AsrManager::prepareDecoderInput(
    const ml::MLMultiArrayPtr& hiddenState, const ml::MLMultiArrayPtr& cellState) const {
  // A batch of one sequence with a single token, id 0; target_length 1 matches it.
  auto targets = createScalarArray(0, {1, 1}, ml::MLMultiArrayDataType::int32);
  auto targetLength = createScalarArray(1, {1}, ml::MLMultiArrayDataType::int32);
  return createFeatureProvider({{"targets", targets},
                                {"target_length", targetLength},
                                {"h_in", hiddenState},
                                {"c_in", cellState}});
}

void AsrManager::initializeDecoderState(TdtDecoderState& decoderState) {
  if (!decoderModel_) throw ASRError::notInitialized();
  // Runs after the model check, so a missing decoder leaves the old state untouched. It must
  // precede the input, which takes the state's own tensors. If the prediction throws, the state
  // stays reset but unprimed.
  decoderState.reset();
  auto input = prepareDecoderInput(decoderState.hiddenState, decoderState.cellState);
  auto output = compatPrediction(*decoderModel_, input, predictionOptions());
  decoderState.update(*output);
}

void AsrManager::resetDecoderState(AudioSource source) {
  initializeDecoderState(storedState(source));
}

// An error while priming the microphone state leaves the system state as it was.
void AsrManager::resetDecoderState() {
  resetDecoderState(AudioSource::microphone);
  resetDecoderState(AudioSource::system);
}

void AsrManager::resetState() {
  microphoneDecoderState_ = TdtDecoderState::make();
  systemDecoderState_ = TdtDecoderState::make();
}

void AsrManager::cleanup() {
  preprocessorModel_.reset();
  encoderModel_.reset();
  decoderModel_.reset();
  jointModel_.reset();
  microphoneDecoderState_ = TdtDecoderState::make();
  systemDecoderState_ = TdtDecoderState::make();
  logger_.info("AsrManager resources cleaned up");
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() {
  return progressEmitter_->currentStream();
}

}  // namespace tessaphon
