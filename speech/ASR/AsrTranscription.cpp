// The transcription half of AsrManager: entry points, the single-window pipeline, the result
// builder and the streaming-chunk entry.
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/base/TextFormat.h"
#include "speech/ASR/ASRConstants.h"
#include "speech/ASR/AsrManager.h"
#include "speech/ASR/ChunkProcessor.h"
#include "speech/ASR/CompatPrediction.h"
#include "speech/ASR/MLArrayCache.h"
#include "speech/ASR/TDT/TdtDecoderV2.h"
#include "speech/ASR/TDT/TdtDecoderV3.h"
#include "speech/ASR/TokenText.h"
#include "speech/Shared/NonFiniteSamples.h"

namespace tessaphon {

namespace {

// The preprocessor and encoder take one fixed window of 15 s.
constexpr std::size_t kWindowSamples = 240000;
// Unit of the rounding in extendToWholeFrames; the 15 s window itself need not be a whole number
// of these frames.
constexpr std::int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;

// Uses the steady clock, so an adjustment of the system time during a transcription cannot distort
// the processing time.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Samples extended with zeros to whole encoder frames, as long as that stays within one window;
// the length the preprocessor is told is then the extended one.
std::int64_t extendToWholeFrames(std::vector<float>& samples) {
  const auto n = static_cast<std::int64_t>(samples.size());
  // Integer round-up to the next multiple. With a frame of 1280 samples, 20000 samples give (20000
  // + 1279) / 1280 = 16 frames, so 20480.
  const std::int64_t rounded = (n + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
  // Input that is already whole, or whose last frame would end past the window, keeps its length.
  // With 1280-sample frames, 239361 would round to 240640, which exceeds 240000, so it stays
  // 239361.
  if (rounded > n && rounded <= static_cast<std::int64_t>(kWindowSamples)) {
    samples.resize(static_cast<std::size_t>(rounded), 0.0f);
    return rounded;
  }
  return n;
}

// Builds text such as "[5, 6, 7]" for the overlap log messages; an empty span gives "[]".
std::string idList(std::span<const int> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += text::integer(ids[i]);
  }
  return out + "]";
}

// These ids are the ones removeDuplicateTokenSequence drops on a single match; other tokens need a
// run of at least two equal ids before they count as a repeat.
bool isBoundaryToken(int token) { return token == 7883 || token == 7952 || token == 7948; }

}  // namespace

// The two overloads below convert their input and end here. Progress is reported just for input
// longer than one window, and the stored state of the source is handed down by reference, then
// reset once decoding has succeeded.
ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source) {
  // NaN or infinite samples would reach the models as they are: a copy holds them as silence.
  std::vector<float> silenced;
  // A view of either the caller's vector or `silenced`. `silenced` is declared at function scope
  // because the view must stay valid until transcribeWithState returns.
  std::span<const float> audio = samples;
  if (const std::size_t found = countNonFiniteSamples(samples); found > 0) {
    silenced = samples;
    silenceNonFiniteSamples(silenced);
    warnNonFiniteSamples(logger_, found, "recording");
    audio = silenced;
  }
  // Has to be the same test that transcribeWithState uses to choose the window-by-window path.
  // Exactly 240000 samples is still a single window and opens no session.
  const bool reportsProgress = audio.size() > kWindowSamples;
  if (reportsProgress) progressEmitter_->ensureSession();
  ASRResult result;
  try {
    result = transcribeWithState(audio, storedState(source));
    // No decoding context survives from one call to the next, whichever source was used.
    resetDecoderState();
  } catch (...) {
    // A session that was opened has to be closed on failure too; the exception is handed to the
    // emitter and then goes on to the caller unchanged.
    if (reportsProgress) progressEmitter_->failSession(std::current_exception());
    throw;
  }
  // Stands outside the try block, so a session is not reported as failed after the transcription
  // itself has succeeded.
  if (reportsProgress) progressEmitter_->finishSession();
  return result;
}

