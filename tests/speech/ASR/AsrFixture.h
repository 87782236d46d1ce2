#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/RecordingBackend.h"
#include "speech/ASR/AsrModels.h"
#include "tests/support/TestSupport.h"

// The fixture recogniser (tests/fixtures/asr_recogniser.py): audio spells one code per 80 ms
// encoder frame, every sample of the frame holding code / 64; code k emits token k (1..58, and a
// few special ids), code 0 is silence. A run of frames with one code yields its token once, at the
// run's first frame, and two equal tokens in a row need another token between them.
namespace tessaphon::asrtest {

constexpr int kFrame = 1280;

// The code that spells a token id.
int codeFor(int tokenId);

// Frame by frame script of a recording, with the tokens it must produce.
class Script {
 public:
  Script& silence(int frames);
  // The token at the current frame, held for `frames` frames.
  Script& token(int tokenId, int frames = 1);
  // One frame of `code`, which spells `tokenId` in a fixture of its own.
  Script& spelled(int tokenId, int code);
  // One frame of a code that spells no token.
  Script& spelledPause(int code);
  // Tokens one after another, each followed by `gap` silent frames.
  Script& tokens(const std::vector<int>& tokenIds, int gap = 1);

  int frameCount() const { return static_cast<int>(codes_.size()); }
  const std::vector<int>& codes() const { return codes_; }
  const std::vector<int>& expectedTokens() const { return tokens_; }
  const std::vector<int>& expectedFrames() const { return frames_; }

  // 16 kHz mono samples, `extraSamples` silent samples appended.
  std::vector<float> samples(int extraSamples = 0) const;

 private:
  std::vector<int> codes_;
  std::vector<int> tokens_;
  std::vector<int> frames_;
};

// A long script: `seconds` of words 1..36 in turn, each one frame with one silent frame after it,
// the first at `firstFrame`.
Script countingScript(double seconds, int firstFrame = 1);

// The text the fixture vocabulary gives whole-word ids 1..36 ("alfa" ... "zulu", "zero" ...).
std::string wordsText(const std::vector<int>& tokenIds);

// The generated repository and its variant models.
std::filesystem::path fixtureRepository();
std::filesystem::path variantModel(const std::string& name);

// A copy of the repository at `parent` / its folder name, loaded from there (the loader deletes
// a folder it cannot load, so tests never load the build tree's own copy).
AsrModels loadFixtureModels(const std::filesystem::path& parent);
void copyRepository(const std::filesystem::path& parent);

// A WAV file of 16-bit samples; `channels` holds one list of samples per channel.
void writeWav16(const std::filesystem::path& path, int sampleRate,
                const std::vector<std::vector<float>>& channels);

// Sets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Records the log entries written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages(const std::string& category) const;
  // Entries of the category at the given type ("debug", "info", "error" ...).
  std::vector<std::string> messages(const std::string& category, logging::LogType type) const;

 private:
  std::shared_ptr<logging::RecordingBackend> backend_;
  std::unique_ptr<logging::ScopedLogBackend> scope_;
};

// The fake hub of the process (the hub's base URL cannot be unset once given), serving the
// fixture repository as the version-3 recogniser repository, and an empty model cache per test:
// the application data folder is a fresh temporary folder for the object's lifetime.
class HubCache {
 public:
  HubCache();
  // The fake hub's requests for the recogniser repository since the last clear.
  std::size_t repositoryRequests() const;
  void clearRequests();
  const std::filesystem::path& dataHome() const { return home_.path(); }
  std::filesystem::path cacheFolder() const;

 private:
  testing::TempDir home_;
  ScopedEnv env_;
};

}  // namespace tessaphon::asrtest
