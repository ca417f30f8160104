// The mail jobs through the engine, delivering to a real SMTP server (aiosmtpd on a loopback port):
// sendemail, testemail and a conversion's mailto, the recipient rule, and what the pages show.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/password_scrambler.h"
#include "common/system_utils.h"
#include "common/tests/local_http_server.h"
#include "console/tests/program_runner.h"
#include "common/text_escape.h"
#include "mail/tests/real_smtp_server.h"
#include "webapp/page_text.h"
#include "webapp/tests/engine_runner.h"

namespace {

namespace fs = std::filesystem;
using webapp_test::EngineResponse;
using webapp_test::GetRequest;
using webapp_test::RunEngine;

// Names go into the query as they stand and only values are encoded, so a name must hold no
// reserved characters. Field order is kept, and an empty value still leaves its name:
// job=testemail and an empty subject give "job=testemail&subject=", which differs from leaving
// subject out.
std::string Query(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string query;
  for (const auto& [name, value] : fields) query += (query.empty() ? "" : "&") + name + "=" + UrlEncode(value);
  return query;
}

// One SMTP server serves the whole suite and keeps the messages of earlier tests, so a test never
// reads absolute message numbers: SetUp notes the count in first_ and the helpers below add it.
// The settings and the report copy are made anew for each test; a test that needs another account
// or server calls StoreAccount again, which overwrites the first.
class MailJobsTest : public webapp_test::WorkFolderTest {
 protected:
  static void SetUpTestSuite() { server_ = new RealSmtpServer(RealSmtpServer::Options()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Goes first, as the lines below build on root_ and write settings.
    WorkFolderTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start; TearDown still runs.
    ASSERT_GT(server_->port(), 0);
    reports_ = root_ + "/reports";
    fs::create_directories(reports_);
    // Without the variable the examples are looked for two levels above the current directory.
    // copy_file throws when the source is missing, which fails the test.
    const char* source = std::getenv("TABULON_SOURCE_DIR");
    report_ = reports_ + "/sales_by_region.htm";
    fs::copy_file(std::string(source != nullptr ? source : "../..") + "/examples/sales_by_region.htm", report_);
    // The report locations used below begin with this prefix. A test that reads from a web server
    // has to replace it with that server's address.
    PutString("filepathprefix", "file:" + reports_ + "\r\n");
    StoreAccount("127.0.0.1:" + std::to_string(server_->port()), false);
    PutDword("hidepath", 0);
    // Taken before the test sends anything. If earlier tests left 3 messages, first_ is 3 and
    // Received(1) reads message 4 of the server.
    first_ = server_->MessageCount();
  }
  void TearDown() override {
    // The conversion test sets this variable and may leave through a failed ASSERT before it
    // unsets it. Clearing it here keeps it from reaching the next test in the same process.
    unsetenv("SSL_CERT_FILE");
    WorkFolderTest::TearDown();
  }
  // The user name and password are stored even when auth is false; only reqauthen tells the two
  // kinds of account apart.
  void StoreAccount(const std::string& server, bool auth) {
    PutString("emailaddr", "report@example.com");
    PutString("smtpsvr", server);
    PutDword("reqauthen", auth ? 1 : 0);
    PutString("username", "mailer");
    std::string password = "pa55word";
    // Scrambles in place and gets no length, so it relies on the terminating zero behind data().
    // The string keeps its size, and the scrambled form is what the setting must hold.
    ScramblePassword(password.data());
    PutString("password", password);
  }
  int NewMessages() const { return server_->MessageCount() - first_; }
  RealSmtpServer::Summary Received(int k = 0) const { return server_->Message(first_ + k); }
  std::string Attachment(int k = 0) const { return server_->Attachment(first_ + k, 0); }
  std::string Raw(int k = 0) const { return server_->Raw(first_ + k); }

  static RealSmtpServer* server_;
  std::string reports_;
  std::string report_;
  int first_ = 0;
};

// A static member that is not inline needs this one definition. It stays null until SetUpTestSuite
// and is null again after TearDownTestSuite.
RealSmtpServer* MailJobsTest::server_ = nullptr;

// Runs without logon: when the recipients are missing or malformed, the job answers with a form to
// fill in and sends nothing.
TEST_F(MailJobsTest, SendEmailAsksForRecipients) {
  const std::string location = "file:" + report_;
  for (const std::string& mailto : {std::string("<none>"), std::string(""), std::string("x<y>\"z")}) {
    std::vector<std::pair<std::string, std::string>> fields{{"job", "sendemail"}, {"filepath", location}};
    if (mailto != "<none>") fields.emplace_back("mailto", mailto);
    const EngineResponse response = RunEngine(GetRequest(Query(fields)));
    // No Status line is expected: asking for recipients is an ordinary page, unlike the 400 that
    // answers a recipient outside the rule.
    EXPECT_EQ(response.head, NoScriptPolicyLine() + "Content-Type: text/html") << response.whole;
    const std::string message = mailto.empty() || mailto == "<none>"
                                    ? "Hello, you should input the email address of recipients "
                                    : "Hello, you input an invalid email address x&lt;y&gt;&quot;z: ";
    EXPECT_NE(response.body.find("<p>" + message + "\xA1\xA1</p>\r\n<hr>\r\n"), std::string::npos) << response.body;
    // The form offers again what was typed. Escaping for an attribute matters here because the
    // quote in x<y>"z would otherwise end the value early.
    const std::string field = mailto == "<none>" ? "" : HtmlAttrEscape(mailto);
    EXPECT_NE(response.body.find("name=\"mailto\" size=\"24\" value=\"" + field + "\">\r\n"), std::string::npos);
    // The location travels in a hidden field, so that sending the form again still names the same
    // report.
    EXPECT_NE(response.body.find("<input type=hidden name=\"filepath\" value=\"" + HtmlAttrEscape(location) + "\">"),
              std::string::npos);
  }
  EXPECT_EQ(NewMessages(), 0);
}

// Logged on, so the recipients pass although this test lists no mail domain.
TEST_F(MailJobsTest, SendEmailMailsTheReportFile) {
  const EngineResponse response =
      RunEngine(GetRequest(Query({{"job", "sendemail"}, {"filepath", "file:" + report_},
                                  {"mailto", "Ann <ann@example.com>;bob@example.org"}}),
                           {{"REMOTE_ADDR", "192.0.2.7"}}),
                "", true);
  EXPECT_EQ(response.head, NoScriptPolicyLine() + "Content-Type: text/html");
  // The answer repeats the recipients as typed, display name and semicolon included, with only the
  // markup characters escaped.
  EXPECT_EQ(response.body, "The email has been sent to Ann &lt;ann@example.com&gt;;bob@example.org");
  // Two recipients share one message.
  ASSERT_EQ(NewMessages(), 1);
  const RealSmtpServer::Summary summary = Received();
  EXPECT_EQ(RealSmtpServer::Value(summary, "mailfrom"), "report@example.com");
  // rfind with position 0 looks at the start of the text alone, so this is a test for a prefix;
  // what follows the number sign is left open.
  EXPECT_EQ(RealSmtpServer::Value(summary, "subject").rfind("Oracle report #", 0), 0u);
  const std::string text = RealSmtpServer::Value(summary, "text");
  // The summary shows a line break as the four characters \r\n, hence the doubled backslashes in
  // the expected text.
  EXPECT_NE(text.find("\\r\\nIP:192.0.2.7\\r\\nLocation:file:" + report_ + "\\r\\n\\r\\nTabulon Server"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.rfind("Date: ", 0), 0u) << text;
  EXPECT_EQ(RealSmtpServer::Value(summary, "attachment"), "sales_by_region.htm");
  EXPECT_EQ(Attachment(), console_test::ReadFile(report_));
}

TEST_F(MailJobsTest, SendEmailOfALongReportUrlMasksItsConnectionValues) {
  const std::string page = console_test::ReadFile(report_);
  // Answers every request with the same page, whatever the query. The lambda holds page by
  // reference, so page is declared first and outlives the server.
  LocalHttpServer web([&](const std::string&) { return HttpResponse("200 OK", "text/html", page); });
  PutString("filepathprefix", web.Url("/") + "\r\n");
  // Longer than the 512 bytes the body once had, within the 1023 a file path may have.
  const std::string url = web.Url("/reports/run?server=repsrv&userid=scott/tiger@orcl&desformat=html&x=" +
                                  std::string(900, 'a'));
  const EngineResponse response = RunEngine(
      GetRequest(Query({{"job", "sendemail"}, {"filepath", url}, {"mailto", "ann@example.com"}})), "", true);
  EXPECT_EQ(response.body, "The email has been sent to ann@example.com") << response.whole;
  ASSERT_EQ(NewMessages(), 1);
  // The undecoded message is searched. The Location line found in it below shows that the text is
  // readable there, so the missing password is not merely hidden by an encoding. The values of
  // server and userid are masked, the other parameters stay.
  const std::string raw = Raw();
  EXPECT_EQ(raw.find("tiger"), std::string::npos);
  EXPECT_NE(raw.find("Location:" + web.Url("/reports/run?server=[HIDDEN]&userid=[HIDDEN]&desformat=html&x=aaa")),
            std::string::npos);
  // Measures each line without its CRLF against the 998 characters that the mail standard allows.
  // A line from 0 with its CRLF at 40 counts 40, and the next one starts at 42.
  for (size_t start = 0, end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 998u);
  }
  EXPECT_EQ(Attachment(), page);
}

TEST_F(MailJobsTest, TestEmailJob) {
  // Each entry lacks one field or spoils it, so the expected text shows which check answered. A
  // subject left out is refused here, while one sent empty is accepted further down.
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  } refusals[] = {
      {{{"subject", "s"}, {"mailbody", "b"}}, "Please enter the mailto inbox"},
      {{{"mailto", "nobody"}, {"subject", "s"}, {"mailbody", "b"}}, "Invalid Email Address"},
      {{{"mailto", "t@example.com"}, {"mailbody", "b"}}, "Please enter the subject inbox"},
      {{{"mailto", "t@example.com"}, {"subject", "s"}}, "Please enter the content"},
  };
  for (const auto& c : refusals) {
    auto fields = c.fields;
    // The job goes in front of a copy, as the table itself is const.
    fields.insert(fields.begin(), {"job", "testemail"});
    const EngineResponse response = RunEngine(GetRequest(Query(fields)), "", true);
    EXPECT_NE(response.body.find(c.error), std::string::npos) << response.whole;
  }
  EXPECT_EQ(NewMessages(), 0);

