/*
 * Speaks the client side of SMTP over one TCP stream: connects, greets, upgrades to TLS when
 * offered, logs in, hands over envelope and message, and quits. A step sends its command with
 * SendText, then CheckResponse takes one reply from ReadReply and compares its code with a
 * kReplyTable row. The steps share m_sPending (received bytes not yet used), m_sError and the
 * session deadline set by Connect. SendMail works only after a successful Connect, and a socket
 * failure ends the session through CloseConnection.
 */
#include "mail/smtp_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/base64.h"
#include "platform/ascii_text.h"

namespace {

struct ReplyEntry {
  int code;
  const char* text;
};

// Indexed by CSMTP::Response, so the rows must keep the order of that enum: QUIT_SUCCESS is 3 and
// finds 221. The text describes the failure, so a refused STARTTLS, which shares the 220 row,
// reports "SMTP server not available".
const ReplyEntry kReplyTable[] = {
    {250, "SMTP server error"},
    {220, "SMTP server not available"},
    {354, "SMTP server not ready for data"},
    {221, "SMTP server didn't terminate session"},
    {334, "SMTP server do not require username/password"},
    {235, "Authentication failed"},
};

// The host name of the greeting commands is cut to this length.
constexpr size_t kMaxHostName = 80;
// A reply longer than this is not a reply.
constexpr size_t kMaxReply = 64 * 1024;
constexpr char kSessionTooLong[] = "Socket Error: the exchange with the SMTP server did not end in time";
// The longest body line sent, without CR LF: one below the protocol's 998, so that the doubled dot of a
// line that starts with '.' still fits.
constexpr size_t kMaxBodyLine = 997;

std::string Base64Line(const std::string& text) {
  CBase64 base64;
  std::string encoded;
  base64.Encode(&encoded, text.data(), static_cast<int>(text.size()));
  return encoded + "\r\n";
}

// The EHLO reply's keyword lines ("250-STARTTLS", "250 AUTH LOGIN PLAIN"): whether one is `keyword`.
bool OffersExtension(const std::string& reply, const std::string& keyword) {
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    std::string line = platform::TrimRight(reply.substr(start, end - start), " \t\r\n");
    if (line.size() > 4) {
      line = line.substr(4);
      const size_t blank = line.find(' ');
      // With no blank in the line, substr takes all of it; "250 AUTH LOGIN PLAIN" gives "AUTH".
      // Only the word is raised to upper case, so `keyword` must already be.
      std::string word = line.substr(0, blank);
      for (char& c : word) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (word == keyword) return true;
    }
    start = end + 1;
  }
  return false;
}

// Appends the body line [start, end) (no line end) to `out`, cut into pieces of at most kMaxBodyLine
// bytes joined by CR LF (a cut avoids splitting a UTF-8 sequence where it can), each piece that begins
// with '.' sent with one more '.' in front.
void AppendStuffedLine(const std::string& body, size_t start, size_t end, std::string& out) {
  for (;;) {
    size_t cut = end;
    if (end - start > kMaxBodyLine) {
      cut = start + kMaxBodyLine;
      // A UTF-8 character has at most three continuation bytes (10xxxxxx), so three steps back
      // reach its first byte. Stopping at start + 1 keeps each piece non-empty, so the outer loop
      // ends on any input. 2000 ASCII bytes leave as 997, 997 and 6.
      for (int back = 0; back < 3 && cut > start + 1 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80;
           ++back) {
        --cut;
      }
    }
    // The receiver ends the message at a line holding a lone '.' and drops one leading dot from
    // other lines, so a dot that a cut moves to the front needs doubling too.
    if (cut > start && body[start] == '.') out += '.';
    out.append(body, start, cut - start);
    if (cut == end) return;
    out += "\r\n";
    start = cut;
  }
}

}  // namespace

