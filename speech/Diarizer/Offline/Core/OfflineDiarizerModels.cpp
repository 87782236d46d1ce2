/*
 * Assembles a complete offline model set or throws. Models come from two passes through the shared
 * loader, one per compute-unit setting, and each passes a null check before it is stored; the psi
 * vector is then located on disk, parsed as JSON, base64-decoded and widened to doubles. A set
 * returned by load() therefore holds four non-null models and at least one psi value, and a
 * failure at any stage leaves the caller with an exception instead of a partial set.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/ApplicationSupport.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelNames.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("OfflineDiarizerModels");
  return instance;
}

constexpr const char* kParametersFile = "plda-parameters.json";

// Standard base64; characters outside the alphabet (line breaks, blanks) are skipped. Padding
// may only close the text. None when what is left is not whole groups of four.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text) {
  // Built once on the first call and shared afterwards. The index is an unsigned char, so bytes
  // above 127 stay inside the 256 entries and map to -1 like other skipped characters.
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;
  int padding = 0;
  for (unsigned char ch : text) {
    if (ch == '=') {
      ++padding;
      ++filled;
    } else if (table[ch] >= 0) {
      if (padding > 0) return std::nullopt;  // data after padding
      group = (group << 6) | static_cast<std::uint32_t>(table[ch]);
      ++filled;
    } else {
      continue;
    }
    if (filled == 4) {
      if (padding > 2) return std::nullopt;
      // A '=' counts towards the four characters but shifts nothing in, so the missing six-bit
      // places are added here. For "TQ==" the group is 19 * 64 + 16 = 1232; shifted by 12 its top
      // byte is 77, the single byte 'M'.
      group <<= 6 * padding;
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
      // With the count at 3, a later data character fails the check above, and further '=' either
      // exceed the limit of two or leave an unfinished group.
      if (padding > 0) padding = 3;  // nothing may follow a padded group
    }
  }
  // An unfinished group such as "TWF" is refused, while empty text gives an empty vector, which
  // the psi reader rejects by its size check.
  if (filled != 0) return std::nullopt;
  return bytes;
}

// An absent entry and a null pointer are treated alike. The file name is the lookup key; the bare
// model name only goes into the error.
ml::MLModelPtr take(const DownloadUtils::Models& models, const char* file, const char* name) {
  const auto found = models.find(file);
  if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(name);
  return found->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return modelCacheDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<fs::path>& directory,
    const std::optional<ml::MLModelConfiguration>& /*configuration*/) {
  const fs::path root = directory ? *directory : defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();

  namespace names = ModelNames::OfflineDiarizer;
  // The compute units apply to a whole loader call, which is why the filter bank needs a second
  // one.
  const auto primary = DownloadUtils::loadModels(
      Repo::diarizer, {names::segmentationFile, names::embeddingFile, names::pldaRhoFile}, root,
      ml::MLComputeUnits::all, std::string("offline"));
  OfflineDiarizerModels models;
  models.segmentationModel = take(primary, names::segmentationFile, names::segmentation);
  models.embeddingModel = take(primary, names::embeddingFile, names::embedding);
  models.pldaRhoModel = take(primary, names::pldaRhoFile, names::pldaRho);

  // The filter bank stays on the CPU: it is cheap and its input is a whole window.
  const auto frontEnd = DownloadUtils::loadModels(Repo::diarizer, {names::fbankFile}, root,
                                                  ml::MLComputeUnits::cpuOnly,
                                                  std::string("offline"));
  models.fbankModel = take(frontEnd, names::fbankFile, names::fbank);

  models.pldaPsi = loadPLDAPsi(root);
  models.compilationDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Offline diarization models ready (compile: " +
                text::fixed(models.compilationDuration, 3) +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& root) {
  // Order is precedence: a copy directly under the root wins over those in the two subfolders.
  const fs::path candidates[] = {root / kParametersFile,
                                 root / Repo(Repo::diarizer).folderName() / kParametersFile,
                                 root / "speaker-diarization-offline" / kParametersFile};
  const fs::path* found = nullptr;
  for (const auto& candidate : candidates) {
    // With an error code, a path that cannot be examined counts as absent and the search goes on,
    // where the other overload would throw.
    std::error_code error;
    if (fs::exists(candidate, error)) {
      found = &candidate;
      break;
    }
  }
  if (!found) {
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " +
                                                    root.string());
  }

  std::string bytes;
  bool readable = false;
  // Opening or reading can fail by stream state or by exception, and a folder may open like a file
  // on some platforms. All these cases end in the one PlatformError below.
  try {
    std::error_code error;
    std::ifstream in(*found, std::ios::binary);
    if (in && !fs::is_directory(*found, error)) {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      readable = !in.bad();
    }
  } catch (const std::ios_base::failure&) {
    readable = false;
  }
  if (!readable) {
    throw PlatformError::file(PlatformError::fileReadCorruptFile, found->string(),
                              "The file \u201c" + found->filename().string() +
                                  "\u201d couldn\u2019t be opened.");
  }
  // Parsing without exceptions keeps the library's own error type from reaching callers; malformed
  // text, an empty file included, becomes a PlatformError.
  const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    throw PlatformError(PlatformError::fileDomain, 3840,
                        "The data couldn\u2019t be read because it isn\u2019t in the correct "
                        "format.");
  }

  const auto undecodable = [] {
    return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
  };
  // Returns a reference into the parsed document, so that document must outlive the result. A
  // parent of the wrong type and a missing key give the same error.
  const auto child = [&](const nlohmann::json& parent, const char* key) -> const nlohmann::json& {
    if (!parent.is_object()) throw undecodable();
    const auto it = parent.find(key);
    if (it == parent.end()) throw undecodable();
    return *it;
  };
  const auto& encoded = child(child(child(json, "tensors"), "psi"), "data_base64");
  if (!encoded.is_string()) throw undecodable();
  const auto data = decodeBase64(encoded.get<std::string>());
  if (!data) throw undecodable();
  if (data->size() < 4) {
    throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
  }

  // Integer division keeps whole floats only: 10 bytes give 2 values and the last 2 bytes are
  // ignored.
  std::vector<double> psi(data->size() / 4);
  for (std::size_t i = 0; i < psi.size(); ++i) {
    std::uint32_t bits = 0;
    // Starting from the highest byte makes the result independent of the host's byte order: 00 00
    // 80 3F becomes 0x3F800000, which is 1.0.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | (*data)[i * 4 + b];
    psi[i] = static_cast<double>(std::bit_cast<float>(bits));
  }
  return psi;
}

}  // namespace tessaphon
