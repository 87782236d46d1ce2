/*
 * Carries out a GET request with libcurl, one fresh easy handle per call, and translates the
 * outcome into a response or an exception. While curl_easy_perform runs, curl calls back into a
 * Transfer on the caller's stack: body bytes go to the sink, header lines are collected, and the
 * stop token is polled. Exceptions must not cross curl's C frames, so a sink's exception is parked
 * in the Transfer and rethrown once curl has returned. The transport object itself holds no state
 * between calls.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/HttpSession.h"
#include "platform/net/Url.h"

namespace tessaphon::net {
namespace {

// Global setup must finish before the first handle is made; call_once makes concurrent first
// requests wait for it.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds curl's many codes into the few URL errors callers distinguish. A code without a case,
// including one added by a newer libcurl, becomes `unknown`.
std::int64_t urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return UrlError::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return UrlError::badURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return UrlError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return UrlError::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return UrlError::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return UrlError::networkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS:
      return UrlError::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return UrlError::badServerResponse;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return UrlError::secureConnectionFailed;
    case CURLE_WRITE_ERROR:
      return UrlError::cannotWriteToFile;
    case CURLE_FILESIZE_EXCEEDED:
      return UrlError::dataLengthExceedsMaximum;
    default:
      return UrlError::unknown;
  }
}

// State shared between perform and the callbacks, which receive its address as their context
// pointer. It has to stay in place until the transfer ends, and the sink is borrowed.
struct Transfer {
  BodySink* sink = nullptr;
  std::exception_ptr sinkError;
  std::vector<HttpHeader> headers;
  std::stop_token stop;
};

// Called by curl during the transfer, also while it waits; a non-zero answer aborts it.
int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(context)->stop.stop_requested() ? 1 : 0;
}

// Hands one chunk to the sink. Returning the full byte count tells curl to go on; the error value
// makes it stop with CURLE_WRITE_ERROR.
size_t writeBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  try {
    transfer->sink->write(data, bytes);
  } catch (...) {
    transfer->sinkError = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Called once per header line, status lines and the closing blank line included. "Content-Length:
// 42\r\n" is stored as the name "Content-Length" and the value "42"; a line without a colon is
// skipped but still reported as consumed, or curl would abort.
size_t collectHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    transfer->headers.clear();  // a new response (after a redirect or an interim answer)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    transfer->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return bytes;
}

std::string proxyText(const ProxyEndpoint& proxy) {
  // A colon in the host marks an IPv6 literal, which needs brackets so that its own colons are not
  // confused with the one before the port.
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + proxy.host + "]" : proxy.host) + ":" +
         std::to_string(proxy.port);
}

class CurlTransport final : public HttpTransport {
 public:
  HttpResponse perform(const HttpRequest& request, const ProxyConfiguration& proxies,
                       BodySink& sink) override {
    initialiseCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw UrlError::make(UrlError::unknown);
    CURL* curl = handle.get();

    // A request that is already cancelled ends here, before anything touches the network.
    if (request.stop.stop_requested()) throw CancellationError();
    Transfer transfer;
    transfer.sink = &sink;
    transfer.stop = request.stop;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The hub answers file requests with a redirect to its storage host. curl drops our
    // Authorization header when a redirect changes host, port or scheme.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    // Always set explicitly: left alone, curl would read http_proxy, HTTPS_PROXY, ALL_PROXY
    // and no_proxy from the environment on its own.
    const auto url = Url::parse(request.url);
    // Points at the entry for the request's scheme. It stays null for a URL that does not parse or
    // has another scheme, which leaves the proxy text empty. The choice is made once, from the
    // original URL, and is not repeated for redirects.
    const std::optional<ProxyEndpoint>* proxy = nullptr;
    if (url && url->scheme == "https") proxy = &proxies.https;
    if (url && url->scheme == "http") proxy = &proxies.http;
    std::string proxyUrl;
    if (proxy && proxy->has_value()) proxyUrl = proxyText(**proxy);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");

    // Connecting may take `timeout`; after that the transfer must average the minimum speed
    // over every `timeout` window. Not a total limit: a large file may take longer.
    double seconds = request.timeout.count();
    // NaN, infinity, zero and negative values fall back to a minute. A zero passed on would mean
    // curl's own default for connecting and no speed rule at all.
    if (!std::isfinite(seconds) || seconds <= 0) seconds = 60.0;
    seconds = std::min(seconds, 365.0 * 24 * 3600);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(seconds * 1000)));
    // The lower bound matters because curl treats a speed limit of 0 as no limit; the upper one
    // keeps the value within a 32-bit long.
    const std::int64_t floor =
        std::clamp<std::int64_t>(request.minimumBytesPerSecond, 1, 1LL << 30);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor));
    // Rounded up to whole seconds: a timeout of 0.5 gives 500 ms for connecting and a window of 1
    // second, where truncation would give 0 and switch the speed rule off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(seconds)));
    // An announced length above the limit is refused before the body; the sink counts the rest.
    constexpr auto kLargestLength =
        static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
    // A limit too large for curl's signed type is left to the sink alone. So is a limit of 0,
    // which curl reads as no limit.
    if (request.maxBodyBytes && *request.maxBodyBytes <= kLargestLength) {
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(*request.maxBodyBytes));
    }
    // The progress callback runs only with this flag off, and without it checkStop would never be
    // called.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    // curl keeps the pointer to this list rather than copying it, so the list has to live until
    // the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    for (const auto& header : request.headers) {
      // "Name;" is curl's spelling of a header whose value is empty.
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
      if (!appended) throw UrlError::make(UrlError::unknown);
      // Appending returns the head of the list, which after the first header is the pointer
      // already held. Releasing before the reset keeps that list from being freed; a failed append
      // leaves the old list owned and cleaned up.
      headers.release();
      headers.reset(appended);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(curl);
    // Checked before curl's code, which would only say that writing failed. A body over the limit
    // thus surfaces as dataLengthExceedsMaximum and not as cannotWriteToFile.
    if (transfer.sinkError) std::rethrow_exception(transfer.sinkError);
    if (code == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) {
      throw CancellationError();
    }
    // HTTP statuses such as 404 are not failures here; they come back as ordinary responses.
    if (code != CURLE_OK) throw UrlError::make(urlErrorCode(code));

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<int>(status);
    response.isHTTP = status > 0;
    // curl owns this string and frees it with the handle, so it is copied into the response before
    // returning.
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? effective : request.url;
    response.headers = std::move(transfer.headers);
    return response;
  }
};

}  // namespace

std::shared_ptr<HttpTransport> makeCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace tessaphon::net
