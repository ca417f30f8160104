/*
 * Pins down the server's text rules with literal inputs: reading and writing HTTP dates, URL
 * decoding and encoding, content types by file name, and the command-line switch. Larger groups
 * run as tables whose loops print the failing input. The tests share no state and can run in any
 * order, but the content type test also depends on the MIME list installed on the machine.
 */
#include "server/http_text.h"

#include <gtest/gtest.h>

#include "server/command_line.h"
#include "server/content_types.h"

namespace {

TEST(HttpDateTest, ThreeFormsOfOneInstantAndTheirFaults) {
  const int64_t instant = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHttpDate(instant), "Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    const char* text;
    bool ok;
    // Needs 64 bits: the 2050 row, 2524608000, is above the 32-bit maximum of 2147483647.
    int64_t time;
  };
  // The weekday is not checked against the date: 1 January 2050 is a Saturday and 1 January 1951 a
  // Monday, yet both rows must parse.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, instant},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, instant},
      {"Sun Nov  6 08:49:37 1994", true, instant},
      {"sun, 06 NOV 1994 08:49:37 GMT", true, instant},       // month names in any case
      {"Thursday, 01-Jan-50 00:00:00 GMT", true, 2524608000},  // a two-digit 50 is 2050
      {"Sunday, 01-Jan-51 00:00:00 GMT", true, -599616000},    // and 51 is 1951
      {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:61:00 GMT", false, 0},  // minute 61 does not read back
      {"Sun, 31 Feb 1994 08:00:00 GMT", false, 0},
      {"Sun, 06 Nov 19", false, 0},  // shorter than the positions read
      {"Sun", false, 0},
      {"", false, 0},
      {"garbage that is long enough to be read", false, 0},
      {"Sun, 06 Nov xxxx 08:49:37 GMT", false, 0},  // no year
  };
  for (const Case& c : cases) {
    // No accepted row expects -1, so a parser that returns true without storing a time fails.
    // After a rejection the stored value is left unchecked.
    int64_t time = -1;
    EXPECT_EQ(ParseHttpDate(c.text, &time), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(time, c.time) << c.text;
    }
  }
  EXPECT_EQ(MonthFromName("dec"), 12);
  // An unknown name gives 13, one past December, so callers must test the range before using it as
  // a month.
  EXPECT_EQ(MonthFromName("Xyz"), 13);
}

TEST(UrlDecodeTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a%20b", "/a b"}, {"%2F", "/"},   {"%2f", "/"},     {"+", "+"},   {"%%", "%"},
      {"%4", "%4"},       {"%zz", "%zz"}, {"%", "%"},       {"a%", "a%"}, {"%%41", "%41"},
  };
  // Decoding is a single pass: in "%%41" the first two signs become one "%", and the "41" after it
  // stays literal.
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in, false), std::string(out)) << in;
  // The explicit length of 2 keeps the leading NUL, where a plain literal would compare as empty.
  EXPECT_EQ(UrlDecode("%00x", false), std::string("\0x", 2));
  EXPECT_EQ(UrlDecode("a+b", true), "a b");
}

TEST(UrlPathEncodingTest, OrdinaryNamesStayAndOddOnesAreEncoded) {
  EXPECT_EQ(EncodeUrlPath("/docs/index.html"), "/docs/index.html");
  // Non-ASCII text is escaped byte by byte, so the two UTF-8 bytes C3 A9 become two escapes, while
  // "/" stays a separator.
  EXPECT_EQ(EncodeUrlPath("/a b%#?\"\r\n\xc3\xa9"), "/a%20b%25%23%3F%22%0D%0A%C3%A9");
}

TEST(ContentTypesTest, SystemListWithBuiltInFallbackLowerCased) {
  const ContentTypes system;  // /etc/mime.types of the media-types package
  EXPECT_EQ(system.ForFileName("/r/INDEX.HTM"), "text/html");
  EXPECT_EQ(system.ForFileName("/r/tbnweb/css/style.css"), "text/css");
  EXPECT_EQ(system.ForFileName("/r/small"), "");
  // A dot in a directory name must not count as the start of an extension.
  EXPECT_EQ(system.ForFileName("/r/dir.d/small"), "");
  // With no list at this path, the GIF answer can only come from the built-in types.
  const ContentTypes fallback("/nonexistent/mime.types");
  EXPECT_EQ(fallback.ForFileName("a.Gif"), "image/gif");
  EXPECT_EQ(fallback.ForFileName("a.unknownext"), "");
}

TEST(CommandLineTest, SwitchesAndTheirCaseRules) {
  const std::pair<std::vector<const char*>, SvrSwitch> cases[] = {
      {{"TabulonSvr", "-startserver"}, SvrSwitch::kStartServer},
      {{"TabulonSvr", " -install "}, SvrSwitch::kInstall},
      {{"TabulonSvr", "-INSTALL"}, SvrSwitch::kNone},
      {{"TabulonSvr", "-StartServer"}, SvrSwitch::kNone},
      {{"TabulonSvr", "-uninstall"}, SvrSwitch::kUninstall},
      {{"TabulonSvr", "-Init"}, SvrSwitch::kInit},
      {{"TabulonSvr", "-ReSetPwd"}, SvrSwitch::kResetPwd},
      {{"TabulonSvr", "-startserver", "x"}, SvrSwitch::kNone},
      {{"TabulonSvr"}, SvrSwitch::kNone},
  };
  for (const auto& [args, expected] : cases) {
    // The vectors have no null terminator, so the parser must stop at the count.
    EXPECT_EQ(ParseSvrSwitch(static_cast<int>(args.size()), args.data()), expected) << args.back();
  }
  std::string line;
  const char* args[] = {"TabulonSvr", "--start", "x"};
  // The joined text leaves out the program name and is filled in even for an unrecognized switch.
  ParseSvrSwitch(3, args, &line);
  EXPECT_EQ(line, "--start x");
}

}  // namespace
