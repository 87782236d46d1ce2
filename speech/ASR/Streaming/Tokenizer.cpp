/*
 * Loads a token table from a JSON file at construction and turns token ids back into text. The
 * constructor reads the whole file, parses it and fills two maps, one by the key as written and
 * one by numeric id. decode() uses only the numeric map and never goes back to the file.
 */
#include "speech/ASR/Streaming/Tokenizer.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/base/PlatformError.h"
#include "speech/ASR/TokenText.h"

namespace tessaphon {

namespace {

std::string readWholeFile(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  // The handle closes on every way out, the throws included; a null handle is not passed to
  // fclose.
  if (!file) throw fileError(errno, path.string(), "Could not open");
  std::string bytes;
  char block[65536];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) bytes.append(block, got);
  // fread returns 0 at the end of the file and on an error alike; without this check a half-read
  // table would reach the parser.
  if (std::ferror(file.get())) throw fileError(EIO, path.string(), "Could not read");
  return bytes;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  // Read in file order: of several keys for one id ("7", "+7"), the last one written wins.
  const auto json = nlohmann::ordered_json::parse(readWholeFile(vocabPath));
  if (!json.is_object()) {
    throw PlatformError::file(
        PlatformError::fileReadCorruptFile, vocabPath.string(),
        "The token table " + vocabPath.string() + " is not a JSON object of texts.");
  }
  for (const auto& [key, piece] : json.items()) {
    if (!piece.is_string()) {
      throw PlatformError::file(PlatformError::fileReadCorruptFile, vocabPath.string(),
                                "The token table " + vocabPath.string() + " holds a " +
                                    piece.type_name() + " for \"" + key + "\", not a text.");
    }
    vocab_[key] = piece.get<std::string>();
    if (auto id = tokentext::parseTokenId(key)) idToToken_[*id] = piece.get<std::string>();
  }
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
  std::string joined;
  for (const std::int64_t id : ids) {
    if (auto it = idToToken_.find(id); it != idToToken_.end()) joined += it->second;
  }
  // Marks become spaces before the trim, so a leading mark leaves no space: U+2581 "he" and "llo"
  // give "hello".
  return tokentext::trimmed(tokentext::replaceAll(std::move(joined), tokentext::wordStartMark, " "),
                            tokentext::isBlank);
}

}  // namespace tessaphon
