// The container of the MHT workbook: the archive header, the part headers, the quoted-printable
// encoding of the HTML and CSS parts, the Base64 image parts and the closing boundary. Every line
// ends with CR LF.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/base64.h"
#include "common/mime_types.h"
#include "output/mht_workbook_writer.h"
#include "platform/file.h"

namespace {

constexpr char kArchiveNote[] =
    "This document is a Single File Web Page, also known as a Web Archive file.  If you are seeing this "
    "message, your browser or editor doesn't support Web Archive files.  Please download a browser that "
    "supports Web Archive, such as Microsoft Internet Explorer.\r\n";
constexpr size_t kMaxQuotedLine = 75;  // characters before the soft break's '='

void Write(platform::File& file, const std::string& text) { file.Write(text.data(), text.size()); }

// The boundary line and the headers of one part, up to the blank line that ends them.
std::string PartHeader(const std::string& name, const char* encoding, const std::string& contentType) {
  return std::string("--") + MhtWorkbookWriter::kBoundary + "\r\nContent-Location: " + name +
         "\r\nContent-Transfer-Encoding: " + encoding + "\r\nContent-Type: " + contentType + "\r\n\r\n";
}

}  // namespace

namespace {

// What quoted-printable does with each byte: keeps it, encodes it as =XX, or (CR and LF) passes it as
// a line end.
enum QuotedClass : unsigned char { kQuotedKeep, kQuotedEncode, kQuotedCr, kQuotedLf };

constexpr std::array<unsigned char, 256> QuotedClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool keep = (c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t';
    classes[static_cast<size_t>(c)] = keep ? kQuotedKeep : kQuotedEncode;
  }
  classes['\r'] = kQuotedCr;
  classes['\n'] = kQuotedLf;
  return classes;
}
constexpr std::array<unsigned char, 256> kQuotedClass = QuotedClasses();

}  // namespace

void AppendQuotedPrintable(std::string& out, const char* data, size_t length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Written straight into room made for the worst case (every byte three characters, and a soft break
  // every 25 bytes at most), then cut to what was written.
  const size_t start = out.size();
  out.resize(start + 3 * length + 3 * (length / 25 + 1));
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  size_t count = 0;
  size_t i = 0;
  while (i < length) {
    // The run of bytes that stand for themselves, as far as the line has room, is copied whole.
    const size_t end = std::min(length, i + (kMaxQuotedLine - count));
    size_t j = i;
    while (j < end && kQuotedClass[in[j]] == kQuotedKeep) ++j;
    std::memcpy(p, in + i, j - i);
    p += j - i;
    count += j - i;
    i = j;
    if (i == length) break;
    const unsigned char c = in[i];
    const unsigned char kind = kQuotedClass[c];
    if (kind == kQuotedLf) {
      *p++ = '\n';
      count = 0;
      ++i;
      continue;
    }
    if (kind == kQuotedCr) {
      *p++ = '\r';
      ++i;
      continue;
    }
    const size_t token = kind == kQuotedKeep ? 1 : 3;
    if (count + token > kMaxQuotedLine) {
      *p++ = '=';
      *p++ = '\r';
      *p++ = '\n';
      count = 0;
      if (kind == kQuotedKeep) continue;  // the run goes on on the new line
    }
    if (kind == kQuotedKeep) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '=';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0F];
    }
    count += token;
    ++i;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string MhtPartName(const char* reference, size_t length) {
  std::string name;
  if (reference == nullptr) return name;
  name.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    if (reference[i] != '\r' && reference[i] != '\n') name += reference[i];
  }
  return name;
}

std::string MhtContentType(const std::string& partName) {
  // A name shorter than three characters is looked up whole.
  const std::string tail = partName.size() > 3 ? partName.substr(partName.size() - 3) : partName;
  // The shared table has no PNG; readers want the picture's own type for it.
  if (strcasecmp(tail.c_str(), "png") == 0) return "image/png";
  std::string type = GetContentTypeFromExtension(tail.c_str());
  return type.empty() ? "application/octet-stream" : type;
}

void MhtWorkbookWriter::WriteArchiveHeader(platform::File& file) const {
  std::string out = "MIME-Version: 1.0\r\n";
  out += "X-Document-Type: Workbook\r\n";
  out += "Content-Type: multipart/related; boundary=\"";
  out += kBoundary;
  out += "\"\r\n\r\n";
  out += kArchiveNote;
  out += "\r\n";
  Write(file, out);
}

void MhtWorkbookWriter::WriteQuotedPrintable(platform::File& file, const char* data, size_t length,
                                             const char* partName, const char* charset) const {
  std::string out;
  if (partName != nullptr) {
    out = PartHeader(MhtPartName(partName, std::strlen(partName)), "quoted-printable",
                     std::string("text/html; charset=\"") + charset + "\"");
  }
  out.reserve(out.size() + length + length / 4);
  AppendQuotedPrintable(out, data, length);
  Write(file, out);
}

void MhtWorkbookWriter::WriteQuotedPrintablePart(platform::File& file, const std::string& text, const char* partName,
                                                 const char* charset) const {
  WriteQuotedPrintable(file, text.data(), text.size(), partName, charset);
}

void MhtWorkbookWriter::WriteBase64PartHeader(platform::File& file, const std::string& partName) const {
  const std::string name = MhtPartName(partName.data(), partName.size());
  Write(file, PartHeader(name, "base64", MhtContentType(name)));
}

bool MhtWorkbookWriter::WriteImagePart(platform::File& file, const std::string& partName,
                                       const std::string& path) const {
  // Only a regular file: opening a pipe or a device could block or never end.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  platform::File image;
  try {
    image.Open(path, platform::File::kRead);
  } catch (const platform::FileException&) {
    return false;
  }
  WriteBase64PartHeader(file, partName);
  CBase64 base64;
  std::string encoded;
  char block[kImageBlock];
  while (true) {
    // A short read in the middle of the file would put padding in the middle of the stream:
    // every block but the last is filled.
    size_t filled = 0;
    while (filled < sizeof block) {
      const size_t got = image.Read(block + filled, sizeof block - filled);
      if (got == 0) break;
      filled += got;
    }
    if (filled == 0) break;
    base64.EncodeWithLineBreaks(&encoded, block, static_cast<int>(filled));
    Write(file, encoded);
    if (filled < sizeof block) break;
  }
  Write(file, "\r\n");
  return true;
}

void MhtWorkbookWriter::WriteSheetPageEnd(platform::File& file) const {
  static constexpr char kEnd[] = "\r\n</body>\r\n</html>\r\n\r\n";
  WriteQuotedPrintable(file, kEnd, sizeof kEnd - 1, nullptr, "us-ascii");
}
