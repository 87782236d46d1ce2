/*
 * Runs requests through a transport and decides where the body goes: into memory for data, or into
 * a temporary file with a running SHA-256 for download. Both wrap their destination in a
 * LimitedSink, which enforces the request's size limit whichever transport is in use. The
 * session's methods are const and keep per-request state in local variables, so concurrent calls
 * share just the configuration, the transport and the sleeper. Transport and sink exceptions pass
 * through to the caller, and no retry happens here.
 */
#include "platform/net/HttpSession.h"

#include "platform/net/Sha256.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tessaphon::net {

namespace UrlError {
// A code without a case keeps its number in the error and gets the generic text.
PlatformError make(std::int64_t code) {
  const char* text = "An unknown error occurred.";
  switch (code) {
    case badURL:
      text = "bad URL";
      break;
    case timedOut:
      text = "The request timed out.";
      break;
    case unsupportedURL:
      text = "unsupported URL";
      break;
    case cannotFindHost:
      text = "A server with the specified hostname could not be found.";
      break;
    case cannotConnectToHost:
      text = "Could not connect to the server.";
      break;
    case networkConnectionLost:
      text = "The network connection was lost.";
      break;
    case httpTooManyRedirects:
      text = "too many HTTP redirects";
      break;
    case badServerResponse:
      text = "The server returned a response that could not be read.";
      break;
    case dataLengthExceedsMaximum:
      text = "The resource exceeds the maximum size.";
      break;
    case secureConnectionFailed:
      text = "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    case cannotWriteToFile:
      text = "The downloaded data could not be written.";
      break;
    default:
      break;
  }
  return PlatformError(domain, code, text);
}
}  // namespace UrlError

namespace {

// Names of different length never match, because both end iterators are given. The casts are
// needed since tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Returns a copy of the first match. A header that is present but empty gives an empty string,
// which differs from nullopt.
std::optional<std::string> findHeader(const std::vector<HttpHeader>& headers,
                                      std::string_view name) {
  for (const auto& header : headers) {
    if (sameName(header.name, name)) return header.value;
  }
  return std::nullopt;
}

// Counts the body against the request's limit before anything of the excess is kept.
class LimitedSink : public BodySink {
 public:
  explicit LimitedSink(std::optional<std::uint64_t> limit) : limit_(limit) {}
  void write(const char* data, std::size_t size) final {
    // bytes_ never exceeds the limit, so the subtraction cannot wrap, whereas adding size to
    // bytes_ could. With a limit of 10 and 8 bytes counted, a chunk of 2 passes and a chunk of 3
    // throws without any of it being kept.
    if (limit_ && size > *limit_ - bytes_) throw UrlError::make(UrlError::dataLengthExceedsMaximum);
    bytes_ += size;
    keep(data, size);
  }
  std::uint64_t bytes() const { return bytes_; }

 protected:
  virtual void keep(const char* data, std::size_t size) = 0;

 private:
  std::optional<std::uint64_t> limit_;
  std::uint64_t bytes_ = 0;
};

// Appends to a vector it does not own, which must outlive the sink.
class MemorySink final : public LimitedSink {
 public:
  MemorySink(std::vector<std::uint8_t>& body, std::optional<std::uint64_t> limit)
      : LimitedSink(limit), body_(body) {}

 private:
  void keep(const char* data, std::size_t size) override {
    body_.insert(body_.end(), data, data + size);
  }
  std::vector<std::uint8_t>& body_;
};

class FileSink final : public LimitedSink {
 public:
  FileSink(TemporaryFile& file, std::optional<std::uint64_t> limit)
      : LimitedSink(limit), file_(file) {}
  std::string sha256() const { return digest_.hexDigest(); }

 private:
  void keep(const char* data, std::size_t size) override {
    // The digest sees the same chunks in the same order as the file, and a chunk whose write
    // throws is not hashed.
    file_.write(data, size);
    digest_.update(data, size);
  }
  TemporaryFile& file_;
  Sha256 digest_;
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

void interruptibleSleep(std::chrono::duration<double> duration, std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up goes back to waiting; only the elapsed
  // time or a stop request ends the wait. The mutex is local and guards nothing, but the condition
  // variable requires one.
  wakeUp.wait_for(lock, stop,
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration),
                  [] { return false; });
  // Tells the two endings apart. A stop that arrives just as the time runs out still counts as
  // cancellation.
  if (stop.stop_requested()) throw CancellationError();
}

HttpSession::HttpSession(Configuration configuration, std::shared_ptr<HttpTransport> transport,
                         Sleeper sleeper)
    : configuration_(std::move(configuration)),
      transport_(transport ? std::move(transport) : makeCurlTransport()),
      sleeper_(sleeper ? std::move(sleeper) : Sleeper(interruptibleSleep)) {}

DataResult HttpSession::data(const HttpRequest& request) const {
  DataResult result;
  // The sink writes straight into the result's body, so nothing is copied when the transfer ends.
  MemorySink sink(result.body, request.maxBodyBytes);
  result.response = transport_->perform(request, configuration_.proxies, sink);
  return result;
}

DownloadResult HttpSession::download(const HttpRequest& request,
                                     const std::filesystem::path& folder) const {
  // Created before the request starts, so a folder that cannot be written to fails without network
  // traffic. If perform throws, unwinding destroys the file object.
  TemporaryFile file = TemporaryFile::create(folder);
  FileSink sink(file, request.maxBodyBytes);
  HttpResponse response = transport_->perform(request, configuration_.proxies, sink);
  // Braces evaluate left to right, so the file is moved out first; the length and digest come from
  // the sink's own members and are unaffected by that.
  return DownloadResult{std::move(file), std::move(response), sink.bytes(), sink.sha256()};
}

void HttpSession::sleep(std::chrono::duration<double> duration, std::stop_token stop) const {
  sleeper_(duration, std::move(stop));
}

}  // namespace tessaphon::net
