/*
 * Scrambles C strings in place and restores them, checking the round trip for each nonzero byte
 * and against one pinned answer; empty and null input must be accepted too.
 */
#include "common/password_scrambler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Band 0 ends at 31 and band 1 at 126: in the pinned answer 'S' (83) turns into '#' (35), and both
// lie in band 1.
int BandOf(unsigned value) { return value < 32 ? 0 : value < 127 ? 1 : 2; }

TEST(PasswordScramblerTest, EveryByteStaysInItsBandAndComesBack) {
  for (unsigned b = 1; b <= 255; ++b) {
    char text[2] = {static_cast<char>(b), '\0'};
    ScramblePassword(text);
    const unsigned scrambled = static_cast<unsigned char>(text[0]);
    EXPECT_NE(scrambled, 0u) << b;
    EXPECT_NE(scrambled, b) << b;
    EXPECT_EQ(BandOf(scrambled), BandOf(b)) << b;
    EXPECT_EQ(text[1], '\0');
    UnscramblePassword(text);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), b);
  }
}

TEST(PasswordScramblerTest, KnownAnswerAndLength) {
  // Pinned: a change here makes every stored password unreadable.
  char text[] = "Secret-pw 1\x01\xff";
  ScramblePassword(text);
  EXPECT_EQ(std::string(text), "#53B5D\\@GO`\x0c\xd1");
  UnscramblePassword(text);
  EXPECT_STREQ(text, "Secret-pw 1\x01\xff");
  char empty[] = "";
  ScramblePassword(empty);
  EXPECT_STREQ(empty, "");
  ScramblePassword(nullptr);
}

}  // namespace
