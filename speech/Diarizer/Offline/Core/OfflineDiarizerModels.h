#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ml/MLModel.h"

namespace tessaphon {

// Everything the offline diarizer needs from disk: the segmentation, filter-bank, embedding and
// PLDA projection models and the PLDA psi vector. Immutable once built.
struct OfflineDiarizerModels {
  ml::MLModelPtr segmentationModel;
  ml::MLModelPtr fbankModel;
  ml::MLModelPtr embeddingModel;
  ml::MLModelPtr pldaRhoModel;
  std::vector<double> pldaPsi;
  // Seconds load() spent on both loader passes (downloads and retries included) and the
  // parameter file.
  double compilationDuration = 0;

  // The model cache root: the application data folder / "Tessaphon" / "Models".
  static std::filesystem::path defaultModelsDirectory();

  // Loads the set from root / "speaker-diarization-coreml" through the shared loader (which
  // fetches the offline files when any is missing and retries once from a fresh download):
  // Segmentation, Embedding and PldaRho on all compute units, then FBank on the CPU only; then
  // the psi vector. `configuration` is accepted and ignored: the compute units are fixed per
  // model. Throws the loader's errors, OfflineDiarizationError::modelNotLoaded (bare model name)
  // for a model the loader did not return, the psi errors below, and the file and JSON errors of
  // the parameter file as PlatformError.
  static OfflineDiarizerModels load(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);

 private:
  // "plda-parameters.json" from root, root / "speaker-diarization-coreml" or
  // root / "speaker-diarization-offline", the first that exists: tensors.psi.data_base64 as
  // little-endian float32 values widened to double. Throws processingFailed for a missing file,
  // an unreadable layout or fewer than 4 bytes.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& root);
};

}  // namespace tessaphon