  // An empty subject becomes the test subject; a header line in the subject stays inside it; a bare
  // LF with a dot does not end the data.
  EngineResponse response = RunEngine(
      GetRequest(Query({{"job", "testemail"}, {"mailto", "t@example.com"}, {"subject", ""},
                        {"mailbody", "line one\n.\nafter the dot\n"}})),
      "", true);
  EXPECT_EQ(response.body, "The email has been sent to t@example.com");
  response = RunEngine(GetRequest(Query({{"job", "testemail"}, {"mailto", "t@example.com"},
                                         {"subject", "Hi\r\nBcc: victim@evil.example"}, {"mailbody", "x"}})),
                       "", true);
  EXPECT_EQ(response.body, "The email has been sent to t@example.com");
  // Stops the test before the lines below read messages that never came.
  ASSERT_EQ(NewMessages(), 2);
  EXPECT_EQ(RealSmtpServer::Value(Received(0), "subject"), "Test email account settings");
  // A line with a lone dot ends the data in SMTP, so it has to be doubled on the way and restored
  // by the receiver. It arrives as text, with bare LFs turned into CRLF.
  EXPECT_EQ(RealSmtpServer::Value(Received(0), "text"), "line one\\r\\n.\\r\\nafter the dot");
  // CR and LF each become a blank, which gives the two blanks after "Hi". The next two checks
  // confirm that no header line starts with Bcc and that the envelope names one recipient.
  EXPECT_EQ(RealSmtpServer::Value(Received(1), "subject"), "Hi  Bcc: victim@evil.example");
  EXPECT_EQ(Raw(1).find("\nBcc:"), std::string::npos);
  EXPECT_EQ(RealSmtpServer::Value(Received(1), "rcpt"), "t@example.com");

