#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/net/HttpSession.h"
#include "platform/net/Sha256.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::net {
namespace {

using tessaphon::testing::FakeHub;
using tessaphon::testing::TempDir;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::size_t entriesIn(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator{}));
}

HttpRequest get(const std::string& url, double timeout = 10.0) {
  HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::duration<double>(timeout);
  return request;
}

TEST(HttpSessionTest, DataReturnsStatusHeadersAndBody) {
  FakeHub hub;
  FakeHub::Route route;
  route.status = 201;
  route.body = "hello";
  route.headers = {{"X-Answer", "42"}};
  hub.setRoute("/a", route);

  HttpSession session;
  const auto result = session.data(get(hub.baseURL() + "/a"));
  EXPECT_TRUE(result.response.isHTTP);
  EXPECT_EQ(result.response.statusCode, 201);
  EXPECT_EQ(result.response.header("x-answer"), "42");
  EXPECT_EQ(text(result.body), "hello");

  // Statuses are the caller's business: a 404 is a response, not a failure.
  const auto missing = session.data(get(hub.baseURL() + "/nothing"));
  EXPECT_EQ(missing.response.statusCode, 404);
}

TEST(HttpSessionTest, DownloadStreamsIntoATemporaryFileBesideTheDestination) {
  TempDir dir;
  std::string payload(300 * 1024, 'x');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  tessaphon::testing::writeFileText(dir / "source.bin", payload);
  FakeHub hub;
  FakeHub::Route route;
  route.file = dir / "source.bin";
  hub.setRoute("/file", route);
  const auto folder = dir / "cache";
  std::filesystem::create_directories(folder);

  HttpSession session;
  {
    auto result = session.download(get(hub.baseURL() + "/file"), folder);
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.file.path().parent_path(), folder);
    result.file.moveTo(folder / "final.bin");
  }
  EXPECT_EQ(tessaphon::testing::readFileBytes(folder / "final.bin").size(), payload.size());
  {
    Sha256 digest;
    digest.update(payload.data(), payload.size());
    auto again = session.download(get(hub.baseURL() + "/file"), folder);
    EXPECT_EQ(again.bytes, payload.size());
    EXPECT_EQ(again.sha256, digest.hexDigest());
  }
  EXPECT_EQ(text(tessaphon::testing::readFileBytes(folder / "final.bin")), payload);
  EXPECT_EQ(entriesIn(folder), 1u);

  // Not moved into place: gone with the result.
  { auto unused = session.download(get(hub.baseURL() + "/file"), folder); }
  EXPECT_EQ(entriesIn(folder), 1u);
}

TEST(HttpSessionTest, TransportFailuresThrowUrlErrorsAndLeaveNoFile) {
  TempDir dir;
  tessaphon::testing::writeFileText(dir / "source.bin", std::string(100 * 1024, 'z'));
  FakeHub hub;
  FakeHub::Route dropped;
  dropped.file = dir / "source.bin";
  dropped.dropAfterBytes = 1000;
  hub.setRoute("/dropped", dropped);
  FakeHub::Route silent;
  silent.delay = std::chrono::seconds(30);
  hub.setRoute("/silent", silent);
  FakeHub::Route toFile;
  toFile.status = 302;
  toFile.redirect = "file:///etc/passwd";
  hub.setRoute("/to-file", toFile);
  int closedPort = 0;
  {
    FakeHub gone;
    closedPort = gone.port();
  }

  struct Case {
    std::string url;
    std::int64_t code;
  };
  const Case cases[] = {
      {hub.baseURL() + "/dropped", UrlError::networkConnectionLost},
      {hub.baseURL() + "/silent", UrlError::timedOut},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", UrlError::cannotConnectToHost},
      {"ftp://127.0.0.1/x", UrlError::unsupportedURL},
      {"file:///etc/passwd", UrlError::unsupportedURL},
      {hub.baseURL() + "/to-file", UrlError::unsupportedURL},
  };
  HttpSession session;
  const auto folder = dir / "cache";
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    try {
      (void)session.download(get(c.url, 1.0), folder);
      ADD_FAILURE() << c.url << " did not fail";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.domain(), UrlError::domain) << c.url;
      EXPECT_EQ(error.code(), c.code) << c.url << ": " << error.what();
    }
    EXPECT_EQ(entriesIn(folder), 0u) << c.url;
  }
}

// `transfer` fails with the URL error `code`.
template <typename F>
void expectUrlError(F&& transfer, std::int64_t code) {
  try {
    (void)transfer();
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), UrlError::domain);
    EXPECT_EQ(error.code(), code) << error.what();
  }
}

