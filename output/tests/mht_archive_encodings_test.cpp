// The MHT container byte for byte: quoted-printable, part headers, Base64 image parts, content types.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "output/mht_workbook_writer.h"
#include "output/tests/mht_test_support.h"
#include "platform/file.h"

namespace {

using writer_test::ReadFile;
using writer_test::TempDir;

// Encodes into an empty string with one call, so the line count starts at zero and the result
// holds nothing but that call's output.
std::string Qp(const std::string& data) {
  std::string out;
  AppendQuotedPrintable(out, data.data(), data.size());
  return out;
}

// The pattern runs 3, 10, 17 and so on, and repeats after 256 bytes. Since 1026 is not a multiple
// of 256, the second block of an image starts with 17 where the first starts with 3, so a block
// written twice or out of order would change the Base64 text.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return bytes;
}

class MhtEncodingsTest : public ::testing::Test {
 protected:
  MhtEncodingsTest() : writer_(nullptr, nullptr, {}, CellTyping{}) {}

  // What `write` puts into a fresh file.
  template <typename Write>
  std::string Written(Write write) {
    // The counter goes up before use, giving out1, out2 and so on, so several calls in one test do
    // not read each other's output.
    const std::string path = dir_.Path("out" + std::to_string(++files_));
    {
      platform::File file;
      file.Open(path, platform::File::kCreateWrite);
      write(file);
      // Closed before the file is read back, so the comparison sees the finished file.
      file.Close();
    }
    return ReadFile(path);
  }
  // Returns the path of the stored file, ready to be passed to WriteImagePart as the image source.
  std::string Put(const std::string& name, const std::string& bytes) {
    return writer_test::PutFile(dir_.Path(name), bytes);
  }

  TempDir dir_;
  MhtWorkbookWriter writer_;
  int files_ = 0;
};

TEST(MhtQuotedPrintable, Table) {
  const std::string hundred(100, 'x');
  const std::string dots74(74, '.');
  // A line holds up to 75 characters, and the "=" of the soft break makes 76. An encoded byte
  // takes three places: after 74 dots "=3D" would reach 77, so the break comes before it. A lone
  // CR takes no place: 70 characters, the CR and 5 more still fill one line of 75.
  struct Case {
    const char* name;
    // Input with a NUL needs the constructor that takes a length, as a plain literal would end at
    // the NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"equals sign", "A=B", "A=3DB"},
      {"high byte", "\xE9", "=E9"},
      {"control byte and DEL", std::string("\x01\x7F", 2), "=01=7F"},
      {"NUL", std::string("a\0b", 3), "a=00b"},
      {"100 printable characters", hundred, hundred.substr(0, 75) + "=\r\n" + hundred.substr(75)},
      {"tab and blank stand for themselves", "a\tb c", "a\tb c"},
      {"blank before CR LF is not encoded", "ab \r\n", "ab \r\n"},
      {"CR LF passes and restarts the count", hundred.substr(0, 70) + "\r\n" + hundred.substr(0, 70),
       hundred.substr(0, 70) + "\r\n" + hundred.substr(0, 70)},
      {"a lone CR keeps the count", hundred.substr(0, 70) + "\r" + hundred.substr(0, 10),
       hundred.substr(0, 70) + "\r" + hundred.substr(0, 5) + "=\r\n" + hundred.substr(0, 5)},
      {"a token is never split by the soft break", dots74 + "=", dots74 + "=\r\n=3D"},
      {"75 characters fit one line", hundred.substr(0, 75), hundred.substr(0, 75)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Qp(c.in), c.out);
  }
  // Every call starts a fresh count: two pieces of 60 give one line of 120.
  std::string out;
  AppendQuotedPrintable(out, hundred.data(), 60);
  AppendQuotedPrintable(out, hundred.data(), 60);
  EXPECT_EQ(out, std::string(120, 'x'));
}

TEST(MhtPartNames, ContentTypesAndNames) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.gif", "image/gif"},
      {"images/photo.JPG", "image/jpeg"},
      {"logo.jpeg", "application/octet-stream"},  // "peg" is in no entry
      {"chart.png", "image/png"},  // not from the table, which has no PNG
      {"CHART.PNG", "image/png"},
      {"x.bmp", "image/bmp"},
      {"gi", "application/octet-stream"},         // shorter than three: looked up whole
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MhtContentType(c.name), c.type);
  }
  // The name goes into a header line, where a line end would start a new header and a blank line
  // would start the body. The three CR LF pairs are dropped and the other characters stay.
  const std::string injected = "a.gif\r\nContent-Type: text/html\r\n\r\n<script>";
  EXPECT_EQ(MhtPartName(injected.data(), injected.size()), "a.gifContent-Type: text/html<script>");
}

