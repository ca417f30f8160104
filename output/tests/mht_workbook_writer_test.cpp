// The MHT workbook writer on synthetic engine output. Every archive is read back by Python's email
// package; the checks look at the decoded parts.
#include "output/mht_workbook_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "build_config.h"
#include "output/tests/mht_test_support.h"
#include "platform/file.h"

namespace {

using writer_test::ChunkBuilder;
using writer_test::CodePage;
using writer_test::CountOf;
using writer_test::MhtArchive;
using writer_test::ReadFile;
using writer_test::TempDir;

class MhtWorkbookWriterTest : public ::testing::Test {
 protected:
  // A writer without images, for code page 1252.
  MhtWorkbookWriter Plain(const CellTyping& typing = writer_test::Typing(false, true)) {
    return MhtWorkbookWriter(CodePage(1252), nullptr, {}, typing);
  }
  // Adds the whole chunk (no page in front, none appended).
  static void Add(MhtWorkbookWriter& writer, ChunkBuilder& builder, int32_t cols, bool showimg = true) {
    EXPECT_EQ(writer.AddSheet(false, false, builder.PageCount(), cols, builder.Chunk(), nullptr, builder.CellCount(),
                              showimg),
              builder.PageCount());
  }
  // Writes the archive; returns its path.
  std::string Write(MhtWorkbookWriter& writer, bool password = false) {
    const std::string path = dir_.Path("archive" + std::to_string(++archives_) + ".mht");
    platform::File file;
    file.Open(path, platform::File::kCreateWrite);
    writer.WriteArchive(file, password);
    file.Close();
    raw_ = ReadFile(path);
    return path;
  }
  // Reads archives back with the MIME parser, all in one run.
  static std::vector<MhtArchive> Parse(const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    for (const std::string& path : paths) folders.push_back(path + ".parts");
    std::vector<MhtArchive> archives = writer_test::ReadMhts(paths, folders);
    for (const MhtArchive& archive : archives) EXPECT_TRUE(archive.parsed) << archive.report;
    return archives;
  }
  MhtArchive Archive(MhtWorkbookWriter& writer, bool password = false) { return Parse({Write(writer, password)})[0]; }
  // The decoded worksheet page `n` (from 1).
  static std::string Sheet(const MhtArchive& archive, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "sheet%03d.htm", n);
    const writer_test::MhtPart* part = archive.Find(name);
    return part != nullptr ? part->body : std::string();
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    return writer_test::PutFile(dir_.Path(name), bytes);
  }

  TempDir dir_;
  std::string raw_;  // the last archive written
  int archives_ = 0;
};