// "[::1]:2525" gives ::1 and 2525, "mail:2525" gives mail and 2525, and "::1" has more than one
// colon, so it is all host with port 25. `host` and `port` are overwritten even when the result is
// false.
bool SplitMailServer(const std::string& setting, std::string& host, unsigned& port) {
  host.clear();
  port = 25;
  std::string rest;
  if (!setting.empty() && setting[0] == '[') {
    const size_t close = setting.find(']');
    if (close == std::string::npos) return false;
    host = setting.substr(1, close - 1);
    rest = setting.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    const size_t colon = setting.find(':');
    if (colon != std::string::npos && setting.find(':', colon + 1) == std::string::npos) {
      host = setting.substr(0, colon);
      rest = setting.substr(colon);
    } else {
      host = setting;  // no port, or a bare IPv6 address
    }
  }
  if (host.empty()) return false;
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    // `rest` still starts with its colon, so "mail:" leaves no digits and is refused. The digit
    // test keeps out signs and blanks that strtol would accept, and five digits cannot overflow a
    // long.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    port = static_cast<unsigned>(value);
  }
  return true;
}

CSMTP::CSMTP(const std::string& server, unsigned port) : m_wSMTPPort(port), m_sSMTPServerHostName(server) {}

CSMTP::~CSMTP() {
  if (m_bConnected) Disconnect();
}

// The reply time-out is read anew for each send and reply, but the session time-out only when
// Connect starts, so changing it during a session does not affect that session.
void CSMTP::SetTimeouts(int connectMs, int replyMs, int sessionMs) {
  m_nConnectTimeoutMs = connectMs;
  m_nReplyTimeoutMs = replyMs;
  m_nSessionTimeoutMs = sessionMs;
}

// With 300 s left for a reply and 40 s for the session, the result is 40000. Less than one
// millisecond is cut to 0, which SendText and ReadReply treat as a time-out without touching the
// socket.
int CSMTP::TimeLeftMs(std::chrono::steady_clock::time_point deadline) const {
  const auto end = std::min(deadline, m_sessionDeadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Leaves m_sError alone, so callers can set the text and then close. Dropping m_sPending keeps
// bytes of this session from being read as replies in the next.
void CSMTP::CloseConnection() {
  m_stream.Close();
  m_sPending.clear();
  m_bConnected = false;
}

bool CSMTP::SendText(const std::string& text) {
  const auto sendDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nReplyTimeoutMs);
  const int left = TimeLeftMs(sendDeadline);
  const platform::TcpStream::Status status =
      left > 0 ? m_stream.Send(text.data(), text.size(), left) : platform::TcpStream::Status::kTimeout;
  if (status == platform::TcpStream::Status::kOk) return true;
  m_sError = status == platform::TcpStream::Status::kTimeout && m_sessionDeadline < sendDeadline ? kSessionTooLong
                                                                                                   : "Socket Error";
  CloseConnection();
  return false;
}

bool CSMTP::ReadReply(std::string& reply) {
  reply.clear();
  // The reply must be whole by then, however the server spreads its bytes.
  const auto replyDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nReplyTimeoutMs);
  size_t scanned = 0;  // bytes of m_sPending known to hold only continuation lines
  for (;;) {
    size_t newline;
    // `scanned` is the start of a line here, so [scanned + 3] is the character after the code. In
    // "250-mail\r\n250 AUTH LOGIN\r\n" the first pass moves it to 10; the second finds a blank at
    // 13 and takes both lines as one reply.
    while ((newline = m_sPending.find('\n', scanned)) != std::string::npos) {
      // A line "ddd-text" is followed by more; any other line ends the reply.
      const bool more = newline - scanned >= 4 && m_sPending[scanned + 3] == '-';
      scanned = newline + 1;
      if (!more) {
        reply = m_sPending.substr(0, scanned);
        m_sPending.erase(0, scanned);
        return true;
      }
    }
    // Reached only while the reply is unfinished, so the limit bounds what a server that never
    // ends its reply can make the client store.
    if (m_sPending.size() > kMaxReply) {
      m_sError = "Socket Error: the reply of the SMTP server is too long";
      CloseConnection();
      return false;
    }
    if (!m_stream.IsOpen()) {
      m_sError = "Socket Error";
      return false;
    }
    char piece[1024];
    size_t received = 0;
    const int left = TimeLeftMs(replyDeadline);
    const platform::TcpStream::Status status =
        left > 0 ? m_stream.Receive(piece, sizeof piece, &received, left) : platform::TcpStream::Status::kTimeout;
    if (status != platform::TcpStream::Status::kOk) {
      m_sError = status != platform::TcpStream::Status::kTimeout ? "Socket Error"
                 : m_sessionDeadline < replyDeadline ? kSessionTooLong
                                                     : "Socket Error: the SMTP server did not answer in time";
      CloseConnection();
      return false;
    }
    m_sPending.append(piece, received);
  }
}