// The resampled samples are a temporary that lives until the inner call returns, which is long
// enough for the views taken of it there.
ASRResult AsrManager::transcribe(const audio::PcmBuffer& buffer, AudioSource source) {
  return transcribe(audioConverter_.resampleBuffer(buffer), source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, AudioSource source) {
  return transcribe(audioConverter_.resampleAudioFile(file), source);
}

// Checks the input, then takes one of two paths: more than one window goes to ChunkProcessor,
// which calls back into this manager, and the rest is padded and decoded here in one pass. Both
// paths end in processTranscriptionResult.
ASRResult AsrManager::transcribeWithState(std::span<const float> samples,
                                          TdtDecoderState& decoderState) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // At the 16000 samples per second given to ChunkProcessor below, this is a minimum of one second
  // of audio.
  if (samples.size() < 16000) throw ASRError::invalidAudioData();
  const auto startTime = std::chrono::steady_clock::now();

  if (samples.size() > kWindowSamples) {
    // Long input goes window by window, each from a state of its own; `decoderState` is unused.
    std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
    // Windows overlap by 2.0 s. The callback holds the emitter weakly, so it does not prolong the
    // emitter's life, and a report that comes after the emitter is gone is dropped.
    ChunkProcessor processor(samples, AppLogger("ChunkProcessor"), 16000, 2.0);
    return processor.process(*this, startTime, [emitter](double progress) {
      if (auto target = emitter.lock()) target->report(progress);
    });
  }

  // The capacity for the full window is reserved first, so neither the extension to whole frames
  // nor the padding has to reallocate.
  std::vector<float> padded;
  padded.reserve(kWindowSamples);
  padded.assign(samples.begin(), samples.end());
  // The length must be taken before the padding to the full window; afterwards the vector's size
  // is 240000 whatever the input was, and the models would be told that the silence is audio.
  const std::int64_t originalLength = extendToWholeFrames(padded);
  padded = padAudioIfNeeded(std::move(padded), kWindowSamples);

  auto inference = executeMLInferenceWithTimings(padded, originalLength, std::nullopt, decoderState,
                                                 0, false, 0);
  const double processingTime = secondsSince(startTime);
  const auto& h = inference.hypothesis;
  // Passes the samples as given, not `padded`, so the duration is that of the real audio: 20000
  // samples at a configured rate of 16000 give 1.25 s, not 15 s.
  return processTranscriptionResult(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations,
                                    inference.encoderSequenceLength, samples, processingTime, {});
}

// Runs preprocessor, encoder and token decoder in that order on one window. Callers pass samples
// already padded to the window and the real length beside them. What carries over between calls
// travels in `decoderState`, since the decoder object is built anew for each call.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> samples, std::optional<std::int64_t> originalLength,
    std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
    int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset) {
  auto preprocessorInput = preparePreprocessorInput(samples, originalLength);
  if (!preprocessorModel_ || !encoderModel_) throw ASRError::notInitialized();

  auto preprocessorOutput =
      compatPrediction(*preprocessorModel_, preprocessorInput, predictionOptions());
  // The preprocessor's input goes along as well, because the encoder may ask for a value that the
  // preprocessor does not put out.
  auto encoderInput = prepareEncoderInput(*encoderModel_, preprocessorOutput, preprocessorInput);
  auto encoderOutput = compatPrediction(*encoderModel_, encoderInput, predictionOptions());

  auto encoded = extractFeatureValue(*encoderOutput, "encoder", "Invalid encoder output");
  auto lengths =
      extractFeatureValue(*encoderOutput, "encoder_length", "Invalid encoder output length");
  const int encoderSequenceLength = static_cast<int>(lengths->valueAt(0));

  // The frame count comes from the first source that is present: the caller's own count, else the
  // real length, else the full size of `samples`. Without either of the first two, padding would
  // count as audio.
  const std::int64_t frames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(
      originalLength.value_or(static_cast<std::int64_t>(samples.size()))));

  if (!asrModels_ || !decoderModel_ || !jointModel_) throw ASRError::notInitialized();
  // The generation of the loaded models decides the decoder. Both branches pass the same
  // arguments, so a change to the call has to be made in both.
  if (asrModels_->version == AsrModelVersion::v2) {
    TdtDecoderV2 decoder(config_);
    auto hypothesis = decoder.decodeWithTimings(
        encoded, encoderSequenceLength, static_cast<int>(frames), *decoderModel_, *jointModel_,
        decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset);
    return {std::move(hypothesis), encoderSequenceLength};
  }
  TdtDecoderV3 decoder(config_);
  auto hypothesis = decoder.decodeWithTimings(
      encoded, encoderSequenceLength, static_cast<int>(frames), *decoderModel_, *jointModel_,
      decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset);
  return {std::move(hypothesis), encoderSequenceLength};
}

