/*
 * Runs one offline diarization from audio samples to speaker turns and prepares the models for it.
 * Segmentation and embedding extraction run at once on two threads joined by a stream of chunks.
 * Their results then pass in sequence through selection of finite embeddings, agglomerative
 * clustering, VBx refinement, centroids, assignment and timeline reconstruction. Both short entry
 * points lead to the process() that takes a sample source, which validates the settings first and
 * loads models when none are held. The file helpers at the top serve the optional JSON export at
 * the end of a run.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/AsyncStream.h"
#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/base/Uuid.h"
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineReconstruction.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/Repo.h"
#include "speech/Shared/RepositoryLock.h"
#include "speech/Shared/StreamingAudioSourceFactory.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, which never runs backwards, so a change of the system time
// during a run cannot give a negative duration.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Carries a stage's result together with its running time through one promise, so that the waiting
// thread receives both at once.
template <typename T>
struct Timed {
  T value;
  double seconds = 0;
};

// True for an empty vector as well: these overloads reject NaN and infinity but say nothing about
// the length.
bool allFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}
bool allFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Removes a file when the scope ends unless told to keep it.
class FileRemover {
 public:
  explicit FileRemover(fs::path path) : path_(std::move(path)) {}
  // An empty path marks a released remover. The removal uses the error_code overload because an
  // exception leaving a destructor during unwinding would end the process.
  ~FileRemover() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void release() { path_.clear(); }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

 private:
  fs::path path_;
};

// Writes all of `bytes` to `fd`; false with errno set on failure.
// A pipe whose reader has gone answers a write with SIGPIPE, which ends the whole process unless
// the host ignores it: a library must report that as a failed write (EPIPE) instead. The signal
// is blocked on this thread for the write, and one the write raised is taken off again before
// the old mask comes back; one that was pending already stays for the host.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Has to be read before the mask changes and before any write: afterwards a signal that was
    // already waiting could not be told from one raised by our own write.
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
  }
  // Keeps errno: the caller reads the write's error after this has run.
  ~SigpipeBlocked() {
    // If the mask could not be set, previous_ holds no valid mask and must not be restored.
    if (!blocked_) return;
    const int savedErrno = errno;
    if (raised_ && !wasPending_) {
      // A zero timeout makes sigtimedwait a poll: it takes a pending SIGPIPE or fails at once.
      // Only an interruption by another signal repeats the call. The signal has to be consumed
      // while still blocked, or restoring the mask would deliver it.
      const struct timespec now {};
      while (::sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  void noteRaised() { raised_ = true; }

 private:
  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool wasPending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

// write() may accept only part of the bytes, so the loop goes on from the count reached: of 10
// bytes with 4 taken, the next call offers the last 6. An interrupted call is repeated from the
// same place. An empty string succeeds without any write. The guard's destructor runs after the
// return value is set and keeps errno for the caller.
bool writeAll(int fd, const std::string& bytes) {
  SigpipeBlocked guard;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) guard.noteRaised();
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The descriptor behind a path that names one of this process's open files ("/dev/stdout",
// "/dev/fd/3", "/proc/self/fd/1"), or -1. Such a file is written through its descriptor: it may
// be a pipe or a terminal, and opening it afresh would start a regular file over at offset 0.
int openDescriptorOf(const fs::path& path) {
  // lexically_normal() turns spellings such as "/dev//stdout" or "/dev/./stdout" into
  // "/dev/stdout" by text alone; no link is followed here.
  const std::string text = path.lexically_normal().string();
  if (text == "/dev/stdout") return STDOUT_FILENO;
  if (text == "/dev/stderr") return STDERR_FILENO;
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) continue;
    int fd = -1;
    const char* digits = text.c_str() + prefix.size();
    const auto parsed = std::from_chars(digits, text.c_str() + text.size(), fd);
    // The digits must reach the end of the text: "/dev/fd/3" gives 3, while "/dev/fd/3x" is
    // treated as an ordinary path. A number too large for an int fails the parse in the same way.
    if (parsed.ec == std::errc() && parsed.ptr == text.c_str() + text.size()) return fd;
  }
  return -1;
}

// Where an export to `path` goes: the final file behind any chain of symbolic links (so that a
// link is written through, not replaced), or one of the process's descriptors.
struct ExportTarget {
  fs::path file;
  int descriptor = -1;
};

// Follows links one at a time instead of resolving the path in one go, because each step must
// first be checked for a descriptor path; "/dev/stdout" is itself a link on Linux. A name that
// does not exist is no link, so the loop returns it as the file to create, also at the end of a
// dangling link.
ExportTarget resolveExportTarget(const std::string& path) {
  fs::path current(path);
  // The hop limit ends a chain of links that points back to itself; such a path is reported as
  // ELOOP.
  for (int hop = 0; hop < 40; ++hop) {
    if (const int fd = openDescriptorOf(current); fd >= 0) return {current, fd};
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) return {current, -1};
    const fs::path link = fs::read_symlink(current, error);
    if (error) throw fileError(error.value(), current.string(), "Cannot read the link");
    // A relative link counts from the folder that holds it, not from the working directory:
    // "/a/b/out.json" pointing to "../c/e.json" becomes "/a/b/../c/e.json".
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  throw fileError(ELOOP, path, "Cannot export embeddings to");
}

// Replaces a regular file (or creates one) by renaming a finished temporary file over it, so
// that a reader never sees half a file and a failed write leaves the old file as it was. The
// replaced file keeps its mode; a new one gets the mode an ordinary write would give it.
void replaceRegularFile(const std::string& bytes, const fs::path& target,
                        const std::optional<mode_t>& keptMode) {
  // The temporary file sits in the target's own folder because rename() works only within one file
  // system. A bare file name has no parent path, hence ".".
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int fd = -1;
  fs::path temporary;
  // O_EXCL refuses a name that already exists, so no other file is ever opened and overwritten.
  // Such a clash draws a new name, up to nine tries (attempt 0 to 8); any other error throws at
  // once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder / ("." + target.filename().string() + "." + Uuid().uuidString());
    // 0666 less the umask, applied by the kernel: the mode a plain write creates.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) {
      throw fileError(errno, target.string(), "Cannot create a temporary file for");
    }
  }
  // Set up only after the file has been created here, so a failed creation never deletes a file of
  // someone else. From here every throw removes the temporary file.
  FileRemover remover(temporary);
  if (!writeAll(fd, bytes)) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw fileError(error, temporary.string(), "Cannot write");
  }
  int failure = 0;
  // open() applied the umask to the mode; fchmod() does not, so the old bits come back exactly. It
  // follows the write because writing to a file can clear its set-user-ID and set-group-ID bits.
  if (keptMode && ::fchmod(fd, *keptMode) != 0) failure = errno;
  // The descriptor is closed whatever fsync says; the first failure is the one reported.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  // close() can report a write error of its own, so it counts as a failure too and must precede
  // the rename. The fsync before it puts the data on disk before the new file takes the old one's
  // name.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) throw fileError(failure, temporary.string(), "Cannot write");
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    throw fileError(errno, target.string(), "Cannot replace");
  }
  // After the rename the temporary name no longer exists, so there is nothing left to remove.
  remover.release();
}

// Writes the export to `path`: a regular file (or a new one) is replaced whole; a FIFO, a
// character device or one of the process's own descriptors is written directly, since renaming
// a file over it would replace the node itself; a folder or any other kind of file is refused.
void writeExport(const std::string& bytes, const std::string& path) {
  const ExportTarget target = resolveExportTarget(path);
  if (target.descriptor >= 0) {
    if (!writeAll(target.descriptor, bytes)) {
      const int error = errno;
      throw fileError(error, path, "Cannot write");
    }
    return;
  }
  struct stat info {};
  // Only ENOENT means a new file. It also covers a missing parent folder; no folder is created for
  // it, so the creation of the temporary file then fails and throws.
  if (::stat(target.file.c_str(), &info) != 0) {
    if (errno != ENOENT) throw fileError(errno, path, "Cannot export embeddings to");
    replaceRegularFile(bytes, target.file, std::nullopt);
    return;
  }
  if (S_ISREG(info.st_mode)) {
    // The mask drops the file-type bits and keeps the permission, set-ID and sticky bits: 0100644
    // becomes 0644.
    replaceRegularFile(bytes, target.file, info.st_mode & 07777);
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // Opening a FIFO for writing blocks until a reader opens the other end. O_NOCTTY stops a
    // terminal device from becoming the process's controlling terminal.
    const int fd = ::open(target.file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw fileError(errno, path, "Cannot open");
    int failure = writeAll(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) throw fileError(failure, path, "Cannot write");
  } else if (S_ISDIR(info.st_mode)) {
    throw fileError(EISDIR, path, "Cannot export embeddings to the folder");
  } else {
    throw PlatformError::file(512, path,
                              "Cannot export embeddings to " + path +
                                  ": not a regular file, a FIFO or a character device");
  }
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// --- Model preparation -------------------------------------------------------------------------

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::MLModelConfiguration>&,
                                           bool forceRedownload) {
  // Models already held make a repeated call cheap, whatever directory it names; only
  // forceRedownload gets past this.
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const fs::path root =
      (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
  if (forceRedownload) {
    // A failed purge is only a warning: the load below is still tried with whatever the folder
    // holds.
    try {
      purgeDiarizerRepo(root);
    } catch (const std::exception& error) {
      logger_.warning("Failed to purge diarizer cache during forced reload: " +
                      localizedDescription(error));
    }
  }
  // Installed before the warm-up, which never fails.
  const auto install = [&] {
    // models_ is assigned only once load() has returned, so a load that throws leaves the models
    // held before in place. The local copy is returned for the caller's log line.
    auto models = OfflineDiarizerModels::load(root);
    models_ = models;
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(models);
    return models;
  };
  try {
    install();
    logger_.info("Offline diarizer models loaded from " + root.string());
    return;
  } catch (const std::exception& error) {
    logger_.error("Initial offline diarizer model load failed: " + localizedDescription(error));
    logger_.info("Attempting fallback download and compilation");
  }
  // The cached folder is removed so that the second load does not meet the files the first one
  // failed on. A failed removal does not stop the attempt.
  try {
    purgeDiarizerRepo(root);
  } catch (const std::exception& error) {
    logger_.warning("Failed to remove cached diarizer repo before fallback: " +
                    localizedDescription(error));
  }
  // The last attempt: its exception goes to the caller, unlike that of the first load.
  try {
    const auto models = install();
    logger_.info("Fallback download + compile completed in " +
                 text::fixed(models.compilationDuration, 2) + "s at " + root.string());
  } catch (const std::exception& error) {
    logger_.error("Fallback offline diarizer model load failed: " + localizedDescription(error));
    throw;
  }
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& root) const {
  const fs::path folder = root / Repo(Repo::diarizer).folderName();
  // Nothing there, nothing to do: taking the lock would create its file and the missing parent
  // folders of a cache that does not exist.
  const auto present = [&] {
    // symlink_status looks at the entry itself, so a dangling link counts as present and is
    // removed too. An error while looking counts as absent.
    std::error_code ignored;
    return fs::exists(fs::symlink_status(folder, ignored));
  };
  if (!present()) return;
  // Not while another process (or thread) downloads into this folder or loads from it.
  const RepositoryLock lock(folder);
  // The first check ran without the lock, so its answer may be out of date by the time the lock is
  // held.
  if (!present()) return;  // removed while we waited
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) throw fileError(error.value(), folder.string(), "Cannot remove");
}

// Each warm-up has its own try block, so a failure in the segmentation model still lets the
// embedding stack warm up. A failure costs only a debug line, because the models are usable
// without it.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  auto start = Clock::now();
  try {
    prewarmSegmentationModel(*models.segmentationModel);
    logger_.debug("Segmentation model prewarmed in " + text::fixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug("Segmentation prewarm skipped: " + localizedDescription(error));
  }
  start = Clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug("Embedding stack prewarmed in " + text::fixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug("Embedding prewarm skipped: " + localizedDescription(error));
  }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::MLModel& model) const {
  // One batch, one channel and one full window of samples, {1, 1, 160000} with the preset
  // settings: the size a real window of these settings has.
  const auto array = ml::MLMultiArray::make({1, 1, config_.samplesPerWindow()},
                                            ml::MLMultiArrayDataType::float32);
  (void)model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", ml::MLFeatureValue(array)}}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                            config_);
  // The smallest segmentation result that still asks for an embedding: one chunk at offset 0 with
  // one frame, in which one speaker has full weight.
  SegmentationOutput output;
  output.logProbs = {FrameMatrix{{0.0f}}};
  output.speakerWeights = {FrameMatrix{{1.0f}}};
  output.numChunks = 1;
  output.numFrames = 1;
  output.numSpeakers = 1;
  output.chunkOffsets = {0.0};
  // The single frame spans the whole window, 10 s with the presets. The lower limit keeps the
  // duration positive even for settings that have not been through validate(), since
  // prepareModels() does not call it.
  output.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  (void)extractor.extractEmbeddings(
      std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f), output);
}

// --- Entry points ------------------------------------------------------------------------------

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio) {
  // Read in place: the caller's samples outlive the call, and a long recording is not copied.
  return process(BorrowedAudioSampleSource(audio), 0.0);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile) {
  const StreamingAudioSourceFactory factory;
  // The file is decoded to the configured rate, because later stages convert between samples and
  // seconds with it. The load duration goes on into the run's timings; the in-memory entry passes
  // 0.
  const auto made = factory.makeDiskBackedSource(audioFile, config_.segmentation.sampleRate);
  // The temporary sample file goes with the run, however it ends.
  struct Cleanup {
    const DiskBackedAudioSampleSource& source;
    ~Cleanup() { source.cleanup(); }
  } cleanup{made.source};
  return process(made.source, made.loadDuration);
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& audioSource,
                                                  double audioLoadingSeconds) {
  // Runs before the models are prepared, so a bad setting fails without a load or download.
  config_.validate();
  if (!models_) prepareModels();
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  const OfflineDiarizerModels models = *models_;
  const OfflineDiarizerConfig config = config_;
  // Starts after model preparation, so loading and compiling are not counted in the wall time used
  // for the post-processing figure.
  const auto runStart = Clock::now();

  auto made = OfflineEmbeddingExtractor::ChunkStream::makeStream();
  OfflineEmbeddingExtractor::ChunkStream stream = made.first;
  const auto continuation = made.second;
  std::stop_source stop;

  std::promise<Timed<SegmentationOutput>> segmentationPromise;
  std::promise<Timed<std::vector<TimedEmbedding>>> embeddingPromise;
  auto segmentationResult = segmentationPromise.get_future();
  auto embeddingResult = embeddingPromise.get_future();

  // Both threads capture the locals above by reference. Being declared after them, the threads are
  // destroyed, and so joined, first when the function unwinds.
  std::jthread segmentationTask([&] {
    try {
      const OfflineSegmentationProcessor processor;
      const auto start = Clock::now();
      auto output = processor.process(
          audioSource, *models.segmentationModel, config,
          [&](const SegmentationChunk& chunk) {
            // A chunk the stream refuses tells the segmentation to stop, since its output would go
            // to nobody.
            return continuation.yield(chunk) ? SegmentationChunkContinuation::proceed
                                             : SegmentationChunkContinuation::stop;
          },
          stop.get_token());
      // Ends the stream so that the reader can leave its loop. The catch branch ends it with the
      // error instead, so the extraction does not wait for chunks that will not come.
      continuation.finish();
      segmentationPromise.set_value({std::move(output), secondsSince(start)});
    } catch (...) {
      continuation.finish(std::current_exception());
      segmentationPromise.set_exception(std::current_exception());
    }
  });
  std::jthread embeddingTask([&] {
    auto reader = stream;
    try {
      const OfflineEmbeddingExtractor extractor(
          models.fbankModel, models.embeddingModel,
          PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
      // The clock runs from the first wait for a chunk, so this time includes waiting for
      // segmentation and overlaps with that stage's own time.
      const auto start = Clock::now();
      auto embeddings = extractor.extractEmbeddings(audioSource, reader, stop.get_token());
      embeddingPromise.set_value({std::move(embeddings), secondsSince(start)});
    } catch (...) {
      // Nobody reads any more: later chunks are dropped instead of piling up.
      reader.cancel();
      embeddingPromise.set_exception(std::current_exception());
    }
  });

  const auto fail = [&](std::exception_ptr error) {
    segmentationTask.join();
    embeddingTask.join();
    stop.request_stop();
    continuation.finish(error);
    std::rethrow_exception(error);
  };
  Timed<SegmentationOutput> segmentation;
  Timed<std::vector<TimedEmbedding>> extraction;
  // Segmentation is awaited first: when both tasks fail, its exception is the one the caller sees.
  // fail() always throws, so the code after these blocks has both results.
  try {
    segmentation = segmentationResult.get();
  } catch (...) {
    fail(std::current_exception());
  }
  try {
    extraction = embeddingResult.get();
  } catch (...) {
    fail(std::current_exception());
  }
  segmentationTask.join();
  embeddingTask.join();
  const auto& timedEmbeddings = extraction.value;

  logger_.debug("Segmentation completed in " + text::platformDouble(segmentation.seconds) +
                "s (async)");
  logger_.debug("Embedding extraction produced " +
                text::integer(static_cast<std::int64_t>(timedEmbeddings.size())) + " vectors in " +
                text::platformDouble(extraction.seconds) + "s (async)");
  const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
  if (timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  std::vector<std::vector<double>> embeddingFeatures;
  embeddingFeatures.reserve(timedEmbeddings.size());
  // One row for every embedding, broken ones included, so that row i here, timedEmbeddings[i] and
  // assignments[i] stay the same embedding.
  for (const auto& e : timedEmbeddings) {
    embeddingFeatures.emplace_back(e.embedding256.begin(), e.embedding256.end());
  }

  const auto clusteringStart = Clock::now();
  const auto trainingIndices = selectTrainingEmbeddings(timedEmbeddings);
  std::vector<std::vector<double>> trainingEmbeddings;
  std::vector<std::vector<double>> rhoFeatures;
  // The training rows and the rho rows are built side by side and must keep the same order, as VBx
  // pairs them by position. With embedding 2 of 0 to 4 not finite, the indices are 0, 1, 3, 4 and
  // training row 2 is embedding 3.
  for (auto i : trainingIndices) {
    trainingEmbeddings.push_back(embeddingFeatures[i]);
    rhoFeatures.push_back(timedEmbeddings[i].rho128);
  }
  logger_.debug("Clustering will use " +
                text::integer(static_cast<std::int64_t>(trainingIndices.size())) + "/" +
                text::integer(static_cast<std::int64_t>(timedEmbeddings.size())) +
                " embeddings (NaN filtered)");

  std::vector<int> initialClusters;
  // Agglomerative clustering needs at least two rows to merge; a single embedding is simply
  // cluster 0.
  if (trainingEmbeddings.size() >= 2) {
    initialClusters = AHCClustering().cluster(trainingEmbeddings, config.clusteringThreshold());
  } else if (trainingEmbeddings.size() == 1) {
    initialClusters = {0};
  }

  VBxOutput vbxOutput;
  if (!rhoFeatures.empty() && !initialClusters.empty()) {
    vbxOutput = refine(plda, rhoFeatures, trainingEmbeddings, initialClusters);
  } else {
    vbxOutput.hardClusters = {initialClusters};
    // Labels count from 0, so the largest plus one is the number of clusters: {0, 1, 1} gives 2.
    vbxOutput.numClusters =
        initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
  }

  auto centroids = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters);
  if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);
  // Every embedding is assigned afresh by its nearest centroid, not only the training rows; the
  // labels from clustering serve just to form the centroids.
  const auto assignments = assignEmbeddings(embeddingFeatures, centroids);
  const auto chunkAssignments = buildChunkAssignments(segmentation.value, timedEmbeddings,
                                                      assignments, centroids.size());
  const double clusteringSeconds = secondsSince(clusteringStart);

  // The ordered map lists the clusters by ascending index, with -1 in front for embeddings that
  // joined none.
  std::map<int, std::int64_t> histogram;
  for (int a : assignments) ++histogram[a];
  std::string histogramText = "[";
  for (const auto& [index, count] : histogram) {
    if (histogramText.size() > 1) histogramText += ", ";
    histogramText += text::integer(index) + ": " + text::integer(count);
  }
  histogramText += "]";
  logger_.debug("Clustering completed in " + text::platformDouble(clusteringSeconds) + "s with " +
                text::integer(static_cast<std::int64_t>(centroids.size())) +
                " centroids (assignment histogram: " + histogramText + ")");

  const OfflineReconstruction reconstruction(config);
  auto segments = reconstruction.buildSegments(segmentation.value, chunkAssignments, centroids);
  auto database = reconstruction.buildSpeakerDatabase(segments);

  // An export that fails throws out of process(), and the finished segments are lost with it. Its
  // duration falls into the post-processing time.
  if (config.embeddingExportPath()) {
    exportEmbeddings(timedEmbeddings, assignments, *config.embeddingExportPath());
  }

  const double wall = secondsSince(runStart);
  // Segmentation and extraction overlap, so their sum can exceed the wall time. With 10 s of wall
  // time and stages of 6, 8 and 1 s the difference is -5, reported as 0. For the same reason the
  // total over all stages can be longer than the run itself.
  double postProcessing = wall - segmentation.seconds - extraction.seconds - clusteringSeconds;
  if (!(postProcessing >= 0)) postProcessing = 0;
  const PipelineTimings timings(models.compilationDuration, audioLoadingSeconds,
                                segmentation.seconds, extraction.seconds, clusteringSeconds,
                                postProcessing);
  return DiarizationResult{std::move(segments), std::move(database), timings};
}

// --- Clustering rules --------------------------------------------------------------------------

VBxOutput OfflineDiarizerManager::refine(const PLDATransform& plda,
                                         const std::vector<std::vector<double>>& rhoFeatures,
                                         const std::vector<std::vector<double>>& trainingEmbeddings,
                                         const std::vector<int>& initialClusters) const {
  const VBxClustering vbx(config_, plda);
  const auto& clustering = config_.clustering;
  // Left empty when no speaker count is set, so that VBx's own count stands. Otherwise the bounds
  // are resolved against the number of training embeddings, since there cannot be more speakers
  // than rows to cluster.
  std::optional<SpeakerCountConstraints> constraints;
  if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
    constraints = SpeakerCountConstraints::resolve(
        static_cast<std::int64_t>(trainingEmbeddings.size()), clustering.numSpeakers,
        clustering.minSpeakers, clustering.maxSpeakers);
  }
  return vbx.refineWithConstraints(rhoFeatures, trainingEmbeddings, initialClusters, constraints);
}

std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timed) {
  // Returns positions, not copies, so the caller can pick matching rows from several lists. Empty
  // input gives an empty list; embeddings that are all broken are an error, as there would be
  // nothing to cluster.
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    if (allFinite(timed[i].embedding256)) indices.push_back(i);
  }
  if (indices.empty() && !timed.empty()) {
    throw OfflineDiarizationError::processingFailed(
        "No finite speaker embedding among " +
        text::integer(static_cast<std::int64_t>(timed.size())) + " extracted");
  }
  return indices;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<int>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  // When the speaker count was forced, the centroids of that re-clustering take precedence over
  // any mean built from the posteriors.
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
  const auto& gamma = vbxOutput.gamma;
  const auto& pi = vbxOutput.pi;
  const bool anyAlive = std::any_of(pi.begin(), pi.end(), [](double p) { return p > 1e-7; });
  if (!gamma.empty() && !pi.empty() && anyAlive) {
    const std::size_t D = trainingEmbeddings.front().size();
    const std::size_t rows = std::min(trainingEmbeddings.size(), gamma.size());
    std::vector<std::vector<double>> centroids;
    for (std::size_t k = 0; k < pi.size(); ++k) {
      // The same 1e-7 limit as VBxClustering::survivingClusterCount, and the negated test also
      // drops a NaN prior. Dropped clusters leave no gap: priors {0.6, 1e-9, 0.4} give two
      // centroids, and index 1 then stands for VBx cluster 2.
      if (!(pi[k] > 1e-7)) continue;
      std::vector<double> sum(D, 0.0);
      double total = 0;
      for (std::size_t i = 0; i < rows; ++i) {
        // Each embedding counts by its posterior for cluster k. Values 1 and 3 with weights 0.9
        // and 0.1 average to 1.2. Zero, negative and NaN weights are skipped, so a broken
        // posterior cannot spoil the sum.
        const double w = k < gamma[i].size() ? gamma[i][k] : 0.0;
        if (!(w > 0)) continue;
        const auto& x = trainingEmbeddings[i];
        for (std::size_t d = 0; d < std::min(D, x.size()); ++d) sum[d] += w * x[d];
        total += w;
      }
      if (total > 0) {
        for (auto& v : sum) v /= total;
      } else {
        // A surviving cluster without any weight keeps its place as a zero vector, which scores 0
        // against every embedding.
        std::fill(sum.begin(), sum.end(), 0.0);
      }
      centroids.push_back(std::move(sum));
    }
    return centroids;
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& clusters) {
  // Labels and rows are paired by position, so a difference in length gives no centroids at all,
  // and process() then turns to the fallback.
  if (embeddings.size() != clusters.size() || embeddings.empty()) return {};
  // The map is ordered by label, so a centroid's index is the rank of its label and not the label
  // itself: labels 0 and 2 become centroids 0 and 1.
  std::map<int, std::pair<std::vector<double>, std::int64_t>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
    auto& sum = it->second.first;
    for (std::size_t d = 0; d < std::min(sum.size(), embeddings[i].size()); ++d) sum[d] += embeddings[i][d];
    it->second.second += 1;
  }
  std::vector<std::vector<double>> centroids;
  for (auto& [label, entry] : sums) {
    for (auto& v : entry.first) v /= static_cast<double>(entry.second);
    centroids.push_back(std::move(entry.first));
  }
  return centroids;
}

std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& embeddings) {
  if (embeddings.empty()) return {};
  // The plain mean of all rows as the only centroid, which treats the recording as one speaker.
  std::vector<double> sum(embeddings.front().size(), 0.0);
  for (const auto& e : embeddings) {
    for (std::size_t d = 0; d < std::min(sum.size(), e.size()); ++d) sum[d] += e[d];
  }
  const double scale = 1.0 / static_cast<double>(embeddings.size());
  for (auto& v : sum) v *= scale;
  return {std::move(sum)};
}

std::vector<double> OfflineDiarizerManager::normalize(const std::vector<double>& vector) {
  double sumOfSquares = 0;
  for (double v : vector) sumOfSquares += v * v;
  // A zero vector has no direction; returning it unchanged avoids a division by zero.
  if (vector.empty() || sumOfSquares <= 0) return vector;
  const double scale = 1.0 / std::sqrt(sumOfSquares);
  std::vector<double> out(vector);
  for (auto& v : out) v *= scale;
  return out;
}

std::vector<int> OfflineDiarizerManager::assignEmbeddings(
    const std::vector<std::vector<double>>& embeddingFeatures,
    const std::vector<std::vector<double>>& centroids) {
  if (embeddingFeatures.empty()) return {};
  std::vector<int> assignments(embeddingFeatures.size(), 0);
  if (centroids.empty()) return assignments;
  std::vector<std::vector<double>> unit;
  unit.reserve(centroids.size());
  // Scaled once before the loop. With both sides at unit length, the dot product below is the
  // cosine similarity, so loudness of a vector plays no part in the choice.
  for (const auto& c : centroids) unit.push_back(normalize(c));
  for (std::size_t i = 0; i < embeddingFeatures.size(); ++i) {
    if (!allFinite(embeddingFeatures[i])) {
      // A broken embedding says nothing about its speaker; it joins no cluster.
      assignments[i] = -1;
      continue;
    }
    const auto e = normalize(embeddingFeatures[i]);
    // Starts below any finite score, so even a centroid with negative similarity can be chosen.
    double best = -std::numeric_limits<double>::infinity();
    int bestIndex = 0;
    for (std::size_t k = 0; k < unit.size(); ++k) {
      double score = 0;
      // Vectors of different lengths cannot be compared and score 0.
      if (unit[k].size() == e.size()) {
        for (std::size_t d = 0; d < e.size(); ++d) score += e[d] * unit[k][d];
      }
      // The strict comparison lets the lower index win a tie: scores 0.31, 0.74, 0.74 choose
      // cluster 1.
      if (score > best) {
        best = score;
        bestIndex = static_cast<int>(k);
      }
    }
    assignments[i] = bestIndex;
  }
  return assignments;
}

std::vector<std::vector<int>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, std::size_t clusterCount) {
  // Negative counts are raised to 0 before the cast, which would otherwise turn -1 into an
  // enormous size.
  const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks));
  const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers));
  // One row per chunk and one column per local speaker. A cell stays at -2 when no embedding gave
  // that speaker a cluster; this includes embeddings marked -1, because negative clusters are
  // skipped below.
  std::vector<std::vector<int>> matrix(chunks, std::vector<int>(speakers, -2));
  for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
    const auto chunk = timedEmbeddings[i].chunkIndex;
    const auto slot = timedEmbeddings[i].speakerIndex;
    const int cluster = assignments[i];
    if (chunk < 0 || static_cast<std::size_t>(chunk) >= chunks) continue;
    if (slot < 0 || static_cast<std::size_t>(slot) >= speakers) continue;
    if (cluster < 0 || static_cast<std::size_t>(cluster) >= clusterCount) continue;
    // If two embeddings name the same chunk and speaker, the later one in the list decides.
    matrix[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(slot)] = cluster;
  }
  return matrix;
}

// --- Export ------------------------------------------------------------------------------------

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& assignments,
                                              const std::string& path) const {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    // One non-finite value anywhere refuses the whole export. The check runs while the records are
    // built, before the target is opened, so an earlier export at that path stays as it was.
    if (!std::isfinite(e.startTime) || !std::isfinite(e.endTime) || !allFinite(e.embedding256) ||
        !allFinite(e.rho128)) {
      // JSON has no form for NaN or infinity (the encoder would write null).
      throw OfflineDiarizationError::exportFailed(
          "embedding " + text::integer(static_cast<std::int64_t>(i)) +
          " holds a value that is not a finite number");
    }
    nlohmann::ordered_json record;
    record["chunkIndex"] = e.chunkIndex;
    record["speakerIndex"] = e.speakerIndex;
    record["startFrame"] = e.startFrame;
    record["endFrame"] = e.endFrame;
    record["startTime"] = e.startTime;
    record["endTime"] = e.endTime;
    record["embedding256"] = e.embedding256;
    record["rho128"] = e.rho128;
    // -1 also stands for an embedding without an entry in the assignments, the same mark
    // assignEmbeddings() gives a broken one.
    record["cluster"] = i < assignments.size() ? assignments[i] : -1;
    records.push_back(std::move(record));
  }
  // The complete text is built in memory first, so the file helpers get all bytes at once and can
  // replace the file as a whole.
  const std::string bytes = records.dump();

  writeExport(bytes, path);
  logger_.info("Exported " + text::integer(static_cast<std::int64_t>(embeddings.size())) +
               " embeddings to " + path);
}

}  // namespace tessaphon
