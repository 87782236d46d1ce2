#include "speech/ASR/Streaming/StreamingAsrManager.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/base/TextFormat.h"
#include "speech/ASR/ASRConstants.h"
#include "speech/ASR/Streaming/StreamingWindowPieces.h"
#include "speech/Shared/NonFiniteSamples.h"

namespace tessaphon {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

// The platform's default text of a 32-bit float: the shortest digits that read back as the same
// float, with ".0" on integral values.
std::string floatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const float magnitude = std::fabs(value);
  const bool plain = value == 0.0f || (magnitude >= 1e-4f && magnitude < 16777216.0f);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buffer, result.ptr);
  if (plain && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// User-perceived characters (extended grapheme clusters) of UTF-8 text.
std::int64_t userPerceivedCharacters(const std::string& text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext =
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  std::int64_t count = 0;
  if (U_SUCCESS(status)) {
    ubrk_setUText(breaks, utext, &status);
    if (U_SUCCESS(status)) {
      ubrk_first(breaks);
      while (ubrk_next(breaks) != UBRK_DONE) ++count;
    }
  }
  if (breaks) ubrk_close(breaks);
  if (utext) utext_close(utext);
  return count;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A copy of the buffer's valid frames, in its own format.
std::shared_ptr<audio::PcmBuffer> copyOf(const audio::PcmBuffer& buffer) {
  const std::uint32_t frames = buffer.frameLength();
  auto copy =
      std::make_shared<audio::PcmBuffer>(buffer.format(), std::max<std::uint32_t>(frames, 1));
  const std::size_t bytes =
      static_cast<std::size_t>(frames) * buffer.format().bytesPerBufferFrame();
  for (std::uint32_t i = 0; i < buffer.format().bufferCount(); ++i) {
    if (bytes > 0) std::memcpy(copy->bufferData(i), buffer.bufferData(i), bytes);
  }
  copy->setFrameLength(frames);
  return copy;
}

}  // namespace

std::vector<std::string> StreamingTranscriptionUpdate::tokens() const {
  std::vector<std::string> out;
  out.reserve(tokenTimings.size());
  for (const auto& timing : tokenTimings) out.push_back(timing.token);
  return out;
}

void StreamingAsrManager::RecognitionTask::wait() {
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return done; });
}

std::shared_ptr<StreamingAsrManager> StreamingAsrManager::make(StreamingAsrConfig config) {
  return std::make_shared<StreamingAsrManager>(Passkey{}, std::move(config));
}

StreamingAsrManager::StreamingAsrManager(Passkey, StreamingAsrConfig config)
    : audioConverter_(), config_(std::move(config)), input_(InputStream::makeStream()) {
  logger_.info("Initialized StreamingAsrManager with config: " + config_.summary());
}

StreamingAsrManager::~StreamingAsrManager() {
  input_.second.finish();
  // The task holds the recogniser, so it has (nearly) ended by now; when it drops the last
  // reference itself, this runs on its own thread, which cannot join itself.
  if (recognizerTask_) {
    recognizerTask_->stop.request_stop();
    auto& thread = recognizerTask_->thread;
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
  // Nothing can arrive any more: a consumer still waiting would wait for ever.
  if (updateContinuation_) updateContinuation_->finish();
}

// --- Starting ---

void StreamingAsrManager::start(AudioSource source) {
  logger_.info(std::string("Starting streaming ASR engine for source: ") + audioSourceName(source) +
               "...");
  config_.validate();
  const AsrModels models =
      AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
  start(models, source);
}

void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
  logger_.info(std::string("Starting streaming ASR engine with pre-loaded models for source: ") +
               audioSourceName(source) + "...");
  config_.validate();
  std::lock_guard startLock(startMutex_);

  // Two tasks on one queue would take its buffers in turns and decode windows out of order: the
  // earlier one stops after the buffer or window it is busy with, and ends before the new one
  // starts reading. Its flush is not run; the buffered audio stays for the new task.
  std::shared_ptr<RecognitionTask> earlier;
  {
    std::lock_guard lock(op_);
    earlier = recognizerTask_;
  }
  if (earlier) {
    earlier->stop.request_stop();
    bool running;
    {
      std::lock_guard lock(earlier->mutex);
      running = !earlier->done;
    }
    // Wakes a task waiting for audio; a later task skips the empty entry if it is still there.
    if (running) input_.second.yield(nullptr);
    earlier->wait();
    if (earlier->thread.joinable()) earlier->thread.join();
  }

  std::lock_guard asrLock(asrUse_);
  auto manager = std::make_shared<AsrManager>(config_.asrConfig());
  {
    std::lock_guard lock(op_);
    audioSource_ = source;
    asrManager_ = manager;
    chunkSamples_ = config_.chunkSamples();
    leftContextSamples_ = config_.leftContextSamples();
    rightContextSamples_ = config_.rightContextSamples();
  }
  manager->initialize(models);
  manager->resetDecoderState(source);

  auto task = std::make_shared<RecognitionTask>();
  {
    std::lock_guard lock(op_);
    accumulatedTokens_.clear();
    task->thread = std::thread([self = shared_from_this(), task] {
      self->runRecognition(task->stop.get_token());
      {
        std::lock_guard lock(task->mutex);
        task->done = true;
      }
      task->ended.notify_all();
    });
    recognizerTask_ = task;
  }
  logger_.info("Streaming ASR engine started successfully");
}

