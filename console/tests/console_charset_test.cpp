// Black-box test of how a report says its character set, through the built tabulon: the META tag of
// either form, a byte-order mark, or nothing (the default code page). Every kind is read back by a
// real reader: Python's XML parser, openpyxl, Python's email package for the web archive.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"
#include "office/tests/xlsx_read_back.h"
#include "output/tests/mht_test_support.h"

namespace console_test {
namespace {

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

class CharsetTest : public TabulonFixture {};

// One marked table page holding `cells`, after `head` (the bytes before <html>, then the head's tags).
std::string TableReport(const std::string& before, const std::string& head, const std::vector<std::string>& cells) {
  std::string page = "<TABLE>";
  for (const std::string& cell : cells) page += "<TR><TD width=160>" + cell + "</TD></TR>";
  return before + "<HTML><HEAD>" + head + "</HEAD><BODY>\n<!--9876543210_PageMark_Head-->\n" + page +
         "</TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY></HTML>\n";
}

// The same texts as positioned elements of one marked page, one a line.
std::string PositionedReport(const std::string& before, const std::string& head, const std::vector<std::string>& cells) {
  std::string text = before + "<html><head>" + head + "</head><body>\n" +
                     "<div class=page style=\"position:absolute; top:0pt; left:0pt\">\n<!--9876543210_PageMark_Head-->\n";
  int top = 20;
  for (const std::string& cell : cells) {
    text += "<div style=\"position:absolute; top:" + std::to_string(top) + "pt; left:20pt\">" + cell + "</div>\n";
    top += 16;
  }
  return text + "<!--9876543210_PageMark_Foot-->\n</div>\n</body></html>\n";
}

TEST_F(CharsetTest, TheDeclaredOrMarkedCharsetHoldsInEveryKind) {
  const std::string folder = root_ + "/reports";
  ::mkdir(folder.c_str(), 0755);
  // Müller, Straße, 日本 in UTF-8; the first two in windows-1252.
  const std::vector<std::string> utf8 = {"M\xC3\xBCller", "Stra\xC3\x9F" "e", "\xE6\x97\xA5\xE6\x9C\xAC"};
  const std::vector<std::string> latin = {"M\xFCller", "Stra\xDF" "e"};
  const std::map<std::string, std::string> reports = {
      {"meta_attribute", TableReport("", "<meta charset=\"utf-8\">", utf8)},
      {"mark_only", TableReport(kUtf8Mark, "<title>t</title>", utf8)},
      // The mark says how the bytes are written, whatever the tag claims.
      {"mark_over_meta", PositionedReport(kUtf8Mark, "<meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\">", utf8)},
      {"meta_positioned", PositionedReport("", "<META CHARSET=UTF-8>", utf8)},
      {"undeclared", TableReport("", "<title>t</title>", latin)},
  };
  for (const auto& [name, bytes] : reports) WriteFile(folder + "/" + name + ".htm", bytes);

  const std::string out = root_ + "/out/";
  ::mkdir(out.c_str(), 0755);
  for (const char* kind : {"-f:xml", "-f:excel", "-f:mht", "-f:delimited"}) {
    const std::string into = out + (kind + 3) + "/";
    ::mkdir(into.c_str(), 0755);
    const ProgramResult r = Run({"-i:" + folder, "-o:" + into, kind});
    ASSERT_EQ(r.code, 0) << kind << "\n" << r.out;
  }

  std::vector<std::string> names, files;
  std::string command = xlsx_test::Python() + " " + xlsx_test::Quoted(xlsx_test::SourceDir() + "/output/tests/read_cells.py");
  std::string xmlCommand = command + " xmlss", nativeCommand = command + " openpyxl";
  std::vector<std::string> archives, parts;
  for (const auto& [name, bytes] : reports) {
    names.push_back(name);
    xmlCommand += " " + xlsx_test::Quoted(out + "xml/" + name + ".xml");
    nativeCommand += " " + xlsx_test::Quoted(out + "excel/" + name + ".xlsx");
    archives.push_back(out + "mht/" + name + ".xls");
    parts.push_back(out + "mht/" + name + "-parts");
  }
  std::string xmlCells, nativeCells;
  ASSERT_EQ(xlsx_test::Run(xmlCommand + " 2>&1", &xmlCells), 0) << xmlCells;
  ASSERT_EQ(xlsx_test::Run(nativeCommand + " 2>&1", &nativeCells), 0) << nativeCells;
  const std::vector<writer_test::MhtArchive> mhts = writer_test::ReadMhts(archives, parts);

  // "cell<TAB>n<TAB><sheet>!<ref><TAB>s<TAB><text><TAB><link>": a text cell read from file n.
  auto holds = [](const std::string& listing, size_t n, const std::string& text) {
    const std::string head = "cell\t" + std::to_string(n) + "\t";
    for (size_t at = listing.find(head); at != std::string::npos; at = listing.find(head, at + 1)) {
      const size_t end = listing.find('\n', at);
      if (listing.substr(at, end - at).find("\ts\t" + text + "\t") != std::string::npos) return true;
    }
    return false;
  };
  for (size_t n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(names[n]);
    const bool latin1 = names[n] == "undeclared";
    // The texts as a reader shows them: UTF-8 for the parsers, references in the us-ascii archive.
    const std::vector<std::string> texts = latin1 ? std::vector<std::string>(utf8.begin(), utf8.begin() + 2) : utf8;
    const std::vector<std::string> references = {"M&#252;ller", "Stra&#223;e", "&#26085;&#26412;"};
    ASSERT_TRUE(mhts[n].parsed) << mhts[n].report;
    const writer_test::MhtPart* sheet = mhts[n].Find("sheet001.htm");
    ASSERT_NE(sheet, nullptr);
    const std::string delimited = ReadFile(out + "delimited/" + names[n] + ".xls");
    for (size_t t = 0; t < texts.size(); ++t) {
      EXPECT_TRUE(holds(xmlCells, n, texts[t])) << texts[t] << "\n" << xmlCells;
      EXPECT_TRUE(holds(nativeCells, n, texts[t])) << texts[t] << "\n" << nativeCells;
      EXPECT_NE(sheet->body.find(">" + references[t] + "</td>"), std::string::npos) << references[t];
      // Delimited text keeps the report's own bytes.
      EXPECT_NE(delimited.find(latin1 ? latin[t] : utf8[t]), std::string::npos) << t;
    }
    EXPECT_EQ(delimited.find(kUtf8Mark), std::string::npos);
  }
}

// A report written in UTF-16 is refused with a message that says so, and nothing is written.
TEST_F(CharsetTest, Utf16IsRefusedClearly) {
  const std::string input = root_ + "/wide.htm";
  std::string wide = "\xFF\xFE";
  for (char c : TableReport("", "<title>t</title>", {"x"})) wide += std::string(1, c) + '\0';
  WriteFile(input, wide);
  for (const char* kind : {"-f:xml", "-f:delimited"}) {
    const ProgramResult r = Run({"-i:" + input, "-o:" + root_ + "/wide.out", kind});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("The report is written in UTF-16"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(root_ + "/wide.out"));
  }
}

}  // namespace
}  // namespace console_test
