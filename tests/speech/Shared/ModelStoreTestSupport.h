#pragma once

// Shared pieces of the model store suites: environment and log scopes, a recording transport,
// and a fixture that points the hub client at a fake hub with an empty cache.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log/LogBackend.h"
#include "platform/log/RecordingBackend.h"
#include "platform/net/HttpSession.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelRegistry.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::testing {

// Sets or unsets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy and token variable unset, so that the machine's environment cannot leak in.
inline void clearNetworkEnvironment(ScopedEnv& env) {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
        "no_proxy", "NO_PROXY", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    env.unset(name);
  }
}

// Records the log entries written while it lives.
class LogCapture {
 public:
  LogCapture() : backend_(std::make_shared<logging::RecordingBackend>()), scope_(backend_) {}

  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& entry : backend_->entries()) {
      if (entry.category == category) out.push_back(entry.message);
    }
    return out;
  }
  std::vector<std::string> messagesOfType(const std::string& category,
                                          logging::LogType type) const {
    std::vector<std::string> out;
    for (const auto& entry : backend_->entries()) {
      if (entry.category == category && entry.type == type) out.push_back(entry.message);
    }
    return out;
  }
  // Messages of the category that start with `prefix`.
  std::vector<std::string> startingWith(const std::string& category,
                                        const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& message : messages(category)) {
      if (message.rfind(prefix, 0) == 0) out.push_back(message);
    }
    return out;
  }
  std::vector<logging::LogEntry> entries() const { return backend_->entries(); }

 private:
  std::shared_ptr<logging::RecordingBackend> backend_;
  logging::ScopedLogBackend scope_;
};

// Wraps curl: records each request as sent (exact header values, which the fake hub's parser
// would trim) and can shorten its idle time-out so that silence fails fast.
class RecordingTransport final : public net::HttpTransport {
 public:
  explicit RecordingTransport(std::optional<std::chrono::duration<double>> timeout = {})
      : inner_(net::makeCurlTransport()), timeout_(timeout) {}

  net::HttpResponse perform(const net::HttpRequest& request, const net::ProxyConfiguration& proxies,
                            net::BodySink& sink) override {
    net::HttpRequest sent = request;
    if (timeout_) sent.timeout = *timeout_;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return inner_->perform(sent, proxies, sink);
  }

  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::shared_ptr<net::HttpTransport> inner_;
  std::optional<std::chrono::duration<double>> timeout_;
  mutable std::mutex mutex_;
  std::vector<net::HttpRequest> requests_;
};

// Every file below `root`, as sorted relative paths.
inline std::set<std::string> filesBelow(const std::filesystem::path& root) {
  std::set<std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.insert(std::filesystem::relative(entry.path(), root).string());
  }
  return out;
}

// The configuration of the hub client with some fields changed.
inline DownloadUtils::DownloadConfig configWith(
    const std::function<void(DownloadUtils::DownloadConfig&)>& change) {
  DownloadUtils::DownloadConfig config = DownloadUtils::DownloadConfig::defaults();
  change(config);
  return config;
}

// Files whose name marks an unfinished download.
inline std::vector<std::string> temporaryFilesBelow(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& file : filesBelow(root)) {
    if (std::filesystem::path(file).filename().string().rfind(".tessaphon-download-", 0) == 0) {
      out.push_back(file);
    }
  }
  return out;
}

inline void writeTree(const std::filesystem::path& root,
                      const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((root / path).parent_path());
    writeFileText(root / path, content);
  }
}

inline std::string readText(const std::filesystem::path& path) {
  const auto bytes = readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A fake hub, an empty cache root and the hub client pointed at both.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearNetworkEnvironment(env_);
    ModelRegistry::setBaseURL(hub_.baseURL());
    installSession();
  }
  void TearDown() override {
    DownloadUtils::setSharedSession(nullptr);
    DownloadUtils::setConfiguration(std::nullopt);
  }

  // The session of the hub client, with an optional shortened time-out and a sleeper.
  void installSession(std::optional<std::chrono::duration<double>> timeout = {},
                      net::Sleeper sleeper = nullptr) {
    transport_ = std::make_shared<RecordingTransport>(timeout);
    DownloadUtils::setSharedSession(std::make_shared<net::HttpSession>(
        net::HttpSession::Configuration{}, transport_, std::move(sleeper)));
  }

  std::filesystem::path cache() const { return root_.path() / "Models"; }

  ScopedEnv env_;
  FakeHub hub_;
  TempDir root_;
  std::shared_ptr<RecordingTransport> transport_;
};

}  // namespace tessaphon::testing