// --- The callers' side of the queue and the updates ---

void StreamingAsrManager::streamAudio(const audio::PcmBuffer& buffer) {
  if (input_.first.isTerminated()) return;
  // The caller may refill its buffer as soon as this returns.
  auto copy = copyOf(buffer);
  // A NaN or infinite sample would cost every word of the windows around it.
  if (const std::size_t found = silenceNonFiniteSamples(*copy);
      found > 0 && !nonFiniteReported_.exchange(true)) {
    warnNonFiniteSamples(logger_, found, "stream");
  }
  input_.second.yield(std::move(copy));
}

StreamingAsrManager::UpdateStream StreamingAsrManager::transcriptionUpdates() {
  auto [stream, continuation] = UpdateStream::makeStream();
  std::uint64_t id;
  {
    std::lock_guard lock(op_);
    id = ++updateStreamId_;
    updateContinuation_ = continuation;
  }
  // Held weakly: a stream kept by its consumer must not keep the recogniser alive.
  std::weak_ptr<StreamingAsrManager> weak = weak_from_this();
  continuation.setOnTermination([weak, id](AsyncStreamTermination) {
    if (auto self = weak.lock()) self->clearUpdateContinuation(id);
  });
  return stream;
}

void StreamingAsrManager::clearUpdateContinuation(std::uint64_t streamId) {
  // Only the stream that ended lets go of its writing end: clearing whichever is current would
  // cut the live consumer off from every later update.
  std::lock_guard lock(op_);
  if (streamId == updateStreamId_) updateContinuation_.reset();
}

std::string StreamingAsrManager::finish() {
  logger_.info("Finishing streaming ASR...");
  input_.second.finish();
  std::shared_ptr<RecognitionTask> task;
  {
    std::lock_guard lock(op_);
    task = recognizerTask_;
  }
  if (task) task->wait();

  std::string text;
  {
    std::lock_guard asrLock(asrUse_);
    std::lock_guard lock(op_);
    if (asrManager_ && !accumulatedTokens_.empty()) {
      text = asrManager_->convertTokensWithExistingTimings(accumulatedTokens_, {}).first;
    } else {
      text = confirmedTranscript_ + volatileTranscript_;
    }
  }
  logger_.info("Final transcription: " + text::integer(userPerceivedCharacters(text)) +
               " characters");
  return text;
}

