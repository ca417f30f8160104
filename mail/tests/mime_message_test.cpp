/*
 * Checks the multipart body that CMIMEMessage composes and the text functions beneath it: line
 * wrapping, quoted-printable and attachment names. A message takes its parts from m_sBody and
 * AddPart; ComposeMessage then writes the text part first and the attachments after it, with a
 * boundary line before each part and a closing one at the end. Expected attachment text is built
 * with CBase64 itself, so these tests fix the division into lines, not the encoding.
 */
#include "mail/mime_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"

namespace {

class MimeMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-mime-XXXXXX";
    // mkdtemp replaces the X's in place, so dir is a writable array and holds the real name only
    // afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string MakeFile(const std::string& name, size_t size) {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    // The bytes start 3, 10, 17 and repeat only after 256, so neighbouring 54-byte blocks differ
    // and a skipped or repeated block would show. CR and LF occur among them, hence the binary
    // mode.
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + 3) & 0xFF));
    return path;
  }
  static std::string Encoded(const std::string& path, size_t from, size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    CBase64 base64;
    return base64.Encode(&text, bytes.data() + from, static_cast<int>(count));
  }
  std::string dir_;
};

// The two leading dashes belong to the delimiter lines; the boundary parameter in the header goes
// without them, and the closing line adds two more dashes.
const char kBoundary[] = "--ZQ_MAIL_PaRt_BoUnDaRy_05151998";

TEST_F(MimeMessageTest, TextAndAttachmentBodyByteForByte) {
  const std::string path = MakeFile("sales.xls", 108);
  CMIMEMessage message;
  message.m_sFrom = "a@x";
  message.AddRecipient("b@y");
  // The blanks before Hello and the extra line ends after World are trimmed; one CRLF then ends
  // the part.
  message.m_sBody = "  Hello\r\nWorld\r\n\r\n";
  message.AddPart(path, CMIMEMessage::APPLICATION_OCTETSTREAM);
  message.ComposeMessage();
  EXPECT_NE(message.m_sHeader.find("X-Mailer: Tabulon\r\nMIME-Version: 1.0\r\n"
                                   "Content-Type: multipart/mixed; boundary=ZQ_MAIL_PaRt_BoUnDaRy_05151998\r\n\r\n"),
            std::string::npos)
      << message.m_sHeader;
  // The 108 bytes fill two blocks of 54, or 72 characters each. A file that is a whole number of
  // blocks is followed by an empty one, which still writes its line end.
  const std::string expected = std::string("This is a multi-part message in MIME format.\r\n\r\n") + kBoundary +
                               "\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Transfer-Encoding: 7Bit\r\n\r\n"
                               "Hello\r\nWorld\r\n" +
                               kBoundary +
                               "\r\n"
                               "Content-Type: application/octet-stream; file=sales.xls\r\n"
                               "Content-Transfer-Encoding: base64\r\n"
                               "Content-Disposition: attachment; filename=sales.xls\r\n\r\n" +
                               Encoded(path, 0, 54) + "\r\n" + Encoded(path, 54, 54) +
                               "\r\n"
                               "\r\n"  // the third, empty block
                               "\r\n"  // the final line end
                               + kBoundary + "--\r\n";
  EXPECT_EQ(message.m_sBody, expected);
  EXPECT_EQ(Encoded(path, 0, 54).size(), 72u);
}

