// Test support of the output guards (conversion_output_guard_test.cpp, native_workbook_guard_test.cpp):
// outputs kept as recorded hashes, the report files of the tree, and a large generated table-layout
// report that is the same on every machine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace writer_test {

// Outputs guarded by the hashes recorded in a file of the tree, one "<case> <size>:<hash>" line
// each. With TABULON_RECORD_OUTPUT_HASHES set, the hashes are recorded instead of compared.
class RecordedHashes {
 public:
  explicit RecordedHashes(std::string file) : file_(std::move(file)) {
    recording_ = std::getenv("TABULON_RECORD_OUTPUT_HASHES") != nullptr;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.rfind(' ');
      if (space != std::string::npos) expected_[line.substr(0, space)] = line.substr(space + 1);
    }
  }

  // Records, or compares with the recorded one, the hash of `bytes` under `key`; `what` names the
  // bytes in a failure.
  void Check(const std::string& key, const std::string& bytes, const char* what) {
    uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(hash));
    if (recording_) {
      recorded_[key] = text;
      return;
    }
    const auto found = expected_.find(key);
    if (found == expected_.end()) {
      ADD_FAILURE() << "no recorded " << what << " for " << key;
    } else {
      EXPECT_EQ(found->second, text) << "the " << what << " of " << key << " changed";
    }
  }

  // Writes the file when recording: the cases recorded, and with `keepOthers` the lines of cases that
  // did not run this time.
  void Save(bool keepOthers) const {
    if (!recording_) return;
    std::map<std::string, std::string> lines = keepOthers ? expected_ : std::map<std::string, std::string>();
    for (const auto& [key, value] : recorded_) lines[key] = value;
    std::ofstream out(file_, std::ios::trunc);
    for (const auto& [key, value] : lines) out << key << ' ' << value << '\n';
  }

 private:
  std::string file_;
  bool recording_ = false;
  std::map<std::string, std::string> expected_;
  std::map<std::string, std::string> recorded_;
};

// What a guard keeps of a failed conversion: its code and its text. The guards refuse every remote
// resource a report names (common/tests/refusing_downloader.h), so the text holds no time, host or
// transport message and reads the same on every machine.
inline std::string FailureRecord(int code, const std::string& text) {
  return "failed " + std::to_string(code) + ": " + text;
}

// The report files of the tree: examples, test fixtures (not the notes and scripts beside them), the
// fuzz corpora of whole reports and the positioned chunk corpus (taken here as whole reports).
inline std::vector<std::filesystem::path> ReportFiles() {
  const std::filesystem::path root = std::getenv("TABULON_SOURCE_DIR");
  std::vector<std::filesystem::path> files;
  for (const char* folder : {"examples", "output/tests/fixtures/tablefaults", "output/tests/fixtures/positionedfaults",
                             "console/tests/fixtures",
                             "layout/tests/fixtures/columns", "layout/tests/fixtures/tableparser",
                             "reader/fuzz/corpus/reports", "reader/fuzz/corpus/report_book_fuzz",
                             "reader/fuzz/corpus/report_page_fuzz",
                             "layout/fuzz/corpus/positioned_chunk_fuzz"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && extension != ".txt" && extension != ".py") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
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
inline std::string GeneratedReport(bool marked, bool utf8, int pages, uint64_t seed) {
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

}  // namespace writer_test
