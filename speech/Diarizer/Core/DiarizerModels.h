#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLModel.h"

namespace tessaphon {

// The loaded pair of models the online diarizer runs, with the time their loading took. The
// static operations find them in the shared model cache folder "speaker-diarization-coreml"
// (which the offline diarizer's models share), fetch what is missing from the hub and load them.
struct DiarizerModels {
  ml::MLModelPtr segmentationModel;
  ml::MLModelPtr embeddingModel;
  // Seconds from the start of the load operation until both models were loaded (downloads
  // included).
  double compilationDuration = 0;

  DiarizerModels(ml::MLModelPtr segmentation, ml::MLModelPtr embedding,
                 double compilationDuration);

  // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static const std::set<std::string>& requiredModelNames();

  // Loads both models through the shared loader from the parent of `directory` /
  // "speaker-diarization-coreml" (default: defaultModelsDirectory()), downloading missing files,
  // retrying once from a fresh download. Only the compute units of the configuration reach the
  // loader. Throws what the loader throws, or DiarizerError::modelDownloadFailed when either model
  // is missing from its answer.
  static DiarizerModels download(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);
  static DiarizerModels load(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);
  static DiarizerModels downloadIfNeeded(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);

  // Loads two compiled model folders as they are: no download, no retry. Throws the runtime's
  // load error; the embedding model is not tried when the segmentation model fails.
  static DiarizerModels load(
      const std::filesystem::path& localSegmentationModel,
      const std::filesystem::path& localEmbeddingModel,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);

  // The application data folder / "Tessaphon" / "Models" / "speaker-diarization-coreml"; not
  // created. Throws PlatformError when there is no home folder to put it in.
  static std::filesystem::path defaultModelsDirectory();
  // All compute units, or CPU and Neural Engine when the environment holds "CI" (any value);
  // low-precision accumulation on the GPU allowed.
  static ml::MLModelConfiguration defaultConfiguration();
};

}  // namespace tessaphon
