/*
 * Loads ONNX networks into runtime sessions and runs predictions on them. Loading reads the names,
 * types and shapes of the inputs and outputs once and keeps them in Impl, in the session's own
 * order. Predictions go through runPrediction, which checks and binds the inputs and backings,
 * calls the runtime and passes the outputs to a callback. One form collects them in a dictionary,
 * another in a reusable result, and the asynchronous and batch calls build on the first. Load
 * failures, mismatched features and failed runs are thrown as PlatformError in the model error
 * domain.
 */
#include "platform/ml/MLModel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "platform/base/PlatformError.h"
#include "platform/ml/OrtSupport.h"

namespace tessaphon::ml {

const char* computeUnitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "all";
}

namespace {

PlatformError modelError(std::int64_t code, std::string message) {
  return PlatformError(MLModelError::domain, code, std::move(message));
}

// A free dimension prints as a question mark: {1, -1, 80} gives "(1 x ? x 80)", and an empty shape
// gives "()".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += " x ";
    out += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return out + ")";
}

// A negative declared size accepts any length, but the number of dimensions must agree: {1, -1,
// 80} takes {1, 300, 80} and refuses {300, 80}.
bool shapeFits(const std::vector<std::int64_t>& declared, const std::vector<std::int64_t>& actual) {
  if (declared.size() != actual.size()) return false;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (declared[i] >= 0 && declared[i] != actual[i]) return false;
  }
  return true;
}

int threadsFor(const MLModelConfiguration& configuration) {
  if (configuration.intraOpThreads > 0) return configuration.intraOpThreads;
  // hardware_concurrency() may return 0 when the count is unknown, and max makes that 1. With 8
  // cores cpuOnly gets 2 threads and the other settings 4; with one core they all get 1.
  const int cores = std::max(1u, std::thread::hardware_concurrency());
  // Several models run at once (recogniser, voice activity, diarizer): none takes every core.
  const int wanted = configuration.computeUnits == MLComputeUnits::cpuOnly ? 2 : 4;
  return std::min(wanted, cores);
}

MLFeatureDescription describe(const std::string& name, const Ort::TypeInfo& info) {
  MLFeatureDescription d;
  d.name = name;
  // Sequences, maps and other non-tensors have no tensor shape to ask for, so they are marked
  // invalid and the remaining fields stay at their defaults.
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    d.type = MLFeatureType::invalid;
    return d;
  }
  auto tensor = info.GetTensorTypeAndShapeInfo();
  auto type = dataTypeFromOrt(tensor.GetElementType());
  d.type = type ? MLFeatureType::multiArray : MLFeatureType::invalid;
  // An element type without a counterpart here leaves float32 as a filler; the invalid type is
  // what marks the feature.
  d.dataType = type.value_or(MLMultiArrayDataType::float32);
  d.shape = tensor.GetShape();
  return d;
}

bool overlaps(const MLMultiArray& a, const MLMultiArray& b) {
  auto* a0 = static_cast<const unsigned char*>(a.dataPointer());
  auto* b0 = static_cast<const unsigned char*>(b.dataPointer());
  if (!a0 || !b0 || a.extentBytes() == 0 || b.extentBytes() == 0) return false;
  // The ranges are half-open, so neighbours do not count: with 40 bytes at 100 and 40 bytes at 140
  // the second test, 140 < 140, fails.
  return a0 < b0 + b.extentBytes() && b0 < a0 + a.extentBytes();
}

// A dense copy of `source` converted to `type` (the runtime takes exactly the declared type).
MLMultiArrayPtr convertedCopy(const MLMultiArray& source, MLMultiArrayDataType type) {
  auto out = MLMultiArray::make(source.shape(), type);
  for (std::int64_t i = 0; i < source.count(); ++i) out->setValue(i, source.valueAt(i));
  return out;
}

// Lets a plain number stand in for a one-element array. Free dimensions become 1, so {-1, 1}
// yields the shape {1, 1}; a declared shape such as {2} needs more elements than one number
// supplies and gives null, which the caller reports as an error.
MLMultiArrayPtr scalarArray(const MLFeatureValue& value, const MLFeatureDescription& d) {
  std::vector<std::int64_t> shape = d.shape;
  for (auto& s : shape) s = s < 0 ? 1 : s;
  auto out = MLMultiArray::make(shape, d.dataType);
  if (out->count() != 1) return nullptr;
  out->setValue(0, value.type() == MLFeatureType::int64 ? static_cast<double>(value.int64Value())
                                                        : value.doubleValue());
  return out;
}

}  // namespace