void StreamingAsrManager::reset() {
  // Waits for a window being decoded: its results land before the reset, never after it, and
  // the decoder state is primed only once that window has written it back.
  std::lock_guard asrLock(asrUse_);
  std::shared_ptr<AsrManager> manager;
  AudioSource source;
  {
    std::lock_guard lock(op_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    decodedFrame_ = 0;
    ++generation_;
    manager = asrManager_;
    source = audioSource_;
  }
  if (manager) manager->resetDecoderState(source);
  std::lock_guard lock(op_);
  accumulatedTokens_.clear();
  logger_.info(std::string("StreamingAsrManager reset for source: ") + audioSourceName(source));
}

void StreamingAsrManager::cancel() {
  input_.second.finish();
  std::shared_ptr<RecognitionTask> task;
  std::optional<UpdateStream::Continuation> updates;
  {
    std::lock_guard lock(op_);
    task = recognizerTask_;
    updates = updateContinuation_;
  }
  if (task) task->stop.request_stop();
  // Outside op_: the stream's end runs clearUpdateContinuation().
  if (updates) updates->finish();
  logger_.info("StreamingAsrManager cancelled");
}

std::string StreamingAsrManager::volatileTranscript() const {
  std::lock_guard lock(op_);
  return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
  std::lock_guard lock(op_);
  return confirmedTranscript_;
}

AudioSource StreamingAsrManager::source() const {
  std::lock_guard lock(op_);
  return audioSource_;
}

// --- The recognition task ---

void StreamingAsrManager::runRecognition(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  bool inputEnded = false;
  while (!stop.stop_requested()) {
    auto next = input_.first.next();
    if (!next) {
      inputEnded = true;
      break;
    }
    if (!*next) continue;  // the wake-up of a later start
    std::vector<float> samples;
    try {
      samples = audioConverter_.resampleBuffer(**next);
    } catch (const std::exception& e) {
      const auto error = StreamingAsrError::audioBufferProcessingFailed(e);
      logger_.error("Audio buffer processing error: " + error.localizedDescription());
      attemptErrorRecovery(error);
      continue;
    }
    appendSamplesAndProcess(std::move(samples), stop);
  }
  if (inputEnded && !stop.stop_requested()) flushRemaining(stop);
  logger_.info("Recognition task completed");
}

std::int64_t StreamingAsrManager::receivedSamples() const {
  return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
}

std::int64_t StreamingAsrManager::gridStart(std::int64_t center) const {
  // On the grid, a frame of one window's input is a frame of the next one's, so decoding can
  // resume at an exact frame. The frame offset of the window's tokens stays the truncated
  // start / 1280 it has always been.
  return std::max<std::int64_t>(0, center - leftContextSamples_) / kFrame * kFrame;
}

std::int64_t StreamingAsrManager::windowStart(std::int64_t center) const {
  const std::int64_t start = gridStart(center);
  // The window reaches back to 2 s before the frame where decoding resumes when that lies before
  // its left context (a token the previous window could not emit before its end, little or no
  // left context, or a resume after a failed window): every input then has audio before its first
  // decoded frame for the encoder to hear.
  const std::int64_t context =
      std::max<std::int64_t>(0, decodedFrame_ - streamingpieces::kMinContextFrames);
  return std::min(start, context * kFrame);
}

void StreamingAsrManager::copyWindow(Window& window) const {
  const std::int64_t from = std::max(window.startSample, bufferStartIndex_);
  window.samples.assign(sampleBuffer_.begin() + (from - bufferStartIndex_),
                        sampleBuffer_.begin() + (window.endSample - bufferStartIndex_));
  window.startSample = from;
  window.generation = generation_;
}

void StreamingAsrManager::trimBuffer() {
  // Keeps what the next window needs, from its start on the grid.
  const std::int64_t keepFrom = windowStart(nextWindowCenterStart_);
  const std::int64_t drop = keepFrom - bufferStartIndex_;
  if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ = keepFrom;
  }
}