TEST_F(MhtEncodingsTest, ArchiveHeaderPartHeaderAndPageEnd) {
  EXPECT_EQ(Written([&](platform::File& f) { writer_.WriteArchiveHeader(f); }),
            "MIME-Version: 1.0\r\nX-Document-Type: Workbook\r\n"
            "Content-Type: multipart/related; boundary=\"----=_NextPart_01C9ECD4.4FF9C280\"\r\n\r\n"
            "This document is a Single File Web Page, also known as a Web Archive file.  If you are seeing this "
            "message, your browser or editor doesn't support Web Archive files.  Please download a browser that "
            "supports Web Archive, such as Microsoft Internet Explorer.\r\n\r\n");
  // The delimiter line is the boundary declared in the archive header with two more hyphens in
  // front, as MIME requires; a blank line then separates the part's headers from its encoded text.
  EXPECT_EQ(Written([&](platform::File& f) { writer_.WriteQuotedPrintablePart(f, "a=b", "x.htm", "us-ascii"); }),
            "------=_NextPart_01C9ECD4.4FF9C280\r\nContent-Location: x.htm\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/html; charset=\"us-ascii\"\r\n\r\n"
            "a=3Db");
  // Writes the encoded text alone, without delimiter or part headers.
  EXPECT_EQ(Written([&](platform::File& f) { writer_.WriteQuotedPrintable(f, "a=b", 3, nullptr, "us-ascii"); }),
            "a=3Db");
  // Ends with two CR LF pairs; a MIME parser counts the last one as part of the delimiter that
  // follows.
  EXPECT_EQ(Written([&](platform::File& f) { writer_.WriteSheetPageEnd(f); }), "\r\n</body>\r\n</html>\r\n\r\n");
}

TEST_F(MhtEncodingsTest, ImagePartsAreWholeBase64Lines) {
  const std::string header =
      "------=_NextPart_01C9ECD4.4FF9C280\r\nContent-Location: img/a.gif\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Type: image/gif\r\n\r\n";
  CBase64 base64;
  // Two blocks of 1026 bytes: 2 x 18 lines of 76 characters, then one more CR LF.
  const std::string two = Bytes(2052);
  std::string part = Written([&](platform::File& f) {
    EXPECT_TRUE(writer_.WriteImagePart(f, "img/a.gif", Put("two.gif", two)));
  });
  // Stops the test on a mismatch, because the substr below would throw if the part were shorter
  // than the header.
  ASSERT_EQ(part.compare(0, header.size(), header), 0) << part.substr(0, 200);
  std::string body = part.substr(header.size());
  // 57 bytes make a line of 76 characters, and 1026 is 18 x 57, so a full block ends at a line end
  // without padding. With CR LF a line takes 78 bytes, which gives 2808 for 36 lines, plus the
  // closing 2.
  ASSERT_EQ(body.size(), 36u * 78 + 2);
  for (size_t line = 0; line < 36; ++line) EXPECT_EQ(body.substr(line * 78 + 76, 2), "\r\n") << line;
  EXPECT_EQ(body.substr(36 * 78), "\r\n");
  std::string whole;
  base64.EncodeWithLineBreaks(&whole, two.data(), static_cast<int>(two.size()));
  // Encoding block by block must give the same text as encoding all bytes at once.
  EXPECT_EQ(body, whole + "\r\n");

  // A file that ends inside a block ends with its padding, then CR LF.
  EXPECT_EQ(Written([&](platform::File& f) { writer_.WriteImagePart(f, "img/a.gif", Put("one.gif", "a")); }),
            header + "YQ==\r\n");
  // One full block and 4 bytes more: 18 whole lines, then a short one of 8 characters ending in
  // "==".
  const std::string odd = Bytes(1030);
  // Still holds the text of the 2052-byte image, so it is emptied before reuse.
  whole.clear();
  base64.EncodeWithLineBreaks(&whole, odd.data(), static_cast<int>(odd.size()));
  EXPECT_EQ(Written([&](platform::File& f) { writer_.WriteImagePart(f, "img/a.gif", Put("odd.gif", odd)); }),
            header + whole + "\r\n");

  // What cannot be opened as a regular file writes nothing.
  ASSERT_EQ(::mkfifo(dir_.Path("pipe.gif").c_str(), 0600), 0);
  // A missing file, a directory and a pipe. Opening a pipe for reading normally waits for a
  // writer, so a plain blocking open would hang here.
  for (const std::string& path : {dir_.Path("missing.gif"), dir_.path(), dir_.Path("pipe.gif")}) {
    SCOPED_TRACE(path);
    // The empty output shows that the part header is not written either, so the source has to be
    // accepted before anything goes to the archive.
    EXPECT_EQ(Written([&](platform::File& f) { EXPECT_FALSE(writer_.WriteImagePart(f, "a.gif", path)); }), "");
  }
}

}  // namespace
