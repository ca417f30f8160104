/*
 * Checks how CMailMessage turns recipients, subject and body into header and body text, along with
 * the free functions for header encoding, address checks and line ends. Composing tests fill the
 * message first, then call ComposeMessage, then read m_sHeader and m_sBody, in that order, since
 * the call builds the header and changes the body in place. Recipients are read back through
 * GetRecipientAt by index and kind. Time enters in two places, the injected clock and the process
 * time zone, and the header comparison fixes both.
 */
#include "mail/mail_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace {

// 2024-03-05 14:07:09 UTC, a Tuesday.
constexpr int64_t kFixedTime = 1709647629;

// The Date line is expected with +0000, so the process time zone is set to UTC for the test and
// put back afterwards; it is shared by every test in the program.
class UtcClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The text goes into a std::string because the pointer from getenv may not survive the setenv
    // below. hadTz_ tells an unset TZ from an empty one, so TearDown knows whether to restore or
    // remove it.
    if (tz != nullptr) savedTz_ = tz, hadTz_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its zone rules until tzset reads TZ again, so changing the variable is
    // not enough.
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

struct Entry {
  std::string address;
  std::string name;
};

std::vector<Entry> Entries(const CMailMessage& message, int kind) {
  std::vector<Entry> entries;
  std::string address;
  std::string name;
  for (int i = 0; message.GetRecipientAt(address, name, i, kind) != 0; ++i) entries.push_back({address, name});
  return entries;
}

// An unclosed '<' makes the result 0 and stops the list, but entries before it stay: "b@y;A <a@x"
// leaves b@y behind, while "A <a@x;b@y" leaves nothing. A comma does not separate entries, so text
// before '<' becomes the name, comma included.
TEST(MailMessageTest, AddRecipientListSplitsAndTrimsEntries) {
  const struct {
    std::string list;
    int result;
    std::vector<std::pair<std::string, std::string>> entries;  // address, name
  } cases[] = {
      {"Ann <a@x>;b@y", 1, {{"a@x", "Ann"}, {"b@y", ""}}},
      {" a@x ; Bo  B < b@y > ;; ", 1, {{"a@x", ""}, {"b@y", "Bo  B"}}},  // blanks around entries go
      {"a@x;", 1, {{"a@x", ""}}},                                         // empty entries are skipped
      {"", 1, {}},
      {"eve@evil.test, Ann <ann@example.com>", 1, {{"ann@example.com", "eve@evil.test, Ann"}}},
      {"A <a@x;b@y", 0, {}},
      {"b@y;A <a@x", 0, {{"b@y", ""}}},
      {"<a@x>junk", 1, {{"a@x", ""}}},
  };
  for (const auto& c : cases) {
    CMailMessage message;
    EXPECT_EQ(message.AddRecipientList(c.list, CMailMessage::TO), c.result) << c.list;
    const std::vector<Entry> entries = Entries(message, CMailMessage::TO);
    ASSERT_EQ(entries.size(), c.entries.size()) << c.list;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].address, c.entries[i].first) << c.list;
      EXPECT_EQ(entries[i].name, c.entries[i].second) << c.list;
    }
  }
}

TEST(MailMessageTest, RecipientKindsAndIndexes) {
  CMailMessage message;
  message.AddRecipient("a@x", "", CMailMessage::TO);
  message.AddRecipient("c@x", "", CMailMessage::CC);
  EXPECT_EQ(message.AddRecipient("lost@x", "", 7), 1);  // unknown kind: nothing added
  EXPECT_EQ(message.GetRecipientCount(CMailMessage::TO), 1);
  EXPECT_EQ(message.GetRecipientCount(CMailMessage::BCC), 0);
  EXPECT_EQ(message.GetRecipientCount(7), 0);
  // Filled beforehand to show that a failed lookup empties both strings instead of leaving old
  // values.
  std::string address = "stale";
  std::string name = "stale";
  EXPECT_EQ(message.GetRecipientAt(address, name, 0, CMailMessage::BCC), 0);
  EXPECT_EQ(address, "");
  EXPECT_EQ(name, "");
  EXPECT_EQ(message.GetRecipientAt(address, name, 1, CMailMessage::CC), 0);
  EXPECT_EQ(message.GetRecipientAt(address, name, -1, CMailMessage::TO), 0);
  EXPECT_EQ(message.GetRecipientAt(address, name, 0, CMailMessage::CC), 1);
  EXPECT_EQ(address, "c@x");
}

