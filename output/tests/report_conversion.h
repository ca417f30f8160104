// Reports converted end to end for the tests (reader, engine, driver and writers), as the console
// converter converts them: one conversion with its arguments by name, and a report to delimited text
// and to an XML workbook, with the engine's cell records behind the workbook.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/refusing_downloader.h"
#include "layout/convert_engine.h"
#include "output/convert_driver.h"
#include "output/tests/xml_test_support.h"
#include "reader/report_book.h"
#include "reader/tests/thrown.h"

namespace report_test {

using writer_test::ReadFile;
using writer_test::TempDir;

constexpr FileFormat kDelimited = FileFormat::kDelimited;
constexpr FileFormat kXml = FileFormat::kXml;

// One output cell record: its report page (from 1), output row and column, spans and text.
struct Record {
  int page, row, column, rowSpan, columnSpan;
  std::string text;
};

// "page row,column [rowsxcolumns] text", one record a line; spans are shown when above 1.
inline std::string Describe(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    out += std::to_string(r.page) + " " + std::to_string(r.row) + "," + std::to_string(r.column) + " ";
    if (r.rowSpan > 1 || r.columnSpan > 1) out += std::to_string(r.rowSpan) + "x" + std::to_string(r.columnSpan) + " ";
    out += r.text + "\n";
  }
  return out;
}

// One conversion by name: the record of the Convert2xls call (with the switches the console converter
// sets by default, and lastPage 0 standing for the report's last page), the values its pointers
// point at, and what came back.
struct ConvertCall : Convert2xlsArgs {
  ConvertCall() {
    lastPage = 0;
    fileformat = kXml;
    enablecolor = true;
    enablefont = true;
    formatdetect = true;
    pagebreak = true;
    showimg = true;
    merge = true;
    detectcolwidth = true;
    cancelFlag = &cancel;
    progress = &progressMark;
    heartbeat = &heartbeatTime;
    traceBuffer = trace;
    traceSize = sizeof trace;
  }
  ConvertCall(const ConvertCall&) = delete;
  ConvertCall& operator=(const ConvertCall&) = delete;

  std::atomic<int32_t> cancel{0}, progressMark{0}, heartbeatTime{0};
  char trace[256] = {};

  bool raised = false;
  int code = 0;         // the failure's code; 0 when the conversion succeeded
  std::string text;     // the failure's text; empty when the conversion succeeded
  std::string warning;  // what the conversion warned of
};

// Opens the report at `path` and converts it with `call`; a failure of either is caught into the call.
// Remote resources the report names are refused.
inline void ConvertReport(const std::string& path, ConvertCall& call) {
  RefusingDownloader noNetwork;
  CReportBook book;
  book.SetDownloader(&noNetwork);
  const Thrown thrown = ThrownBy([&] {
    book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
    if (call.lastPage == 0) call.lastPage = book.GetPageCount();
    Convert2xls(book, call);
  });
  call.raised = thrown.raised;
  call.code = thrown.code;
  call.text = thrown.text;
  call.warning = book.warning_text();
}

struct Conversion {
  std::string text;              // the delimited text
  std::string xml;               // the XML workbook
  std::vector<Record> records;   // the cell records behind the XML workbook
  std::string error;             // empty when both conversions succeeded
};

// Converts `path` twice through Convert2xls, as the console converter does: to delimited
// text and to an XML workbook, collecting the engine's cell records on the way. `direction` is the
// -dir switch; `formats` may take one of the two alone.
inline Conversion Convert(const std::string& path, bool bodyonly, const TempDir& dir, const std::string& name,
                          TextDirection direction = TextDirection::kDecide,
                          std::initializer_list<FileFormat> formats = {kDelimited, kXml}) {
  Conversion result;
  std::vector<Record>* records = &result.records;
  SetConvertDriverHooks({nullptr, [records](CConvertEngine&, tagConvertChunkArgs& args, int) {
                           for (int i = 0; i < args.cellCount; ++i) {
                             const tagOutCellInfo& cell = args.cells[i];
                             // A page put in front of the chunk is not written.
                             if (args.frontPage && cell.pageIndex == 0) continue;
                             const int page = args.frontPage ? args.firstPageIndex + cell.pageIndex
                                                             : args.firstPageIndex + cell.pageIndex + 1;
                             records->push_back({page, cell.row, cell.column, cell.rowSpan, cell.columnSpan,
                                                 cell.text != nullptr ? std::string(cell.text, size_t(cell.length))
                                                                      : std::string()});
                           }
                         }});
  for (FileFormat format : formats) {
    ConvertCall call;
    call.fileformat = format;
    call.bodyonly = bodyonly;
    call.dir = direction;
    call.outputPath = dir.Path(name + (format == kXml ? ".xml" : ".txt"));
    ConvertReport(path, call);
    if (call.raised) result.error = call.text;
    (format == kXml ? result.xml : result.text) = ReadFile(call.outputPath);
    if (format == kDelimited) result.records.clear();
  }
  SetConvertDriverHooks({});
  return result;
}


