// Composes a MIME message from arbitrary subject, recipient list and body text, and checks what would
// go on the wire: the header is whole lines of at most 998 bytes with no bare CR or LF, and the data
// after DATA has CR LF line ends only, no line over 998 bytes, and no line that is a lone '.', so no
// input can add a header or end the data early.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/mail_message.h"
#include "mail/mime_message.h"
#include "mail/smtp_client.h"

namespace {

// Every line of `text` ends with CR LF, no CR or LF stands alone, and no line is longer than
// `maxLength` bytes; with `dataLines` no line is a lone '.'.
void CheckLines(const std::string& text, bool dataLines, size_t maxLength = 998) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) std::abort();  // text after the last CR LF
    const std::string line = text.substr(start, end - start);
    if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos) std::abort();
    if (line.size() > maxLength) std::abort();
    if (dataLines && line == ".") std::abort();
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by byte 0xFF: subject, recipient list, body, Cc list.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string fields[4];
  size_t field = 0;
  for (const char c : input) {
    if (static_cast<unsigned char>(c) == 0xFF && field < 3) {
      ++field;
    } else {
      fields[field] += c;
    }
  }
  CMIMEMessage message;
  message.m_sFrom = "report@example.com";
  message.m_sSubject = fields[0];
  message.AddRecipientList(fields[1], CMailMessage::TO);
  message.m_sBody = fields[2];
  message.AddRecipientList(fields[3], CMailMessage::CC);
  message.ComposeMessage();

  // The header: lines, and every line either "Name: ..." or a folded continuation. Their length is
  // bounded when every address is one the client would send (it refuses the others before composing).
  bool sendable = true;
  std::string address;
  std::string name;
  for (int kind : {CMailMessage::TO, CMailMessage::CC}) {
    for (int i = 0; message.GetRecipientAt(address, name, i, kind) != 0; ++i) {
      if (!IsValidMailAddress(address)) sendable = false;
      // An address that passes the check holds nothing that could leave the angle brackets of a command.
      if (IsValidMailAddress(address) && address.find_first_of("<> \r\n\t\0", 0, 7) != std::string::npos) {
        std::abort();
      }
    }
  }
  CheckLines(message.m_sHeader, false, sendable ? 998 : std::string::npos);
  if (message.m_sHeader.size() < 4 || message.m_sHeader.compare(message.m_sHeader.size() - 4, 4, "\r\n\r\n") != 0) {
    std::abort();
  }
  size_t lines = 0;
  for (size_t at = 0; at + 2 < message.m_sHeader.size(); at = message.m_sHeader.find("\r\n", at) + 2) {
    const char first = message.m_sHeader[at];
    if (first != ' ' && message.m_sHeader.find(": ", at) > message.m_sHeader.find("\r\n", at)) std::abort();
    if (first != ' ') ++lines;
  }
  if (lines != 8) std::abort();  // From, To, Cc, Date, Subject, X-Mailer, MIME-Version, Content-Type

  CSMTP smtp("127.0.0.1", 25);
  CheckLines(smtp.StuffDots(message), true);
  return 0;
}