  // No account: the account's error text alone.
  PutString("emailaddr", "");
  response = RunEngine(GetRequest(Query({{"job", "testemail"}, {"mailto", "t@example.com"}, {"subject", "s"},
                                         {"mailbody", "b"}})),
                       "", true);
  EXPECT_EQ(response.whole, NoScriptPolicyLine() + "Content-Type: text/html\r\n\r\nEmail Address not found");
}

TEST_F(MailJobsTest, AFailedSendShowsTheAccountButNeverThePassword) {
  // A port where nothing listens makes the connection itself fail, before any logon.
  const std::string server = "127.0.0.1:" + std::to_string(ClosedPort());
  const std::string query =
      Query({{"job", "testemail"}, {"mailto", "t@example.com"}, {"subject", "s"}, {"mailbody", "b"}});
  StoreAccount(server, true);
  EngineResponse response = RunEngine(GetRequest(query), "", true);
  // The whole body is compared, so any further account value shown on the page would fail the
  // test.
  EXPECT_EQ(response.body, "Error Message: \r\nUnable to connect to server " + server +
                               "<p><hr>Account Settings:</p><p>SMTP Server: " + server +
                               "</p><p>Is require server authentication: yes</p><p>User Name: mailer</p>");
  EXPECT_EQ(response.whole.find("pa55word"), std::string::npos);
  StoreAccount(server, false);
  response = RunEngine(GetRequest(query), "", true);
  const std::string end = "<p>Is require server authentication: no</p>";
  // Without authentication the page ends at this line: the user name is still stored but no longer
  // shown.
  EXPECT_EQ(response.body.substr(response.body.size() - end.size()), end);
}

TEST_F(MailJobsTest, AConversionMailsItsWorkbookAndAnswersWithIt) {
  const std::string query = Query({{"filepath", "file:" + report_}, {"fileformat", "xml"}, {"disposition", "attachment"},
                                   {"mailto", "ann@example.com"}, {"mailsubj", "Sales \xE2\x80\x94 Q1"}});
  // To the plain server of the suite, then to one that offers STARTTLS and requires AUTH LOGIN.
  std::string cert;
  std::string key;
  ASSERT_TRUE(MakeTestCertificate(root_, cert, key));
  RealSmtpServer::Options secure;
  secure.certFile = cert;
  secure.keyFile = key;
  secure.user = "mailer";
  secure.password = "pa55word";
  secure.requireAuth = true;
  RealSmtpServer tlsServer(secure);
  ASSERT_GT(tlsServer.port(), 0);
  // OpenSSL reads its default trusted certificates from this file, so the test's own certificate
  // can be verified.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  for (const RealSmtpServer* server : {server_, &tlsServer}) {
    const bool tls = server == &tlsServer;
    StoreAccount("127.0.0.1:" + std::to_string(server->port()), tls);
    // The TLS server is new and counts from 0; the suite's server may already hold messages of
    // earlier tests.
    const int first = tls ? 0 : first_;
    const EngineResponse response = RunEngine(GetRequest(query), "", true);
    EXPECT_EQ(response.head.rfind("Content-type:application/vnd.ms-excel\nContent-disposition:attachment;", 0), 0u)
        << response.whole.substr(0, 500);
    ASSERT_EQ(server->MessageCount(), first + 1);
    const RealSmtpServer::Summary summary = server->Message(first);
    EXPECT_EQ(RealSmtpServer::Value(summary, "tls"), tls ? "yes" : "no");
    // The summary gives "-" when the client did not log on.
    EXPECT_EQ(RealSmtpServer::Value(summary, "auth"), tls ? "mailer" : "-");
    EXPECT_EQ(RealSmtpServer::Value(summary, "subject"), "Sales \\u2014 Q1");
    const std::string name = RealSmtpServer::Value(summary, "attachment");
    EXPECT_EQ(name.substr(name.size() - 4), ".xls") << name;
    EXPECT_EQ(server->Attachment(first, 0), response.body);  // the mailed workbook decodes to the bytes answered
    EXPECT_NE(RealSmtpServer::Value(summary, "text").find("Tabulon Server"), std::string::npos);
    // Unlike the sendemail job, a conversion does not name the report's location in its mail.
    EXPECT_EQ(RealSmtpServer::Value(summary, "text").find("Location:"), std::string::npos);
    // Nothing of the request stays in the work directory.
    for (const auto& entry : fs::directory_iterator(work_)) EXPECT_EQ(entry.path().filename(), "log.txt");
  }
  unsetenv("SSL_CERT_FILE");

