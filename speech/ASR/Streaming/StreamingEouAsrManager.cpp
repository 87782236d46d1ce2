#include "speech/ASR/Streaming/StreamingEouAsrManager.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/Shared/NonFiniteSamples.h"

namespace tessaphon {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using ml::MLMultiArrayPtr;

constexpr std::int64_t kSampleRate = 16000;
// The longest silence one injectSilence() call appends. The silence is held in the buffer until
// it is decoded, and beyond an hour of it (230 MB) there is nothing left to learn from it.
constexpr double kMaxInjectedSilenceSeconds = 3600;

// Writes `value` into every element: as a 32-bit float into float32 arrays, as a 32-bit integer
// into int32 arrays; other types are left as they are.
void resetArray(MLMultiArray& array, double value) {
  if (array.dataType() == MLMultiArrayDataType::float32) {
    for (std::int64_t i = 0; i < array.count(); ++i) {
      array.data<float>()[array.storageOffset(i)] = static_cast<float>(value);
    }
  } else if (array.dataType() == MLMultiArrayDataType::int32) {
    for (std::int64_t i = 0; i < array.count(); ++i) {
      array.data<std::int32_t>()[array.storageOffset(i)] = static_cast<std::int32_t>(value);
    }
  }
}

MLMultiArrayPtr zeroed(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
  auto array = MLMultiArray::make(std::move(shape), type);
  resetArray(*array, 0);
  return array;
}

// The shortest decimal text that reads back as the same single-precision value, as a JSON
// number: the dump then shows -16.635532, not the 17 digits of its double.
nlohmann::json shortestNumber(float value) {
  if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  double widened = value;
  if (error == std::errc()) std::from_chars(text, end, widened);
  return widened;
}

}  // namespace