ml::MLFeatureProviderPtr AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<std::int64_t> actualLength) const {
  const auto n = static_cast<std::int64_t>(samples.size());
  // May be smaller than n: for 20480 real samples in a padded window, the array holds 240000
  // values and audio_length says 20480.
  const std::int64_t length = actualLength.value_or(n);
  // The array comes from a shared cache, so its contents are not to be relied on; the copy below
  // overwrites all n values.
  auto audio = sharedMLArrayCache().getArray({1, n}, ml::MLMultiArrayDataType::float32);
  // One row: its n values are contiguous whatever padding the array has after them.
  if (n > 0) std::memcpy(audio->data<float>(), samples.data(), samples.size_bytes());
  auto audioLength = createScalarArray(length, {1}, ml::MLMultiArrayDataType::int32);
  return createFeatureProvider({{"audio_signal", audio}, {"audio_length", audioLength}});
}

// Gives the encoder the inputs its model description names. If the preprocessor put out all of
// them, its output is passed on as it is; otherwise a new provider is assembled, with the gaps
// filled from the preprocessor's own input.
ml::MLFeatureProviderPtr AsrManager::prepareEncoderInput(
    const ml::MLModel& encoder, const ml::MLFeatureProviderPtr& preprocessorOutput,
    const ml::MLFeatureProviderPtr& originalInput) const {
  const auto& names = encoder.modelDescription().inputOrder;
  const bool complete = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return preprocessorOutput->featureValue(name).has_value();
  });
  if (complete) return preprocessorOutput;

  ml::MLFeatureDictionary dictionary;
  for (const auto& name : names) {
    auto value = preprocessorOutput->featureValue(name);
    // The preprocessor's value takes precedence over the original one of the same name. An encoder
    // input called audio_length, for example, is taken from the original input when the
    // preprocessor does not return it.
    if (!value) value = originalInput->featureValue(name);
    if (!value) {
      auto joined = [](const std::set<std::string>& set) {
        std::string out;
        for (const auto& n : set) out += (out.empty() ? "" : ", ") + n;
        return out;
      };
      // Names both sets of available features, so that a mismatch between the model files can be
      // diagnosed from the message alone.
      throw ASRError::processingFailed(
          "Missing required encoder input: " + name +
          ". Available inputs: " + joined(preprocessorOutput->featureNames()) + ", " +
          "fallback inputs: " + joined(originalInput->featureNames()));
    }
    dictionary[name] = *value;
  }
  return std::make_shared<ml::MLDictionaryFeatureProvider>(std::move(dictionary));
}

// A missing feature and a feature that is not an array give the same error, with the text the
// caller supplies. A returned pointer is therefore not null.
ml::MLMultiArrayPtr AsrManager::extractFeatureValue(const ml::MLFeatureProvider& provider,
                                                    const std::string& key,
                                                    const std::string& errorMessage) {
  auto value = provider.featureValue(key);
  if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(errorMessage);
  return value->multiArrayValue();
}

// Only lengthens: samples beyond `targetLength` are kept, not cut off. Callers move their vector
// in, so storage reserved beforehand is reused.
std::vector<float> AsrManager::padAudioIfNeeded(std::vector<float> samples,
                                                std::size_t targetLength) {
  if (samples.size() < targetLength) samples.resize(targetLength, 0.0f);
  return samples;
}

// --- Result builder ---

const std::string* AsrManager::vocabularyText(int tokenId) const {
  // An unknown id gives null, which callers must handle: the text leaves the token out, while the
  // timings show a "token_" name. The pointer refers into the vocabulary and is not a copy.
  auto it = vocabulary_.find(tokenId);
  return it == vocabulary_.end() ? nullptr : &it->second;
}

// The mark becomes a space that is not trimmed, so the timings still show where words begin: a
// mark followed by "the" becomes " the".
std::string AsrManager::normalizedTimingToken(const std::string& token) {
  return tokentext::replaceAll(token, tokentext::wordStartMark, " ");
}

