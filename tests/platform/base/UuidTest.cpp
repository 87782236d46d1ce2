/*
 * Checks the shape, version bits and distinctness of generated UUIDs, and the text made from fixed
 * bytes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/base/Uuid.h"

namespace tessaphon {
namespace {

TEST(Uuid, RandomVersion4InUpperCase) {
  const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid uuid;
    const std::string text = uuid.uuidString();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant, 10 in
    // binary, which is why the text there shows 8, 9, A or B.
    EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, TextOfGivenBytes) {
  const Uuid uuid({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                   0xDD, 0xEE, 0xFF});
  EXPECT_EQ(uuid.uuidString(), "00112233-4455-4677-8899-AABBCCDDEEFF");
  EXPECT_EQ(uuid, Uuid(uuid.bytes()));
}

}  // namespace
}  // namespace tessaphon
