#include <gtest/gtest.h>

#include "speech/Shared/ModelRegistry.h"
#include "tests/speech/Shared/ModelStoreTestSupport.h"

namespace tessaphon {
namespace {

using testing::FakeHub;
using testing::LogCapture;
using testing::ScopedEnv;

// This program assigns the base URL in one test only, the last one: an assignment lasts for the
// process.
TEST(ModelRegistryTest, BaseURLFromTheEnvironmentInOrder) {
  ScopedEnv env;
  env.unset("REGISTRY_URL").unset("MODEL_REGISTRY_URL");
  EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
  env.set("MODEL_REGISTRY_URL", "http://second");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://second");
  env.set("REGISTRY_URL", "http://first");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://first");
  env.set("REGISTRY_URL", "");  // present counts, even empty
  EXPECT_EQ(ModelRegistry::baseURL(), "");
}

TEST(ModelRegistryTest, EndpointsAppendTheirPartsUnchanged) {
  ScopedEnv env;
  env.set("REGISTRY_URL", "https://hub.example");
  EXPECT_EQ(ModelRegistry::apiModels("Kelvarro/silero-vad-coreml", "tree/main"),
            "https://hub.example/api/models/Kelvarro/silero-vad-coreml/tree/main");
  EXPECT_EQ(ModelRegistry::resolveModel("Kelvarro/silero-vad-coreml", "a/b.json"),
            "https://hub.example/Kelvarro/silero-vad-coreml/resolve/main/a/b.json");
  EXPECT_EQ(ModelRegistry::apiDatasets("org/data", "tree/main/x"),
            "https://hub.example/api/datasets/org/data/tree/main/x");
  EXPECT_EQ(ModelRegistry::resolveDataset("org/data", "x.wav"),
            "https://hub.example/datasets/org/data/resolve/main/x.wav");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("org/da ta"),
            "https://hub.example/datasets/org/da ta/resolve/main");

  try {
    (void)ModelRegistry::resolveModel("Kelvarro/with blank", "f");
    ADD_FAILURE() << "accepted a blank";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(error.kind(), ModelRegistry::Error::Kind::invalidURL);
    EXPECT_EQ(error.text(), "https://hub.example/Kelvarro/with blank/resolve/main/f");
    EXPECT_EQ(error.description(),
              "Invalid URL construction: https://hub.example/Kelvarro/with blank/resolve/main/f");
  }
  EXPECT_THROW((void)ModelRegistry::apiDatasets("a|b", "p"), ModelRegistry::Error);
}

TEST(ModelRegistryTest, ProxyURLsNeedAHostAndAnExplicitPort) {
  LogCapture log;
  auto https = ModelRegistry::parseProxyURL("http://proxy.local:3128", "HTTPS");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->https, (net::ProxyEndpoint{"proxy.local", 3128}));
  EXPECT_FALSE(https->http);
  auto http = ModelRegistry::parseProxyURL("socks5://10.0.0.1:1080", "HTTP");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->http, (net::ProxyEndpoint{"10.0.0.1", 1080}));
  EXPECT_EQ(log.messagesOfType("ModelRegistry", logging::LogType::info),
            (std::vector<std::string>{"Configured HTTPS proxy: proxy.local:3128",
                                      "Configured HTTP proxy: 10.0.0.1:1080"}));

  for (const char* text :
       {"proxy:8080", "http://proxy.local", "http://:3128", "", "http://a b:1"}) {
    EXPECT_FALSE(ModelRegistry::parseProxyURL(text, "HTTP")) << text;
  }
  EXPECT_EQ(log.messagesOfType("ModelRegistry", logging::LogType::error),
            (std::vector<std::string>{
                "Invalid HTTP proxy URL: proxy:8080", "Invalid HTTP proxy URL: http://proxy.local",
                "Invalid HTTP proxy URL: http://:3128",
                "Invalid HTTP proxy URL: ", "Invalid HTTP proxy URL: http://a b:1"}));

  LogCapture quiet;
  EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy.local:3128", "SOCKS"));
  EXPECT_TRUE(quiet.messages("ModelRegistry").empty());
}

TEST(ModelRegistryTest, InvalidProxyWarningNeverShowsThePassword) {
  LogCapture log;
  for (const char* text : {"http://user:s3cr3t-pw@proxy.local", "user:s3cr3t-pw@proxy",
                           "http://user:s3cr3t-pw@proxy:port"}) {
    EXPECT_FALSE(ModelRegistry::parseProxyURL(text, "HTTPS")) << text;
  }
  const auto warnings = log.messages("ModelRegistry");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Invalid HTTPS proxy URL: http://***@proxy.local");
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.message.find("s3cr3t"), std::string::npos) << entry.message;
  }
  // A valid proxy with credentials: its info line names host and port only.
  LogCapture valid;
  EXPECT_TRUE(ModelRegistry::parseProxyURL("http://user:s3cr3t-pw@proxy.local:8080", "HTTP"));
  EXPECT_EQ(valid.messages("ModelRegistry"),
            std::vector<std::string>{"Configured HTTP proxy: proxy.local:8080"});
}

TEST(ModelRegistryTest, ProxySettingsFromTheLowerCaseVariablesOnly) {
  ScopedEnv env;
  testing::clearNetworkEnvironment(env);
  EXPECT_FALSE(ModelRegistry::configureProxySettings());
  env.set("HTTPS_PROXY", "http://upper:1").set("HTTP_PROXY", "http://upper:2");
  EXPECT_FALSE(ModelRegistry::configureProxySettings());

  env.set("https_proxy", "http://secure.proxy:8443").set("http_proxy", "http://plain.proxy:8080");
  auto both = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->https, (net::ProxyEndpoint{"secure.proxy", 8443}));
  EXPECT_EQ(both->http, (net::ProxyEndpoint{"plain.proxy", 8080}));

  // An unusable variable is dropped; the other still applies.
  env.set("https_proxy", "secure.proxy");
  auto one = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->https);
  EXPECT_EQ(one->http, (net::ProxyEndpoint{"plain.proxy", 8080}));
}

TEST(ModelRegistryTest, ConfiguredSessionSendsThroughTheEnvironmentsProxy) {
  ScopedEnv env;
  testing::clearNetworkEnvironment(env);
  FakeHub proxy;
  proxy.setRoute("http://hub.invalid/api/models/x/tree/main", FakeHub::Route{});
  env.set("http_proxy", proxy.baseURL());
  const auto session = ModelRegistry::configuredSession();
  env.unset("http_proxy");
  net::HttpRequest request;
  request.url = "http://hub.invalid/api/models/x/tree/main";
  EXPECT_EQ(session->data(request).response.statusCode, 200);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, request.url);
}

TEST(ModelRegistryTest, ZAssignedBaseURLWinsOverBothVariables) {
  ScopedEnv env;
  env.set("REGISTRY_URL", "http://first").set("MODEL_REGISTRY_URL", "http://second");
  ModelRegistry::setBaseURL("http://assigned");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://assigned");
  env.unset("REGISTRY_URL");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://assigned");
  EXPECT_EQ(ModelRegistry::apiModels("r", "tree/main"), "http://assigned/api/models/r/tree/main");
}

}  // namespace
}  // namespace tessaphon
