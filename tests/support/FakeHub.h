#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tessaphon::testing {

// A model hub on 127.0.0.1 for tests: serves a table of routes (exact request paths) on a free
// port, from its own thread, and records every request it receives. It speaks the hub protocol
// for repositories added with addRepository(), and can misbehave on purpose (statuses, dropped
// connections, silence, bodies cut short without a length, bytes trickled, answers held back).
// Also usable as a forward proxy: absolute request targets
// ("http://host/path") and CONNECT requests are recorded like any other.
class FakeHub {
 public:
  struct Route {
    int status = 200;
    std::string body;
    // Served in chunks from this file instead of `body` (never read whole into memory).
    std::optional<std::filesystem::path> file;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sets Location; the status should then be a redirect (301, 302, 307...).
    std::optional<std::string> redirect;
    // Closes the connection after this many body bytes, having announced the full length.
    std::optional<std::size_t> dropAfterBytes;
    // Sends the body chunked, without a Content-Length, and ends it cleanly after this many
    // bytes: a client cannot tell the body was cut short.
    std::optional<std::size_t> chunkedUpTo;
    // Sends the body `trickleBytes` at a time, waiting this long after each piece.
    std::optional<std::chrono::milliseconds> trickleEvery;
    std::size_t trickleBytes = 1;
    // Waits this long before answering; cut short when the hub shuts down.
    std::chrono::milliseconds delay{0};
    std::string contentType = "application/octet-stream";
  };

  struct Request {
    std::string method;
    std::string path;  // decoded, as the server saw it; the full URL for proxy requests
    std::optional<std::string> authorization;
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseURL() const;

  void setRoute(const std::string& path, Route route);
  void removeRoute(const std::string& path);
  // A JSON route ("application/json").
  void setJson(const std::string& path, const std::string& json, int status = 200);
  // Serves `folder` as the hub repository `repoId`: one listing route per folder
  // ("/api/models/<repoId>/tree/main[/<dir>]", entries sorted by name) and one download route per
  // file ("/<repoId>/resolve/main/<path>"). Files carry their "size"; all but text files
  // (.json, .txt, .md) are listed as large objects, whose "lfs" "oid" is their SHA-256, as the
  // hub lists weights and other binaries.
  void addRepository(const std::string& repoId, const std::filesystem::path& folder);
  // Requests to `path` wait, unanswered, until it is released (or the hub shuts down).
  void hold(const std::string& path);
  void release(const std::string& path);
  // The download route path of a file of a repository.
  static std::string filePath(const std::string& repoId, const std::string& path);
  static std::string listingPath(const std::string& repoId, const std::string& folder = "");

  std::vector<Request> requests() const;
  // Requests whose path starts with `prefix`.
  std::vector<Request> requestsTo(const std::string& prefix) const;
  // Waits until a request whose path starts with `prefix` has arrived; false after `timeout`.
  bool waitForRequest(const std::string& prefix, std::chrono::milliseconds timeout) const;
  void clearRequests();

 private:
  std::optional<Route> route(const std::string& path) const;
  void waitOrStop(std::chrono::milliseconds delay);
  bool stopping() const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  // Signalled on shut-down, on release() and on every request.
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::set<std::string> held_;
  std::vector<Request> requests_;
};

}  // namespace tessaphon::testing