// Builds the text from the ids and the timings from the parallel lists. The unnamed integer is
// ignored, and `tokenTimings` has no influence on the result, as only the text of the conversion
// is used.
ASRResult AsrManager::processTranscriptionResult(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations, int,
    std::span<const float> audioSamples, double processingTime,
    const std::vector<TokenTiming>& tokenTimings) const {
  ASRResult result;
  result.text = convertTokensWithExistingTimings(tokenIds, tokenTimings).first;
  auto timings = createTokenTimings(tokenIds, timestamps, confidences, tokenDurations);
  // Stricter than the trimming of the text, which leaves line ends in place: a text of nothing but
  // a line end stays in the result but counts as empty for the confidence.
  const bool isEmpty = tokentext::trimmed(result.text, tokentext::isBlankOrLineEnd).empty();
  result.duration =
      static_cast<double>(audioSamples.size()) / static_cast<double>(config_.sampleRate);
  result.confidence = calculateConfidence(result.duration, tokenIds.size(), isEmpty, confidences);
  result.processingTime = processingTime;
  result.tokenTimings = std::move(timings);
  return result;
}

// Mean of the token confidences, held between 0.1 and 1: 0.9 and 0.7 give 0.8, while a mean of
// 0.02 gives 0.1. Blank text gives 0.1 whatever the tokens say, and a missing list or one of
// another length gives 0.5 with a warning.
float AsrManager::calculateConfidence(double, std::size_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return 0.1f;
  if (!tokenConfidences.empty() && tokenConfidences.size() == tokenCount) {
    float sum = 0;
    for (float c : tokenConfidences) sum += c;  // in order, single precision
    const float mean = sum / static_cast<float>(tokenCount);
    return std::max(std::min(mean, 1.0f), 0.1f);
  }
  logger_.warning("Expected token confidences but got none - this should not happen");
  return 0.5f;
}

// Joins the pieces first and replaces the word marks afterwards, so that the spaces between words
// survive and only the outer ones are trimmed. Unknown ids and empty pieces are skipped.
std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokensWithExistingTimings(
    const std::vector<int>& tokenIds, const std::vector<TokenTiming>& timings) const {
  if (tokenIds.empty()) return {"", {}};
  std::string joined;
  std::vector<TokenTiming> kept;
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    const std::string* piece = vocabularyText(tokenIds[i]);
    if (!piece || piece->empty()) continue;
    joined += *piece;
    // Timings are matched by the token's original index, so a skipped token does not shift those
    // after it; tokens beyond the end of `timings` still add to the text.
    if (i < timings.size()) {
      kept.push_back(TokenTiming{normalizedTimingToken(*piece), tokenIds[i], timings[i].startTime,
                                 timings[i].endTime, timings[i].confidence});
    }
  }
  // Spaces and tabs only: line ends inside the vocabulary's texts stay.
  return {tokentext::trimmed(tokentext::replaceAll(joined, tokentext::wordStartMark, " "),
                             tokentext::isBlank),
          std::move(kept)};
}

std::vector<TokenTiming> AsrManager::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  // Ids, timestamps and confidences are parallel lists; if their lengths differ there is no
  // reliable pairing, so the result has no timings at all.
  if (tokenIds.empty() || timestamps.empty() || tokenIds.size() != timestamps.size() ||
      tokenIds.size() != confidences.size()) {
    return {};
  }
  // An empty duration list means that none are known, as for merged windows. Zeros stand in for
  // it, because an empty list would bring the count below down to 0 and lose every timing.
  const bool durationsGiven = !tokenDurations.empty();
  const std::vector<int> zeros(durationsGiven ? 0 : tokenIds.size(), 0);
  const std::vector<int>& durations = durationsGiven ? tokenDurations : zeros;

  struct Record {
    int id;
    int timestamp;
    float confidence;
    int duration;
  };
  // After the check above only a shorter duration list can reduce this; tokens without a duration
  // are then left out.
  const std::size_t count =
      std::min({tokenIds.size(), timestamps.size(), confidences.size(), durations.size()});
  std::vector<Record> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back({tokenIds[i], timestamps[i], confidences[i], durations[i]});
  }
  // The end times below look at the following record, so the order must be by time. The stable
  // sort keeps tokens of the same frame in the order they came.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

  // Seconds per encoder frame: a token at frame 25 starts at 2.0 s.
  constexpr double frame = 0.08;
  std::vector<TokenTiming> timings;
  timings.reserve(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    const double start = r.timestamp * frame;
    double end;
    // A known duration decides the end: 3 frames from frame 10 run from 0.80 s to 1.04 s.
    if (durationsGiven && r.duration > 0) {
      end = start + std::max(r.duration * frame, frame);
    } else {
      end = start + frame;
      // With no duration, the token lasts until the next one starts, but at least one frame.
      // Tokens at frames 10 and 14 put the first at 0.80 to 1.12 s; if both are at frame 10, it
      // ends at 0.88 s.
      if (k + 1 < records.size()) end = std::max(end, records[k + 1].timestamp * frame);
    }
    end = std::max(end, start + 0.001);
    const std::string* text = vocabularyText(r.id);
    const std::string token = text ? *text : "token_" + text::integer(r.id);
    timings.push_back(TokenTiming{normalizedTimingToken(token), r.id, start, end, r.confidence});
  }
  return timings;
}

