/*
 * Turns a mail message into multipart MIME text, held entirely in memory. Composing runs the base
 * class's fixed sequence: BuildHeader adds the MIME lines, then BuildBody moves the user's text
 * into the part list and rebuilds `m_sBody` from that list. For each part, AppendParts looks up an
 * agent by type number in the shared registry and lets it append the part's header and content to
 * the body. Text is wrapped and, if it isn't ASCII, quoted-printable encoded; files are read from
 * disk and written as Base64. Parts must therefore be added before composing, and attached files
 * must be readable at that moment.
 */
#include "mail/mime_message.h"

#include <algorithm>

#include "common/base64.h"
#include "platform/ascii_text.h"
#include "platform/code_page.h"

namespace {

constexpr char kWhiteSpace[] = " \t\r\n\v\f";
// Bytes per Base64 line of an attachment: 54 bytes give 72 characters.
constexpr size_t kBytesPerLine = 54;

bool EndsWithCrLf(const std::string& text) {
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsAscii(const std::string& text) {
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative and pass the
  // comparison.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string QuotedPrintable(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Characters of an encoded line before the soft break's '='.
  constexpr size_t kMaxLine = 75;
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // True for the last byte of the text and for a byte directly before CR LF, so "a \r\n" is
    // written as "a=20\r\n".
    const bool lineEnd = i + 1 >= text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    // Only a full CR LF pair is a hard line break; a lone CR or LF falls through and is written as
    // "=0D" or "=0A".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      count = 0;
      continue;
    }
    // A blank or tab that ends a line is encoded: mail servers may strip it.
    const bool literal = ((c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !lineEnd));
    const size_t token = literal ? 1 : 3;
    // An "=XX" group is never split by a soft break. With 74 characters on the line, a byte
    // needing three would make 77, so "=" and CR LF go out first and the group opens the next
    // line.
    if (count + token > kMaxLine) {
      out += "=\r\n";
      count = 0;
    }
    if (literal) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
    count += token;
  }
  return out;
}

// --- type manager ------------------------------------------------------------------------------

CMIMEMessage::CMIMETypeManager& CMIMEMessage::CMIMETypeManager::Instance() {
  static CMIMETypeManager manager;
  return manager;
}

void CMIMEMessage::CMIMETypeManager::RegisterAgent(std::unique_ptr<CMIMEContentAgent> agent) {
  if (!agent) return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_agents.push_back(std::move(agent));
}

// The pointer is used after the lock is released. That works because agents are never removed, and
// growth of the vector moves the owning pointers, not the agents.
CMIMEContentAgent* CMIMEMessage::CMIMETypeManager::FindAgent(int contentType) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const std::unique_ptr<CMIMEContentAgent>& agent : m_agents) {
    if (agent->HandlesType(contentType)) return agent.get();
  }
  return nullptr;
}

int CMIMEMessage::CMIMETypeManager::GetAgentCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int>(m_agents.size());
}

// --- message -----------------------------------------------------------------------------------

CMIMEMessage::CMIMEMessage()
    : m_sNoMIMEText("This is a multi-part message in MIME format."),
      m_sPartBoundary("ZQ_MAIL_PaRt_BoUnDaRy_05151998"),
      m_sMIMEContentType("multipart/mixed") {
  static std::once_flag registered;
  // The first message constructed supplies the wrap width of the shared text agent; a different
  // line length in a later message doesn't change it.
  std::call_once(registered, [this] {
    CMIMETypeManager& manager = CMIMETypeManager::Instance();
    manager.RegisterAgent(std::make_unique<CTextPlain>(TEXT_PLAIN, static_cast<unsigned>(GetLineLength())));
    manager.RegisterAgent(std::make_unique<CAppOctetStream>(APPLICATION_OCTETSTREAM));
  });
}

CMIMEMessage::~CMIMEMessage() = default;

// Because text goes to the front, several text parts end up in the reverse of the order they were
// added. Trimming also strips the indentation of a text's first line, and blanks around an
// attachment's path.
int CMIMEMessage::AddPart(const std::string& content, int contentType, const std::string& parameters, int encoding,
                          int pathFlag) {
  CMIMEPart part{encoding, contentType, parameters, pathFlag, platform::Trim(content, kWhiteSpace)};
  if (contentType == TEXT_PLAIN) {
    m_MIMEPartList.insert(m_MIMEPartList.begin(), std::move(part));
  } else {
    m_MIMEPartList.push_back(std::move(part));
  }
  return 1;
}

