/*
 * Runs a voice activity model over 16 kHz samples in chunks of 4096 and returns a probability with
 * the state that follows. File and buffer input is converted first, then processAudioSamples()
 * cuts it up and chains the states through processChunk(). That step takes the mutex, brings the
 * chunk to its exact length and calls processUnifiedModel(), which fills pooled tensors, predicts
 * and copies the outputs out. Recurrent state travels by value through arguments and results,
 * while the mutex guards the scratch chunk and the pooled tensors.
 */
#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "speech/Shared/ApplicationSupport.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/NonFiniteSamples.h"

namespace tessaphon {

namespace {

using Clock = std::chrono::steady_clock;
using ml::MLMultiArrayDataType;

// The input tensor holds the context first and the chunk after it: positions 0 to 63 carry the end
// of the preceding audio, 64 to 4159 the chunk itself.
constexpr std::int64_t kAudioInputLength = VadState::contextLength + VadManager::chunkSize;  // 4160

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The output of one of the names, or else of the first output whose name contains one of them
// in any letter case: converted models do not always keep the exact output names.
ml::MLMultiArrayPtr featureValue(const ml::MLFeatureProvider& provider,
                                 std::initializer_list<std::string_view> candidates) {
  // Exact names are tried for the whole candidate list before any looser match, so a similarly
  // named output cannot win over the right one.
  for (auto candidate : candidates) {
    auto value = provider.featureValue(std::string(candidate));
    if (value && value->type() == ml::MLFeatureType::multiArray && value->multiArrayValue()) {
      return value->multiArrayValue();
    }
  }
  const auto names = provider.featureNames();
  for (auto candidate : candidates) {
    const std::string wanted = lowercased(candidate);
    auto match = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return lowercased(name).find(wanted) != std::string::npos;
    });
    // Just the first name containing the candidate is considered. If that output is not a usable
    // tensor, the search moves on to the next candidate, and null is returned when none is left.
    if (match == names.end()) continue;
    auto value = provider.featureValue(*match);
    if (value && value->type() == ml::MLFeatureType::multiArray && value->multiArrayValue()) {
      return value->multiArrayValue();
    }
  }
  return nullptr;
}

// The first `count` floats of an output. An output of another element type or fewer elements
// would otherwise be read past its end.
void readFloats(const ml::MLMultiArray& output, const char* name, std::int64_t count, float* out) {
  // Type and length are checked before the copy because memcpy below trusts both. More elements
  // than `count` are accepted, and the surplus is ignored.
  if (output.dataType() != MLMultiArrayDataType::float32 || output.count() < count) {
    throw VadError::modelProcessingFailed(std::string("Output ") + name + " holds " +
                                          text::integer(output.count()) + " " +
                                          ml::dataTypeName(output.dataType()) +
                                          " values, expected " + text::integer(count) + " float32");
  }
  // A dense tensor can be copied as one block; otherwise the values are fetched one at a time
  // through valueAt().
  if (output.isDense()) {
    std::memcpy(out, output.dataPointer(), static_cast<std::size_t>(count) * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(output.valueAt(i));
  }
}

// Clamps to the vector's real size, so a state shorter than expected yields a shorter span instead
// of a read past the end. The span borrows from `values`, which must outlive it.
std::span<const float> firstAtMost(const std::vector<float>& values, std::size_t count) {
  return std::span<const float>(values).first(std::min(values.size(), count));
}

}  // namespace

VadManager::VadManager(VadConfig config) : logger_("VadManager"), config_(config) {
  loadTimed(std::nullopt);
}

VadManager::VadManager(VadConfig config, std::filesystem::path modelDirectory)
    : logger_("VadManager"), config_(config) {
  loadTimed(std::move(modelDirectory));
}

VadManager::VadManager(VadConfig config, ml::MLModelPtr vadModel)
    : logger_("VadManager"), config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

// Called from the loading constructors. If loading throws, the exception leaves the constructor
// and the timing line is not logged.
void VadManager::loadTimed(const std::optional<std::filesystem::path>& baseDirectory) {
  const auto start = Clock::now();
  loadUnifiedModel(baseDirectory);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  logger_.info("VAD system initialized in " + text::fixed(elapsed.count(), 2) + "s");
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory) {
  const std::filesystem::path base = baseDirectory ? *baseDirectory : getDefaultBaseDirectory();
  const std::filesystem::path modelsDirectory = base / "Models";
  const auto& required = ModelNames::VAD::requiredModels();
  const std::vector<std::string> names(required.begin(), required.end());
  auto models = DownloadUtils::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits,
                                          std::nullopt);
  auto found = models.find(ModelNames::VAD::sileroVadFile);
  // An entry with a null model counts as missing too, so a manager that loads its own model never
  // finishes construction without one.
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

