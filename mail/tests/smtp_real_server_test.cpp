// End-to-end delivery to a real SMTP server (aiosmtpd on a loopback port): the message it receives is
// parsed by Python's email package, and every attachment must decode to the bytes of its file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "mail/mime_message.h"
#include "mail/smtp_client.h"
#include "mail/tests/real_smtp_server.h"

namespace {

// The directory, certificates and attachment files are static, so they are made once and shared by
// the tests; no test changes them. What varies, the server, its options and SSL_CERT_FILE, is set
// up inside each test.
class RealSmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tabulon-smtp-cert-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(MakeTestCertificate(dir_, cert_, key_));
    ASSERT_TRUE(MakeTestCertificate(dir_, otherCert_, otherKey_, "other", "DNS:mail.example.com"));
    // Attachments: every byte value, sizes around the 54-byte line, and an empty file.
    std::string all;
    // 131 is odd, so 256 consecutive values of i give 256 different bytes; i / 256 then shifts the
    // next block by one. For example i = 0, 1, 2 give 0, 131, 6, and i = 256 gives 1 where a plain
    // repeat would give 0.
    for (int i = 0; i < 100000; ++i) all += static_cast<char>((i * 131 + i / 256) & 0xFF);
    // In base64, 54 bytes fill exactly one 72-character line, and 55 leave a single byte for a
    // padded second line. The order here matters: a file's index is also its attachment number in
    // the delivery test.
    files_ = {Write("workbook.xls", all), Write("line.bin", all.substr(0, 54)), Write("short.bin", all.substr(0, 55)),
              Write("empty.bin", "")};
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed clean-up from throwing out of the suite's tear-down.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // This runs after an ASSERT has cut a test short as well, so a certificate trusted by one test
  // is not still trusted in the next.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  static std::pair<std::string, std::string> Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file, so it is complete before its path is returned. Binary mode keeps the bytes as
    // given.
    std::ofstream(path, std::ios::binary) << bytes;
    return {path, bytes};
  }
  static CMIMEMessage Message(bool attach) {
    CMIMEMessage message;
    message.m_sFrom = "report@example.com";
    // The dash is three bytes of UTF-8, so the subject cannot travel as plain ASCII and has to be
    // encoded in the header.
    message.m_sSubject = "Report output \xE2\x80\x94 March";
    // A line holding a lone dot ends the data phase of SMTP. It arrives as text, with the line
    // after it, only if the client doubles the dot when sending.
    message.m_sBody = "Hello\n.\nsecond line";
    message.AddRecipientList("Ann <ann@example.com>;bob@example.org");
    message.AddRecipient("carol@example.net", "", CMailMessage::BCC);
    if (attach) {
      for (const auto& file : files_) message.AddPart(file.first, CMIMEMessage::APPLICATION_OCTETSTREAM);
    }
    return message;
  }
  // Sends Message() through `server`; returns the client's error text ("" on success).
  static std::string Send(const RealSmtpServer& server, const std::string& host, bool auth, const std::string& password,
                          bool clearAuth, bool attach = true) {
    CSMTP client(host, static_cast<unsigned>(server.port()));
    client.SetAllowClearAuth(clearAuth);
    if (!client.Connect("user", password, auth)) return client.GetLastErrorText();
    CMIMEMessage message = Message(attach);
    if (!client.SendMail(message)) return client.GetLastErrorText();
    // A failed Disconnect is reported as well, so "" means that connecting, sending and closing
    // all succeeded.
    return client.Disconnect() ? "" : client.GetLastErrorText();
  }

  static std::string dir_;
  static std::string cert_;
  static std::string key_;
  static std::string otherCert_;  // trusted, but for another name
  static std::string otherKey_;
  static std::vector<std::pair<std::string, std::string>> files_;
};

std::string RealSmtpTest::dir_;
std::string RealSmtpTest::cert_;
std::string RealSmtpTest::key_;
std::string RealSmtpTest::otherCert_;
std::string RealSmtpTest::otherKey_;
std::vector<std::pair<std::string, std::string>> RealSmtpTest::files_;