// Everything a prediction needs from loading. The pointer lists refer into inputNames, outputNames
// and the description maps of the same object, so those members must not change once the lists are
// filled, and copied lists would still point into the original.
struct MLModel::Impl {
  std::filesystem::path path;
  MLModelConfiguration configuration;
  std::unique_ptr<Ort::Session> session;
  MLModelDescription description;
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::vector<const char*> inputNamePointers;
  std::vector<const char*> outputNamePointers;
  std::vector<const MLFeatureDescription*> inputDescriptions;
  std::vector<const MLFeatureDescription*> outputDescriptions;
};

MLModel::MLModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MLModel::~MLModel() = default;

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& compiledModelFolder,
                                       const MLModelConfiguration& configuration) {
  // With an error_code the filesystem checks return false instead of throwing, so a path that
  // cannot be examined ends in the io error as well.
  std::error_code ec;
  if (!std::filesystem::is_directory(compiledModelFolder, ec)) {
    throw modelError(MLModelError::io,
                     "A compiled model folder was not found at " + compiledModelFolder.string());
  }
  const auto network = compiledModelFolder / "model.onnx";
  if (!std::filesystem::is_regular_file(network, ec)) {
    throw modelError(MLModelError::io,
                     "The compiled model folder " + compiledModelFolder.string() + " has no model.onnx");
  }
  auto model = loadNetwork(network, configuration);
  // loadNetwork stored the path of the network file. The folder's name tells models apart in
  // prediction errors, whereas the file inside is called model.onnx each time.
  model->impl_->path = compiledModelFolder;
  return model;
}

std::shared_ptr<MLModel> MLModel::loadNetwork(const std::filesystem::path& onnxFile,
                                              const MLModelConfiguration& configuration) {
  auto impl = std::make_unique<Impl>();
  impl->path = onnxFile;
  impl->configuration = configuration;
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threadsFor(configuration));
    // Operators run one after another, so a single inter-op thread will do; parallel work happens
    // inside an operator, on the intra-op threads.
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    // The app idles most of the time: threads must sleep, not spin, between predictions.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    impl->session = std::make_unique<Ort::Session>(ortEnvironment(), onnxFile.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t inputs = impl->session->GetInputCount();
    for (std::size_t i = 0; i < inputs; ++i) {
      auto name = impl->session->GetInputNameAllocated(i, allocator);
      // The name buffer is freed when name leaves the loop body, hence the copy.
      std::string n = name.get();
      auto info = impl->session->GetInputTypeInfo(i);
      impl->description.inputDescriptionsByName[n] = describe(n, info);
      impl->description.inputOrder.push_back(n);
    }
    const std::size_t outputs = impl->session->GetOutputCount();
    for (std::size_t i = 0; i < outputs; ++i) {
      auto name = impl->session->GetOutputNameAllocated(i, allocator);
      std::string n = name.get();
      auto info = impl->session->GetOutputTypeInfo(i);
      impl->description.outputDescriptionsByName[n] = describe(n, info);
      impl->description.outputOrder.push_back(n);
    }
  } catch (const Ort::Exception& e) {
    throw modelError(MLModelError::io,
                     "Failed to load the model at " + onnxFile.string() + ": " + e.what());
  }
  impl->inputNames = impl->description.inputOrder;
  impl->outputNames = impl->description.outputOrder;
  // Pointers are gathered only after both name vectors are complete. Had they been taken while
  // names were still being appended, a reallocation could have moved the strings and left the
  // pointers dangling.
  for (const auto& n : impl->inputNames) {
    impl->inputNamePointers.push_back(n.c_str());
    impl->inputDescriptions.push_back(&impl->description.inputDescriptionsByName.at(n));
  }
  for (const auto& n : impl->outputNames) {
    impl->outputNamePointers.push_back(n.c_str());
    impl->outputDescriptions.push_back(&impl->description.outputDescriptionsByName.at(n));
  }
  return std::shared_ptr<MLModel>(new MLModel(std::move(impl)));
}

const MLModelDescription& MLModel::modelDescription() const { return impl_->description; }
const MLModelConfiguration& MLModel::configuration() const { return impl_->configuration; }
const std::filesystem::path& MLModel::path() const { return impl_->path; }

