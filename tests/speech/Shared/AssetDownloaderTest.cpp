/*
 * Exercises AssetDownloader end to end against a local FakeHub, checking the bytes on disk, the
 * folder contents, the log lines and the error type for both transfer modes. A test sets a route
 * on the hub, builds a descriptor through the fixture, then calls ensure or fetchData with the
 * fixture's session and logger. Log output reaches a recording backend installed for the fixture's
 * lifetime, so messages can be compared as exact lists. Where the hub cannot produce a case, such
 * as an answer without HTTP status, a scripted transport replaces the network. One test changes
 * the shared download configuration and has to put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/PlatformError.h"
#include "platform/log/RecordingBackend.h"
#include "platform/net/HttpSession.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/HuggingFaceDownloadError.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::TempDir;

std::string readText(const fs::path& path) {
  const auto bytes = testing::readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

FakeHub::Route route(std::string body, int status = 200) {
  FakeHub::Route r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Directory iteration has no defined order, so the names are sorted to allow comparison with a
// literal list. Subfolders are listed too, and a missing folder throws.
std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class AssetDownloaderTest : public ::testing::Test {
 protected:
  // The fixed name "vocabulary" is what the expected log lines and error texts repeat. The mode is
  // taken by value and moved on, so a caller can reuse its own copy in a loop.
  AssetDownloader::Descriptor descriptor(const std::string& route, fs::path destination,
                                         AssetDownloader::TransferMode mode,
                                         bool skipIfExists = false) {
    return AssetDownloader::Descriptor{"vocabulary", hub_.baseURL() + route, std::move(destination),
                                       skipIfExists, std::move(mode)};
  }
  // Filters on the category that logger_ uses, so messages logged under other categories cannot
  // upset the exact list comparisons.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : recorder_->entries()) {
      if (entry.category == "Assets") lines.push_back(entry.message);
    }
    return lines;
  }
  // The invalid-response error of a call, or an empty value.
  template <class F>
  static std::optional<AssetDownloader::Error> responseError(F&& call) {
    try {
      call();
    } catch (const AssetDownloader::Error& error) {
      return error;
    }
    return std::nullopt;
  }

  FakeHub hub_;
  net::HttpSession session_;
  TempDir dir_;
  // Must be declared before scoped_, which is initialised from it; members are destroyed in
  // reverse, so the scoped backend goes first.
  std::shared_ptr<logging::RecordingBackend> recorder_ =
      std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scoped_{recorder_};
  AppLogger logger_{"Assets"};
};

TEST_F(AssetDownloaderTest, ExistingDestinationIsKeptWhenAskedTo) {
  const fs::path destination = dir_ / "vocab.json";
  // The existing file is deliberately empty: existence alone decides, not size. The route below
  // would deliver "new", so a wrongly made request would show both in the file and in the hub's
  // request list.
  testing::writeFileText(destination, "");
  hub_.setRoute("/vocab.json", route("new"));
  EXPECT_EQ(AssetDownloader::ensure(
                descriptor("/vocab.json", destination,
                           AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover),
                           /*skipIfExists=*/true),
                session_, logger_),
            destination);
  EXPECT_EQ(readText(destination), "");
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(AssetDownloaderTest, FetchedAssetReplacesTheEarlierFile) {
  hub_.setRoute("/vocab.json", route("{\"1\": \"a\"}"));
  const struct {
    const char* name;
    AssetDownloader::TransferMode mode;
  } modes[] = {
      {"file", AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)},
      {"data", AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
  };
  for (const auto& m : modes) {
    // Both passes share one recorder; without clearing, the second pass would see four lines
    // instead of two.
    recorder_->clear();
    // A folder per mode keeps the listing below down to what this pass wrote.
    const fs::path destination = dir_ / m.name / "vocab.json";
    fs::create_directories(destination.parent_path());
    testing::writeFileText(destination, "old");
    AssetDownloader::ensure(descriptor("/vocab.json", destination, m.mode), session_, logger_);
    EXPECT_EQ(readText(destination), "{\"1\": \"a\"}") << m.name;
    EXPECT_EQ(folderEntries(destination.parent_path()), std::vector<std::string>{"vocab.json"})
        << m.name << ": no temporary file is left";
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Downloading vocabulary\u2026",
                                        "Cached vocabulary at " + destination.string()}))
        << m.name;
  }
}

