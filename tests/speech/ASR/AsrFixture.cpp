/*
 * Supplies the recogniser tests with scripted audio, model copies and a controlled process
 * environment. A Script grows one code per frame and notes each token with its starting frame, so
 * the list that becomes samples also fixes the expected transcript. The models are copied out of
 * the fixture tree before they are loaded. Download tests go through HubCache, which points the
 * application at a temporary data folder and a hub shared by the whole process, and ScopedEnv puts
 * the changed variables back afterwards.
 */
#include "tests/speech/ASR/AsrFixture.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>

#include "speech/Shared/ModelRegistry.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::asrtest {

namespace fs = std::filesystem;

// Ids 1..58 are their own code, and five larger ids take 59..63, so codes stay below 64 and
// samples below 1.0. Id 0 is refused because its code would mean silence.
int codeFor(int tokenId) {
  static const std::map<int, int> special = {
      {1024, 59}, {7883, 60}, {7952, 61}, {7948, 62}, {5000, 63}};
  if (auto it = special.find(tokenId); it != special.end()) return it->second;
  if (tokenId < 1 || tokenId > 58) throw std::invalid_argument("no code spells this token");
  return tokenId;
}

Script& Script::silence(int frames) {
  codes_.insert(codes_.end(), static_cast<std::size_t>(frames), 0);
  return *this;
}

Script& Script::token(int tokenId, int frames) {
  tokens_.push_back(tokenId);
  // Read before the codes are appended, so this is the token's first frame: after silence(2),
  // token(7, 3) records frame 2 and the script grows to 5 frames.
  frames_.push_back(frameCount());
  codes_.insert(codes_.end(), static_cast<std::size_t>(frames), codeFor(tokenId));
  return *this;
}

// The code bypasses codeFor, so the pair is not checked against the ordinary spelling.
Script& Script::spelled(int tokenId, int code) {
  tokens_.push_back(tokenId);
  frames_.push_back(frameCount());
  codes_.push_back(code);
  return *this;
}

Script& Script::spelledPause(int code) {
  codes_.push_back(code);
  return *this;
}

Script& Script::tokens(const std::vector<int>& tokenIds, int gap) {
  for (int id : tokenIds) token(id).silence(gap);
  return *this;
}

std::vector<float> Script::samples(int extraSamples) const {
  std::vector<float> out;
  out.reserve(codes_.size() * kFrame + static_cast<std::size_t>(extraSamples));
  // Dividing by 64 is exact in binary floating point, so a code survives unchanged: 59 becomes
  // 0.921875. Twelve frames and 640 extra samples make 12 * 1280 + 640 = 16000.
  for (int code : codes_) out.insert(out.end(), kFrame, static_cast<float>(code) / 64.0f);
  out.insert(out.end(), static_cast<std::size_t>(extraSamples), 0.0f);
  return out;
}

Script countingScript(double seconds, int firstFrame) {
  Script script;
  // Rounded, since 0.08 has no exact binary form and truncation could lose a frame; 1.04 s gives
  // 13.
  const int frames = static_cast<int>(std::lround(seconds / 0.08));
  script.silence(firstFrame);
  // Each pass adds two frames, so the loop stops when a pair no longer fits. With 13 frames and
  // firstFrame 0, tokens start at 0, 2 ... 10 and one silent frame fills the rest. firstFrame must
  // not exceed the total, or that last silence would be negative.
  for (int i = 0; script.frameCount() + 2 <= frames; ++i) script.token(1 + i % 36).silence(1);
  script.silence(frames - script.frameCount());
  return script;
}

std::string wordsText(const std::vector<int>& tokenIds) {
  static const char* words[] = {
      "alfa",    "bravo", "charlie", "delta",  "echo",     "foxtrot", "golf",   "hotel",  "india",
      "juliett", "kilo",  "lima",    "mike",   "november", "oscar",   "papa",   "quebec", "romeo",
      "sierra",  "tango", "uniform", "victor", "whiskey",  "xray",    "yankee", "zulu",   "zero",
      "one",     "two",   "three",   "four",   "five",     "six",     "seven",  "eight",  "nine"};
  std::string text;
  for (int id : tokenIds) {
    if (id < 1 || id > 36) throw std::invalid_argument("not a whole-word token");
    if (!text.empty()) text += ' ';
    text += words[id - 1];
  }
  return text;
}

fs::path fixtureRepository() {
  return testing::fixtureDir() / "asr-recogniser" / "parakeet-tdt-0.6b-v3-coreml";
}

