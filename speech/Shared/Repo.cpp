/*
 * Maps each repository case to its hub id, sub-folder and cache folder through one constant table,
 * and to the set of file names that must be present for it. The accessors read the table by enum
 * position, while remotePath() and getRequiredModelNames() branch on the case itself. A new case
 * therefore needs a table row and an entry in allCases(), and has to be considered in both
 * switches.
 */
#include "speech/Shared/Repo.h"

namespace tessaphon {
namespace {

constexpr std::string_view kOwnerPrefix = "Kelvarro/";

struct RepoRow {
  std::string_view rawValue;
  std::string_view subPath;     // empty: none
  std::string_view folderName;  // empty: the name
};

// The rows must stand in the order of Repo::Value, since row() uses the enum value as the index
// and nothing checks that they match.
constexpr std::array<RepoRow, 7> kRows{{
    {"Kelvarro/silero-vad-coreml", "", ""},
    {"Kelvarro/parakeet-tdt-0.6b-v3-coreml", "", ""},
    {"Kelvarro/parakeet-tdt-0.6b-v2-coreml", "", ""},
    {"Kelvarro/parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {"Kelvarro/parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {"Kelvarro/speaker-diarization-coreml", "", ""},
    {"Kelvarro/kokoro-82m-coreml", "", "kokoro"},
}};

const RepoRow& row(Repo repo) { return kRows[static_cast<std::size_t>(Repo::Value(repo))]; }

}  // namespace

const std::array<Repo, 7>& Repo::allCases() {
  static const std::array<Repo, 7> cases{
      vad, parakeet, parakeetV2, parakeetEou160, parakeetEou320, diarizer, kokoro};
  return cases;
}

// The match is on the whole raw value, so the shared hub id without "/160ms" or "/320ms" finds
// neither end-of-utterance case.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  for (Repo repo : allCases()) {
    if (repo.rawValue() == rawValue) return repo;
  }
  return std::nullopt;
}

std::string_view Repo::rawValue() const { return row(*this).rawValue; }

// Every raw value must begin with the prefix, as its 9 characters are cut without a check. A
// sub-folder stays in the result: parakeetEou160 gives "parakeet-realtime-eou-120m-coreml/160ms".
std::string Repo::name() const { return std::string(rawValue().substr(kOwnerPrefix.size())); }

std::optional<std::string> Repo::subPath() const {
  const auto sub = row(*this).subPath;
  if (sub.empty()) return std::nullopt;
  return std::string(sub);
}

std::string Repo::remotePath() const {
  switch (value_) {
    // name() would keep the "/160ms" or "/320ms", which is not part of the hub repository's id, so
    // these two cases return the shared id directly.
    case parakeetEou160:
    case parakeetEou320:
      return "Kelvarro/parakeet-realtime-eou-120m-coreml";
    default:
      return std::string(kOwnerPrefix) + name();
  }
}

// Both end-of-utterance cases have their own nested folder, so their equally named files do not
// overwrite each other. A case without an override, such as vad, uses its name:
// "silero-vad-coreml".
std::string Repo::folderName() const {
  const auto folder = row(*this).folderName;
  return folder.empty() ? name() : std::string(folder);
}

namespace ModelNames {

const std::set<std::string>& ASR::requiredModels() {
  static const std::set<std::string> names{preprocessorFile, encoderFile, decoderFile, jointFile};
  return names;
}

std::string ASR::vocabulary(Repo) { return vocabularyFile; }

const std::set<std::string>& Diarizer::requiredModels() {
  static const std::set<std::string> names{segmentationFile, embeddingFile};
  return names;
}

const std::set<std::string>& OfflineDiarizer::requiredModels() {
  static const std::set<std::string> names{segmentationFile, fbankFile, embeddingFile, pldaRhoFile};
  return names;
}

const std::set<std::string>& VAD::requiredModels() {
  static const std::set<std::string> names{sileroVadFile};
  return names;
}

const std::set<std::string>& ParakeetEOU::requiredModels() {
  static const std::set<std::string> names{encoderFile, decoderFile, jointFile, vocab};
  return names;
}

const char* TTS::fileName(Variant variant) {
  return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

int TTS::maxDurationSeconds(Variant variant) { return variant == Variant::fiveSecond ? 5 : 15; }

std::string TTS::bundle(Variant variant) { return fileName(variant); }

std::set<std::string> TTS::requiredModels() {
  std::set<std::string> names;
  for (Variant variant : allVariants) names.insert(fileName(variant));
  return names;
}

std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (repo) {
    case Repo::vad:
      return VAD::requiredModels();
    case Repo::parakeet:
    case Repo::parakeetV2:
      return ASR::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
      return ParakeetEOU::requiredModels();
    case Repo::diarizer:
      if (variant && *variant == "offline") return OfflineDiarizer::requiredModels();
      return Diarizer::requiredModels();
    case Repo::kokoro:
      return TTS::requiredModels();
  }
  // With no default label above, a compiler can warn when a new case is left out. A value outside
  // the enumeration ends here with an empty set.
  return {};
}

}  // namespace ModelNames

}  // namespace tessaphon