TEST_F(MimeMessageTest, AttachmentLinesAndParts) {
  {
    // No body: the attachment is the first part; a 10-byte file is one 16-character line.
    const std::string path = MakeFile("r.bin", 10);
    CMIMEMessage message;
    message.AddPart(path, CMIMEMessage::APPLICATION_OCTETSTREAM);
    message.ComposeMessage();
    const std::string start = std::string("This is a multi-part message in MIME format.\r\n\r\n") + kBoundary +
                              "\r\nContent-Type: application/octet-stream; file=r.bin\r\n";
    EXPECT_EQ(message.m_sBody.rfind(start, 0), 0u) << message.m_sBody;
    EXPECT_NE(message.m_sBody.find("\r\n\r\n" + Encoded(path, 0, 10) + "\r\n\r\n" + kBoundary + "--\r\n"),
              std::string::npos);
    EXPECT_EQ(Encoded(path, 0, 10).size(), 16u);
  }
  {
    // A text part added after an attachment still comes first; a missing file leaves an empty part.
    CMIMEMessage message;
    message.AddPart(dir_ + "/missing.xls", CMIMEMessage::APPLICATION_OCTETSTREAM);
    message.AddPart("  note  ", CMIMEMessage::TEXT_PLAIN);
    message.AddPart("ignored", 9);  // no agent handles type 9
    message.ComposeMessage();
    // The missing file leaves two boundary lines in a row, without part headers. The unhandled
    // type adds no boundary at all.
    EXPECT_EQ(message.m_sBody, std::string("This is a multi-part message in MIME format.\r\n\r\n") + kBoundary +
                                   "\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7Bit\r\n\r\nnote\r\n" +
                                   kBoundary + "\r\n" + kBoundary + "--\r\n");
  }
}

TEST_F(MimeMessageTest, LargeAttachmentMatchesBlockByBlockEncoding) {
  // Read in large blocks, the lines are still those of 54-byte reads: 54 * 1024 * 2 + 5 bytes.
  const size_t size = 54 * 1024 * 2 + 5;
  const std::string path = MakeFile("big.bin", size);
  CMIMEMessage message;
  message.AddPart(path, CMIMEMessage::APPLICATION_OCTETSTREAM);
  message.ComposeMessage();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CBase64 base64;
  std::string line;
  // Begins with the end of the attachment's own header, so the comparison also catches anything
  // written ahead of the first data line.
  std::string lines = "\r\n\r\n";
  for (size_t at = 0; at + 54 <= size; at += 54) lines += base64.Encode(&line, bytes.data() + at, 54) + "\r\n";
  // The last 5 bytes make a short line of 8 characters, so no empty block follows as with a file
  // of exactly 108 bytes.
  lines += base64.Encode(&line, bytes.data() + size - 5, 5) + "\r\n\r\n" + kBoundary + "--\r\n";
  ASSERT_GT(message.m_sBody.size(), lines.size());
  EXPECT_TRUE(message.m_sBody.compare(message.m_sBody.size() - lines.size(), lines.size(), lines) == 0);
}

// Blanks and semicolons would break the parameter, so such names are quoted. CR and LF are
// dropped, and each byte outside ASCII becomes one '_', which gives two for C3 A9. The stem and
// the extension are cut separately, at 255 and 254 characters.
TEST_F(MimeMessageTest, AttachmentNamesAreQuotedWhenTheyMustBe) {
  EXPECT_EQ(AttachmentFileName("/srv/work/rep1a2b.tmpqzx1234.xls"), "rep1a2b.tmpqzx1234.xls");
  EXPECT_EQ(AttachmentFileName("C:\\reports\\r.htm"), "r.htm");
  EXPECT_EQ(AttachmentFileName("/srv/my report;x.htm"), "\"my report;x.htm\"");
  EXPECT_EQ(AttachmentFileName("/srv/x\\a\"b.htm"), "\"a\\\"b.htm\"");  // '\' ends a folder too
  EXPECT_EQ(AttachmentFileName("/srv/a\r\nb.htm"), "ab.htm");
  EXPECT_EQ(AttachmentFileName("/srv/caf\xC3\xA9.htm"), "caf__.htm");
  EXPECT_EQ(AttachmentFileName("/srv/" + std::string(300, 'n') + "." + std::string(300, 'e')),
            std::string(255, 'n') + "." + std::string(254, 'e'));
}