// ---- Generated reports whose every value is known -----------------------------------------------

// One cell the output must hold: its column, spans and text.
struct ExpectedCell {
  int column, rowSpan, columnSpan;
  std::string text;
};
using ExpectedRow = std::vector<ExpectedCell>;
// Per page of a generated report: the rows it gives, each with whether it repeats on every page (a
// page header or footer, which -bodyonly removes).
using PageModel = std::vector<std::vector<std::pair<ExpectedRow, bool>>>;

// The rows each page must give: with -bodyonly, the repeated rows among a page's first `headerRows`
// stay on the first page only, and the other repeated rows on the last page only.
inline std::vector<std::vector<ExpectedRow>> ExpectedPages(const PageModel& model, bool bodyonly, size_t headerRows) {
  const size_t pages = model.size();
  std::vector<std::vector<ExpectedRow>> expected(pages);
  for (size_t p = 0; p < pages; ++p) {
    const auto& rows = model[p];
    for (size_t r = 0; r < rows.size(); ++r) {
      const bool header = r < headerRows;
      const bool removed = bodyonly && rows[r].second && ((header && p > 0) || (!header && p + 1 < pages));
      if (!removed) expected[p].push_back(rows[r].first);
    }
  }
  return expected;
}

// The records that hold text, page by page, row by row and cell by cell. With `numbered` a page's rows
// are numbered 0, 1, 2 ... (the positioned layout puts empty spacer rows between distant rows).
inline void ExpectRecords(const std::vector<Record>& got, const std::vector<std::vector<ExpectedRow>>& expected,
                          bool numbered) {
  std::map<int, std::map<int, ExpectedRow>> records;
  for (const Record& r : got)
    if (!r.text.empty()) records[r.page][r.row].push_back({r.column, r.rowSpan, r.columnSpan, r.text});
  ASSERT_EQ(records.size(), expected.size());
  for (size_t p = 0; p < expected.size(); ++p) {
    const auto& pageRows = records[static_cast<int>(p) + 1];
    ASSERT_EQ(pageRows.size(), expected[p].size()) << "page " << p + 1;
    size_t row = 0;
    for (const auto& [number, cells] : pageRows) {
      if (numbered) EXPECT_EQ(number, static_cast<int>(row)) << "page " << p + 1;
      const ExpectedRow& want = expected[p][row];
      ASSERT_EQ(cells.size(), want.size()) << "page " << p + 1 << " row " << row;
      for (size_t c = 0; c < cells.size(); ++c) {
        EXPECT_EQ(cells[c].text, want[c].text) << "page " << p + 1 << " row " << row;
        EXPECT_EQ(cells[c].column, want[c].column) << cells[c].text;
        EXPECT_EQ(cells[c].rowSpan, want[c].rowSpan) << cells[c].text;
        EXPECT_EQ(cells[c].columnSpan, want[c].columnSpan) << cells[c].text;
      }
      ++row;
    }
  }
}

// The delimited text holds the same values, line by line and cell by cell, `columns` to a line (lines
// without any text, which stand for page breaks and removed, empty or spacer rows, aside).
inline void ExpectTextLines(const std::string& text, const std::vector<std::vector<ExpectedRow>>& expected,
                            size_t columns) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find_first_not_of('\t') != std::string::npos) lines.push_back(line);
    at = end + 2;
  }
  std::vector<std::string> want;
  for (const auto& page : expected) {
    for (const ExpectedRow& row : page) {
      std::vector<std::string> cells(columns);
      for (const ExpectedCell& cell : row) cells[static_cast<size_t>(cell.column)] = cell.text;
      std::string line;
      for (size_t c = 0; c < columns; ++c) line += (c > 0 ? "\t" : "") + cells[c];
      want.push_back(line);
    }
  }
  EXPECT_EQ(lines, want);
}

}  // namespace report_test