  // A mailto without '@' mails nothing and answers as usual.
  StoreAccount("127.0.0.1:" + std::to_string(server_->port()), false);
  const EngineResponse plain = RunEngine(
      GetRequest(Query({{"filepath", "file:" + report_}, {"fileformat", "xml"}, {"mailto", "nobody"}})), "", true);
  EXPECT_EQ(plain.head.rfind("Content-type:application/vnd.ms-excel", 0), 0u);
  // The one message is from the first pass of the loop; the request to "nobody" added none.
  EXPECT_EQ(NewMessages(), 1);
}

// The console's pages post UTF-8: a non-ASCII SMTP password logs on as UTF-8 (and one stored from the
// older windows-1252 pages is sent as the UTF-8 of what was typed), and Japanese test-mail text
// arrives as text, not as character references.
TEST_F(MailJobsTest, NonAsciiPasswordAndTextGoAsUtf8) {
  const std::string password = "P\xC3\xA4ssw\xC3\xB6rd";  // Pässwörd
  RealSmtpServer::Options options;
  options.user = "mailer";
  options.password = password;
  // Goes together with smtpclearauth below: the server's option and the client's setting are both
  // switched on for this logon.
  options.clearAuth = true;
  options.requireAuth = true;
  RealSmtpServer server(options);
  ASSERT_GT(server.port(), 0);
  StoreAccount("127.0.0.1:" + std::to_string(server.port()), true);
  PutDword("smtpclearauth", 1);
  const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 日本語
  // The second form holds ä and ö as the single bytes E4 and F6, which is not valid UTF-8. Both
  // forms must log on to a server that knows only the UTF-8 password.
  for (const std::string& stored : {password, std::string("P\xE4ssw\xF6rd")}) {
    std::string scrambled = stored;
    ScramblePassword(scrambled.data());
    // Replaces the password that StoreAccount wrote above.
    PutString("password", scrambled);
    const EngineResponse response = RunEngine(
        GetRequest(Query({{"job", "testemail"}, {"mailto", "t@example.com"}, {"subject", japanese}, {"mailbody", japanese}})),
        "", true);
    EXPECT_EQ(response.body, "The email has been sent to t@example.com") << response.body;
  }
  // This server belongs to the test alone, so its messages count from 0 and NewMessages does not
  // apply.
  ASSERT_EQ(server.MessageCount(), 2);
  for (int k = 0; k < 2; ++k) {
    const RealSmtpServer::Summary summary = server.Message(k);
    EXPECT_EQ(RealSmtpServer::Value(summary, "auth"), "mailer");
    EXPECT_EQ(RealSmtpServer::Value(summary, "charset"), "utf-8");
    EXPECT_EQ(RealSmtpServer::Value(summary, "subject"), "\\u65e5\\u672c\\u8a9e");
    EXPECT_EQ(RealSmtpServer::Value(summary, "body").rfind("\\u65e5\\u672c\\u8a9e", 0), 0u)
        << RealSmtpServer::Value(summary, "body");
  }
}

