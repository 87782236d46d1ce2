/*
 * Checks how Tokenizer reads a JSON vocabulary and joins token pieces into text. Each test works
 * in its own temporary directory, builds a Tokenizer from a table there and looks at the decoded
 * text, the id map or the error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/PlatformError.h"
#include "speech/ASR/Streaming/Tokenizer.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

Tokenizer tokenizerOf(const testing::TempDir& dir, const std::string& json) {
  testing::writeFileText(dir / "vocab.json", json);
  return Tokenizer(dir / "vocab.json");
}

TEST(Tokenizer, DecodesPiecesIntoWords) {
  testing::TempDir dir;
  const auto tokenizer = tokenizerOf(
      dir, R"({"0": "\u2581he", "1": "llo", "2": "\u2581world", "3": "\t\u00a0", "4": "\n",
               "5": "\u2581", "6": "\u3000end\u2009"})");
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  };
  // U+2581 marks a word start and decodes to a blank: ids 0, 1, 2 join to " hello world" before
  // trimming. A line break stops the trimming, so the blank after it stays.
  for (const Case& c : {
           Case{{0, 1, 2}, "hello world"},
           Case{{}, ""},
           Case{{0, 77, 1, -1}, "hello"},      // ids without an entry add nothing
           Case{{3, 5, 0, 1, 5, 3}, "hello"},  // tabs and Unicode spaces are trimmed
           Case{{4, 0, 1, 4}, "\n hello\n"},   // line breaks are not
           Case{{6}, "end"},
       }) {
    EXPECT_EQ(tokenizer.decode(c.ids), c.text);
  }
}

TEST(Tokenizer, KeepsEveryKeyButDecodesOnlyDecimalIds) {
  testing::TempDir dir;
  const auto tokenizer =
      tokenizerOf(dir, R"({"+12": "a", "-3": "b", "07": "c", " 8": "d", "9a": "e", "<unk>": "f",
               "99999999999999999999": "g", "+": "h", "4": "i", "+4": "j"})");
  EXPECT_EQ(tokenizer.vocab().size(), 10u);
  // Both "4" and "+4" parse to 4, and the later entry, "j", wins. A leading blank, trailing
  // letters, a lone sign or an overflow keeps a key out of this map but not out of vocab().
  EXPECT_EQ(tokenizer.idToToken(), (std::unordered_map<std::int64_t, std::string>{
                                       {12, "a"}, {-3, "b"}, {7, "c"}, {4, "j"}}));
  EXPECT_EQ(tokenizer.decode({12, -3, 7, 8, 4}), "abcj");
}

TEST(Tokenizer, ReportsTablesItCannotUse) {
  testing::TempDir dir;
  try {
    Tokenizer missing(dir / "absent.json");
    ADD_FAILURE() << "a missing table loaded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), PlatformError::fileNoSuchFile);
  }
  // Broken JSON surfaces as the parser's own exception; valid JSON of the wrong shape, below, as a
  // PlatformError.
  EXPECT_THROW(tokenizerOf(dir, "{\"1\": "), nlohmann::json::parse_error);
  for (const char* notTexts : {R"(["a", "b"])", R"({"1": "a", "2": 3})"}) {
    SCOPED_TRACE(notTexts);
    try {
      tokenizerOf(dir, notTexts);
      ADD_FAILURE() << "loaded";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error.code(), PlatformError::fileReadCorruptFile);
    }
  }
}

}  // namespace
}  // namespace tessaphon