namespace {

// Fixed-capacity list that lives on the stack for the usual handful of features.
template <typename T, std::size_t N = 16>
class SmallList {
 public:
  // Up to N entries use the inline array: with the default N, 16 features stay on the stack and 17
  // allocate the vector. The size is fixed at construction.
  explicit SmallList(std::size_t n) : size_(n) {
    if (n > N) heap_.resize(n);
  }
  T* data() { return size_ > N ? heap_.data() : inline_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

struct OwnedOutput {
  Ort::Value value{nullptr};
};

}  // namespace

namespace {

// One prediction: checks and binds the inputs and backings, runs the session, then hands every
// output to `sink(index, array)` in the model's output order (a null array for an output that
// is not a tensor). Nothing here allocates when the inputs are multi-arrays of the declared types
// and every output has a backing.
template <typename Sink>
void runPrediction(const MLModel::Impl& m, const MLFeatureProvider& input,
                   const MLPredictionOptions& options, Sink&& sink) {
  const std::size_t nIn = m.inputNames.size();
  const std::size_t nOut = m.outputNames.size();

  SmallList<const MLMultiArray*> inputArrays(nIn);
  SmallList<OrtValue*> inputValues(nIn);
  // Only raw pointers to the arrays are kept for the run, so converted ones need an owner until it
  // is over.
  std::vector<MLMultiArrayPtr> temporaries;  // converted inputs; empty in the usual case

  for (std::size_t i = 0; i < nIn; ++i) {
    const auto& name = m.inputNames[i];
    const MLFeatureDescription& d = *m.inputDescriptions[i];
    auto value = input.featureValue(name);
    if (!value || value->type() == MLFeatureType::invalid) {
      throw modelError(MLModelError::featureType,
                       "Feature " + name + " is required but not specified.");
    }
    MLMultiArrayPtr array = value->multiArrayValue();
    if (!array) {
      if (value->type() == MLFeatureType::int64 || value->type() == MLFeatureType::doubleValue) {
        array = scalarArray(*value, d);
      }
      if (!array) {
        throw modelError(MLModelError::featureType,
                         "Feature " + name + " must be a multi-array of shape " + shapeText(d.shape));
      }
      temporaries.push_back(array);
    }
    if (!shapeFits(d.shape, array->shape())) {
      throw modelError(MLModelError::featureType,
                       "MultiArray shape " + shapeText(array->shape()) + " of feature " + name +
                           " does not match the shape " + shapeText(d.shape) +
                           " specified in the model description");
    }
    if (array->dataType() != d.dataType) {
      array = convertedCopy(*array, d.dataType);
      temporaries.push_back(array);
    }
    inputArrays[i] = array.get();
    // The runtime reads an input as one contiguous block. An array with gaps between its elements
    // is therefore packed into scratch memory, which has to happen before Run.
    if (array->isDense()) {
      inputValues[i] = detail::directValue(*array);
    } else {
      inputValues[i] = detail::stagedValue(*array);
      detail::packToScratch(*array);
    }
  }

  SmallList<OrtValue*> outputValues(nOut);
  SmallList<const MLMultiArrayPtr*> backings(nOut);
  SmallList<unsigned char> staged(nOut);
  for (std::size_t o = 0; o < nOut; ++o) {
    // A null output value tells the runtime to allocate that output itself; it stays null for an
    // output without a backing.
    outputValues[o] = nullptr;
    backings[o] = nullptr;
    staged[o] = 0;
    auto it = options.outputBackings.find(m.outputNames[o]);
    if (it == options.outputBackings.end() || !it->second) continue;
    const MLMultiArray& backing = *it->second;
    const MLFeatureDescription& d = *m.outputDescriptions[o];
    if (backing.dataType() != d.dataType) {
      throw modelError(MLModelError::featureType,
                       "Output backing for " + m.outputNames[o] + " is " +
                           dataTypeName(backing.dataType()) + " but the model produces " +
                           dataTypeName(d.dataType));
    }
    if (!shapeFits(d.shape, backing.shape())) {
      throw modelError(MLModelError::featureType,
                       "Output backing shape " + shapeText(backing.shape()) + " for " +
                           m.outputNames[o] + " does not match the model's output shape " +
                           shapeText(d.shape));
    }
    // Writing straight into a backing that shares memory with an input could change that input
    // while the network still reads it, so such a backing is staged. The comparison uses the
    // arrays actually bound, after conversion.
    bool aliased = false;
    for (std::size_t i = 0; i < nIn && !aliased; ++i) aliased = overlaps(backing, *inputArrays[i]);
    backings[o] = &it->second;
    staged[o] = aliased || !backing.isDense();
    outputValues[o] = staged[o] ? detail::stagedValue(backing) : detail::directValue(backing);
  }

  const OrtApi& api = Ort::GetApi();
  OrtStatus* status =
      api.Run(m.session->operator OrtSession*(), nullptr, m.inputNamePointers.data(),
              inputValues.data(), nIn, m.outputNamePointers.data(), nOut, outputValues.data());
  if (status) {
    // The text belongs to the status, so it is copied before the status is released.
    std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    // Runtime-created outputs of a failed run are not handed out.
    for (std::size_t o = 0; o < nOut; ++o) {
      if (!backings[o] && outputValues[o]) api.ReleaseValue(outputValues[o]);
    }
    throw modelError(MLModelError::predictionFailed,
                     "Prediction failed for " + m.path.filename().string() + ": " + message);
  }

  // Runtime-created outputs are owned from here on, so none leaks when a later one is refused.
  std::size_t next = 0;
  try {
    for (; next < nOut; ++next) {
      const std::size_t o = next;
      if (backings[o]) {
        // Results produced in scratch must reach the backing before the sink sees it.
        if (staged[o]) detail::unpackFromScratch(**backings[o]);
        sink(o, *backings[o]);
        continue;
      }
      auto owned = std::make_shared<Ort::Value>(outputValues[o]);
      // Ownership has passed to owned; clearing the slot keeps the handler from releasing the same
      // value a second time.
      outputValues[o] = nullptr;
      if (!owned->IsTensor()) {
        sink(o, MLMultiArrayPtr());
        continue;
      }
      auto info = owned->GetTensorTypeAndShapeInfo();
      auto type = dataTypeFromOrt(info.GetElementType());
      if (!type) {
        throw modelError(MLModelError::featureType, "Output " + m.outputNames[o] +
                                                        " has an element type this runtime layer "
                                                        "cannot hold");
      }
      auto shape = info.GetShape();
      void* data = owned->GetTensorMutableData<void>();
      // The array views the runtime's buffer without copying, so it must hold on to owned;
      // otherwise the memory could go when this pass of the loop ends.
      auto array = std::make_shared<MLMultiArray>(data, shape, *type, denseStrides(shape));
      array->retain(owned);
      sink(o, array);
    }
  } catch (...) {
    for (std::size_t o = next; o < nOut; ++o) {
      if (!backings[o] && outputValues[o]) api.ReleaseValue(outputValues[o]);
    }
    throw;
  }
}

}  // namespace

MLFeatureProviderPtr MLModel::prediction(const MLFeatureProvider& input,
                                         const MLPredictionOptions& options) const {
  MLFeatureDictionary results;
  // A non-tensor output arrives as a null array and is left out, so looking up its name finds
  // nothing.
  runPrediction(*impl_, input, options, [&](std::size_t o, const MLMultiArrayPtr& array) {
    if (array) results.emplace(impl_->outputNames[o], MLFeatureValue(array));
  });
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(results));
}

void MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options,
                         MLPredictionResult& result) const {
  auto& slots = result.slots_;
  // A result last used with this model keeps its slots and their names, which spares the
  // allocations; a fresh one or one from another model is laid out anew.
  if (result.model_ != this || slots.size() != impl_->outputNames.size()) {
    slots.clear();
    slots.resize(impl_->outputNames.size());
    for (std::size_t o = 0; o < slots.size(); ++o) slots[o].name = impl_->outputNames[o];
    result.model_ = this;
  }
  // A failed prediction leaves no outputs behind.
  for (auto& slot : slots) {
    // Arrays held only by the result are let go here, before the inputs are read.
    slot.value = MLFeatureValue();
    slot.present = false;
  }
  runPrediction(*impl_, input, options, [&](std::size_t o, const MLMultiArrayPtr& array) {
    slots[o].present = static_cast<bool>(array);
    if (array) slots[o].value = MLFeatureValue(array);
  });
}

