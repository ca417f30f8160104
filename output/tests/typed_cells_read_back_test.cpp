// Every workbook kind of small hand-made reports, read back by real readers, cell by cell: value,
// type and link. XML Spreadsheets are read by LibreOffice; MHT archives by Python's email package,
// and their worksheet page by LibreOffice; native workbooks by openpyxl and LibreOffice. The reports
// hold what a writer may get wrong: dates whose order only a later page tells and dates whose order
// nothing tells, decimal-comma numbers, amounts with currency signs and signs before or after them (in
// a single-byte and in a UTF-8 report), numbers of more digits than a spreadsheet holds, texts that
// look like numbers or formulas, links that must not stay live, long links and characters the
// report's code page cannot hold. Each report is converted under two languages of the process (one
// that writes decimal commas and days first), which the report's author never chose. Each cell must
// come out the same in every kind and under both languages: one type, one value (a number read back
// as the same double), a text kept as text by its format; a column of amounts adds up to the same
// total; and the MHT's number formats, read by a CSS parser, are the XML workbook's.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/temp_settings_fixture.h"
#include "office/tests/xlsx_read_back.h"
#include "output/excel_access.h"
#include "output/excel_process_state.h"
#include "output/tests/mht_test_support.h"
#include "output/tests/report_conversion.h"
#include "output/tests/xml_test_support.h"

namespace {

using writer_test::ReadFile;

// One table row of cells 100 pixels wide.
std::string Row(const std::vector<std::string>& cells) {
  std::string row = "<TR>";
  for (const std::string& cell : cells) row += "<TD width=100>" + cell + "</TD>";
  return row + "</TR>\n";
}

// A marked table-layout report in `charset`, one table per page.
std::string Report(const std::vector<std::string>& pages, const std::string& head = "",
                   const std::string& charset = "windows-1252") {
  std::string html = "<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset +
                     "\">\n" + head + "</HEAD>\n<BODY>\n";
  for (const std::string& page : pages) {
    html += "<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=200>\n" + page +
            "</TABLE>\n<!--9876543210_PageMark_Foot-->\n";
  }
  return html + "</BODY>\n</HTML>\n";
}

std::string LongLink(size_t length) {
  std::string link = "http://long.example/";
  while (link.size() < length) link += "abcdefghij"[link.size() % 10];
  return link;
}

// The shortest digits that read back as `value` (no exponent; the readers print numbers so).
std::string Shortest(double value) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr;
  return std::string(digits, end);
}

// The languages of the process a report is converted under: the project takes the user's language
// from the environment (LC_ALL first), whether or not the machine has that locale.
const char* const kLanguages[] = {"C.UTF-8", "it_IT.UTF-8"};

