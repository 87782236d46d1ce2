/*
 * Runs speaker embeddings through the rho model in batches and returns one double-precision row
 * for each. The list form of transform checks every length, tries a warmup run, then passes slices
 * to transformBatch, which packs a slice into one tensor, predicts and unpacks the result. The
 * single-embedding form wraps its input as a list of one. score needs no model and compares two
 * projected rows.
 */
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "platform/base/TextFormat.h"
#include "platform/net/HttpSession.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaphon {
PLDATransform::PLDATransform(ml::MLModelPtr pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings, std::stop_token stop) const {
  if (embeddings.empty()) return {};
  // transformBatch copies embeddingDimension_ floats from each vector without looking at its size,
  // so a shorter one let through here would be read past its end.
  for (const auto& embedding : embeddings) {
    if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension_) {
      throw OfflineDiarizationError::invalidConfiguration(
          "Expected " + text::integer(embeddingDimension_) + "-dim embeddings, got " +
          text::integer(static_cast<std::int64_t>(embedding.size())));
    }
  }
  // Warmup runs on each call that has embeddings, and its failure leaves only a debug line. Errors
  // from the real batches below are not caught here and reach the caller.
  try {
    performWarmup();
  } catch (const std::exception& e) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  const auto batch = static_cast<std::size_t>(maxBatchSize_);
  // 70 embeddings give slices of 32, 32 and 6. A stop between slices throws, so rows already
  // projected are dropped and no partial list is returned.
  for (std::size_t start = 0; start < embeddings.size(); start += batch) {
    if (stop.stop_requested()) throw net::CancellationError();
    const std::size_t count = std::min(batch, embeddings.size() - start);
    auto projected = transformBatch(std::span(embeddings).subspan(start, count));
    for (auto& row : projected) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding,
                                             std::stop_token stop) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension_) {
    throw OfflineDiarizationError::invalidConfiguration(
        "Expected " + text::integer(embeddingDimension_) + "-dim embedding, got " +
        text::integer(static_cast<std::int64_t>(embedding.size())));
  }
  auto rows = transform(std::vector<std::vector<float>>{{embedding.begin(), embedding.end()}},
                        std::move(stop));
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

void PLDATransform::performWarmup() const {
  auto buffer = memoryOptimizer_->getPooledBuffer(
      "offline_plda_warmup_embedding_" + text::integer(embeddingDimension_),
      {1, embeddingDimension_}, ml::MLMultiArrayDataType::float32);
  // Zeroing gives the model a defined input whatever the pooled buffer held before; the
  // prediction's result is discarded.
  std::memset(buffer->dataPointer(), 0, buffer->extentBytes());
  ZeroCopyDiarizerFeatureProvider input({{"embeddings", ml::MLFeatureValue(buffer)}});
  prefetchToNeuralEngine(*buffer);
  pldaRhoModel_->prediction(input);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(
    std::span<const std::vector<float>> batch) const {
  const auto n = static_cast<std::int64_t>(batch.size());
  if (n == 0) return {};
  if (n > maxBatchSize_) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " +
                                                    text::integer(maxBatchSize_) + ", got " +
                                                    text::integer(n));
  }
  auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension_},
                                                    ml::MLMultiArrayDataType::float32);
  // The stride counts floats between row starts and can exceed embeddingDimension_ if rows are
  // padded, hence one copy per row instead of a single block.
  const std::int64_t rowStride = input->strides().front();
  for (std::int64_t r = 0; r < n; ++r) {
    std::memcpy(input->data<float>() + r * rowStride, batch[static_cast<std::size_t>(r)].data(),
                static_cast<std::size_t>(embeddingDimension_) * sizeof(float));
  }
  ZeroCopyDiarizerFeatureProvider features({{"embeddings", ml::MLFeatureValue(input)}});
  prefetchToNeuralEngine(*input);
  const auto output = pldaRhoModel_->prediction(features);

  // An absent feature and one with a null array share one error. After that only type and total
  // count are checked, not the shape: 6 rows need 768 values.
  const auto value = output->featureValue("rho");
  const ml::MLMultiArrayPtr rho = value ? value->multiArrayValue() : nullptr;
  if (!rho) {
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  }
  // Reading n x 128 floats from an output of another type or size would run past its storage.
  if (rho->dataType() != ml::MLMultiArrayDataType::float32 || rho->count() != n * rhoDimension_) {
    throw OfflineDiarizationError::processingFailed(
        "PldaRho rho output must hold " + text::integer(n) + " x " +
        text::integer(rhoDimension_) + " float32 values, got " + ml::dataTypeName(rho->dataType()) +
        " of shape " + rho->shapeString());
  }
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) {
    auto& row = rows[static_cast<std::size_t>(r)];
    row.resize(static_cast<std::size_t>(rhoDimension_));
    // Dense storage lets row r start at r x 128, and the copy widens floats to doubles. Otherwise
    // values are fetched one by one: row 2, column 5 asks for element 261.
    if (rho->isDense()) {
      const float* values = rho->data<float>() + r * rhoDimension_;
      std::copy(values, values + rhoDimension_, row.begin());
    } else {
      for (std::int64_t d = 0; d < rhoDimension_; ++d) {
        row[static_cast<std::size_t>(d)] = rho->valueAt(r * rhoDimension_ + d);
      }
    }
  }
  return rows;
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
  // The length is a literal because a static method cannot read rhoDimension_; the two have to
  // change together.
  if (a.size() != 128 || a.size() != b.size()) return 0.0;
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  // Taking the roots before multiplying avoids overflow or underflow in aa * bb. A NaN denominator
  // also fails the comparison and gives 0.
  const double denominator = std::sqrt(aa) * std::sqrt(bb);
  return denominator > 0 ? dot / denominator : 0.0;
}

}  // namespace tessaphon
