#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaphon {

// The token table of the end-of-utterance models ("vocab.json": a JSON object from decimal id
// text to piece, a piece starting a word with U+2581) and the text of token ids.
class Tokenizer {
 public:
  // Reads and parses the table. Throws the file's PlatformError when it cannot be read, the JSON
  // parser's error when it is not JSON, and a PlatformError (corrupt file) when it is not an
  // object of texts. Keys that are not a decimal integer (an optional sign, digits only) stay in
  // vocab() and never reach decoded text.
  explicit Tokenizer(const std::filesystem::path& vocabPath);
  virtual ~Tokenizer() = default;

  virtual const std::map<std::string, std::string>& vocab() const { return vocab_; }
  virtual const std::unordered_map<std::int64_t, std::string>& idToToken() const {
    return idToToken_;
  }

  // The pieces of the ids in order (ids without an entry skipped), every U+2581 a space, with
  // spaces and tabs trimmed at both ends (line breaks stay).
  virtual std::string decode(const std::vector<std::int64_t>& ids) const;

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace tessaphon
