// Guard of the conversion outputs: every report the tests, the examples and the fuzz corpora hold, and
// large generated table-layout reports (several read windows long, with and without page marks, with
// rowspans, nested tables and widths that change from page to page), are converted into every output
// kind of the file road under several option sets; the writers are fed the writer fuzz seeds and
// pseudo-random engine records. Each output (or failure text) is hashed and compared with the hashes
// recorded in fixtures/conversion_outputs.hashes. Work that makes conversions faster or leaner must
// keep every byte: only the XML workbook's creation time is masked.
//
// To record the hashes anew (only when an output is meant to change):
//   TABULON_RECORD_OUTPUT_HASHES=1 build/output/output_tests --gtest_filter='ConversionOutputGuard.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/resource_downloader.h"
#include "output/console_writer.h"
#include "output/fuzz/fuzz_chunk.h"
#include "output/mht_workbook_writer.h"
#include "output/tests/xml_test_support.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/file.h"
#include "reader/report_book.h"

namespace {

namespace fs = std::filesystem;
using writer_test::ReadFile;
using writer_test::TempDir;

// The recorded hashes, one "<case> <size>:<hash>" line each.
std::string HashFile() {
  return std::string(std::getenv("TABULON_SOURCE_DIR")) + "/output/tests/fixtures/conversion_outputs.hashes";
}

class NoDownloads : public ResourceDownloader {
 public:
  bool FetchToFile(const std::string&, std::string*, std::string* errorText) override {
    *errorText = "no network in tests";
    return false;
  }
};

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The output without what differs from run to run: the XML workbook's creation time and the folder
// the test works in.
std::string Normalised(std::string bytes, const std::string& folder) {
  const size_t created = bytes.find("<Created>");
  if (created != std::string::npos) {
    const size_t end = bytes.find("</Created>", created);
    if (end != std::string::npos) bytes.replace(created, end - created, "<Created>");
  }
  ReplaceAll(bytes, folder, "<folder>");
  return bytes;
}

// A pseudo-random sequence that is the same everywhere.
class Sequence {
 public:
  explicit Sequence(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
  bool OneIn(int n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

// A large table-layout report: pages of varying length whose column splits (and at times total widths)
// change every few pages, header and footer rows that repeat, cells with fonts, links, images,
// entities, line breaks, spans over rows and columns, nested tables, empty rows, header cells, and a
// last page of one cell that fits most chunks. `utf8`: the report's bytes are UTF-8, else
// windows-1252.
std::string GeneratedReport(bool marked, bool utf8, int pages, uint64_t seed) {
  static const std::vector<std::vector<int>> kSplits = {
      {150, 150, 150, 150}, {300, 100, 100, 100}, {150, 150, 200, 100}, {100, 100, 100, 100, 100, 100},
      {200, 200, 200},      {350, 350},           {100, 200, 400},      {150, 150, 150, 150}};
  Sequence random(seed);
  const std::string eAcute = utf8 ? "\xC3\xA9" : "\xE9";
  std::string html = "<HTML>\n<HEAD>\n<TITLE>Guard report</TITLE>\n<META http-equiv=\"Content-Type\" content=\"text/html; "
                     "charset=" + std::string(utf8 ? "utf-8" : "windows-1252") + "\">\n</HEAD>\n<BODY>\n";
  size_t split = 0;
  int runLeft = 0;
  // The draws of a text are made one statement at a time: the operands of one expression may be
  // evaluated in any order, and the report must be the same whichever compiler builds the test.
  auto cellText = [&](int page, int row, int column) -> std::string {
    switch (random.Below(16)) {
      case 0: {
        const int cents = 10 + random.Below(90);
        const int units = 100 + random.Below(900);
        const int thousands = random.Below(9000) + 1;
        return std::to_string(thousands) + "," + std::to_string(units) + "." + std::to_string(cents);
      }
      case 1: {
        const int month = 1 + random.Below(12);
        const int day = 1 + random.Below(28);
        return std::to_string(day) + "/" + std::to_string(month) + "/2024";
      }
      case 2: return "-" + std::to_string(random.Below(5000));
      case 3: {
        const int size = 1 + random.Below(7);
        const bool red = random.OneIn(2);
        return "<font color=\"#" + std::string(red ? "FF0000" : "0000ff") + "\" face=\"Arial\" size=" +
               std::to_string(size) + ">Tinted " + std::to_string(row) + "</font>";
      }
      case 4: return "<b>Bold " + std::to_string(column) + "</b>";
      case 5: return "Caf" + eAcute + " &amp; cr&egrave;me &#8364;" + std::to_string(row);
      case 6: return "<a href=\"http://reports.example/detail?page=" + std::to_string(page) + "&amp;row=" +
                     std::to_string(row) + "\">Detail " + std::to_string(row) + "</a>";
      case 7: {
        const int height = 8 + random.Below(20);
        const int width = 10 + random.Below(30);
        const int mark = random.Below(3);
        return "<img src=\"images/mark" + std::to_string(mark) + ".gif\" width=" + std::to_string(width) +
               " height=" + std::to_string(height) + ">";
      }
      case 8: return "Net<br>Total " + std::to_string(random.Below(100));
      case 9: return "&nbsp;";
      case 10: return "<font size=2></font>";
      case 11: return "  spaced   out\r\n text  ";
      case 12: return "a &lt;b&gt; &quot;c&quot;";
      default: return "Item " + std::to_string(page * 1000 + row) + " of group " + std::to_string(column);
    }
  };
  for (int p = 1; p <= pages; ++p) {
    const bool last = p == pages;
    if (runLeft == 0) {
      split = random.Below(static_cast<int>(kSplits.size()));
      runLeft = 1 + random.Below(4);
    }
    --runLeft;
    const std::vector<int>& widths = last ? std::vector<int>{600} : kSplits[split];
    const int columns = static_cast<int>(widths.size());
    int total = 0;
    for (int w : widths) total += w;
    if (marked) html += "<!--9876543210_PageMark_Head-->\n";
    html += "<TABLE border=0 cellspacing=0 cellpadding=2" +
            (random.OneIn(3) ? std::string() : " width=" + std::to_string(total)) + ">\n";
    if (last) {
      html += "<TR><TD width=600><B>End of report: " + std::to_string(pages) + " pages</B></TD></TR>\n</TABLE>\n";
      if (marked) html += "<!--9876543210_PageMark_Foot-->\n";
      break;
    }
    // The first row: header cells, sometimes as th.
    const char* head = random.OneIn(4) ? "TH" : "TD";
    html += "<TR>";
    for (int c = 0; c < columns; ++c)
      html += std::string("<") + head + " width=" + std::to_string(widths[c]) + "><B>Column " + std::to_string(c + 1) +
              "</B></" + head + ">";
    html += "</TR>\n";
    html += "<TR><TD width=" + std::to_string(total) + " colspan=" + std::to_string(columns) +
            " align=center>Quarterly ledger</TD></TR>\n";
    const int rows = 20 + random.Below(70);
    std::vector<int> covered(static_cast<size_t>(columns), 0);  // rows a rowspan still covers
    for (int r = 1; r <= rows; ++r) {
      if (random.OneIn(25)) {
        const int empty = 1 + random.Below(4);
        for (int e = 0; e < empty; ++e) html += random.OneIn(2) ? "<TR></TR>\n" : "<TR><TD width=100></TD></TR>\n";
      }
      html += "<TR>";
      for (int c = 0; c < columns;) {
        if (covered[c] > 0) {
          --covered[c];
          ++c;
          continue;
        }
        int span = 1;
        if (c + 1 < columns && covered[c + 1] == 0 && random.OneIn(12)) span = 2;
        int rowSpan = 1;
        if (r + 2 < rows && random.OneIn(20)) rowSpan = 2 + random.Below(2);
        int width = 0;
        for (int k = c; k < c + span; ++k) width += widths[k];
        html += "<TD width=" + std::to_string(width);
        if (span > 1) html += " colspan=" + std::to_string(span);
        if (rowSpan > 1) html += " rowspan=" + std::to_string(rowSpan);
        static const char* kAlign[] = {"", " align=right", " align=center", " align=left"};
        html += kAlign[random.Below(4)];
        html += ">";
        if (random.OneIn(40)) {
          html += "<TABLE border=1><TR><TD>inner " + std::to_string(r) + "</TD><TD>" + cellText(p, r, c) +
                  "</TD></TR><TR><TD>more</TD></TR></TABLE>";
        } else {
          html += cellText(p, r, c);
        }
        html += "</TD>";
        for (int k = c; k < c + span; ++k) covered[k] = rowSpan - 1;
        c += span;
      }
      html += "</TR>\n";
    }
    if (random.OneIn(2))
      html += "<TR><TD width=" + std::to_string(total) + " colspan=" + std::to_string(columns) + ">Page " +
              std::to_string(p) + " of " + std::to_string(pages) + "</TD></TR>\n";
    html += "</TABLE>\n";
    if (marked) html += "<!--9876543210_PageMark_Foot-->\n";
  }
  html += "</BODY>\n</HTML>\n";
  return html;
}

// A report in a code page whose ASCII bytes are not all plain ASCII text (a stateful one, or one where
// a multi-byte character's second byte falls in the ASCII range).
std::string CodePageReport(const char* charset, const std::string& word) {
  std::string html = std::string("<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=") +
                     charset + "\">\n</HEAD>\n<BODY>\n";
  for (int p = 1; p <= 3; ++p) {
    html += "<!--9876543210_PageMark_Head-->\n<TABLE width=400>\n<TR><TD width=200>Name</TD><TD width=200>" + word +
            "</TD></TR>\n";
    for (int r = 1; r <= 6; ++r)
      html += "<TR><TD width=200>" + word + " " + std::to_string(r) + "</TD><TD width=200><font face=\"" + word +
              "\">plain " + std::to_string(p * r) + "</font></TD></TR>\n";
    html += "</TABLE>\n<!--9876543210_PageMark_Foot-->\n";
  }
  return html + "</BODY>\n</HTML>\n";
}

struct Options {
  const char* name;
  bool ignnum, formatdetect, pagebreak, bodyonly, onepage, detectcolwidth;
  bool partial;  // pages 2 .. last - 1
};

constexpr Options kStandard{"standard", false, true, true, false, false, true, false};
constexpr Options kBodyOnly{"bodyonly", true, false, false, true, false, false, false};
constexpr Options kOnePage{"onepage", false, true, false, false, true, true, false};
constexpr Options kPartial{"partial", false, true, true, true, false, true, true};

constexpr int kKinds[] = {1, 4, 3};  // delimited, XML, MHT

class ConversionOutputGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recording_ = std::getenv("TABULON_RECORD_OUTPUT_HASHES") != nullptr;
    std::ifstream in(HashFile());
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.rfind(' ');
      if (space != std::string::npos) expected_[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  static void TearDownTestSuite() {
    if (!recording_) return;
    std::ofstream out(HashFile(), std::ios::trunc);
    for (const auto& [key, value] : recorded_) out << key << ' ' << value << '\n';
  }

  // Records or compares the hash of `bytes` under `key`.
  void Check(const std::string& key, const std::string& bytes) {
    char text[40];
    std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(Fnv1a(bytes)));
    if (recording_) {
      recorded_[key] = text;
      return;
    }
    auto found = expected_.find(key);
    if (found == expected_.end()) {
      ADD_FAILURE() << "no recorded output for " << key;
    } else {
      EXPECT_EQ(found->second, text) << "the output of " << key << " changed";
    }
  }

  // Opens the report at `path` and runs `convert(book, output)`; the output written, or the failure's
  // text, without the run's folder.
  template <typename Run>
  std::string Converted(const std::string& path, Run convert) {
    CReportBook book;
    book.SetDownloader(&noDownloads_);
    std::string output = dir_.Path("out.bin");
    std::remove(output.c_str());
    std::string result;
    try {
      book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
      convert(book, output);
      result = ReadFile(output);
    } catch (int code) {
      char text[1024];
      book.GetErrorText(text, sizeof text);
      result = "failed " + std::to_string(code) + ": " + text;
    }
    return Normalised(result, dir_.path());
  }

  // The report at `path` in `kind` with `options`.
  std::string Convert(const std::string& path, int kind, const Options& options) {
    return Converted(path, [&](CReportBook& book, std::string& output) {
      const int pages = book.GetPageCount();
      const int first = options.partial ? std::min(2, pages) : 1;
      const int last = options.partial ? std::max(first, pages - 1) : pages;
      std::atomic<int32_t> cancel{0}, progress{0}, heartbeat{0};
      int maxrow = 0;
      bool newFormat = false;
      char trace[256] = {};
      book.Convert2xls(false, nullptr, first, last, kind, &maxrow, 0, true, true, options.ignnum, 0, output, 0,
                       options.formatdetect, options.pagebreak, &cancel, &progress, trace, sizeof trace, true, 0,
                       options.bodyonly, true, &heartbeat, 0, 0, options.onepage, &newFormat, nullptr,
                       options.detectcolwidth, ConsoleWriter(false), 0);
    });
  }

  // The whole-report fuzz target's conversion of one input: its first byte chooses the options.
  std::string FuzzConvert(const std::string& input) {
    if (input.empty()) return "empty";
    const std::string path = dir_.Path("fuzz.htm");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input.substr(1);
    const uint8_t o = static_cast<uint8_t>(input[0]);
    return Converted(path, [&](CReportBook& book, std::string& output) {
      std::atomic<int32_t> cancel{0}, progress{0}, heartbeat{0};
      char trace[256] = {};
      bool newFormat = false;
      int maxrow = (o & 1) ? 7 : 0;
      book.Convert2xls(false, nullptr, 1, book.GetPageCount(), 4, &maxrow, 0, (o & 2) != 0, (o & 4) != 0,
                       (o & 8) != 0, 0, output, 0, (o & 16) != 0, (o & 32) != 0, &cancel, &progress, trace,
                       sizeof trace, false, 0, (o & 64) != 0, (o & 128) != 0, &heartbeat, o & 3, (o >> 2) & 3,
                       (o & 1) != 0, &newFormat, nullptr, true, ConsoleWriter(false, -1), 0);
    });
  }

  // Every kind under every option set, for the report in `path`, keyed by `name`.
  void CheckReport(const std::string& name, const std::string& path, std::initializer_list<Options> sets) {
    for (const Options& options : sets)
      for (int kind : kKinds)
        Check(name + " " + options.name + " kind" + std::to_string(kind), Convert(path, kind, options));
  }

  std::string Store(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  TempDir dir_;
  NoDownloads noDownloads_;
  static inline bool recording_ = false;
  static inline std::map<std::string, std::string> expected_;
  static inline std::map<std::string, std::string> recorded_;
};

// The report files of the tree: examples, test fixtures (not the notes and scripts beside them), the
// fuzz corpora of whole reports and the positioned chunk corpus (taken here as whole reports). Each is
// copied into the test folder first, so that nothing depends on where the checkout lives.
std::vector<fs::path> ReportFiles() {
  const fs::path root = std::getenv("TABULON_SOURCE_DIR");
  std::vector<fs::path> files;
  for (const char* folder : {"examples", "output/tests/fixtures/tablefaults", "output/tests/fixtures/positionedfaults",
                             "console/tests/fixtures",
                             "layout/tests/fixtures/columns", "layout/tests/fixtures/tableparser",
                             "reader/fuzz/corpus/reports", "reader/fuzz/corpus/report_book_fuzz",
                             "reader/fuzz/corpus/report_page_fuzz",
                             "layout/fuzz/corpus/positioned_chunk_fuzz"}) {
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && extension != ".txt" && extension != ".py") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(ConversionOutputGuard, ReportsOfTheTreeConvertAsBefore) {
  const fs::path root = std::getenv("TABULON_SOURCE_DIR");
  for (const fs::path& file : ReportFiles()) {
    const std::string name = fs::relative(file, root).string();
    const std::string bytes = ReadFile(file.string());
    const std::string path = Store("report" + file.extension().string(), bytes);
    CheckReport(name, path, {kStandard, kBodyOnly, kOnePage, kPartial});
    // As the whole-report fuzz target takes them: raw (the first byte is the options), and as the
    // fuzz script seeds the examples and fixtures.
    Check(name + " fuzz", FuzzConvert(bytes));
    Check(name + " fuzz-seed", FuzzConvert("\x36" + bytes));
  }
}

TEST_F(ConversionOutputGuard, LargeGeneratedReportsConvertAsBefore) {
  // Each is longer than the largest read window, so the window moves forward and back.
  const std::string marked = GeneratedReport(true, false, 400, 24);
  ASSERT_GT(marked.size(), size_t{CReportBook::kWindowCap});
  CheckReport("generated-marked", Store("marked.htm", marked), {kStandard, kBodyOnly, kPartial});
  const std::string unmarked = GeneratedReport(false, true, 400, 2024);
  ASSERT_GT(unmarked.size(), size_t{CReportBook::kWindowCap});
  CheckReport("generated-unmarked-utf8", Store("unmarked.htm", unmarked), {kStandard, kBodyOnly});
}

TEST_F(ConversionOutputGuard, CodePagesConvertAsBefore) {
  // Shift_JIS: the second byte of these characters falls in the ASCII range; ISO-2022-JP: escape
  // sequences of ASCII bytes switch the character set.
  CheckReport("sjis", Store("sjis.htm", CodePageReport("shift_jis", "\x95\x5C\x83\x5C\x94\x5C")), {kStandard});
  CheckReport("iso-2022-jp", Store("jis.htm", CodePageReport("iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B")), {kStandard});
  CheckReport("utf-7", Store("utf7.htm", CodePageReport("utf-7", "+AOk-t+AOk- a+-b")), {kStandard});
}

// The writer fuzz targets' use of the writers, for their seeds and for pseudo-random inputs.
TEST_F(ConversionOutputGuard, WritersWriteAsBefore) {
  const fs::path root = std::getenv("TABULON_SOURCE_DIR");
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const char* folder : {"output/fuzz/corpus/xml_writer_fuzz", "output/fuzz/corpus/mht_writer_fuzz"})
    for (const auto& entry : fs::directory_iterator(root / folder))
      inputs.emplace_back(fs::relative(entry.path(), root).string(), ReadFile(entry.path().string()));
  std::sort(inputs.begin(), inputs.end());
  Sequence random(7);
  for (int i = 0; i < 400; ++i) {
    std::string bytes(static_cast<size_t>(40 + random.Below(600)), '\0');
    for (char& c : bytes) c = static_cast<char>(random.OneIn(3) ? 'a' + random.Below(26) : random.Below(256));
    inputs.emplace_back("random" + std::to_string(i), bytes);
  }
  const std::string path = dir_.Path("writer.out");
  for (const auto& [name, bytes] : inputs) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    WriteXmlFromFuzzInput(data, bytes.size(), path, /*fixedCreatedTime=*/true);
    Check(name + " xml-writer", Normalised(ReadFile(path), dir_.path()));
    WriteMhtFromFuzzInput(data, bytes.size(), path);
    Check(name + " mht-writer", ReadFile(path));
  }
}

}  // namespace
