#include <gtest/gtest.h>

#include "platform/net/Url.h"

namespace tessaphon::net {
namespace {

TEST(UrlTest, ValidityFollowsTheUriCharacterRules) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"https://huggingface.co/api/models/Kelvarro/silero-vad-coreml/tree/main", true},
      {"http://127.0.0.1:8080/a/resolve/main/x.json", true},
      {"http://[::1]:80/x", true},
      {"http://h/a%20b?q=1#frag", true},
      {"http://h/!$&'()*+,;=:@~", true},
      {"/api/models/x/tree/main", true},  // relative, as an empty base URL gives
      {"http://h/a b", false},
      {"http://a|b/x", false},
      {"http://h/x\\y", false},
      {"http://h/%zz", false},
      {"http://h/%4", false},
      {"http://h/\x01", false},
      {"http://h/caf\xc3\xa9", false},
      {"http://h/{x}", false},
      {"http://h/<x>", false},
      {"http://h/`x`", false},
      {"http://h:99999/x", false},
      {"http://h:8x/x", false},
      {"http://[::1/x", false},
      {"http://h/[x]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUrl(c.text), c.valid) << c.text;
}

TEST(UrlTest, ParseSplitsAuthority) {
  auto url = Url::parse("HTTP://user:pw@proxy.local:3128/path?q");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->userInfo, "user:pw");
  EXPECT_EQ(url->host, "proxy.local");
  EXPECT_EQ(url->port, 3128);
  EXPECT_EQ(url->path, "/path");

  auto ipv6 = Url::parse("http://[::1]:8080");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host, "::1");
  EXPECT_EQ(ipv6->port, 8080);

  auto noPort = Url::parse("http://proxy.local:/");
  ASSERT_TRUE(noPort);
  EXPECT_FALSE(noPort->port);

  // "proxy:8080" is a scheme and a path: no host at all.
  auto bare = Url::parse("proxy:8080");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "proxy");
  EXPECT_TRUE(bare->host.empty());

  EXPECT_FALSE(Url::parse("http://a b:1"));
}

TEST(UrlTest, PercentEncodingKeepsThePathCharacters) {
  EXPECT_EQ(percentEncodePath("Encoder.mlmodelc/weights/weight.bin"),
            "Encoder.mlmodelc/weights/weight.bin");
  EXPECT_EQ(percentEncodePath("a b/c%d#e?f[g]"), "a%20b/c%25d%23e%3Ff%5Bg%5D");
  EXPECT_EQ(percentEncodePath("!$&'()*+,;=:@-._~"), "!$&'()*+,;=:@-._~");
  EXPECT_EQ(percentEncodePath("caf\xc3\xa9"), "caf%C3%A9");
}

TEST(UrlTest, LoopbackIsDecidedOnTheText) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.1.2", "::1", "[::1]"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "example.com", "128.0.0.1", "127.0.0", "127.0.0.1.evil.com",
                           "127.0.0.256", "localhost.evil.com", "::2"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(UrlTest, RedactionHidesTheUserInfo) {
  EXPECT_EQ(redactUserInfo("http://user:secret@proxy:3128"), "http://***@proxy:3128");
  EXPECT_EQ(redactUserInfo("http://user:p@ss@proxy"), "http://***@proxy");
  EXPECT_EQ(redactUserInfo("user:secret@proxy"), "***@proxy");
  EXPECT_EQ(redactUserInfo("http://user:se/cret@proxy"), "http://***@proxy");
  EXPECT_EQ(redactUserInfo("http://proxy:3128"), "http://proxy:3128");
}

}  // namespace
}  // namespace tessaphon::net
