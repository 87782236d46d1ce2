/*
 * Refines initial speaker labels into soft assignments. refine validates the input, flattens the
 * features and turns the labels into a frame-by-speaker matrix; runVBx then alternates between
 * estimating the speakers from the responsibilities and the responsibilities from the speakers,
 * and the result is reshaped into rows and hard labels. refineWithConstraints runs the same path
 * first and replaces the labels by a k-means result if the surviving speakers fall outside the
 * bounds. The methods are const and keep their working state in locals.
 */
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/base/TextFormat.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/Diarizer/Offline/Clustering/DiarizationSignposts.h"
#include "speech/Diarizer/Offline/Clustering/EmbeddingRows.h"
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

namespace tessaphon {
namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;
using RowVector = Eigen::RowVectorXd;

// The natural logarithm of 2 pi, from the Gaussian log density.
constexpr double kLog2Pi = 1.8378770664093453;
// Softens one-hot labels before the first iteration. With two speakers, {1, 0} becomes {7, 0},
// then {1, exp(-7)}, about {0.9991, 0.0009} after normalising, so a frame can still move to
// another speaker.
constexpr double kInitialSmoothing = 7.0;

// A NaN fails the comparison v > 0, so this one test rejects NaN, infinity, zero and negative sums
// before they are used as divisors.
bool positiveAndFinite(double v) { return v > 0 && std::isfinite(v); }

// Rows to sum to 1; a row whose sum is not positive and finite becomes uniform.
void normalizeRows(Matrix& m) {
  const double uniform = 1.0 / static_cast<double>(m.cols());
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    const double sum = m.row(r).sum();
    if (positiveAndFinite(sum)) {
      m.row(r) /= sum;
    } else {
      m.row(r).setConstant(uniform);
    }
  }
}

VBxOutput emptyOutput() { return VBxOutput{}; }

}  // namespace