std::set<std::string> MLPredictionResult::featureNames() const {
  std::set<std::string> names;
  for (const auto& slot : slots_) {
    if (slot.present) names.insert(slot.name);
  }
  return names;
}

std::optional<MLFeatureValue> MLPredictionResult::featureValue(const std::string& name) const {
  for (const auto& slot : slots_) {
    if (slot.present && slot.name == name) return slot.value;
  }
  return std::nullopt;
}

std::future<MLFeatureProviderPtr> MLModel::predictionAsync(MLFeatureProviderPtr input,
                                                           MLPredictionOptions options) const {
  // The model object must outlive the task: callers hold it by shared_ptr, and the task holds
  // the inputs and options it was given.
  return std::async(std::launch::async, [this, input = std::move(input),
                                         options = std::move(options)] {
    // An exception from the prediction is stored in the future and rethrown by get(); the future's
    // destructor waits for the task to finish.
    return prediction(*input, options);
  });
}

std::vector<MLFeatureProviderPtr> MLModel::predictions(const MLBatchProvider& inputs,
                                                       const MLPredictionOptions& options) const {
  std::vector<MLFeatureProviderPtr> out;
  out.reserve(inputs.count());
  // Items run one after another in batch order; the first failure throws, and the results gathered
  // so far are discarded.
  for (std::size_t i = 0; i < inputs.count(); ++i) {
    auto features = inputs.features(i);
    if (!features) {
      throw modelError(MLModelError::featureType,
                       "Batch input " + std::to_string(i) + " has no features");
    }
    out.push_back(prediction(*features, options));
  }
  return out;
}

}  // namespace tessaphon::ml