TEST_F(AssetDownloaderTest, UnexpectedStatusWritesNothing) {
  hub_.setRoute("/missing", route("not here", 404));
  for (auto mode : {AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover),
                    AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)}) {
    const fs::path destination = dir_ / "vocab.json";
    // Rewritten on each pass so that both modes start from the same earlier content.
    testing::writeFileText(destination, "old");
    auto error = responseError([&] {
      AssetDownloader::ensure(descriptor("/missing", destination, mode), session_, logger_);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->statusCode(), 404);
    EXPECT_EQ(error->description(), "vocabulary");
    EXPECT_STREQ(error->what(), "Unexpected response (status 404) while downloading vocabulary");
    EXPECT_EQ(readText(destination), "old");
    // The destination sits directly in dir_, so a partial or temporary file left beside it would
    // appear here.
    EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"vocab.json"});
  }
}

TEST_F(AssetDownloaderTest, NoContentIsSuccessWithEmptyBytes) {
  hub_.setRoute("/empty", route("", 204));
  // Optional tells a writer that was never called (no value) from one called with zero bytes (an
  // empty vector).
  std::optional<std::vector<std::uint8_t>> received;
  const fs::path destination = dir_ / "empty.bin";
  AssetDownloader::ensure(
      descriptor("/empty", destination,
                 AssetDownloader::TransferMode::data(
                     [&](const std::vector<std::uint8_t>& bytes, const fs::path& where) {
                       received = bytes;
                       AssetDownloader::defaultDataWriter(bytes, where);
                     })),
      session_, logger_);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->empty());
  EXPECT_TRUE(fs::exists(destination));
  EXPECT_EQ(fs::file_size(destination), 0u);
}

TEST_F(AssetDownloaderTest, MissingFoldersAreCreatedBeforeTheRequest) {
  hub_.setRoute("/model.bin", route("weights"));
  // Neither "a" nor "a/b" exists yet, so the file can arrive only if ensure creates the whole
  // chain.
  const fs::path destination = dir_ / "a" / "b" / "model.bin";
  AssetDownloader::ensure(
      descriptor("/model.bin", destination,
                 AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)),
      session_, logger_);
  EXPECT_EQ(readText(destination), "weights");
}

TEST_F(AssetDownloaderTest, FailedMoveKeepsTheEarlierFile) {
  const fs::path destination = dir_ / "vocab.json";
  testing::writeFileText(destination, "old");
  // The source was never created, so the move has to fail; a mover that removed the destination
  // first would lose "old" here.
  EXPECT_THROW(AssetDownloader::defaultFileMover(dir_ / "vanished.tmp", destination),
               PlatformError);
  EXPECT_EQ(readText(destination), "old");

  // A folder where the file should go is not thrown away either.
  const fs::path folder = dir_ / "taken";
  // The nested folder makes "taken" non-empty, and its survival shows that the mover did not clear
  // the way by deleting the tree.
  fs::create_directories(folder / "inside");
  testing::writeFileText(dir_ / "new.tmp", "new");
  EXPECT_THROW(AssetDownloader::defaultFileMover(dir_ / "new.tmp", folder), PlatformError);
  EXPECT_TRUE(fs::exists(folder / "inside"));
}

