#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaphon {

// A model repository on the hub. The raw value is its hub id ("Kelvarro/<name>"); the two
// end-of-utterance cases share one hub repository and differ only in the sub-folder they read.
// Used like an enumeration: `Repo::vad`, `switch (repo)`, `repo.folderName()`.
class Repo {
 public:
  enum Value { vad, parakeet, parakeetV2, parakeetEou160, parakeetEou320, diarizer, kokoro };

  constexpr Repo(Value value) : value_(value) {}  // NOLINT: implicit, as an enumeration case
  constexpr operator Value() const { return value_; }

  // Every case, in declaration order.
  static const std::array<Repo, 7>& allCases();
  // The case whose raw value is exactly `rawValue` (case-sensitive), otherwise none.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  // The raw value without the leading "Kelvarro/".
  std::string name() const;
  // The folder inside the hub repository that holds this case's files, if any.
  std::optional<std::string> subPath() const;
  // The hub repository to list and download from.
  std::string remotePath() const;
  // The folder below the model cache root that holds this case's files.
  std::string folderName() const;

 private:
  Value value_;
};

// The names of the compiled model folders ("<model>.mlmodelc") and side files each model family
// needs. `requiredModels()` lists what must exist in a family's cache folder before its models
// can be loaded; the loader fetches the repository when any entry is missing.
namespace ModelNames {

namespace ASR {
inline constexpr const char* preprocessor = "Preprocessor";
inline constexpr const char* encoder = "Encoder";
inline constexpr const char* decoder = "Decoder";
inline constexpr const char* joint = "JointDecision";
inline constexpr const char* preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* encoderFile = "Encoder.mlmodelc";
inline constexpr const char* decoderFile = "Decoder.mlmodelc";
inline constexpr const char* jointFile = "JointDecision.mlmodelc";
inline constexpr const char* vocabularyFile = "parakeet_vocab.json";
// The four compiled models; the vocabulary is not part of the set.
const std::set<std::string>& requiredModels();
// The vocabulary file name, the same for every repository.
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace Diarizer {
inline constexpr const char* segmentation = "pyannote_segmentation";
inline constexpr const char* embedding = "wespeaker_v2";
inline constexpr const char* segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr const char* embeddingFile = "wespeaker_v2.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr const char* segmentation = "Segmentation";
inline constexpr const char* fbank = "FBank";
inline constexpr const char* embedding = "Embedding";
inline constexpr const char* pldaRho = "PldaRho";
inline constexpr const char* segmentationFile = "Segmentation.mlmodelc";
inline constexpr const char* fbankFile = "FBank.mlmodelc";
inline constexpr const char* embeddingFile = "Embedding.mlmodelc";
inline constexpr const char* pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr const char* segmentationPath = segmentationFile;
inline constexpr const char* fbankPath = fbankFile;
inline constexpr const char* embeddingPath = embeddingFile;
inline constexpr const char* pldaRhoPath = pldaRhoFile;
const std::set<std::string>& requiredModels();
}  // namespace OfflineDiarizer

namespace VAD {
inline constexpr const char* sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr const char* sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::set<std::string>& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr const char* encoder = "streaming_encoder";
inline constexpr const char* decoder = "decoder";
inline constexpr const char* joint = "joint_decision";
inline constexpr const char* vocab = "vocab.json";
inline constexpr const char* encoderFile = "streaming_encoder.mlmodelc";
inline constexpr const char* decoderFile = "decoder.mlmodelc";
inline constexpr const char* jointFile = "joint_decision.mlmodelc";
// The three compiled models and, unlike the batch recogniser, the vocabulary.
const std::set<std::string>& requiredModels();
}  // namespace ParakeetEOU

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
inline constexpr std::array<Variant, 2> allVariants{Variant::fiveSecond, Variant::fifteenSecond};
const char* fileName(Variant variant);
int maxDurationSeconds(Variant variant);
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
std::string bundle(Variant variant);
inline constexpr const char* defaultBundle = "kokoro_21_15s.mlmodelc";
// Built from every variant on each call.
std::set<std::string> requiredModels();
}  // namespace TTS

// The required set of a repository; for `diarizer` the variant "offline" (exactly) selects the
// offline diarizer's set, anything else the online one. Other repositories ignore the variant.
std::set<std::string> getRequiredModelNames(Repo repo,
                                            const std::optional<std::string>& variant = {});

}  // namespace ModelNames

}  // namespace tessaphon

template <>
struct std::hash<tessaphon::Repo> {
  std::size_t operator()(tessaphon::Repo repo) const noexcept {
    return std::hash<std::string_view>()(repo.rawValue());
  }
};