// In MIME the CR LF before a boundary belongs to the boundary, not to the part, so a part's final
// line end is reused here instead of being doubled.
void CMIMEMessage::InsertBoundary(std::string& text) const {
  if (!EndsWithCrLf(text)) text += "\r\n";
  text += "--" + m_sPartBoundary + "\r\n";
}

void CMIMEMessage::InsertEndBoundary(std::string& text) const {
  if (!EndsWithCrLf(text)) text += "\r\n";
  text += "--" + m_sPartBoundary + "--\r\n";
}

void CMIMEMessage::BuildHeader() {
  CMailMessage::BuildHeader();
  AppendHeaderLine("MIME-Version: 1.0");
  AppendHeaderLine("Content-Type: " + m_sMIMEContentType + "; boundary=" + m_sPartBoundary);
}

void CMIMEMessage::BuildBody() {
  // The text must be stored as a part before the next statement overwrites `m_sBody` with the
  // preamble. It lands ahead of all parts added earlier; an empty body yields no text part.
  if (!m_sBody.empty()) AddPart(m_sBody, TEXT_PLAIN);
  m_sBody = m_sNoMIMEText + "\r\n\r\n";
  AppendParts();
  InsertEndBoundary(m_sBody);
  CMailMessage::BuildBody();
}

void CMIMEMessage::AppendParts() {
  for (const CMIMEPart& part : m_MIMEPartList) {
    const CMIMEContentAgent* agent = CMIMETypeManager::Instance().FindAgent(part.m_nContentType);
    // Checked before the boundary is written, so a type without an agent leaves no trace in the
    // body.
    if (agent == nullptr) continue;
    InsertBoundary(m_sBody);
    // A part the agent cannot write (a missing attachment) stays as an empty part after its boundary.
    agent->WritePart(part.m_sContent, part.m_sParameters, part.m_nEncoding, part.m_nPathFlag, m_sBody);
  }
}

// --- text part ---------------------------------------------------------------------------------

std::string CTextPlain::WritePartHeader(const std::string& content, const std::string& parameters, int encoding,
                                        int pathFlag) const {
  // `parameters` directly follows the type or charset, so it must bring its own leading "; ".
  if (IsAscii(content)) {
    return "Content-Type: " + GetTypeString() + parameters + "\r\n" + "Content-Transfer-Encoding: 7Bit\r\n\r\n";
  }
  // 8-bit text: UTF-8 when it is that, else the code page the console's pages post in.
  const char* charset = platform::IsValidUtf8(content.data(), content.size()) ? "; charset=utf-8" : "; charset=windows-1252";
  return "Content-Type: " + GetTypeString() + charset + parameters + "\r\n" +
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
}

int CTextPlain::WritePart(const std::string& content, const std::string& parameters, int encoding, int pathFlag,
                          std::string& destination) const {
  destination += WritePartHeader(content, parameters, encoding, pathFlag);
  // Line ends become CR LF first, so the column count restarts at every line the user wrote.
  const std::string text = WrapLines(NormalizeLineEnds(content));
  // Tests the original `content`, as WritePartHeader does, so the declared encoding and the actual
  // one agree. Wrapping comes before encoding, so its breaks become hard line breaks.
  destination += IsAscii(content) ? text : QuotedPrintable(text);
  return 1;
}

// Expects CR LF line ends; a lone LF would count as an ordinary character. Columns are bytes, but
// since breaks fall only at a blank, a UTF-8 sequence is never split.
std::string CTextPlain::WrapLines(const std::string& text) const {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  size_t lineStart = 0;               // in `out`
  size_t lastBlank = std::string::npos;  // in `out`, within the current line
  unsigned count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      lineStart = out.size();
      lastBlank = std::string::npos;
      count = 0;
      continue;
    }
    out += text[i];
    if (text[i] == ' ') lastBlank = out.size() - 1;
    // With a width of 76 and the last blank in column 71, the 77th byte triggers the break: the
    // blank is dropped and the six bytes after it open the next line. If there is no blank yet,
    // counting goes on and the next blank triggers the break.
    if (++count <= m_nWrapPos || lastBlank == std::string::npos) continue;
    // Break at the last blank: white space before it leaves the end of this line, white space after
    // it the start of the next.
    size_t left = lastBlank;
    while (left > lineStart && IsSpaceOrTab(out[left - 1])) --left;
    size_t right = lastBlank + 1;
    while (right < out.size() && IsSpaceOrTab(out[right])) ++right;
    const std::string rest = out.substr(right);
    out.resize(left);
    out += "\r\n";
    lineStart = out.size();
    out += rest;
    lastBlank = std::string::npos;
    count = 0;
  }
  return out;
}

