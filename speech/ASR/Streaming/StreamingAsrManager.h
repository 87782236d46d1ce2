#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/base/AsyncStream.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/AsrManager.h"
#include "speech/ASR/AsrModels.h"
#include "speech/ASR/Streaming/StreamingAsrConfig.h"
#include "speech/ASR/Streaming/StreamingAsrError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaphon {

// What the recogniser publishes after each decoded window.
struct StreamingTranscriptionUpdate {
  // The window's text.
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  // The ids this window added to the token history.
  std::vector<int> tokenIds;
  // Times in seconds from the start of the stream.
  std::vector<TokenTiming> tokenTimings;

  // The text of each timing, in order.
  std::vector<std::string> tokens() const;
};

// Live transcription of one audio stream over overlapping windows of the batch recogniser.
//
//   auto recogniser = StreamingAsrManager::make(StreamingAsrConfig::streaming());
//   auto updates = recogniser->transcriptionUpdates();   // read on a thread of your own
//   recogniser->start(models, AudioSource::microphone);  // or start(source) to fetch the models
//   recogniser->streamAudio(buffer);                     // any format, from any thread
//   std::string text = recogniser->finish();             // or cancel() to abandon the stream
//
// One background task per started stream takes the queued buffers in order, converts them to
// 16 kHz mono and decodes a window (left context + chunk + right context) as soon as its right
// context has arrived; at the end of the input the rest is decoded without right context. Each
// window's text becomes the volatile text; a confident window, once enough audio has arrived,
// first promotes the volatile text before it to the confirmed text.
//
// Every moment of the stream is decoded once. A window decodes only the audio it adds, from the
// frame where the previous decoding ended (its end plus the decoder's pending jump) to the
// window's end; the audio before that, its left context and the right context the previous
// window already decoded, is what the encoder hears around it. The models take 240000 samples,
// so the added audio goes in as few consecutive pieces as fit with at least 2 s of audio before
// each (where the window has any), the decoder state carried from piece to piece. Windows start
// on the 80 ms frame grid (their start is rounded down to it), so a frame of one input is a
// frame of the next. With nothing decoded twice there is nothing to de-duplicate: a seam where
// one window ends "a b a b" and the next begins "a b a b" is new speech.
//
// Calls are serialised per recogniser and run while a window is being decoded, except reset(),
// which waits for the window in flight so that its results never land after the reset; finish()
// and a second start() wait for the task. The task keeps the recogniser alive until its queue
// has been ended by finish() or cancel().
class StreamingAsrManager : public std::enable_shared_from_this<StreamingAsrManager> {
  struct Passkey {};

 public:
  using UpdateStream = AsyncStream<StreamingTranscriptionUpdate>;

  static std::shared_ptr<StreamingAsrManager> make(
      StreamingAsrConfig config = StreamingAsrConfig::defaults());
  StreamingAsrManager(Passkey, StreamingAsrConfig config);
  ~StreamingAsrManager();
  StreamingAsrManager(const StreamingAsrManager&) = delete;
  StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;

  // Fetches and loads the version-3 models, then start(models, source). Errors of the model
  // store and of the batch recogniser reach the caller unchanged; an invalid configuration is
  // StreamingAsrError::invalidConfiguration before anything is fetched.
  void start(AudioSource source = AudioSource::microphone);
  // Makes a batch recogniser over the models, primes the source's decoder state, empties the
  // token history and starts the recognition task. A task started earlier is stopped first and
  // waited for, so that only one task ever reads the queue.
  void start(const AsrModels& models, AudioSource source = AudioSource::microphone);

  // Queues a copy of the buffer, NaN and infinite samples in it taken as silence (one warning per
  // stream); returns at once. Dropped once finish() or cancel() has ended the queue.
  void streamAudio(const audio::PcmBuffer& buffer);

  // A new update stream, which from now on receives every update. An older stream is not ended;
  // it receives nothing more.
  UpdateStream transcriptionUpdates();