std::int32_t makeBlasIndex(std::int64_t value, const std::string& label) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw ASRError::processingFailed(label + " exceeds supported range");
  }
  return static_cast<std::int32_t>(value);
}

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform)
    : config_(std::move(config)),
      pldaTransform_(std::move(pldaTransform)),
      logger_("OfflineVBx"),
      signposter_(makeDiarizationSignposter()) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                std::span<const int> initialClusters) const {
  const int maxIterations = config_.vbx.maxIterations;
  if (maxIterations < 0) {
    throw std::invalid_argument("VBx: the iteration limit must not be negative, got " +
                                text::integer(maxIterations));
  }
  const std::size_t D = clustering::uniformRowLength(rhoFeatures, "VBx");
  const std::size_t T = rhoFeatures.size();
  if (initialClusters.size() > T) {
    throw std::invalid_argument("VBx: " + text::integer(static_cast<std::int64_t>(
                                              initialClusters.size())) +
                                " initial labels for " +
                                text::integer(static_cast<std::int64_t>(T)) + " frames");
  }
  // The number of distinct labels fixes the speaker count S for the whole run; iterations can
  // drive a speaker's prior towards zero but do not remove its column. No labels give S = 1.
  std::map<int, std::int64_t> histogram;
  for (int label : initialClusters) ++histogram[label];
  const auto S = static_cast<std::int64_t>(std::max<std::size_t>(1, histogram.size()));
  // The product is formed in double, where it cannot wrap as an integer product could; the limit
  // is 2^31.
  if (static_cast<double>(S) * static_cast<double>(D) >= 2147483648.0) {
    throw std::invalid_argument("VBx: " + text::integer(S) + " speakers of " +
                                text::integer(static_cast<std::int64_t>(D)) +
                                " dimensions are more than the matrix routines can index");
  }

  // Empty input is answered after the checks above, so a negative iteration limit is refused even
  // when there are no frames.
  if (T == 0) return emptyOutput();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return emptyOutput();
  }
  ScopedSignpostInterval interval(signposter_, "VBx Clustering Algorithm");

  std::vector<double> phi = pldaTransform_.phiParameters();
  // runVBx reads one phi value per feature dimension, so a vector of another length is replaced by
  // ones, which weigh all dimensions equally.
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + text::integer(static_cast<std::int64_t>(phi.size())) +
                    ") mismatches rho dimension (" + text::integer(static_cast<std::int64_t>(D)) +
                    "); falling back to identity");
    phi.assign(D, 1.0);
  }

  std::string counts = "[";
  for (const auto& [label, count] : histogram) {
    if (counts.size() > 1) counts += ", ";
    counts += text::integer(label) + ": " + text::integer(count);
  }
  logger_.debug("VBx warm start clusters: " + text::integer(S) + " histogram: " + counts + "]");

  std::vector<double> features(T * D);
  for (std::size_t t = 0; t < T; ++t) {
    std::copy(rhoFeatures[t].begin(), rhoFeatures[t].end(), features.begin() + t * D);
  }
  const auto speakers = static_cast<std::size_t>(S);
  // With fewer labels than frames, the frames past the last label keep rows of zeros. The
  // smoothing in runVBx turns such a row into equal values, so these frames start undecided.
  std::vector<double> initialGamma(T * speakers,
                                   initialClusters.empty() ? 1.0 / static_cast<double>(S) : 0.0);
  for (std::size_t t = 0; t < initialClusters.size(); ++t) {
    // Labels serve directly as column numbers and are expected to run from 0 to S - 1. The clamp
    // keeps any other label from writing outside its frame's row: labels 0, 1 and 5 give S = 3,
    // and 5 lands in column 2.
    const int column = std::clamp(initialClusters[t], 0, static_cast<int>(S - 1));
    initialGamma[t * speakers + static_cast<std::size_t>(column)] = 1.0;
  }

  Iterations result;
  try {
    result = runVBx(features, static_cast<std::int64_t>(T), static_cast<std::int64_t>(D), phi,
                    initialGamma, S, maxIterations, config_.vbx.convergenceTolerance,
                    config_.clustering.warmStartFa, config_.clustering.warmStartFb,
                    kInitialSmoothing);
  } catch (const ASRError& e) {
    logger_.error("VBx failed to prepare BLAS arguments: " + e.localizedDescription());
    // initialGamma was passed to runVBx by value, so it is still intact here. The fallback keeps
    // the initial assignment, unsmoothed, with equal priors and no ELBO values.
    result = {std::move(initialGamma), std::vector<double>(speakers, 1.0 / static_cast<double>(S)),
              {}};
  }

  VBxOutput out;
  out.gamma = reshapeGamma(result.gamma, static_cast<std::int64_t>(T), S);
  std::vector<int> hard(T, 0);
  for (std::size_t t = 0; t < T; ++t) {
    const auto& row = out.gamma[t];
    for (std::size_t s = 1; s < row.size(); ++s) {
      // The strict comparison resolves equal responsibilities to the lowest speaker index.
      if (row[s] > row[static_cast<std::size_t>(hard[t])]) hard[t] = static_cast<int>(s);
    }
  }
  if (result.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [lo, hi] = std::minmax_element(result.pi.begin(), result.pi.end());
    logger_.debug("VBx mixture weights \u2013 min: " + text::platformDouble(*lo) +
                  ", max: " + text::platformDouble(*hi) +
                  ", count: " + text::integer(static_cast<std::int64_t>(result.pi.size())));
  }
  out.pi = std::move(result.pi);
  out.hardClusters = {std::move(hard)};
  out.numClusters = static_cast<int>(S);
  out.elbos = std::move(result.elbos);
  return out;
}

int VBxClustering::survivingClusterCount(const VBxOutput& out) {
  if (out.pi.empty()) return out.numClusters;
  return static_cast<int>(
      std::count_if(out.pi.begin(), out.pi.end(), [](double p) { return p > 1e-7; }));
}