std::filesystem::path VadManager::getDefaultBaseDirectory() {
  return applicationSupportDirectory() / "Tessaphon";
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& fileUrl) {
  // The converted samples must stay in this local until the loop returns, because
  // processAudioSamples() receives a span that merely borrows them.
  const std::vector<float> samples = audioConverter_.resampleAudioFile(fileUrl);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const audio::PcmBuffer& buffer) {
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  if (samples.empty()) return results;
  // Rounds the chunk count up: 10000 samples give (10000 + 4095) / 4096 = 3 results, from offsets
  // 0, 4096 and 8192, the last chunk having 1808 samples.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  VadState state = VadState::initial();
  for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
    const std::size_t length = std::min<std::size_t>(chunkSize, samples.size() - offset);
    VadResult result = processChunk(samples.subspan(offset, length), state);
    // Must come before the move below, which may empty the result's vectors. The state is local to
    // this call, so chunk steps of other callers that run in between do not disturb it.
    state = result.outputState;
    results.push_back(std::move(result));
  }
  return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk,
                                   const std::optional<VadState>& inputState) {
  // Held until the model's outputs have been copied out, since `normalised` may point into
  // paddedChunk_ and the input tensors are reused by the next step.
  std::lock_guard lock(mutex_);
  if (!vadModel_) throw VadError::notInitialized();
  const VadState state = inputState ? *inputState : VadState::initial();
  // Started after the lock is obtained, so the reported time leaves out waiting for another
  // caller's chunk.
  const auto start = Clock::now();

  // The model takes exactly one chunk. A short one (the end of a recording) is held at its last
  // value rather than at zero, so the padding does not look like a sudden silence.
  std::span<const float> normalised = chunk;
  const std::size_t kept = std::min<std::size_t>(chunk.size(), chunkSize);
  // Counts within the samples that will be used; a NaN beyond the first 4096 causes neither a
  // warning nor a copy.
  const std::size_t nonFinite = countNonFiniteSamples(chunk.first(kept));
  // A finite chunk of exactly 4096 samples is used in place, without a copy.
  if (chunk.size() != chunkSize || nonFinite > 0) {
    // The whole buffer is first filled with the last value, then the real samples are laid over
    // its start. With 1808 samples ending in 0.02, positions 1808 to 4095 hold 0.02. If the last
    // sample is NaN the padding is NaN as well, which is why the non-finite pass has to come after
    // both steps.
    paddedChunk_.assign(chunkSize, chunk.empty() ? 0.0f : chunk.back());
    std::copy_n(chunk.begin(), kept, paddedChunk_.begin());
    // NaN or infinite samples would reach the model, and the next chunk through the context.
    silenceNonFiniteSamples(paddedChunk_);
    normalised = paddedChunk_;
  }
  // The flag travels in the returned state, so once a chain has warned, its later chunks stay
  // quiet as long as the caller passes that state on.
  const bool reported = state.nonFiniteReported || nonFinite > 0;
  if (nonFinite > 0 && !state.nonFiniteReported) {
    warnNonFiniteSamples(logger_, nonFinite, "stream or recording");
  }
  // Taken from the normalised chunk, so it holds the samples the model saw, padding included. It
  // is a copy because paddedChunk_ is overwritten by later steps.
  std::vector<float> nextContext(normalised.end() - VadState::contextLength, normalised.end());

  ModelOutput output = processUnifiedModel(normalised, state, *vadModel_);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  // The threshold is inclusive: a probability equal to defaultThreshold counts as speech.
  return VadResult{output.probability, output.probability >= config_.defaultThreshold,
                   elapsed.count(),
                   VadState{std::move(output.hiddenState), std::move(output.cellState),
                            std::move(nextContext), reported}};
}

VadManager::ModelOutput VadManager::processUnifiedModel(std::span<const float> chunk,
                                                        const VadState& inputState,
                                                        const ml::MLModel& model) {
  try {
    // The three buffers are requested under different names, so audio, hidden state and cell state
    // do not share a tensor.
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, kAudioInputLength},
                                                  MLMultiArrayDataType::float32);
    auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength},
                                                   MLMultiArrayDataType::float32);
    auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength},
                                                 MLMultiArrayDataType::float32);
    // The pool hands back the same tensors every chunk, still holding the last chunk's values.
    for (const auto* array : {audio.get(), hidden.get(), cell.get()}) {
      std::fill_n(array->data<float>(), array->count(), 0.0f);
    }
    // The context goes to offset 0 and the chunk directly behind it, at contextLength. If the
    // context is shorter than that, the gap before the chunk keeps the zeros written above.
    memoryOptimizer_.optimizedCopy(firstAtMost(inputState.context, VadState::contextLength), *audio,
                                   0);
    memoryOptimizer_.optimizedCopy(chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)),
                                   *audio, VadState::contextLength);
    memoryOptimizer_.optimizedCopy(firstAtMost(inputState.hiddenState, VadState::stateLength),
                                   *hidden, 0);
    memoryOptimizer_.optimizedCopy(firstAtMost(inputState.cellState, VadState::stateLength), *cell,
                                   0);

    // The names here must equal the model's input names; unlike the outputs, they get no looser
    // matching.
    const ml::MLDictionaryFeatureProvider input({{"audio_input", ml::MLFeatureValue(audio)},
                                                 {"hidden_state", ml::MLFeatureValue(hidden)},
                                                 {"cell_state", ml::MLFeatureValue(cell)}});
    const auto prediction = model.prediction(input);

    auto probabilityOutput = featureValue(*prediction, {"vad_output"});
    if (!probabilityOutput) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    auto hiddenOutput = featureValue(*prediction, {"new_hidden_state"});
    if (!hiddenOutput) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    auto cellOutput = featureValue(*prediction, {"new_cell_state"});
    if (!cellOutput) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }

    // The outputs are copied into vectors owned by the result, so the returned state does not
    // depend on the prediction's tensors.
    ModelOutput output{0.0f, std::vector<float>(VadState::stateLength),
                       std::vector<float>(VadState::stateLength)};
    readFloats(*probabilityOutput, "vad_output", 1, &output.probability);
    readFloats(*hiddenOutput, "new_hidden_state", VadState::stateLength, output.hiddenState.data());
    readFloats(*cellOutput, "new_cell_state", VadState::stateLength, output.cellState.data());
    return output;
  } catch (const std::exception& error) {
    // Standard exceptions from the pool, the prediction or the output checks leave here as
    // modelProcessingFailed with their description, so callers of a chunk step have a single error
    // kind to handle for a failed model run.
    const std::string description = localizedDescription(error);
    logger_.error("Model processing failed: " + description);
    throw VadError::modelProcessingFailed(description);
  }
}

}  // namespace tessaphon