TEST(Sha256Test, KnownDigestsInPieces) {
  Sha256 empty;
  EXPECT_EQ(empty.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("a", 1);
  abc.update("bc", 2);
  EXPECT_EQ(abc.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  Sha256 many;
  for (std::size_t at = 0; at < million.size(); at += 4096) {
    many.update(million.data() + at, std::min<std::size_t>(4096, million.size() - at));
  }
  EXPECT_EQ(many.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// What a server may not do to a request: send more than it may hold, trickle, or outlast a stop.
TEST(HttpSessionTest, BodyLimitSpeedFloorAndStopEndATransfer) {
  TempDir dir;
  const auto folder = dir / "cache";
  std::filesystem::create_directories(folder);
  FakeHub hub;
  FakeHub::Route big;
  big.body = std::string(5000, 'b');
  hub.setRoute("/big", big);
  FakeHub::Route bigWithoutLength = big;
  bigWithoutLength.chunkedUpTo = big.body.size();
  hub.setRoute("/big-chunked", bigWithoutLength);
  FakeHub::Route trickle;
  trickle.body = std::string(200, 't');
  trickle.trickleEvery = std::chrono::milliseconds(50);
  trickle.trickleBytes = 2;
  hub.setRoute("/trickle", trickle);
  HttpSession session;

  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    auto request = get(hub.baseURL() + path);
    request.maxBodyBytes = 4999;
    expectUrlError([&] { return session.download(request, folder); },
                   UrlError::dataLengthExceedsMaximum);
    expectUrlError([&] { return session.data(request); }, UrlError::dataLengthExceedsMaximum);
    request.maxBodyBytes = 5000;
    EXPECT_EQ(session.data(request).body.size(), 5000u);
    EXPECT_EQ(entriesIn(folder), 0u);
  }

  // 40 bytes a second, over a window of one second: progress, but below the floor.
  auto slow = get(hub.baseURL() + "/trickle", 1.0);
  slow.minimumBytesPerSecond = 1000;
  expectUrlError([&] { return session.download(slow, folder); }, UrlError::timedOut);
  EXPECT_EQ(entriesIn(folder), 0u);

  hub.clearRequests();
  std::stop_source stop;
  auto stoppable = get(hub.baseURL() + "/trickle", 60.0);
  stoppable.minimumBytesPerSecond = 1;
  stoppable.stop = stop.get_token();
  std::jthread stopper([&] {
    hub.waitForRequest("/trickle", std::chrono::seconds(30));
    stop.request_stop();
  });
  EXPECT_THROW((void)session.download(stoppable, folder), CancellationError);
  EXPECT_EQ(entriesIn(folder), 0u);
  EXPECT_THROW((void)session.data(stoppable), CancellationError);  // stopped before it starts
}

TEST(HttpSessionTest, RedirectsCarryTheAuthorizationOnlyToTheSameServer) {
  FakeHub hub;
  FakeHub other;
  FakeHub::Route local;
  local.status = 302;
  local.redirect = hub.baseURL() + "/target";
  hub.setRoute("/local", local);
  FakeHub::Route away;
  away.status = 302;
  away.redirect = other.baseURL() + "/target";
  hub.setRoute("/away", away);
  hub.setRoute("/target", FakeHub::Route{});
  other.setRoute("/target", FakeHub::Route{});

  HttpSession session;
  auto request = get(hub.baseURL() + "/local");
  request.headers.push_back({"Authorization", "Bearer secret"});
  EXPECT_EQ(session.data(request).response.statusCode, 200);
  request.url = hub.baseURL() + "/away";
  const auto result = session.data(request);
  EXPECT_EQ(result.response.statusCode, 200);
  EXPECT_EQ(result.response.url, other.baseURL() + "/target");

  const auto sameHost = hub.requestsTo("/target");
  ASSERT_EQ(sameHost.size(), 1u);
  EXPECT_EQ(sameHost[0].authorization, "Bearer secret");
  const auto otherHost = other.requestsTo("/target");
  ASSERT_EQ(otherHost.size(), 1u);
  EXPECT_FALSE(otherHost[0].authorization);
}

TEST(HttpSessionTest, ProxiesComeFromTheConfigurationAndNeverFromTheEnvironment) {
  FakeHub hub;
  FakeHub proxy;
  hub.setRoute("/direct", FakeHub::Route{});
  proxy.setRoute("http://hub.invalid/via-proxy", FakeHub::Route{});

  // curl would honour these on its own; the session must not.
  const std::string dead = "http://127.0.0.1:1";
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, dead.c_str(), 1);
  }
  ::setenv("no_proxy", "", 1);

  HttpSession direct;
  EXPECT_EQ(direct.data(get(hub.baseURL() + "/direct")).response.statusCode, 200);

  HttpSession::Configuration configuration;
  configuration.proxies.http = ProxyEndpoint{"127.0.0.1", proxy.port()};
  configuration.proxies.https = ProxyEndpoint{"127.0.0.1", proxy.port()};
  HttpSession proxied(configuration);
  EXPECT_EQ(proxied.data(get("http://hub.invalid/via-proxy")).response.statusCode, 200);
  // An https request tunnels through the proxy; this one refuses the tunnel.
  EXPECT_THROW((void)proxied.data(get("https://hub.invalid/secure")), PlatformError);

  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy"}) {
    ::unsetenv(name);
  }

  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "http://hub.invalid/via-proxy");
  EXPECT_EQ(seen[1].method, "CONNECT");
  EXPECT_EQ(seen[1].path, "hub.invalid:443");

  // Only an https entry: plain http goes direct.
  HttpSession::Configuration httpsOnly;
  httpsOnly.proxies.https = ProxyEndpoint{"127.0.0.1", proxy.port()};
  EXPECT_EQ(HttpSession(httpsOnly).data(get(hub.baseURL() + "/direct")).response.statusCode, 200);
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(HttpSessionTest, SleepEndsWithCancellationWhenStopped) {
  HttpSession session;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(session.sleep(std::chrono::seconds(60), stopped.get_token()), CancellationError);

  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.request_stop();
  });
  EXPECT_THROW(session.sleep(std::chrono::seconds(60), later.get_token()), CancellationError);

  EXPECT_NO_THROW(session.sleep(std::chrono::milliseconds(1), {}));
}

}  // namespace
}  // namespace tessaphon::net