TEST_F(UtcClock, HeaderBlockByteForByte) {
  CMailMessage message;
  message.SetClock([] { return kFixedTime; });
  message.m_sFrom = "report@example.com";
  message.m_sSubject = "Monthly sales";
  message.AddRecipientList("Ann <a@x>;b@y");
  // A BCC recipient must leave no trace in the header, while the Cc line is written even with no
  // CC recipient.
  message.AddRecipient("hidden@z", "", CMailMessage::BCC);
  message.m_sBody = "Hello";
  message.ComposeMessage();
  EXPECT_EQ(message.m_sHeader,
            "From: report@example.com\r\n"
            "To: Ann <a@x>,<b@y>\r\n"
            "Cc: \r\n"
            "Date: Tue, 05 Mar 2024 14:07:09 +0000\r\n"
            "Subject: Monthly sales\r\n"
            "X-Mailer: Tabulon\r\n"
            "\r\n");
  EXPECT_EQ(message.m_tDateTime, kFixedTime);
  EXPECT_EQ(message.m_sBody, "Hello\r\n");
}

TEST(MailMessageTest, BodyGetsOneLineEnd) {
  for (const auto& [body, composed] : std::vector<std::pair<std::string, std::string>>{
           {"", "\r\n"}, {"a\r\n", "a\r\n"}, {"a\n", "a\n\r\n"}, {"a\r", "a\r\r\n"}}) {
    CMailMessage message;
    message.m_sBody = body;
    message.ComposeMessage();
    EXPECT_EQ(message.m_sBody, composed);
  }
}

// Each CR and each LF becomes one blank, so "\r\n\r\n" turns into four blanks and the injected
// text stays on the Subject line. The display name is treated the same way and comes out in
// quotes.
TEST(MailMessageTest, HeaderValuesCannotBreakTheHeader) {
  CMailMessage message;
  message.m_sFrom = "a@x";
  message.m_sSubject = "Hi\r\nBcc: victim@evil\r\n\r\nbody";
  message.AddRecipientList("Eve\r\nX-Evil: 1 <e@x>");
  message.ComposeMessage();
  EXPECT_NE(message.m_sHeader.find("Subject: Hi  Bcc: victim@evil    body\r\n"), std::string::npos)
      << message.m_sHeader;
  EXPECT_NE(message.m_sHeader.find("To: \"Eve  X-Evil: 1\" <e@x>\r\n"), std::string::npos) << message.m_sHeader;
  // Exactly the six header lines and the empty line.
  size_t lines = 0;
  for (size_t at = message.m_sHeader.find("\r\n"); at != std::string::npos; at = message.m_sHeader.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 7u);
}