TEST_F(AssetDownloaderTest, MoveAcrossFileSystemsCopiesBesideTheDestination) {
  struct stat shm {
  }, here{};
  // Device numbers are compared only after both stat calls succeeded. If they match, a plain
  // rename would work and the copying path would not be exercised, so the test is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  // The process id keeps test processes running at the same time from sharing this file, which
  // lies outside dir_.
  const fs::path source = "/dev/shm/tessaphon-asset-test-" + std::to_string(::getpid());
  testing::writeFileText(source, "moved");
  const fs::path destination = dir_ / "asset.bin";
  testing::writeFileText(destination, "old");
  AssetDownloader::defaultFileMover(source, destination);
  EXPECT_EQ(readText(destination), "moved");
  EXPECT_FALSE(fs::exists(source));
  // The copy must leave no intermediate file next to the destination.
  EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{"asset.bin"});
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBodyOrTheStatus) {
  hub_.setRoute("/config.json", route("{}"));
  hub_.setRoute("/broken", route("", 503));
  const std::string url = hub_.baseURL() + "/config.json";
  EXPECT_EQ(AssetDownloader::fetchData(url, "config", session_, logger_),
            (std::vector<std::uint8_t>{'{', '}'}));
  // Checked before the second fetch, because the recorder keeps collecting across calls.
  EXPECT_EQ(logLines(), std::vector<std::string>{"Fetching config from " + url});

  auto error = responseError(
      [&] { AssetDownloader::fetchData(hub_.baseURL() + "/broken", "config", session_, logger_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->statusCode(), 503);
}

// A body held in memory is bounded as the hub's single-file fetches are, announced by its length
// or not; a body that fits the bound exactly still arrives. The file mode streams to disk and
// is not bounded by it.
TEST_F(AssetDownloaderTest, InMemoryBodiesBeyondTheFetchBoundFail) {
  DownloadUtils::DownloadConfig config = DownloadUtils::DownloadConfig::defaults();
  config.maxFetchBytes = 1000;
  DownloadUtils::setConfiguration(config);
  // The configuration reaches the downloader without being passed in, so it would outlast this
  // test. The destructor clears it on early returns and exceptions as well.
  struct Restore {
    ~Restore() { DownloadUtils::setConfiguration(std::nullopt); }
  } restore;
  FakeHub::Route announced = route(std::string(5000, 'a'));
  hub_.setRoute("/announced", announced);
  FakeHub::Route unannounced = announced;
  // With the limit at the body size, 5000, the whole body goes out chunked and no length is
  // declared; the excess can then be noticed only while reading.
  unannounced.chunkedUpTo = unannounced.body.size();
  hub_.setRoute("/unannounced", unannounced);
  // Exactly 1000 bytes against a bound of 1000: the limit is inclusive.
  hub_.setRoute("/fits", route(std::string(1000, 'b')));

  const fs::path destination = dir_ / "asset.bin";
  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    const std::string url = hub_.baseURL() + path;
    // An oversized body raises the hub's error type, not AssetDownloader::Error, although the
    // status is 200.
    EXPECT_THROW(AssetDownloader::fetchData(url, "asset", session_, logger_),
                 HuggingFaceDownloadError);
    EXPECT_THROW(AssetDownloader::ensure(descriptor(path, destination,
                                                    AssetDownloader::TransferMode::data(
                                                        AssetDownloader::defaultDataWriter)),
                                         session_, logger_),
                 HuggingFaceDownloadError);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(folderEntries(dir_.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(AssetDownloader::fetchData(hub_.baseURL() + "/fits", "asset", session_, logger_).size(),
            1000u);
  // The same 5000-byte route that failed above succeeds in file mode under the unchanged bound of
  // 1000.
  AssetDownloader::ensure(descriptor("/announced", destination, AssetDownloader::TransferMode::file(
                                                                    AssetDownloader::defaultFileMover)),
                          session_, logger_);
  EXPECT_EQ(fs::file_size(destination), 5000u);
}

// Answers without an HTTP status, or fails, as a transport may.
class ScriptedTransport final : public net::HttpTransport {
 public:
  explicit ScriptedTransport(std::optional<PlatformError> failure) : failure_(failure) {}
  // With a failure set it throws before any byte reaches the sink. Otherwise it delivers one byte,
  // so there is a body that the caller must refuse to store.
  net::HttpResponse perform(const net::HttpRequest&, const net::ProxyConfiguration&,
                            net::BodySink& sink) override {
    if (failure_) throw *failure_;
    sink.write("x", 1);
    return net::HttpResponse{};  // isHTTP false
  }

 private:
  std::optional<PlatformError> failure_;
};

TEST_F(AssetDownloaderTest, NonHttpAnswersAndTransportErrors) {
  net::HttpSession notHttp({}, std::make_shared<ScriptedTransport>(std::nullopt));
  const fs::path destination = dir_ / "asset.bin";
  for (auto mode : {AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover),
                    AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)}) {
    auto error = responseError([&] {
      // Built by hand because the fixture's helper prefixes the hub's address. The scripted
      // transport ignores the request, so nothing is contacted.
      AssetDownloader::ensure({"asset", "http://127.0.0.1:1/asset", destination, false, mode},
                              notHttp, logger_);
    });
    ASSERT_TRUE(error);
    // Without an HTTP status the error reports -1, which no real status can equal.
    EXPECT_EQ(error->statusCode(), -1);
    EXPECT_FALSE(fs::exists(destination));
  }

  net::HttpSession failing(
      {}, std::make_shared<ScriptedTransport>(net::UrlError::make(net::UrlError::timedOut)));
  // Caught by hand to read the domain and code: the transport's timeout must arrive with both
  // intact, not turned into a response error.
  try {
    AssetDownloader::fetchData("http://127.0.0.1:1/asset", "asset", failing, logger_);
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), net::UrlError::domain);
    EXPECT_EQ(error.code(), net::UrlError::timedOut);
  }
}

}  // namespace
}  // namespace tessaphon
