#include "mail/mail_message.h"

#include <ctime>

#include "common/base64.h"
#include "common/system_utils.h"
#include "platform/ascii_text.h"
#include "platform/code_page.h"

namespace {

// The longest header line RFC 5322 allows, without its CR LF.
constexpr size_t kMaxHeaderLine = 998;
// A display name longer than this is written as encoded words, so that it folds.
constexpr size_t kMaxPlainName = 200;

bool IsAtext(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$%&'*+-/=?^_`{|}~"; *p != '\0'; ++p) {
    if (c == static_cast<unsigned char>(*p)) return true;
  }
  return false;
}

bool IsPrintableAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Length of the UTF-8 sequence that starts with `lead`, 0 when it cannot start one.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The text as RFC 2047 "B" encoded words of at most 75 bytes, joined by CR LF and a blank.
std::string EncodedWords(const std::string& text) {
  const bool utf8 = platform::IsValidUtf8(text.data(), text.size());
  const std::string open = utf8 ? "=?UTF-8?B?" : "=?windows-1252?B?";
  // Bytes per word: the largest multiple of 3 whose Base64 fits 75 bytes with the delimiters.
  const size_t budget = (75 - open.size() - 2) / 4 * 3;
  std::string out;
  CBase64 base64;
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    while (end < text.size()) {
      const size_t length = utf8 ? Utf8SequenceLength(static_cast<unsigned char>(text[end])) : 1;
      if (end + length - start > budget) break;
      end += length;
    }
    std::string encoded;
    base64.Encode(&encoded, text.data() + start, static_cast<int>(end - start));
    if (!out.empty()) out += "\r\n ";
    out += open + encoded + "?=";
    start = end;
  }
  return out;
}

// A display name as an RFC 5322 phrase: words of atext between single blanks stay as they are; any
// other name becomes a quoted-string, so that a ',', '@', ';' or '"' in it can never be read as
// another address.
std::string DisplayName(const std::string& name) {
  bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ';
  for (size_t i = 0; i < name.size() && plain; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    plain = IsAtext(c) || (c == ' ' && i + 1 < name.size() && name[i + 1] != ' ');
  }
  if (plain) return name;
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

using platform::Trim;

}  // namespace

bool IsValidMailAddress(const std::string& address) {
  if (address.size() > 254) return false;
  const size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at > 64 || at + 1 >= address.size()) return false;
  // Local part: dot-atom.
  bool previousDot = true;
  for (size_t i = 0; i < at; ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if (c == '.') {
      if (previousDot) return false;
      previousDot = true;
    } else if (IsAtext(c) && c != '%' && c != '!') {
      // '%' and '!' are the old source-route forms: a server that honours them would relay the mail
      // to the host they name.
      previousDot = false;
    } else {
      return false;
    }
  }
  if (previousDot) return false;
  // Domain: labels of letters, digits and '-', not starting or ending with '-'.
  size_t labelLength = 0;
  char previous = '.';
  for (size_t i = at + 1; i < address.size(); ++i) {
    const char c = address[i];
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      if (c == '-' && labelLength == 0) return false;
      if (++labelLength > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  return labelLength > 0 && previous != '-';
}

std::string NormalizeLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MakeHeaderText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) c = ' ';
  }
  return out;
}

std::string EncodeHeaderField(const std::string& name, const std::string& value) {
  const std::string safe = MakeHeaderText(value);
  std::string plain = safe;
  for (char& c : plain) {
    if (c == '\t') c = ' ';
  }
  if (IsPrintableAscii(plain) && name.size() + 2 + safe.size() <= kMaxHeaderLine) return name + ": " + safe;
  return name + ": " + EncodedWords(safe);
}

CMailMessage::CMailMessage() : m_sXMailer("Tabulon") {}

CMailMessage::~CMailMessage() = default;

const std::vector<CMailMessage::CRecipient>* CMailMessage::List(int kind) const {
  switch (kind) {
    case TO:
      return &m_ToRecipients;
    case CC:
      return &m_CCRecipients;
    case BCC:
      return &m_BCCRecipients;
    default:
      return nullptr;
  }
}

std::vector<CMailMessage::CRecipient>* CMailMessage::List(int kind) {
  return const_cast<std::vector<CRecipient>*>(static_cast<const CMailMessage*>(this)->List(kind));
}

