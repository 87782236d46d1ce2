#pragma once

// Projects 256-value speaker embeddings into the 128-value PLDA space in which VBx clusters, by
// running the "PldaRho" model on batches of up to 32 embeddings, and carries the PLDA model's psi
// vector, which VBx reads as its per-dimension phi values.
//
//   PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
//   std::vector<std::vector<double>> rho = plda.transform(embeddings);
//
// Copies share one tensor memory optimiser (its pool has its own lock), so the extractor and VBx
// can each hold their own copy.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

class PLDATransform {
 public:
  PLDATransform(ml::MLModelPtr pldaRhoModel, std::vector<double> psi);

  // The psi vector as given.
  const std::vector<double>& phiParameters() const { return psi_; }

  // One row of 128 doubles per embedding, in input order. Every embedding must have 256 values
  // (OfflineDiarizationError::invalidConfiguration, before any prediction). A stop request is
  // honoured before each batch (net::CancellationError). Model errors pass through; a "rho"
  // output that is missing, not float32 or not n x 128 values fails with processingFailed.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  std::vector<double> transform(std::span<const float> embedding, std::stop_token stop = {}) const;

  // Cosine similarity of two 128-value vectors; 0 for other lengths and for a zero vector.
  static double score(std::span<const double> a, std::span<const double> b);

  const ml::MLModelPtr& pldaRhoModel() const { return pldaRhoModel_; }
  const AppLogger& logger() const { return logger_; }
  std::int64_t embeddingDimension() const { return embeddingDimension_; }
  std::int64_t rhoDimension() const { return rhoDimension_; }
  std::int64_t maxBatchSize() const { return maxBatchSize_; }

 private:
  void performWarmup() const;
  std::vector<std::vector<double>> transformBatch(
      std::span<const std::vector<float>> batch) const;

  ml::MLModelPtr pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_;
  std::int64_t embeddingDimension_ = 256;
  std::int64_t rhoDimension_ = 128;
  std::int64_t maxBatchSize_ = 32;
};

}  // namespace tessaphon
