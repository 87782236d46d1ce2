// The hub client half of DownloadUtils: authorised requests, recursive listings, file downloads
// into the cache, and the retrying fetch. The loader half is in ModelLoader.cpp.
#include "speech/Shared/DownloadUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/net/TemporaryFile.h"
#include "platform/net/Url.h"
#include "speech/Shared/ModelRegistry.h"
#include "speech/Shared/RepositoryLock.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

// Listings are walked depth first; a hub that nests folders without end (or answers every
// folder with a deeper one) must not keep the walk going forever. Real repositories nest a few
// levels (sub-path, model folder, weights folder).
constexpr int kMaxListingDepth = 32;

std::mutex& sessionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<net::HttpSession>& sessionStorage() {
  static std::shared_ptr<net::HttpSession> session;
  return session;
}

std::optional<DownloadUtils::DownloadConfig>& configStorage() {
  static std::optional<DownloadUtils::DownloadConfig> config;
  return config;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isRateLimit(const net::HttpResponse& response) {
  return response.isHTTP && (response.statusCode == 429 || response.statusCode == 503);
}

// The token of the first of the three variables that is present, even when it is empty.
std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

// A hub path as it may appear in a log line: control bytes (a hostile listing could carry
// terminal escapes) are shown as \xNN.
std::string printable(const std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// A listed path becomes a path on disk, so it must name something strictly inside the
// repository: relative, with no empty, "." or ".." component, no backslash, and no control
// character (NUL ends the name early; the others make names that no one can see or type).
bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view component(path.data() + start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

HuggingFaceDownloadError refuseListing(Repo repo, const std::string& reason) {
  DownloadUtils::logger().warning("Refusing the listing of " + repo.remotePath() + ": " + reason);
  return HuggingFaceDownloadError::invalidResponse();
}

// Why a downloaded file is not the file the listing describes.
HuggingFaceDownloadError notAsListed(const std::string& path, const std::string& reason) {
  return HuggingFaceDownloadError::downloadFailed(
      path, std::make_exception_ptr(
                PlatformError(net::UrlError::domain, net::UrlError::badServerResponse, reason)));
}

std::string bytesText(std::uint64_t bytes) {
  return text::integer(static_cast<std::int64_t>(bytes)) + (bytes == 1 ? " byte" : " bytes");
}

PlatformError jsonError() {
  return PlatformError(PlatformError::fileDomain, 3840,
                       "The data couldn\u2019t be read because it isn\u2019t in the correct "
                       "format.");
}

void createDirectories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw net::fileError(error.value(), path, "Could not create the folder");
  if (!fs::is_directory(path, error))
    throw net::fileError(ENOTDIR, path, "Could not create the folder");
}

bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// A file of the listing, with what the hub says about its content.
struct ListedFile {
  std::string path;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // lower case; only for files stored as large objects
};

struct ListingContext {
  Repo repo;
  std::string remotePath;
  std::optional<std::string> subPath;
  std::vector<std::string> patterns;
  std::shared_ptr<net::HttpSession> session;
  DownloadUtils::DownloadConfig config;
  std::stop_token stop;
  // What the walk has cost so far, against the configuration's bounds.
  std::int64_t listingRequests = 0;
  std::int64_t entries = 0;
  std::uint64_t listedBytes = 0;
};

std::optional<std::uint64_t> byteCount(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool isSha256Text(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The size ("size", or the large object's size) and the large object's id, which the hub
// gives as the SHA-256 of the content. A value of the wrong form is a broken listing.
ListedFile listedFile(const ListingContext& context, const nlohmann::json& entry,
                      std::string path) {
  ListedFile file{std::move(path), std::nullopt, std::nullopt};
  const auto refuse = [&](const char* what) {
    return refuseListing(context.repo,
                         std::string(what) + " of \"" + printable(file.path) + "\" is not valid");
  };
  if (const auto size = entry.find("size"); size != entry.end()) {
    file.size = byteCount(*size);
    if (!file.size) throw refuse("the size");
  }
  if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
    if (const auto oid = lfs->find("oid"); oid != lfs->end()) {
      if (!oid->is_string() || !isSha256Text(oid->get<std::string>())) throw refuse("the SHA-256");
      std::string digest = oid->get<std::string>();
      std::transform(digest.begin(), digest.end(), digest.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      file.sha256 = std::move(digest);
    }
    if (const auto size = lfs->find("size"); size != lfs->end() && !file.size) {
      file.size = byteCount(*size);
      if (!file.size) throw refuse("the size");
    }
  }
  return file;
}

bool matchesPattern(const ListingContext& context, const std::string& path) {
  for (const auto& pattern : context.patterns) {
    if (startsWith(path, pattern)) return true;
  }
  return false;
}

bool leadsToPattern(const ListingContext& context, const std::string& path) {
  for (const auto& pattern : context.patterns) {
    if (startsWith(pattern, path + "/")) return true;
  }
  return false;
}

bool shouldRecurse(const ListingContext& context, const std::string& path) {
  if (context.patterns.empty() || matchesPattern(context, path) || leadsToPattern(context, path)) {
    return true;
  }
  const auto& sub = context.subPath;
  return sub && (path == *sub || startsWith(path, *sub + "/"));
}

bool shouldKeep(const ListingContext& context, const std::string& path) {
  const bool wanted = context.patterns.empty() || matchesPattern(context, path);
  if (!context.subPath) return wanted || endsWith(path, ".json") || endsWith(path, ".txt");
  return startsWith(path, *context.subPath + "/") &&
         (wanted || endsWith(path, ".json") || endsWith(path, ".model"));
}

// The request every hub operation sends. The token goes only where it cannot be read on the
// way: to HTTPS hosts, or over plain HTTP straight to this machine (a local mirror or test hub),
// never through a proxy, which would see it in clear text.
net::HttpRequest authorized(const std::string& url, const DownloadUtils::DownloadConfig& config,
                            const net::HttpSession& session, std::stop_token stop = {}) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::duration<double>(config.timeout);
  request.minimumBytesPerSecond = config.minimumBytesPerSecond;
  request.stop = std::move(stop);
  const auto token = huggingFaceToken();
  if (!token) return request;
  const auto parsed = net::Url::parse(url);
  const bool secure = parsed && parsed->scheme == "https";
  const bool straightToThisMachine = parsed && parsed->scheme == "http" &&
                                     net::isLoopbackHost(parsed->host) &&
                                     !session.configuration().proxies.http;
  if (secure || straightToThisMachine) {
    request.headers.push_back({"Authorization", "Bearer " + *token});
  } else {
    static std::once_flag warned;
    std::call_once(warned, [&] {
      DownloadUtils::logger().warning(
          "Not sending the access token to " + printable(parsed ? parsed->host : url) +
          ": it is sent only over HTTPS, or over plain HTTP straight to this machine");
    });
  }
  return request;
}

// A single-file fetch holds its body in memory, so a hub that sends gigabytes must not get them
// all in: the body is bounded as the listings of a repository download are.
net::HttpRequest boundedFetch(const std::string& url, const net::HttpSession& session) {
  const auto config = DownloadUtils::configuration();
  auto request = authorized(url, config, session);
  request.maxBodyBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.maxFetchBytes));
  return request;
}

// The answer, or none when its body outgrew the request's bound (logged as a warning).
std::optional<net::DataResult> fetchBounded(const net::HttpSession& session,
                                            const net::HttpRequest& request) {
  try {
    return session.data(request);
  } catch (const PlatformError& error) {
    if (!net::UrlError::isTooLarge(error)) throw;
    DownloadUtils::logger().warning("Refusing the answer from " + printable(request.url) +
                                    ": it is larger than " + bytesText(*request.maxBodyBytes));
    return std::nullopt;
  }
}

void listDirectory(ListingContext& context, const std::string& path, int depth,
                   std::vector<ListedFile>& files) {
  const auto& config = context.config;
  if (++context.listingRequests > config.maxListingRequests) {
    throw refuseListing(context.repo, "it takes more than " +
                                          text::integer(config.maxListingRequests) +
                                          " listing requests");
  }
  const std::string tree = path.empty() ? "tree/main" : "tree/main/" + path;
  const std::string url = ModelRegistry::apiModels(context.remotePath, tree);
  auto request = authorized(url, config, *context.session, context.stop);
  request.maxBodyBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.maxListingBytes));
  net::DataResult result;
  try {
    result = context.session->data(request);
  } catch (const PlatformError& error) {
    if (!net::UrlError::isTooLarge(error)) throw;
    throw refuseListing(context.repo, "a listing is larger than " +
                                          bytesText(*request.maxBodyBytes));
  }
  if (isRateLimit(result.response)) {
    throw HuggingFaceDownloadError::rateLimited(result.response.statusCode,
                                                "Rate limited while listing files");
  }
  const auto listing = nlohmann::json::parse(result.body.begin(), result.body.end(), nullptr,
                                             /*allow_exceptions=*/false);
  if (listing.is_discarded()) throw jsonError();
  // Anything but an array of objects (an error object, say) lists nothing.
  if (!listing.is_array()) return;
  for (const auto& entry : listing) {
    if (!entry.is_object()) return;
  }
  const auto count = static_cast<std::int64_t>(listing.size());
  if (count > config.maxEntriesPerListing) {
    throw refuseListing(context.repo, "a listing has more than " +
                                          text::integer(config.maxEntriesPerListing) + " entries");
  }
  context.entries += count;
  if (context.entries > config.maxEntries) {
    throw refuseListing(context.repo, "the listings have more than " +
                                          text::integer(config.maxEntries) + " entries in all");
  }
  for (const auto& entry : listing) {
    const auto pathField = entry.find("path");
    const auto typeField = entry.find("type");
    if (pathField == entry.end() || typeField == entry.end() || !pathField->is_string() ||
        !typeField->is_string()) {
      continue;
    }
    const std::string entryPath = pathField->get<std::string>();
    const std::string type = typeField->get<std::string>();
    if (type == "directory") {
      if (!shouldRecurse(context, entryPath)) continue;
      if (!isSafeRelativePath(entryPath)) {
        throw refuseListing(context.repo, "unsafe folder path \"" + printable(entryPath) + "\"");
      }
      // Only strictly deeper folders: a folder that lists itself (or its parent) would be
      // walked again and again.
      if (!path.empty() && !startsWith(entryPath, path + "/")) {
        throw refuseListing(context.repo, "folder \"" + printable(entryPath) +
                                              "\" is not inside \"" + printable(path) + "\"");
      }
      if (depth + 1 > kMaxListingDepth) {
        throw refuseListing(context.repo, "folders nest deeper than " +
                                              text::integer(kMaxListingDepth) + " levels");
      }
      listDirectory(context, entryPath, depth + 1, files);
    } else if (type == "file") {
      if (!shouldKeep(context, entryPath)) continue;
      if (!isSafeRelativePath(entryPath)) {
        throw refuseListing(context.repo, "unsafe file path \"" + printable(entryPath) + "\"");
      }
      ListedFile file = listedFile(context, entry, entryPath);
      if (file.size) {
        context.listedBytes += *file.size;
        if (*file.size > static_cast<std::uint64_t>(config.maxTotalBytes) ||
            context.listedBytes > static_cast<std::uint64_t>(config.maxTotalBytes)) {
          throw refuseListing(context.repo, "its files come to more than " +
                                                bytesText(static_cast<std::uint64_t>(
                                                    config.maxTotalBytes)));
        }
      }
      files.push_back(std::move(file));
    }
  }
}

