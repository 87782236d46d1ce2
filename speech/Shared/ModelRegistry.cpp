#include "speech/Shared/ModelRegistry.h"

#include <cstdlib>
#include <mutex>

#include "platform/base/TextFormat.h"
#include "platform/net/Url.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("ModelRegistry");
  return instance;
}

std::mutex& baseURLMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& assignedBaseURL() {
  static std::optional<std::string> value;
  return value;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string checkedURL(std::string text) {
  if (!net::isValidUrl(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
  return text;
}

}  // namespace

ModelRegistry::Error::Error(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_("Invalid URL construction: " + text_) {}

std::string ModelRegistry::baseURL() {
  {
    std::lock_guard lock(baseURLMutex());
    if (assignedBaseURL()) return *assignedBaseURL();
  }
  if (auto value = environment("REGISTRY_URL")) return *value;
  if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
  return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(baseURLMutex());
  assignedBaseURL() = std::move(url);
}

std::string ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
  return checkedURL(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string ModelRegistry::resolveModel(const std::string& repo, const std::string& filePath) {
  return checkedURL(baseURL() + "/" + repo + "/resolve/main/" + filePath);
}

std::string ModelRegistry::apiDatasets(const std::string& dataset, const std::string& path) {
  return checkedURL(baseURL() + "/api/datasets/" + dataset + "/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& dataset, const std::string& filePath) {
  return checkedURL(baseURL() + "/datasets/" + dataset + "/resolve/main/" + filePath);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& dataset) {
  return baseURL() + "/datasets/" + dataset + "/resolve/main";
}

std::shared_ptr<net::HttpSession> ModelRegistry::configuredSession() {
  net::HttpSession::Configuration configuration;
  if (auto proxies = configureProxySettings()) configuration.proxies = *proxies;
  return std::make_shared<net::HttpSession>(std::move(configuration));
}

std::optional<net::ProxyConfiguration> ModelRegistry::configureProxySettings() {
  net::ProxyConfiguration proxies;
  if (auto text = environment("https_proxy")) {
    if (auto parsed = parseProxyURL(*text, "HTTPS")) proxies.https = parsed->https;
  }
  if (auto text = environment("http_proxy")) {
    if (auto parsed = parseProxyURL(*text, "HTTP")) proxies.http = parsed->http;
  }
  if (proxies.empty()) return std::nullopt;
  return proxies;
}

std::optional<net::ProxyConfiguration> ModelRegistry::parseProxyURL(const std::string& text,
                                                                    const std::string& type) {
  const auto url = net::Url::parse(text);
  if (!url || url->host.empty() || !url->port) {
    // The variable may carry credentials ("http://user:password@proxy:3128"): never log them.
    logger().warning("Invalid " + type + " proxy URL: " + net::redactUserInfo(text));
    return std::nullopt;
  }
  net::ProxyConfiguration result;
  const net::ProxyEndpoint endpoint{url->host, *url->port};
  if (type == "HTTPS") {
    result.https = endpoint;
  } else if (type == "HTTP") {
    result.http = endpoint;
  } else {
    return std::nullopt;
  }
  logger().info("Configured " + type + " proxy: " + url->host + ":" + text::integer(*url->port));
  return result;
}

}  // namespace tessaphon