// Uses up one reply, so it is called once for each command. `index` is not range-checked and must
// be a Response value. "554 no" in place of 250 sets "554:SMTP server error, More Information: 554
// no" and leaves the connection open; a failed read closes it.
bool CSMTP::CheckResponse(int index) {
  std::string reply;
  if (!ReadReply(reply)) return false;
  const ReplyEntry& expected = kReplyTable[index];
  int code = 0;
  if (reply.size() >= 3 && reply.find_first_not_of("0123456789") >= 3) code = std::atoi(reply.substr(0, 3).c_str());
  if (code == expected.code) return true;
  m_nLastReplyCode = code;
  char head[128];
  std::snprintf(head, sizeof head, "%d:%s, More Information: ", code, expected.text);
  m_sError = head + platform::TrimRight(reply, " \t\r\n");
  return false;
}

bool CSMTP::Greet(const std::string& hostName, bool* offersStartTls) {
  *offersStartTls = false;
  if (!SendText("EHLO " + hostName + "\r\n")) return false;
  std::string reply;
  if (!ReadReply(reply)) return false;
  // A failed read has already returned above; only a reply with another code leads to HELO, which
  // leaves `offersStartTls` false.
  if (reply.compare(0, 3, "250") == 0) {
    *offersStartTls = OffersExtension(reply, "STARTTLS");
    return true;
  }
  // A server that does not know EHLO is greeted the old way.
  return SendText("HELO " + hostName + "\r\n") && CheckResponse(GENERIC_SUCCESS);
}

// Returns true at once on an open session, ignoring the arguments. m_bConnected is set only at the
// successful exits, so a failure on the way has to leave the stream closed itself: Disconnect
// would send no QUIT for it.
bool CSMTP::Connect(const std::string& user, const std::string& password, bool authenticate) {
  if (m_bConnected) return true;
  m_bAuthSkipped = false;
  m_sPending.clear();
  m_sessionDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nSessionTimeoutMs);
  using Status = platform::TcpStream::Status;
  const Status connected = m_stream.Connect(m_sSMTPServerHostName, static_cast<int>(m_wSMTPPort), m_nConnectTimeoutMs);
  if (connected == Status::kSocket) {
    m_sError = "Unable to create the socket.";
    return false;
  }
  if (connected != Status::kOk) {
    m_sError = "Unable to connect to server " + m_sSMTPServerHostName + ":" + std::to_string(m_wSMTPPort);
    return false;
  }
  if (!CheckResponse(CONNECT_SUCCESS)) {
    m_sError = "Server didn't respond.";
    CloseConnection();
    return false;
  }
  const std::string hostName = platform::LocalHostName(kMaxHostName);
  bool offersStartTls = false;
  if (!Greet(hostName, &offersStartTls)) {
    CloseConnection();
    return false;
  }
  if (offersStartTls) {
    if (!SendText("STARTTLS\r\n") || !CheckResponse(CONNECT_SUCCESS)) {
      CloseConnection();
      return false;
    }
    // Nothing may arrive between the server's 220 and the handshake: such bytes would be taken as
    // replies of the encrypted session.
    if (!m_sPending.empty()) {
      m_sError = "The SMTP server sent data before the TLS handshake";
      CloseConnection();
      return false;
    }
    const int handshakeMs =
        TimeLeftMs(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nConnectTimeoutMs));
    if (m_stream.StartTls(m_sSMTPServerHostName, std::max(handshakeMs, 1)) != Status::kOk) {
      m_sError = "Unable to start TLS with server " + m_sSMTPServerHostName + ":" + std::to_string(m_wSMTPPort) +
                 ": " + m_stream.LastError();
      CloseConnection();
      return false;
    }
    // SMTP starts afresh after STARTTLS: the extensions heard in the clear no longer count, and
    // the client has to greet again.
    if (!Greet(hostName, &offersStartTls)) {
      CloseConnection();
      return false;
    }
  }
  if (!authenticate) {
    m_bConnected = true;
    return true;
  }
  if (user.empty()) {
    m_sError = "Username should not be empty";
    CloseConnection();
    return false;
  }
  if (!m_stream.IsTls() && !m_bAllowClearAuth) {
    m_sError = "The SMTP server does not offer STARTTLS, and the mail settings do not allow the user name and "
               "password to be sent over an unencrypted connection (smtpclearauth)";
    CloseConnection();
    return false;
  }
  if (!SendText("AUTH LOGIN\r\n")) return false;
  if (CheckResponse(AUTH_REQUEST)) {
    if (!SendText(Base64Line(user)) || !CheckResponse(AUTH_REQUEST) || !SendText(Base64Line(password)) ||
        !CheckResponse(AUTH_SUCCESS)) {
      CloseConnection();
      return false;
    }
    m_bConnected = true;
    return true;
  }
  // CheckResponse also fails when no reply could be read, and then the stream is closed; this
  // keeps a lost connection from being taken for a refusal of AUTH LOGIN.
  if (!m_stream.IsOpen()) return false;
  // Any other answer to AUTH LOGIN: the server is taken not to require authentication.
  m_bAuthSkipped = true;
  if (!SendText("HELO " + hostName + "\r\n") || !CheckResponse(GENERIC_SUCCESS)) {
    CloseConnection();
    return false;
  }
  m_bConnected = true;
  return true;
}