int CMailMessage::GetRecipientCount(int kind) const {
  const std::vector<CRecipient>* list = List(kind);
  return list == nullptr ? 0 : static_cast<int>(list->size());
}

int CMailMessage::GetRecipientAt(std::string& address, std::string& name, int index, int kind) const {
  address.clear();
  name.clear();
  const std::vector<CRecipient>* list = List(kind);
  if (list == nullptr || index < 0 || static_cast<size_t>(index) >= list->size()) return 0;
  address = (*list)[static_cast<size_t>(index)].m_sEmailAddress;
  name = (*list)[static_cast<size_t>(index)].m_sFriendlyName;
  return 1;
}

int CMailMessage::AddRecipient(const std::string& address, const std::string& name, int kind) {
  std::vector<CRecipient>* list = List(kind);
  if (list != nullptr) list->push_back(CRecipient{address, name});
  return 1;
}

int CMailMessage::AddRecipientList(const std::string& list, int kind) {
  size_t start = 0;
  for (;;) {
    const size_t stop = list.find(';', start);
    const std::string entry =
        Trim(list.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    const size_t open = entry.find('<');
    if (open != std::string::npos) {
      const size_t close = entry.find('>', open + 1);
      if (close == std::string::npos) return 0;
      AddRecipient(Trim(entry.substr(open + 1, close - open - 1)), Trim(entry.substr(0, open)), kind);
    } else if (!entry.empty()) {
      AddRecipient(entry, "", kind);
    }
    if (stop == std::string::npos) return 1;
    start = stop + 1;
  }
}

void CMailMessage::ComposeMessage() {
  ResetHeader();
  BuildHeader();
  TerminateHeader();
  BuildBody();
}

void CMailMessage::ResetHeader() { m_sHeader.clear(); }

void CMailMessage::AppendHeaderLine(const std::string& line) {
  m_sHeader += line;
  m_sHeader += "\r\n";
}

void CMailMessage::TerminateHeader() { m_sHeader += "\r\n"; }

std::string CMailMessage::RecipientLine(const std::vector<CRecipient>& list) const {
  // Entries are joined by "," without blanks. A line that would grow past the header limit (keeping
  // room for the comma that may follow) is folded before the next entry; a long or non-ASCII name is
  // written as encoded words, which fold by themselves.
  std::string text;
  size_t lineLength = 4;  // "To: " or "Cc: "
  for (size_t i = 0; i < list.size(); ++i) {
    std::string name = MakeHeaderText(list[i].m_sFriendlyName);
    if (!IsPrintableAscii(name) || name.size() > kMaxPlainName) {
      name = EncodedWords(name) + " ";
    } else if (!name.empty()) {
      name = DisplayName(name) + " ";
    }
    const std::string entry = name + "<" + MakeHeaderText(list[i].m_sEmailAddress) + ">";
    const size_t firstBreak = entry.find("\r\n");
    const size_t firstSegment = firstBreak == std::string::npos ? entry.size() : firstBreak;
    if (i > 0) {
      text += ",";
      ++lineLength;
      if (lineLength + firstSegment + 1 > kMaxHeaderLine) {
        text += "\r\n ";
        lineLength = 1;
      }
    }
    text += entry;
    const size_t lastBreak = entry.rfind("\r\n");
    lineLength = lastBreak == std::string::npos ? lineLength + entry.size() : entry.size() - lastBreak - 2;
  }
  return text;
}

void CMailMessage::BuildHeader() {
  AppendHeaderLine(EncodeHeaderField("From", m_sFrom));
  AppendHeaderLine("To: " + RecipientLine(m_ToRecipients));
  AppendHeaderLine("Cc: " + RecipientLine(m_CCRecipients));
  m_tDateTime = m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr));
  // The local time with its numeric zone and a four-digit year: a zone name ("JST") or a two-digit
  // year leaves mail readers to guess the instant.
  AppendHeaderLine("Date: " + FormatLocalTime(m_tDateTime, "%a, %d %b %Y %H:%M:%S %z"));
  AppendHeaderLine(EncodeHeaderField("Subject", m_sSubject));
  AppendHeaderLine(EncodeHeaderField("X-Mailer", m_sXMailer));
}

void CMailMessage::BuildBody() {
  if (m_sBody.size() < 2 || m_sBody.compare(m_sBody.size() - 2, 2, "\r\n") != 0) m_sBody += "\r\n";
}