TEST_F(MailJobsTest, RecipientsOutsideTheRuleAreRefused) {
  PutString("mailtodomains", " Example.com , partner.example ");
  std::string eleven;
  // All eleven addresses are in a listed domain, so only their number can be the reason for the
  // refusal.
  for (int i = 0; i < 11; ++i) eleven += (i > 0 ? ";" : "") + std::string("u") + std::to_string(i) + "@example.com";
  const std::string file = "file:" + report_;
  // The rule holds for all three ways to send mail. A listed domain does not cover its subdomains,
  // and an address placed after a line break is either checked like the others or makes the whole
  // list invalid.
  const struct {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
  } cases[] = {
      {{{"job", "testemail"}, {"mailto", "a@example.com\r\nRCPT TO:<c@evil.example>"}}, "Mail to evil.example is not allowed"},
      {{{"job", "testemail"}, {"mailto", "a@example.com\r\nRCPT TO: c@evil.example"}}, "Invalid Email Address"},
      {{{"job", "testemail"}, {"mailto", eleven}}, "Too many recipients"},
      {{{"job", "testemail"}, {"mailto", "x@evil.example"}}, "Mail to evil.example is not allowed"},
      {{{"job", "testemail"}, {"mailto", "x@sub.example.com"}}, "Mail to sub.example.com is not allowed"},
      {{{"job", "sendemail"}, {"filepath", file}, {"mailto", "x@evil.example"}}, "Mail to evil.example is not allowed"},
      {{{"filepath", file}, {"fileformat", "xml"}, {"mailto", "x@evil.example"}}, "Mail to evil.example is not allowed"},
  };
  for (const auto& c : cases) {
    auto fields = c.fields;
    // Added to every case, so that no testemail request is refused for a missing subject or
    // content instead of its recipient.
    fields.emplace_back("subject", "s");
    fields.emplace_back("mailbody", "b");
    const EngineResponse response = RunEngine(GetRequest(Query(fields)));  // not logged on
    EXPECT_EQ(response.head, "Status: 400 Bad Request\n" + NoScriptPolicyLine() + "Content-Type: text/html")
        << fields[1].second;
    EXPECT_NE(response.body.find(HtmlEscape(c.error)), std::string::npos) << response.body;
  }
  EXPECT_EQ(NewMessages(), 0);
  // Listed domains may be mailed without logon.
  const EngineResponse allowed = RunEngine(GetRequest(
      Query({{"job", "testemail"}, {"mailto", "a@EXAMPLE.com;b@partner.example"}, {"subject", "s"}, {"mailbody", "b"}})));
  // Domains compare without regard to case, but the answer shows the addresses as typed.
  EXPECT_EQ(allowed.body, "The email has been sent to a@EXAMPLE.com;b@partner.example");
  EXPECT_EQ(NewMessages(), 1);
  // With no domain listed, nobody may be mailed without logon.
  PutString("mailtodomains", "");
  const EngineResponse none = RunEngine(
      GetRequest(Query({{"job", "testemail"}, {"mailto", "a@example.com"}, {"subject", "s"}, {"mailbody", "b"}})));
  EXPECT_NE(none.body.find("Mail to example.com is not allowed"), std::string::npos);
  // Still the one message from the allowed request above.
  EXPECT_EQ(NewMessages(), 1);
}

}  // namespace