  // Ends the queue, waits until every queued buffer has been decoded and the rest flushed, and
  // returns the text of the whole token history (the two transcripts joined when there is none).
  std::string finish();
  // Clears the transcripts, the counters, the buffered samples, the window position and the token
  // history, and primes the decoder state again. The queue, the task and the update stream stay.
  // Throws the decoder's error when priming fails (the earlier steps stay done).
  void reset();
  // Ends the queue and the current update stream and stops the task after the window it may be
  // decoding; nothing further is decoded, not even the end flush. Clears nothing.
  void cancel();

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const StreamingAsrConfig& config() const { return config_; }

 private:
  using InputStream = AsyncStream<std::shared_ptr<audio::PcmBuffer>>;

  // The background task of one start: its thread, its stop request and its end.
  struct RecognitionTask {
    std::stop_source stop;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    void wait();
  };

  // A window to decode: a copy of its samples, its stream position, and the reset generation it
  // was cut in.
  struct Window {
    std::vector<float> samples;
    std::int64_t startSample = 0;  // on the frame grid
    std::int64_t endSample = 0;    // exclusive
    bool isLastChunk = false;
    std::uint64_t generation = 0;
  };

  void runRecognition(std::stop_token stop);
  void appendSamplesAndProcess(std::vector<float> samples, const std::stop_token& stop);
  void flushRemaining(const std::stop_token& stop);
  enum class WindowOutcome {
    decoded,
    // The decoding failed: the window contributes nothing and the decoder state is primed again.
    failed,
    // A reset came in between: the caller leaves the window position alone.
    cut,
  };
  // Decodes the window and applies its result.
  WindowOutcome processWindow(const Window& window);
  // Moves the window position on past a decoded or failed window and trims the buffer.
  // Requires op_.
  void advance(std::int64_t samples, WindowOutcome outcome);
  void updateTranscriptionState(const ASRResult& result, double receivedSeconds);
  // Callers hold asrUse_ when the error comes from a decoding.
  void attemptErrorRecovery(const std::exception& error);
  void resetDecoderForRecovery();
  void trimBuffer();
  // The start of the window whose chunk begins at `center`: its left context before it, rounded
  // down to the frame grid, or 2 s before the frame decoding resumes at when that is earlier.
  // Requires op_.
  std::int64_t windowStart(std::int64_t center) const;
  // The start of that window's left context, rounded down to the frame grid. Requires op_.
  std::int64_t gridStart(std::int64_t center) const;
  // Fills the window's samples from the buffer: from max(start, buffer start) up to its end.
  // Requires op_.
  void copyWindow(Window& window) const;
  void clearUpdateContinuation(std::uint64_t streamId);
  std::int64_t receivedSamples() const;

  const AppLogger logger_{"StreamingASR"};
  const AudioConverter audioConverter_;
  const StreamingAsrConfig config_;
  // The queue's reading end (the recognition task's alone) and its writing end.
  std::pair<InputStream, InputStream::Continuation> input_;
  // Set once a buffer of the stream held NaN or infinite samples (taken as silence) and that
  // was logged: the warning comes once per stream, not once per buffer.
  std::atomic<bool> nonFiniteReported_{false};

  // Lock order: startMutex_, asrUse_, op_. op_ guards the fields below and is never held while
  // the batch recogniser decodes; asrUse_ is held around every use of the batch recogniser, which
  // must serve one call at a time.
  std::mutex startMutex_;
  std::mutex asrUse_;
  mutable std::mutex op_;
  std::optional<UpdateStream::Continuation> updateContinuation_;
  std::uint64_t updateStreamId_ = 0;
  std::shared_ptr<AsrManager> asrManager_;
  std::shared_ptr<RecognitionTask> recognizerTask_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::vector<int> accumulatedTokens_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
  // The stream frame where the next decoding resumes: everything before it has been decoded, or
  // given up with a failed window.
  std::int64_t decodedFrame_ = 0;
  // The configuration's sample counts, taken by start() once the configuration has been checked.
  std::int64_t chunkSamples_ = 0;
  std::int64_t leftContextSamples_ = 0;
  std::int64_t rightContextSamples_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  int processedChunks_ = 0;
  // Bumped by every reset(): a window cut before it is not decoded or applied after it.
  std::uint64_t generation_ = 0;
};

}  // namespace tessaphon