// Sets LC_ALL and LANG for the life of the object, and puts back what was there.
class ProcessLanguage {
 public:
  explicit ProcessLanguage(const char* name) {
    for (const char* variable : {"LC_ALL", "LANG"}) {
      const char* value = std::getenv(variable);
      saved_.emplace_back(variable, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::setenv(variable, name, 1);
    }
  }
  ~ProcessLanguage() {
    for (const auto& [variable, value] : saved_) {
      if (value) {
        ::setenv(variable.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(variable.c_str());
      }
    }
  }
  ProcessLanguage(const ProcessLanguage&) = delete;
  ProcessLanguage& operator=(const ProcessLanguage&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A cell as the reader must see it: type n (number), d (date) or s (text), the value (a number as the
// shortest digits of its double, a date as yyyy-mm-dd, a text as shown, in UTF-8), and its link.
// `nativeLink` is false for a link a native workbook cannot hold.
struct Expect {
  std::string ref;
  char type;
  std::string value;
  std::string link = "";
  bool nativeLink = true;
};

struct Fixture {
  const char* name;
  std::string html;
  bool formatdetect = true;
  bool ignnum = false;
  bool onePagePerChunk = true;  // so that no chunk sees another's cells
  std::vector<Expect> cells;
  bool decimalComma = false;  // a reader of the MHT page reads numbers in a decimal-comma language
  // The sum of column A's numbers, when the fixture checks it.
  double columnTotal = 0;
};

// The amounts of one table, in a report of `charset` (windows-1252 or UTF-8): column A holds amounts
// (currency signs of the report's code page, with a sign or parentheses before or after them, a minus
// after them as accounting systems print it, a plus before them), whose numbers must add up the same
// in every kind; column B holds texts that only look like amounts or numbers (codes, formulas, numbers
// of more digits than a spreadsheet holds) and stay texts; column C holds '/' dates whose order
// nothing in the report tells, which are month first whatever the process's language.
Fixture Amounts(const std::string& charset) {
  const bool utf8 = charset == "utf-8";
  // The report's bytes of a text written in UTF-8 here.
  auto bytes = [utf8](std::string text) {
    if (utf8) return text;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\xC2\xA3", "\xA3"}, {"\xC2\xA4", "\xA4"}, {"\xC2\xA5", "\xA5"}, {"\xE2\x82\xAC", "\x80"}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    return text;
  };
  const std::string pound = "\xC2\xA3", currency = "\xC2\xA4", yen = "\xC2\xA5";
  struct Line {
    std::string amount;
    double value;
    std::string text;  // stays a text
    std::string date = "";  // read month first
    std::string day = "";
  };
  const std::vector<Line> table = {
      {"$1,234.50", 1234.5, "007", "03/04/2024", "2024-03-04"},
      {"($1,234.50)", -1234.5, "=1+1", "11/12/13", "2013-11-12"},
      {"-$1,234.50", -1234.5, "12345678901234567890"},
      {"$(1,234.50)", -1234.5, "50%"},
      {"$-1,234.50", -1234.5, "\xE2\x82\xAC" "5"},  // another currency sign
      {pound + "1,234.50", 1234.5, "1,234.50$"},
      {"(" + pound + "1,234.50)", -1234.5, "-$-5"},
      {"-" + pound + "2.25", -2.25, "($5"},
      {yen + "1,000", 1000, "$"},
      {"(" + yen + " 300)", -300, "-(" + pound + "5)"},
      {currency + "12.00", 12, "(" + currency + "12.00"},
      {"-" + currency + "0.75", -0.75, "Total"},
      {"(1,234.50)", -1234.5, "-12345678901234567890"},
      {"-1,234.50", -1234.5, "(12345678901234567890)"},
      {"0.5", 0.5, "1234567890123456.78"},
      // A digit right after the currency sign: the MHT's format must not run the sign's escape into it.
      {pound + "99.99", 99.99, "+-5"},
      {yen + "100", 100, "(5)-"},
      {currency + "0.50", 0.5, "1,234.56 -"},
      {"1,234.56-", -1234.56, ""},
      {"0.02-", -0.02, ""},
      {"$1,234.50-", -1234.5, ""},
      {"+42", 42, ""},
      // Written with 16 digits by the native workbook's library: the same double all the same.
      {"9731.18901107279", 9731.18901107279, ""},
  };
  Fixture fixture{utf8 ? "amounts in UTF-8" : "amounts in windows-1252", "", true, false, true, {}};
  std::string rows;
  for (size_t r = 0; r < table.size(); ++r) {
    rows += Row({bytes(table[r].amount), bytes(table[r].text), table[r].date});
    const std::string n = std::to_string(r + 1);
    fixture.cells.push_back({"A" + n, 'n', Shortest(table[r].value)});
    if (!table[r].text.empty()) fixture.cells.push_back({"B" + n, 's', table[r].text});
    if (!table[r].date.empty()) fixture.cells.push_back({"C" + n, 'd', table[r].day});
    fixture.columnTotal += table[r].value;
  }
  fixture.html = Report({rows}, "", charset);
  return fixture;
}

std::vector<Fixture> Fixtures() {
  std::vector<Fixture> fixtures;
  // Only the second page tells that dates are day-first; a date of the other order is no date then.
  const std::string dates = Report({Row({"05/06/2024", "03/04/2024"}), Row({"25/12/2024", "12/25/2024"}),
                                    Row({"15-MAR-99", "2024-01-15"}) + Row({"31.12.2024", "29/02/2023"})});
  fixtures.push_back({"dates",
                      dates,
                      true,
                      false,
                      true,
                      {{"A1", 'd', "2024-06-05"},
                       {"B1", 'd', "2024-04-03"},
                       {"A2", 'd', "2024-12-25"},
                       {"B2", 's', "12/25/2024"},
                       {"A3", 'd', "1999-03-15"},
                       {"B3", 'd', "2024-01-15"},
                       {"A4", 'd', "2024-12-31"},
                       {"B4", 's', "29/02/2023"}}});
  // Without format detection every date is a text, in MHT as in the other kinds.
  fixtures.push_back({"dates as texts",
                      dates,
                      false,
                      false,
                      true,
                      {{"A1", 's', "05/06/2024"},
                       {"A2", 's', "25/12/2024"},
                       {"A3", 's', "15-MAR-99"},
                       {"B3", 's', "2024-01-15"},
                       {"A4", 's', "31.12.2024"}}});
  // Only the second page tells that the decimal separator is the comma. Codes, long digit strings and
  // formulas stay texts.
  const std::string numbers = Report({Row({"1.234", "2.500"}), Row({"1.234,56", "3.456.789,00"}),
                                      Row({"007", "12345678901234567890"}) +
                                          Row({"=HYPERLINK(\"http://evil\",\"click\")", "-1.234,5"})});
  Fixture comma{"decimal comma",
                numbers,
                true,
                false,
                true,
                {{"A1", 'n', "1234"},
                 {"B1", 'n', "2500"},
                 {"A2", 'n', "1234.56"},
                 {"B2", 'n', "3456789"},
                 {"A3", 's', "007"},
                 {"B3", 's', "12345678901234567890"},
                 {"A4", 's', "=HYPERLINK(\"http://evil\",\"click\")"},
                 {"B4", 'n', "-1234.5"}}};
  comma.decimalComma = true;
  fixtures.push_back(comma);
  Fixture texts{"numbers as texts",
                numbers,
                true,
                true,
                true,
                {{"A1", 's', "1.234"}, {"A2", 's', "1.234,56"}, {"B4", 's', "-1.234,5"}, {"A3", 's', "007"}}};
  texts.decimalComma = true;
  fixtures.push_back(texts);
  // Only web and mail links stay live, a relative one read against the report's web base; long links
  // are kept whole, in a native workbook up to 2,079 characters. Every text is kept.
  fixtures.push_back(
      {"links",
       Report({Row({"<A HREF=\"https://ok.example/a?x=1&amp;y=2\">web</A>", "<A HREF=\"javascript:alert(1)\">script</A>"}) +
                   Row({"<A HREF=\"file:///etc/passwd\">file</A>", "<A HREF=\"\\\\host\\share\\run.exe\">share</A>"}) +
                   Row({"<A HREF=\"detail.htm?id=1\">relative</A>", "<A HREF=\"mailto:a@example.com\">mail</A>"}) +
                   Row({"<A HREF=\"" + LongLink(600) + "\">long</A>", "<A HREF=\"" + LongLink(2079) + "\">longest</A>"}) +
                   Row({"<A HREF=\"" + LongLink(2080) + "\">too long</A>", "plain"})},
              "<BASE HREF=\"http://reports.example.com/app/\">\n"),
       true,
       false,
       false,
       {{"A1", 's', "web", "https://ok.example/a?x=1&y=2"},
        {"B1", 's', "script"},
        {"A2", 's', "file"},
        {"B2", 's', "share"},
        {"A3", 's', "relative", "http://reports.example.com/app/detail.htm?id=1"},
        {"B3", 's', "mail", "mailto:a@example.com"},
        {"A4", 's', "long", LongLink(600)},
        {"B4", 's', "longest", LongLink(2079)},
        {"A5", 's', "too long", LongLink(2080), false},
        {"B5", 's', "plain"}}});
  // A character windows-1252 cannot hold is written as itself; a text that shows a reference stays
  // that text.
  fixtures.push_back({"characters",
                      Report({Row({"&#350;ule", "&amp;#350;"}) + Row({"caf&eacute; &#x15E;", "&#8364;5"})}),
                      true,
                      false,
                      false,
                      {{"A1", 's', "\xC5\x9Eule"},
                       {"B1", 's', "&#350;"},
                       {"A2", 's', "caf\xC3\xA9 \xC5\x9E"},
                       {"B2", 's', "\xE2\x82\xAC" "5"}}});
  // Hebrew and Vietnamese texts that end in a letter keep it (their converters hold the last letter
  // back in case a combining mark follows).
  fixtures.push_back({"windows-1255",
                      Report({Row({"\xF9\xEC\xE5\xED", "\xE0"}) + Row({"\xF9\xEC\xE5\xED 5", "a\xE0"})}, "", "windows-1255"),
                      true,
                      false,
                      false,
                      {{"A1", 's', "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
                       {"B1", 's', "\xD7\x90"},
                       {"A2", 's', "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 5"},
                       {"B2", 's', "a\xD7\x90"}}});
  fixtures.push_back({"windows-1258",
                      Report({Row({"Vi\xEA\xF2t Nam", "H\xE0 N\xF4\xF2i", "\xEA"})}, "", "windows-1258"),
                      true,
                      false,
                      false,
                      {{"A1", 's', "Vi\xE1\xBB\x87t Nam"}, {"B1", 's', "H\xC3\xA0 N\xE1\xBB\x99i"}, {"C1", 's', "\xC3\xAA"}}});
  // Characters no workbook can carry (control bytes, U+FFFE, U+FFFF, raw or as references, in texts and
  // link addresses) are U+FFFD in every workbook; a text that looks like the native format's own escape
  // stays that text; references in link addresses are decoded as in texts.
  const std::string fffd = "\xEF\xBF\xBD";
  fixtures.push_back(
      {"forbidden characters",
       Report({Row({"a\x1B" "b\x01", "c&#xFFFE;d&#65535;", "e\xEF\xBF\xBE" "f\xEF\xBF\xBF"}) +
                   Row({"<A HREF=\"http://x.example/a\x1B" "b&#xFFFF;\">control</A>", "_x0041_", "a_x000D_b _x005F_"}) +
                   Row({"<A HREF=\"http://x.example/r?a=1&#38;b=2\">decimal</A>",
                        "<A HREF=\"http://x.example/caf&#233;/&#x26;x\">hex</A>", "<A HREF=\"http://x.example/_x0041_\">_x0041_</A>"})},
              "", "utf-8"),
       true,
       false,
       false,
       {{"A1", 's', "a" + fffd + "b" + fffd},
        {"B1", 's', "c" + fffd + "d" + fffd},
        {"C1", 's', "e" + fffd + "f" + fffd},
        {"A2", 's', "control", "http://x.example/a" + fffd + "b" + fffd},
        {"B2", 's', "_x0041_"},
        {"C2", 's', "a_x000D_b _x005F_"},
        {"A3", 's', "decimal", "http://x.example/r?a=1&b=2"},
        {"B3", 's', "hex", "http://x.example/caf\xC3\xA9/&x"},
        {"C3", 's', "_x0041_", "http://x.example/_x0041_"}}});
  fixtures.push_back(Amounts("windows-1252"));
  fixtures.push_back(Amounts("utf-8"));
  return fixtures;
}

// What a reader saw: type, value, link and number format by file and cell (a reader that prints only
// formats leaves the type 0).
struct Seen {
  char type = 0;
  std::string value;
  std::string link;
  std::optional<std::string> format;
};
using Cells = std::map<std::pair<int, std::string>, Seen>;

// Runs read_cells.py with `arguments`; the cells it printed.
Cells ReadCells(const std::string& arguments) {
  std::string out;
  const int rc = xlsx_test::Run("timeout 500 " + xlsx_test::Python() + " " +
                                    xlsx_test::Quoted(xlsx_test::SourceDir() + "/output/tests/read_cells.py") + " " +
                                    arguments + " 2>&1",
                                &out);
  EXPECT_EQ(rc, 0) << out;
  Cells cells;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string> fields = writer_test::TabFields(line);
    if (fields.size() >= 2 && fields[0] == "bad") ADD_FAILURE() << "the reader could not read file " << fields[1];
    if (fields.size() >= 3 && fields[0] == "format") {
      cells[{std::stoi(fields[1]), fields[2]}].format = fields.size() > 3 ? fields[3] : "";
    }
    if (fields.size() < 5 || fields[0] != "cell") continue;
    Seen& seen = cells[{std::stoi(fields[1]), fields[2]}];
    seen.type = fields[3][0];
    seen.value = fields[4];
    seen.link = fields.size() > 5 ? fields[5] : "";
  }
  return cells;
}

std::string Describe(const Seen& seen) { return std::string(1, seen.type) + " [" + seen.value + "] " + seen.link; }

class TypedCellsReadBack : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    ResetExcelProcessState();
    SetSpreadsheetAppTestHooks({true, {}});
    if (!writer_test::HaveLibreOffice()) GTEST_SKIP() << "soffice is not installed";
  }
  void TearDown() override {
    SetSpreadsheetAppTestHooks({});
    ResetExcelProcessState();
    TempSettingsTest::TearDown();
  }

  // Converts fixture `i` into `fileformat` under the process language `language` (an index of
  // kLanguages); the output's path (a native workbook's ends in ".xlsx").
  std::string Convert(const Fixture& fixture, size_t i, FileFormat fileformat, size_t language = 0) {
    const std::string source = writer_test::PutFile(dir_.Path("report" + std::to_string(i) + ".htm"), fixture.html);
    report_test::ConvertCall call;
    call.fileformat = fileformat;
    call.ignnum = fixture.ignnum;
    call.formatdetect = fixture.formatdetect;
    call.pagebreak = false;
    call.onepageeachtask = fixture.onePagePerChunk;
    call.outputPath = dir_.Path("out" + std::to_string(i) + "-" + std::to_string(static_cast<int>(fileformat)) + "-" +
                                std::to_string(language) + ".xls");
    {
      ProcessLanguage process(kLanguages[language]);
      report_test::ConvertReport(source, call);
    }
    if (call.raised) ADD_FAILURE() << fixture.name << " under " << kLanguages[language] << ": " << call.text;
    return call.outputPath;
  }

  // Every fixture converted into `fileformat` under every language, each output renamed to end in
  // `extension`: file n is fixture n % fixtures.size() under language n / fixtures.size().
  std::vector<std::string> ConvertAll(const std::vector<Fixture>& fixtures, FileFormat fileformat,
                                      const std::string& extension) {
    std::vector<std::string> files;
    for (size_t language = 0; language < std::size(kLanguages); ++language) {
      for (size_t i = 0; i < fixtures.size(); ++i) {
        const std::string path = Convert(fixtures[i], i, fileformat, language);
        files.push_back(path.substr(0, path.size() - 4) + extension);
        std::rename(path.c_str(), files.back().c_str());
      }
    }
    return files;
  }

  // The language file `n` of ConvertAll was converted under.
  static const char* LanguageOf(int n) {
    static const size_t fixtures = Fixtures().size();
    return kLanguages[static_cast<size_t>(n) / fixtures];
  }

  // Checks what a reader saw of file `n` (fixture `fixture`); `links`: the reader reads links.
  static void Check(const Cells& cells, int n, const Fixture& fixture, const char* reader, bool native,
                    bool links = true) {
    SCOPED_TRACE(std::string(fixture.name) + " read by " + reader + " under " + LanguageOf(n));
    for (const Expect& e : fixture.cells) {
      auto found = cells.find({n, "Sheet1!" + e.ref});
      ASSERT_NE(found, cells.end()) << e.ref;
      Seen seen = found->second;
      const std::string link = native && !e.nativeLink ? "" : e.link;
      if (!links) seen.link = link;
      EXPECT_EQ(Describe(seen), Describe(Seen{e.type, e.value, link, std::nullopt})) << e.ref;
    }
    if (fixture.columnTotal != 0) {
      // What a sum over column A adds up: its numbers (a text is left out of a sum).
      double total = 0;
      for (const auto& [where, seen] : cells) {
        if (where.first == n && where.second.rfind("Sheet1!A", 0) == 0 && seen.type == 'n') total += std::stod(seen.value);
      }
      EXPECT_NEAR(total, fixture.columnTotal, 1e-9);
    }
  }

  // Every text cell of file `n` carries the text format, so that editing it keeps it a text.
  static void CheckTextFormats(const Cells& cells, int n, const Fixture& fixture, const char* kind) {
    SCOPED_TRACE(std::string(fixture.name) + " in the " + kind + " under " + LanguageOf(n));
    for (const Expect& e : fixture.cells) {
      if (e.type != 's') continue;
      auto found = cells.find({n, "Sheet1!" + e.ref});
      ASSERT_NE(found, cells.end()) << e.ref;
      EXPECT_EQ(found->second.format, std::optional<std::string>("@")) << e.ref;
    }
  }

  writer_test::TempDir dir_;
};

TEST_F(TypedCellsReadBack, XmlSpreadsheets) {
  const std::vector<Fixture> fixtures = Fixtures();
  const std::vector<std::string> xmls = ConvertAll(fixtures, FileFormat::kXml, ".xml");
  std::string files;
  for (size_t n = 0; n < xmls.size(); ++n) {
    EXPECT_EQ(writer_test::XmlLint(xmls[n]), "") << fixtures[n % fixtures.size()].name;
    files += " " + xlsx_test::Quoted(xmls[n]);
  }
  // LibreOffice reads the values, and leaves the links out: Python's XML parser reads both.
  const Cells byLibreOffice = ReadCells("libreoffice " + xlsx_test::Quoted(dir_.path()) + files);
  const Cells byParser = ReadCells("xmlss" + files);
  for (size_t n = 0; n < xmls.size(); ++n) {
    Check(byLibreOffice, static_cast<int>(n), fixtures[n % fixtures.size()], "LibreOffice", false, false);
    Check(byParser, static_cast<int>(n), fixtures[n % fixtures.size()], "an XML parser", false);
  }

  // The delimited text keeps the references as the report wrote them.
  const size_t characters =
      std::find_if(fixtures.begin(), fixtures.end(), [](const Fixture& f) { return f.name == std::string("characters"); }) -
      fixtures.begin();
  ASSERT_LT(characters, fixtures.size());
  EXPECT_EQ(ReadFile(Convert(fixtures[characters], characters, FileFormat::kDelimited)),
            "&#350;ule\t&#350;\r\ncaf\xE9 &#x15E;\t\x80" "5\r\n");
}

// The worksheet page of each archive goes to LibreOffice (which has no web-archive import) as a
// spreadsheet in HTML, read in the report's language with its recognition of dates and special
// numbers on: a number cell holds its plain value and a date its ISO form, which it must read as the
// other kinds hold them, and a text must stay the text it shows. LibreOffice's own style parser reads
// no hexadecimal escape with a letter (a currency sign's), so the page's number formats are read by a
// CSS parser: a text's is "@", and a number's or a date's the XML workbook's (a literal in quotes, as
// "£", being the same literal as £ unquoted).
TEST_F(TypedCellsReadBack, MhtArchives) {
  const std::vector<Fixture> fixtures = Fixtures();
  std::vector<std::string> archives, folders;
  for (size_t language = 0; language < std::size(kLanguages); ++language) {
    for (size_t i = 0; i < fixtures.size(); ++i) {
      archives.push_back(Convert(fixtures[i], i, FileFormat::kMht, language));
      folders.push_back(dir_.Path("parts" + std::to_string(archives.size())));
    }
  }
  const std::vector<writer_test::MhtArchive> read = writer_test::ReadMhts(archives, folders);
  std::string files, pages;
  for (size_t n = 0; n < archives.size(); ++n) {
    const Fixture& fixture = fixtures[n % fixtures.size()];
    ASSERT_TRUE(read[n].parsed) << read[n].report;
    const writer_test::MhtPart* sheet = read[n].Find("sheet001.htm");
    ASSERT_NE(sheet, nullptr) << fixture.name;
    const std::string page = writer_test::PutFile(dir_.Path("sheet" + std::to_string(n) + ".xls"), sheet->body);
    files += " " + xlsx_test::Quoted(page + "::calc_HTML_WebQuery:" + (fixture.decimalComma ? "1031" : "1033") + " 1");
    pages += " " + xlsx_test::Quoted(page);
    const char* separators = fixture.decimalComma ? "{mso-displayed-decimal-separator:\"\\,\";\r\n"
                                                    "\tmso-displayed-thousand-separator:\"\\.\";}"
                                                  : "{mso-displayed-decimal-separator:\"\\.\";\r\n"
                                                    "\tmso-displayed-thousand-separator:\"\\,\";}";
    EXPECT_NE(sheet->body.find(separators), std::string::npos) << fixture.name;
  }
  const Cells cells = ReadCells("libreoffice " + xlsx_test::Quoted(dir_.path()) + files);
  for (size_t n = 0; n < archives.size(); ++n) Check(cells, static_cast<int>(n), fixtures[n % fixtures.size()], "LibreOffice", false);

  const Cells formats = ReadCells("mht" + pages);
  std::string xmls;
  for (const std::string& xml : ConvertAll(fixtures, FileFormat::kXml, ".xml")) xmls += " " + xlsx_test::Quoted(xml);
  const Cells xmlFormats = ReadCells("xmlss" + xmls);
  for (size_t n = 0; n < archives.size(); ++n) {
    const Fixture& fixture = fixtures[n % fixtures.size()];
    CheckTextFormats(formats, static_cast<int>(n), fixture, "MHT workbook");
    SCOPED_TRACE(std::string(fixture.name) + " under " + LanguageOf(static_cast<int>(n)));
    for (const Expect& e : fixture.cells) {
      if (e.type == 's') continue;
      const auto mht = formats.find({static_cast<int>(n), "Sheet1!" + e.ref});
      const auto xml = xmlFormats.find({static_cast<int>(n), "Sheet1!" + e.ref});
      ASSERT_TRUE(mht != formats.end() && mht->second.format) << e.ref;
      ASSERT_TRUE(xml != xmlFormats.end() && xml->second.format) << e.ref;
      std::string unquoted = *mht->second.format;
      unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'), unquoted.end());
      EXPECT_EQ(unquoted, *xml->second.format) << e.ref << ": " << *mht->second.format;
    }
  }
}

TEST_F(TypedCellsReadBack, NativeWorkbooks) {
  const std::vector<Fixture> fixtures = Fixtures();
  const std::vector<std::string> workbooks = ConvertAll(fixtures, FileFormat::kExcel, ".xlsx");
  std::string files;
  for (const std::string& workbook : workbooks) files += " " + xlsx_test::Quoted(workbook);
  const Cells byOpenpyxl = ReadCells("openpyxl" + files);
  const Cells byLibreOffice = ReadCells("libreoffice " + xlsx_test::Quoted(dir_.path()) + files);
  for (size_t n = 0; n < workbooks.size(); ++n) {
    const Fixture& fixture = fixtures[n % fixtures.size()];
    Check(byOpenpyxl, static_cast<int>(n), fixture, "openpyxl", true);
    Check(byLibreOffice, static_cast<int>(n), fixture, "LibreOffice", true);
    CheckTextFormats(byOpenpyxl, static_cast<int>(n), fixture, "native workbook");
  }
}

}  // namespace
