#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/PlatformError.h"
#include "platform/net/TemporaryFile.h"

// The network session that hub traffic goes through: plain GET requests over HTTP(S), with the
// proxies chosen by the caller and nothing taken from the environment behind its back.
namespace tessaphon::net {

// Transport failures, as the platform's URL errors number them (PlatformError, this domain).
namespace UrlError {
inline constexpr const char* domain = "NSURLErrorDomain";
inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t httpTooManyRedirects = -1007;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t dataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t cannotWriteToFile = -3003;
// The error of `code` with the platform's text for it.
PlatformError make(std::int64_t code);
// Whether `error` is the one a body beyond HttpRequest::maxBodyBytes ends its transfer with.
inline bool isTooLarge(const PlatformError& error) {
  return error.domain() == domain && error.code() == dataLengthExceedsMaximum;
}
}  // namespace UrlError

// Thrown when a wait is cancelled through its stop token.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled."; }
};

struct ProxyEndpoint {
  std::string host;
  int port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// One proxy per URL scheme. A request whose scheme has no entry goes direct.
struct ProxyConfiguration {
  std::optional<ProxyEndpoint> https;
  std::optional<ProxyEndpoint> http;
  bool empty() const { return !https && !http; }
  bool operator==(const ProxyConfiguration&) const = default;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  // Not a limit on the whole transfer: the longest wait for the connection, and the window of
  // the speed rule below. A large file may take longer than this in total.
  std::chrono::duration<double> timeout{60.0};
  // A transfer that averages fewer bytes per second than this over `timeout` fails as timed out.
  // At 1 any trickle counts as progress; callers facing servers they do not trust set a real
  // floor, so that a byte now and then cannot hold a request open for ever.
  std::int64_t minimumBytesPerSecond = 1;
  // A body longer than this fails with UrlError::dataLengthExceedsMaximum as soon as the excess
  // is announced or arrives.
  std::optional<std::uint64_t> maxBodyBytes;
  // A stop request aborts the transfer with CancellationError.
  std::stop_token stop;

  // Value of the first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  // False when the transfer ended without an HTTP status (then `statusCode` is 0).
  bool isHTTP = false;
  int statusCode = 0;
  // Where the body came from, after redirects.
  std::string url;
  // Headers of the final response.
  std::vector<HttpHeader> headers;

  std::optional<std::string> header(std::string_view name) const;
};

// Receives a response body as it arrives. A throw aborts the transfer and leaves the transport
// with that exception.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void write(const char* data, std::size_t size) = 0;
};

// Carries out one request, following redirects, and hands the final body to the sink. Throws
// PlatformError of UrlError::domain on a transport failure, CancellationError when the request's
// stop token fires.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual HttpResponse perform(const HttpRequest& request, const ProxyConfiguration& proxies,
                               BodySink& sink) = 0;
};

// The libcurl transport: http and https only (redirects too), proxies only from `proxies`.
std::shared_ptr<HttpTransport> makeCurlTransport();

// Waits for a duration unless the stop token fires first, which throws CancellationError.
using Sleeper = std::function<void(std::chrono::duration<double>, std::stop_token)>;
void interruptibleSleep(std::chrono::duration<double> duration, std::stop_token stop);

struct DataResult {
  std::vector<std::uint8_t> body;
  HttpResponse response;
};

struct DownloadResult {
  // The body, whatever the status; removed with this object unless moved into place.
  TemporaryFile file;
  HttpResponse response;
  // What arrived: its length and its SHA-256 (64 lower-case hexadecimal digits).
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Safe for concurrent use: every request gets its own transfer.
class HttpSession {
 public:
  struct Configuration {
    ProxyConfiguration proxies;
  };

  // A null transport means curl, a null sleeper `interruptibleSleep`.
  explicit HttpSession(Configuration configuration = {},
                       std::shared_ptr<HttpTransport> transport = nullptr,
                       Sleeper sleeper = nullptr);

  const Configuration& configuration() const { return configuration_; }

  // The body in memory: for small answers such as folder listings.
  DataResult data(const HttpRequest& request) const;
  // The body streamed into a new temporary file in `folder`, which the caller renames into
  // place; nothing of the body is held in memory. On a throw no file is left behind.
  DownloadResult download(const HttpRequest& request, const std::filesystem::path& folder) const;
  // The pause between two attempts of a retrying caller.
  void sleep(std::chrono::duration<double> duration, std::stop_token stop) const;

 private:
  Configuration configuration_;
  std::shared_ptr<HttpTransport> transport_;
  Sleeper sleeper_;
};

}  // namespace tessaphon::net
