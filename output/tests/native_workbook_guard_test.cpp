// Guard of the native workbooks: the reports of the tree and large generated reports (many pages over
// several sheets, merged spans, links, deleted header and footer rows, page labels and breaks, fitted
// column widths) are converted into native workbooks under several option sets and read back by
// openpyxl (office/tests/xlsx_dump.py); each read-back (or failure text) is hashed and compared with
// the hashes recorded in fixtures/native_workbooks.hashes. A package's bytes change with its time of
// creation, so what a reader sees is what is kept: values, types, styles, merges, links, breaks,
// widths, heights and pictures, cell by cell. Texts are measured with fixed metrics, so that the
// widths do not depend on the machine's fonts.
//
// To record the hashes anew (only when a workbook is meant to change):
//   TABULON_RECORD_OUTPUT_HASHES=1 build/output/output_tests --gtest_filter='NativeWorkbookGuard.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/tests/temp_settings_fixture.h"
#include "office/tests/xlsx_read_back.h"
#include "output/excel_access.h"
#include "output/excel_process_state.h"
#include "output/tests/guard_support.h"
#include "output/tests/report_conversion.h"
#include "output/tests/xml_test_support.h"
#include "platform/text_measurer.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  const char* name;
  bool pagebreak, merge, showimg, bodyonly, ignnum;
  int maxrow, delheadrows, delfootrows;
};

// Labels and breaks, merged spans, one sheet as long as the report needs.
constexpr Options kStandard{"standard", true, true, false, false, false, 0, 0, 0};
// Two header rows and a footer row deleted on every page, sheets of at most 700 rows.
constexpr Options kDeletions{"deletions", true, true, false, false, false, 700, 2, 1};
// Images kept (the workbook may hold pictures), repeated rows removed, spans unmerged, numbers as texts.
constexpr Options kImagesBodyOnly{"images-bodyonly", false, false, true, true, true, 0, 0, 0};

class NativeWorkbookGuard : public TempSettingsTest {
 protected:
  static void SetUpTestSuite() {
    hashes_ = new writer_test::RecordedHashes(std::string(std::getenv("TABULON_SOURCE_DIR")) +
                                              "/output/tests/fixtures/native_workbooks.hashes");
  }
  static void TearDownTestSuite() {
    hashes_->Save(true);  // each test records its own cases
    delete hashes_;
    hashes_ = nullptr;
  }

  void SetUp() override {
    TempSettingsTest::SetUp();
    ResetExcelProcessState();
    platform::excel::StandInOptions options;
    options.textMeasurer = [] { return platform::NewFixedMeasurer(50); };
    SetSpreadsheetAppTestHooks({true, options});
  }
  void TearDown() override {
    SetSpreadsheetAppTestHooks({});
    ResetExcelProcessState();
    TempSettingsTest::TearDown();
  }

  // Converts the report at `path` with `options` into a workbook of its own; the key of the case is
  // remembered with the workbook's path, or with the failure's record. Remote resources are refused.
  void Convert(const std::string& key, const std::string& path, const Options& options) {
    report_test::ConvertCall call;
    call.fileformat = FileFormat::kExcel;
    call.maxrow = options.maxrow;
    call.ignnum = options.ignnum;
    call.spaishnumfmt = DecimalSeparator::kPoint;
    call.pagebreak = options.pagebreak;
    call.showimg = options.showimg;
    call.bodyonly = options.bodyonly;
    call.merge = options.merge;
    call.delheadrows = options.delheadrows;
    call.delfootrows = options.delfootrows;
    call.outputPath = dir_.Path("out" + std::to_string(cases_.size()) + ".xlsx");
    report_test::ConvertReport(path, call);
    if (call.raised) {
      cases_.push_back({key, {}, writer_test::FailureRecord(call.code, call.text)});
    } else {
      cases_.push_back({key, call.outputPath, {}});
    }
  }

  // Reads every workbook back in one run of the reader and checks (or records) each case.
  void CheckAll() {
    std::string command = xlsx_test::Python() + " " + xlsx_test::Quoted(xlsx_test::SourceDir() + "/office/tests/xlsx_dump.py");
    for (const Case& c : cases_) {
      if (!c.workbook.empty()) command += " " + xlsx_test::Quoted(c.workbook);
    }
    std::string out;
    ASSERT_EQ(xlsx_test::Run(command + " 2>&1", &out), 0) << out.substr(0, 4000);
    std::map<std::string, std::string> readBack;  // workbook path -> its facts
    std::string* current = nullptr;
    size_t start = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
      const std::string line = out.substr(start, end - start);
      start = end + 1;
      if (line.rfind("file ", 0) == 0) {
        current = &readBack[line.substr(5)];
      } else if (current != nullptr) {
        *current += line + "\n";
      }
    }
    for (const Case& c : cases_) hashes_->Check(c.key, c.workbook.empty() ? c.failure : readBack[c.workbook], "read-back");
  }

  std::string Store(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  struct Case {
    std::string key;
    std::string workbook;  // empty when the conversion failed
    std::string failure;
  };
  std::vector<Case> cases_;
  writer_test::TempDir dir_;
  static inline writer_test::RecordedHashes* hashes_ = nullptr;
};

TEST_F(NativeWorkbookGuard, ReportsOfTheTreeReadBackAsBefore) {
  const fs::path root = std::getenv("TABULON_SOURCE_DIR");
  for (const fs::path& file : writer_test::ReportFiles()) {
    // A copy in the test folder, so that nothing depends on where the checkout lives.
    const std::string name = fs::relative(file, root).string();
    const std::string path = Store("report" + std::to_string(cases_.size()) + file.extension().string(),
                                   writer_test::ReadFile(file.string()));
    for (const Options& options : {kStandard, kDeletions}) Convert(name + " " + options.name, path, options);
  }
  CheckAll();
}

TEST_F(NativeWorkbookGuard, LargeGeneratedReportsReadBackAsBefore) {
  const std::string marked = Store("marked.htm", writer_test::GeneratedReport(true, false, 70, 24));
  for (const Options& options : {kStandard, kDeletions, kImagesBodyOnly})
    Convert(std::string("generated-marked ") + options.name, marked, options);
  const std::string unmarked = Store("unmarked.htm", writer_test::GeneratedReport(false, true, 40, 2024));
  Convert("generated-unmarked-utf8 standard", unmarked, kStandard);
  CheckAll();
}

}  // namespace
