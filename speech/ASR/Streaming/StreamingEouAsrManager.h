#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/Streaming/NeMoMelSpectrogram.h"
#include "speech/ASR/Streaming/RnntDecoder.h"
#include "speech/ASR/Streaming/StreamingChunkSize.h"
#include "speech/ASR/Streaming/Tokenizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaphon {

// Live transcription in fixed chunks with a cache-aware streaming encoder and an RNN-T decoder
// that knows an end-of-utterance token. The growing text arrives through the partial callback
// whenever a chunk adds tokens; the end of an utterance through the end-of-utterance callback,
// once the end-of-utterance token has been seen without new tokens for the debounce time.
//
//   StreamingEouAsrManager asr({}, StreamingChunkSize::ms160, 1280);
//   asr.setPartialCallback([](const std::string& text) { ... });
//   asr.setEouCallback([](const std::string& text) { ... });
//   asr.loadModels(folder);          // streaming_encoder, decoder, joint_decision, vocab.json
//   for (each buffer) asr.process(buffer);
//   std::string text = asr.finish();
//
// An utterance end is reported once until reset(). Calls may come from any thread; each is one
// uninterrupted turn (a call waits while another runs). Callbacks run inside the turn that
// decodes the chunk, on its thread, once the chunk is consumed; a call they make back into the
// recogniser fails with std::logic_error. An exception a callback lets out ends the call that
// decoded the chunk and reaches its caller; the chunk is not decoded again, and the chunks after
// it stay buffered for the next call. NaN and infinite samples count as silence (one warning
// per stream, up to the next reset()).
class StreamingEouAsrManager {
 public:
  using TextCallback = std::function<void(const std::string&)>;

  StreamingEouAsrManager(ml::MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                         std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  void setEouCallback(TextCallback callback);
  void setPartialCallback(TextCallback callback);

  // Loads the folder's three models and its token table, and starts from zeroed caches, a fresh
  // decoder and an empty buffer. Throws the model runtime's, the file's or the JSON parser's
  // error; models loaded before the failure stay.
  void loadModels(const std::filesystem::path& modelDir);

  // Converts the buffer to 16 kHz mono and appends it without decoding. Throws
  // AudioConverterError (nothing is appended then).
  void appendAudio(const audio::PcmBuffer& buffer);
  // Converts and appends the buffer, then decodes every complete chunk. Returns the empty text:
  // text arrives through the callbacks and finish(). Throws the converter's error, or the
  // error of a chunk (ASRError::notInitialized before loadModels()), which stays buffered.
  std::string process(const audio::PcmBuffer& buffer);
  // Decodes every complete chunk still buffered, then the rest padded with zeros, and returns
  // the text of the tokens since the last finish() or reset(). The caches, the decoder state,
  // the counters and the end-of-utterance state stay.
  std::string finish();
  // Back to the loaded state: empty buffers, no tokens, zeroed caches, fresh decoder, utterance
  // end re-armed. Models, token table and callbacks stay.
  void reset();
  // Appends ⌊seconds × 16000⌋ zeros without decoding. Throws std::invalid_argument for a NaN,
  // negative or infinite duration, or one longer than an hour.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n}, the features of every chunk decoded with
  // debug features on. Throws the file's PlatformError.
  void saveDebugFeatures(const std::filesystem::path& file);

  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool eouDetected() const { return eouDetected_.load(); }
  std::int64_t eouDebounceMs() const { return eouDebounceMs_.load(); }
  // Takes effect from the next decoded chunk.
  void setEouDebounceMs(std::int64_t milliseconds) { eouDebounceMs_.store(milliseconds); }
  const ml::MLModelConfiguration& configuration() const { return configuration_; }
  bool debugFeatures() const { return debugFeatures_; }

 private:
  class Turn;
  // The callback a decoded chunk owes, with its text; a chunk owes at most one.
  struct Notification {
    enum class Kind { none, partial, endOfUtterance };
    Kind kind = Kind::none;
    std::string text;
  };

  void resetStates();
  void appendSamples(std::vector<float>& samples);
  // Decodes chunks from the front of the buffer while a whole one is there.
  void decodeCompleteChunks();
  Notification processChunkAndDecode(std::span<const float> chunk);
  void notify(const Notification& notification) const;
  // True when this chunk confirms the utterance end and the end-of-utterance callback is owed.
  bool updateEndOfUtterance(const DecodeResult& result);
  std::string accumulatedText() const;

  AppLogger logger_{"StreamingEOU"};
  std::int64_t processedChunks_ = 0;
  ml::MLModelPtr streamingEncoder_;
  ml::MLModelPtr decoder_;
  ml::MLModelPtr joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  AudioConverter audioConverter_;
  std::unique_ptr<Tokenizer> tokenizer_;
  NeMoMelSpectrogram melProcessor_;
  const StreamingChunkSize chunkSize_;
  const StreamingChunkGeometry& geometry_;
  std::vector<float> audioBuffer_;
  std::vector<std::int64_t> accumulatedTokenIds_;
  std::atomic<bool> eouDetected_{false};
  TextCallback eouCallback_;
  TextCallback partialCallback_;
  std::atomic<std::int64_t> eouDebounceMs_{1280};
  std::optional<std::int64_t> eouFirstDetectedAt_;
  std::int64_t totalSamplesProcessed_ = 0;
  bool nonFiniteReported_ = false;
  const ml::MLModelConfiguration configuration_;
  const bool debugFeatures_;
  std::vector<float> debugFeatureBuffer_;
  ml::MLMultiArrayPtr preCache_;
  ml::MLMultiArrayPtr cacheLastChannel_;
  ml::MLMultiArrayPtr cacheLastTime_;
  ml::MLMultiArrayPtr cacheLastChannelLen_;

  std::mutex turnMutex_;
  std::atomic<std::thread::id> turnOwner_{};
};

}  // namespace tessaphon
