/*
 * Cuts a recording into fixed-length windows, sends them to the segmentation model in batches and
 * decodes the returned scores into log-probabilities and speaker weights. Control stays in one
 * loop: choose the next window starts, fill a pooled tensor, predict, check the output's shape,
 * then decode window by window. Windows are built in ascending order because each one may reuse
 * samples left by the previous one. Decoding gives a softmax per frame, which a class-to-speaker
 * matrix turns into one weight per local speaker. Counters gathered on the way feed only log lines
 * and leave the returned output unchanged.
 */
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/net/HttpSession.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineProfileLog.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {

namespace {

using Clock = std::chrono::steady_clock;
// Warmup and the real batches both feed the model under this feature name, so it has to match the
// model's input.
constexpr const char* kInputName = "audio";

// Cancellation is cooperative: the request is seen only where this is called, so a prediction
// already under way runs to its end first.
void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw net::CancellationError();
}

// The double-based duration keeps fractions of a millisecond, which the per-window figures print
// with four decimals.
double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Formats a shape or a set of counts for messages: {2, 589, 7} becomes "[2, 589, 7]" and an empty
// list "[]".
std::string integerList(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += text::integer(values[i]);
  }
  return out + "]";
}

// The output holding the class scores: "segments", else "log_probs", else the first array the
// result lists.
ml::MLMultiArrayPtr scoresOf(const ml::MLFeatureProvider& output) {
  for (const char* name : {"segments", "log_probs"}) {
    // A feature that exists but holds no array is passed over, so the search goes on to the next
    // name.
    if (auto value = output.featureValue(name); value && value->multiArrayValue()) {
      return value->multiArrayValue();
    }
  }
  // The names are kept in a local because the error text below lists them again when no array is
  // found.
  const auto names = output.featureNames();
  for (const auto& name : names) {
    if (auto value = output.featureValue(name); value && value->multiArrayValue()) {
      return value->multiArrayValue();
    }
  }
  std::string available = "[";
  bool first = true;
  for (const auto& name : names) {
    // The separator goes before each name but the first, so a and b give ["a", "b"] once the
    // bracket is closed in the throw.
    available += (first ? "\"" : ", \"") + name + "\"";
    first = false;
  }
  throw OfflineDiarizationError::processingFailed(
      "Segmentation model missing expected multiarray output. Available: " + available + "]");
}

// Counters that only feed the summary lines at the end of a run.
struct Diagnostics {
  std::array<std::int64_t, OfflineSegmentationProcessor::powersetClasses> classHistogram{};
  std::array<double, OfflineSegmentationProcessor::powersetClasses> classProbabilitySums{};
  std::int64_t speechFrames = 0;
  double winningSum = 0;
  // Minimum and maximum start at the opposite ends of the probability range, so the first speech
  // frame replaces both. They are printed only when speechFrames is above zero.
  double winningMin = 1.0;
  double winningMax = 0.0;
  double emptyClassOnSpeech = 0;
  // The bins are cumulative: a winning probability of 0.96 counts in the five bins from 0.5 to
  // 0.95 and in none of the higher ones.
  static constexpr std::array<double, 9> thresholds{0.5, 0.7, 0.8, 0.9, 0.95,
                                                    0.98, 0.99, 0.995, 0.999};
  std::array<std::int64_t, 9> winningBins{};
  // Counts frames by total non-empty probability, whereas speechFrames counts them by winning
  // class, so the two can differ.
  std::int64_t maskSpeechFrames = 0;
  std::int64_t windows = 0;
  Clock::duration prepare{};
  Clock::duration prediction{};
};

}  // namespace

