#pragma once

// Refines the agglomerative clustering with VBx: variational Bayes inference of a Gaussian
// mixture of speakers over PLDA-projected embeddings, every embedding an independent frame (no
// hidden Markov model), warm-started from the agglomerative labels. A second entry enforces
// speaker-count bounds by re-clustering with k-means when VBx lands outside them.
//
//   VBxClustering vbx(config, plda);
//   VBxOutput out = vbx.refineWithConstraints(rho, embeddings, ahcLabels, constraints);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/log/Signposter.h"
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// `value` as a 32-bit matrix-routine index; ASRError::processingFailed with `label` + " exceeds
// supported range" when it does not fit.
std::int32_t makeBlasIndex(std::int64_t value, const std::string& label);

class VBxClustering {
 public:
  // Reads vbx.maxIterations, vbx.convergenceTolerance and clustering.warmStartFa / Fb; the PLDA
  // transform supplies the per-dimension phi values (its psi vector).
  VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform);

  // Posteriors, priors and ELBOs for the frames, starting from one initial label per frame (or
  // uniform responsibilities when there are none). Refused with std::invalid_argument before any
  // work: rows of different lengths, more labels than frames, a negative iteration limit, and
  // speaker count times dimension of 2^31 or more.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   std::span<const int> initialClusters) const;

  // refine(), then, when the count of surviving clusters (survivingClusterCount) lies outside the
  // constraints, k-means on the training embeddings to the nearest bound. The k-means seed is
  // fresh from the system unless given.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  std::span<const int> initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints,
                                  std::optional<std::uint64_t> kmeansSeed = std::nullopt) const;

  // The clusters whose prior stays above 1e-7 (a NaN prior does not count); without priors (VBx
  // did not run) the cluster count of the output.
  static int survivingClusterCount(const VBxOutput& out);

  const OfflineDiarizerConfig& config() const { return config_; }
  const PLDATransform& pldaTransform() const { return pldaTransform_; }

 private:
  struct Iterations {
    std::vector<double> gamma;  // T x S, row-major
    std::vector<double> pi;
    std::vector<double> elbos;
  };
  static Iterations runVBx(std::span<const double> features, std::int64_t frameCount,
                           std::int64_t dimension, std::span<const double> phi,
                           std::vector<double> initialGamma, std::int64_t speakerCount,
                           int maxIterations, double epsilon, double Fa, double Fb,
                           double initSmoothing);
  static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma,
                                                       std::int64_t frameCount,
                                                       std::int64_t speakerCount);

  OfflineDiarizerConfig config_;
  PLDATransform pldaTransform_;
  AppLogger logger_;
  logging::Signposter signposter_;
};

}  // namespace tessaphon
