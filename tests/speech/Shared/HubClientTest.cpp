/*
 * Drives the model downloader against a fake hub and checks what it requests, logs, throws and
 * leaves on disk. A typical test registers a fixture repository or single routes, may replace a
 * route with a faulty one, runs downloadRepo into a temporary cache and then compares the recorded
 * requests, the captured log and the files. The session and the configuration are shared state
 * inside DownloadUtils, so a test sets them before the call they are meant for. RetryTest swaps
 * the wait between attempts for a recorder, so its backoff tests take no real time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/PlatformError.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelRegistry.h"
#include "tests/speech/Shared/ModelStoreTestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::filesBelow;
using testing::HubTest;
using testing::LogCapture;
using testing::readText;
using testing::temporaryFilesBelow;

const std::string kAsrRepo = "Kelvarro/parakeet-tdt-0.6b-v3-coreml";
const std::string kEouRepo = "Kelvarro/parakeet-realtime-eou-120m-coreml";
// These are remote repository names as they appear in hub URLs. The end-of-utterance one has no
// length folder, because its 160ms and 320ms models live in the same repository.
const std::string kVadRepo = "Kelvarro/silero-vad-coreml";

// The fixture trees serve twice: as the content the fake hub hands out, and as the reference that
// downloaded files are compared with.
fs::path fixtureRepo(const std::string& name) {
  return testing::fixtureDir() / "model-store" / name;
}

// Answers from a table, without any network: for responses curl cannot produce.
class CannedTransport final : public net::HttpTransport {
 public:
  struct Answer {
    net::HttpResponse response;
    std::string body;
  };
  // Keyed by the complete URL, so a test has to build its keys with the base URL that will be in
  // force during the download.
  std::map<std::string, Answer> answers;
  std::vector<net::HttpRequest> requests;

  net::HttpResponse perform(const net::HttpRequest& request, const net::ProxyConfiguration&,
                            net::BodySink& sink) override {
    // Recorded before the lookup, so a request that finds no answer and ends in
    // cannotConnectToHost can still be inspected.
    requests.push_back(request);
    const auto it = answers.find(request.url);
    if (it == answers.end()) throw net::UrlError::make(net::UrlError::cannotConnectToHost);
    // The body goes to the sink before the response is returned, so a test can pair real bytes
    // with a response that the client must reject.
    sink.write(it->second.body.data(), it->second.body.size());
    return it->second.response;
  }
};

class HubClientTest : public HubTest {
 protected:
  // The prefix matches the progress lines and also the closing "Downloaded all required models"
  // line, which is why that line ends the expected lists.
  std::vector<std::string> downloadLines(const LogCapture& log) {
    return log.startingWith("DownloadUtils", "Downloaded ");
  }
  // Counts file downloads alone. Listings are requested below /api/models/ and don't enter the
  // count.
  std::size_t fileRequests(const std::string& repo) {
    return hub_.requestsTo("/" + repo + "/resolve/main/").size();
  }
};

TEST_F(HubClientTest, FetchesRequiredFoldersAndSideFilesThenSkipsThemWhenPresent) {
  hub_.addRepository(kAsrRepo, fixtureRepo("parakeet"));
  LogCapture log;
  DownloadUtils::downloadRepo(Repo::parakeet, cache());

  const fs::path folder = cache() / "parakeet-tdt-0.6b-v3-coreml";
  std::set<std::string> expected;
  for (const auto& file : filesBelow(fixtureRepo("parakeet"))) {
    // Markdown and folders that lead to no required entry stay on the hub.
    if (file != "README.md" && file.rfind("extras/", 0) != 0) expected.insert(file);
  }
  // Guards the fixture itself: if files were added to it or lost, this fails before the comparison
  // with the cache can mislead.
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(filesBelow(folder), expected);
  for (const auto& file : expected) {
    EXPECT_EQ(readText(folder / file), readText(fixtureRepo("parakeet") / file)) << file;
  }
  // The walk must not even list a folder that can't lead to a required entry, while a nested
  // folder inside a required model is listed exactly once.
  EXPECT_TRUE(hub_.requestsTo(FakeHub::listingPath(kAsrRepo, "extras")).empty());
  EXPECT_EQ(hub_.requestsTo(FakeHub::listingPath(kAsrRepo, "Encoder.mlmodelc/weights")).size(), 1u);
  EXPECT_EQ(log.messages("DownloadUtils"),
            (std::vector<std::string>{
                "Downloading parakeet-tdt-0.6b-v3-coreml from HuggingFace...",
                "Found 12 files to download", "Downloaded 10/12 files", "Downloaded 12/12 files",
                "Downloaded all required models for parakeet-tdt-0.6b-v3-coreml"}));

  // Forgets the first run, so the count below covers the second one. With the files present no
  // file is requested and no progress line appears, yet the closing line is still logged.
  hub_.clearRequests();
  LogCapture again;
  DownloadUtils::downloadRepo(Repo::parakeet, cache());
  EXPECT_EQ(fileRequests(kAsrRepo), 0u);
  EXPECT_EQ(
      downloadLines(again),
      (std::vector<std::string>{"Downloaded all required models for parakeet-tdt-0.6b-v3-coreml"}));
}

TEST_F(HubClientTest, SubPathRepositoryIsListedFromItsFolderAndStoredWithoutIt) {
  hub_.addRepository(kEouRepo, fixtureRepo("eou"));
  DownloadUtils::downloadRepo(Repo::parakeetEou160, cache());

  const auto listings = hub_.requestsTo("/api/models/");
  ASSERT_FALSE(listings.empty());
  // The first listing already starts at the sub-path. Listing the root would also walk the 320ms
  // models, which the loop below rules out for every request.
  EXPECT_EQ(listings.front().path, FakeHub::listingPath(kEouRepo, "160ms"));
  for (const auto& request : hub_.requests()) {
    EXPECT_EQ(request.path.find("320ms"), std::string::npos) << request.path;
    EXPECT_NE(request.path, FakeHub::listingPath(kEouRepo)) << "the root is never listed";
  }
  // The remote prefix "160ms/" is taken off the listed paths. The "160ms" seen here comes from the
  // repository's folder name; with both in place it would appear twice.
  EXPECT_EQ(filesBelow(cache() / "parakeet-eou-streaming" / "160ms"),
            (std::set<std::string>{
                "decoder.mlmodelc/coremldata.bin", "decoder.mlmodelc/model.onnx",
                "joint_decision.mlmodelc/coremldata.bin", "joint_decision.mlmodelc/model.onnx",
                "streaming_encoder.mlmodelc/coremldata.bin",
                "streaming_encoder.mlmodelc/model.onnx", "tokenizer.model", "vocab.json"}));
}

TEST_F(HubClientTest, ProgressIsLoggedAtEveryTenthAndTheLastPositionOfADownloadedFile) {
  testing::TempDir source;
  std::map<std::string, std::string> files;
  // Two digits in each name make text order equal number order, so f10 takes position 10 of 23,
  // which the second half of the test relies on.
  for (int i = 1; i <= 23; ++i) {
    files[std::string(ModelNames::VAD::sileroVadFile) + "/f" + (i < 10 ? "0" : "") +
          std::to_string(i)] = "file " + std::to_string(i);
  }
  testing::writeTree(source.path(), files);
  hub_.addRepository(kVadRepo, source.path());
  {
    LogCapture log;
    DownloadUtils::downloadRepo(Repo::vad, cache());
    EXPECT_EQ(downloadLines(log),
              (std::vector<std::string>{"Downloaded 10/23 files", "Downloaded 20/23 files",
                                        "Downloaded 23/23 files",
                                        "Downloaded all required models for silero-vad-coreml"}));
  }
  // A file already in the cache keeps its position but writes no line.
  testing::TempDir other;
  // Puts f10 in place beforehand with text that differs from the hub's "file 10". It still counts
  // among the 23, but position 10 is skipped and so its line is missing.
  testing::writeTree(other.path() / "silero-vad-coreml",
                     {{std::string(ModelNames::VAD::sileroVadFile) + "/f10", "kept"}});
  LogCapture log;
  DownloadUtils::downloadRepo(Repo::vad, other.path());
  EXPECT_EQ(downloadLines(log),
            (std::vector<std::string>{"Downloaded 20/23 files", "Downloaded 23/23 files",
                                      "Downloaded all required models for silero-vad-coreml"}));
  // A file found under its final name is taken as complete and isn't compared with the hub, so the
  // old text survives.
  EXPECT_EQ(readText(other.path() / "silero-vad-coreml" / ModelNames::VAD::sileroVadFile / "f10"),
            "kept");
}

// Each failure ends the download with the error the hub client names for it, and leaves in the
// cache only complete files under their final names.
TEST_F(HubClientTest, FailuresThrowTheirErrorsAndLeaveNothingPartial) {
  // A file in the midst of a required model, so other files may already be complete when it fails.
  // The loop checks those as well.
  const std::string failing = "Encoder.mlmodelc/model.onnx";
  const fs::path failingSource = fixtureRepo("parakeet") / failing;
  using Check = std::function<void(const std::exception&)>;
  // Each of these helpers returns a check for one kind of failure. The inner function copies its
  // values, since it runs long after the helper's own parameters are gone.
  const auto rateLimited = [](int status, std::string message) -> Check {
    return [=](const std::exception& e) {
      // The cast yields null for an exception of another type, and the assertion then leaves only
      // this check, with the text of what was actually thrown.
      auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
      ASSERT_TRUE(error) << e.what();
      EXPECT_EQ(error->kind(), HuggingFaceDownloadError::Kind::rateLimited);
      EXPECT_EQ(error->statusCode(), status);
      EXPECT_EQ(error->message(), message);
      EXPECT_EQ(std::string(e.what()), "Hugging Face rate limit encountered: " + message);
    };
  };
  const auto httpFailure = [&](int status) -> Check {
    return [=](const std::exception& e) {
      auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
      ASSERT_TRUE(error) << e.what();
      EXPECT_EQ(error->kind(), HuggingFaceDownloadError::Kind::downloadFailed);
      EXPECT_EQ(error->path(), failing);
      EXPECT_EQ(std::string(e.what()),
                "Failed to download " + failing +
                    ": The operation couldn\u2019t be completed. (HTTP error " +
                    std::to_string(status) + ".)");
      try {
        // The HTTP status sits in a nested error, which can be read only by throwing it again. The
        // outer error names the file, the inner one the domain and the code.
        std::rethrow_exception(error->underlying());
      } catch (const PlatformError& underlying) {
        EXPECT_EQ(underlying.domain(), "HTTP");
        EXPECT_EQ(underlying.code(), status);
      }
    };
  };
  // Transport and parse failures reach the caller as they are, without the hub client's wrapper,
  // so this check looks for the platform type directly.
  const auto platformError = [](std::string domain, std::int64_t code) -> Check {
    return [=](const std::exception& e) {
      auto* error = dynamic_cast<const PlatformError*>(&e);
      ASSERT_TRUE(error) << e.what();
      EXPECT_EQ(error->domain(), domain);
      EXPECT_EQ(error->code(), code);
    };
  };
  const auto notFound = [](std::string entry) -> Check {
    return [=](const std::exception& e) {
      auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
      ASSERT_TRUE(error) << e.what();
      EXPECT_EQ(error->kind(), HuggingFaceDownloadError::Kind::modelNotFound);
      EXPECT_EQ(std::string(e.what()), "Model file not found: " + entry);
    };
  };
  // A body that came whole off the wire but is not the file the listing describes.
  const auto notAsListed = [&](std::string reason) -> Check {
    return [=](const std::exception& e) {
      auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
      ASSERT_TRUE(error) << e.what();
      EXPECT_EQ(error->kind(), HuggingFaceDownloadError::Kind::downloadFailed);
      EXPECT_EQ(std::string(e.what()), "Failed to download " + failing + ": " + reason);
    };
  };
  const std::string content = readText(failingSource);
  const std::string size = std::to_string(content.size());
  // Ends after 20 bytes without having announced a length, so the transfer itself looks finished.
  // Only the size in the listing shows that bytes are missing.
  FakeHub::Route cutShort;
  cutShort.body = content;
  cutShort.chunkedUpTo = 20;
  FakeHub::Route otherBytes;
  // Exactly the listed length, so the size check passes and the SHA-256 has to find the
  // difference.
  otherBytes.body = std::string(content.size(), 'x');
  FakeHub::Route longer;
  longer.body = content + "more";
  FakeHub::Route longerWithoutLength = longer;
  // Sent in chunks, so no header gives the length away and the client has to notice the excess
  // while it counts the arriving bytes.
  longerWithoutLength.chunkedUpTo = longer.body.size();
  const auto status = [](int code) {
    FakeHub::Route route;
    route.status = code;
    route.body = R"({"error":"x"})";
    return route;
  };
  FakeHub::Route dropped;
  dropped.file = failingSource;
  dropped.dropAfterBytes = 20;
  FakeHub::Route silent;
  // Far longer than the one-second time-out used for this case, so the client gives up first.
  silent.delay = std::chrono::seconds(30);
  FakeHub::Route notJson;
  notJson.body = "<html>busy</html>";
  // A valid listing that names three of the four required models, so the failure can come only
  // from the comparison with the required set.
  nlohmann::json withoutDecoder = nlohmann::json::array();
  for (const char* entry :
       {"Encoder.mlmodelc", "JointDecision.mlmodelc", "Preprocessor.mlmodelc"}) {
    withoutDecoder.push_back({{"type", "directory"}, {"path", entry}});
  }
  FakeHub::Route missingRequired;
  missingRequired.body = withoutDecoder.dump();
  // A JSON object where an array is expected counts as a listing without entries. The download
  // then finds 0 files and reports Decoder.mlmodelc, the first of the missing names in text order.
  FakeHub::Route errorObject = status(404);

  const std::string root = FakeHub::listingPath(kAsrRepo);
  const std::string file = FakeHub::filePath(kAsrRepo, failing);
  struct Case {
    const char* name;
    std::string path;
    FakeHub::Route route;
    Check check;
    // Set for the silent route alone. The other cases keep the default, so a slow machine doesn't
    // turn their errors into time-outs.
    bool shortTimeout = false;
  };
  const Case cases[] = {
      {"listing 429", root, status(429), rateLimited(429, "Rate limited while listing files")},
      {"listing 503", root, status(503), rateLimited(503, "Rate limited while listing files")},
      {"file 429", file, status(429),
       rateLimited(429, "Rate limited while downloading " + failing)},
      {"file 503", file, status(503),
       rateLimited(503, "Rate limited while downloading " + failing)},
      {"file 404", file, status(404), httpFailure(404)},
      {"file 403", file, status(403), httpFailure(403)},
      {"dropped connection", file, dropped,
       platformError(net::UrlError::domain, net::UrlError::networkConnectionLost)},
      {"no answer", file, silent, platformError(net::UrlError::domain, net::UrlError::timedOut),
       true},
      {"cut short without a length", file, cutShort,
       notAsListed("The download ended after 20 bytes of the " + size +
                   " bytes the listing gives.")},
      {"other bytes of the listed length", file, otherBytes,
       notAsListed("The downloaded data does not have the SHA-256 the listing gives.")},
      {"longer than listed", file, longer,
       notAsListed("The server sent more than the " + size + " bytes the listing gives.")},
      {"longer than listed, without a length", file, longerWithoutLength,
       notAsListed("The server sent more than the " + size + " bytes the listing gives.")},
      {"listing not JSON", root, notJson, platformError(PlatformError::fileDomain, 3840)},
      {"required entry missing", root, missingRequired, notFound("Decoder.mlmodelc")},
      {"listing is an error object", root, errorObject, notFound("Decoder.mlmodelc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir cacheRoot;
    // Registering the repository again puts back the route that the previous case replaced. It has
    // to come before setRoute, or it would overwrite the fault of this case.
    hub_.addRepository(kAsrRepo, fixtureRepo("parakeet"));
    hub_.setRoute(c.path, c.route);
    installSession(c.shortTimeout ? std::optional(std::chrono::duration<double>(1.0))
                                  : std::nullopt);
    LogCapture log;
    try {
      DownloadUtils::downloadRepo(Repo::parakeet, cacheRoot.path());
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      c.check(e);
    }
    const fs::path folder = cacheRoot.path() / "parakeet-tdt-0.6b-v3-coreml";
    // Holds for every case, including those that broke off in the middle of a body: the temporary
    // file must be gone when the error reaches the caller.
    EXPECT_TRUE(temporaryFilesBelow(cacheRoot.path()).empty());
    if (c.path == file) {
      EXPECT_FALSE(fs::exists(folder / failing));
    }
    // Files finished before the failure may stay, but each must equal its source. A truncated one
    // would pass for complete on the next run, because presence alone decides.
    for (const auto& present : filesBelow(folder)) {
      EXPECT_EQ(readText(folder / present), readText(fixtureRepo("parakeet") / present)) << present;
    }
    // A status of 404 on a listing isn't an error in itself. This line shows that the walk went on
    // with an empty list and failed afterwards.
    if (std::string(c.name) == "listing is an error object") {
      EXPECT_EQ(log.startingWith("DownloadUtils", "Found "),
                std::vector<std::string>{"Found 0 files to download"});
    }
  }
}

TEST_F(HubClientTest, InterruptedDownloadResumesWithoutRefetchingCompleteFiles) {
  const std::string failing = "Encoder.mlmodelc/model.onnx";
  hub_.addRepository(kAsrRepo, fixtureRepo("parakeet"));
  FakeHub::Route dropped;
  dropped.file = fixtureRepo("parakeet") / failing;
  dropped.dropAfterBytes = 20;
  hub_.setRoute(FakeHub::filePath(kAsrRepo, failing), dropped);
  // The failed run has to leave something behind, or the resume below would be an ordinary first
  // download; the assertion after it makes sure of that.
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeet, cache()), PlatformError);
  const auto before = filesBelow(cache() / "parakeet-tdt-0.6b-v3-coreml");
  ASSERT_FALSE(before.empty());

  // A process killed in the middle leaves its temporary files; the next download clears them.
  const fs::path folder = cache() / "parakeet-tdt-0.6b-v3-coreml";
  // One leftover in the repository folder and one in a model folder, so the clean-up has to go
  // below the top level. They are planted after the count was taken, so they can't pass for
  // complete files.
  testing::writeFileText(folder / ".tessaphon-download-a1B2c3", "killed");
  testing::writeFileText(folder / "Encoder.mlmodelc" / ".tessaphon-download-d4E5f6", "killed");
  // Replaces the dropping route with the intact file; otherwise the second run would fail at the
  // same place.
  hub_.addRepository(kAsrRepo, fixtureRepo("parakeet"));
  hub_.clearRequests();
  LogCapture log;
  DownloadUtils::downloadRepo(Repo::parakeet, cache());
  // Complete files aren't fetched again: if 4 of the 12 were finished before, exactly 8 requests
  // may follow.
  EXPECT_EQ(fileRequests(kAsrRepo), 12u - before.size());
  EXPECT_EQ(readText(folder / failing), readText(fixtureRepo("parakeet") / failing));
  EXPECT_TRUE(temporaryFilesBelow(cache()).empty());
  EXPECT_EQ(log.startingWith("DownloadUtils", "Removed "),
            std::vector<std::string>{"Removed 2 unfinished downloads from " + folder.string()});
}

// A hub may answer with more than any model repository has: every bound ends the download with
// invalidResponse before a file is kept.
TEST_F(HubClientTest, BoundsOfOneDownloadEndAHostileHubsListing) {
  // Builds a listing of count files named f0, f1 and so on in one folder. Without a size the
  // entries leave the field out, so the client can't add up the total beforehand.
  const auto files = [](int count, const std::string& folder, std::optional<std::uint64_t> size) {
    nlohmann::json listing = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      nlohmann::json entry = {{"type", "file"}, {"path", folder + "/f" + std::to_string(i)}};
      if (size) entry["size"] = *size;
      listing.push_back(entry);
    }
    return listing;
  };
  const std::string model = "Decoder.mlmodelc";
  struct Case {
    const char* name;
    // Lowers one bound and leaves the others at their configured values, so each case can be tied
    // to the bound in its name.
    std::function<void(DownloadUtils::DownloadConfig&)> limit;
    std::function<void()> serve;
    // How many file requests the case may cause. It is 0 where the listing alone gives the excess
    // away.
    std::size_t fileRequests;
  };
  const std::vector<Case> cases = {
      {"listing requests: a binary tree of folders",
       [](auto& c) { c.maxListingRequests = 20; },
       [&] {
         hub_.setJson(FakeHub::listingPath(kAsrRepo),
                      R"([{"type":"directory","path":")" + model + R"("}])");
         std::vector<std::string> level{model};
         // Six rounds give listings to 1 + 2 + 4 + 8 + 16 + 32 = 63 folders and name 64 more below
         // them. With the root that makes 128 possible requests, far above the bound of 20.
         for (int depth = 0; depth < 6; ++depth) {
           std::vector<std::string> next;
           for (const auto& folder : level) {
             nlohmann::json listing = nlohmann::json::array();
             for (const char* child : {"/a", "/b"}) {
               listing.push_back({{"type", "directory"}, {"path", folder + child}});
               next.push_back(folder + child);
             }
             hub_.setJson(FakeHub::listingPath(kAsrRepo, folder), listing.dump());
           }
           level = next;
         }
       },
       0},
      {"entries of one listing", [](auto& c) { c.maxEntriesPerListing = 50; },
       [&] { hub_.setJson(FakeHub::listingPath(kAsrRepo), files(51, model, 1).dump()); }, 0},
      {"entries in all", [](auto& c) { c.maxEntries = 60; },
       [&] {
         // The root listing has 41 entries and the nested one 40. Neither reaches 60, but together
         // they make 81, so the count has to carry over from one listing to the next.
         auto root = files(40, model, 1);
         root.push_back({{"type", "directory"}, {"path", model + "/more"}});
         hub_.setJson(FakeHub::listingPath(kAsrRepo), root.dump());
         hub_.setJson(FakeHub::listingPath(kAsrRepo, model + "/more"),
                      files(40, model + "/more", 1).dump());
       },
       0},
      {"bytes of a listing", [](auto& c) { c.maxListingBytes = 1000; },
       [&] { hub_.setJson(FakeHub::listingPath(kAsrRepo), files(30, model, 1).dump()); }, 0},
      {"bytes of a listing without a length", [](auto& c) { c.maxListingBytes = 1000; },
       [&] {
         FakeHub::Route route;
         route.body = files(30, model, 1).dump();
         // The same listing as in the case before, but without an announced length, so the bound
         // has to act on bytes received.
         route.chunkedUpTo = route.body.size();
         hub_.setRoute(FakeHub::listingPath(kAsrRepo), route);
       },
       0},
      {"bytes the listing gives", [](auto& c) { c.maxTotalBytes = 1000; },
       [&] { hub_.setJson(FakeHub::listingPath(kAsrRepo), files(3, model, 400).dump()); }, 0},
      {"bytes that arrive for files without a size", [](auto& c) { c.maxTotalBytes = 1000; },
       [&] {
         // With no sizes listed, the total is known only as bytes arrive. The 600 bytes of f0 fit
         // within 1000, and the 3000 of f1 don't, so two requests are expected.
         hub_.setJson(FakeHub::listingPath(kAsrRepo), files(2, model, std::nullopt).dump());
         FakeHub::Route small;
         small.body = std::string(600, 'a');
         hub_.setRoute(FakeHub::filePath(kAsrRepo, model + "/f0"), small);
         FakeHub::Route big;
         big.body = std::string(3000, 'b');
         hub_.setRoute(FakeHub::filePath(kAsrRepo, model + "/f1"), big);
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    // Each case sets the root listing anew, which cuts off the deeper routes that an earlier case
    // left on the hub.
    c.serve();
    DownloadUtils::setConfiguration(testing::configWith(c.limit));
    hub_.clearRequests();
    try {
      DownloadUtils::downloadRepo(Repo::parakeet, root.path());
      ADD_FAILURE() << "accepted";
    } catch (const HuggingFaceDownloadError& error) {
      EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
    }
    EXPECT_EQ(fileRequests(kAsrRepo), c.fileRequests);
    // Applies to the last case too: although f0 fits the bound on its own, nothing may stay in the
    // folder once the total is exceeded.
    EXPECT_TRUE(filesBelow(root.path() / "parakeet-tdt-0.6b-v3-coreml").empty());
  }
  // The first case stops at its bound, not after 2^7 listings.
  DownloadUtils::setConfiguration(testing::configWith([](auto& c) { c.maxListingRequests = 20; }));
  // Served again because later cases replaced the root listing. The count that follows is exact:
  // 20 requests are allowed and the next one is not sent.
  cases[0].serve();
  hub_.clearRequests();
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeet, cache()), HuggingFaceDownloadError);
  EXPECT_EQ(hub_.requestsTo("/api/models/").size(), 20u);
}

TEST_F(HubClientTest, TricklingHubTimesOutAndADownloadCanBeCancelled) {
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  // Two bytes every 50 ms: progress, but far below the floor.
  FakeHub::Route trickle;
  // The 72 bytes go out in 36 steps of 50 ms, about 1.8 seconds in all. That exceeds the
  // one-second limit, though data keeps arriving the whole time.
  trickle.body = R"([{"type":"directory","path":"silero-vad-unified-256ms-v6.0.0.mlmodelc"}])";
  trickle.trickleEvery = std::chrono::milliseconds(50);
  trickle.trickleBytes = 2;
  hub_.setRoute(FakeHub::listingPath(kVadRepo), trickle);
  DownloadUtils::setConfiguration(testing::configWith([](auto& c) {
    c.timeout = 1;
    // The trickle delivers about 40 bytes per second against a floor of 1000, so steady arrival
    // alone must not keep the request alive.
    c.minimumBytesPerSecond = 1000;
  }));
  try {
    DownloadUtils::downloadRepo(Repo::vad, cache());
    ADD_FAILURE() << "a trickled listing was waited for to its end";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), net::UrlError::domain);
    EXPECT_EQ(error.code(), net::UrlError::timedOut);
  }

  // With the real floor and time-out, only a stop request ends a trickled file.
  DownloadUtils::setConfiguration(std::nullopt);
  // Restores the normal listing that the trickled route replaced, so that the download gets as far
  // as the model file.
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  const std::string model = std::string(ModelNames::VAD::sileroVadFile) + "/model.onnx";
  FakeHub::Route slow;
  slow.file = fixtureRepo("vad") / model;
  slow.trickleEvery = std::chrono::milliseconds(100);
  hub_.setRoute(FakeHub::filePath(kVadRepo, model), slow);
  std::stop_source stop;
  // An exception that left the thread's function would end the whole process, so it is stored here
  // and read only after the join.
  std::exception_ptr failure;
  std::thread download([&] {
    try {
      DownloadUtils::downloadRepo(Repo::vad, cache(), std::nullopt, stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Waits until the file has been requested, so the stop lands during the transfer and not before
  // it. A failure here must not leave the test early: the thread still has to be stopped and
  // joined.
  EXPECT_TRUE(hub_.waitForRequest(FakeHub::filePath(kVadRepo, model), std::chrono::seconds(30)));
  stop.request_stop();
  download.join();
  ASSERT_TRUE(failure);
  // A stop request has its own error type, so a caller can tell it from a time-out or a lost
  // connection.
  EXPECT_THROW(std::rethrow_exception(failure), net::CancellationError);
  EXPECT_FALSE(fs::exists(cache() / "silero-vad-coreml" / model));
  EXPECT_TRUE(temporaryFilesBelow(cache()).empty());
}

// Listed paths become paths on disk: anything that could leave the repository folder is refused
// before a single file is fetched.
TEST_F(HubClientTest, UnsafeListedPathsAreRefused) {
  // Covers parent steps, absolute paths, dot and empty components, backslashes and control
  // characters, in files and in folders. The entry with a NUL passes its length of 8 explicitly,
  // because a plain C string would end after the "a".
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"file", "../escape.json"},
      {"file", "Decoder.mlmodelc/../../escape.json"},
      {"file", "/tmp/escape.json"},
      {"file", "./escape.json"},
      {"file", "a//escape.json"},
      {"file", "a\\..\\escape.json"},
      {"file", std::string("a\0b.json", 8)},
      {"file", "a\nb.json"},
      {"file", "Decoder.mlmodelc/\x1b[2Jcoremldata.bin"},
      {"file", "a\x7f.json"},
      {"directory", "Decoder.mlmodelc/\r"},
      {"file", "Decoder.mlmodelc/"},
      {"directory", "Decoder.mlmodelc/.."},
      {"directory", "Decoder.mlmodelc/../.."},
  };
  for (const auto& [type, path] : entries) {
    SCOPED_TRACE(path);
    testing::TempDir root;
    // The cache lies one level below the temporary root, so a file that climbed out of the cache
    // folder would still be seen by the check over the whole root.
    const fs::path cacheRoot = root.path() / "Models";
    nlohmann::json listing = nlohmann::json::array();
    listing.push_back({{"type", type}, {"path", path}});
    hub_.setJson(FakeHub::listingPath(kAsrRepo), listing.dump());
    // These routes would answer if the client followed such a path, so the refusal can't be a mere
    // side effect of a failed request.
    hub_.setJson(FakeHub::listingPath(kAsrRepo, "Decoder.mlmodelc/.."), "[]");
    hub_.setRoute(FakeHub::filePath(kAsrRepo, "escape.json"), FakeHub::Route{});
    hub_.clearRequests();
    try {
      DownloadUtils::downloadRepo(Repo::parakeet, cacheRoot);
      ADD_FAILURE() << "accepted";
    } catch (const HuggingFaceDownloadError& error) {
      EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
    }
    EXPECT_EQ(fileRequests(kAsrRepo), 0u);
    // Only the repository's lock file, beside its (empty) folder.
    EXPECT_EQ(filesBelow(root.path()),
              std::set<std::string>{"Models/parakeet-tdt-0.6b-v3-coreml.lock"});
    // The absolute path would land outside the temporary root, where the check above can't see it.
    EXPECT_FALSE(fs::exists("/tmp/escape.json"));
  }
}

TEST_F(HubClientTest, SelfListingAndEndlesslyNestedFoldersEndTheWalk) {
  const std::string model = "Decoder.mlmodelc";
  hub_.setJson(FakeHub::listingPath(kAsrRepo),
               R"([{"type":"directory","path":")" + model + R"("}])");
  // The folder lists itself, so following it would go round for good. The walk ends after two
  // listings, the root and the folder.
  hub_.setJson(FakeHub::listingPath(kAsrRepo, model),
               R"([{"type":"directory","path":")" + model + R"("}])");
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeet, cache()), HuggingFaceDownloadError);
  EXPECT_EQ(hub_.requestsTo("/api/models/").size(), 2u);

  // A folder inside a folder, 100 levels down: the walk stops at its fixed depth.
  std::string path = model;
  // Each folder here is new, so the repeat check can't stop the walk and only a limit on depth
  // can.
  for (int level = 0; level < 100; ++level) {
    const std::string child = path + "/d";
    hub_.setJson(FakeHub::listingPath(kAsrRepo, path),
                 R"([{"type":"directory","path":")" + child + R"("}])");
    path = child;
  }
  hub_.clearRequests();
  EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeet, cache()), HuggingFaceDownloadError);
  // An upper bound rather than the exact depth, so the limit may change a little. Following the
  // whole chain would take about 100 requests.
  EXPECT_LE(hub_.requestsTo("/api/models/").size(), 40u);
}

TEST_F(HubClientTest, NonHttpResponseAndBadUrlsFailTheDownload) {
  auto canned = std::make_shared<CannedTransport>();
  // Set before the answers are registered, since their URLs are built from it. No connection to
  // this address is made, as the canned transport answers instead.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  const std::string listing = ModelRegistry::apiModels(kVadRepo, "tree/main");
  canned->answers[listing] = {
      {true, 200, listing, {}},
      R"([{"type":"file","path":"silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin"}])"};
  // The file's answer has a default-made response beside real bytes, unlike the listing's. The
  // bytes must not become a file just because they arrived.
  canned->answers[ModelRegistry::resolveModel(
      kVadRepo, "silero-vad-unified-256ms-v6.0.0.mlmodelc/coremldata.bin")] = {{}, "bytes"};
  DownloadUtils::setSharedSession(
      std::make_shared<net::HttpSession>(net::HttpSession::Configuration{}, canned));
  try {
    DownloadUtils::downloadRepo(Repo::vad, cache());
    ADD_FAILURE() << "accepted";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
    EXPECT_STREQ(error.what(), "Received an invalid response from Hugging Face.");
  }
  EXPECT_TRUE(filesBelow(cache() / "silero-vad-coreml").empty());

  // A space makes the host invalid, so building the listing URL fails. The error comes from the
  // registry and quotes the complete text that couldn't be parsed.
  ModelRegistry::setBaseURL("http://bad host");
  try {
    DownloadUtils::downloadRepo(Repo::vad, cache());
    ADD_FAILURE() << "accepted";
  } catch (const ModelRegistry::Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Invalid URL construction: http://bad host/api/models/" + kVadRepo + "/tree/main");
  }
}

TEST_F(HubClientTest, TokenComesFromTheFirstPresentVariable) {
  hub_.setRoute("/x", FakeHub::Route{});
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    std::optional<std::string> header;
  };
  // The order of precedence is HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then
  // HUGGINGFACEHUB_API_TOKEN. With none of them set, the header is left out altogether.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"HF_TOKEN", "first"}, {"HUGGING_FACE_HUB_TOKEN", "second"}}, "Bearer first"},
      {{{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "second"}}, "Bearer "},
      {{{"HUGGING_FACE_HUB_TOKEN", "second"}, {"HUGGINGFACEHUB_API_TOKEN", "third"}},
       "Bearer second"},
      {{{"HUGGINGFACEHUB_API_TOKEN", "third"}}, "Bearer third"},
  };
  for (const auto& c : cases) {
    // One scope per case, because a variable left over from the case before would win over those
    // set here: the fourth case expects "second" and sets no HF_TOKEN.
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.variables) env.set(name, value);
    const auto result = DownloadUtils::fetchWithAuth(hub_.baseURL() + "/x");
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(transport_->requests().back().header("Authorization"), c.header);
    // The default time-out of a request, in seconds: half an hour.
    EXPECT_EQ(transport_->requests().back().timeout.count(), 1800.0);
  }
  // And on the wire, for listings and files alike.
  testing::ScopedEnv env;
  env.set("HF_TOKEN", "tok-123");
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  hub_.clearRequests();
  DownloadUtils::downloadRepo(Repo::vad, cache());
  // At least one listing and one file must have been requested, or the loop would prove nothing
  // about one of the two.
  ASSERT_GT(hub_.requests().size(), 1u);
  for (const auto& request : hub_.requests()) {
    EXPECT_EQ(request.authorization, "Bearer tok-123") << request.path;
  }
}

TEST_F(HubClientTest, TokenGoesOnlyToHttpsOrLoopbackAndIsNeverLogged) {
  const std::string token = "hf_secret_token_value";
  env_.set("HF_TOKEN", token);
  LogCapture log;

  // A plain-HTTP hub elsewhere, reached through a local proxy that records what it receives.
  FakeHub proxy;
  // A client that talks to a proxy over plain HTTP puts the whole URL in its request line, so the
  // route is registered under the full URL instead of a path.
  proxy.setRoute("http://hub.invalid/x", FakeHub::Route{});
  net::HttpSession::Configuration viaProxy;
  viaProxy.proxies.http = net::ProxyEndpoint{"127.0.0.1", proxy.port()};
  DownloadUtils::setSharedSession(std::make_shared<net::HttpSession>(viaProxy));
  EXPECT_EQ(DownloadUtils::fetchWithAuth("http://hub.invalid/x").response.statusCode, 200);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The request itself goes through and gets its 200; only the token is held back, and the log
  // says so once.
  EXPECT_FALSE(proxy.requests()[0].authorization);
  EXPECT_EQ(log.startingWith("DownloadUtils", "Not sending the access token to hub.invalid").size(),
            1u);
  // A loopback hub reached through that proxy: the proxy would read the token all the same.
  const std::string loopback = hub_.baseURL() + "/x";
  proxy.setRoute(loopback, FakeHub::Route{});
  EXPECT_EQ(DownloadUtils::fetchWithAuth(loopback).response.statusCode, 200);
  ASSERT_EQ(proxy.requests().size(), 2u);
  // The recorded path is the full URL, which shows that the request did pass through the proxy and
  // didn't go to the loopback hub directly.
  EXPECT_EQ(proxy.requests()[1].path, loopback);
  EXPECT_FALSE(proxy.requests()[1].authorization);

  // HTTPS anywhere gets it (answered without a network).
  auto canned = std::make_shared<CannedTransport>();
  // The positive case: without it, a client that had stopped sending the token at all would pass
  // the checks above.
  canned->answers["https://hub.example/x"] = {{true, 200, "", {}}, ""};
  DownloadUtils::setSharedSession(
      std::make_shared<net::HttpSession>(net::HttpSession::Configuration{}, canned));
  (void)DownloadUtils::fetchWithAuth("https://hub.example/x");
  EXPECT_EQ(canned->requests.back().header("Authorization"), "Bearer " + token);

  // Looks through the whole log of the test, including the line about the token that was held
  // back, which may name the host but not the value.
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.message.find(token), std::string::npos) << entry.message;
  }
}

// Fixture for fetches with retries. Its session gets a sleep function that returns at once, notes
// the requested wait in waits_ and then calls onSleep_, where a test can change the hub between
// two attempts.
class RetryTest : public HubTest {
 protected:
  void SetUp() override {
    // The override hides the base fixture's set-up, so it has to be called here, ahead of the
    // session that replaces the usual one.
    HubTest::SetUp();
    installSession({}, [this](std::chrono::duration<double> wait, std::stop_token) {
      waits_.push_back(wait.count());
      if (onSleep_) onSleep_();
    });
  }
  std::vector<double> waits_;
  std::function<void()> onSleep_;
};

TEST_F(RetryTest, BacksOffExponentiallyAndThrowsTheLastError) {
  FakeHub::Route busy;
  busy.status = 503;
  hub_.setRoute("/f", busy);
  LogCapture log;
  try {
    (void)DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + "/f", "vocab", 3, 1.0);
    ADD_FAILURE() << "no error";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::rateLimited);
    EXPECT_EQ(error.statusCode(), 503);
    EXPECT_EQ(error.message(), "HTTP 503");
  }
  // Three attempts have two waits between them, 1.0 * 2^0 and 1.0 * 2^1. After the last failure
  // the error is thrown without another wait.
  EXPECT_EQ(waits_, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(hub_.requestsTo("/f").size(), 3u);
  // Only attempts that are followed by a retry are logged. The third failure reaches the caller as
  // the exception and writes no line of its own.
  EXPECT_EQ(log.messagesOfType("DownloadUtils", logging::LogType::error),
            (std::vector<std::string>{
                "Download attempt 1 for vocab failed: Hugging Face rate limit encountered: HTTP "
                "503. Retrying in 1.0s.",
                "Download attempt 2 for vocab failed: Hugging Face rate limit encountered: HTTP "
                "503. Retrying in 2.0s."}));
}

TEST_F(RetryTest, ReturnsTheBodyOnceAnAttemptSucceeds) {
  FakeHub::Route limited;
  limited.status = 429;
  hub_.setRoute("/f", limited);
  FakeHub::Route ok;
  ok.body = "payload";
  // The wait after the first attempt is the moment of the change: attempt 1 meets the 429, attempt
  // 2 the payload. A single wait of 0.25 shows that the remaining three attempts were not used.
  onSleep_ = [&] { hub_.setRoute("/f", ok); };
  const auto body = DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + "/f", "f", 5, 0.25);
  EXPECT_EQ(std::string(body.begin(), body.end()), "payload");
  EXPECT_EQ(waits_, std::vector<double>{0.25});

  // Any other status, and a transport failure, also fail an attempt.
  waits_.clear();
  try {
    (void)DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + "/missing", "m", 2, 0.5);
    ADD_FAILURE() << "no error";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
  }
  // Two attempts and therefore one wait, which shows that an ordinary bad status is retried just
  // like a rate limit.
  EXPECT_EQ(waits_, std::vector<double>{0.5});
  // With a single attempt there is nothing to wait for, and the transport error comes out in its
  // own type.
  EXPECT_THROW((void)DownloadUtils::fetchHuggingFaceFile("http://127.0.0.1:1/x", "x", 1, 0),
               PlatformError);
}

TEST_F(RetryTest, CancelledWaitEndsTheFetchAndBadArgumentsAreRefused) {
  installSession();  // the real, cancellable sleep
  FakeHub::Route busy;
  busy.status = 503;
  hub_.setRoute("/f", busy);
  std::stop_source stop;
  // Stopped before the fetch begins, so the wait of 60 seconds has to end at once. The one request
  // counted below shows that the first attempt was still made.
  stop.request_stop();
  EXPECT_THROW((void)DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + "/f", "f", 3, 60,
                                                         stop.get_token()),
               net::CancellationError);
  EXPECT_EQ(hub_.requestsTo("/f").size(), 1u);

  // Besides counts below 1 and waits that are negative or not finite, the last two pairs are
  // refused for what doubling makes of them: 1e300 grows to 2e300, and 80 attempts from 1.0 lead
  // to a last wait of 2^78 seconds.
  for (auto [attempts, backoff] : std::vector<std::pair<int, double>>{{0, 1.0},
                                                                      {-1, 1.0},
                                                                      {2, -1.0},
                                                                      {2, std::nan("")},
                                                                      {2, INFINITY},
                                                                      {3, 1e300},
                                                                      {80, 1.0}}) {
    EXPECT_THROW(
        (void)DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + "/f", "f", attempts, backoff),
        std::invalid_argument)
        << attempts << " " << backoff;
  }
}

TEST_F(HubClientTest, FetchWithAuthHandsBackWhateverCame) {
  FakeHub::Route missing;
  missing.status = 404;
  missing.body = "gone";
  hub_.setRoute("/x", missing);
  const auto result = DownloadUtils::fetchWithAuth(hub_.baseURL() + "/x");
  // This call leaves the judgement of the status to its caller, so a 404 returns with its body.
  // The retrying fetch throws for the same answer.
  EXPECT_EQ(result.response.statusCode, 404);
  EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "gone");
}

// Single-file fetches hold the body in memory: one beyond the bound fails as a listing beyond
// its bound does, announced or not, and is not fetched again.
TEST_F(RetryTest, FetchesBeyondTheirByteBoundFailAtOnce) {
  DownloadUtils::setConfiguration(testing::configWith([](auto& c) { c.maxFetchBytes = 1000; }));
  FakeHub::Route announced;
  announced.body = std::string(5000, 'a');
  hub_.setRoute("/announced", announced);
  FakeHub::Route unannounced = announced;
  // The same 5000 bytes without an announced length, so the refusal can't rest on a header and has
  // to come while the body is read.
  unannounced.chunkedUpTo = unannounced.body.size();
  hub_.setRoute("/unannounced", unannounced);
  FakeHub::Route fits;
  fits.body = std::string(1000, 'b');
  hub_.setRoute("/fits", fits);

  for (const char* path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    hub_.clearRequests();
    LogCapture log;
    // Both ways of fetching run against one path, so the counts below add up over the two.
    for (const bool retrying : {true, false}) {
      try {
        if (retrying) {
          (void)DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + path, "big", 3, 1.0);
        } else {
          (void)DownloadUtils::fetchWithAuth(hub_.baseURL() + path);
        }
        ADD_FAILURE() << "accepted";
      } catch (const HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::invalidResponse);
      }
    }
    EXPECT_TRUE(waits_.empty());
    // One request from each call. If the retrying fetch had treated the size as a passing fault,
    // it would have sent three, making four with the plain one.
    EXPECT_EQ(hub_.requestsTo(path).size(), 2u);
    EXPECT_EQ(log.messagesOfType("DownloadUtils", logging::LogType::error),
              std::vector<std::string>(2, "Refusing the answer from " + hub_.baseURL() + path +
                                              ": it is larger than 1000 bytes"));
  }
  const auto body = DownloadUtils::fetchHuggingFaceFile(hub_.baseURL() + "/fits", "f", 1, 0);
  // The bound is inclusive: a body of exactly 1000 bytes is accepted by both calls.
  EXPECT_EQ(body.size(), 1000u);
  EXPECT_EQ(DownloadUtils::fetchWithAuth(hub_.baseURL() + "/fits").body.size(), 1000u);
}

}  // namespace
}  // namespace tessaphon