TEST(CTextPlainTest, WrapLines) {
  CTextPlain agent(0, 76);
  // Short lines pass unchanged; a long line without a blank is not broken.
  EXPECT_EQ(agent.WrapLines("one\r\ntwo three\r\n"), "one\r\ntwo three\r\n");
  const std::string solid(200, 'x');
  EXPECT_EQ(agent.WrapLines(solid), solid);
  // The break goes at the last blank, trimming white space on both sides.
  const std::string text = std::string(70, 'a') + "   " + std::string(10, 'b');
  EXPECT_EQ(agent.WrapLines(text), std::string(70, 'a') + "\r\n" + std::string(10, 'b'));
  // The count restarts at the character where the excess was found: the characters moved down before
  // it are not counted, so the next break comes that much later.
  std::string words;
  for (int i = 0; i < 100; ++i) words += "word ";
  const std::string wrapped = agent.WrapLines(words);
  size_t start = 0;
  size_t lines = 0;
  while (start < wrapped.size()) {
    size_t end = wrapped.find("\r\n", start);
    if (end == std::string::npos) end = wrapped.size();
    // A broken line can carry up to the four letters of a moved word that were not counted, hence
    // 80.
    EXPECT_LE(end - start, 76u + 4u);
    EXPECT_NE(wrapped[start], ' ');
    if (end < wrapped.size()) {
      EXPECT_NE(wrapped[end - 1], ' ');
    }
    ++lines;
    start = end + 2;
  }
  EXPECT_GE(lines, 6u);
}

TEST(CTextPlainTest, EightBitTextIsQuotedPrintableWithItsCharset) {
  const struct {
    std::string body;
    std::string header;
    std::string text;
  } cases[] = {
      {"Plain body", "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7Bit\r\n\r\n", "Plain body"},
      {"\xC3\x9Cmlaut body",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
       "=C3=9Cmlaut body"},
      {"\xDCmlaut \x80",
       "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
       "=DCmlaut =80"},
  };
  for (const auto& c : cases) {
    CMIMEMessage message;
    message.m_sBody = c.body;
    message.ComposeMessage();
    // The pattern runs from the end of the opening boundary to the start of the next, so nothing
    // else can stand in the part.
    EXPECT_NE(message.m_sBody.find("_05151998\r\n" + c.header + c.text + "\r\n--ZQ"), std::string::npos)
        << message.m_sBody;
  }
}

// An encoded line has at most 76 characters, the soft break '=' included: 80 letters split into 75
// and 5. After 74 letters only one place is left besides that '=', so =C3 moves down whole, and
// =9C follows it.
TEST(CTextPlainTest, QuotedPrintable) {
  const std::string a74(74, 'a');
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"a=b \xC3\xA9", "a=3Db =C3=A9"},
      {"x \r\ny\t\r\n z", "x=20\r\ny=09\r\n z"},  // blanks that end a line are encoded
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {a74 + "\xC3\x9C", a74 + "=\r\n=C3=9C"},  // an escape is never split
      {"caf\xC3\xA9\r\n.", "caf=C3=A9\r\n."},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.text), c.encoded) << c.text;
}

// Four threads compose 200 messages at once through the shared manager. The count must still be
// two, so agents are registered once and not per message.
TEST(CMIMETypeManagerTest, TwoAgentsHoweverManyMessages) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        CMIMEMessage message;
        message.m_sBody = "x";
        message.ComposeMessage();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  CMIMEMessage::CMIMETypeManager& manager = CMIMEMessage::CMIMETypeManager::Instance();
  EXPECT_EQ(manager.GetAgentCount(), 2);
  ASSERT_NE(manager.FindAgent(0), nullptr);
  EXPECT_EQ(manager.FindAgent(0)->GetTypeString(), "text/plain");
  EXPECT_EQ(manager.FindAgent(1)->GetTypeString(), "application/octet-stream");
  EXPECT_EQ(manager.FindAgent(2), nullptr);
}

}  // namespace