// --- Streaming chunks ---

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(
    const std::vector<float>& samples, AudioSource source, const std::vector<int>& previousTokens,
    bool isLastChunk) {
  // A copy that shares the stored state's arrays; the rest is written back only on success.
  TdtDecoderState working = storedState(source);

  std::vector<float> padded(samples);
  std::int64_t originalLength = static_cast<std::int64_t>(padded.size());
  // Only a chunk with no tokens before it is extended to whole frames; a later chunk keeps its
  // exact length.
  if (previousTokens.empty()) originalLength = extendToWholeFrames(padded);
  padded = padAudioIfNeeded(std::move(padded), kWindowSamples);

  auto inference = executeMLInferenceWithTimings(padded, originalLength, std::nullopt, working, 0,
                                                 isLastChunk, 0);
  storedState(source) = working;

  StreamingChunkResult result;
  result.tokens = std::move(inference.hypothesis.ySequence);
  result.timestamps = std::move(inference.hypothesis.timestamps);
  result.confidences = std::move(inference.hypothesis.tokenConfidences);
  result.encoderSequenceLength = inference.encoderSequenceLength;

  // With tokens from before, a repeat of up to 12 ids at the start of this chunk is removed, as
  // the same audio may have been decoded twice.
  if (!previousTokens.empty() && !result.tokens.empty()) {
    auto [deduped, removed] = removeDuplicateTokenSequence(previousTokens, result.tokens, 12);
    result.tokens = std::move(deduped);
    if (removed >= 1) {
      // removeDuplicateTokenSequence shortens only the ids. The same number of entries has to go
      // from the front of the other two lists, or token i would no longer belong to timestamp i.
      // The minimum keeps the erase within a shorter list.
      const auto drop = [removed = static_cast<std::size_t>(removed)](auto& list) {
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(std::min(removed, list.size())));
      };
      drop(result.timestamps);
      drop(result.confidences);
    }
  }
  return result;
}

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingPiece(
    const std::vector<float>& samples, AudioSource source, int contextFrames, bool isLastChunk) {
  TdtDecoderState working = storedState(source);
  // The caller has folded the pending jump into where this piece starts: applied again, it would
  // skip audio (and a jump of 0 would start 25 frames in).
  working.timeJump.reset();

  const auto n = static_cast<std::int64_t>(samples.size());
  logger_.debug("Streaming piece: " + text::integer(n) + " samples, decoding from frame " +
                text::integer(contextFrames) + (isLastChunk ? ", last chunk" : ""));
  std::vector<float> padded;
  // The larger of the two sizes, because a piece longer than the window is not cut by the padding.
  padded.reserve(std::max(samples.size(), kWindowSamples));
  padded.assign(samples.begin(), samples.end());
  padded = padAudioIfNeeded(std::move(padded), kWindowSamples);

  auto inference =
      executeMLInferenceWithTimings(padded, n, std::nullopt, working, contextFrames, isLastChunk, 0);
  storedState(source) = working;

  StreamingChunkResult result;
  auto& hypothesis = inference.hypothesis;
  result.tokens = std::move(hypothesis.ySequence);
  result.timestamps = std::move(hypothesis.timestamps);
  result.confidences = std::move(hypothesis.tokenConfidences);
  result.encoderSequenceLength = inference.encoderSequenceLength;
  // Frames of real audio that the encoder also reports as valid: if the length gives 150 and the
  // encoder says 149, this is 149.
  const auto decodable = static_cast<int>(std::min<std::int64_t>(
      ASRConstants::calculateEncoderFrames(n), inference.encoderSequenceLength));
  // A frame the decoder reports as not emitted comes first, so that the next piece starts there
  // again.
  if (hypothesis.unemittedFrame) {
    result.resumeFrame = *hypothesis.unemittedFrame;
  } else if (working.timeJump) {
    // The jump was cleared before decoding, so a value here was set by this piece. It counts from
    // the end of the decodable frames: 100 frames and a jump of 3 resume at 103.
    result.resumeFrame = decodable + *working.timeJump;
  } else {
    // A last chunk decodes to the end; a piece the decoder returned from at once consumed nothing.
    result.resumeFrame = std::max(contextFrames, isLastChunk ? decodable : contextFrames);
  }
  return result;
}

