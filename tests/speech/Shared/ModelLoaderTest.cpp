/*
 * Runs model loads against a fake hub and a cache folder, and judges them by the files on disk,
 * the requests that reached the hub and the log lines written. A test prepares the hub with
 * addRepository or setRoute and the cache with copied or written files, then calls
 * DownloadUtils::loadModels. The log capture has to exist before the load whose lines it checks.
 * One test starts two helper processes instead, to see them share a cache, and the last one
 * derives the cache root from environment variables.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "platform/base/PlatformError.h"
#include "speech/Shared/ApplicationSupport.h"
#include "speech/Shared/DownloadUtils.h"
#include "tests/speech/Shared/ModelStoreTestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::filesBelow;
using testing::HubTest;
using testing::LogCapture;

const std::string kVadRepo = "Kelvarro/silero-vad-coreml";
const std::string kDiarizerRepo = "Kelvarro/speaker-diarization-coreml";
const std::string kVadModel = ModelNames::VAD::sileroVadFile;

fs::path fixtureRepo(const std::string& name) {
  return testing::fixtureDir() / "model-store" / name;
}

// Copies the contents of `from` into `to`, not the folder itself. Files of the same name are
// replaced and others already in `to` stay.
void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A helper process whose standard output is read line by line, with a deadline.
class Child {
 public:
  // Needs at least one argument. The first is used as the path of the program, because posix_spawn
  // does not search PATH.
  explicit Child(const std::vector<std::string>& arguments) {
    int out[2];
    // Close-on-exec keeps the original pipe ends out of this child and later ones. The copy that
    // dup2 puts on the child's standard output does not carry the flag, so it survives the start.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the spawn call. The null pointer
    // added below marks the end of the list.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // Cleanup comes before the check of `spawned`, so it runs on failure too. The parent must also
    // give up its write end, since a read reports the end of the output only when no writer is
    // left.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
  }
  // A child that finish() has not reaped is killed and reaped here, so a failed assertion leaves
  // neither a running process nor a zombie.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // True once a line starting with `prefix` has been written; false at the end of the output or
  // after `timeout`.
  bool waitForLine(const std::string& prefix, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines stored by earlier calls are searched before more is read, so a line that arrived
      // before this call still counts.
      for (const auto& line : lines_) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      // The time left is computed anew in each round, so a child that keeps printing other lines
      // cannot extend the deadline. A remainder below one millisecond rounds down to 0 and counts
      // as expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }
  // Reads the rest of the output and waits for the exit status.
  int finish() {
    // The output is drained before the wait, because a child blocked on a full pipe would not
    // exit. A timeout of -1 lets poll wait without limit.
    while (readSome(-1)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process id may be reused once the child is reaped; -1 keeps the destructor from
    // signalling a stranger.
    pid_ = -1;
    // A child ended by a signal has no exit code and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Waits for output and makes a single read. False covers a timeout, an error and the end of the
  // output alike, so callers cannot tell them apart.
  bool readSome(int timeoutMs) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    // A read can end in the middle of a line or hold several. With "ab\ncd", "ab" is stored and
    // "cd" waits for the read that brings its line break.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  // Text after the last line break read so far. A final line without a break stays here and does
  // not show up in lines().
  std::string pending_;
  std::vector<std::string> lines_;
};

class ModelLoaderTest : public HubTest {
 protected:
  std::vector<std::string> loader(const LogCapture& log, const std::string& prefix) {
    return log.startingWith("DownloadUtils", prefix);
  }
  std::size_t hubRequests() { return hub_.requestsTo("/").size(); }
  // Counts requests for the root listing of kVadRepo alone. The tests read it as the number of
  // download attempts for that repository.
  std::size_t rootListings() {
    std::size_t count = 0;
    for (const auto& request : hub_.requests())
      count += request.path == FakeHub::listingPath(kVadRepo);
    return count;
  }
};

// No repository is added to the hub here, so the models can come from the cache alone.
TEST_F(ModelLoaderTest, CompleteCacheLoadsWithoutTheNetwork) {
  copyTree(fixtureRepo("vad"), cache() / "silero-vad-coreml");
  LogCapture log;
  const auto models =
      DownloadUtils::loadModels(Repo::vad, {kVadModel}, cache(), ml::MLComputeUnits::cpuOnly);
  ASSERT_EQ(models.size(), 1u);
  const auto& model = models.at(kVadModel);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(hubRequests(), 0u);
  EXPECT_EQ(loader(log, "Found "),
            std::vector<std::string>{"Found silero-vad-coreml locally, no download needed"});
  const auto compiled = loader(log, "Compiled model ");
  ASSERT_EQ(compiled.size(), 1u);
  // The dots in the model name are escaped to match literally. The duration varies and is checked
  // for two decimals, as in "3.07 ms".
  EXPECT_TRUE(std::regex_match(
      compiled[0],
      std::regex("Compiled model " + std::regex_replace(kVadModel, std::regex("\\."), "\\.") +
                 R"( in \d+\.\d\d ms :: Linux .*, rosetta=false)")))
      << compiled[0];
}

TEST_F(ModelLoaderTest, MissingEntriesDownloadTheFamilysSetThenLoad) {
  hub_.addRepository(kDiarizerRepo, fixtureRepo("diarizer"));
  LogCapture log;
  const auto models = DownloadUtils::loadModels(
      Repo::diarizer, {ModelNames::Diarizer::segmentationFile, ModelNames::Diarizer::embeddingFile},
      cache(), ml::MLComputeUnits::all);
  EXPECT_EQ(models.size(), 2u);
  const fs::path folder = cache() / "speaker-diarization-coreml";
  EXPECT_EQ(loader(log, "Models not found in cache at "),
            std::vector<std::string>{"Models not found in cache at " + folder.string()});
  EXPECT_TRUE(loader(log, "Found speaker").empty());
  EXPECT_EQ(loader(log, "Compiled model ").size(), 2u);
  // Only the online diarizer's folders (and side files) came down.
  EXPECT_FALSE(fs::exists(folder / ModelNames::OfflineDiarizer::fbankFile));
  EXPECT_TRUE(fs::exists(folder / "plda-parameters.json"));

  // The offline variant checks its own four folders: missing, so they are fetched now.
  LogCapture offline;
  // One name is asked for, yet pldaRhoFile is on disk afterwards: the variant decides what is
  // fetched, the names decide what is loaded.
  const auto fbank =
      DownloadUtils::loadModels(Repo::diarizer, {ModelNames::OfflineDiarizer::fbankFile}, cache(),
                                ml::MLComputeUnits::cpuOnly, "offline");
  EXPECT_EQ(fbank.size(), 1u);
  EXPECT_EQ(loader(offline, "Models not found in cache at ").size(), 1u);
  EXPECT_TRUE(fs::exists(folder / ModelNames::OfflineDiarizer::pldaRhoFile));
}

// The returned map follows the names passed in, while the download follows the repository's own
// list, so an empty list gives an empty map and a filled cache.
TEST_F(ModelLoaderTest, AnEmptyNameListStillFetchesTheRequiredSet) {
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  const auto models = DownloadUtils::loadModels(Repo::vad, {}, cache(), ml::MLComputeUnits::all);
  EXPECT_TRUE(models.empty());
  EXPECT_TRUE(fs::exists(cache() / "silero-vad-coreml" / kVadModel / "model.onnx"));
}

TEST_F(ModelLoaderTest, AnUnknownNameFailsBothAttemptsWithOneDeleteAndRetry) {
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  copyTree(fixtureRepo("vad"), cache() / "silero-vad-coreml");
  // This file exists in the cache but not on the hub. Its absence afterwards shows that the folder
  // was deleted and not just written over.
  testing::writeFileText(cache() / "silero-vad-coreml" / "marker", "deleted by the retry");
  LogCapture log;
  try {
    (void)DownloadUtils::loadModels(Repo::vad, {"Nope.mlmodelc"}, cache(), ml::MLComputeUnits::all);
    ADD_FAILURE() << "loaded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), PlatformError::fileDomain);
    EXPECT_EQ(error.code(), PlatformError::fileNoSuchFile);
    EXPECT_STREQ(error.what(), "Model file not found: Nope.mlmodelc");
    EXPECT_EQ(error.filePath(), (cache() / "silero-vad-coreml" / "Nope.mlmodelc").string());
  }
  // The name alone triggers no download; the retry's fresh download does.
  EXPECT_EQ(loader(log, "Found silero").size(), 1u);
  EXPECT_EQ(rootListings(), 1u);
  EXPECT_FALSE(fs::exists(cache() / "silero-vad-coreml" / "marker"));
  // The first failure is logged and not thrown. The exception caught above comes from the second
  // attempt.
  EXPECT_EQ(log.messagesOfType("DownloadUtils", logging::LogType::error),
            std::vector<std::string>{"First load failed: Model file not found: Nope.mlmodelc"});
  EXPECT_EQ(loader(log, "Deleting cache"),
            std::vector<std::string>{"Deleting cache and re-downloading\u2026"});
}

// A broken model folder in the cache is deleted and fetched again; if the hub serves it broken
// too, the second attempt's error reaches the caller.
TEST_F(ModelLoaderTest, CorruptModelFoldersAreRefetchedOnceThenReported) {
  struct Case {
    const char* name;
    // Receives the model's folder and breaks it in place. It is applied to a cache copy in one
    // block and to a hub source in the other.
    std::function<void(const fs::path& model)> corrupt;
    // Expected twice: after "First load failed: " in the log, and as the description of the error
    // thrown.
    std::string description;
    // Path below the repository's folder in the cache.
    std::string errorPathSuffix;
    // The error line expected ahead of "First load failed"; without a value that check is skipped.
    std::optional<std::string> errorLine;
  };
  const Case cases[] = {
      {"no marker", [](const fs::path& m) { fs::remove(m / "coremldata.bin"); },
       "Missing coremldata.bin in model: " + kVadModel, kVadModel + "/coremldata.bin",
       "Missing coremldata.bin in " + kVadModel},
      {"no network", [](const fs::path& m) { fs::remove(m / "model.onnx"); },
       "Missing model.onnx in model: " + kVadModel, kVadModel + "/model.onnx",
       "Missing model.onnx in " + kVadModel},
      {"plain file",
       [](const fs::path& m) {
         fs::remove_all(m);
         testing::writeFileText(m, "not a folder");
       },
       "Model path is not a directory: " + kVadModel, kVadModel, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Healed: the cache is broken, the hub is not.
    {
      testing::TempDir root;
      // Registered again in each round, because the second block of an earlier round points the
      // same repository at a broken source.
      hub_.addRepository(kVadRepo, fixtureRepo("vad"));
      copyTree(fixtureRepo("vad"), root.path() / "silero-vad-coreml");
      c.corrupt(root.path() / "silero-vad-coreml" / kVadModel);
      LogCapture log;
      const auto models =
          DownloadUtils::loadModels(Repo::vad, {kVadModel}, root.path(), ml::MLComputeUnits::all);
      EXPECT_EQ(models.size(), 1u);
      auto errors = log.messagesOfType("DownloadUtils", logging::LogType::error);
      // An assertion that ends the test, since front() and back() below are undefined on an empty
      // vector.
      ASSERT_FALSE(errors.empty());
      if (c.errorLine) {
        EXPECT_EQ(errors.front(), *c.errorLine);
      }
      // "First load failed" being the last error shows that the retry logged none.
      EXPECT_EQ(errors.back(), "First load failed: " + c.description);
    }
    // Broken at the source as well. (A plain file of the folder's name is no folder to list,
    // so the hub client already reports it missing: see the hub client's tests.)
    if (std::string(c.name) != "plain file") {
      // The cache root starts empty here, so the broken copy can only come from the hub.
      testing::TempDir source;
      testing::TempDir root;
      copyTree(fixtureRepo("vad"), source.path());
      c.corrupt(source.path() / kVadModel);
      hub_.addRepository(kVadRepo, source.path());
      try {
        (void)DownloadUtils::loadModels(Repo::vad, {kVadModel}, root.path(),
                                        ml::MLComputeUnits::all);
        ADD_FAILURE() << "loaded";
      } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), PlatformError::fileReadCorruptFile);
        EXPECT_EQ(error.localizedDescription(), c.description);
        // The error names the downloaded copy in the cache, not the source folder behind the hub.
        EXPECT_EQ(error.filePath(),
                  (root.path() / "silero-vad-coreml" / c.errorPathSuffix).string());
      }
    }
  }
}

TEST_F(ModelLoaderTest, ErrorsOfTheRuntimeAndTheHubReachTheCallerAfterTheRetry) {
  // A network file the runtime cannot read, in the cache and on the hub.
  testing::TempDir source;
  copyTree(fixtureRepo("vad"), source.path());
  // The file is present, so the check for a missing model.onnx passes and the failure comes from
  // the runtime, which the error domain below confirms.
  testing::writeFileText(source.path() / kVadModel / "model.onnx", "not a network");
  hub_.addRepository(kVadRepo, source.path());
  try {
    (void)DownloadUtils::loadModels(Repo::vad, {kVadModel}, cache(), ml::MLComputeUnits::all);
    ADD_FAILURE() << "loaded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), ml::MLModelError::domain) << error.what();
  }

  // The hub keeps refusing: the download error itself, after exactly one retry.
  FakeHub::Route limited;
  limited.status = 429;
  // Status 429 means too many requests. The route replaces the answer for the root listing, so a
  // download stops before any file is fetched.
  hub_.setRoute(FakeHub::listingPath(kVadRepo), limited);
  // The first half of the test has listed the same repository. Clearing leaves two listings to
  // count below, one for the first attempt and one for the retry.
  hub_.clearRequests();
  testing::TempDir root;
  LogCapture log;
  try {
    (void)DownloadUtils::loadModels(Repo::vad, {kVadModel}, root.path(), ml::MLComputeUnits::all);
    ADD_FAILURE() << "loaded";
  } catch (const HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), HuggingFaceDownloadError::Kind::rateLimited);
  }
  EXPECT_EQ(rootListings(), 2u);
  EXPECT_EQ(
      log.messagesOfType("DownloadUtils", logging::LogType::error),
      std::vector<std::string>{
          "First load failed: Hugging Face rate limit encountered: Rate limited while listing "
          "files"});
  EXPECT_EQ(loader(log, "Deleting cache").size(), 1u);
}

// A regular file stands where a parent folder is needed, so creating the cache root fails. The
// error carries the path of that root, and the load stops before it contacts the hub.
TEST_F(ModelLoaderTest, ACacheRootThatCannotBeCreatedIsAFileError) {
  testing::writeFileText(root_.path() / "blocker", "a file where a folder should be");
  try {
    (void)DownloadUtils::loadModels(Repo::vad, {kVadModel}, root_.path() / "blocker" / "Models",
                                    ml::MLComputeUnits::all);
    ADD_FAILURE() << "loaded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.domain(), PlatformError::fileDomain);
    EXPECT_EQ(error.filePath(), (root_.path() / "blocker" / "Models").string());
  }
  EXPECT_EQ(hubRequests(), 0u);
}

// Two processes load one repository into an empty cache. The second one waits for the first,
// which is stopped in the middle of its download, and then finds the models in place: nothing is
// fetched twice and neither deletes the other's folder.
TEST_F(ModelLoaderTest, TwoProcessesLoadingOneRepositoryTakeTurns) {
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  const std::string held = FakeHub::filePath(kVadRepo, kVadModel + "/model.onnx");
  // The hub withholds this one file, which keeps the first process inside its download until
  // release() is called.
  hub_.hold(held);
  const std::vector<std::string> command = {TESSAPHON_LOCK_HELPER, hub_.baseURL(),
                                            cache().string()};
  Child first(command);
  // The second process may start only after this request has arrived. Started earlier, it could be
  // the one that downloads while the first waits.
  ASSERT_TRUE(hub_.waitForRequest(held, std::chrono::seconds(60)));
  Child second(command);
  // The file is released after this line has been seen, so the two loads are known to have
  // overlapped.
  EXPECT_TRUE(second.waitForLine("Waiting for another download or load of silero-vad-coreml",
                                 std::chrono::seconds(60)));
  hub_.release(held);

  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(first.lines().back(), "loaded 1");
  EXPECT_EQ(second.lines().back(), "loaded 1");
  EXPECT_NE(std::find(second.lines().begin(), second.lines().end(),
                      "Found silero-vad-coreml locally, no download needed"),
            second.lines().end());
  // One request for the file and one listing across both processes show that the second used what
  // the first had stored.
  EXPECT_EQ(hub_.requestsTo(held).size(), 1u);
  EXPECT_EQ(rootListings(), 1u);
  for (const auto* child : {&first, &second}) {
    for (const auto& line : child->lines()) {
      EXPECT_EQ(line.rfind("Deleting cache", 0), std::string::npos) << line;
    }
  }
}

// A stopped load leaves the cache as it is: no delete, no second attempt.
TEST_F(ModelLoaderTest, ACancelledLoadNeitherDeletesNorRetries) {
  hub_.addRepository(kVadRepo, fixtureRepo("vad"));
  // A folder without the model counts as incomplete, so the load has to ask the hub. The file also
  // serves as evidence that nothing was deleted.
  testing::writeTree(cache() / "silero-vad-coreml", {{"config.json", "{}"}});
  // With the listing withheld, the stop arrives at a known point, while the load is waiting for
  // the hub.
  hub_.hold(FakeHub::listingPath(kVadRepo));
  std::stop_source stop;
  // Carries the exception to the test's thread, since one that escapes a thread's function ends
  // the process. It is read after join(), which makes the access free of a race.
  std::exception_ptr failure;
  LogCapture log;
  std::thread load([&] {
    try {
      (void)DownloadUtils::loadModels(Repo::vad, {kVadModel}, cache(), ml::MLComputeUnits::all,
                                      std::nullopt, stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_TRUE(hub_.waitForRequest(FakeHub::listingPath(kVadRepo), std::chrono::seconds(30)));
  stop.request_stop();
  // Joined before the listing is released: the load must return because of the stop and not
  // because an answer came.
  load.join();
  hub_.release(FakeHub::listingPath(kVadRepo));
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), net::CancellationError);
  EXPECT_TRUE(fs::exists(cache() / "silero-vad-coreml" / "config.json"));
  EXPECT_TRUE(loader(log, "Deleting cache").empty());
  EXPECT_EQ(rootListings(), 1u);
}

TEST(ApplicationSupportTest, CacheRootFollowsTheDataHome) {
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", "/data/home").set("HOME", "/home/someone");
  EXPECT_EQ(modelCacheDirectory(), fs::path("/data/home/Tessaphon/Models"));
  // An empty or relative XDG_DATA_HOME is treated as if it were unset, and the path is built from
  // HOME instead.
  for (const char* ignored : {"", "relative/dir"}) {
    env.set("XDG_DATA_HOME", ignored);
    EXPECT_EQ(modelCacheDirectory(), fs::path("/home/someone/.local/share/Tessaphon/Models"));
  }
  env.unset("XDG_DATA_HOME");
  // This is the parent of the cache root, without the "Tessaphon/Models" part.
  EXPECT_EQ(applicationSupportDirectory(), fs::path("/home/someone/.local/share"));
}

}  // namespace
}  // namespace tessaphon