// --- attachment part ---------------------------------------------------------------------------

std::string AttachmentFileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string full = slash == std::string::npos ? path : path.substr(slash + 1);
  // Searched after the directories are cut off, so a dot in a folder name isn't taken for an
  // extension. Name and extension are limited separately: 300 characters plus ".pdf" become 255
  // plus ".pdf".
  const size_t dot = full.rfind('.');
  std::string name = full.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : full.substr(dot);
  if (name.size() > 255) name.resize(255);
  if (extension.size() > 255) extension.resize(255);
  std::string clean;
  bool quote = false;
  for (unsigned char c : name + extension) {
    // Dropping CR and LF here also keeps a file name from starting a new header line.
    if (c < 0x20 || c == 0x7F) continue;
    if (c >= 0x80) c = '_';
    if (c == ' ' || std::string("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string::npos) {
      quote = true;
    }
    if (c == '"' || c == '\\') clean += '\\';
    clean += static_cast<char>(c);
  }
  return quote ? "\"" + clean + "\"" : clean;
}

std::string CAppOctetStream::WritePartHeader(const std::string& content, const std::string& parameters, int encoding,
                                             int pathFlag) const {
  const std::string name = AttachmentFileName(content);
  return "Content-Type: " + GetTypeString() + "; file=" + name + "\r\n" +
         "Content-Transfer-Encoding: base64\r\n" + "Content-Disposition: attachment; filename=" + name + "\r\n" +
         "\r\n";
}

int CAppOctetStream::WritePart(const std::string& content, const std::string& parameters, int encoding,
                               int pathFlag, std::string& destination) const {
  if (content.empty()) return 0;
  platform::File file;
  try {
    // Opened before anything is appended, so a failure leaves `destination` unchanged.
    file.Open(content, platform::File::kRead);
  } catch (const platform::FileException&) {
    return 0;
  }
  destination += WritePartHeader(content, parameters, encoding, pathFlag);
  EncodeFile(file, destination);
  try {
    file.Close();
  } catch (const platform::FileException&) {
  }
  return 1;
}

void CAppOctetStream::EncodeFile(platform::File& file, std::string& destination) const {
  // Read in large blocks, cut into 54-byte lines: the lines are those of reading 54 bytes at a time,
  // up to and including the first short (possibly empty) block.
  std::vector<char> block(kBytesPerLine * 1024);
  try {
    // Each 54 bytes become 72 characters plus CR LF, hence 74. This is only a size hint, so a
    // failure to get the length is ignored.
    destination.reserve(destination.size() + file.GetLength() / kBytesPerLine * 74 + 80);
  } catch (const platform::FileException&) {
  }
  CBase64 base64;
  std::string line;
  for (;;) {
    size_t have = 0;
    bool atEnd = false;
    bool failed = false;
    try {
      // A read may return less than requested. Filling the block, whose size is a multiple of 54,
      // keeps a short, padded line from appearing in the middle of the file.
      while (have < block.size()) {
        const size_t read = file.Read(block.data() + have, block.size() - have);
        if (read == 0) {
          atEnd = true;
          break;
        }
        have += read;
      }
    } catch (const platform::FileException&) {
      failed = true;
    }
    size_t position = 0;
    for (; have - position >= kBytesPerLine; position += kBytesPerLine) {
      destination += base64.Encode(&line, block.data() + position, static_cast<int>(kBytesPerLine));
      destination += "\r\n";
    }
    if (failed) break;
    if (atEnd) {
      // A 100-byte file gives one full line, then its remaining 46 bytes as 64 characters
      // including padding.
      destination += base64.Encode(&line, block.data() + position, static_cast<int>(have - position));
      destination += "\r\n";
      break;
    }
  }
  destination += "\r\n";
}
