#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/AsrModels.h"
#include "speech/ASR/ProgressEmitter.h"
#include "speech/ASR/TDT/TdtDecoderState.h"
#include "speech/ASR/TDT/TdtHypothesis.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaphon {

// The batch speech recogniser: created once, handed a loaded model bundle, then asked to
// transcribe whole recordings. It owns the models, the vocabulary, an audio converter, a progress
// emitter and one decoder state per audio source.
//
// Not synchronised: one task at a time uses a manager (its calls share the decoder states and
// the model fields).
class AsrManager {
 public:
  // What the streaming-chunk entry returns; the three lists are aligned by position.
  struct StreamingChunkResult {
    std::vector<int> tokens;
    std::vector<int> timestamps;  // encoder frames counted from the chunk's first sample
    std::vector<float> confidences;
    int encoderSequenceLength = 0;
    // transcribeStreamingPiece: the frame of this piece at which the stream's next piece resumes
    // decoding (where this one ended, plus the decoder's pending jump, or the frame of a token it
    // decided on but could not emit before the piece's end).
    int resumeFrame = 0;
  };
  struct DeduplicationResult {
    std::vector<int> deduped;
    int removedCount = 0;
  };
  struct InferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };

  // Loads nothing and never fails; the manager becomes available with initialize(). Starts a
  // background task that stocks the shared tensor-array cache and opens the first progress
  // session.
  explicit AsrManager(ASRConfig config);
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // Installs the bundle (replacing any earlier one). The decoder states are not primed here.
  void initialize(const AsrModels& models);
  // True when the encoder, decoder and joint models are present, and the preprocessor too once
  // a bundle is installed.
  bool isAvailable() const;

  // Primes both decoder states, microphone first. Throws ASRError::notInitialized without a
  // decoder model, or the prediction's error.
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  // Fresh zero states, without any prediction.
  void resetState();
  // Releases the four model fields and the decoder states; initialize() makes the manager
  // available again.
  void cleanup();

  // The current progress session's stream (opened when there is none). Only transcriptions of
  // more than 240000 samples report progress.
  ProgressEmitter::Stream transcriptionProgressStream();

  // Transcribes 16 kHz mono samples with the source's decoder state, then primes both states
  // again. NaN and infinite samples count as silence (one warning per call). Throws ASRError
  // (notInitialized, invalidAudioData below 16000 samples, ...), or the model runtime's
  // PlatformError unchanged.
  ASRResult transcribe(const std::vector<float>& samples, AudioSource source);
  // The same after converting the buffer or the file to 16 kHz mono; converter errors first.
  ASRResult transcribe(const audio::PcmBuffer& buffer, AudioSource source);
  ASRResult transcribe(const std::filesystem::path& file, AudioSource source);

  // One chunk of a stream fed in overlapping pieces: keeps the source's decoder state across
  // calls and drops the leading tokens that repeat the end of `previousTokens`.
  StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& samples,
                                                AudioSource source,
                                                const std::vector<int>& previousTokens,
                                                bool isLastChunk);
  // One piece of a stream decoded exactly once, for callers that track where decoding resumes:
  // the first `contextFrames` frames of the samples are audio already decoded (acoustic context
  // only), and decoding starts right after them, whatever jump the source's state had pending,
  // and runs to the end of the samples. The source's state carries over as with
  // transcribeStreamingChunk; nothing is de-duplicated, since no audio is decoded twice. The
  // samples are zero-padded to the models' window of 240000.
  StreamingChunkResult transcribeStreamingPiece(const std::vector<float>& samples,
                                                AudioSource source, int contextFrames,
                                                bool isLastChunk);
  DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                   const std::vector<int>& current,
                                                   int maxOverlap) const;

  // --- Steps shared with the window processor and the streaming recogniser ---

  // Resets the state, then runs the decoder once on token 0 from the zero state.
  void initializeDecoderState(TdtDecoderState& decoderState);
  ml::MLFeatureProviderPtr prepareDecoderInput(const ml::MLMultiArrayPtr& hiddenState,
                                               const ml::MLMultiArrayPtr& cellState) const;
  static ml::MLFeatureProviderPtr createFeatureProvider(
      const std::vector<std::pair<std::string, ml::MLMultiArrayPtr>>& features);
  static ml::MLMultiArrayPtr createScalarArray(std::int64_t value,
                                               const std::vector<std::int64_t>& shape,
                                               ml::MLMultiArrayDataType dataType);

  ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState);
  InferenceResult executeMLInferenceWithTimings(std::span<const float> samples,
                                                std::optional<std::int64_t> originalLength,
                                                std::optional<std::int64_t> actualAudioFrames,
                                                TdtDecoderState& decoderState,
                                                int contextFrameAdjustment, bool isLastChunk,
                                                int globalFrameOffset);
  ml::MLFeatureProviderPtr preparePreprocessorInput(std::span<const float> samples,
                                                    std::optional<std::int64_t> actualLength) const;
  ml::MLFeatureProviderPtr prepareEncoderInput(const ml::MLModel& encoder,
                                               const ml::MLFeatureProviderPtr& preprocessorOutput,
                                               const ml::MLFeatureProviderPtr& originalInput) const;
  // The multi-array stored under `key`, or ASRError::processingFailed(errorMessage).
  static ml::MLMultiArrayPtr extractFeatureValue(const ml::MLFeatureProvider& provider,
                                                 const std::string& key,
                                                 const std::string& errorMessage);
  // The samples followed by zeros up to `targetLength`; longer input is never cut.
  static std::vector<float> padAudioIfNeeded(std::vector<float> samples, std::size_t targetLength);

  // Text, token timings and confidence of decoded tokens. `encoderSequenceLength` is unused;
  // the duration is the number of `audioSamples` over the configured sample rate.
  ASRResult processTranscriptionResult(const std::vector<int>& tokenIds,
                                       const std::vector<int>& timestamps,
                                       const std::vector<float>& confidences,
                                       const std::vector<int>& tokenDurations,
                                       int encoderSequenceLength,
                                       std::span<const float> audioSamples, double processingTime,
                                       const std::vector<TokenTiming>& tokenTimings) const;
  std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
      const std::vector<int>& tokenIds, const std::vector<TokenTiming>& timings) const;
  // The token text with every U+2581 (the vocabulary's word-start mark) replaced by a space.
  static std::string normalizedTimingToken(const std::string& token);

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }
  const std::optional<AsrModels>& asrModels() const { return asrModels_; }
  const TdtDecoderState& decoderState(AudioSource source) const {
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
  }

 private:
  TdtDecoderState& storedState(AudioSource source) {
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
  }
  const ml::MLPredictionOptions& predictionOptions();
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  float calculateConfidence(double duration, std::size_t tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const;
  const std::string* vocabularyText(int tokenId) const;

  AppLogger logger_{"ASR"};
  const ASRConfig config_;
  const AudioConverter audioConverter_;
  ml::MLModelPtr preprocessorModel_;
  ml::MLModelPtr encoderModel_;
  ml::MLModelPtr decoderModel_;
  ml::MLModelPtr jointModel_;
  std::optional<AsrModels> asrModels_;
  const std::shared_ptr<ProgressEmitter> progressEmitter_;
  AsrModels::Vocabulary vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
  std::optional<ml::MLPredictionOptions> predictionOptions_;
  // The start-up task: stocks the shared array cache and opens the first progress session. It
  // holds the emitter, not the manager, and is joined when the manager goes away.
  std::jthread startupTask_;
};

}  // namespace tessaphon