void StreamingAsrManager::appendSamplesAndProcess(std::vector<float> samples,
                                                  const std::stop_token& stop) {
  {
    std::lock_guard lock(op_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  }
  while (!stop.stop_requested()) {
    Window window;
    {
      std::lock_guard lock(op_);
      window.endSample = nextWindowCenterStart_ + chunkSamples_ + rightContextSamples_;
      if (receivedSamples() < window.endSample) return;
      window.startSample = windowStart(nextWindowCenterStart_);
      if (std::max(window.startSample, bufferStartIndex_) >= window.endSample) return;
      copyWindow(window);
    }
    // After a reset the buffer is judged afresh.
    const WindowOutcome outcome = processWindow(window);
    if (outcome == WindowOutcome::cut) continue;
    std::lock_guard lock(op_);
    if (window.generation != generation_) continue;
    advance(chunkSamples_, outcome);
  }
}

void StreamingAsrManager::flushRemaining(const std::stop_token& stop) {
  std::int64_t total;
  std::uint64_t generation;
  {
    std::lock_guard lock(op_);
    total = receivedSamples();
    generation = generation_;
  }
  bool flushedEnd = false;
  while (!stop.stop_requested()) {
    Window window;
    std::int64_t length;
    {
      std::lock_guard lock(op_);
      // A reset during the flush discarded the audio it was flushing.
      if (generation != generation_) return;
      if (nextWindowCenterStart_ >= total) {
        // The windows reached the end of the audio before it was known to be the end (possible
        // only without right context): what the last of them could not emit before its end is
        // still to be decoded, as the end.
        if (flushedEnd || decodedFrame_ >= (total + kFrame - 1) / kFrame) return;
        length = 0;
      } else {
        length = std::min(total - nextWindowCenterStart_, chunkSamples_);
      }
      window.endSample = length > 0 ? nextWindowCenterStart_ + length : total;
      window.startSample = windowStart(nextWindowCenterStart_);
      if (std::max(window.startSample, bufferStartIndex_) >= window.endSample ||
          window.endSample > receivedSamples()) {
        return;
      }
      window.isLastChunk = window.endSample >= total;
      copyWindow(window);
    }
    flushedEnd = flushedEnd || window.isLastChunk;
    const WindowOutcome outcome = processWindow(window);
    if (outcome == WindowOutcome::cut) return;
    std::lock_guard lock(op_);
    if (generation != generation_) return;
    advance(length, outcome);
  }
}

void StreamingAsrManager::advance(std::int64_t samples, WindowOutcome outcome) {
  nextWindowCenterStart_ += samples;
  if (outcome == WindowOutcome::failed) {
    // The failed window decoded nothing, and the decoder state has been primed again. The next
    // window decodes the audio from its own start, or from where decoding had got to when that
    // lies later (its left and right context then reach past the failed window's chunk): audio
    // before that is in the transcript already. What lies between the two is lost with the
    // failed window.
    decodedFrame_ = std::max(decodedFrame_, gridStart(nextWindowCenterStart_) / kFrame);
  }
  trimBuffer();
}

StreamingAsrManager::WindowOutcome StreamingAsrManager::processWindow(const Window& window) {
  std::lock_guard asrLock(asrUse_);
  std::shared_ptr<AsrManager> manager;
  AudioSource source;
  std::int64_t resume;
  {
    std::lock_guard lock(op_);
    // Cut before a reset that has run since: decoding it would feed stale audio to the freshly
    // primed decoder state.
    if (window.generation != generation_) return WindowOutcome::cut;
    manager = asrManager_;
    source = audioSource_;
    resume = decodedFrame_;
  }
  const auto started = std::chrono::steady_clock::now();

  // Frames of the stream. Only whole frames are decoded while the stream goes on: the frame the
  // window ends inside is decoded, whole, by the next window. The last window decodes to the end.
  const std::int64_t firstFrame = (window.startSample + kFrame - 1) / kFrame;
  const std::int64_t endFrame = window.isLastChunk ? (window.endSample + kFrame - 1) / kFrame
                                                   : window.endSample / kFrame;
  AsrManager::StreamingChunkResult chunk;
  std::int64_t at = std::max(resume, firstFrame);
  try {
    while (auto piece = streamingpieces::firstPiece(firstFrame, at, endFrame)) {
      const bool reachesEnd = piece->end == endFrame;
      const std::int64_t inputStart = piece->inputStart * kFrame;
      const std::int64_t inputEnd = std::min(piece->end * kFrame, window.endSample);
      const std::vector<float> input(window.samples.begin() + (inputStart - window.startSample),
                                     window.samples.begin() + (inputEnd - window.startSample));
      auto decoded = manager->transcribeStreamingPiece(
          input, source, static_cast<int>(piece->contextFrames()),
          window.isLastChunk && reachesEnd);
      for (int frame : decoded.timestamps) {
        chunk.timestamps.push_back(static_cast<int>(piece->inputStart + frame));
      }
      chunk.tokens.insert(chunk.tokens.end(), decoded.tokens.begin(), decoded.tokens.end());
      chunk.confidences.insert(chunk.confidences.end(), decoded.confidences.begin(),
                               decoded.confidences.end());
      chunk.encoderSequenceLength = decoded.encoderSequenceLength;
      const std::int64_t next = piece->inputStart + decoded.resumeFrame;
      // What the window's last piece leaves (a token it could not emit before the window's end,
      // or nothing) is the next window's to decode; a piece that did not move on (a decision
      // longer than the piece) leaves the rest to it as well.
      const bool stuck = next <= at;
      at = next;
      if (reachesEnd || stuck) break;
    }
  } catch (const std::exception& e) {
    const auto error = StreamingAsrError::modelProcessingFailed(e);
    logger_.error("Model processing error: " + error.localizedDescription());
    attemptErrorRecovery(error);
    // The window contributes nothing; the next one decodes what of its audio it holds afresh.
    return WindowOutcome::failed;
  }

  const double processingTime = secondsSince(started);
  const ASRResult result = manager->processTranscriptionResult(
      chunk.tokens, chunk.timestamps, chunk.confidences, {}, chunk.encoderSequenceLength,
      window.samples, processingTime, {});

  std::lock_guard lock(op_);
  decodedFrame_ = at;
  accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
  ++processedChunks_;
  logger_.debug("Chunk " + text::integer(processedChunks_) + ": '" + result.text +
                "', time: " + text::fixed(processingTime, 3) + "s)");
  const double received = static_cast<double>(receivedSamples()) / kSampleRate;
  updateTranscriptionState(result, received);

  StreamingTranscriptionUpdate update;
  update.text = result.text;
  update.isConfirmed = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                       config_.minContextForConfirmation <= received;
  update.confidence = result.confidence;
  update.timestamp = std::chrono::system_clock::now();
  update.tokenIds = std::move(chunk.tokens);
  update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
  if (updateContinuation_) updateContinuation_->yield(std::move(update));
  return WindowOutcome::decoded;
}

void StreamingAsrManager::updateTranscriptionState(const ASRResult& result,
                                                   double receivedSeconds) {
  const bool enoughContext = config_.minContextForConfirmation <= receivedSeconds;
  const bool confident = static_cast<double>(result.confidence) >= config_.confirmationThreshold;
  if (confident && enoughContext) {
    if (!volatileTranscript_.empty()) {
      confirmedTranscript_ = confirmedTranscript_.empty()
                                 ? volatileTranscript_
                                 : confirmedTranscript_ + " " + volatileTranscript_;
    }
    volatileTranscript_ = result.text;
    logger_.debug("CONFIRMED (" + floatText(result.confidence) + ", " +
                  text::fixed(receivedSeconds, 1) +
                  "s context): promoted to confirmed; new volatile '" + result.text + "'");
    return;
  }
  volatileTranscript_ = result.text;
  const std::string reason =
      enoughContext ? "low confidence"
                    : "insufficient context (" + text::fixed(receivedSeconds, 1) + "s)";
  logger_.debug("VOLATILE (" + floatText(result.confidence) + "): " + reason +
                " - updated volatile '" + result.text + "'");
}

// --- Recovery ---

void StreamingAsrManager::attemptErrorRecovery(const std::exception& error) {
  logger_.warning("Attempting error recovery for: " + errorTextForm(error));
  const auto* streaming = dynamic_cast<const StreamingAsrError*>(&error);
  if (!streaming) {
    resetDecoderForRecovery();
    return;
  }
  using Kind = StreamingAsrError::Kind;
  switch (streaming->kind()) {
    case Kind::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      break;
    case Kind::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      break;
    case Kind::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      break;
    case Kind::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    case Kind::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      break;
    case Kind::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      break;
    case Kind::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      break;
  }
}

void StreamingAsrManager::resetDecoderForRecovery() {
  std::shared_ptr<AsrManager> manager;
  AudioSource source;
  {
    std::lock_guard lock(op_);
    manager = asrManager_;
    source = audioSource_;
  }
  if (!manager) return;
  try {
    manager->resetDecoderState(source);
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (const std::exception& e) {
    logger_.error("Failed to reset decoder state during recovery: " + errorTextForm(e));
  }
  try {
    const AsrModels models =
        AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
    auto rebuilt = std::make_shared<AsrManager>(config_.asrConfig());
    rebuilt->initialize(models);
    {
      std::lock_guard lock(op_);
      asrManager_ = rebuilt;
    }
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (const std::exception& e) {
    logger_.error("Failed to reinitialize ASR manager during recovery: " + errorTextForm(e));
  }
}

}  // namespace tessaphon
