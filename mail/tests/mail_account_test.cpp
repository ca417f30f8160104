/*
 * Checks the mail settings from parsing to delivery. The domain list and recipient rules are
 * called directly; the account tests store settings through the fixture, read them back with
 * ReadMailAccount and pass the account to DeliverMessage. A FakeSmtpPeer on the loopback address
 * plays the server. It must exist before the settings are stored, since its port goes into
 * smtpsvr, and its records are read after delivery, because followed() and received() wait for its
 * thread to end.
 */
#include "mail/mail_account.h"

#include <gtest/gtest.h>

#include "common/password_scrambler.h"
#include "common/tests/temp_settings_fixture.h"
#include "mail/tests/fake_smtp_peer.h"

namespace {

using Step = FakeSmtpPeer::Step;

// Blanks are trimmed, letters lowered, and the empty entries from ", ," and the trailing comma
// dropped.
TEST(MailDomainsTest, ParseTheSetting) {
  EXPECT_EQ(ParseMailDomains(""), std::vector<std::string>{});
  EXPECT_EQ(ParseMailDomains(" Example.COM , ,mail.example.org,"),
            (std::vector<std::string>{"example.com", "mail.example.org"}));
}

TEST(MailDomainsTest, WhoMayBeMailed) {
  const std::vector<std::string> allowed{"example.com", "partner.org"};
  std::string tenRecipients;
  for (int i = 0; i < 10; ++i) tenRecipients += (i > 0 ? ";" : "") + std::string("u") + std::to_string(i) + "@example.com";
  const struct {
    std::string mailto;
    bool administrator;
    bool ok;
    std::string error;  // the start of it
  } cases[] = {
      {"a@example.com", false, true, ""},
      {"Ann <a@EXAMPLE.com>;b@partner.org", false, true, ""},
      {"a@evil.com", false, false, "Mail to evil.com is not allowed"},
      {"a@example.com;b@evil.com", false, false, "Mail to evil.com is not allowed"},
      {"a@sub.example.com", false, false, "Mail to sub.example.com is not allowed"},  // exact domains only
      {"a@evil.com", true, true, ""},
      {tenRecipients, false, true, ""},
      {tenRecipients + ";x@example.com", true, false, "Too many recipients"},
      {"a@example.com\r\nRCPT TO:b@evil.com", true, false, "Invalid Email Address: a@example.com  RCPT"},
      {"a@b%0D%0A@example.com", true, false, "Invalid Email Address"},
      {" a@example.com ; Bo <b@partner.org> ;", false, true, ""},  // blanks and a trailing ';'
      {"eve%evil.com@example.com", true, false, "Invalid Email Address: eve%evil.com@example.com"},
      {"evil.com!eve@example.com", true, false, "Invalid Email Address: evil.com!eve@example.com"},
      {"x <a@example.com", true, true, ""},  // malformed: no entry counts, the send finds no recipient
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(CheckMailRecipients(c.mailto, c.administrator, allowed, error), c.ok) << c.mailto;
    // rfind from position 0 matches only at the start, so the expected text may leave out the end
    // of the message.
    if (!c.ok) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
  std::string error;
  EXPECT_FALSE(CheckMailRecipients("a@example.com", false, {}, error));  // nothing allowed by default
}

class MailAccountTest : public TempSettingsTest {
 protected:
  void StoreAccount(const std::string& server, bool auth, const std::string& password) {
    PutString("emailaddr", "report@example.com");
    PutString("smtpsvr", server);
    PutDword("reqauthen", auth ? 1 : 0);
    PutString("username", "mailer");
    // ScramblePassword works in place, so it gets a copy. ReadMailAccount has to undo it, which
    // ReadAndDeliver checks by expecting "pa55word" back.
    std::string scrambled = password;
    ScramblePassword(scrambled.data());
    PutString("password", scrambled);
  }
};

TEST_F(MailAccountTest, ReadAndDeliver) {
  MailAccount account;
  std::string error;
  EXPECT_FALSE(ReadMailAccount(account, error));
  PutString("emailaddr", "report@example.com");
  EXPECT_FALSE(ReadMailAccount(account, error));
  EXPECT_EQ(error, "SMTP server not found");

  // The EHLO answer offers no STARTTLS, so the session stays clear and the login depends on
  // smtpclearauth, set below. "bWFpbGVy" and "cGE1NXdvcmQ=" are the stored user name and password
  // in Base64.
  FakeSmtpPeer peer({{"", {"220 ready\r\n"}},
                     {"EHLO ", {"250-mail\r\n250 AUTH LOGIN\r\n"}},
                     {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                     {"bWFpbGVy", {"334 UGFzc3dvcmQ6\r\n"}},
                     {"cGE1NXdvcmQ=", {"235 ok\r\n"}},
                     {"MAIL From: <report@example.com>", {"250 ok\r\n"}},
                     {"RCPT TO: <to@example.com>", {"250 ok\r\n"}},
                     {"DATA", {"354 go\r\n"}},
                     {"DATA-END", {"250 queued\r\n"}},
                     {"QUIT", {"221 bye\r\n"}}});
  StoreAccount("127.0.0.1:" + std::to_string(peer.port()), true, "pa55word");
  PutDword("smtpclearauth", 1);
  ASSERT_TRUE(ReadMailAccount(account, error)) << error;
  EXPECT_EQ(account.password, "pa55word");
  EXPECT_TRUE(account.allowClearAuth);
  CMIMEMessage message;
  message.AddRecipient("to@example.com");
  ASSERT_TRUE(DeliverMessage(account, message, error)) << error;
  EXPECT_TRUE(peer.followed());
  EXPECT_NE(peer.received().find("cGE1NXdvcmQ=\r\n"), std::string::npos);  // the password, Base64
}

TEST_F(MailAccountTest, FailuresNeverShowThePassword) {
  {
    // Clear authentication not allowed (smtpclearauth missing).
    FakeSmtpPeer peer({{"", {"220 ready\r\n"}}, {"EHLO ", {"250-mail\r\n250 AUTH LOGIN\r\n"}, Step::kSilent}});
    StoreAccount("127.0.0.1:" + std::to_string(peer.port()), true, "pa55word");
    MailAccount account;
    std::string error;
    ASSERT_TRUE(ReadMailAccount(account, error));
    EXPECT_FALSE(account.allowClearAuth);
    CMIMEMessage message;
    message.AddRecipient("to@example.com");
    // The peer stays silent after EHLO, so the client must give up by itself, before AUTH LOGIN,
    // with an error that names the missing setting.
    EXPECT_FALSE(DeliverMessage(account, message, error));
    EXPECT_NE(error.find("smtpclearauth"), std::string::npos);
    EXPECT_EQ(error.find("pa55word"), std::string::npos);
  }
  {
    MailAccount account;
    // "none" is not a port number. The message has no recipient either, so the expected text also
    // shows that the bad server setting is reported first.
    account.server = "mail:none";
    CMIMEMessage message;
    std::string error;
    EXPECT_FALSE(DeliverMessage(account, message, error));
    EXPECT_EQ(error, "Unable to connect to server mail:none");
  }
}

}  // namespace
