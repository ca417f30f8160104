/*
 * Pins down what CBase64 returns, byte for byte: plain encoding, the form with CR LF after 76
 * characters, and a decoder that tolerates some odd input and refuses other. Expected values come
 * from fixed vectors, from comparing the two encoded forms, and from decoding again, once with an
 * outside program. The helpers use a new codec for each call, while the round-trip test keeps one
 * object to show that nothing carries over.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& bytes) {
  CBase64 codec;
  // Starts non-empty so that an encoder which appends instead of replacing fails the vectors.
  std::string out = "stale";
  return codec.Encode(&out, bytes.data(), static_cast<int>(bytes.size()));
}

std::string EncodeLines(const std::string& bytes) {
  CBase64 codec;
  std::string out;
  return codec.EncodeWithLineBreaks(&out, bytes.data(), static_cast<int>(bytes.size()));
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on each
// run and a failure can be repeated.
std::string Bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xFF);
  return s;
}

TEST(CBase64, EncodeVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"a", "YQ=="},        {"ab", "YWI="},         {"abc", "YWJj"},
      {"f", "Zg=="},    {"fo", "Zm8="},       {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}, {"\xFB\xEF", "++8="},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(encoded, Encode(plain)) << plain;
  CBase64 codec;
  std::string out = "stale";
  // A null pointer or a negative length must give an empty result and also clear the old text in
  // `out`.
  EXPECT_EQ("", codec.Encode(&out, nullptr, 5));
  EXPECT_EQ("", codec.Encode(&out, "abc", -1));
  EXPECT_EQ("", out);
}

TEST(CBase64, LineBreaksAfter76CharactersAndAfterAFullLastLine) {
  EXPECT_EQ("", EncodeLines(""));
  // 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters: exactly one full line, which
  // gets its CR LF although nothing follows, hence 78.
  const std::string one = Bytes(57);
  EXPECT_EQ(Encode(one) + "\r\n", EncodeLines(one));
  EXPECT_EQ(78u, EncodeLines(one).size());

  // The 58th byte opens a second line of four characters ending in "==". That line is not full, so
  // no CR LF closes it.
  const std::string two = Bytes(58);
  const std::string lines = EncodeLines(two);
  const std::string flat = Encode(two);
  EXPECT_EQ(flat.substr(0, 76) + "\r\n" + flat.substr(76), lines);
  EXPECT_EQ(76u + 2 + 4, lines.size());
  EXPECT_EQ("==", lines.substr(lines.size() - 2));

  const std::string four = Bytes(114);
  EXPECT_EQ(Encode(four).substr(0, 76) + "\r\n" + Encode(four).substr(76) + "\r\n", EncodeLines(four));

  // The padding counts towards the line: 56 bytes give 75 characters and one '=', a full line.
  const std::string pad = Bytes(56);
  EXPECT_EQ('=', Encode(pad).back());
  EXPECT_EQ(Encode(pad) + "\r\n", EncodeLines(pad));
}

TEST(CBase64, MhtBlocksJoinIntoTheWholeEncoding) {
  // 1026 is 18 * 57, so each block ends on a full line without padding. That is what lets blocks
  // be encoded separately and joined: 2 * 18 = 36 lines of 78 characters.
  const std::string whole = Bytes(2 * 1026, 7);
  const std::string joined = EncodeLines(whole.substr(0, 1026)) + EncodeLines(whole.substr(1026));
  EXPECT_EQ(EncodeLines(whole), joined);
  EXPECT_EQ(36u * 78, joined.size());
}

// A result of 0 stands for empty text as well as for an invalid character, so the table also
// checks which bytes were left in `out`.
TEST(CBase64, DecodeCases) {
  struct Case {
    const char* text;
    int result;
    const char* bytes;  // what `out` holds afterwards
  };
  const Case cases[] = {
      {"YWJj", 3, "abc"},
      {"YWI=", 2, "ab"},
      {"YQ==", 1, "a"},
      {"YW=Jj", 3, "abc"},      // '=' is skipped wherever it stands
      {"Zm9v YmFy", 0, "foo"},  // invalid: the bytes decoded before it stay
      {"Zm9v-YmFy", 0, "foo"},
      {"Zm9v\r\nYmFy", 0, "foo"},
      {"Y\xD7Jj", 3, "abc"},    // 0xD7 is read as its low 7 bits, 'W'
      {"YWJjZ", 3, "abc"},      // leftover bits are dropped
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    CBase64 codec;
    char out[32];
    // With the buffer full of 'x', the string comparison passes only if the decoder wrote the
    // closing zero itself, also after invalid input.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(c.result, codec.Decode(c.text, out)) << c.text;
    EXPECT_STREQ(c.bytes, out) << c.text;
  }
}

TEST(CBase64, DecodeRefusesToRunOverItsInput) {
  CBase64 codec;
  char text[] = "YWJj";
  EXPECT_EQ(0, codec.Decode(text, text));
  // The output would start in the middle of the text still to be read; the call must refuse before
  // writing, as the unchanged text shows.
  EXPECT_EQ(0, codec.Decode(text, text + 2));
  EXPECT_STREQ("YWJj", text);
  char buffer[16] = "YWJj";
  // The text and its closing zero take bytes 0 to 4, so output from byte 5 on is the nearest that
  // does not overlap.
  EXPECT_EQ(3, codec.Decode(buffer, buffer + 5));  // adjacent, not overlapping
  EXPECT_STREQ("abc", buffer + 5);
  EXPECT_EQ(0, codec.Decode(nullptr, buffer));
}

TEST(CBase64, RoundTripsAnyLengthWithOneObject) {
  CBase64 codec;  // reused: every call starts afresh
  std::string encoded;
  // The lengths cover each remainder of division by three, and so each kind of padding, including
  // none.
  for (int n = 0; n <= 300; ++n) {
    const std::string bytes = Bytes(static_cast<std::size_t>(n), static_cast<unsigned>(n) + 11);
    codec.Encode(&encoded, bytes.data(), n);
    // Each started group of three bytes takes four characters: n = 4 gives (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(static_cast<std::size_t>((n + 2) / 3 * 4), encoded.size());
    // The extra byte has room for the closing zero, and keeps the buffer from being empty when n
    // is 0.
    std::vector<char> out(encoded.size() + 1);
    ASSERT_EQ(n, codec.Decode(encoded.c_str(), out.data())) << n;
    ASSERT_EQ(0, std::memcmp(bytes.data(), out.data(), static_cast<std::size_t>(n))) << n;
  }
}

// A MIME reader accepts the line-broken form: coreutils' decoder, skipping the CR LF as MIME
// readers do, gives back the bytes.
TEST(CBase64, LineBrokenOutputDecodesWithCoreutils) {
  if (std::system("command -v base64 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no base64 program";
  const std::string bytes = Bytes(1000, 3);
  const char* dir = std::getenv("TMPDIR");
  // The random suffix keeps test runs at the same time from writing to one another's file.
  const std::string path = std::string(dir ? dir : "/tmp") + "/tabulon_base64_" + std::to_string(std::random_device{}());
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  const std::string text = EncodeLines(bytes);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  FILE* pipe = popen(("base64 -d -i " + path).c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string decoded;
  char chunk[4096];
  // Reading to the end before pclose lets the program write everything, so its exit status
  // reflects the decoding.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) decoded.append(chunk, n);
  EXPECT_EQ(0, pclose(pipe));
  std::remove(path.c_str());
  EXPECT_EQ(bytes, decoded);
}

}  // namespace