bool CSMTP::SendMail(CMailMessage& message) {
  if (!m_bConnected) {
    m_sError = "Must be connected";
    return false;
  }
  return PrepareMessage(message) && TransmitMessage(message);
}

bool CSMTP::PrepareMessage(CMailMessage& message) {
  if (message.GetRecipientCount(CMailMessage::TO) < 1) {
    m_sError = "No Recipients";
    return false;
  }
  std::vector<std::string> addresses{message.m_sFrom};
  for (int kind : {CMailMessage::TO, CMailMessage::CC, CMailMessage::BCC}) {
    std::string address;
    std::string name;
    for (int i = 0; message.GetRecipientAt(address, name, i, kind) != 0; ++i) addresses.push_back(address);
  }
  // The addresses are put between '<' and '>' in the MAIL and RCPT commands, where a line break
  // would start a command of its own.
  for (const std::string& address : addresses) {
    if (!IsValidMailAddress(address)) {
      m_sError = "Invalid Email Address: " + MakeHeaderText(address);
      return false;
    }
  }
  message.ComposeMessage();
  return true;
}

bool CSMTP::TransmitMessage(CMailMessage& message) {
  if (!m_bConnected) {
    m_sError = "Must be connected";
    return false;
  }
  // The first refused address ends the send before DATA. A refusal by code leaves the session
  // connected, so Disconnect can still send QUIT.
  if (!SendText("MAIL From: <" + message.m_sFrom + ">\r\n") || !CheckResponse(GENERIC_SUCCESS)) return false;
  for (int kind : {CMailMessage::TO, CMailMessage::CC, CMailMessage::BCC}) {
    std::string address;
    std::string name;
    for (int i = 0; message.GetRecipientAt(address, name, i, kind) != 0; ++i) {
      if (!SendText("RCPT TO: <" + address + ">\r\n") || !CheckResponse(GENERIC_SUCCESS)) return false;
    }
  }
  if (!SendText("DATA\r\n") || !CheckResponse(DATA_SUCCESS)) return false;
  // The CR LF in front of the dot ends a last body line that has no line end of its own. Only the
  // reply that follows tells whether the server took the message.
  if (!SendText(message.m_sHeader) || !SendText(StuffDots(message)) || !SendText("\r\n.\r\n")) return false;
  return CheckResponse(GENERIC_SUCCESS);
}

// Works on a normalized copy, so the message itself is unchanged: "a\r\n.b" becomes "a\r\n..b".
// The reserved size is an estimate, not a limit.
std::string CSMTP::StuffDots(const CMailMessage& message) const {
  const std::string body = NormalizeLineEnds(message.m_sBody);
  std::string out;
  out.reserve(body.size() + body.size() / 512 + 16);
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find("\r\n", start);
    if (end == std::string::npos) {
      AppendStuffedLine(body, start, body.size(), out);
      break;
    }
    AppendStuffedLine(body, start, end, out);
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

bool CSMTP::Disconnect() {
  if (!m_bConnected) {
    CloseConnection();
    return true;
  }
  // The reply is awaited only if QUIT went out; a wrong code makes the result false, but the
  // connection is closed either way.
  const bool answered = SendText("QUIT\r\n") && CheckResponse(QUIT_SUCCESS);
  CloseConnection();
  return answered;
}