TEST_F(RealSmtpTest, DeliversWithAndWithoutStartTlsAndAuth) {
  const struct {
    const char* name;
    bool tls;
    bool serverAuth;
    bool serverClearAuth;
    bool clientAuth;
    bool clientClearAuth;
    const char* host;
    const char* tlsSeen;
    const char* userSeen;
  } cases[] = {
      {"plain", false, false, false, false, false, "127.0.0.1", "no", "-"},
      {"starttls", true, false, false, false, false, "127.0.0.1", "yes", "-"},
      {"starttls+auth", true, true, false, true, false, "localhost", "yes", "user"},
      {"clear auth allowed", false, true, true, true, true, "127.0.0.1", "no", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealSmtpServer::Options options;
    // The comma operator puts both assignments under the one if; without TLS both options keep
    // their defaults.
    if (c.tls) options.certFile = cert_, options.keyFile = key_;
    if (c.serverAuth) options.user = "user", options.password = "s3cret";
    options.clearAuth = c.serverClearAuth;
    options.requireAuth = c.serverAuth;
    RealSmtpServer server(options);
    ASSERT_GT(server.port(), 0);
    // This has to precede Send, as the client verifies the certificate while connecting.
    if (c.tls) setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    // A failed send ends the test here, since there would be no message for the checks below to
    // read.
    ASSERT_EQ(Send(server, c.host, c.clientAuth, "s3cret", c.clientClearAuth), "");
    // The server is new for each row, so its message is always number 0.
    const RealSmtpServer::Summary summary = server.Message(0);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(RealSmtpServer::Value(summary, "mailfrom"), "report@example.com");
    // The key "rcpt" occurs once per recipient, so the values are gathered in a loop. They come
    // from the envelope, which is why the Bcc address is expected here although it must be missing
    // from the raw message.
    std::vector<std::string> rcpts;
    for (const auto& [key, value] : summary) {
      if (key == "rcpt") rcpts.push_back(value);
    }
    EXPECT_EQ(rcpts, (std::vector<std::string>{"ann@example.com", "bob@example.org", "carol@example.net"}));
    // The summary escapes characters outside ASCII and line ends, so the expected strings hold a
    // literal backslash followed by u2014 or by r and n.
    EXPECT_EQ(RealSmtpServer::Value(summary, "subject"), "Report output \\u2014 March");
    EXPECT_EQ(RealSmtpServer::Value(summary, "text"), "Hello\\r\\n.\\r\\nsecond line");
    EXPECT_EQ(RealSmtpServer::Value(summary, "tls"), c.tlsSeen);
    EXPECT_EQ(RealSmtpServer::Value(summary, "auth"), c.userSeen);
    for (size_t k = 0; k < files_.size(); ++k) {
      EXPECT_EQ(server.Attachment(0, static_cast<int>(k)), files_[k].second) << files_[k].first;
    }
    EXPECT_EQ(server.Raw(0).find("carol@"), std::string::npos);  // Bcc stays out of the message
  }
}

TEST_F(RealSmtpTest, RefusalsSendNothing) {
  RealSmtpServer::Options tlsAuth;
  tlsAuth.certFile = cert_;
  tlsAuth.keyFile = key_;
  tlsAuth.user = "user";
  tlsAuth.password = "s3cret";
  tlsAuth.requireAuth = true;
  {
    // The certificate is not trusted: the attempt ends, with no fall-back to the clear connection.
    RealSmtpServer server(tlsAuth);
    ASSERT_GT(server.port(), 0);
    unsetenv("SSL_CERT_FILE");
    // Clear authentication is allowed in this call on purpose: even then the client must stop at
    // the failed TLS start and not send the password over the open connection.
    const std::string error = Send(server, "127.0.0.1", true, "s3cret", true);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // port is read from the server because it differs from run to run.
    EXPECT_EQ(error.rfind("Unable to start TLS with server 127.0.0.1:" + std::to_string(server.port()), 0), 0u)
        << error;
    EXPECT_NE(error.find("certificate verification failed"), std::string::npos) << error;
    // A wrong password.
    setenv("SSL_CERT_FILE", cert_.c_str(), 1);
    EXPECT_EQ(Send(server, "127.0.0.1", true, "wrong", false).rfind("535:Authentication failed, More Information: 535", 0),
              0u);
    // Without authentication the server refuses the sender.
    EXPECT_EQ(Send(server, "127.0.0.1", false, "", false).rfind("530:SMTP server error, More Information: 530", 0), 0u);
    // The count covers all three attempts above, as they share this server.
    EXPECT_EQ(server.MessageCount(), 0);
  }
  {
    // A trusted certificate issued for another name.
    RealSmtpServer::Options other = tlsAuth;
    other.certFile = otherCert_;
    other.keyFile = otherKey_;
    RealSmtpServer server(other);
    ASSERT_GT(server.port(), 0);
    setenv("SSL_CERT_FILE", otherCert_.c_str(), 1);
    EXPECT_NE(Send(server, "127.0.0.1", true, "s3cret", true).find("certificate verification failed"),
              std::string::npos);
    EXPECT_EQ(server.MessageCount(), 0);
  }
  {
    // The server offers AUTH only in the clear, and the settings do not allow that.
    RealSmtpServer::Options clear;
    clear.user = "user";
    clear.password = "s3cret";
    clear.clearAuth = true;
    RealSmtpServer server(clear);
    ASSERT_GT(server.port(), 0);
    // The server has no certificate and so no TLS to offer. The client must refuse by itself, with
    // an error that names the setting to change.
    EXPECT_NE(Send(server, "127.0.0.1", true, "s3cret", false).find("smtpclearauth"), std::string::npos);
    EXPECT_EQ(server.MessageCount(), 0);
  }
}

// What a mail reader (Python's email package, policy default) makes of a message: the text decoded in
// its charset, the Date header's instant whatever the local time zone, and exactly the recipients the
// message went to in the To header.
TEST_F(RealSmtpTest, AMailReaderReadsTheTextTheDateAndTheRecipients) {
  // The extra parentheses make this a variable; without them the line would declare a function.
  RealSmtpServer server((RealSmtpServer::Options()));
  ASSERT_GT(server.port(), 0);
  // The number of messages accepted so far, and so the index of the next one. All three tables
  // below use the same server, so it may advance only after a successful send.
  int received = 0;
  // Sends `message`; "" or the client's error text.
  auto send = [&](CMIMEMessage& message) {
    CSMTP client("127.0.0.1", static_cast<unsigned>(server.port()));
    if (!client.Connect()) return client.GetLastErrorText();
    message.m_sFrom = "report@example.com";
    // The error is read before Disconnect, so the result tells of SendMail alone.
    const std::string error = client.SendMail(message) ? "" : client.GetLastErrorText();
    client.Disconnect();
    return error;
  };
  auto values = [](const RealSmtpServer::Summary& summary, const std::string& key) {
    std::vector<std::string> found;
    for (const auto& [k, v] : summary) {
      if (k == key) found.push_back(v);
    }
    return found;
  };

  // The three bodies are pure ASCII, valid UTF-8, and bytes that are not UTF-8: 0xDC followed by
  // "m" is no valid sequence, so windows-1252 is expected, where 0x80 is the euro sign. The second
  // body also has an equals sign and a space before the line break, both of which quoted-printable
  // must escape to keep.
  const struct {
    std::string body;
    std::string charset;
    std::string encoding;
    std::string decoded;  // as the summary escapes it
  } texts[] = {
      {"Plain body\nline two", "-", "7Bit", "Plain body\\r\\nline two"},
      {"\xC3\x9Cmlaut body = x \nline two", "utf-8", "quoted-printable", "\\xdcmlaut body = x \\r\\nline two"},
      {"\xDCmlaut \x80 body", "windows-1252", "quoted-printable", "\\xdcmlaut \\u20ac body"},
  };
  for (const auto& c : texts) {
    CMIMEMessage message;
    message.AddRecipient("ann@example.com");
    message.m_sBody = c.body;
    ASSERT_EQ(send(message), "");
    const RealSmtpServer::Summary summary = server.Message(received++);
    EXPECT_EQ(RealSmtpServer::Value(summary, "charset"), c.charset) << c.body;
    EXPECT_EQ(RealSmtpServer::Value(summary, "cte"), c.encoding) << c.body;
    EXPECT_EQ(RealSmtpServer::Value(summary, "body"), c.decoded) << c.body;
  }

  // 2024-03-05 14:07:09 UTC in zones east and west of Greenwich, and one a half hour off.
  constexpr int64_t kInstant = 1709647629;
  const char* savedTz = getenv("TZ");
  // setenv may invalidate the pointer from getenv, so the value is copied. The pointer is later
  // only compared with null, to tell an unset TZ from an empty one.
  const std::string saved = savedTz != nullptr ? savedTz : "";
  // POSIX TZ strings count hours west of Greenwich as positive, so "JST-9" is nine hours east:
  // 14:07:09 UTC becomes 23:07:09 +0900.
  const struct {
    const char* tz;
    const char* dateLine;
  } zones[] = {
      {"JST-9", "Date: Tue, 05 Mar 2024 23:07:09 +0900\r\n"},
      {"EST5", "Date: Tue, 05 Mar 2024 09:07:09 -0500\r\n"},
      {"IST-5:30", "Date: Tue, 05 Mar 2024 19:37:09 +0530\r\n"},
  };
  for (const auto& zone : zones) {
    setenv("TZ", zone.tz, 1);
    // The C library takes up a changed TZ here; localtime_r, for one, need not look at the
    // variable again by itself.
    tzset();
    CMIMEMessage message;
    message.SetClock([] { return kInstant; });
    message.AddRecipient("ann@example.com");
    message.m_sBody = "x";
    ASSERT_EQ(send(message), "");
    const int n = received++;
    // The parsed date is in seconds since the epoch and must be equal in all zones; the raw line
    // then shows that the local time and offset were written.
    EXPECT_EQ(RealSmtpServer::Value(server.Message(n), "date"), std::to_string(kInstant)) << zone.tz;
    EXPECT_NE(server.Raw(n).find(zone.dateLine), std::string::npos) << zone.tz;
  }
  if (savedTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  const struct {
    std::string mailto;
    std::vector<std::string> rcpts;
    std::vector<std::string> to;  // display name TAB address, as the reader parses the header
    std::string refusal;
  } lists[] = {
      {"eve@evil.test, Ann <ann@example.com>", {"ann@example.com"}, {"eve@evil.test, Ann\tann@example.com"}, ""},
      {" a@example.com ; J. R. Doe <j@example.com> ;", {"a@example.com", "j@example.com"},
       {"\ta@example.com", "J. R. Doe\tj@example.com"}, ""},
      {"\"Q\" O'Brien <q@example.com>;;b@example.com", {"q@example.com", "b@example.com"},
       {"\"Q\" O'Brien\tq@example.com", "\tb@example.com"}, ""},
      {"eve%evil.test@example.com", {}, {}, "Invalid Email Address: eve%evil.test@example.com"},
      {"Ann <evil.test!eve@example.com>", {}, {}, "Invalid Email Address: evil.test!eve@example.com"},
  };
  for (const auto& c : lists) {
    CMIMEMessage message;
    message.AddRecipientList(c.mailto);
    message.m_sBody = "x";
    EXPECT_EQ(send(message), c.refusal) << c.mailto;
    // A refused message never reached the server, so the index must not advance.
    if (!c.refusal.empty()) continue;
    const RealSmtpServer::Summary summary = server.Message(received++);
    EXPECT_EQ(values(summary, "rcpt"), c.rcpts) << c.mailto;
    EXPECT_EQ(values(summary, "to"), c.to) << c.mailto;
  }
  EXPECT_EQ(server.MessageCount(), received);  // nothing of a refused list was sent
}

}  // namespace
