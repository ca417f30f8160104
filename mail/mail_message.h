// An Internet mail message as the SMTP client sends it: a sender, three recipient lists, a subject, a
// body and the header block built from them.
//
// The header and body are built by virtual operations in a fixed order (ComposeMessage), so that a
// subclass (CMIMEMessage) can extend the header and replace the body while this class keeps the
// envelope rules. Callers set m_sFrom, m_sSubject and m_sBody directly, add recipients, and hand the
// message to CSMTP::SendMail, which composes it once. Composing twice is not supported: the body is
// worked on as the first composition left it.
//
// Header values never carry a line break: a CR, LF or NUL in the subject, the mailer text or a display
// name is written as a blank, and a subject that is not plain ASCII, or too long for one header line,
// is written as RFC 2047 encoded words on folded lines. A display name that is not plain words is
// quoted, so the To and Cc lines name exactly the recipients the message is sent to. The Date line
// is the local time with its numeric zone ("+0900"). Addresses are not changed here; the SMTP client
// refuses a message whose addresses are not plain addr-specs (IsValidMailAddress) before it sends any
// of them.
//
// A message belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CMailMessage {
 public:
  struct CRecipient {
    std::string m_sEmailAddress;
    std::string m_sFriendlyName;  // may be empty
  };
  // Recipient kinds; any other value selects no list.
  enum RecipientKind { TO = 0, CC = 1, BCC = 2 };

  CMailMessage();
  virtual ~CMailMessage();

  // The width the message text is wrapped to (76).
  int GetLineLength() const { return m_nLineLength; }

  // The number of recipients of `kind`; 0 for an unknown kind.
  int GetRecipientCount(int kind) const;
  // 1 with copies of the recipient's address and name when `index` lies within the list of `kind`;
  // 0 with both outputs emptied otherwise.
  int GetRecipientAt(std::string& address, std::string& name, int index, int kind) const;
  // Appends a recipient to the list of `kind` (nothing for an unknown kind). Always 1.
  int AddRecipient(const std::string& address, const std::string& name = "", int kind = TO);
  // Splits `list` at every ';' and adds each entry, blanks around it trimmed: "name <address>" (name
  // and address trimmed too), or the whole entry as the address. Empty entries (a trailing ';', two
  // ';' in a row) are skipped. Returns 1, or 0 at the first entry holding '<' without a following
  // '>' (the entries before it stay added).
  int AddRecipientList(const std::string& list, int kind = TO);

  // ResetHeader, BuildHeader, TerminateHeader, BuildBody, in that order, through the virtual slots.
  void ComposeMessage();

  // The clock that dates the message (seconds since the epoch); the current time by default.
  void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

  std::string m_sFrom;     // the From address, also the envelope sender
  std::string m_sSubject;
  std::string m_sXMailer;  // "Tabulon"
  std::string m_sHeader;   // built by ComposeMessage
  int64_t m_tDateTime = 0; // set when the header is built
  std::string m_sBody;     // after ComposeMessage: the whole body as it is sent (before dot-stuffing)

 protected:
  virtual void BuildHeader();
  virtual void BuildBody();
  virtual void TerminateHeader();
  virtual void ResetHeader();
  virtual void AppendHeaderLine(const std::string& line);

  const std::vector<CRecipient>* List(int kind) const;
  std::vector<CRecipient>* List(int kind);

  int m_nLineLength = 76;
  std::vector<CRecipient> m_ToRecipients;
  std::vector<CRecipient> m_CCRecipients;
  std::vector<CRecipient> m_BCCRecipients;

 private:
  std::string RecipientLine(const std::vector<CRecipient>& list) const;
  std::function<int64_t()> m_clock;
};

// True when `address` is a plain addr-spec "local@domain": a dot-atom local part of at most 64 bytes
// and a domain of dot-separated labels of letters, digits and '-', at most 254 bytes in all, printable
// ASCII only. No blanks, control characters, '<', '>', quotes, comments or route syntax (neither
// '%' nor '!' in the local part).
bool IsValidMailAddress(const std::string& address);

// A header value made safe for one header field: CR, LF, NUL and other control bytes become blanks.
std::string MakeHeaderText(const std::string& text);

// The header field "<name>: <value>" as one or more lines without the final CR LF. A value of printable
// ASCII whose line fits 998 bytes is written as it is; any other value is written as RFC 2047 encoded
// words ("=?UTF-8?B?...?=" when the value is valid UTF-8, else "=?windows-1252?B?...?="), each at most
// 75 bytes, on lines folded with CR LF and a blank. Characters are never split between words.
std::string EncodeHeaderField(const std::string& name, const std::string& value);

// Every CR or LF that is not part of a CR LF pair becomes CR LF, so no line end of a user's text can be read
// differently by two mail servers (a bare LF before a '.' must never end the data early).
std::string NormalizeLineEnds(const std::string& text);