// Temporary files of downloads that never finished (the process was killed, the machine lost
// power). Only a download of this folder writes them, and it holds the folder's lock, so none
// of them can still be in use.
void removeUnfinishedDownloads(const fs::path& folder) {
  std::vector<fs::path> stale;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                           error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) &&
        startsWith(it->path().filename().string(), net::TemporaryFile::namePrefix)) {
      stale.push_back(it->path());
    }
  }
  std::int64_t removed = 0;
  for (const auto& file : stale) {
    std::error_code ignored;
    removed += fs::remove(file, ignored) ? 1 : 0;
  }
  if (removed > 0) {
    DownloadUtils::logger().info("Removed " + text::integer(removed) +
                                 " unfinished downloads from " + folder.string());
  }
}

}  // namespace

const DownloadUtils::DownloadConfig& DownloadUtils::DownloadConfig::defaults() {
  static const DownloadConfig config{};
  return config;
}

const AppLogger& DownloadUtils::logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

std::shared_ptr<net::HttpSession> DownloadUtils::sharedSession() {
  std::lock_guard lock(sessionMutex());
  auto& session = sessionStorage();
  if (!session) session = ModelRegistry::configuredSession();
  return session;
}

void DownloadUtils::setSharedSession(std::shared_ptr<net::HttpSession> session) {
  std::lock_guard lock(sessionMutex());
  sessionStorage() = std::move(session);
}