// The position in the table is the model's class index, so the order of the entries must match the
// order of the model's output. Class 4, for example, means speakers 0 and 1 together. The table is
// built on the first call and shared afterwards.
const std::array<std::vector<int>, OfflineSegmentationProcessor::powersetClasses>&
OfflineSegmentationProcessor::powerset() {
  static const std::array<std::vector<int>, powersetClasses> table = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"),
      signposter_("com.tessaphon.diarization", "PointsOfInterest"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& audioSource,
                                                         const ml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
  const std::int64_t totalSamples = audioSource.sampleCount();
  // An empty source ends here, before any buffer is taken or the model is called.
  if (totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();

  const std::int64_t windowSamples = config.samplesPerWindow();
  const std::int64_t step = config.samplesPerStep();
  // This check must come before the conversion to an unsigned size below, where a negative count
  // would turn into a huge one.
  if (windowSamples < 1) {
    throw OfflineDiarizationError::invalidConfiguration(
        "a segmentation window must hold at least one sample, got " +
        text::integer(windowSamples));
  }
  const auto W = static_cast<std::size_t>(windowSamples);

  // One row per speaker and one column per class, with 1 where the class contains the speaker. Row
  // 0 gets ones in columns 1, 4, 5 and 7, so multiplying by the class probabilities adds up the
  // classes in which speaker 0 talks.
  std::vector<std::vector<float>> speakerMatrix(localSpeakers,
                                                std::vector<float>(powersetClasses, 0.0f));
  for (std::size_t c = 0; c < powersetClasses; ++c) {
    for (int s : powerset()[c]) speakerMatrix[static_cast<std::size_t>(s)][c] = 1.0f;
  }
  logger_.debug("Offline segmentation: chunkSize=" + text::integer(windowSamples) +
                ", stepSize=" + text::integer(step) +
                ", totalSamples=" + text::integer(totalSamples));

  // One zero window first, so that the model's first-use cost is not charged to the run.
  try {
    auto warmup = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_warmup_" + text::integer(windowSamples), {1, 1, windowSamples},
        ml::MLMultiArrayDataType::float32);
    // Filled explicitly because the pool hands back a kept buffer without clearing it.
    std::fill_n(warmup->data<float>(), W, 0.0f);
    (void)segmentationModel.prediction(
        ZeroCopyDiarizerFeatureProvider({{kInputName, ml::MLFeatureValue(warmup)}}));
  } catch (const std::exception& error) {
    // A failed warmup is only logged. The run goes on, and an error in a real prediction still
    // reaches the caller.
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") +
                  localizedDescription(error));
  }

  const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
  const float onset = config.segmentation.speechOnsetThreshold;
  SegmentationOutput output;
  output.numSpeakers = static_cast<std::int64_t>(localSpeakers);
  Diagnostics stats;
  // False from the start when no handler was given, and turned off for good once the handler
  // answers stop. Decoding and output do not depend on it.
  bool deliver = static_cast<bool>(chunkHandler);

  // The last window read, and where it started: consecutive windows overlap, so only the new
  // tail of each is read from the source.
  std::vector<float> window(W, 0.0f);
  std::optional<std::int64_t> windowStart;
  const auto populateWindow = [&](std::int64_t s) {
    // Samples can be reused only if the buffer holds the window exactly one step earlier and the
    // two overlap. The first window, or a step at least as long as the window, takes the full read
    // instead.
    if (windowStart && *windowStart == s - step && step < windowSamples) {
      const auto keep = static_cast<std::size_t>(windowSamples - step);
      // Source and destination overlap whenever the kept part is longer than the step, which
      // memmove allows and memcpy does not.
      std::memmove(window.data(), window.data() + step, keep * sizeof(float));
      // With a window of 10, a step of 4 and a start of 4, six samples are kept and the tail
      // begins at sample 10. In a recording of 12 samples two are read and the last two places are
      // zeroed.
      const std::int64_t tailOffset = s + windowSamples - step;
      // Past the end of the recording the difference is negative and clamps to 0, so nothing is
      // read and the whole tail becomes silence.
      const std::int64_t count = std::clamp<std::int64_t>(totalSamples - tailOffset, 0, step);
      if (count > 0) audioSource.copySamples(window.data() + keep, tailOffset, count);
      std::fill(window.begin() + static_cast<std::ptrdiff_t>(keep + count), window.end(), 0.0f);
    } else {
      const std::int64_t count = std::clamp<std::int64_t>(totalSamples - s, 0, windowSamples);
      if (count > 0) audioSource.copySamples(window.data(), s, count);
      std::fill(window.begin() + static_cast<std::ptrdiff_t>(count), window.end(), 0.0f);
    }
    // Recorded in both branches, since the next call decides from it whether the buffer can be
    // shifted.
    windowStart = s;
  };

  std::vector<std::int64_t> starts;
  starts.reserve(maxBatchWindows);
  std::int64_t nextStart = 0;
  std::int64_t chunkIndex = 0;
  std::vector<float> row;
  std::vector<float> probabilities(powersetClasses, 0.0f);
  checkCancellation(stop);
  // Every start inside the recording gets a window, even if most of it is padding: 25 samples with
  // a step of 10 give starts 0, 10 and 20.
  while (nextStart < totalSamples) {
    checkCancellation(stop);
    starts.clear();
    // The last batch may be smaller: 70 windows go out as 32, 32 and 6.
    while (nextStart < totalSamples && static_cast<std::int64_t>(starts.size()) < maxBatchWindows) {
      starts.push_back(nextStart);
      // A start past the last representable position ends the list.
      if (nextStart > std::numeric_limits<std::int64_t>::max() - step) {
        // Setting the position to the total ends this loop and the outer one without the addition
        // overflowing.
        nextStart = totalSamples;
      } else {
        nextStart += step;
      }
    }
    const auto batch = static_cast<std::int64_t>(starts.size());
    // The batch size is part of the key, so a short final batch gets its own buffer and does not
    // displace the full-size one. Equal batches reuse one tensor, which is overwritten in full for
    // every window.
    auto tensor = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + text::integer(batch) + "_" + text::integer(windowSamples),
        {batch, 1, windowSamples}, ml::MLMultiArrayDataType::float32);
    const auto prepareStart = Clock::now();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      populateWindow(starts[i]);
      // The first stride gives the distance between batch entries, so each window lands at the
      // start of its own entry even if the layout has padding.
      std::copy(window.begin(), window.end(),
                tensor->data<float>() + static_cast<std::int64_t>(i) * tensor->strides()[0]);
    }
    stats.prepare += Clock::now() - prepareStart;
    stats.windows += batch;

    const ZeroCopyDiarizerFeatureProvider input({{kInputName, ml::MLFeatureValue(tensor)}});
    prefetchToNeuralEngine(*tensor);
    const auto interval = signposter_.beginInterval("Segmentation Model Prediction");
    checkCancellation(stop);
    const auto predictionStart = Clock::now();
    ml::MLFeatureProviderPtr result;
    try {
      result = segmentationModel.prediction(input);
    } catch (...) {
      // The interval is closed before the model's error travels on to the caller.
      signposter_.endInterval(interval);
      throw;
    }
    stats.prediction += Clock::now() - predictionStart;
    signposter_.endInterval(interval);

    const auto scores = scoresOf(*result);
    const auto& shape = scores->shape();
    // A two-dimensional output has no batch axis and counts as one window, so it passes the batch
    // check below only when a single window was sent.
    std::int64_t outBatch = 1, frames = 0, classes = 0;
    if (shape.size() == 3) {
      outBatch = shape[0];
      frames = shape[1];
      classes = shape[2];
    } else if (shape.size() == 2) {
      frames = shape[0];
      classes = shape[1];
    } else {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                      integerList(shape));
    }
    // Every entry must belong to a window sent: reading more entries than windows would run
    // past the start list, and fewer would silently drop windows.
    if (outBatch != batch) {
      throw OfflineDiarizationError::processingFailed(
          "Segmentation model returned " + text::integer(outBatch) + " outputs for " +
          text::integer(batch) + " windows");
    }
    // The decoding loop computes flat positions from these three sizes, so the element count has
    // to agree with them before anything is read.
    if (scores->count() != outBatch * frames * classes) {
      throw OfflineDiarizationError::processingFailed(
          "Segmentation output holds " + text::integer(scores->count()) +
          " values, not the " + text::integer(outBatch * frames * classes) + " of its shape " +
          integerList(shape));
    }
    // Extra classes are reported but do not stop the run. They stay in the log-probabilities and
    // in the normaliser, yet add nothing to the speaker weights.
    if (classes > static_cast<std::int64_t>(powersetClasses)) {
      logger_.error("Segmentation model returned " + text::integer(classes) +
                    " classes but only " + text::integer(powersetClasses) +
                    " powerset entries available");
    }
    // Raw pointer access works only for contiguous floats, where flat index and memory position
    // agree. Other layouts or types go through valueAt, one element at a time.
    const bool direct = scores->dataType() == ml::MLMultiArrayDataType::float32 && scores->isDense();
    const float* values = direct ? scores->data<float>() : nullptr;
    // The model decides how many frames it returns, so the duration is derived from that: a 10
    // second window with 500 frames gives 0.02 seconds per frame.
    const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
    output.frameDuration = frameDuration;
    output.numFrames = frames;
    const auto usable = static_cast<std::size_t>(
        std::min<std::int64_t>(classes, static_cast<std::int64_t>(powersetClasses)));
    row.resize(static_cast<std::size_t>(classes));

    for (std::int64_t b = 0; b < outBatch; ++b) {
      // Window starts are in samples, and dividing by the sample rate gives the offset in seconds
      // from the start of the recording.
      const double offset = static_cast<double>(starts[static_cast<std::size_t>(b)]) / sampleRate;
      output.chunkOffsets.push_back(offset);
      FrameMatrix logProbs(static_cast<std::size_t>(frames), static_cast<std::size_t>(classes));
      FrameMatrix weights(static_cast<std::size_t>(frames), localSpeakers);
      std::array<std::int64_t, localSpeakers> speakerFrames{};
      for (std::int64_t f = 0; f < frames; ++f) {
        // Flat position of the frame's first class. For window 1, frame 2, with 100 frames and 7
        // classes, it is (100 + 2) * 7 = 714.
        const std::int64_t base = (b * frames + f) * classes;
        for (std::int64_t k = 0; k < classes; ++k) {
          row[static_cast<std::size_t>(k)] =
              direct ? values[base + k] : static_cast<float>(scores->valueAt(base + k));
        }
        std::size_t winner = 0;
        float best = -std::numeric_limits<float>::max();
        for (std::size_t k = 0; k < row.size(); ++k) {
          // Strictly greater, so the first of equal scores wins. A NaN never compares greater, and
          // a row with no usable score leaves class 0, the empty one, as winner.
          if (row[k] > best) {
            best = row[k];
            winner = k;
          }
        }
        // Subtracting this from each score makes the exponentials of the row add up to 1. Scores
        // that are already log-probabilities have a normaliser near 0 and hardly change.
        const float normaliser = VDSPOperations::logSumExp(row);
        auto logRow = logProbs[static_cast<std::size_t>(f)];
        // The vector keeps its full table length because the matrix product requires it. Classes
        // the model does not return stay at 0 and add nothing to any speaker.
        std::fill(probabilities.begin(), probabilities.end(), 0.0f);
        for (std::size_t k = 0; k < row.size(); ++k) {
          logRow[k] = row[k] - normaliser;
          if (k < powersetClasses) probabilities[k] = std::exp(logRow[k]);
        }
        // A speaker's weight is the summed probability of the classes containing that speaker: 0.5
        // for class 1 and 0.3 for class 4 give speaker 0 a weight of 0.8 and speaker 1 a weight of
        // 0.3.
        const auto active = VDSPOperations::matrixVectorMultiply(speakerMatrix, probabilities);
        auto weightRow = weights[static_cast<std::size_t>(f)];
        for (std::size_t s = 0; s < localSpeakers; ++s) {
          float w = active[s];
          if (w <= 0) w = 0;
          // Rounding in the softmax and the sum can carry a weight slightly above 1.
          if (w > 1) w = 1;
          weightRow[s] = w;
          // Only the first window is counted, for the debug line written after its frames.
          if (chunkIndex == 0 && w >= onset) ++speakerFrames[s];
        }

        // A winner beyond the table has no histogram slot, so such a frame is also absent from the
        // histogram's total.
        if (winner < powersetClasses) ++stats.classHistogram[winner];
        for (std::size_t k = 0; k < usable; ++k) stats.classProbabilitySums[k] += probabilities[k];
        // Winners past the table are counted under the last class, which keeps the lookup in
        // range.
        const std::size_t w = std::min<std::size_t>(7, winner);
        if (!powerset()[w].empty()) {
          const double pw = probabilities[w];
          ++stats.speechFrames;
          stats.winningSum += pw;
          stats.winningMin = std::min(stats.winningMin, pw);
          stats.winningMax = std::max(stats.winningMax, pw);
          stats.emptyClassOnSpeech += probabilities[0];
          for (std::size_t t = 0; t < Diagnostics::thresholds.size(); ++t) {
            if (pw >= Diagnostics::thresholds[t]) ++stats.winningBins[t];
          }
        }
        // Everything that is not the empty class counts as speech here, so two speakers at 0.3
        // each reach 0.6 together even if neither would pass the onset alone.
        const float speech = std::min(std::max(1.0f - probabilities[0], 0.0f), 1.0f);
        if (speech >= onset) ++stats.maskSpeechFrames;
      }

      if (deliver) {
        // The handler has to run before the matrices are moved into the output below, since a
        // moved-from matrix no longer holds the window's values.
        const SegmentationChunk chunk{chunkIndex, offset, frameDuration, logProbs, weights};
        if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) deliver = false;
      }
      output.logProbs.push_back(std::move(logProbs));
      output.speakerWeights.push_back(std::move(weights));
      if (chunkIndex == 0) {
        logger_.debug("Chunk 0 speaker frame counts: " +
                      integerList({speakerFrames[0], speakerFrames[1], speakerFrames[2]}));
      }
      ++chunkIndex;
    }
    // Checked again after decoding, so a request made during the last batch still ends in a
    // cancellation error and not in a finished result.
    checkCancellation(stop);
  }
  output.numChunks = chunkIndex;

  std::int64_t totalFrames = 0;
  for (auto count : stats.classHistogram) totalFrames += count;
  if (totalFrames > 0) {
    const double total = static_cast<double>(totalFrames);
    logger_.debug("Segmentation histogram: speechFrames=" +
                  text::integer(totalFrames - stats.classHistogram[0]) +
                  " totalFrames=" + text::integer(totalFrames) + " speechRatio=" +
                  text::fixed(static_cast<double>(totalFrames - stats.classHistogram[0]) / total, 3) +
                  " avgNonSpeechProb=" + text::fixed(stats.classProbabilitySums[0] / total, 3));
  }
  // The grid counts frames of windows, not of the recording: audio covered by two overlapping
  // windows is counted twice, in the frames and in the seconds derived from them.
  const std::int64_t gridFrames = output.numChunks * output.numFrames;
  if (gridFrames > 0) {
    logger_.debug("Segmentation mask speech frames = " + text::integer(stats.maskSpeechFrames) +
                  " / " + text::integer(gridFrames) + " (ratio=" +
                  text::fixed(static_cast<double>(stats.maskSpeechFrames) /
                                  static_cast<double>(gridFrames), 3) +
                  ", speechSeconds\u2248" +
                  text::fixed(static_cast<double>(stats.maskSpeechFrames) * output.frameDuration, 1) +
                  "s)");
  }
  // The averages below divide by this count, so a recording without a speech frame skips them.
  if (stats.speechFrames > 0) {
    const double n = static_cast<double>(stats.speechFrames);
    logger_.debug("Winning speaker probability stats: count=" + text::integer(stats.speechFrames) +
                  ", avg=" + text::fixed(stats.winningSum / n, 3) +
                  ", min=" + text::fixed(stats.winningMin, 3) +
                  ", max=" + text::fixed(stats.winningMax, 3));
    std::string bins;
    for (std::size_t t = 0; t < Diagnostics::thresholds.size(); ++t) {
      if (t) bins += ", ";
      bins += "\u2265" + text::fixed(Diagnostics::thresholds[t], 3) + ":" +
              text::integer(stats.winningBins[t]);
    }
    logger_.debug("Winning probability distribution " + bins);
    logger_.debug("Empty-class probability on speech frames: avg=" +
                  text::fixed(stats.emptyClassOnSpeech / n, 3));
  }
  if (stats.windows > 0) {
    const double windows = static_cast<double>(stats.windows);
    const double prepareMs = milliseconds(stats.prepare);
    const double predictionMs = milliseconds(stats.prediction);
    // Batches are timed as a whole, so the per-window figures are averages over all windows and
    // not single measurements.
    const std::string line = "Segmentation timings: windows=" + text::integer(stats.windows) +
                             " prepareTotal=" + text::fixed(prepareMs, 2) + "ms (perWindow=" +
                             text::fixed(prepareMs / windows, 4) + "ms) predictionTotal=" +
                             text::fixed(predictionMs, 2) + "ms (perWindow=" +
                             text::fixed(predictionMs / windows, 4) + "ms)";
    logger_.debug(line);
    emitOfflineProfileLog(line);
  }
  return output;
}

}  // namespace tessaphon
