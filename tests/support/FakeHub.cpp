/*
 * Runs an httplib server on a loopback port whose answers come from a table of routes. A request
 * first passes the pre-routing handler, which logs it and wakes waiters; a GET then takes a copy
 * of its route, waits while its path is held, sits out the route's delay and sends the body whole,
 * chunked or up to a cut. One mutex guards the routes, held paths, request log and stop flag, and
 * one condition variable wakes the threads that wait on them. Shut-down raises the flag first, so
 * that no answer in progress blocks the join.
 */
#include "tests/support/FakeHub.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/net/Sha256.h"

namespace tessaphon::testing {

namespace fs = std::filesystem;

namespace {

std::string sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  net::Sha256 digest;
  char buffer[64 * 1024];
  // The last, short read fails but still counts bytes: a 100 KiB file gives 65536, then 36864 with
  // the stream failed, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    digest.update(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return digest.hexDigest();
}

}  // namespace

FakeHub::FakeHub() : server_(std::make_unique<httplib::Server>()) {
  // A held, delayed or trickled answer blocks its worker thread, so the pool needs room to serve
  // other requests meanwhile.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Runs ahead of route matching, so requests that end in a 404 or use another method are logged
  // too.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    Request recorded{request.method, request.path, std::nullopt};
    if (request.has_header("Authorization")) {
      recorded.authorization = request.get_header_value("Authorization");
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(recorded));
    }
    changed_.notify_all();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // The copy is taken before the hold below: setRoute() or removeRoute() during a hold does not
    // change this answer, and a path without a route gets its 404 even while held.
    const auto found = route(request.path);
    if (!found) {
      response.status = 404;
      response.set_content(R"({"error":"Entry not found"})", "application/json");
      return;
    }
    {
      std::unique_lock lock(mutex_);
      // Shut-down ends the wait as well, or the destructor would hang on a path never released.
      changed_.wait(lock, [&] { return stopping_ || held_.count(request.path) == 0; });
    }
    const Route r = *found;
    if (r.delay.count() > 0) waitOrStop(r.delay);
    response.status = r.status;
    for (const auto& [name, value] : r.headers) response.set_header(name, value);
    if (r.redirect) response.set_header("Location", *r.redirect);

    std::size_t size = r.body.size();
    if (r.file) size = static_cast<std::size_t>(fs::file_size(*r.file));
    if (!r.file && !r.dropAfterBytes && !r.chunkedUpTo && !r.trickleEvery) {
      response.set_content(r.body, r.contentType);
      return;
    }
    // The content providers run after this handler has returned, so they share ownership of the
    // stream and body; std::function also needs a copyable capture, which an ifstream is not.
    auto stream = r.file ? std::make_shared<std::ifstream>(*r.file, std::ios::binary) : nullptr;
    auto body = std::make_shared<std::string>(r.body);
    // Writes up to `length` bytes from `offset`: one piece of a trickle, or a plain block.
    const auto writePiece = [this, stream, body, r](std::size_t offset, std::size_t length,
                                                    httplib::DataSink& sink) {
      // Without a trickle, 1000000 remaining bytes go out as pieces of at most 262144. With one, a
      // trickleBytes of 0 counts as 1, so that each piece makes progress.
      const std::size_t chunk = std::min(
          {length, r.trickleEvery ? std::max<std::size_t>(r.trickleBytes, 1) : length,
           std::size_t{256 * 1024}});
      bool written = false;
      if (!stream) {
        written = sink.write(body->data() + offset, chunk);
      } else {
        std::string buffer(chunk, '\0');
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buffer.data(), static_cast<std::streamsize>(chunk));
        written = sink.write(buffer.data(), static_cast<std::size_t>(stream->gcount()));
      }
      if (written && r.trickleEvery) waitOrStop(*r.trickleEvery);
      // Returning false aborts the transfer, which ends a long body early at shut-down.
      return written && !stopping();
    };
    if (r.chunkedUpTo) {
      // Capped at the real size: a limit of 100 on a 10-byte body ends after 10. This branch comes
      // first, so chunkedUpTo wins over dropAfterBytes.
      const std::size_t end = std::min(*r.chunkedUpTo, size);
      response.set_chunked_content_provider(
          r.contentType, [writePiece, end](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= end) {
              sink.done();
              return true;
            }
            return writePiece(offset, end - offset, sink);
          });
      return;
    }
    // With a 100-byte body and dropAfterBytes 40, the header announces 100, bytes 0 to 39 are
    // sent, and the call at offset 40 aborts.
    const std::size_t limit = r.dropAfterBytes.value_or(size);
    response.set_content_provider(
        size, r.contentType,
        [writePiece, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= limit) return false;  // abort: the connection closes mid-body
          return writePiece(offset, std::min(length, limit - offset), sink);
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts: the destructor does not run for a failed constructor, and
  // destroying a joinable std::thread would terminate the program.
  if (port_ <= 0) throw std::runtime_error("FakeHub: cannot bind 127.0.0.1");
  // The socket listens already, so clients may connect before the thread runs; but stop() only
  // ends a loop that has started, so wait for it.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the lock so that a waiter about to sleep cannot miss it. Waiters are woken
// before the join, because the listening thread finishes only once its workers have.
FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces an existing route of that path; an answer already under way keeps its own copy.
void FakeHub::setRoute(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void FakeHub::removeRoute(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
}

void FakeHub::setJson(const std::string& path, const std::string& json, int status) {
  Route r;
  r.status = status;
  r.body = json;
  r.contentType = "application/json";
  setRoute(path, std::move(r));
}

std::string FakeHub::filePath(const std::string& repoId, const std::string& path) {
  return "/" + repoId + "/resolve/main/" + path;
}

// The root listing has no trailing slash: "a/b" gives "/api/models/a/b/tree/main", and folder "c"
// adds "/c".
std::string FakeHub::listingPath(const std::string& repoId, const std::string& folder) {
  return "/api/models/" + repoId + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

// Sizes and hashes are taken now, but the contents are read at each download, so the files must
// stay in place and unchanged. Routes left by an earlier call for the same repository are not
// removed.
void FakeHub::addRepository(const std::string& repoId, const fs::path& folder) {
  // Listing of one folder, as the hub gives it: entries of that folder only, paths from the root.
  const auto addFolder = [&](const fs::path& dir, const std::string& relative, auto& self) -> void {
    // Directory iteration has no specified order; sorting keeps the listings the same from run to
    // run.
    std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), fs::directory_iterator{});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    // Created as an array so that an empty folder is listed as [] and not null.
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (entry.is_directory()) {
        listing.push_back({{"type", "directory"}, {"path", path}, {"oid", "0"}});
        // A lambda cannot name itself, so it is handed on as an argument. The subfolder's routes
        // are in place before its parent's listing is.
        self(entry.path(), path, self);
      } else {
        nlohmann::json file = {{"type", "file"}, {"path", path}, {"size", entry.file_size()}};
        const std::string extension = entry.path().extension().string();
        if (extension != ".json" && extension != ".txt" && extension != ".md") {
          file["lfs"] = {{"oid", sha256Of(entry.path())}, {"size", entry.file_size()}};
        }
        listing.push_back(std::move(file));
        Route r;
        r.file = entry.path();
        setRoute(filePath(repoId, path), std::move(r));
      }
    }
    setJson(listingPath(repoId, relative), listing.dump());
  };
  addFolder(folder, "", addFolder);
}

std::optional<FakeHub::Route> FakeHub::route(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(path);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

void FakeHub::waitOrStop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The predicate keeps notifications for requests and releases from cutting the delay short.
  changed_.wait_for(lock, delay, [this] { return stopping_; });
}

bool FakeHub::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// Held paths form a set, so one release() undoes repeated holds.
void FakeHub::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  held_.insert(path);
}

void FakeHub::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(path);
  }
  // Wakes every waiter; requests held on other paths check their own path and go back to sleep.
  changed_.notify_all();
}

// Requests already in the log count, so this can return at once; call clearRequests() beforehand
// to wait for a new one.
bool FakeHub::waitForRequest(const std::string& prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(requests_.begin(), requests_.end(),
                       [&](const Request& r) { return r.path.rfind(prefix, 0) == 0; });
  });
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeHub::Request> FakeHub::requestsTo(const std::string& prefix) const {
  std::vector<Request> out;
  // Filters a snapshot. requests() takes the lock itself, so holding the non-recursive mutex here
  // would deadlock.
  for (auto& request : requests()) {
    if (request.path.rfind(prefix, 0) == 0) out.push_back(request);
  }
  return out;
}

// Empties only the log; routes and holds stay.
void FakeHub::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace tessaphon::testing
