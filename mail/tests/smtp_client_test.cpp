/*
 * Drives CSMTP against scripted peers on this machine, covering greeting, login, STARTTLS,
 * delivery, refusals and time limits. A FakeSmtpPeer follows a list of steps, where a step names
 * the expected command and the reply pieces, and records what it received. A test connects the
 * client, sends a message and ends the client by Disconnect or destruction; only then is the
 * peer's record complete, QUIT included. DrippingPeer replaces the script where timing is the
 * point: it answers commands slowly from its own thread. SplitMailServer is tested apart, without
 * a connection.
 */
#include "mail/smtp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/base64.h"
#include "common/tests/local_http_server.h"
#include "mail/mime_message.h"
#include "mail/tests/fake_smtp_peer.h"
#include "net/tcp_socket.h"
#include "net/tcp_stream.h"
#include "platform/tests/wait_until.h"

namespace {

using Step = FakeSmtpPeer::Step;

// The name expected after EHLO and HELO depends on the machine, so it is asked for here and not
// written down.
const std::string kHost = platform::LocalHostName(80);

std::string B64(const std::string& text) {
  CBase64 base64;
  std::string out;
  return base64.Encode(&out, text.data(), static_cast<int>(text.size()));
}

// The commands of a whole delivery after the greeting and EHLO.
std::vector<Step> Delivery(int recipients = 1) {
  // Steps carry only the start of a command where the rest varies, so one RCPT step fits whichever
  // address comes. DATA-END stands for the end of the message text, which has its own reply.
  // recipients must equal the number of addresses the message sends to, counting To, CC and BCC.
  std::vector<Step> steps{{"MAIL From: <report@example.com>", {"250 OK\r\n"}}};
  for (int i = 0; i < recipients; ++i) steps.push_back({"RCPT TO: <", {"250 OK\r\n"}});
  steps.push_back({"DATA", {"354 go ahead\r\n"}});
  steps.push_back({"DATA-END", {"250 queued\r\n"}});
  steps.push_back({"QUIT", {"221 bye\r\n"}});
  return steps;
}

std::vector<Step> Script(std::vector<Step> head, const std::vector<Step>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The sender matches the MAIL From step in Delivery; change one and the other must follow.
CMIMEMessage Message() {
  CMIMEMessage message;
  message.m_sFrom = "report@example.com";
  message.m_sSubject = "Test";
  message.m_sBody = "Hello";
  message.AddRecipient("to@example.com");
  return message;
}

class SmtpClientTest : public ::testing::Test {
 protected:
  // The client lives on the heap so that a test can end it with reset(), which disconnects, before
  // it reads what the peer received.
  static std::unique_ptr<CSMTP> Client(const FakeSmtpPeer& peer) {
    auto client = std::make_unique<CSMTP>("127.0.0.1", static_cast<unsigned>(peer.port()));
    // Time-outs that only a fault reaches: a peer thread may be slow to answer on a busy machine.
    const int ceiling = static_cast<int>(test_support::kWaitCeiling.count());
    client->SetTimeouts(ceiling, ceiling);
    return client;
  }
};

TEST_F(SmtpClientTest, GreetingAndConnectionFailures) {
  {
    // A refusing greeting gives the same error as none at all; the server's own text is not passed
    // on.
    FakeSmtpPeer peer({{"", {"554 go away\r\n"}, Step::kSilent}});
    auto client = Client(peer);
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(client->GetLastErrorText(), "Server didn't respond.");
  }
  {
    // A peer that accepts and never speaks: the client gives up after its reply time-out.
    FakeSmtpPeer peer({{"", {}, Step::kSilent}});
    auto client = Client(peer);
    client->SetTimeouts(static_cast<int>(test_support::kWaitCeiling.count()), 300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->Connect());
    // At its 300 ms, well before the default reply time-out (five minutes) or connect time-out (30 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(client->GetLastErrorText(), "Server didn't respond.");
  }
  {
    const int port = ClosedPort();
    CSMTP client("127.0.0.1", static_cast<unsigned>(port));
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.GetLastErrorText(), "Unable to connect to server 127.0.0.1:" + std::to_string(port));
  }
}

TEST_F(SmtpClientTest, PlainDeliveryOnTheWire) {
  // The greeting has two lines, and the client must wait for the one with a blank after the code.
  // The EHLO reply offers no STARTTLS, so the delivery stays unencrypted.
  FakeSmtpPeer peer(Script({{"", {"220-mail.example.com ESMTP\r\n220 ready\r\n"}},
                            {"EHLO ", {"250-mail.example.com\r\n250 SIZE 1000000\r\n"}}},
                           Delivery(3)));
  {
    auto client = Client(peer);
    ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
    EXPECT_FALSE(client->IsEncrypted());
    CMIMEMessage message = Message();
    message.AddRecipient("cc@example.com", "", CMailMessage::CC);
    message.AddRecipient("bcc@example.com", "", CMailMessage::BCC);
    ASSERT_TRUE(client->SendMail(message)) << client->GetLastErrorText();
    EXPECT_TRUE(client->Disconnect());
  }
  EXPECT_TRUE(peer.followed());
  const std::string wire = peer.received();
  const std::string expectedStart = "EHLO " + kHost +
                                    "\r\n"
                                    "MAIL From: <report@example.com>\r\n"
                                    "RCPT TO: <to@example.com>\r\n"
                                    "RCPT TO: <cc@example.com>\r\n"
                                    "RCPT TO: <bcc@example.com>\r\n"
                                    "DATA\r\n"
                                    "From: report@example.com\r\n"
                                    "To: <to@example.com>\r\n"
                                    "Cc: <cc@example.com>\r\n";
  EXPECT_EQ(wire.rfind(expectedStart, 0), 0u) << wire;
  // The search begins behind expectedStart, because the envelope in it rightly names the bcc
  // address once.
  EXPECT_EQ(wire.find("bcc@example.com", expectedStart.size()), std::string::npos);  // never in the header
  // The composed body ends in its own CRLF. The client adds CRLF, dot, CRLF to end the data, which
  // leaves an empty line before the dot.
  const std::string end = "--ZQ_MAIL_PaRt_BoUnDaRy_05151998--\r\n\r\n.\r\nQUIT\r\n";
  EXPECT_EQ(wire.substr(wire.size() - end.size()), end);
}

TEST_F(SmtpClientTest, AuthLoginOverAClearConnectionOnlyWhenAllowed) {
  const std::vector<Step> greeting{{"", {"220 ready\r\n"}}, {"EHLO ", {"250-mail\r\n250 AUTH LOGIN\r\n"}}};
  {
    // Not allowed: nothing of the credentials leaves the machine.
    FakeSmtpPeer peer(Script(greeting, {{"QUIT", {"221 bye\r\n"}}}));
    auto client = Client(peer);
    // The last argument asks for a login. The server offers AUTH but no STARTTLS, so Connect fails
    // rather than send the password in clear.
    EXPECT_FALSE(client->Connect("user", "secret", true));
    EXPECT_NE(client->GetLastErrorText().find("STARTTLS"), std::string::npos) << client->GetLastErrorText();
    client.reset();
    EXPECT_EQ(peer.received().find("AUTH"), std::string::npos) << peer.received();
  }
  {
    // Allowed: the LOGIN exchange with Base64 lines, then the delivery.
    FakeSmtpPeer peer(Script(greeting, Script({{"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                                                {B64("user"), {"334 UGFzc3dvcmQ6\r\n"}},
                                                {B64("secret"), {"235 2.7.0 Authentication successful\r\n"}}},
                                               Delivery())));
    auto client = Client(peer);
    client->SetAllowClearAuth(true);
    ASSERT_TRUE(client->Connect("user", "secret", true)) << client->GetLastErrorText();
    EXPECT_FALSE(client->AuthenticationSkipped());
    CMIMEMessage message = Message();
    EXPECT_TRUE(client->SendMail(message)) << client->GetLastErrorText();
    client.reset();  // the destructor disconnects
    EXPECT_TRUE(peer.followed());
    EXPECT_NE(peer.received().find("AUTH LOGIN\r\n" + B64("user") + "\r\n" + B64("secret") + "\r\nMAIL From:"),
              std::string::npos);
  }
  {
    // Empty user name.
    FakeSmtpPeer peer(Script(greeting, {}));
    auto client = Client(peer);
    // Clear logins are allowed here, so the failure comes from the empty name and not from the
    // missing TLS.
    client->SetAllowClearAuth(true);
    EXPECT_FALSE(client->Connect("", "secret", true));
    EXPECT_EQ(client->GetLastErrorText(), "Username should not be empty");
  }
}

TEST_F(SmtpClientTest, AuthRefusedOrFailed) {
  {
    // AUTH LOGIN answered with 503: the server needs no authentication; HELO and deliver.
    FakeSmtpPeer peer(Script({{"", {"220 ready\r\n"}},
                              {"EHLO ", {"250 mail\r\n"}},
                              {"AUTH LOGIN", {"503 5.5.1 Error: authentication not enabled\r\n"}},
                              {"HELO " + kHost, {"250 mail\r\n"}}},
                             Delivery()));
    auto client = Client(peer);
    client->SetAllowClearAuth(true);
    ASSERT_TRUE(client->Connect("user", "secret", true)) << client->GetLastErrorText();
    EXPECT_TRUE(client->AuthenticationSkipped());
    CMIMEMessage message = Message();
    EXPECT_TRUE(client->SendMail(message)) << client->GetLastErrorText();
    EXPECT_TRUE(client->Disconnect());
    EXPECT_TRUE(peer.followed());
    // The password was never sent, since AUTH LOGIN itself was turned down.
    EXPECT_EQ(peer.received().find(B64("secret")), std::string::npos);
  }
  {
    FakeSmtpPeer peer({{"", {"220 ready\r\n"}},
                       {"EHLO ", {"250 mail\r\n"}},
                       {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                       {B64("user"), {"334 UGFzc3dvcmQ6\r\n"}},
                       {B64("wrong"), {"535 5.7.8 Authentication credentials invalid\r\n"}, Step::kSilent}});
    auto client = Client(peer);
    client->SetAllowClearAuth(true);
    EXPECT_FALSE(client->Connect("user", "wrong", true));
    EXPECT_EQ(client->GetLastErrorText(),
              "535:Authentication failed, More Information: 535 5.7.8 Authentication credentials invalid");
  }
}

TEST_F(SmtpClientTest, RepliesSplitOrLongAreReadWhole) {
  std::string longReply;
  // Lines of 54 or 55 bytes make 2206 bytes with the last one, well over the 1024 checked below.
  for (int i = 0; i < 40; ++i) longReply += "250-EXTENSION-NUMBER-" + std::to_string(i) + std::string(30, 'x') + "\r\n";
  longReply += "250 AUTH LOGIN\r\n";
  ASSERT_GT(longReply.size(), 1024u);
  // The first set cuts the reply inside a word, inside the code and between lines. A reply is over
  // only at the line with a blank after the code; stopping earlier would make the rest count as
  // the answer to AUTH LOGIN.
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{"250-hel", "lo\r\n2", "5", "0-SIZE 100\r\n25", "0 AUTH LOGIN\r\n"},
        std::vector<std::string>{longReply}}) {
    FakeSmtpPeer peer(Script({{"", {"22", "0 ready\r\n"}},
                              {"EHLO ", pieces},
                              {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                              {B64("user"), {"334 UGFzc3dvcmQ6\r\n"}},
                              {B64("pw"), {"235 ok\r\n"}}},
                             Delivery()));
    auto client = Client(peer);
    client->SetAllowClearAuth(true);
    ASSERT_TRUE(client->Connect("user", "pw", true)) << client->GetLastErrorText();
    EXPECT_FALSE(client->AuthenticationSkipped());
    CMIMEMessage message = Message();
    EXPECT_TRUE(client->SendMail(message)) << client->GetLastErrorText();
    client.reset();
    EXPECT_TRUE(peer.followed());
  }
}

TEST_F(SmtpClientTest, RecipientRefusalsAndChecks) {
  const std::vector<Step> greeting{{"", {"220 ready\r\n"}}, {"EHLO ", {"250 mail\r\n"}}};
  {
    // A refusal ends the sending at once: the third address is not tried and no DATA goes out, so
    // the accepted recipient gets nothing either.
    FakeSmtpPeer peer(Script(greeting, {{"MAIL From:", {"250 OK\r\n"}},
                                        {"RCPT TO: <to@example.com>", {"250 OK\r\n"}},
                                        {"RCPT TO: <two@example.com>", {"550 5.1.1 No such user\r\n"}},
                                        {"QUIT", {"221 bye\r\n"}}}));
    auto client = Client(peer);
    ASSERT_TRUE(client->Connect());
    CMIMEMessage message = Message();
    message.AddRecipient("two@example.com");
    message.AddRecipient("three@example.com");
    EXPECT_FALSE(client->SendMail(message));
    EXPECT_EQ(client->GetLastErrorText(), "550:SMTP server error, More Information: 550 5.1.1 No such user");
    EXPECT_TRUE(client->Disconnect());  // QUIT still goes after a refused step
    EXPECT_TRUE(peer.followed());
    EXPECT_EQ(peer.received().find("three@"), std::string::npos);
    EXPECT_EQ(peer.received().find("DATA"), std::string::npos);
  }
  // Refused before MAIL From: no To recipient, or an address that is not a plain addr-spec.
  const struct {
    std::string to;
    std::string cc;
    std::string from;
    std::string error;
  } cases[] = {
      {"", "cc@example.com", "report@example.com", "No Recipients"},
      {"a@b\r\nRCPT TO: <c@d>", "", "report@example.com", "Invalid Email Address: a@b  RCPT TO: <c@d>"},
      {"to@example.com", "x y@z", "report@example.com", "Invalid Email Address: x y@z"},
      {"to@example.com", "", "report@example.com>\r\nDATA", "Invalid Email Address: report@example.com>  DATA"},
  };
  // In the error text CR and LF appear as blanks, which keeps it on one line.
  for (const auto& c : cases) {
    FakeSmtpPeer peer(Script(greeting, {{"QUIT", {"221 bye\r\n"}}}));
    auto client = Client(peer);
    ASSERT_TRUE(client->Connect());
    CMIMEMessage message;
    message.m_sFrom = c.from;
    if (!c.to.empty()) message.AddRecipient(c.to);
    if (!c.cc.empty()) message.AddRecipient(c.cc, "", CMailMessage::CC);
    EXPECT_FALSE(client->SendMail(message));
    EXPECT_EQ(client->GetLastErrorText(), c.error);
    client.reset();
    // The whole record is EHLO and QUIT, so the checks run before the first mail command and an
    // invalid CC address stops the To recipient as well.
    EXPECT_EQ(peer.received(), "EHLO " + kHost + "\r\nQUIT\r\n");
  }
  CSMTP idle("127.0.0.1", 1);
  CMIMEMessage message = Message();
  EXPECT_FALSE(idle.SendMail(message));
  EXPECT_EQ(idle.GetLastErrorText(), "Must be connected");
  EXPECT_TRUE(idle.Disconnect());
}

TEST_F(SmtpClientTest, BodyLinesAreMadeSafeForData) {
  FakeSmtpPeer peer(Script({{"", {"220 ready\r\n"}}, {"EHLO ", {"500 what\r\n"}}, {"HELO " + kHost, {"250 ok\r\n"}}},
                           Delivery()));
  auto client = Client(peer);
  ASSERT_TRUE(client->Connect()) << client->GetLastErrorText();
  CMailMessage message;  // the plain message: its body goes as written
  message.m_sFrom = "report@example.com";
  message.AddRecipient("to@example.com");
  // Line ends become CRLF first, then lines longer than 997 are cut, then a dot at a line start is
  // doubled. So 2500 L's give 997, 997 and 506. The dot with 997 D's is 998 long: the cut leaves
  // the dot and 996 D's, the doubled dot comes on top, and one D gets its own line.
  message.m_sBody = ".\r\n.x\r\nbare\n.\nend\r" + std::string(2500, 'L') + "\r\n" + "." + std::string(997, 'D');
  ASSERT_TRUE(client->SendMail(message)) << client->GetLastErrorText();
  client.reset();
  EXPECT_TRUE(peer.followed());
  const std::string wire = peer.received();
  const size_t data = wire.find("X-Mailer: Tabulon\r\n\r\n");
  ASSERT_NE(data, std::string::npos) << wire;
  const std::string expected = "..\r\n..x\r\nbare\r\n..\r\nend\r\n" + std::string(997, 'L') + "\r\n" +
                               std::string(997, 'L') + "\r\n" + std::string(506, 'L') + "\r\n" + ".." +
                               std::string(996, 'D') + "\r\n" + "D" + "\r\n" + "\r\n.\r\nQUIT\r\n";
  // The marker is 21 characters long, so the comparison starts at the first character of the body.
  EXPECT_EQ(wire.substr(data + 21), expected);
}

TEST_F(SmtpClientTest, StartTlsRefusedOrRacedEndsTheAttempt) {
  {
    // Once STARTTLS is offered, a refusal ends the attempt; the client does not go on in clear.
    FakeSmtpPeer peer({{"", {"220 ready\r\n"}},
                       {"EHLO ", {"250-mail\r\n250 STARTTLS\r\n"}},
                       {"STARTTLS", {"454 4.7.0 TLS not available\r\n"}, Step::kSilent}});
    auto client = Client(peer);
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(client->GetLastErrorText(), "454:SMTP server not available, More Information: 454 4.7.0 TLS not available");
  }
  {
    // Bytes after the 220 would be read as replies inside TLS.
    FakeSmtpPeer peer({{"", {"220 ready\r\n"}},
                       {"EHLO ", {"250-mail\r\n250 STARTTLS\r\n"}},
                       {"STARTTLS", {"220 go ahead\r\n250 injected\r\n"}, Step::kSilent}});
    auto client = Client(peer);
    EXPECT_FALSE(client->Connect());
    EXPECT_EQ(client->GetLastErrorText(), "The SMTP server sent data before the TLS handshake");
  }
}

TEST_F(SmtpClientTest, APeerThatHangsUpNeverEndsTheProgram) {
  // The peer takes DATA and hangs up while the client writes a large body: the writes fail with
  // EPIPE, which must not raise SIGPIPE (this peer does not ignore it for the process).
  FakeSmtpPeer peer({{"", {"220 ready\r\n"}},
                     {"EHLO ", {"250 mail\r\n"}},
                     {"MAIL From:", {"250 OK\r\n"}},
                     {"RCPT TO:", {"250 OK\r\n"}},
                     {"DATA", {"354 go ahead\r\n"}, Step::kHangUp}});
  auto client = Client(peer);
  ASSERT_TRUE(client->Connect());
  CMailMessage message;
  message.m_sFrom = "report@example.com";
  message.AddRecipient("to@example.com");
  // Each line has 33 bytes, 6.6 million in all, so that the client is still writing when the peer
  // hangs up.
  for (int i = 0; i < 200000; ++i) message.m_sBody += "a line of the body that goes on\r\n";
  EXPECT_FALSE(client->SendMail(message));
  EXPECT_EQ(client->GetLastErrorText().rfind("Socket Error", 0), 0u) << client->GetLastErrorText();
  EXPECT_TRUE(client->Disconnect());  // the connection is already closed: nothing to wait for
}

// A hostile SMTP server that answers every command, but drips each reply one byte at a time. With
// `endless`, its reply to EHLO never ends. It stops when the client goes or the peer is destroyed.
class DrippingPeer {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // thread comes last, because Run uses the listening socket.
  DrippingPeer(std::chrono::milliseconds perByte, bool endless) : perByte_(perByte), endless_(endless) {
    listen_ = platform::CreateListenSocket("127.0.0.1", 0, 4, &failed_);
    port_ = platform::LocalPort(listen_.get());
    thread_ = std::thread([this] { Run(); });
  }
  // The thread uses the members, so it must end before they do. Its waits last 10 or 50 ms and
  // look at stop_ in between, so join returns soon.
  ~DrippingPeer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // False when the client went away or the peer is stopping.
  bool Drip(int fd, const std::string& text) {
    for (char c : text) {
      // The wait is cut into slices of 10 ms, ten for a delay of 100 ms, so that stopping does not
      // take the whole delay.
      for (auto waited = std::chrono::milliseconds(0); waited < perByte_; waited += std::chrono::milliseconds(10)) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of SIGPIPE
      // for the whole process.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    }
    return true;
  }
  // Reads one command line, or the data up to its end after DATA; false when the client went away.
  bool ReadCommand(int fd, bool data, std::string* line) {
    // After DATA the dot line ends the input; a single newline would split the message into
    // commands that get replies of their own.
    const std::string end = data ? "\r\n.\r\n" : "\n";
    while (unread_.find(end) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      unread_.append(buffer, static_cast<size_t>(n));
    }
    const size_t at = unread_.find(end) + end.size();
    *line = unread_.substr(0, at);
    // Bytes after the end stay in unread_ for the next call, since one recv can bring the end of
    // one command and the start of another.
    unread_.erase(0, at);
    return true;
  }
  void Run() {
    pollfd p{listen_.get(), POLLIN, 0};
    // Polls in short turns so that stop_ also works when no client ever connects.
    while (!stop_ && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    if (endless_) {
      // A prompt greeting, then an EHLO reply that never ends.
      ::send(fd, "220 ready\r\n", 11, MSG_NOSIGNAL);
      if (ReadCommand(fd, false, &line) && Drip(fd, "250-")) {
        while (Drip(fd, "x")) {
        }
      }
    } else if (Drip(fd, "220 ready\r\n")) {
      bool data = false;
      while (ReadCommand(fd, data, &line)) {
        // Message text that begins with DATA is not taken for the command, because data is still
        // true for it.
        const bool askedData = !data && line.rfind("DATA", 0) == 0;
        data = false;
        if (!Drip(fd, askedData ? "354 go\r\n" : line.rfind("QUIT", 0) == 0 ? "221 bye\r\n" : "250 ok\r\n")) break;
        // Set only after the 354 reply went out whole, so the next read takes the message up to
        // its dot line.
        data = askedData;
      }
    }
    ::close(fd);
  }

  std::chrono::milliseconds perByte_;
  bool endless_;
  platform::ListenStep failed_;
  platform::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string unread_;
};

TEST(SmtpDeadlinesTest, ADrippingServerIsCutOffAtTheReplyAndTheSessionDeadline) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    bool endless;
    int replyMs;
    int sessionMs;
    std::string error;
  } cases[] = {
      // A reply whose bytes keep coming, each well within the reply time-out, must still be whole in time.
      {"endless reply", true, 1500, 60000, "Socket Error: the SMTP server did not answer in time"},
      // Every reply is whole in time (however slowly a busy machine drips it), but the whole exchange
      // takes too long.
      {"slow exchange", false, 60000, 3000, "Socket Error: the exchange with the SMTP server did not end in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 100 ms a byte the greeting of 11 bytes takes 1.1 s and each 8-byte reply 0.8 s. In the
    // slow case EHLO ends at 1.9 s and MAIL at 2.7 s at the earliest, so the 3 s run out no later
    // than in the RCPT reply.
    DrippingPeer peer(milliseconds(100), c.endless);
    CSMTP client("127.0.0.1", static_cast<unsigned>(peer.port()));
    client.SetTimeouts(2000, c.replyMs, c.sessionMs);
    const auto start = std::chrono::steady_clock::now();
    bool sent = client.Connect();
    // The endless reply already fails in Connect, the slow exchange usually in SendMail; the
    // checks below hold for both.
    if (sent) {
      CMIMEMessage message = Message();
      sent = client.SendMail(message);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sent);
    EXPECT_EQ(client.GetLastErrorText(), c.error);
    const int limitMs = c.endless ? c.replyMs : c.sessionMs;
    // No earlier than the limit, with 50 ms of slack; stopping sooner would mean another limit had
    // cut in.
    EXPECT_GE(took, milliseconds(limitMs - 50));
    EXPECT_LT(took, milliseconds(limitMs + 30000));  // cut off then, not when the server gives up
  }
}

// A port runs from 1 to 65535 and must be digits to the end; without one it is 25. Several colons
// without brackets make the whole text a host, as in ::1, so an IPv6 address needs brackets to
// carry a port.
TEST(SplitMailServerTest, HostAndPort) {
  const struct {
    const char* setting;
    bool ok;
    const char* host;
    unsigned port;
  } cases[] = {
      {"mail.example.com", true, "mail.example.com", 25},
      {"mail.example.com:2525", true, "mail.example.com", 2525},
      {"127.0.0.1:587", true, "127.0.0.1", 587},
      {"[::1]:2525", true, "::1", 2525},
      {"[::1]", true, "::1", 25},
      {"::1", true, "::1", 25},
      {"mail:0", false, "mail", 25},
      {"mail:65536", false, "mail", 25},
      {"mail:25x", false, "mail", 25},
      {"mail:", false, "mail", 25},
      {":25", false, "", 25},
      {"", false, "", 25},
  };
  for (const auto& c : cases) {
    std::string host;
    unsigned port = 0;
    EXPECT_EQ(SplitMailServer(c.setting, host, port), c.ok) << c.setting;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.setting;
      EXPECT_EQ(port, c.port) << c.setting;
    }
  }
}

}  // namespace
