// Convert2xls: one conversion from start to finish, in its phases: the start of the run (checks,
// engine, output kind, output file, the native road's set-up), the chunk loop (the engine step and
// the writing of each chunk), and the finish; the failure paths of the phases end the file.
//
// Failures leave the run one way, as a ReportFailure (reader/report_failure.h), as they leave the
// reader: the driver throws its own and passes the reader's and the writers' on; the engine's are
// turned into the conversion's in one place (ConversionFailureOfEngine). Values inserted into the
// HTML-bearing texts (paths, exception messages, user names) are HTML-escaped, so a path from a
// request cannot inject markup into the error page; ordinary paths read the same.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "layout/convert_engine.h"
#include "layout/out_cell_info.h"
#include "reader/report_book.h"
#include "common/system_utils.h"
#include "output/cell_typing.h"
#include "output/chunk_snapshot.h"
#include "output/console_writer.h"
#include "output/convert_driver.h"
#include "output/excel_access.h"
#include "output/excel_workbook_writer.h"
#include "output/mht_workbook_writer.h"
#include "output/xml_spreadsheet_writer.h"
#include "platform/atomic_output_file.h"
#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/framework_exception.h"
#include "platform/locale.h"
#include "platform/system_error.h"

namespace {

ConvertDriverHooks& Hooks() {
  static ConvertDriverHooks hooks;
  return hooks;
}

enum class OutputKind { kDelimited, kMht, kXml, kExcel };

// A cell text that the report's code page cannot convert, with the converter's reason.
struct CodePageFailure {
  std::string text;
};

constexpr char kRuler[] = "..................................................";
constexpr char kPageRangeText[] = "Please input page number between 1 and %d .";
constexpr int kExceptionMessageSize = 1024;

int32_t NowSeconds() { return static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr))); }

// The exception's message, as the reader takes it: at most 1023 bytes.
std::string MessageOf(const platform::FrameworkException& exception) {
  std::string message = exception.Message();
  if (message.size() >= kExceptionMessageSize) message.resize(kExceptionMessageSize - 1);
  return message;
}

std::string SendTheFileTo(const char* head, const std::string& sourcePath) {
  return std::string(head) + "<br>Please send the file to " + build_config::kSupportEmail +
         " :<font color=\"#FF0000\">" + sourcePath + "</font>";
}

// The conversion's failure for a failure of the layout engine on the report at `sourcePath`: the only
// place where an engine code becomes a conversion's. The engine's own consistency checks and column
// detection (codes 1 to 4) are a bug, told with the file to send; every other code is told by the
// engine's text. Either way the conversion's code is -1: its text says it all.
ReportFailure ConversionFailureOfEngine(const EngineFailure& failure, const std::string& sourcePath) {
  if (failure.code() >= EngineError::kColumnOrder && failure.code() <= EngineError::kNoColumn) {
    const std::string head = "Tabulon failed to convert your report because of a bug (#" +
                             std::to_string(failure.number()) + ") of conversion engine.";
    return ReportFailure::OfText(SendTheFileTo(head.c_str(), sourcePath));
  }
  return ReportFailure::OfText(failure.text());
}

// Progress after report page `done`: a high-water mark from 2 to 100, with console dots (one for
// every 2 per cent) filling the 50-dot ruler.
class ProgressReporter {
 public:
  ProgressReporter(int firstPage, int lastPage, std::atomic<int32_t>* progress, std::atomic<int32_t>* heartbeat,
                   bool consoleProgress, ConsoleWriter& console)
      : first_(firstPage), last_(lastPage), progress_(progress), heartbeat_(heartbeat),
        console_progress_(consoleProgress), console_(console) {}

  void PageDone(int done) {
    int64_t span = int64_t{last_} - first_ + 1;
    if (span < 1) span = 1;
    int64_t p = ((int64_t{done} - first_ + 1) * 1000 / span) / 10;
    if (p > mark_) mark_ = static_cast<int32_t>(std::min<int64_t>(p, 100));
    if (progress_ != nullptr) progress_->store(mark_, std::memory_order_relaxed);
    if (heartbeat_ != nullptr) heartbeat_->store(NowSeconds(), std::memory_order_relaxed);
    if (console_progress_) {
      while (dots_ < mark_ / 2) {
        console_.WriteText(".");
        ++dots_;
      }
    }
  }

 private:
  int first_;
  int last_;
  std::atomic<int32_t>* progress_;
  std::atomic<int32_t>* heartbeat_;
  bool console_progress_;
  ConsoleWriter& console_;
  int32_t mark_ = 2;
  int32_t dots_ = 0;
};

}  // namespace

void SetConvertDriverHooks(ConvertDriverHooks hooks) { Hooks() = std::move(hooks); }

