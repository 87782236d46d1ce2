#include "speech/ASR/Streaming/StreamingAsrSession.h"

#include <string>
#include <utility>

#include "speech/ASR/Streaming/StreamingAsrError.h"

namespace tessaphon {

void StreamingAsrSession::Load::finish(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex);
    done = true;
    error = std::move(failure);
  }
  ended.notify_all();
}

void StreamingAsrSession::Load::wait() {
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

StreamingAsrSession::StreamingAsrSession() { logger_.info("Created new StreamingAsrSession"); }

void StreamingAsrSession::initialize() {
  std::shared_ptr<Load> load;
  bool loads = false;
  {
    std::lock_guard lock(mutex_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return;
    }
    // Two loads at once would fetch into the same cache folder together.
    if (pendingLoad_) {
      load = pendingLoad_;
    } else {
      load = pendingLoad_ = std::make_shared<Load>();
      loads = true;
    }
  }
  if (!loads) {
    load->wait();
    return;
  }

  logger_.info("Loading ASR models for session...");
  std::optional<AsrModels> models;
  try {
    models.emplace(AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3));
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      pendingLoad_.reset();
    }
    load->finish(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    loadedModels_ = std::move(models);
    pendingLoad_.reset();
  }
  logger_.info("ASR models loaded successfully");
  load->finish(nullptr);
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(
    AudioSource source, const StreamingAsrConfig& config) {
  const std::string existsWarning = std::string("Stream already exists for source: ") +
                                    audioSourceName(source) + ". Returning existing stream.";
  bool loaded;
  std::uint64_t cleanups;
  {
    std::unique_lock lock(mutex_);
    // A cleanup in progress is about to cancel everything and drop the models: begin after it.
    cleanupEnded_.wait(lock, [&] { return !cleaningUp_; });
    if (auto it = streams_.find(source); it != streams_.end()) {
      logger_.warning(existsWarning);
      return it->second;
    }
    loaded = loadedModels_.has_value();
    cleanups = cleanups_;
  }
  if (!loaded) initialize();
  std::optional<AsrModels> models;
  {
    std::lock_guard lock(mutex_);
    models = loadedModels_;
  }
  if (!models) throw StreamingAsrError::modelsNotLoaded();

  logger_.info(std::string("Creating new stream for source: ") + audioSourceName(source));
  auto manager = StreamingAsrManager::make(config);
  manager->start(*models, source);

  std::shared_ptr<StreamingAsrManager> existing;
  bool overtaken = false;
  {
    std::lock_guard lock(mutex_);
    if (cleanups != cleanups_) {
      overtaken = true;
    } else {
      auto [it, inserted] = streams_.emplace(source, manager);
      if (!inserted) existing = it->second;
    }
  }
  if (overtaken) {
    // A cleanup began while this recogniser was being made: the session it belonged to is gone,
    // and handing it out would give the caller a recogniser nobody cleans up.
    manager->cancel();
    logger_.warning(std::string("Cleanup overtook the new stream for source: ") +
                    audioSourceName(source));
    throw StreamingAsrError::modelsNotLoaded();
  }
  if (!existing) return manager;
  // An overlapping call stored its recogniser first: that one is the source's, and ours would
  // otherwise run on with nobody to finish or cancel it.
  manager->cancel();
  logger_.warning(existsWarning);
  return existing;
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(source);
  return it == streams_.end() ? nullptr : it->second;
}

void StreamingAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (streams_.erase(source) > 0) {
    logger_.info(std::string("Removed stream for source: ") + audioSourceName(source));
  }
}

StreamingAsrSession::StreamTable StreamingAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

void StreamingAsrSession::cleanup() {
  logger_.info("Cleaning up StreamingAsrSession...");
  StreamTable snapshot;
  {
    std::lock_guard lock(mutex_);
    // From here on no creation that is under way stores its recogniser.
    ++cleanups_;
    cleaningUp_ = true;
    snapshot = streams_;
  }
  for (const auto& [source, manager] : snapshot) {
    manager->cancel();
    logger_.info(std::string("Cancelled stream for source: ") + audioSourceName(source));
  }
  {
    std::lock_guard lock(mutex_);
    streams_.clear();
    loadedModels_.reset();
    cleaningUp_ = false;
  }
  cleanupEnded_.notify_all();
  logger_.info("StreamingAsrSession cleanup complete");
}

}  // namespace tessaphon