fs::path variantModel(const std::string& name) {
  return testing::fixtureDir() / "asr-recogniser" / "variants" / (name + ".mlmodelc");
}

void copyRepository(const fs::path& parent) {
  fs::create_directories(parent);
  fs::copy(fixtureRepository(), parent / fixtureRepository().filename(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

AsrModels loadFixtureModels(const fs::path& parent) {
  copyRepository(parent);
  return AsrModels::load(parent / fixtureRepository().filename(), std::nullopt,
                         AsrModelVersion::v3);
}

// Needs at least one channel, and every channel at least as long as the first, which sets the
// frame count.
void writeWav16(const fs::path& path, int sampleRate,
                const std::vector<std::vector<float>>& channels) {
  const auto channelCount = static_cast<std::uint16_t>(channels.size());
  const std::size_t frames = channels.front().size();
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(frames * channelCount * 2);
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the value's bytes as they lie in memory, which matches WAV's little-endian
  // order on a little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 100 stereo frames hold 400 data bytes, giving
  // 436 here in a 444-byte file.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(channelCount);
  u32(static_cast<std::uint32_t>(sampleRate));
  u32(static_cast<std::uint32_t>(sampleRate) * channelCount * 2);
  u16(static_cast<std::uint16_t>(channelCount * 2));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& channel : channels) {
      // A sample of code / 64 scales to exactly code * 512, so 16-bit storage loses nothing. Full
      // scale 1.0 would give 32768 and is clamped to 32767.
      const long scaled = std::lround(static_cast<double>(channel[i]) * 32768.0);
      u16(static_cast<std::uint16_t>(
          static_cast<std::int16_t>(std::clamp(scaled, -32768L, 32767L))));
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone newest first, so a name changed twice ends with the value saved before its first
  // change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
  return *this;
}

void ScopedEnv::save(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Copied into a string because a later setenv may invalidate getenv's pointer. An empty optional
  // marks a variable that did not exist, which the destructor removes instead of setting to "".
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

LogCapture::LogCapture()
    : backend_(std::make_shared<logging::RecordingBackend>()),
      scope_(std::make_unique<logging::ScopedLogBackend>(backend_)) {}

LogCapture::~LogCapture() = default;

std::vector<std::string> LogCapture::messages(const std::string& category) const {
  std::vector<std::string> out;
  for (const auto& entry : backend_->entries()) {
    if (entry.category == category) out.push_back(entry.message);
  }
  return out;
}

std::vector<std::string> LogCapture::messages(const std::string& category,
                                              logging::LogType type) const {
  std::vector<std::string> out;
  for (const auto& entry : backend_->entries()) {
    if (entry.category == category && entry.type == type) out.push_back(entry.message);
  }
  return out;
}

namespace {

constexpr const char* kRepositoryId = "Kelvarro/parakeet-tdt-0.6b-v3-coreml";

// Built on first use and never deleted, so the hub outlives every test and no destructor runs at
// process exit.
testing::FakeHub& processHub() {
  static testing::FakeHub* hub = [] {
    auto* h = new testing::FakeHub();
    h->addRepository(kRepositoryId, fixtureRepository());
    ModelRegistry::setBaseURL(h->baseURL());
    return h;
  }();
  return *hub;
}

}  // namespace

// The hub comes first so that the base URL is in place before a test downloads. Proxy settings and
// access tokens of the machine are cleared to keep them from influencing the requests. On
// destruction env_ goes before home_, so XDG_DATA_HOME is restored before the temporary folder
// object ends.
HubCache::HubCache() {
  processHub();
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
        "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    env_.unset(name);
  }
  env_.set("XDG_DATA_HOME", home_.path().string());
  // The request list is shared across the process, so earlier tests' requests would otherwise be
  // counted here.
  clearRequests();
}

std::size_t HubCache::repositoryRequests() const {
  std::size_t count = 0;
  for (const auto& request : processHub().requests()) {
    // Matches the folder name anywhere in the path, so every request under the repository counts,
    // not just distinct files.
    if (request.path.find("parakeet-tdt-0.6b-v3-coreml") != std::string::npos) ++count;
  }
  return count;
}

void HubCache::clearRequests() { processHub().clearRequests(); }

std::filesystem::path HubCache::cacheFolder() const {
  return home_.path() / "Tessaphon" / "Models" / "parakeet-tdt-0.6b-v3-coreml";
}

}  // namespace tessaphon::asrtest
