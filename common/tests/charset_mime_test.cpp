/*
 * Checks the charset and MIME lookup tables against fixed expectations. The charset tests cover
 * the lookup function, then the raw rows, then the platform's converters; the MIME test looks up
 * in both directions. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "common/charset_table.h"
#include "common/mime_types.h"
#include "common/text_scan.h"
#include "platform/code_page.h"

namespace {

TEST(CharsetTableTest, LookupComparesWholeLabelsIgnoringCase) {
  const struct {
    const char* label;
    int codePage;
  } cases[] = {
      {"UTF-8", 65001}, {"utf-8", 65001}, {"uTf-8", 65001}, {"Windows-1252", 1252}, {"windows-1252", 1252},
      {"latin1", 0}, {"cp1256", 0}, {"iso8859-1", 0}, {"utf8", 0}, {"iso-2022-jp", 50220},
      {"csISO2022JP", 50221}, {" utf-8", 0}, {"utf-8 ", 0}, {"", 0}, {"iso-8859-8-i", 38598},
      {"unicode", 1200}, {"unicodeFFFE", 1201}, {"shift_jis", 932}, {"ks_c_5601-1987", 949},
      {"utf-", 0}, {"ASMO-708", 708},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCodePageFromCharset(c.label), c.codePage) << c.label;
  EXPECT_EQ(GetCodePageFromCharset(nullptr), 0);
}

TEST(CharsetTableTest, TableShape) {
  EXPECT_STREQ(CharsetCodePageTable[0].label, "Preferred Charset Label");
  std::set<std::string> labels;
  // Row 0 is a heading, so the data rows run from 1 up to and including kCharsetCodePageEntries.
  for (size_t i = 1; i <= kCharsetCodePageEntries; ++i) {
    std::string label = CharsetCodePageTable[i].label;
    // The lookup ignores case, so labels that differ only in case would collide. The cast is
    // needed because std::tolower is undefined for a negative char.
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(labels.insert(label).second) << label;
    // atoi yields 0 for text without a number, and 0 is what the lookup returns for an unknown
    // label.
    EXPECT_GT(std::atoi(CharsetCodePageTable[i].codePage), 0) << label;
  }
  EXPECT_EQ(labels.size(), 117u);
}

// Every code page of the table converts on this machine (through glibc's iconv or ICU), except the
// known gap that neither serves (the README lists it).
TEST(CharsetTableTest, EveryCodePageConvertsOrIsAKnownGap) {
  const std::set<int> gap = {10001, 10002, 10003, 10004, 10005, 10008, 20000, 20002, 20833, 29001, 50931};
  for (size_t i = 1; i <= kCharsetCodePageEntries; ++i) {
    const int codePage = std::atoi(CharsetCodePageTable[i].codePage);
    // The comparison works both ways: a listed page that starts to convert fails here too, until
    // it leaves the list.
    EXPECT_EQ(platform::IsCodePageSupported(codePage), gap.count(codePage) == 0) << codePage;
  }
}

TEST(MimeTypesTest, BothDirectionsTakeTheFirstPrefixEntry) {
  EXPECT_EQ(kMimeTypeEntries, sizeof MimeTypeTable / sizeof MimeTypeTable[0]);
  const struct {
    const char* contentType;
    const char* extension;
  } toExtension[] = {
      {"text/html; charset=x", "htm"}, {"TEXT/HTML", "htm"}, {"text/plain", "txt"},
      {"application/octet-stream", "bin"}, {"application/x-compressed", "cab"}, {"text/richtext", "rtx"},
      {"image/png", ""}, {"text/css", "css"}, {"", ""}, {"text/htm", ""},
  };
  // The table's type must be a prefix of the argument, not the reverse: parameters after text/html
  // do no harm, while the shorter text/htm finds nothing.
  for (const auto& c : toExtension) {
    EXPECT_EQ(GetExtensionFromContentType(c.contentType), c.extension) << c.contentType;
  }
  const struct {
    const char* extension;
    const char* contentType;
  } toType[] = {
      {"html", "text/html"}, {"xlsx", "application/vnd.ms-excel"}, {"docx", "application/msword"},
      {"css", "text/plain"}, {"cfm", "text/plain"}, {"cgi", "text/plain"}, {"rtf", "application/rtf"},
      {"aiff", "application/postscript"}, {"aifc", "application/postscript"}, {"mht", ""}, {"", ""},
      {"GIF", "image/gif"}, {"h", "text/plain"},
  };
  // The directions are not inverses: text/css gives css, but css gives text/plain. Row order
  // decides such results, so moving a row can change them.
  for (const auto& c : toType) EXPECT_EQ(GetContentTypeFromExtension(c.extension), c.contentType) << c.extension;
  EXPECT_EQ(GetExtensionFromContentType(nullptr), "");
}

}  // namespace