// Removes from the front of `current` what repeats the end of `previous`, in three steps: a single
// boundary token, then the longest suffix that is also a prefix, then the longest common run near
// the start. The returned count covers everything removed, so the caller can trim parallel lists
// by it.
AsrManager::DeduplicationResult AsrManager::removeDuplicateTokenSequence(
    const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap) const {
  if (previous.empty()) return {current, 0};
  std::vector<int> b = current;
  int removedFirst = 0;
  // A boundary token the previous chunk ended on comes out again at the start of this one.
  if (!b.empty() && b.front() == previous.back() && isBoundaryToken(b.front())) {
    b.erase(b.begin());
    removedFirst = 1;
  }

  const auto countA = static_cast<std::int64_t>(previous.size());
  const auto countB = static_cast<std::int64_t>(b.size());
  // A run needs two ids on both sides. With less, only the boundary token may have been dropped.
  if (countA == 1 || std::min<std::int64_t>(countB, maxOverlap) < 2) return {b, removedFirst};

  // Only the last 15 previous ids take part.
  const std::int64_t window = std::min<std::int64_t>(countA, 15);
  const std::int64_t limit = std::min({countB, static_cast<std::int64_t>(maxOverlap), window});
  // Indexes refer to `b`, which has already lost the boundary token; that is why removedFirst is
  // added to the count separately.
  auto rest = [&](std::int64_t from) { return std::vector<int>(b.begin() + from, b.end()); };

  // Longest first, so a short match cannot hide a longer one. Previous 5, 6, 7 and current 6, 7,
  // 8: length 3 fails, length 2 matches 6, 7, and the result is 8 with 2 removed.
  for (std::int64_t i = limit; i >= 2; --i) {
    if (std::equal(previous.end() - i, previous.end(), b.begin())) {
      logger_.debug("Found exact suffix-prefix overlap of length " + text::integer(i) + ": " +
                    idList(std::span<const int>(b.data(), static_cast<std::size_t>(i))));
      return {rest(i), static_cast<int>(i) + removedFirst};
    }
  }

  const std::int64_t boundarySearch = config_.tdtConfig.boundarySearchFrames;
  // Limits the search to the last ids of `previous`: with 40 of them and a window of 15 it starts
  // at index 25.
  const std::int64_t firstStart = std::max<std::int64_t>(0, countA - window);
  for (std::int64_t n = limit; n >= 2; --n) {
    for (std::int64_t j = firstStart; j <= countA - n; ++j) {
      // The run must fit into `b` and begin before the configured boundary, so that a phrase
      // repeated later in the chunk is not mistaken for overlap.
      const std::int64_t starts = std::min(countB - n + 1, boundarySearch);
      for (std::int64_t k = 0; k < starts; ++k) {
        if (std::equal(previous.begin() + j, previous.begin() + j + n, b.begin() + k)) {
          logger_.debug("Found duplicate sequence length=" + text::integer(n) +
                        " at currStart=" + text::integer(k) + ": " +
                        idList(std::span<const int>(b.data() + k, static_cast<std::size_t>(n))) +
                        " (boundarySearch=" + text::integer(boundarySearch) + ")");
          // Ids ahead of the match go too. Previous 1, 2, 3, 4 and current 9, 2, 3, 5, with a
          // boundary search of at least 2: the run 2, 3 is found at k = 1, so three ids are
          // removed and 5 remains.
          return {rest(k + n), static_cast<int>(k + n) + removedFirst};
        }
      }
    }
  }
  return {b, removedFirst};
}

}  // namespace tessaphon
