#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "speech/ASR/AsrModels.h"
#include "speech/ASR/Streaming/StreamingAsrConfig.h"
#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Several live sources (the microphone and the system audio) transcribed at once over one copy
// of the recogniser's models: the session loads the version-3 models once and hands out one
// started StreamingAsrManager per source.
//
//   StreamingAsrSession session;
//   const auto preset = StreamingAsrConfig::streaming();
//   auto microphone = session.createStream(AudioSource::microphone, preset);
//   auto system = session.createStream(AudioSource::system, preset);
//   // feed and finish each recogniser; then
//   session.cleanup();
//
// Calls are serialised, but model loading and starting a recogniser run outside the session's
// lock, so other calls go on meanwhile. Overlapping loads share one load; overlapping creations
// for one source end with one recogniser. A creation that a cleanup overtakes (the cleanup began
// while the recogniser was being made) never hands out a recogniser the cleanup has cancelled or
// would have: it fails with StreamingAsrError::modelsNotLoaded, the models it was started on
// having been dropped; one that waits for a running cleanup starts afresh after it.
class StreamingAsrSession {
 public:
  using StreamTable = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  StreamingAsrSession();
  StreamingAsrSession(const StreamingAsrSession&) = delete;
  StreamingAsrSession& operator=(const StreamingAsrSession&) = delete;

  // Loads the models unless they are loaded; a load already running is waited for and its
  // result shared. Errors of the model store reach the caller unchanged.
  void initialize();

  // The source's recogniser: the existing one (the configuration is then ignored), or a new one
  // started on the shared models, loading them first when needed. Throws the model store's
  // errors, StreamingAsrError::modelsNotLoaded, or the errors of StreamingAsrManager::start.
  std::shared_ptr<StreamingAsrManager> createStream(
      AudioSource source, const StreamingAsrConfig& config = StreamingAsrConfig::defaults());
  std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
  // Forgets the source's recogniser without stopping it: its holder goes on using it.
  void removeStream(AudioSource source);
  StreamTable activeStreams() const;

  // Cancels every recogniser of the table, empties the table and drops the models. A creation
  // that overlaps it stores nothing (see above).
  void cleanup();

 private:
  // One model load that overlapping callers wait for.
  struct Load {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
    void finish(std::exception_ptr failure);
    void wait();
  };

  const AppLogger logger_{"StreamingSession"};
  mutable std::mutex mutex_;
  std::condition_variable cleanupEnded_;
  // Numbers the cleanups begun; a creation stores its recogniser only if none began since it did.
  std::uint64_t cleanups_ = 0;
  bool cleaningUp_ = false;
  std::optional<AsrModels> loadedModels_;
  StreamTable streams_;
  std::shared_ptr<Load> pendingLoad_;
};

}  // namespace tessaphon