DownloadUtils::DownloadConfig DownloadUtils::configuration() {
  std::lock_guard lock(sessionMutex());
  return configStorage().value_or(DownloadConfig::defaults());
}

void DownloadUtils::setConfiguration(std::optional<DownloadConfig> config) {
  std::lock_guard lock(sessionMutex());
  configStorage() = std::move(config);
}

net::HttpRequest DownloadUtils::authorizedRequest(const std::string& url, double timeout) {
  DownloadConfig config = configuration();
  config.timeout = timeout;
  return authorized(url, config, *sharedSession());
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& to,
                                 const std::optional<std::string>& variant, std::stop_token stop) {
  const std::string folderName = repo.folderName();
  const fs::path repoFolder = to / folderName;
  const RepositoryLock lock(repoFolder, stop);
  logger().info("Downloading " + folderName + " from HuggingFace...");
  createDirectories(repoFolder);
  removeUnfinishedDownloads(repoFolder);

  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  ListingContext context{repo, repo.remotePath(), repo.subPath(), {}, sharedSession(),
                         configuration(), stop};
  for (const auto& entry : required) {
    context.patterns.push_back(context.subPath ? *context.subPath + "/" + entry + "/"
                                               : entry + "/");
  }

  std::vector<ListedFile> files;
  listDirectory(context, context.subPath.value_or(""), 0, files);
  const auto count = static_cast<std::int64_t>(files.size());
  logger().info("Found " + text::integer(count) + " files to download");

  const fs::path base = repoFolder.lexically_normal();
  const auto totalLimit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, context.config.maxTotalBytes));
  std::uint64_t received = 0;
  // Files this call moved into place: a download that outgrows its bound keeps none of them.
  std::vector<fs::path> placed;
  const auto outgrown = [&] {
    for (const auto& path : placed) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    return refuseListing(repo, "its files come to more than " + bytesText(totalLimit));
  };
  for (std::int64_t index = 0; index < count; ++index) {
    const ListedFile& file = files[static_cast<std::size_t>(index)];
    const std::string& listed = file.path;
    const std::int64_t position = index + 1;
    std::string local = listed;
    if (context.subPath && startsWith(listed, *context.subPath + "/")) {
      local = listed.substr(context.subPath->size() + 1);
    }
    const fs::path destination = (repoFolder / local).lexically_normal();
    // The listing check already keeps paths inside; this guards the stripped form as well.
    const auto relative = destination.lexically_relative(base);
    if (local.empty() || relative.empty() || *relative.begin() == "..") {
      throw refuseListing(repo, "file \"" + printable(listed) + "\" lands outside the cache");
    }
    if (existsAt(destination)) continue;

    const fs::path parent = destination.parent_path();
    createDirectories(parent);
    const std::string url =
        ModelRegistry::resolveModel(context.remotePath, net::percentEncodePath(listed));
    auto request = authorized(url, context.config, *context.session, stop);
    // Never more than the listing promises, nor more than the download may take in all.
    const std::uint64_t budget = totalLimit - received;
    request.maxBodyBytes = file.size ? std::min(*file.size, budget) : budget;
    std::optional<net::DownloadResult> downloaded;
    try {
      downloaded.emplace(context.session->download(request, parent));
    } catch (const PlatformError& error) {
      if (!net::UrlError::isTooLarge(error)) throw;
      if (file.size && *file.size <= budget) {
        throw notAsListed(listed, "The server sent more than the " + bytesText(*file.size) +
                                      " the listing gives.");
      }
      throw outgrown();
    }
    auto& result = *downloaded;
    received += result.bytes;
    const auto& response = result.response;
    if (!response.isHTTP) throw HuggingFaceDownloadError::invalidResponse();
    if (isRateLimit(response)) {
      throw HuggingFaceDownloadError::rateLimited(response.statusCode,
                                                  "Rate limited while downloading " + listed);
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
      throw HuggingFaceDownloadError::downloadFailed(
          listed, std::make_exception_ptr(PlatformError("HTTP", response.statusCode)));
    }
    // A body cut short without a length to betray it, or other bytes than the hub stores, must
    // not land under the final name: a later load would take it for complete.
    if (file.size && result.bytes != *file.size) {
      throw notAsListed(listed, "The download ended after " + bytesText(result.bytes) + " of the " +
                                    bytesText(*file.size) + " the listing gives.");
    }
    if (file.sha256 && result.sha256 != *file.sha256) {
      throw notAsListed(listed, "The downloaded data does not have the SHA-256 the listing "
                                "gives.");
    }
    // A file at the destination is replaced by the rename itself; a folder must go first.
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(destination, ignored))) {
      fs::remove_all(destination, ignored);
    }
    result.file.moveTo(destination);
    placed.push_back(destination);
    if (position % 10 == 0 || position == count) {
      logger().info("Downloaded " + text::integer(position) + "/" + text::integer(count) +
                    " files");
    }
  }

  for (const auto& entry : required) {
    if (!existsAt(repoFolder / entry)) throw HuggingFaceDownloadError::modelNotFound(entry);
  }
  logger().info("Downloaded all required models for " + folderName);
}