VBxOutput VBxClustering::refineWithConstraints(
    const std::vector<std::vector<double>>& rhoFeatures,
    const std::vector<std::vector<double>>& trainingEmbeddings,
    std::span<const int> initialClusters, const std::optional<SpeakerCountConstraints>& constraints,
    std::optional<std::uint64_t> kmeansSeed) const {
  VBxOutput out = refine(rhoFeatures, initialClusters);
  if (!constraints) return out;
  // The speakers of the result are the clusters VBx keeps (the centroids leave out every cluster
  // whose prior fell to 1e-7 or below), so the bounds are checked against those, not against the
  // clusters VBx started from: a request for two speakers must not end with one.
  const int detected = survivingClusterCount(out);
  if (!constraints->needsAdjustment(detected)) return out;
  const int target = constraints->targetCount(detected);
  logger_.info("Speaker count " + text::integer(detected) + " outside bounds [" +
               text::integer(constraints->minSpeakers) + ", " +
               text::integer(constraints->maxSpeakers) + "]; re-clustering to " +
               text::integer(target));
  // The k-means labels follow the rows of trainingEmbeddings, not those of rhoFeatures. Only the
  // labels, centroids and counts are replaced: gamma, pi and elbos still describe the VBx run,
  // with one column or prior per original cluster.
  auto [clusters, centroids] =
      KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, kmeansSeed);
  out.hardClusters = {std::move(clusters)};
  out.centroids = std::move(centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  out.originalClusterCount = detected;
  return out;
}

