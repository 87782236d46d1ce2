/*
 * Produces speaker turns from audio, one chunk at a time. Each chunk is copied into a reused,
 * zero-padded buffer; the segmentation model scores the local speakers per frame, the extractor
 * gives their embeddings, the speaker database matches those to lasting ids, and the pipeline
 * functions build timed segments from the whole. initialize has to come first, since a call
 * without models is refused. Chunks run in time order because each can change the database that
 * the next is matched against.
 */
#include "speech/Diarizer/Core/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Diarizer/Core/DiarizerPipeline.h"
#include "speech/Shared/NonFiniteSamples.h"

namespace tessaphon {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The models' fixed input window, whatever the chunk size.
constexpr std::int64_t kModelWindow = 160000;

}  // namespace

DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      // float x float, as the thresholds have always been derived (0.7 x 1.2 = 0.84000003).
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f,
                      config.minSpeechDuration, config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  // The extractor is made before the models are moved into the member; after the move, the
  // parameter's embedding model could no longer be relied on.
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

ml::MLModelPtr DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples,
                                                              std::int64_t sampleRate,
                                                              double atTime) {
  // All checks of models, settings and offset come before the first chunk, so a call refused here
  // leaves the speaker database untouched.
  if (!models_) throw DiarizerError::notInitialized();
  const diarizer_pipeline::ChunkPlan plan = diarizer_pipeline::planChunks(config_, sampleRate);
  diarizer_pipeline::checkTimeOffset(atTime);

  std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(plan.chunkSize, 1)),
                            0.0f);
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings sums;
  bool nonFiniteSamples = false;
  const auto count = static_cast<std::int64_t>(samples.size());
  // planChunks refuses a step of 0 but lets a negative one through (overlap longer than the
  // chunk); no chunk is processed then and the result has no segments.
  if (plan.step > 0) {
    for (std::int64_t start = 0; start < count; start += plan.step) {
      // The last chunk may be short: 250000 samples with chunk and step of 160000 give a second
      // chunk of 90000.
      const std::int64_t length = std::min(count - start, plan.chunkSize);
      // Start 160000 with atTime 30 gives an offset of 40 s.
      const double offset =
          static_cast<double>(start) / static_cast<double>(sampleRate) + atTime;
      ChunkResult chunk = processChunkWithSpeakerTracking(
          samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
          buffer, plan.chunkSize, offset);
      segments.insert(segments.end(), std::make_move_iterator(chunk.segments.begin()),
                      std::make_move_iterator(chunk.segments.end()));
      sums.segmentation += chunk.timings.segmentation;
      sums.embedding += chunk.timings.embedding;
      sums.clustering += chunk.timings.clustering;
      nonFiniteSamples = nonFiniteSamples || chunk.nonFiniteSamples > 0;
      // The test is against the step, not the chunk size, so a tail already covered can run again:
      // 288000 samples, chunks of 160000 and a step of 128000 give a third chunk of 32000 samples
      // lying wholly inside the second.
      if (count - start <= plan.step) break;  // keeps start + step from overflowing
    }
  }
  // Counted in the input, where overlapping chunks do not count a sample twice.
  if (nonFiniteSamples) warnNonFiniteSamples(logger_, countNonFiniteSamples(samples), "call");

  // Nothing is left to do after the last chunk but to assemble the result.
  const auto postProcessingStart = Clock::now();
  const double postProcessingSeconds = secondsSince(postProcessingStart);
  DiarizationResult result;
  result.segments = std::move(segments);
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> database;
    // The embeddings are copied as they stand after the last chunk, so later calls do not alter
    // this result.
    for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) {
      database.emplace(id, speaker.currentEmbedding());
    }
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0, sums.segmentation,
                                     sums.embedding, sums.clustering, postProcessingSeconds);
  }
  return result;
}

// Needs models_ to be set, which the caller has checked. The stages depend on each other by index:
// entry k of masks, embeddings, activities and ids is the same local speaker throughout.
DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, std::vector<float>& buffer, std::int64_t chunkSize,
    double chunkOffset) {
  namespace pipeline = diarizer_pipeline;
  const auto chunkStart = Clock::now();
  if (buffer.size() != static_cast<std::size_t>(chunkSize)) {
    buffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
  }
  // Clears what the previous chunk left; a short chunk would otherwise be followed by old audio
  // instead of silence.
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min(chunk.size(), buffer.size()), buffer.begin());
  ChunkResult result;
  // A burst of NaN or infinity would make both models answer NaN for the whole chunk, and the
  // chunk would silently yield nothing: the burst counts as silence instead.
  result.nonFiniteSamples = silenceNonFiniteSamples(buffer);
  const std::span<const float> window(buffer);

  const auto segmentation =
      segmentationProcessor_.getSegments(window, *models_->segmentationModel, kModelWindow);
  result.timings.segmentation = secondsSince(chunkStart);
  // Only the first entry of the result is used, and front() below needs it to exist.
  if (segmentation.segments.empty() || segmentation.segments.front().empty()) {
    throw DiarizerError::processingFailed("Segmentation produced no frames");
  }
  const auto& frames = segmentation.segments.front();

  const auto embeddingStart = Clock::now();
  // Availability looks at the models alone, while setEmbeddingExtractor can have stored a null
  // pointer.
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();
  const auto masks = pipeline::overlapFreeMasks(frames);
  const auto embeddings =
      embeddingExtractor_->getEmbeddings(window, masks, config_.minActiveFramesCount);
  result.timings.embedding = secondsSince(embeddingStart);

  const auto clusteringStart = Clock::now();
  // Activities count overlapped frames too, unlike the masks, which leave them out so that an
  // embedding comes from frames with little overlap.
  const auto activities = pipeline::speakerActivities(frames);
  // An id left empty marks a speaker that was too quiet, had an invalid embedding or got no match;
  // createTimedSegments drops it. An activity exactly equal to the minimum fails the strict test
  // below and so also ends without an id.
  std::vector<std::string> ids(activities.size());
  for (std::size_t k = 0; k < activities.size() && k < embeddings.size(); ++k) {
    if (activities[k] > config_.minActiveFramesCount &&
        AudioValidation::validateEmbedding(embeddings[k])) {
      const float speechDuration = activities[k] * static_cast<float>(pipeline::frameStep);
      if (auto speaker = speakerManager_.assignSpeaker(embeddings[k], speechDuration)) {
        ids[k] = speaker->id();
      }
    }
  }
  result.timings.clustering = secondsSince(clusteringStart);

  // The grid starts at the chunk's offset, so segment times refer to the recording and not to the
  // chunk.
  const SlidingWindow grid{chunkOffset, pipeline::frameDuration, pipeline::frameStep};
  result.segments = pipeline::createTimedSegments(frames, grid, activities, ids, embeddings,
                                                  config_.minActiveFramesCount,
                                                  config_.minSpeechDuration);
  return result;
}

}  // namespace tessaphon
