// The SMTP client: delivers one composed message to one SMTP server, with or without AUTH LOGIN.
//
// Use: construct with the server and port, Connect, SendMail, Disconnect, and read GetLastErrorText
// when a step returned false. There is no queue and no retry; a failed step ends the attempt. Every
// exchange is one command and one reply, compared with the code the step expects; a reply is read up
// to its last line ("ddd " or a line of three characters), however the server splits it, and a reply
// that differs leaves its code and "%d:%s, More Information: %s" as the last error.
//
// The session: the greeting (220), EHLO (HELO when EHLO is refused). When the server offers STARTTLS
// the connection is upgraded at once, whether or not authentication follows, with the certificate
// verified (platform::TcpStream); a refused upgrade or a certificate that fails verification ends the
// attempt, never falling back to the clear connection. AUTH LOGIN is sent only over TLS, or in the
// clear when SetAllowClearAuth(true) says the administrator allows it; a server that answers AUTH LOGIN
// with anything but 334 is taken not to need authentication (HELO again, and AuthenticationSkipped()
// tells the caller).
//
// No wait is unbounded: connecting has its time-out, every command must be sent and every reply must
// arrive whole within the reply time-out (however slowly the server sends it), and the whole exchange,
// from Connect to the end of the message, within the session time-out (SetTimeouts). A socket failure
// or time-out closes the connection at once, so a later Disconnect does not wait on a dead server.
// Sends never raise SIGPIPE.
//
// The message: SendMail refuses a message without a To recipient ("No Recipients") and one whose
// sender or any recipient is not a plain addr-spec (IsValidMailAddress), before MAIL From is sent. The
// body is sent with every line end made CR LF, lines longer than the protocol allows cut, and a '.'
// doubled at the start of every line. The password is never part of any error text.
//
// One CSMTP belongs to one thread for its whole life.
#pragma once

#include <chrono>
#include <string>

#include "mail/mail_message.h"
#include "net/tcp_stream.h"

class CSMTP {
 public:
  // Indexes into the reply table: the code a step expects and the text used when the reply differs.
  enum Response { GENERIC_SUCCESS = 0, CONNECT_SUCCESS, DATA_SUCCESS, QUIT_SUCCESS, AUTH_REQUEST, AUTH_SUCCESS };

  static constexpr int kDefaultConnectTimeoutMs = 30000;
  static constexpr int kDefaultReplyTimeoutMs = 300000;
  static constexpr int kDefaultSessionTimeoutMs = 30 * 60 * 1000;

  CSMTP(const std::string& server, unsigned port = 25);
  virtual ~CSMTP();
  CSMTP(const CSMTP&) = delete;
  CSMTP& operator=(const CSMTP&) = delete;

  std::string GetLastErrorText() const { return m_sError; }

  // Time-outs for connecting, for each send or whole reply, and for the whole exchange of a message.
  void SetTimeouts(int connectMs, int replyMs, int sessionMs = kDefaultSessionTimeoutMs);
  // Whether AUTH LOGIN may run over a connection that is not encrypted (off by default).
  void SetAllowClearAuth(bool allow) { m_bAllowClearAuth = allow; }
  // After a successful Connect: whether the session runs over TLS.
  bool IsEncrypted() const { return m_stream.IsTls(); }
  // After a successful Connect with authentication asked for: the server refused AUTH LOGIN and the
  // session went on without authentication.
  bool AuthenticationSkipped() const { return m_bAuthSkipped; }

  // True when connected and greeted, and authenticated when `authenticate` asks for it.
  bool Connect(const std::string& user = "", const std::string& password = "", bool authenticate = false);
  // True when the server accepted the message. Composes the message (once).
  bool SendMail(CMailMessage& message);
  // QUIT when connected; true when not connected or when QUIT was answered with 221. Always closes.
  bool Disconnect();
  // True when the next reply carries the code of `index`.
  bool CheckResponse(int index);
  // The message's body as it goes after DATA: CR LF line ends, no line over the limit, dots doubled.
  std::string StuffDots(const CMailMessage& message) const;

 protected:
  virtual bool PrepareMessage(CMailMessage& message);
  virtual bool TransmitMessage(CMailMessage& message);

 private:
  // Milliseconds left until `deadline` or the end of the session, whichever comes first; 0 when past.
  int TimeLeftMs(std::chrono::steady_clock::time_point deadline) const;
  // Sends `text`; on failure sets "Socket Error" and closes the connection.
  bool SendText(const std::string& text);
  // Reads one whole reply into `reply`; on failure sets the error text and closes the connection.
  bool ReadReply(std::string& reply);
  // EHLO, then HELO when EHLO is refused; reads the extensions the server offers.
  bool Greet(const std::string& hostName, bool* offersStartTls);
  void CloseConnection();

  int m_nLastReplyCode = 0;
  std::string m_sError = "OK";
  bool m_bConnected = false;
  unsigned m_wSMTPPort;
  std::string m_sSMTPServerHostName;
  platform::TcpStream m_stream;
  std::string m_sPending;  // bytes received after the last complete reply

  int m_nConnectTimeoutMs = kDefaultConnectTimeoutMs;
  int m_nReplyTimeoutMs = kDefaultReplyTimeoutMs;
  int m_nSessionTimeoutMs = kDefaultSessionTimeoutMs;
  std::chrono::steady_clock::time_point m_sessionDeadline;  // set by Connect
  bool m_bAllowClearAuth = false;
  bool m_bAuthSkipped = false;
};

// The `smtpsvr` setting: "host", "host:port", "[v6-address]" or "[v6-address]:port"; port 25 when none
// is given. False when the port is not a number from 1 to 65535 or the host is empty.
bool SplitMailServer(const std::string& setting, std::string& host, unsigned& port);