// One operation of the recogniser: holds its lock for the whole call. A callback runs inside a
// turn, so a call from it would wait for itself; that is refused instead.
class StreamingEouAsrManager::Turn {
 public:
  explicit Turn(StreamingEouAsrManager& owner) : owner_(owner) {
    if (owner_.turnOwner_.load() == std::this_thread::get_id()) {
      throw std::logic_error(
          "StreamingEouAsrManager was called from one of its own callbacks; call it after the "
          "callback has returned");
    }
    owner_.turnMutex_.lock();
    owner_.turnOwner_.store(std::this_thread::get_id());
  }
  ~Turn() {
    owner_.turnOwner_.store(std::thread::id());
    owner_.turnMutex_.unlock();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  StreamingEouAsrManager& owner_;
};

StreamingEouAsrManager::StreamingEouAsrManager(ml::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      geometry_(geometry(chunkSize)),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration),
      debugFeatures_(debugFeatures) {
  logger_.info("Initialized with chunk size: " + text::integer(geometry_.durationMs) +
               "ms, EOU debounce: " + text::integer(eouDebounceMs) + "ms");
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
  Turn turn(*this);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
  Turn turn(*this);
  partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& modelDir) {
  Turn turn(*this);
  logger_.info("Loading CoreML models from " + modelDir.string() + "...");
  streamingEncoder_ = ml::MLModel::load(modelDir / "streaming_encoder.mlmodelc", configuration_);
  decoder_ = ml::MLModel::load(modelDir / "decoder.mlmodelc", configuration_);
  joint_ = ml::MLModel::load(modelDir / "joint_decision.mlmodelc", configuration_);
  tokenizer_ = std::make_unique<Tokenizer>(modelDir / "vocab.json");
  rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
  resetStates();
  audioBuffer_.clear();
  nonFiniteReported_ = false;
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetStates() {
  preCache_ = zeroed({1, 128, geometry_.preCacheSize}, MLMultiArrayDataType::float32);
  cacheLastChannel_ = zeroed({17, 1, 70, 512}, MLMultiArrayDataType::float32);
  cacheLastTime_ = zeroed({17, 1, 512, 8}, MLMultiArrayDataType::float32);
  cacheLastChannelLen_ = zeroed({1}, MLMultiArrayDataType::int32);
}

void StreamingEouAsrManager::appendAudio(const audio::PcmBuffer& buffer) {
  auto samples = audioConverter_.resampleBuffer(buffer);
  Turn turn(*this);
  appendSamples(samples);
}

std::string StreamingEouAsrManager::process(const audio::PcmBuffer& buffer) {
  auto samples = audioConverter_.resampleBuffer(buffer);
  Turn turn(*this);
  appendSamples(samples);
  decodeCompleteChunks();
  return {};
}

void StreamingEouAsrManager::appendSamples(std::vector<float>& samples) {
  // A NaN or infinite sample would reach the encoder through every chunk that holds it.
  if (const std::size_t found = silenceNonFiniteSamples(samples);
      found > 0 && !nonFiniteReported_) {
    nonFiniteReported_ = true;
    warnNonFiniteSamples(logger_, found, "stream");
  }
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::notify(const Notification& notification) const {
  const TextCallback& callback =
      notification.kind == Notification::Kind::partial ? partialCallback_ : eouCallback_;
  if (notification.kind != Notification::Kind::none && callback) callback(notification.text);
}

void StreamingEouAsrManager::decodeCompleteChunks() {
  const auto chunk = static_cast<std::size_t>(geometry_.chunkSamples);
  const auto shift = static_cast<std::size_t>(geometry_.shiftSamples);
  // Consumed samples are cut once at the end, not after every chunk: a long buffer would
  // otherwise be moved once per chunk.
  std::size_t start = 0;
  struct Compact {
    std::vector<float>& buffer;
    std::size_t& start;
    ~Compact() {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    }
  } compact{audioBuffer_, start};
  while (audioBuffer_.size() - start >= chunk) {
    const Notification notification =
        processChunkAndDecode(std::span<const float>(audioBuffer_).subspan(start, chunk));
    // Consumed before its callback runs: a callback that throws must not get it decoded again.
    start += std::min(audioBuffer_.size() - start, shift);
    notify(notification);
  }
}

std::string StreamingEouAsrManager::finish() {
  Turn turn(*this);
  decodeCompleteChunks();
  if (!audioBuffer_.empty()) {
    audioBuffer_.resize(static_cast<std::size_t>(geometry_.chunkSamples), 0.0f);
    const Notification notification = processChunkAndDecode(audioBuffer_);
    audioBuffer_.clear();
    notify(notification);
  }
  if (!tokenizer_) return {};
  std::string text = accumulatedText();
  accumulatedTokenIds_.clear();
  return text;
}

void StreamingEouAsrManager::reset() {
  Turn turn(*this);
  audioBuffer_.clear();
  debugFeatureBuffer_.clear();
  accumulatedTokenIds_.clear();
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  nonFiniteReported_ = false;
  try {
    resetStates();
  } catch (const std::exception&) {
    // Only allocation fails here; the caches not yet replaced stay, as after a partial reset.
  }
  if (rnntDecoder_) rnntDecoder_->resetState();
  processedChunks_ = 0;
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // Written so that NaN fails the test too.
  if (!(seconds >= 0 && seconds <= kMaxInjectedSilenceSeconds)) {
    throw std::invalid_argument(
        "injectSilence: the duration must be a number of seconds from 0 to " +
        text::platformDouble(kMaxInjectedSilenceSeconds) + ", got " +
        text::platformDouble(seconds));
  }
  const double samples = seconds * static_cast<double>(kSampleRate);
  const auto count = static_cast<std::int64_t>(samples);
  Turn turn(*this);
  audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

StreamingEouAsrManager::Notification StreamingEouAsrManager::processChunkAndDecode(
    std::span<const float> chunk) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ ||
      !cacheLastChannelLen_ || !rnntDecoder_) {
    throw ASRError::notInitialized();
  }
  const auto features = melProcessor_.computeFlat(chunk);
  auto audioSignal =
      MLMultiArray::make({1, 128, features.numFrames}, MLMultiArrayDataType::float32);
  std::copy(features.mel.begin(), features.mel.end(), audioSignal->data<float>());
  auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  audioLength->data<std::int32_t>()[0] = static_cast<std::int32_t>(features.melLength);
  if (debugFeatures_) {
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());
  }

  const ml::MLDictionaryFeatureProvider input(ml::MLFeatureDictionary{
      {"audio_signal", audioSignal},
      {"audio_length", audioLength},
      {"pre_cache", preCache_},
      {"cache_last_channel", cacheLastChannel_},
      {"cache_last_time", cacheLastTime_},
      {"cache_last_channel_len", cacheLastChannelLen_},
  });
  const auto output = streamingEncoder_->prediction(input);
  // The caches move on with every prediction that returns them, even one whose frames are
  // then missing or fail to decode.
  const auto replace = [&output](const char* name, MLMultiArrayPtr& cache) {
    if (auto value = output->featureValue(name); value && value->multiArrayValue()) {
      cache = value->multiArrayValue();
    }
  };
  replace("new_pre_cache", preCache_);
  replace("new_cache_last_channel", cacheLastChannel_);
  replace("new_cache_last_time", cacheLastTime_);
  replace("new_cache_last_channel_len", cacheLastChannelLen_);
  const auto encoded = output->featureValue("encoded_output");
  if (!encoded || !encoded->multiArrayValue()) {
    throw ASRError::processingFailed("Missing encoder output");
  }

  const auto result =
      rnntDecoder_->decodeWithEOU(encoded->multiArrayValue(), 0, 0, geometry_.validOutputLen);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(),
                              result.tokenIds.end());
  Notification notification;
  if (partialCallback_ && tokenizer_ && !result.tokenIds.empty()) {
    notification = {Notification::Kind::partial, accumulatedText()};
  }
  totalSamplesProcessed_ += geometry_.shiftSamples;
  // A chunk that adds tokens never ends an utterance, so it owes at most one of the two.
  if (updateEndOfUtterance(result)) {
    notification = {Notification::Kind::endOfUtterance, accumulatedText()};
  }
  processedChunks_ += 1;
  return notification;
}

