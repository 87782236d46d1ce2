#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/HttpSession.h"

namespace tessaphon {

// Where the model hub is and how it is reached: the base URL, the URLs of its listing and
// download endpoints, and the network session (with proxies from the environment) that every hub
// request goes through. Type-level members only.
class ModelRegistry {
 public:
  class Error : public std::exception {
   public:
    enum class Kind { invalidURL };
    static Error invalidURL(std::string text) { return Error(Kind::invalidURL, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The text that was not accepted as a URL.
    const std::string& text() const noexcept { return text_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Error(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
    std::string description_;
  };

  static constexpr const char* defaultBaseURL = "https://huggingface.co";

  ModelRegistry() = delete;

  // Resolved on every read: the value assigned in code, else $REGISTRY_URL, else
  // $MODEL_REGISTRY_URL, else the default. A variable set to an empty text counts as set.
  static std::string baseURL();
  // Wins over both variables from now on; nothing clears it again.
  static void setBaseURL(std::string url);

  // baseURL + "/api/models/" + repo + "/" + path. Throws Error::invalidURL.
  static std::string apiModels(const std::string& repo, const std::string& path);
  // baseURL + "/" + repo + "/resolve/main/" + filePath. Throws Error::invalidURL.
  static std::string resolveModel(const std::string& repo, const std::string& filePath);
  // baseURL + "/api/datasets/" + dataset + "/" + path. Throws Error::invalidURL.
  static std::string apiDatasets(const std::string& dataset, const std::string& path);
  // baseURL + "/datasets/" + dataset + "/resolve/main/" + filePath. Throws Error::invalidURL.
  static std::string resolveDataset(const std::string& dataset, const std::string& filePath);
  // baseURL + "/datasets/" + dataset + "/resolve/main", unchecked.
  static std::string resolveDatasetBase(const std::string& dataset);

  // A new session with the proxies of `configureProxySettings()`. The hub client builds its
  // shared session from it once per process.
  static std::shared_ptr<net::HttpSession> configuredSession();
  // Proxies from the lower-case variables "https_proxy" and "http_proxy" only; none when
  // neither gives a usable entry.
  static std::optional<net::ProxyConfiguration> configureProxySettings();
  // The entry of `type` ("HTTPS" or "HTTP") for a proxy URL with a host and an explicit port;
  // a warning (with any password redacted) and nothing for an unusable text, nothing for any
  // other type.
  static std::optional<net::ProxyConfiguration> parseProxyURL(const std::string& text,
                                                              const std::string& type);
};

}  // namespace tessaphon