TEST(MailMessageTest, EncodedHeaderFields) {
  // Plain ASCII stays as it is; other text becomes encoded words of at most 75 bytes on folded lines.
  EXPECT_EQ(EncodeHeaderField("Subject", "Report output in excel format"),
            "Subject: Report output in excel format");
  // The bytes C3 A9 are valid UTF-8 and get that label; E9 alone is not, so it is labelled
  // windows-1252.
  EXPECT_EQ(EncodeHeaderField("Subject", "Caf\xC3\xA9"), "Subject: =?UTF-8?B?Q2Fmw6k=?=");
  EXPECT_EQ(EncodeHeaderField("Subject", "Caf\xE9"), "Subject: =?windows-1252?B?Q2Fm6Q==?=");
  const std::string longUtf8 = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\xE2\x82\xAC";  // 40 euro signs, 120 bytes
    return text;
  }();
  // The fixed parts of a word take 12 of its 75 bytes. The 63 left hold 60 Base64 characters,
  // which is 45 bytes or 15 euro signs, so 40 signs need at least three words.
  const std::string folded = EncodeHeaderField("Subject", longUtf8);
  size_t start = 0;
  int words = 0;
  while (start < folded.size()) {
    size_t end = folded.find("\r\n", start);
    if (end == std::string::npos) end = folded.size();
    const std::string line = folded.substr(start, end - start);
    const size_t open = line.find("=?UTF-8?B?");
    ASSERT_NE(open, std::string::npos) << line;
    EXPECT_LE(line.size() - open, 75u);
    EXPECT_EQ(line.substr(line.size() - 2), "?=");
    // Each word holds whole characters: its Base64 decodes to a multiple of three bytes here.
    EXPECT_EQ((line.size() - open - 12) % 4, 0u);
    ++words;
    start = end + 2;
    if (end < folded.size()) {
      EXPECT_EQ(folded[start], ' ');
    }
  }
  EXPECT_GE(words, 3);
  // A plain subject too long for one header line is encoded as well.
  const std::string longAscii(2000, 'x');
  const std::string encoded = EncodeHeaderField("Subject", longAscii);
  EXPECT_EQ(encoded.find(longAscii), std::string::npos);
  EXPECT_NE(encoded.find("=?UTF-8?B?"), std::string::npos);
}

TEST(MailMessageTest, AddressCheck) {
  const struct {
    const char* address;
    bool valid;
  } cases[] = {
      {"a@x", true},
      {"first.last+tag@mail.example.com", true},
      {"o'brien@x-y.org", true},
      {"eve%evil.test@x", false},  // source routes
      {"evil.test!eve@x", false},
      {"", false},
      {"a", false},
      {"@x", false},
      {"a@", false},
      {"a@b@c", false},
      {"a b@x", false},
      {"a@x\r\nRCPT TO:<c@d>", false},
      {"a@x\n", false},
      {"<a@x>", false},
      {"a>@x", false},
      {".a@x", false},
      {"a..b@x", false},
      {"a.@x", false},
      {"a@-x.com", false},
      {"a@x-.com", false},
      {"a@x..com", false},
      {"a@x.", false},
      {"\"quoted\"@x", false},
      {"a@[127.0.0.1]", false},
      {"caf\xC3\xA9@x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidMailAddress(c.address), c.valid) << c.address;
  // The explicit length keeps the zero byte inside the string; built from a plain char pointer, it
  // would end after "a".
  EXPECT_FALSE(IsValidMailAddress(std::string("a\0b@x", 5)));
  EXPECT_TRUE(IsValidMailAddress(std::string(64, 'a') + "@x"));
  EXPECT_FALSE(IsValidMailAddress(std::string(65, 'a') + "@x"));
}

// A comma or '<' left bare would read as address syntax, so such names go in quotes, with '"' and
// '\' escaped by a backslash. An apostrophe needs none.
TEST(MailMessageTest, DisplayNamesThatAreNotPlainWordsAreQuoted) {
  CMailMessage message;
  message.m_sFrom = "a@x";
  message.AddRecipient("d@x", "Doe, J.");
  message.AddRecipient("o@x", "O'Brien");
  message.AddRecipient("q@x", "Say \"hi\" \\ bye");
  message.AddRecipient("e@x", "Eve <evil@x>");
  message.ComposeMessage();
  EXPECT_NE(message.m_sHeader.find("To: \"Doe, J.\" <d@x>,O'Brien <o@x>,\"Say \\\"hi\\\" \\\\ bye\" <q@x>,"
                                   "\"Eve <evil@x>\" <e@x>\r\n"),
            std::string::npos)
      << message.m_sHeader;
}

TEST(MailMessageTest, LineEndsAreNormalised) {
  // Only CR followed by LF counts as one line end: "\n\r" is two and leaves an empty line between
  // d and e.
  EXPECT_EQ(NormalizeLineEnds("a\nb\rc\r\nd\n\re"), "a\r\nb\r\nc\r\nd\r\n\r\ne");
  EXPECT_EQ(NormalizeLineEnds("x\n.\ny"), "x\r\n.\r\ny");
}

}  // namespace