TEST_F(MhtWorkbookWriterTest, PartsFontClassesAndCells) {
  MhtWorkbookWriter writer = Plain();
  ChunkBuilder builder(2);
  // Page 0: three rows of three columns.
  tagOutCellInfo* c = &builder.Add(0, 0, 0, "Name");
  c->fontFamily = "Arial", c->bold = 1, c->fontSize = 10, c->fontColor = 0x0000FF;
  c = &builder.Add(0, 0, 1, "1,234.50");
  c->fontFamily = "Arial", c->bold = 1, c->fontSize = 10, c->fontColor = 0x0000FF;  // the same font
  c = &builder.Add(0, 0, 2, "Total\nnet");
  c->fontFamily = "Times", c->fontSize = 12, c->background = 0x00FF00, c->alignment = kAlignRight;
  c = &builder.Add(0, 1, 0, "Merged");
  c->rowSpan = 2, c->columnSpan = 3, c->alignment = kAlignCentre;
  c = &builder.Add(0, 1, 1, "");  // a place holder inside the span: not written
  c->contentKind = kContentPlaceHolder;
  builder.SetRows(0, 4);  // row 3 has no cell
  // Page 1: a non-ASCII family, a link and a place holder.
  c = &builder.Add(1, 0, 0, "Caf\xE9");
  c->fontFamily = "\xC4rial", c->fontSize = 9;
  c = &builder.Add(1, 0, 1, "North");
  c->contentKind = kContentLink, c->link = "http://reports.example.com/r?a=1&b=2";
  c = &builder.Add(1, 0, 2, "hidden");
  c->contentKind = kContentPlaceHolder;
  builder.SetRows(1, 1);
  std::atomic<int32_t> heartbeat{0};
  EXPECT_EQ(writer.AddSheet(false, false, 2, 3, builder.Chunk(), &heartbeat, builder.CellCount(), true), 2);
  EXPECT_NE(heartbeat.load(), 0);

  MhtArchive archive = Archive(writer);
  EXPECT_EQ(archive.Locations(), (std::vector<std::string>{"tabulon-xls.htm", "stylesheet.css", "sheet001.htm"}));
  for (const writer_test::MhtPart& part : archive.parts) {
    EXPECT_EQ(part.contentType, "text/html") << part.location;
    EXPECT_EQ(part.encoding, "quoted-printable") << part.location;
  }
  // Classes in order of first use; a family outside ASCII is three blanks in the rule.
  EXPECT_EQ(archive.Find("stylesheet.css")->body,
            "  .tbn0{font: bold 10pt Arial; color:#FF0000;}\r\n"
            "  .tbn1{font:      12pt Times; color:#000000;}\r\n"
            "  .tbn2{font:      9pt    ; color:#000000;}\r\n");
  EXPECT_EQ(archive.Find("tabulon-xls.htm")->body,
            "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"\r\n"
            "xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\r\n"
            "xmlns=\"http://www.w3.org/TR/REC-html40\">\r\n"
            "<head>\r\n"
            "<meta name=\"Excel Workbook Frameset\">\r\n"
            "<meta http-equiv=Content-Type content=\"text/html; charset=us-ascii\">\r\n"
            "<meta name=ProgId content=Excel.Sheet>\r\n"
            "<meta name=Generator content=\"Tabulon\">\r\n"
            "<!--[if gte mso 9]><xml>\r\n"
            " <o:DocumentProperties>\r\n"
            "  <o:Author>Tabulon, web site: " + std::string(build_config::kVendorUrl) + "</o:Author>\r\n"
            "  <o:Version>11.5606</o:Version>\r\n"
            " </o:DocumentProperties>\r\n"
            "</xml><![endif]-->\r\n"
            "<!--[if gte mso 9]><xml>\r\n"
            " <x:ExcelWorkbook>\r\n"
            "  <x:ExcelWorksheets>\r\n"
            "   <x:ExcelWorksheet>\r\n"
            "    <x:Name>Sheet1</x:Name> \r\n"
            " <x:WorksheetSource HRef=\"sheet001.htm\"/>\r\n"
            "   </x:ExcelWorksheet>\r\n"
            "  </x:ExcelWorksheets>\r\n"
            "  <x:Stylesheet HRef=\"stylesheet.css\"/>\r\n"
            "  <x:ActiveSheet>0</x:ActiveSheet>\r\n"
            " </x:ExcelWorkbook>\r\n"
            "</xml><![endif]-->\r\n"
            "</head>\r\n"
            "</html>\r\n");

  const std::string sheet = Sheet(archive, 1);
  const std::string page0 =
      "<TABLE>\r\n"
      "<tr>\r\n"
      " <td class=tbn0t >Name</td>\r\n"
      " <td class=tbn0f0 >1234.50</td>\r\n"
      " <td class=tbn1t  bgcolor=\"#00FF00\"  align=\"right\" >Total<br>net</td>\r\n"
      "</tr>\r\n"
      "<tr>\r\n"
      " <td rowspan=\"2\" colspan=\"3\" class=tbt  align=\"center\" >Merged</td>\r\n"
      "</tr>\r\n"
      "<tr>\r\n"
      "</tr>\r\n"
      "<tr>\r\n"
      " <td></td>\r\n"
      " <td></td>\r\n"
      " <td></td>\r\n"
      "</tr>\r\n"
      "</TABLE>\r\n";
  const std::string page1 =
      "<TABLE>\r\n"
      "<tr>\r\n"
      " <td class=tbn2t ><font face=\"&#196;rial\">Caf&#233;</font></td>\r\n"
      " <td class=tbt ><a href=\"http://reports.example.com/r?a=1&amp;b=2\">North</a></td>\r\n"
      " <td></td>\r\n"
      "</tr>\r\n"
      "</TABLE>\r\n";
  const size_t body = sheet.find("<body link=blue vlink=purple>\r\n");
  ASSERT_NE(body, std::string::npos) << sheet;
  EXPECT_EQ(sheet.substr(body), "<body link=blue vlink=purple>\r\n" + page0 + page1 + "\r\n</body>\r\n</html>\r\n");
  // The text and number classes, in the page's own style block: the font of their font class and the
  // text format, or the number's.
  EXPECT_NE(sheet.find("\tmso-footer-margin:.5in;}\r\n"
                       ".tbt\r\n\t{mso-number-format:\"\\@\";}\r\n"
                       ".tbn0t\r\n\t{font: bold 10pt Arial; color:#FF0000;\r\n\tmso-number-format:\"\\@\";}\r\n"
                       ".tbn1t\r\n\t{font:      12pt Times; color:#000000;\r\n\tmso-number-format:\"\\@\";}\r\n"
                       ".tbn2t\r\n\t{font:      9pt    ; color:#000000;\r\n\tmso-number-format:\"\\@\";}\r\n"
                       ".tbn0f0\r\n\t{font: bold 10pt Arial; color:#FF0000;\r\n"
                       "\tmso-number-format:\"\\#\\,\\#\\#0\\.00_\\ \";}\r\n"
                       "-->\r\n"),
            std::string::npos)
      << sheet.substr(0, body);
  for (const char* line : {"<meta name=Generator content=\"Microsoft Excel 11\">\r\n",
                           "<link rel=Stylesheet href=stylesheet.css>\r\n", "  <x:ProtectContents>False</x:ProtectContents>\r\n"}) {
    EXPECT_NE(sheet.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(sheet.rfind("<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"\r\n", 0), 0u);
  // The archive ends with the closing boundary and nothing after it.
  const std::string closing = "\r\n------=_NextPart_01C9ECD4.4FF9C280--";
  EXPECT_EQ(raw_.compare(raw_.size() - closing.size(), closing.size(), closing), 0);
}

TEST_F(MhtWorkbookWriterTest, MarkupInCellsIsShownAsText) {
  MhtWorkbookWriter writer(CodePage(65001), nullptr, {}, writer_test::Typing(false, true));
  ChunkBuilder builder(1);
  builder.Add(0, 0, 0, "<script>alert('x')</script>");
  builder.Add(0, 1, 0, "a & b \"quoted\" <b>bold?</b>");
  builder.Add(0, 2, 0, "\xE2\x82\xAC 5 \xF0\x9F\x98\x80");  // euro sign and an emoji
  tagOutCellInfo* c = &builder.Add(0, 3, 0, "link");
  c->contentKind = kContentLink, c->link = "http://x.example/\" onmouseover=\"alert(1)";
  c = &builder.Add(0, 4, 0, "odd font");
  c->fontFamily = "Arial;} td{color:red";  // cannot leave its rule
  // A text that shows references is that text; only a character the engine marked is written as one,
  // and a marking byte that marks nothing is a control character like any other: U+FFFD.
  builder.Add(0, 5, 0, "Caf&eacute; &#233; &#xE9; & &amp x &; &#; &#12345678; \x01&#350;ule \x01&#65; \x01&#9");
  builder.SetRows(0, 6);
  Add(writer, builder, 1);
  MhtArchive archive = Archive(writer);
  const std::string sheet = Sheet(archive, 1);
  EXPECT_NE(sheet.find(">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</td>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(">a &amp; b &quot;quoted&quot; &lt;b&gt;bold?&lt;/b&gt;</td>"), std::string::npos);
  EXPECT_NE(sheet.find(">&#8364; 5 &#128512;</td>"), std::string::npos);  // one reference per character
  EXPECT_NE(sheet.find("<a href=\"http://x.example/&quot; onmouseover=&quot;alert(1)\">link</a>"), std::string::npos);
  EXPECT_NE(sheet.find(">Caf&amp;eacute; &amp;#233; &amp;#xE9; &amp; &amp;amp x &amp;; &amp;#; &amp;#12345678; "
                       "&#350;ule &#65533;&amp;#65; &#65533;&amp;#9</td>"),
            std::string::npos)
      << sheet;
  EXPECT_EQ(sheet.find("<script"), std::string::npos);
  EXPECT_EQ(sheet.find("<b>"), std::string::npos);
  // Bold, size, family: blanks for the missing ones; the family loses what would end its rule.
  EXPECT_EQ(archive.Find("stylesheet.css")->body,
            "  .tbn0{font: " + std::string(4, ' ') + " " + std::string(4, ' ') + " Arial tdcolor:red; color:#000000;}\r\n");
}

TEST_F(MhtWorkbookWriterTest, ImagesEmbeddedOnceFromAllowedFoldersOnly) {
  const std::string folder = dir_.Path("report");
  const std::string outside = dir_.Path("outside");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string logo = Put("report/logo.gif", "GIF89a logo");
  const std::string big = Put("report/big.gif", std::string(3000, 'B'));
  const std::string chart = Put("report/chart.PNG", "\x89PNG\r\n\x1A\n chart");
  const std::string secret = Put("outside/secret.gif", "SECRET");
  ASSERT_EQ(::symlink(secret.c_str(), (folder + "/link.gif").c_str()), 0);
  // The resolver stands in for the reader; it answers whatever the report asks for, as a faulty
  // one might.
  const std::map<std::string, std::string> files = {
      {"logo.gif", logo},
      {"big.gif", big},
      {"chart.PNG", chart},
      {"../outside/secret.gif", folder + "/../outside/secret.gif"},
      {"link.gif", folder + "/link.gif"},
      {"/etc/hostname", "/etc/hostname"},
      {"x.gif\r\nContent-Type: text/html", logo},
  };
  std::map<std::string, int> asked;
  auto resolver = [&](const char* reference, size_t length) {
    const std::string key(reference, length);
    ++asked[key];
    auto found = files.find(key);
    return found != files.end() ? found->second : std::string();
  };

  for (bool showimg : {true, false}) {
    SCOPED_TRACE(showimg);
    asked.clear();
    MhtWorkbookWriter writer(CodePage(1252), resolver, {folder}, writer_test::Typing(false, true));
    ChunkBuilder builder(1);
    int row = 0;
    for (const char* reference : {"logo.gif", "big.gif", "chart.PNG", "logo.gif", "../outside/secret.gif", "link.gif",
                                  "/etc/hostname", "missing.gif", "logo.gif", "x.gif\r\nContent-Type: text/html"}) {
      tagOutCellInfo& c = builder.Add(0, row++, 0, reference);
      c.contentKind = kContentImage;
      c.imageSize = PackImageSize(50, std::string(reference) == "big.gif" ? 100 : 15);
    }
    builder.SetRows(0, row);
    Add(writer, builder, 1, showimg);
    MhtArchive archive = Archive(writer);
    const std::string sheet = Sheet(archive, 1);
    if (!showimg) {
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(archive.Locations(), (std::vector<std::string>{"tabulon-xls.htm", "sheet001.htm"}));
      EXPECT_EQ(CountOf(sheet, " <td></td>"), 10u);
      continue;
    }
    EXPECT_EQ(asked["logo.gif"], 1) << "resolved once";
    EXPECT_EQ(archive.Locations(),
              (std::vector<std::string>{"tabulon-xls.htm", "sheet001.htm", "logo.gif", "big.gif", "chart.PNG",
                                        "x.gifContent-Type: text/html"}));
    EXPECT_EQ(archive.Find("logo.gif")->body, "GIF89a logo");
    EXPECT_EQ(archive.Find("logo.gif")->contentType, "image/gif");
    EXPECT_EQ(archive.Find("logo.gif")->encoding, "base64");
    EXPECT_EQ(archive.Find("big.gif")->body, std::string(3000, 'B'));
    EXPECT_EQ(archive.Find("chart.PNG")->contentType, "image/png");
    EXPECT_EQ(archive.Find("chart.PNG")->body, "\x89PNG\r\n\x1A\n chart");
    EXPECT_EQ(raw_.find("SECRET"), std::string::npos);
    EXPECT_EQ(raw_.find("U0VDUkVU"), std::string::npos);  // not even encoded
    // Every image cell still shows its reference; 100 points are 132 pixels, 15 points get no height.
    EXPECT_NE(sheet.find(" <td height=\"132\"><img src=\"big.gif\"  height=\"132\"></td>\r\n"), std::string::npos)
        << sheet;
    EXPECT_EQ(CountOf(sheet, " <td><img src=\"logo.gif\" ></td>\r\n"), 3u);
    EXPECT_NE(sheet.find("<img src=\"../outside/secret.gif\" >"), std::string::npos);
    EXPECT_NE(sheet.find("<img src=\"/etc/hostname\" >"), std::string::npos);
    EXPECT_NE(sheet.find("<img src=\"x.gifContent-Type: text/html\" >"), std::string::npos);
  }
}

// The sheets declare the report's separators, whatever their own numbers look like.
TEST_F(MhtWorkbookWriterTest, SheetsDeclareTheReportsSeparators) {
  std::vector<std::string> paths;
  for (int32_t style : {1, 2, 3}) {
    MhtWorkbookWriter writer = Plain(writer_test::Typing(false, true, style));
    ChunkBuilder builder(1);
    builder.Add(0, 0, 0, "1,234.56");
    builder.SetRows(0, 1);
    Add(writer, builder, 1);
    paths.push_back(Write(writer));
  }
  std::vector<MhtArchive> archives = Parse(paths);
  for (size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(i);
    const char decimal = i == 1 ? '.' : ',';
    const char thousands = i == 1 ? ',' : '.';
    const std::string sheet = Sheet(archives[i], 1);
    EXPECT_NE(sheet.find(std::string("\t{mso-displayed-decimal-separator:\"\\") + decimal + "\";\r\n" +
                         "\tmso-displayed-thousand-separator:\"\\" + thousands + "\";}\r\n"),
              std::string::npos)
        << sheet.substr(0, 800);
  }
}

// Numbers and dates hold what every reader reads alike, under a class whose format shows them as the
// report did: a date as yyyy-mm-dd (never swapped by a reader of the other order), an amount as its
// plain value with the report's decimal separator, its currency sign quoted in the format.
TEST_F(MhtWorkbookWriterTest, NumbersAndDatesAreWrittenAsTheirValues) {
  MhtWorkbookWriter writer = Plain(writer_test::Typing(false, true, 1, 2));
  ChunkBuilder builder(1);
  builder.Add(0, 0, 0, "05/06/2024");
  builder.Add(0, 0, 1, "(\xA3" "1.234,50)");
  builder.Add(0, 0, 2, "15-mar-99");
  builder.Add(0, 1, 0, "06/07/2024");
  builder.Add(0, 1, 1, "7,5");
  builder.Add(0, 1, 2, "007");
  builder.SetRows(0, 2);
  Add(writer, builder, 3);
  const std::string sheet = Sheet(Archive(writer), 1);
  EXPECT_NE(sheet.find("<tr>\r\n <td class=tbf0 >2024-06-05</td>\r\n <td class=tbf1 >-1234,50</td>\r\n"
                       " <td class=tbf2 >1999-03-15</td>\r\n</tr>\r\n"
                       "<tr>\r\n <td class=tbf0 >2024-07-06</td>\r\n <td class=tbf3 >7,5</td>\r\n"
                       " <td class=tbt >007</td>\r\n</tr>\r\n"),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find(".tbt\r\n\t{mso-number-format:\"\\@\";}\r\n"
                       ".tbf0\r\n\t{mso-number-format:\"dd\\/mm\\/yyyy\";}\r\n"
                       ".tbf1\r\n\t{mso-number-format:\"\\0022\\00A3\\0022\\#\\,\\#\\#0\\.00_\\ \";}\r\n"
                       ".tbf2\r\n\t{mso-number-format:\"dd\\-mmm\\-yy\";}\r\n"
                       ".tbf3\r\n\t{mso-number-format:\"0\\.0_\\ \";}\r\n"),
            std::string::npos)
      << sheet;
}

// Texts are read where they lie: the byte after a text (the next cell's first) is never touched.
TEST_F(MhtWorkbookWriterTest, TextsAreReadInPlaceAndWrittenWhole) {
  MhtWorkbookWriter writer = Plain();
  char shared[] = "12,5next";
  ChunkBuilder builder(1);
  tagOutCellInfo* c = &builder.Add(0, 0, 0, "x");
  c->text = shared, c->length = 4;
  c = &builder.Add(0, 0, 1, "x");
  c->text = shared + 4, c->length = 4;
  builder.SetRows(0, 1);
  Add(writer, builder, 2);
  EXPECT_STREQ(shared, "12,5next");
  const std::string sheet = Sheet(Archive(writer), 1);
  EXPECT_NE(sheet.find(" <td class=tbf0 >12.5</td>\r\n <td class=tbt >next</td>\r\n"), std::string::npos) << sheet;
}

TEST_F(MhtWorkbookWriterTest, PasswordProtectsEverySheet) {
  std::vector<std::string> paths;
  for (bool password : {true, false}) {
    MhtWorkbookWriter writer = Plain();
    for (int chunk = 0; chunk < 2; ++chunk) {
      ChunkBuilder builder(1);
      builder.Add(0, 0, 0, "x");
      builder.SetRows(0, 40000);  // each page fills a sheet of its own
      Add(writer, builder, 1);
    }
    paths.push_back(Write(writer, password));
  }
  std::vector<MhtArchive> archives = Parse(paths);
  for (bool password : {true, false}) {
    SCOPED_TRACE(password);
    const MhtArchive& archive = archives[password ? 0 : 1];
    const std::string value = password ? "True" : "False";
    for (int n : {1, 2}) {
      const std::string sheet = Sheet(archive, n);
      for (const char* element : {"ProtectContents", "ProtectObjects", "ProtectScenarios"}) {
        EXPECT_NE(sheet.find(std::string("  <x:") + element + ">" + value + "</x:" + element + ">\r\n"),
                  std::string::npos)
            << n << " " << element;
      }
    }
  }
}

TEST_F(MhtWorkbookWriterTest, SheetsSplitAt65535RowsWithoutSplittingPages) {
  MhtWorkbookWriter writer = Plain();
  // 140 pages of 500 rows in chunks of 10 pages, one cell on the first row of each page.
  for (int chunk = 0; chunk < 14; ++chunk) {
    ChunkBuilder builder(10);
    for (int p = 0; p < 10; ++p) {
      builder.Add(p, 0, 0, "p" + std::to_string(chunk * 10 + p + 1) + ".");
      builder.SetRows(p, 500);
    }
    Add(writer, builder, 1);
  }
  EXPECT_EQ(writer.sheet_count(), 2u);
  MhtArchive archive = Archive(writer);
  EXPECT_EQ(archive.Locations(), (std::vector<std::string>{"tabulon-xls.htm", "sheet001.htm", "sheet002.htm"}));
  const std::string frameset = archive.Find("tabulon-xls.htm")->body;
  EXPECT_LT(frameset.find("<x:Name>Sheet1</x:Name> \r\n <x:WorksheetSource HRef=\"sheet001.htm\"/>"),
            frameset.find("<x:Name>Sheet2</x:Name> \r\n <x:WorksheetSource HRef=\"sheet002.htm\"/>"));
  const std::string first = Sheet(archive, 1);
  const std::string second = Sheet(archive, 2);
  EXPECT_EQ(CountOf(first, "<TABLE>"), 131u);
  EXPECT_EQ(CountOf(first, "<tr>"), 65500u);
  EXPECT_EQ(CountOf(second, "<TABLE>"), 9u);
  EXPECT_NE(first.find(">p131.</td>"), std::string::npos);
  EXPECT_NE(second.find(">p132.</td>"), std::string::npos);
  EXPECT_NE(second.find(">p140.</td>"), std::string::npos);
}

// Front and appended pages are not written; a page whose grid cannot be built is left out and the
// run goes on with the next.
TEST_F(MhtWorkbookWriterTest, SkippedPagesAndAPageThatFails) {
  MhtWorkbookWriter writer = Plain();
  ChunkBuilder builder(5);
  builder.Add(0, 0, 0, "front");
  builder.Add(1, 0, 0, "before");
  builder.Add(2, 0, 0, "huge");
  builder.Add(3, 0, 0, "after");
  builder.Add(4, 0, 0, "appended");
  for (int p = 0; p < 5; ++p) builder.SetRows(p, 1);
  builder.SetRows(2, 20000);  // 20,000 rows of 20,000 columns: more entries than a grid may have
  EXPECT_EQ(writer.AddSheet(true, true, 5, 20000, builder.Chunk(), nullptr, builder.CellCount(), true), 4);
  const std::string sheet = Sheet(Archive(writer), 1);
  EXPECT_EQ(sheet.find(">front</td>"), std::string::npos);
  EXPECT_EQ(sheet.find(">appended</td>"), std::string::npos);
  EXPECT_EQ(sheet.find(">huge</td>"), std::string::npos);
  EXPECT_LT(sheet.find(">before</td>"), sheet.find(">after</td>"));
  EXPECT_EQ(CountOf(sheet, "<TABLE>"), 2u);
  EXPECT_EQ(CountOf(sheet, "</TABLE>"), 2u);
}

}  // namespace