std::vector<std::uint8_t> DownloadUtils::fetchHuggingFaceFile(const std::string& url,
                                                              const std::string& description,
                                                              int maxAttempts, double minBackoff,
                                                              std::stop_token stop) {
  if (maxAttempts < 1) throw std::invalid_argument("maxAttempts must be at least 1");
  if (!std::isfinite(minBackoff) || minBackoff < 0) {
    throw std::invalid_argument("minBackoff must be a finite number of seconds, not negative");
  }
  // The longest wait comes before the last attempt; it must fit a nanosecond clock.
  if (maxAttempts >= 2 && minBackoff > 0 &&
      (maxAttempts - 2 > 62 || std::ldexp(minBackoff, maxAttempts - 2) > 9.0e9)) {
    throw std::invalid_argument("minBackoff is too long to wait for");
  }

  const auto session = sharedSession();
  const auto request = boundedFetch(url, *session);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    std::optional<net::DataResult> result;
    try {
      result = fetchBounded(*session, request);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // Too large: another attempt would only fetch the same body again.
    if (!result && !failure) throw HuggingFaceDownloadError::invalidResponse();
    if (result) {
      const auto& response = result->response;
      if (isRateLimit(response)) {
        failure = std::make_exception_ptr(HuggingFaceDownloadError::rateLimited(
            response.statusCode, "HTTP " + text::integer(response.statusCode)));
      } else if (response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299) {
        return std::move(result->body);
      } else {
        failure = std::make_exception_ptr(HuggingFaceDownloadError::invalidResponse());
      }
    }
    if (attempt >= maxAttempts) std::rethrow_exception(failure);

    const double wait = std::ldexp(minBackoff, attempt - 1);
    std::string reason;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      reason = error.what();
    }
    logger().warning("Download attempt " + text::integer(attempt) + " for " + description +
                     " failed: " + reason + ". Retrying in " + text::fixed(wait, 1) + "s.");
    session->sleep(std::chrono::duration<double>(wait), stop);
  }
}

net::DataResult DownloadUtils::fetchWithAuth(const std::string& url) {
  const auto session = sharedSession();
  auto result = fetchBounded(*session, boundedFetch(url, *session));
  if (!result) throw HuggingFaceDownloadError::invalidResponse();
  return std::move(*result);
}

}  // namespace tessaphon
