#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/net/HttpSession.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/HuggingFaceDownloadError.h"
#include "speech/Shared/Repo.h"

namespace tessaphon {

// The model hub client and the model loader, as type-level members: the loader checks the cache
// folder of a repository, fetches the repository's missing files from the hub, and loads the
// named compiled models; after any failure it deletes the folder and tries once more.
class DownloadUtils {
 public:
  struct DownloadConfig {
    // Seconds a request may wait to connect, and the window over which it must average at
    // least `minimumBytesPerSecond`: 30 minutes.
    double timeout = 1800;
    std::int64_t minimumBytesPerSecond = 1024;

    // Bounds of one repository download, far above any real model repository; a hub that
    // goes beyond one fails the download with invalidResponse, and it keeps none of its files.
    std::int64_t maxListingRequests = 1000;
    std::int64_t maxEntriesPerListing = 10000;
    std::int64_t maxEntries = 20000;  // in all the listings of one download
    std::int64_t maxListingBytes = 16LL << 20;
    std::int64_t maxTotalBytes = 32LL << 30;  // listed sizes and bytes received alike
    // Bytes of the body of one single-file fetch (fetchHuggingFaceFile, fetchWithAuth), which is
    // held in memory; a larger one fails the fetch with invalidResponse.
    std::int64_t maxFetchBytes = 1LL << 30;

    static const DownloadConfig& defaults();
  };

  using HuggingFaceDownloadError = tessaphon::HuggingFaceDownloadError;
  // Loaded models by the compiled-model folder name the caller asked for.
  using Models = std::unordered_map<std::string, ml::MLModelPtr>;

  DownloadUtils() = delete;

  // The category "DownloadUtils"; every line of the hub client and the loader goes through it.
  static const AppLogger& logger();

  // The one session of all hub traffic, built by ModelRegistry::configuredSession() on first use.
  static std::shared_ptr<net::HttpSession> sharedSession();
  // Replaces it (tests and tools that bring their own transport); nullptr rebuilds it on next use.
  static void setSharedSession(std::shared_ptr<net::HttpSession> session);

  // The configuration every hub request and download uses: DownloadConfig::defaults() unless
  // replaced (tests shorten the time-outs and lower the bounds); none restores the defaults.
  static DownloadConfig configuration();
  static void setConfiguration(std::optional<DownloadConfig> config);

  // Makes every selected file of the repository exist below `to` / repo.folderName(), then checks
  // that each entry of the required set arrived. Files already there are kept and skipped; a
  // file is moved into place only once its length (and SHA-256, where the listing gives one)
  // matches the listing. Unfinished downloads left in the folder are removed first. Holds the
  // folder's RepositoryLock throughout. Throws HuggingFaceDownloadError, ModelRegistry::Error,
  // the platform's URL, file or JSON error (PlatformError), or net::CancellationError when
  // `stop` fires.
  static void downloadRepo(Repo repo, const std::filesystem::path& to,
                           const std::optional<std::string>& variant = std::nullopt,
                           std::stop_token stop = {});

  // The body of a 2xx answer, with up to `maxAttempts` attempts and a wait of
  // minBackoff * 2^(attempt - 1) seconds after each failed one. A body longer than
  // DownloadConfig::maxFetchBytes ends the fetch at once with invalidResponse (another attempt
  // would only fetch it again). A stop request during a wait throws net::CancellationError.
  // Throws std::invalid_argument for maxAttempts < 1, or a backoff that is negative, not finite
  // or too long to wait.
  static std::vector<std::uint8_t> fetchHuggingFaceFile(const std::string& url,
                                                        const std::string& description,
                                                        int maxAttempts, double minBackoff,
                                                        std::stop_token stop = {});

  // Body and response as they come, without a status check; a body longer than
  // DownloadConfig::maxFetchBytes fails with invalidResponse.
  static net::DataResult fetchWithAuth(const std::string& url);

  // The models of `modelNames` from the repository's cache folder below `directory`, downloading
  // the repository first when an entry of its required set is missing. After a failure the
  // repository folder is deleted and everything is tried once more; the second failure is thrown
  // unchanged. A cancellation (`stop`) is thrown at once, with the folder left as it is. The
  // whole call holds the folder's RepositoryLock, so loads of one repository from several
  // processes run one after the other.
  static Models loadModels(Repo repo, const std::vector<std::string>& modelNames,
                           const std::filesystem::path& directory, ml::MLComputeUnits computeUnits,
                           const std::optional<std::string>& variant = std::nullopt,
                           std::stop_token stop = {});

 private:
  static Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                               const std::filesystem::path& directory,
                               ml::MLComputeUnits computeUnits,
                               const std::optional<std::string>& variant, std::stop_token stop);
  static net::HttpRequest authorizedRequest(const std::string& url, double timeout);
};

}  // namespace tessaphon
