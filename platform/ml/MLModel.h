#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace tessaphon::ml {

// Which processors a model may use. Every unit runs on the CPU here; the choice is recorded and
// sets how many threads a session may take.
enum class MLComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };
const char* computeUnitsName(MLComputeUnits units);

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // Threads of one prediction; 0 picks a small count from the compute units.
  int intraOpThreads = 0;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::multiArray;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  std::vector<std::int64_t> shape;  // -1 for a symbolic size
};

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  std::vector<std::string> inputOrder;   // as the model declares them
  std::vector<std::string> outputOrder;
};

// Options of one prediction. An output whose name has a backing is written into that array
// (same shape and type as the model's output), and the result hands back that very array.
struct MLPredictionOptions {
  std::unordered_map<std::string, MLMultiArrayPtr> outputBackings;
};

// The outputs of one prediction, refilled in place by MLModel::prediction(input, options, result)
// so that a caller predicting again and again keeps one object: once the result has seen the
// model, a prediction whose outputs all have backings allocates nothing.
class MLPredictionResult final : public MLFeatureProvider {
 public:
  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

 private:
  friend class MLModel;
  struct Slot {
    std::string name;
    MLFeatureValue value;
    bool present = false;
  };
  const void* model_ = nullptr;  // whose outputs the slots follow
  std::vector<Slot> slots_;
};

// Error domain and codes of the model runtime's errors (PlatformError).
namespace MLModelError {
inline constexpr const char* domain = "MLModelErrorDomain";
inline constexpr std::int64_t generic = 0;
inline constexpr std::int64_t featureType = 1;
inline constexpr std::int64_t io = 3;
inline constexpr std::int64_t predictionFailed = 5;
}  // namespace MLModelError

// A loaded compiled model: the folder "X.mlmodelc" holding the network as model.onnx.
// Predictions may run concurrently on one model.
class MLModel {
 public:
  // Throws PlatformError when the folder or its network cannot be loaded.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration& configuration = {});
  // Loads a network file directly (tools and tests).
  static std::shared_ptr<MLModel> loadNetwork(const std::filesystem::path& onnxFile,
                                              const MLModelConfiguration& configuration = {});
  ~MLModel();

  const MLModelDescription& modelDescription() const;
  const MLModelConfiguration& configuration() const;
  const std::filesystem::path& path() const;

  // Runs the model on the inputs. Throws PlatformError on a missing input, a wrong shape or type,
  // a backing that does not fit its output, or any failure of the runtime.
  MLFeatureProviderPtr prediction(const MLFeatureProvider& input,
                                  const MLPredictionOptions& options = {}) const;
  // The same, writing the outputs into `result` (replacing what it held) instead of a new
  // provider. Outputs without a backing are still new arrays made by the runtime.
  void prediction(const MLFeatureProvider& input, const MLPredictionOptions& options,
                  MLPredictionResult& result) const;
  // The same on another thread; the inputs and backings must stay untouched until it finishes.
  std::future<MLFeatureProviderPtr> predictionAsync(MLFeatureProviderPtr input,
                                                    MLPredictionOptions options = {}) const;
  // One prediction per input, in order.
  std::vector<MLFeatureProviderPtr> predictions(const MLBatchProvider& inputs,
                                                const MLPredictionOptions& options = {}) const;

  struct Impl;

 private:
  explicit MLModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using MLModelPtr = std::shared_ptr<MLModel>;

}  // namespace tessaphon::ml
