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

#include "common/tests/refusing_downloader.h"
#include "output/convert_driver.h"
#include "output/fuzz/convert_fuzz_args.h"
#include "output/fuzz/fuzz_chunk.h"
#include "output/mht_workbook_writer.h"
#include "output/tests/guard_support.h"
#include "output/tests/xml_test_support.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/file.h"
#include "reader/report_book.h"

namespace {

namespace fs = std::filesystem;
using writer_test::GeneratedReport;
using writer_test::ReadFile;
using writer_test::ReportFiles;
using writer_test::Sequence;
using writer_test::TempDir;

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
    hashes_ = new writer_test::RecordedHashes(std::string(std::getenv("TABULON_SOURCE_DIR")) +
                                              "/output/tests/fixtures/conversion_outputs.hashes");
  }
  static void TearDownTestSuite() {
    hashes_->Save(false);
    delete hashes_;
    hashes_ = nullptr;
  }

  // Records or compares the hash of `bytes` under `key`.
  void Check(const std::string& key, const std::string& bytes) { hashes_->Check(key, bytes, "output"); }

  // Opens the report at `path` and runs `convert(book, output)`; the output written, or the failure's
  // text, without the run's folder.
  template <typename Run>
  std::string Converted(const std::string& path, Run convert) {
    CReportBook book;
    book.SetDownloader(&noNetwork_);
    std::string output = dir_.Path("out.bin");
    std::remove(output.c_str());
    std::string result;
    try {
      book.Init(path.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
      convert(book, output);
      result = ReadFile(output);
    } catch (const ReportFailure& failure) {
      result = writer_test::FailureRecord(failure.number(), failure.text());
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
      char trace[256] = {};
      Convert2xlsArgs args;
      args.firstPage = first;
      args.lastPage = last;
      args.fileformat = static_cast<FileFormat>(kind);
      args.enablecolor = true;
      args.enablefont = true;
      args.ignnum = options.ignnum;
      args.outputPath = output;
      args.formatdetect = options.formatdetect;
      args.pagebreak = options.pagebreak;
      args.cancelFlag = &cancel;
      args.progress = &progress;
      args.traceBuffer = trace;
      args.traceSize = sizeof trace;
      args.showimg = true;
      args.bodyonly = options.bodyonly;
      args.merge = true;
      args.heartbeat = &heartbeat;
      args.onepageeachtask = options.onepage;
      args.detectcolwidth = options.detectcolwidth;
      Convert2xls(book, args);
    });
  }

  // The whole-report fuzz target's conversion of one input: its first byte chooses the options.
  std::string FuzzConvert(const std::string& input) {
    if (input.empty()) return "empty";
    const std::string path = dir_.Path("fuzz.htm");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input.substr(1);
    const uint8_t o = static_cast<uint8_t>(input[0]);
    return Converted(path, [&](CReportBook& book, std::string& output) {
      FuzzConversion conversion(o, output);
      conversion.args.lastPage = book.GetPageCount();
      Convert2xls(book, conversion.args);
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
  RefusingDownloader noNetwork_;
  static inline writer_test::RecordedHashes* hashes_ = nullptr;
};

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