namespace {

// Raises the failure of a spreadsheet application that cannot be reached: the registration exists
// (yet the start failed) gives the contact text, code -1; no registration gives kNoSpreadsheetApp.
[[noreturn]] void ReportExcelAccessError(CReportBook& reader, const std::string& userName) {
  int flag = 0;
  std::string identity;
  if (GetExcelRunAsIdentity(&flag, &identity)) {
    reader.RaiseText("Unable to access Microsoft Excel runtime. Please contact %s for more information. More info: "
                     "user name: %s",
                     build_config::kSupportEmail, userName.c_str());
  }
  reader.Raise(ReportError::kNoSpreadsheetApp);
}

// The site tag of an automation failure on the Excel road that no step of its own takes: the step
// reached, who runs the conversion and as whom the application runs.
std::string ExcelRoadTag(const char* step, const std::string& userName) {
  int flag = -1;
  std::string identity;
  if (!GetExcelRunAsIdentity(&flag, &identity)) flag = -1;
  char tag[ReportFailure::kMaxTextLength + 1];
  std::snprintf(tag, sizeof tag, "OTEFXL5 (STEP: %s; RunAs %s,%s. RunExcelAs:%s %s,IdentityFlag=%d)",
                step != nullptr ? step : "", userName.c_str(), IsUserAdmin() ? "Is Admin" : "Not Admin",
                identity.c_str(), flag == 2 ? ". Please check whether it has administrator privilege" : "", flag);
  return tag;
}

// Feeds the text of report pages first..last of the file at `path` (`index`: the page index) to
// `scan` until it has settled what is asked: the number style with `numbers`, the date order with
// `dates`. A file that cannot be read ends the scan (the conversion then reports the failure).
void ScanConventions(const std::string& path, const tagPageInfo* index, int first, int last, bool numbers,
                     bool dates, ConventionScan& scan) {
  auto settled = [&] { return (!numbers || scan.numberStyle() != 0) && (!dates || scan.dateOrder() != 0); };
  if (settled()) return;
  try {
    platform::File file;
    file.Open(path, platform::File::kRead);
    std::vector<char> block(size_t{1} << 20);
    for (int page = first; page <= last && !settled(); ++page) {
      const tagPageInfo& entry = index[page - 1];
      file.Seek(entry.start, platform::File::kBegin);
      for (int64_t left = entry.length; left > 0 && !settled();) {
        const size_t got = file.Read(block.data(), static_cast<size_t>(std::min<int64_t>(left, block.size())));
        if (got == 0) return;
        scan.Feed(block.data(), got);
        left -= static_cast<int64_t>(got);
      }
      scan.Finish();
    }
  } catch (const platform::FileException&) {
  }
}

}  // namespace

namespace {

// The pages of one chunk, as the reader listed them.
struct ChunkPages {
  int first = 0;                  // report page of the chunk's first page
  int last = 0;                   // report page of its last page
  int pages = 0;                  // report pages in the chunk
  int totalBytes = 0;             // bytes of the joined chunk text
  bool frontPage = false;         // the list begins with page 1 put in front (not written)
  bool lastPageAppended = false;  // the list ends with the report's last page appended (not written)
  int listCount = 0;              // pages in the chunk list
};

// One run of Convert2xls: the arguments, the reader it works on, and everything the run creates.
// Members are destroyed in reverse order: the chunk writer thread is joined before the writers it
// writes with go, the writers go before the output file, and the source file is closed last.
class ConversionRun {
 public:
  ConversionRun(CReportBook& book, Convert2xlsArgs& args)
      : book_(book), args_(args), hold_(book),
        reporter_(args.firstPage, args.lastPage, args.progress, args.heartbeat, args.consoleProgress, args.console) {}

  // The whole run: Convert2xls.
  void Run() {
    Start();
    InitEngine();
    DecideKind();
    PrepareOutput();
    if (kind_ == OutputKind::kExcel) SetUpExcel();
    RunChunks();
    Finish();
  }

 private:
  // Closes the source file, which the run keeps open from its first read, however the run ends.
  struct SourceHold {
    explicit SourceHold(CReportBook& book) : book(book) { book.HoldSourceFile(); }
    ~SourceHold() { book.CloseSourceFile(); }
    CReportBook& book;
  };

  void Trace(const char* step) { CReportBook::Trace(args_.traceBuffer, args_.traceSize, step); }

  // --- Set-up ---
  void Start();
  void InitEngine();
  void DecideKind();
  void PrepareOutput();
  void CreateOutput();
  void SetUpExcel();
  std::unique_ptr<MhtWorkbookWriter> MakeMhtWriter();