bool StreamingEouAsrManager::updateEndOfUtterance(const DecodeResult& result) {
  // Only an unbroken run of chunks that each end on the token without new text counts.
  if (!result.eouDetected || !result.tokenIds.empty()) {
    eouFirstDetectedAt_.reset();
    return false;
  }
  if (!eouFirstDetectedAt_) {
    eouFirstDetectedAt_ = totalSamplesProcessed_;
    logger_.debug("EOU candidate at chunk " + text::integer(processedChunks_) +
                  ", starting debounce timer");
  }
  const std::int64_t elapsedMs =
      ((totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000) / kSampleRate;
  if (elapsedMs >= eouDebounceMs_.load() && !eouDetected_) {
    eouDetected_ = true;
    logger_.info("EOU confirmed at chunk " + text::integer(processedChunks_) + " after " +
                 text::integer(elapsedMs) + "ms silence");
    return eouCallback_ && tokenizer_;
  }
  return false;
}

std::string StreamingEouAsrManager::accumulatedText() const {
  return tokenizer_->decode(accumulatedTokenIds_);
}

void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& file) {
  Turn turn(*this);
  nlohmann::json values = nlohmann::json::array();
  for (const float v : debugFeatureBuffer_) values.push_back(shortestNumber(v));
  nlohmann::json dump;
  dump["mel_features"] = std::move(values);
  dump["count"] = debugFeatureBuffer_.size();
  const std::string text = dump.dump(2);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!out) throw fileError(errno, file.string(), "Could not write");
  if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) {
    throw fileError(errno ? errno : EIO, file.string(), "Could not write");
  }
  if (std::fclose(out.release()) != 0) throw fileError(errno, file.string(), "Could not write");
  logger_.info("Dumped " + text::integer(static_cast<std::int64_t>(debugFeatureBuffer_.size())) +
               " features to " + file.string());
}

}  // namespace tessaphon