// Runs the variational updates on flat row-major input: T frames of D values, and T rows of S
// responsibilities. Each round derives the speaker posteriors from gamma, scores the frames
// against them, then renews gamma, pi and the ELBO in that order, because each step reads the
// results of the one before.
VBxClustering::Iterations VBxClustering::runVBx(std::span<const double> features,
                                                std::int64_t frameCount, std::int64_t dimension,
                                                std::span<const double> phi,
                                                std::vector<double> initialGamma,
                                                std::int64_t speakerCount, int maxIterations,
                                                double epsilon, double Fa, double Fb,
                                                double initSmoothing) {
  // The sizes are checked before anything is allocated, so a size beyond 32 bits throws while the
  // caller can still fall back to its initial assignment.
  const Eigen::Index T = makeBlasIndex(frameCount, "VBx frame count");
  const Eigen::Index S = makeBlasIndex(speakerCount, "VBx speaker count");
  const Eigen::Index D = makeBlasIndex(dimension, "VBx feature dimension");
  const double uniform = 1.0 / static_cast<double>(S);

  // Every work matrix is allocated here, once; the iterations only write into them.
  Matrix gamma = Eigen::Map<const Matrix>(initialGamma.data(), T, S);
  if (initSmoothing >= 0) {
    for (Eigen::Index t = 0; t < T; ++t) {
      auto row = gamma.row(t);
      row *= initSmoothing;
      // Subtracting the largest value first makes the largest exponential exactly 1, so the row
      // can neither overflow nor vanish entirely.
      row.array() = (row.array() - row.maxCoeff()).exp();
      const double sum = row.sum();
      if (positiveAndFinite(sum)) {
        row /= sum;
      } else {
        row.setConstant(uniform);
      }
    }
  }
  // A negative initSmoothing skips the softmax above, so the rows still have to be brought to a
  // sum of 1 here.
  normalizeRows(gamma);
  RowVector pi = RowVector::Constant(S, uniform);

  const Eigen::Map<const Matrix> X(features.data(), T, D);
  RowVector phiFloor(D);
  // The floor keeps the square root below defined and each dimension's weight positive, even for a
  // zero or negative phi.
  for (Eigen::Index d = 0; d < D; ++d) phiFloor[d] = std::max(phi[static_cast<std::size_t>(d)], 1e-12);
  const Matrix rho = X * phiFloor.cwiseSqrt().asDiagonal();
  // The part of a frame's log density that is the same for all speakers, so it is computed once
  // outside the loop.
  const Vector G = -0.5 * (X.rowwise().squaredNorm().array() + static_cast<double>(D) * kLog2Pi).matrix();

  const double ratio = Fa / Fb;
  RowVector Ns(S);
  Matrix invL(S, D), alpha(S, D), gammaRho(S, D), precision(S, D);
  Matrix logP(T, S);
  Vector penalty(S);
  RowVector lpi(S);
  Vector frameLogLikelihood(T);
  std::vector<double> elbos;
  for (int i = 0; i < maxIterations; ++i) {
    // The soft number of frames per speaker. noalias() lets Eigen write without a temporary, which
    // is valid because the destination does not occur on the right-hand side; the same holds for
    // its other uses here.
    Ns.noalias() = gamma.colwise().sum();
    for (Eigen::Index s = 0; s < S; ++s) {
      for (Eigen::Index d = 0; d < D; ++d) {
        // The posterior variance of a speaker in one dimension shrinks as frames accumulate: with
        // ratio 0.1, 10 soft frames and phi 2, the denominator is 3 and the variance 1/3. A
        // speaker without frames keeps variance 1, that of the prior.
        const double denominator = 1.0 + ratio * Ns[s] * phiFloor[d];
        invL(s, d) = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
      }
    }
    gammaRho.noalias() = gamma.transpose() * rho;
    // The posterior mean of each speaker is its responsibility-weighted feature sum scaled by
    // ratio and variance. With no frames it is 0.
    alpha = ratio * invL.cwiseProduct(gammaRho);
    // Variance plus squared mean is the expected square of the speaker variable, which the penalty
    // weighs by phi and sums over the dimensions.
    precision = invL + alpha.cwiseAbs2();
    penalty.noalias() = precision * phiFloor.transpose();
    logP.noalias() = rho * alpha.transpose();
    // The penalty is subtracted per speaker column and G added per frame row, giving a T x S table
    // of log-likelihoods scaled by Fa.
    logP = Fa * ((logP.rowwise() - 0.5 * penalty.transpose()).colwise() + G);

    // The floor keeps the logarithm finite when a prior has dropped to zero; such a speaker gets
    // about -18.4 instead of minus infinity.
    for (Eigen::Index s = 0; s < S; ++s) lpi[s] = std::log(std::max(pi[s], 1e-8));
    for (Eigen::Index t = 0; t < T; ++t) {
      auto row = gamma.row(t);
      row = logP.row(t) + lpi;
      const double m = row.maxCoeff();
      // Log-sum-exp: taking out the maximum m keeps very negative scores usable. For {-1000,
      // -1001} the row becomes {1, 0.368}, z is 1.368, the responsibilities are about 0.731 and
      // 0.269, and the frame's log-likelihood is -1000 + 0.313.
      row.array() = (row.array() - m).exp();
      const double z = row.sum();
      if (positiveAndFinite(z)) {
        row /= z;
        frameLogLikelihood[t] = m + std::log(z);
      } else {
        row.setConstant(uniform);
        frameLogLikelihood[t] = m;
      }
    }
    // The new prior of a speaker is its share of the responsibilities just computed, so this must
    // follow the frame loop; the next round reads it through lpi.
    pi.noalias() = gamma.colwise().sum();
    const double total = pi.sum();
    if (positiveAndFinite(total)) {
      pi /= total;
    } else {
      pi.setConstant(uniform);
    }
    // The data term minus the Fb-weighted divergence of the speaker posteriors from their standard
    // normal prior. S * D supplies the +1 of each matrix entry, so a speaker still at the prior,
    // with variance 1 and mean 0, contributes 0 - 1 - 0 + 1 = 0.
    const double elbo =
        frameLogLikelihood.sum() +
        0.5 * Fb *
            (invL.array().log().sum() - invL.sum() - alpha.squaredNorm() +
             static_cast<double>(S) * static_cast<double>(D));
    elbos.push_back(elbo);
    // Convergence needs two values to compare, so the earliest stop is after the second round. A
    // NaN difference fails the comparison, and the loop then runs to its limit.
    if (i >= 1 && std::abs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
  }

  // With an iteration limit of 0 the result is the smoothed initial gamma, equal priors and an
  // empty ELBO list.
  Iterations out;
  out.gamma.assign(gamma.data(), gamma.data() + gamma.size());
  out.pi.assign(pi.data(), pi.data() + pi.size());
  out.elbos = std::move(elbos);
  return out;
}

// Cuts the flat row-major buffer into one vector per frame; with 3 speakers, frame 1 takes the
// values at positions 3 to 5. The buffer must hold at least frameCount * speakerCount values,
// since the ranges are not checked.
std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma,
                                                             std::int64_t frameCount,
                                                             std::int64_t speakerCount) {
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(frameCount));
  const auto s = static_cast<std::size_t>(speakerCount);
  for (std::size_t t = 0; t < rows.size(); ++t) {
    rows[t].assign(gamma.begin() + static_cast<std::ptrdiff_t>(t * s),
                   gamma.begin() + static_cast<std::ptrdiff_t>((t + 1) * s));
  }
  return rows;
}

}  // namespace tessaphon