  // --- The chunk loop ---
  void RunChunks();
  bool NextChunk(int chunkFirst, ChunkPages* chunk);
  void ConvertChunk(const ChunkPages& chunk, tagConvertChunkArgs& engineArgs);
  void WriteExcelChunk(const ChunkPages& chunk, const tagConvertChunkArgs& engineArgs);
  void WriteDelimitedChunk(const tagConvertChunkArgs& engineArgs);
  void WriteSheetChunk(const ChunkPages& chunk, const tagConvertChunkArgs& engineArgs);
  // Waits for the rows of the chunk being written, and raises their failure.
  void FinishRows();

  // --- The finish ---
  void Finish();

  // --- Failure paths ---
  // The engine step ends the run with `failure` (the engine's failure, a fault, or a cancel seen
  // before it): the native road's workbook is closed unsaved, the progress line ended, and the
  // failure thrown.
  [[noreturn]] void EndEngineStep(const ReportFailure& failure);
  // The conversion's failure for what the engine step threw.
  ReportFailure FailureOfEngineStep(const std::exception_ptr& failure);
  // Ends the native road on an automation failure that no step of its own took (closed and quit).
  [[noreturn]] void FailExcelRoad(const platform::FrameworkException& e);
  // The output, or the rows a writer holds beside it, cannot be written. A full disk is said as
  // such, with the place, not as a fault to report.
  [[noreturn]] void FailWrite(const platform::FileException& e);
  // Runs a writer's step: its failure becomes the conversion's error, a file that cannot be written
  // as such, anything else as a fault of the writer.
  void WriteSheet(const std::function<void()>& write);
  // Runs a step of the native road: a file of the workbook that cannot be written fails as on the
  // file road (FailWrite), an automation failure ends the road (FailExcelRoad), any other failure
  // closes the workbook unsaved and passes on.
  template <class Step>
  auto ExcelStep(Step step) -> decltype(step());

  CReportBook& book_;
  Convert2xlsArgs& args_;
  SourceHold hold_;
  ProgressReporter reporter_;

  bool firstPageFlag_ = false;  // later chunks start with the report's first page (engine in/out)
  bool lastPageFlag_ = false;   // chunks end with the report's last page
  std::string sourcePath_;
  std::string pathTag_;
  std::unique_ptr<CConvertEngine> engine_;
  // Every kind writes its output through this one temporary file (the file road through its handle,
  // a writer that needs a name through its path), committed to the output path only when the whole
  // run succeeded: every failure raised on the way leaves the destructor to remove the temporary
  // file and an earlier output of that name untouched.
  platform::AtomicOutputFile output_;
  OutputKind kind_ = OutputKind::kDelimited;
  std::optional<platform::excel::Application> application_;  // until the native road takes it
  CellTyping typing_;
  std::string linkBase_;
  std::string spillFolder_;  // rows that a writer holds until the end wait in a file here
  const char* writerFault_ = "";
  TextToUnicode toUnicode_;

  std::unique_ptr<ExcelWorkbookWriter> excel_;
  std::unique_ptr<XmlSpreadsheetWriter> xml_;
  std::unique_ptr<MhtWorkbookWriter> mht_;
  // The XML and MHT writers write a chunk's rows from a copy of its cells on a thread of their own
  // while the engine analyses the next chunk; one chunk is written at a time. Declared after the
  // writers, so that it is waited for before they go.
  ChunkWriterThread rowsThread_;
  std::future<void> pendingRows_;
  int pendingRowsLastPage_ = 0;

  // The chunk being converted: the engine's descriptor and page records, and the reader's buffers.
  std::vector<tagOutPageInfo> pageEntries_ = std::vector<tagOutPageInfo>(CReportBook::kMaxChunkListPages);
  tagOutChunkInfo descriptor_{};
  std::vector<int> pageList_ = std::vector<int>(CReportBook::kMaxChunkListPages);
  std::vector<int32_t> pageOffsets_ = std::vector<int32_t>(CReportBook::kMaxChunkListPages);
  platform::MemoryBlock chunkBuffer_, savedFirstPage_, savedLastPage_;
  int chunkCapacity_ = 0, savedFirstLength_ = 0, savedLastLength_ = 0;
  int runEnd_ = 0, runWidth_ = 0, chunkWidth_ = 0, chunkColumns_ = 0;
  std::string chunkWidthList_;
  int chunkNumber_ = 0;
};

// --- Set-up -----------------------------------------------------------------------------------------

void ConversionRun::Start() {
  // A reader may run several conversions: the warning of an earlier one is not this one's.
  book_.SetWarningText(std::string());
  if (args_.heartbeat != nullptr) args_.heartbeat->store(NowSeconds(), std::memory_order_relaxed);
  if (args_.consoleProgress) {
    if (int64_t{args_.lastPage} - args_.firstPage > 500) {
      args_.console.WriteText("It may take a long time, please wait\r\n");
    }
    args_.console.WriteText(kRuler).WriteText("\r\n");
  }

  firstPageFlag_ = args_.firstPage == 1 && !args_.onepageeachtask;
  lastPageFlag_ = args_.lastPage == book_.page_count() && !args_.onepageeachtask;

  if (book_.text_direction() == 0) {
    if (args_.dir != TextDirection::kDecide) {
      book_.SetTextDirection(static_cast<int>(args_.dir));  // the reader's numbers are the same
    } else if (platform::GetACP() == 1256 || book_.code_page() == 1256) {
      book_.SetTextDirection(2);
    }
  }

  if (!book_.initialised()) book_.Raise(ReportError::kNotInitialised);
  const int pageCount = book_.page_count();
  if (args_.firstPage > pageCount || args_.lastPage > pageCount) book_.RaiseText(kPageRangeText, pageCount);
  // Page numbers below 1 or a first page after the last would otherwise end in an empty workbook
  // reported as done: the range check raises its own text before anything is written.
  if (args_.firstPage < 1 || args_.firstPage > args_.lastPage) book_.CheckPageRange(args_.firstPage, args_.lastPage);

  if (!book_.has_window()) book_.RaiseSystemError("OTEFGL4", ENOMEM);
  if (!book_.has_page_index()) book_.RaiseSystemError("OTEFGL3", ENOMEM);
  sourcePath_ = book_.source_path();
  pathTag_ = std::string("RB1)Please send the file to ") + build_config::kSupportEmail + ": " + sourcePath_;
}

void ConversionRun::InitEngine() {
  Trace("RB_Init_Convert_Engine");
  engine_ = std::make_unique<CConvertEngine>();
  try {
    const bool positioned = book_.layout_type() == REPORT_DESFORMAT_HTMLCSS;
    engine_->Init(&book_, book_.layout_type(), positioned ? book_.style_text() : nullptr, book_.style_text_length(),
                  book_.text_direction() == 2);
  } catch (const EngineFailure& failure) {
    throw ConversionFailureOfEngine(failure, sourcePath_);
  }
  Trace("RB_Init_Ole");
}

void ConversionRun::DecideKind() {
  const FileFormat fileformat = args_.fileformat;
  if (fileformat == FileFormat::kDelimited) {
    kind_ = OutputKind::kDelimited;
  } else if (fileformat == FileFormat::kMht || fileformat == FileFormat::kXml) {
    kind_ = fileformat == FileFormat::kMht ? OutputKind::kMht : OutputKind::kXml;
  } else {
    // Auto, Excel and any other value start the spreadsheet application; without it, only an
    // explicit Excel request (or a registered application that fails to start) is an error.
    SpreadsheetAppFailure failure;
    application_ = CreateSpreadsheetApp("Excel.Application", &failure);
    if (application_) {
      kind_ = OutputKind::kExcel;
    } else {
      int flag = 0;
      std::string identity;
      bool registered = GetExcelRunAsIdentity(&flag, &identity);
      if (!registered && fileformat != FileFormat::kExcel) {
        kind_ = OutputKind::kXml;  // no spreadsheet application here: the XML workbook serves "auto"
      } else {
        ReportExcelAccessError(book_, GetCurrentUserName());
      }
    }
  }
}

void ConversionRun::CreateOutput() {
  try {
    output_.Create(args_.outputPath);
  } catch (const platform::FileException& e) {
    book_.RaiseExceptionError(e, "OtEFOp1");
  }
}

void ConversionRun::PrepareOutput() {
  if (kind_ != OutputKind::kDelimited && !platform::IsCodePageSupported(book_.code_page())) {
    // Delimited text is written in the report's own bytes and needs no converter.
    book_.RaiseText("Code page %u is not supported: this report can only be converted to delimited text "
                    "(-f:delimited, fileformat=delimited)",
                    book_.code_page());
  }
  if (kind_ != OutputKind::kExcel) {
    Trace("RB_Delimited_Start");
    CreateOutput();
  }
  spillFolder_ = output_.folder();

  // The report's number and date conventions, the same for every chunk and every writer: from
  // spaishnumfmt, or from the text of the pages being converted.
  ConventionScan scan(CurrencySigns::OfCodePage(book_.code_page()));
  if (kind_ != OutputKind::kDelimited) {
    ScanConventions(sourcePath_, book_.page_index(), std::max(args_.firstPage, 1),
                    std::min(args_.lastPage, book_.page_count()), args_.spaishnumfmt == DecimalSeparator::kDetect,
                    args_.formatdetect, scan);
  }
  // A report whose dates do not tell their order has them month first, in every kind: the language of
  // the machine that converts it is not the report's.
  typing_ = DecideCellTyping(args_.spaishnumfmt, scan, args_.ignnum, args_.formatdetect);
  linkBase_ = book_.base_set() ? book_.base() : "";

  // Cell texts are converted whole, in the report's code page. A failure is carried out of the writer
  // as CodePageFailure (the writer may run on a thread of its own) and raised as the conversion's
  // error text where the writer was called.
  toUnicode_ = [codePage = book_.code_page()](const char* text, size_t length) {
    std::u16string out;
    std::string error;
    if (!platform::CodePageToUtf16(codePage, text, length, &out, &error)) throw CodePageFailure{error};
    return out;
  };
  writerFault_ = kind_ == OutputKind::kMht ? "Tabulon failed to generate MHT report due to a fatal bug."
                                           : "Tabulon failed to generate XML report due to a fatal bug.";
}

void ConversionRun::SetUpExcel() {
  ExcelWorkbookWriter::Options excelOptions;
  excelOptions.firstPage = args_.firstPage;
  excelOptions.lastPage = args_.lastPage;
  excelOptions.pagebreak = args_.pagebreak;
  excelOptions.enablecolor = args_.enablecolor;
  excelOptions.enablefont = args_.enablefont;
  excelOptions.showimg = args_.showimg;
  excelOptions.merge = args_.merge;
  excelOptions.typing = typing_;
  // Counts from a command line or a request may be negative: they delete nothing.
  excelOptions.delheadrows = std::max(args_.delheadrows, 0);
  excelOptions.delfootrows = std::max(args_.delfootrows, 0);
  excelOptions.pwdtoopen = args_.pwdtoopen;
  excelOptions.cancelFlag = args_.cancelFlag;
  excelOptions.heartbeat = args_.heartbeat;
  excelOptions.traceBuffer = args_.traceBuffer;
  excel_ = std::make_unique<ExcelWorkbookWriter>(
      book_, std::move(*application_), excelOptions, [this](const char* step) { Trace(step); },
      [this](int page) { reporter_.PageDone(page); });
  application_.reset();
  int rowLimit = args_.maxrow;
  bool xlsx = false;
  try {
    excel_->SetUp(args_.outputPath, &rowLimit, &xlsx);
  } catch (const platform::FrameworkException& e) {
    FailExcelRoad(e);
  }
  args_.maxrow = rowLimit;
  args_.newFormat = xlsx;
  // The workbook is saved into the output's temporary file, whose name the set-up settled.
  try {
    CreateOutput();
  } catch (...) {
    excel_->CloseAndQuit();
    throw;
  }
}

// The MHT workbook embeds the report's images; only files of the report's own folder (or its vetted
// local base) and of the work directory, where downloads go, may be embedded.
std::unique_ptr<MhtWorkbookWriter> ConversionRun::MakeMhtWriter() {
  std::vector<std::string> imageFolders;
  std::error_code error;
  const std::filesystem::path source = std::filesystem::absolute(sourcePath_, error);
  if (!error) imageFolders.push_back(source.parent_path().string());
  if (book_.base_set() && !book_.remote_base()) imageFolders.emplace_back(book_.base());
  char workDirectory[kMaxPath] = {};
  if (GetWorkDir(workDirectory, sizeof workDirectory) && workDirectory[0] != '\0') {
    imageFolders.emplace_back(workDirectory);
  }
  auto resolveImage = [&book = book_](const char* reference, size_t length) {
    char path[CReportBook::kPathSize] = {};
    const int bounded = static_cast<int>(std::min<size_t>(length, INT32_MAX));
    return book.GetResourceFile(reference, bounded, path, sizeof path) ? std::string(path) : std::string();
  };
  auto writer = std::make_unique<MhtWorkbookWriter>(toUnicode_, resolveImage, std::move(imageFolders), typing_);
  writer->SetLinkBase(linkBase_);
  return writer;
}

// --- The chunk loop ---------------------------------------------------------------------------------

void ConversionRun::RunChunks() {
  try {
    ChunkPages chunk;
    for (int chunkFirst = args_.firstPage; NextChunk(chunkFirst, &chunk); chunkFirst += chunk.pages) {
      tagConvertChunkArgs engineArgs;
      ConvertChunk(chunk, engineArgs);
      if (excel_) WriteExcelChunk(chunk, engineArgs);
      if (kind_ == OutputKind::kDelimited) {
        WriteDelimitedChunk(engineArgs);
      } else if (kind_ != OutputKind::kExcel) {
        WriteSheetChunk(chunk, engineArgs);
      }
      // A chunk whose rows are being written counts when they are done (FinishRows).
      if (!pendingRows_.valid()) reporter_.PageDone(chunk.last);
      ++chunkNumber_;
    }
    FinishRows();
  } catch (...) {
    // The rows of the chunk before failed first, if they failed: their failure is the one to tell.
    FinishRows();
    throw;
  }
  if (args_.consoleProgress) args_.console.WriteText("\r\n");
}

bool ConversionRun::NextChunk(int chunkFirst, ChunkPages* chunk) {
  *chunk = ChunkPages{};
  chunk->first = chunkFirst;
  chunk->pages = book_.CountChunkPages(args_.lastPage, chunkFirst, &runEnd_, &runWidth_, args_.onepageeachtask,
                                       &chunkWidth_, &chunkColumns_, chunkWidthList_, args_.detectcolwidth);
  if (chunk->pages <= 0) return false;
  if (excel_) Trace("RB_Excel2000_Loop_Start#1");
  chunk->last = chunkFirst + chunk->pages - 1;
  chunk->totalBytes = book_.CheckPageRange(chunkFirst, chunk->last);
  int offsetCount = 0;
  const char* currentPage = nullptr;
  book_.GetChunkPageList(&chunk->totalBytes, chunk->last, pageList_.data(), &chunk->frontPage,
                         &chunk->lastPageAppended, chunkFirst, pageOffsets_.data(), &offsetCount, &chunk->listCount,
                         chunk->pages, firstPageFlag_, lastPageFlag_, chunkWidth_, chunkColumns_, chunkBuffer_,
                         savedFirstPage_, savedLastPage_, &currentPage, &chunkCapacity_, &savedFirstLength_,
                         &savedLastLength_, nullptr, book_.page_index(), args_.lastPage, chunkWidthList_);
  if (excel_) Trace("RB_Excel2000_Loop_Start#2");
  return true;
}

void ConversionRun::ConvertChunk(const ChunkPages& chunk, tagConvertChunkArgs& engineArgs) {
  // Every output is preset: an engine call that produces nothing must not leave the previous
  // chunk's text or counts behind.
  std::fill(pageEntries_.begin(), pageEntries_.end(), tagOutPageInfo{});
  descriptor_ = tagOutChunkInfo{};
  // A cancel is seen before each chunk, and ends the run where the engine step would have.
  if (args_.cancelFlag != nullptr && args_.cancelFlag->load(std::memory_order_relaxed) != 0) {
    EndEngineStep(ReportFailure(ReportError::kCancelled));
  }
  try {
    Trace(excel_ ? "RB_Excel2000_Loop_Start#3" : pathTag_.c_str());
    const bool cells = kind_ != OutputKind::kDelimited;
    descriptor_.pages = pageEntries_.data();
    bool colorByte = false;
    if (cells) colorByte = kind_ == OutputKind::kExcel ? args_.enablecolor : true;
    engineArgs.chunk = chunkBuffer_.chars();
    engineArgs.chunkLength = chunk.totalBytes;
    engineArgs.pageOffsets = pageOffsets_.data();
    engineArgs.pageCount = chunk.listCount;
    engineArgs.outputKind = kind_ == OutputKind::kDelimited                             ? EngineOutput::kText
                            : (kind_ == OutputKind::kMht || kind_ == OutputKind::kExcel) ? EngineOutput::kCells
                                                                                         : EngineOutput::kCellsXml;
    engineArgs.colorFlag = colorByte;
    engineArgs.fontFlag = (cells && kind_ != OutputKind::kExcel) ? true : args_.enablefont;
    engineArgs.descriptor = &descriptor_;
    engineArgs.pageBreaks = args_.pagebreak;
    engineArgs.keepFirstPage = cells || !chunk.frontPage;
    engineArgs.keepLastPage = cells || !chunk.lastPageAppended;
    engineArgs.firstPageRequest = firstPageFlag_;
    engineArgs.removeRepeatedRows = args_.bodyonly;
    engineArgs.firstPageIndex = chunk.first - 1;
    engineArgs.frontPage = chunk.frontPage;
    engineArgs.pageList = pageList_.data();
    engineArgs.endsReport = chunk.last == book_.page_count();
    engineArgs.wholeReport =
        chunk.first == 1 && chunk.last == book_.page_count() && !chunk.frontPage && !chunk.lastPageAppended;
    engineArgs.trace = args_.traceBuffer;
    engineArgs.traceSize = args_.traceSize;
    if (!excel_) Trace("RB_Convert_GetCSVOutput104");
    if (Hooks().before) Hooks().before(*engine_, engineArgs, chunkNumber_);
    engine_->GetCSVOutput104(engineArgs);
    if (Hooks().after) Hooks().after(*engine_, engineArgs, chunkNumber_);
    firstPageFlag_ = engineArgs.firstPageRequest;
    Trace(excel_ ? "RB_Excel2000_Loop_Start#4" : "RB_Convert_Proc1_End");
  } catch (...) {
    EndEngineStep(FailureOfEngineStep(std::current_exception()));
  }
}

void ConversionRun::WriteExcelChunk(const ChunkPages& chunk, const tagConvertChunkArgs& engineArgs) {
  ExcelWorkbookWriter::Chunk excelChunk;
  excelChunk.chunkFirstPage = chunk.first;
  excelChunk.frontPage = chunk.frontPage;
  excelChunk.lastPageAppended = chunk.lastPageAppended;
  excelChunk.pageCount = chunk.listCount;
  excelChunk.columnCount = engineArgs.columnCount;
  excelChunk.descriptor = &descriptor_;
  excelChunk.cellCount = engineArgs.cells != nullptr ? engineArgs.cellCount : 0;
  excelChunk.colorSwitch = engineArgs.colorFlag;  // the engine's colour byte as it came back
  excelChunk.tableLayout = book_.layout_type() == REPORT_DESFORMAT_HTML;
  CConvertEngine* chunkEngine = engine_.get();
  if (descriptor_.framedAreaCount > 0) {
    excelChunk.framedArea = [chunkEngine](int i) { return chunkEngine->GetTextItem(i); };
  }
  try {
    ExcelStep([&] { excel_->WriteChunk(excelChunk); });
  } catch (const ExcelWorkbookWriter::NumberFormatFailure&) {
    // The road ended within the page, as the chunk loop ends: the progress line is ended.
    if (args_.consoleProgress) args_.console.WriteText("\r\n");
    throw;
  }
}

void ConversionRun::WriteDelimitedChunk(const tagConvertChunkArgs& engineArgs) {
  try {
    if (engineArgs.text != nullptr && engineArgs.textLength > 0) {
      output_.file().Write(engineArgs.text, static_cast<size_t>(engineArgs.textLength));
    }
  } catch (const platform::FileException& e) {
    FailWrite(e);
  }
}

void ConversionRun::WriteSheetChunk(const ChunkPages& chunk, const tagConvertChunkArgs& engineArgs) {
  std::shared_ptr<ChunkSnapshot> snapshot;
  WriteSheet([&] {
    if (kind_ == OutputKind::kMht && !mht_) {
      mht_ = MakeMhtWriter();
      mht_->SetSpillFolder(spillFolder_);
    }
    if (kind_ == OutputKind::kXml && !xml_) {
      xml_ = std::make_unique<XmlSpreadsheetWriter>(toUnicode_, typing_, book_.layout_type());
      xml_->SetSpillFolder(spillFolder_);
      xml_->SetLinkBase(linkBase_);
    }
    snapshot = std::make_shared<ChunkSnapshot>(descriptor_, chunk.listCount,
                                               engineArgs.cells != nullptr ? engineArgs.cellCount : 0);
  });
  auto write = [xmlWriter = xml_.get(), mhtWriter = mht_.get(), snapshot, chunkFirst = chunk.first,
                frontPage = chunk.frontPage, lastPageAppended = chunk.lastPageAppended, listCount = chunk.listCount,
                columns = engineArgs.columnCount, heartbeat = args_.heartbeat, showimg = args_.showimg] {
    if (mhtWriter != nullptr) {
      mhtWriter->AddSheet(frontPage, lastPageAppended, listCount, columns, snapshot->chunk(), heartbeat,
                          snapshot->cellCount(), showimg);
    } else {
      xmlWriter->WriteRows(chunkFirst, frontPage, lastPageAppended, listCount, columns, snapshot->chunk(), heartbeat,
                           snapshot->cellCount());
    }
  };
  FinishRows();
  // Pictures are found through the report (which may download them), so a chunk that shows some is
  // written here.
  bool here = kind_ == OutputKind::kMht && args_.showimg && snapshot->HasPictures();
  if (!here) {
    try {
      pendingRows_ = rowsThread_.Run(write);
      pendingRowsLastPage_ = chunk.last;
    } catch (const std::system_error&) {
      here = true;  // no thread to be had
    }
  }
  if (here) WriteSheet(write);
}

void ConversionRun::FinishRows() {
  if (!pendingRows_.valid()) return;
  std::future<void> rows = std::move(pendingRows_);
  WriteSheet([&rows] { rows.get(); });
  reporter_.PageDone(pendingRowsLastPage_);
}

// --- The finish -------------------------------------------------------------------------------------

void ConversionRun::Finish() {
  const bool rightToLeft = book_.text_direction() == 2;
  if (excel_) ExcelStep([&] { excel_->Finish(output_.temp_path(), rightToLeft); });
  const bool password = args_.pwdtoopen != nullptr;
  try {
    platform::File& file = output_.file();
    if (mht_) {
      mht_->WriteArchive(file, password);
      mht_.reset();
    } else if (kind_ == OutputKind::kMht) {
      // A range that gave no chunk still gets a complete (empty) archive.
      MakeMhtWriter()->WriteArchive(file, password);
    } else if (xml_) {
      xml_->Finish(file, password, rightToLeft);
    } else if (kind_ == OutputKind::kXml) {
      // A range that gave no chunk still gets a complete (empty) workbook.
      XmlSpreadsheetWriter(toUnicode_, typing_, book_.layout_type()).Finish(file, password, rightToLeft);
    }
    output_.Commit();
    std::string warning = excel_ ? excel_->Warning() : std::string();
    if (args_.bodyonly && engine_ && engine_->repeatedRowsRemoved == 0) {
      // Body only was asked for and nothing came of it: the user must not take the workbook for one
      // without the page headers and footers.
      const int pages = args_.lastPage - args_.firstPage + 1;
      std::string why;
      if (pages <= 1) {
        why = "the pages converted are one page, with no other to compare it with";
      } else if (args_.onepageeachtask) {
        why = "each page was converted on its own (onepageeachtask), with no other to compare it with";
      } else {
        why = "no row repeats at the top or the bottom of the " + std::to_string(pages) +
              " pages converted (as Tabulon found the report's pages)";
      }
      warning += std::string(warning.empty() ? "" : " ") + "bodyonly removed nothing: " + why + ", so every row was written.";
    }
    if (!warning.empty()) book_.SetWarningText(warning);
  } catch (const platform::FileException& e) {
    FailWrite(e);
  } catch (const CodePageFailure& e) {
    book_.RaiseText("%s", e.text.c_str());
  }
}

// --- Failure paths ----------------------------------------------------------------------------------

void ConversionRun::EndEngineStep(const ReportFailure& failure) {
  if (excel_) excel_->CloseAndQuit();
  if (args_.consoleProgress) args_.console.WriteText("\r\n");
  throw failure;
}

ReportFailure ConversionRun::FailureOfEngineStep(const std::exception_ptr& failure) {
  const char* bug = "Tabulon failed to convert your report because of a bug of conversion engine.";
  try {
    std::rethrow_exception(failure);
  } catch (const EngineFailure& e) {
    return ConversionFailureOfEngine(e, sourcePath_);
  } catch (const ReportFailure& f) {
    return f;
  } catch (const platform::FrameworkException& e) {
    return ReportFailure::OfText(SendTheFileTo(bug, sourcePath_) + "<br>Information for vender:" + MessageOf(e));
  } catch (const std::bad_alloc&) {
    return ReportFailure::OfText(SendTheFileTo(bug, sourcePath_) + "<br>Information for vender:" +
                                 MessageOf(platform::MemoryException()));
  } catch (...) {
    return ReportFailure::OfText(SendTheFileTo(bug, sourcePath_) +
                                 (excel_ ? "" : "Information for vender:Format: Delimited"));
  }
}

void ConversionRun::FailExcelRoad(const platform::FrameworkException& e) {
  excel_->CloseAndQuit();
  book_.RaiseExceptionError(e, ExcelRoadTag(args_.traceBuffer, GetCurrentUserName()).c_str());
}

void ConversionRun::FailWrite(const platform::FileException& e) {
  if (e.cause() == platform::FileException::kDiskFull) {
    book_.RaiseText("The disk is full: there is no room to write %s (%s).", e.path().c_str(),
                    platform::ErrnoMessage(e.error()).c_str());
  }
  book_.RaiseExceptionError(e, "OtEFOp2");
}

void ConversionRun::WriteSheet(const std::function<void()>& write) {
  try {
    try {
      write();
    } catch (const ReportFailure&) {
      throw;
    } catch (const platform::FileException&) {
      throw;  // a file that cannot be written is no bug of the writer
    } catch (const CodePageFailure& e) {
      book_.RaiseText("%s", e.text.c_str());
    } catch (const platform::FrameworkException& e) {
      book_.RaiseText("%s<br>Information for vender:%s", SendTheFileTo(writerFault_, sourcePath_).c_str(),
                      MessageOf(e).c_str());
    } catch (const std::bad_alloc&) {
      book_.RaiseText("%s<br>Information for vender:%s", SendTheFileTo(writerFault_, sourcePath_).c_str(),
                      MessageOf(platform::MemoryException()).c_str());
    } catch (...) {
      book_.RaiseText("%sInformation for vender:Format: Delimited", SendTheFileTo(writerFault_, sourcePath_).c_str());
    }
  } catch (const platform::FileException& e) {
    FailWrite(e);
  }
}

template <class Step>
auto ConversionRun::ExcelStep(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const platform::FileException& e) {
    // A file of the workbook that cannot be written (a full disk) is said as for every kind.
    excel_->CloseAndQuit();
    FailWrite(e);
  } catch (const platform::FrameworkException& e) {
    FailExcelRoad(e);
  } catch (...) {
    excel_->CloseAndQuit();
    throw;
  }
}

}  // namespace

void Convert2xls(CReportBook& reader, Convert2xlsArgs& args) { ConversionRun(reader, args).Run(); }
