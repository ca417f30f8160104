// CReportBook::Convert2xls: one conversion from start to finish.
//
// Failures travel as thrown ints like everywhere in the reader: the driver stores the code (for -1
// also the text) in the reader and throws it; callers catch int and ask GetErrorText. Values
// inserted into the HTML-bearing texts (paths, exception messages, user names) are HTML-escaped,
// so a path from a request cannot inject markup into the error page; ordinary paths read the same.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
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
#include "common/text_escape.h"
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
constexpr int kCodeCancelled = 19;
constexpr int kCodeNoExcel = 16;
constexpr int kCodeNotInitialised = 5;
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
         " :<font color=\"#FF0000\">" + HtmlEscape(sourcePath) + "</font>";
}

bool IsSpanishOrItalian(uint16_t langId) {
  uint16_t primary = langId & 0x3FF;
  return primary == 0x0A || primary == 0x10;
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
// (yet the start failed) gives the contact text, code -1; no registration gives error 16.
[[noreturn]] void ReportExcelAccessError(CReportBook& reader, const std::string& userName) {
  int flag = 0;
  std::string identity;
  if (GetExcelRunAsIdentity(&flag, &identity)) {
    reader.RaiseText("Unable to access Microsoft Excel runtime. Please contact %s for more information. More info: "
                     "user name: %s",
                     build_config::kSupportEmail, HtmlEscape(userName).c_str());
  }
  reader.Raise(kCodeNoExcel);
}

// The site tag of an automation failure on the Excel road that no step of its own takes: the step
// reached, who runs the conversion and as whom the application runs.
std::string ExcelRoadTag(const char* step, const std::string& userName) {
  int flag = -1;
  std::string identity;
  if (!GetExcelRunAsIdentity(&flag, &identity)) flag = -1;
  char tag[CReportBook::kErrorTextSize];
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

// The warning of a native workbook that could not hold every link.
std::string LinksLeftOutWarning(int beyondSheetLimit, int tooLong) {
  const int total = beyondSheetLimit + tooLong;
  std::string text = std::to_string(total) + (total == 1 ? " link was" : " links were") +
                     " left out of the workbook (the cells keep their text): ";
  if (beyondSheetLimit > 0 && tooLong > 0) {
    text += std::to_string(beyondSheetLimit) + " beyond the 65,530 links a sheet holds, " + std::to_string(tooLong) +
            " longer than 2,079 characters.";
  } else if (beyondSheetLimit > 0) {
    text += "a sheet holds at most 65,530 links.";
  } else {
    text += "a link holds at most 2,079 characters.";
  }
  return text;
}

}  // namespace

int CReportBook::Convert2xls(bool consoleProgress, const char* workDir, int firstPage, int lastPage, int fileformat,
                             int* maxrow, int engineId, bool enablecolor, bool enablefont, bool ignnum, int reserved,
                             std::string& outputPath, int spaishnumfmt, bool formatdetect, bool pagebreak,
                             const std::atomic<int32_t>* cancelFlag, std::atomic<int32_t>* progress,
                             char* traceBuffer, int traceSize, bool showimg, int taskRef, bool bodyonly, bool merge,
                             std::atomic<int32_t>* heartbeat, int delheadrows, int delfootrows,
                             bool onepageeachtask, bool* newFormat, const char* pwdtoopen, bool detectcolwidth,
                             ConsoleWriter console, int dir) {
  auto trace = [&](const char* step) { Trace(traceBuffer, traceSize, step); };  // cut to the buffer, never overrun

  // --- Start of the run ---
  // A reader may run several conversions: a failure of an earlier one must not be returned by this one.
  SetErrorCode(0);
  warning_text_.clear();
  // The source file is opened once, at its first read, and closed when the run ends however it ends.
  struct SourceHold {
    CReportBook& book;
    ~SourceHold() { book.CloseSourceFile(); }
  } sourceHold{*this};
  hold_source_ = true;
  if (heartbeat != nullptr) heartbeat->store(NowSeconds(), std::memory_order_relaxed);
  if (consoleProgress) {
    if (int64_t{lastPage} - firstPage > 500) console.WriteText("It may take a long time, please wait\r\n");
    console.WriteText(kRuler).WriteText("\r\n");
  }
  bool pageBreakFlag = pagebreak;
  list_separator_ = ',';
  bold_list_.clear();
  for (std::string& list : alignment_lists_) list.clear();
  font_size_map_.clear();
  font_color_map_.clear();
  font_name_map_.clear();
  interior_color_map_.clear();
  // Counts from a command line or a request may be negative: they delete nothing.
  delheadrows = std::max(delheadrows, 0);
  delfootrows = std::max(delfootrows, 0);

  bool firstPageFlag = firstPage == 1 && !onepageeachtask;
  bool lastPageFlag = lastPage == page_count_ && !onepageeachtask;
  const bool decimalCommaLocale =
      spaishnumfmt == 0 && (IsSpanishOrItalian(platform::GetSystemDefaultLangID()) ||
                            IsSpanishOrItalian(platform::GetUserDefaultLangID()));

  if (text_direction_ == 0) {
    if (dir != 0) {
      text_direction_ = dir;
    } else if (platform::GetACP() == 1256 || code_page_ == 1256) {
      text_direction_ = 2;
    }
  }

  if (!initialised_) Raise(kCodeNotInitialised);
  if (firstPage > page_count_ || lastPage > page_count_) RaiseText(kPageRangeText, page_count_);
  // Page numbers below 1 or a first page after the last would otherwise end in an empty workbook
  // reported as done: the range check raises its own text before anything is written.
  if (firstPage < 1 || firstPage > lastPage) CheckPageRange(firstPage, lastPage);

  if (window_.empty()) {
    SetSystemError("OTEFGL4", ENOMEM);
    Raise(-1);
  }
  if (page_index_.empty()) {
    SetSystemError("OTEFGL3", ENOMEM);
    Raise(-1);
  }
  char* window = window_.chars();
  const tagPageInfo* pageIndex = page_index();

  trace("RB_Init_Convert_Engine");
  auto engine = std::make_unique<CConvertEngine>();
  try {
    bool positioned = layout_type_ == REPORT_DESFORMAT_HTMLCSS;
    engine->Init(this, layout_type_, positioned ? style_text_.chars() : nullptr, style_text_length_,
                 text_direction_ == 2);
  } catch (int) {
    char text[kErrorTextSize];
    engine->GetErrorText(text, sizeof text);
    RaiseText("%s", text);
  }
  trace("RB_Init_Ole");

  // Every kind writes its output through this one temporary file (the file road through its handle,
  // a writer that needs a name through its path), committed to `outputPath` only when the whole run
  // succeeded: every failure raised on the way leaves the destructor to remove the temporary file and
  // an earlier output of that name untouched.
  platform::AtomicOutputFile output;

  // --- The output kind ---
  OutputKind kind;
  std::optional<platform::excel::Application> application;
  if (fileformat == 1) {
    kind = OutputKind::kDelimited;
  } else if (fileformat == 3 || fileformat == 4) {
    kind = fileformat == 3 ? OutputKind::kMht : OutputKind::kXml;
  } else {
    // Auto, Excel and any other value start the spreadsheet application; without it, only an
    // explicit Excel request (or a registered application that fails to start) is an error.
    SpreadsheetAppFailure failure;
    application = CreateSpreadsheetApp("Excel.Application", &failure);
    if (application) {
      kind = OutputKind::kExcel;
    } else {
      int flag = 0;
      std::string identity;
      bool registered = GetExcelRunAsIdentity(&flag, &identity);
      if (!registered && fileformat != 2) {
        kind = OutputKind::kXml;  // no spreadsheet application here: the XML workbook serves "auto"
      } else {
        ReportExcelAccessError(*this, GetCurrentUserName());
      }
    }
  }

  // --- File road ---
  if (kind != OutputKind::kDelimited && !platform::IsCodePageSupported(code_page_)) {
    // Delimited text is written in the report's own bytes and needs no converter.
    RaiseText("Code page %u is not supported: this report can only be converted to delimited text "
              "(-f:delimited, fileformat=delimited)",
              code_page_);
  }
  auto createOutput = [&] {
    try {
      output.Create(outputPath);
    } catch (const platform::FileException& e) {
      SetExceptionError(e, "OtEFOp1");
      Raise(-1);
    }
  };
  if (kind != OutputKind::kExcel) {
    trace("RB_Delimited_Start");
    createOutput();
  }
  platform::File& file = output.file();
  // The output, or the rows a writer holds beside it, cannot be written. A full disk is said as such,
  // with the place, not as a fault to report.
  auto raiseWriteFailure = [&](const platform::FileException& e) {
    if (e.cause() == platform::FileException::kDiskFull) {
      RaiseText("The disk is full: there is no room to write %s (%s).", HtmlEscape(e.path()).c_str(),
                HtmlEscape(platform::ErrnoMessage(e.error())).c_str());
    }
    SetExceptionError(e, "OtEFOp2");
    Raise(-1);
  };
  // Rows that a writer holds until the end wait in a temporary file beside the output.
  const std::string spillFolder = output.folder();

  ProgressReporter reporter(firstPage, lastPage, progress, heartbeat, consoleProgress, console);

  // The report's number and date conventions, the same for every chunk and every writer: from
  // spaishnumfmt, or from the text of the pages being converted.
  ConventionScan scan;
  if (kind != OutputKind::kDelimited) {
    ScanConventions(source_path_, pageIndex, std::max(firstPage, 1), std::min(lastPage, page_count_),
                    spaishnumfmt == 0, formatdetect, scan);
  }
  // A report whose dates do not tell their order: month first, but on the Excel road day first where
  // the system's language writes decimal commas, as that road has always read them.
  const CellTyping typing =
      DecideCellTyping(spaishnumfmt, scan, kind == OutputKind::kExcel && decimalCommaLocale ? 2 : 1, ignnum,
                       formatdetect);
  const std::string linkBase = base_set_ ? base_ : "";

  // --- Excel road: set-up ---
  std::unique_ptr<ExcelWorkbookWriter> excel;
  // Ends the Excel road on an automation failure that no step of its own took (closed and quit).
  auto excelRoadFailure = [&](const platform::FrameworkException& e) {
    excel->CloseAndQuit();
    SetExceptionError(e, ExcelRoadTag(traceBuffer, GetCurrentUserName()).c_str());
    Raise(-1);
  };
  if (kind == OutputKind::kExcel) {
    ExcelWorkbookWriter::Options excelOptions;
    excelOptions.firstPage = firstPage;
    excelOptions.lastPage = lastPage;
    excelOptions.pagebreak = pageBreakFlag;
    excelOptions.enablecolor = enablecolor;
    excelOptions.enablefont = enablefont;
    excelOptions.showimg = showimg;
    excelOptions.merge = merge;
    excelOptions.typing = typing;
    excelOptions.delheadrows = delheadrows;
    excelOptions.delfootrows = delfootrows;
    excelOptions.pwdtoopen = pwdtoopen;
    excelOptions.cancelFlag = cancelFlag;
    excelOptions.heartbeat = heartbeat;
    excelOptions.traceBuffer = traceBuffer;
    excel = std::make_unique<ExcelWorkbookWriter>(*this, std::move(*application), excelOptions, trace,
                                                  [&reporter](int page) { reporter.PageDone(page); });
    int rowLimit = maxrow != nullptr ? *maxrow : 0;
    bool xlsx = false;
    try {
      excel->SetUp(outputPath, &rowLimit, &xlsx);
    } catch (const platform::FrameworkException& e) {
      excelRoadFailure(e);
    }
    if (maxrow != nullptr) *maxrow = rowLimit;
    if (newFormat != nullptr) *newFormat = xlsx;
    // The workbook is saved into the output's temporary file, whose name the set-up settled.
    try {
      createOutput();
    } catch (...) {
      excel->CloseAndQuit();
      throw;
    }
  }
  std::unique_ptr<XmlSpreadsheetWriter> xml;
  std::unique_ptr<MhtWorkbookWriter> mht;
  // The XML and MHT writers write a chunk's rows from a copy of its cells on a thread of their own while
  // the engine analyses the next chunk; one chunk is written at a time. Declared after the writers, so
  // that it is waited for before they go.
  ChunkWriterThread rowsThread;
  std::future<void> pendingRows;
  int pendingRowsLastPage = 0;
  std::vector<tagOutPageInfo> pageEntries(kMaxChunkListPages);
  tagOutChunkInfo descriptor{};
  std::vector<int> pageList(kMaxChunkListPages);
  std::vector<int32_t> pageOffsets(kMaxChunkListPages);
  platform::MemoryBlock chunkBuffer, savedFirstPage, savedLastPage;
  int chunkCapacity = 0, savedFirstLength = 0, savedLastLength = 0;
  int runEnd = 0, runWidth = 0, chunkWidth = 0, chunkColumns = 0;
  std::string chunkWidthList;
  const std::string sourcePath = source_path_;
  const std::string pathTag = std::string("RB1)Please send the file to ") + build_config::kSupportEmail + ": " +
                              HtmlEscape(sourcePath);
  // Cell texts are converted whole, in the report's code page.
  const unsigned codePage = code_page_;
  // A failure is carried out of the writer as CodePageFailure (the writer may run on a thread of its own)
  // and raised as the conversion's error text where the writer was called.
  auto toUnicode = [codePage](const char* text, size_t length) {
    std::u16string out;
    std::string error;
    if (!platform::CodePageToUtf16(codePage, text, length, &out, &error)) throw CodePageFailure{error};
    return out;
  };
  // The MHT workbook embeds the report's images; only files of the report's own folder (or its
  // vetted local base) and of the work directory, where downloads go, may be embedded.
  auto makeMhtWriter = [&]() {
    std::vector<std::string> imageFolders;
    std::error_code error;
    const std::filesystem::path source = std::filesystem::absolute(sourcePath, error);
    if (!error) imageFolders.push_back(source.parent_path().string());
    if (base_set_ && !remote_base_) imageFolders.emplace_back(base_);
    char workDirectory[kMaxPath] = {};
    if (GetWorkDir(workDirectory, sizeof workDirectory) && workDirectory[0] != '\0') {
      imageFolders.emplace_back(workDirectory);
    }
    auto resolveImage = [this](const char* reference, size_t length) {
      char path[kPathSize] = {};
      const int bounded = static_cast<int>(std::min<size_t>(length, INT32_MAX));
      return GetResourceFile(reference, bounded, path, sizeof path) ? std::string(path) : std::string();
    };
    auto writer = std::make_unique<MhtWorkbookWriter>(toUnicode, resolveImage, std::move(imageFolders), typing);
    writer->SetLinkBase(linkBase);
    return writer;
  };

  // A writer's failure as the conversion's error: a file that cannot be written as such, anything else as a
  // fault of the writer.
  const char* writerFault = kind == OutputKind::kMht ? "Tabulon failed to generate MHT report due to a fatal bug."
                                                     : "Tabulon failed to generate XML report due to a fatal bug.";
  auto writeSheet = [&](const std::function<void()>& write) {
    try {
      try {
        write();
      } catch (int) {
        throw;
      } catch (const platform::FileException&) {
        throw;  // a file that cannot be written is no bug of the writer
      } catch (const CodePageFailure& e) {
        RaiseText("%s", e.text.c_str());
      } catch (const platform::FrameworkException& e) {
        RaiseText("%s<br>Information for vender:%s", SendTheFileTo(writerFault, sourcePath).c_str(),
                  HtmlEscape(MessageOf(e)).c_str());
      } catch (const std::bad_alloc&) {
        RaiseText("%s<br>Information for vender:%s", SendTheFileTo(writerFault, sourcePath).c_str(),
                  MessageOf(platform::MemoryException()).c_str());
      } catch (...) {
        RaiseText("%sInformation for vender:Format: Delimited", SendTheFileTo(writerFault, sourcePath).c_str());
      }
    } catch (const platform::FileException& e) {
      raiseWriteFailure(e);
    }
  };
  // Waits for the rows of the chunk being written, and raises their failure.
  auto finishRows = [&] {
    if (!pendingRows.valid()) return;
    std::future<void> rows = std::move(pendingRows);
    writeSheet([&rows] { rows.get(); });
    reporter.PageDone(pendingRowsLastPage);
  };

  int chunkNumber = 0;
  try {
    for (int chunkFirst = firstPage;;) {
      int pages = CountChunkPages(lastPage, chunkFirst, &runEnd, &runWidth, onepageeachtask, &chunkWidth,
                                  &chunkColumns, chunkWidthList, detectcolwidth);
      if (pages <= 0) break;
      if (excel) trace("RB_Excel2000_Loop_Start#1");
      int chunkLast = chunkFirst + pages - 1;
      int totalBytes = CheckPageRange(chunkFirst, chunkLast);
      bool frontPage = false, lastPageAppended = false;
      int offsetCount = 0, listCount = 0;
      const char* currentPage = nullptr;
      GetChunkPageList(&totalBytes, chunkLast, pageList.data(), &frontPage, &lastPageAppended, chunkFirst,
                       pageOffsets.data(), &offsetCount, &listCount, pages, firstPageFlag, lastPageFlag, chunkWidth,
                       chunkColumns, chunkBuffer, savedFirstPage, savedLastPage, &currentPage, &chunkCapacity,
                       &savedFirstLength, &savedLastLength, window, pageIndex, lastPage, chunkWidthList);
      if (excel) trace("RB_Excel2000_Loop_Start#2");
      bool colorByte = false;

      // Every output is preset: an engine call that produces nothing must not leave the previous
      // chunk's text or counts behind.
      tagConvertChunkArgs args;
      std::fill(pageEntries.begin(), pageEntries.end(), tagOutPageInfo{});
      descriptor = tagOutChunkInfo{};
      try {
        if (cancelFlag != nullptr && cancelFlag->load(std::memory_order_relaxed) != 0) {
          SetErrorCode(kCodeCancelled);
          throw 0;
        }
        trace(excel ? "RB_Excel2000_Loop_Start#3" : pathTag.c_str());
        bool cells = kind != OutputKind::kDelimited;
        descriptor.pages = pageEntries.data();
        if (cells) colorByte = kind == OutputKind::kExcel ? enablecolor : true;
        args.chunk = chunkBuffer.chars();
        args.chunkLength = totalBytes;
        args.pageOffsets = pageOffsets.data();
        args.pageCount = listCount;
        args.outputKind =
            kind == OutputKind::kDelimited ? 0 : (kind == OutputKind::kMht || kind == OutputKind::kExcel) ? 1 : 2;
        args.colorFlag = colorByte;
        args.fontFlag = (cells && kind != OutputKind::kExcel) ? true : enablefont;
        args.descriptor = &descriptor;
        args.pageBreaks = pagebreak;
        args.keepFirstPage = cells || !frontPage;
        args.keepLastPage = cells || !lastPageAppended;
        args.firstPageRequest = firstPageFlag;
        args.engineId = engineId;
        args.removeRepeatedRows = bodyonly;
        args.firstPageIndex = chunkFirst - 1;
        args.frontPage = frontPage;
        args.pageList = pageList.data();
        args.endsReport = chunkLast == page_count_;
        args.wholeReport = chunkFirst == 1 && chunkLast == page_count_ && !frontPage && !lastPageAppended;
        args.trace = traceBuffer;
        args.traceSize = traceSize;
        if (!excel) trace("RB_Convert_GetCSVOutput104");
        if (Hooks().before) Hooks().before(*engine, args, chunkNumber);
        engine->GetCSVOutput104(args);
        if (Hooks().after) Hooks().after(*engine, args, chunkNumber);
        firstPageFlag = args.firstPageRequest;
        colorByte = args.colorFlag;
        trace(excel ? "RB_Excel2000_Loop_Start#4" : "RB_Convert_Proc1_End");
      } catch (int code) {
        if (excel) excel->CloseAndQuit();
        if (consoleProgress) console.WriteText("\r\n");
        char text[kErrorTextSize];
        if (code >= 1 && code <= 4) {
          std::string head = "Tabulon failed to convert your report because of a bug (#" + std::to_string(code) +
                             ") of conversion engine.";
          RaiseText("%s", SendTheFileTo(head.c_str(), sourcePath).c_str());
        } else if (code > 4 || code == -1) {
          engine->GetErrorText(text, sizeof text);
        } else {
          GetErrorText(text, sizeof text);
        }
        RaiseText("%s", text);
      } catch (const platform::FrameworkException& e) {
        if (excel) excel->CloseAndQuit();
        if (consoleProgress) console.WriteText("\r\n");
        RaiseText("%s<br>Information for vender:%s",
                  SendTheFileTo("Tabulon failed to convert your report because of a bug of conversion engine.",
                                sourcePath).c_str(),
                  HtmlEscape(MessageOf(e)).c_str());
      } catch (const std::bad_alloc&) {
        if (excel) excel->CloseAndQuit();
        if (consoleProgress) console.WriteText("\r\n");
        RaiseText("%s<br>Information for vender:%s",
                  SendTheFileTo("Tabulon failed to convert your report because of a bug of conversion engine.",
                                sourcePath).c_str(),
                  MessageOf(platform::MemoryException()).c_str());
      } catch (...) {
        if (excel) excel->CloseAndQuit();
        if (consoleProgress) console.WriteText("\r\n");
        RaiseText("%s%s",
                  SendTheFileTo("Tabulon failed to convert your report because of a bug of conversion engine.",
                                sourcePath).c_str(),
                  excel ? "" : "Information for vender:Format: Delimited");
      }

      if (excel) {
        ExcelWorkbookWriter::Chunk chunk;
        chunk.chunkFirstPage = chunkFirst;
        chunk.frontPage = frontPage;
        chunk.lastPageAppended = lastPageAppended;
        chunk.pageCount = listCount;
        chunk.columnCount = args.columnCount;
        chunk.descriptor = &descriptor;
        chunk.cellCount = args.cells != nullptr ? args.cellCount : 0;
        chunk.colorSwitch = colorByte;
        chunk.tableLayout = layout_type_ == REPORT_DESFORMAT_HTML;
        CConvertEngine* chunkEngine = engine.get();
        if (descriptor.framedAreaCount > 0) {
          chunk.framedArea = [chunkEngine](int i) { return chunkEngine->GetTextItem(i); };
        }
        try {
          if (excel->WriteChunk(chunk) < 0) {
            if (consoleProgress) console.WriteText("\r\n");
            return -1;  // a number format failed: the run ends unsaved, not raised
          }
        } catch (const platform::FrameworkException& e) {
          excelRoadFailure(e);
        } catch (...) {
          excel->CloseAndQuit();
          throw;
        }
      }
      if (kind == OutputKind::kDelimited) {
        try {
          if (args.text != nullptr && args.textLength > 0) file.Write(args.text, static_cast<size_t>(args.textLength));
        } catch (const platform::FileException& e) {
          raiseWriteFailure(e);
        }
      } else if (kind != OutputKind::kExcel) {
        std::shared_ptr<ChunkSnapshot> snapshot;
        writeSheet([&] {
          if (kind == OutputKind::kMht && !mht) {
            mht = makeMhtWriter();
            mht->SetSpillFolder(spillFolder);
          }
          if (kind == OutputKind::kXml && !xml) {
            xml = std::make_unique<XmlSpreadsheetWriter>(toUnicode, typing, layout_type_);
            xml->SetSpillFolder(spillFolder);
            xml->SetLinkBase(linkBase);
          }
          snapshot = std::make_shared<ChunkSnapshot>(descriptor, listCount, args.cells != nullptr ? args.cellCount : 0);
        });
        auto write = [xmlWriter = xml.get(), mhtWriter = mht.get(), snapshot, chunkFirst, frontPage, lastPageAppended,
                      listCount, columns = args.columnCount, heartbeat, showimg] {
          if (mhtWriter != nullptr) {
            mhtWriter->AddSheet(frontPage, lastPageAppended, listCount, columns, snapshot->chunk(), heartbeat,
                                snapshot->cellCount(), showimg);
          } else {
            xmlWriter->WriteRows(chunkFirst, frontPage, lastPageAppended, listCount, columns, snapshot->chunk(),
                                 heartbeat, snapshot->cellCount());
          }
        };
        finishRows();
        // Pictures are found through the report (which may download them), so a chunk that shows some is
        // written here.
        bool here = kind == OutputKind::kMht && showimg && snapshot->HasPictures();
        if (!here) {
          try {
            pendingRows = rowsThread.Run(write);
            pendingRowsLastPage = chunkLast;
          } catch (const std::system_error&) {
            here = true;  // no thread to be had
          }
        }
        if (here) writeSheet(write);
      }

      // A chunk whose rows are being written counts when they are done (finishRows).
      if (!pendingRows.valid()) reporter.PageDone(chunkLast);
      chunkFirst += pages;
      ++chunkNumber;
    }
    finishRows();
  } catch (...) {
    // The rows of the chunk before failed first, if they failed: their failure is the one to tell.
    finishRows();
    throw;
  }
  if (consoleProgress) console.WriteText("\r\n");

  // --- Excel road: the end ---
  if (excel) {
    try {
      excel->Finish(output.temp_path(), text_direction_ == 2);
    } catch (const platform::FrameworkException& e) {
      excelRoadFailure(e);
    } catch (...) {
      excel->CloseAndQuit();
      throw;
    }
  }

  try {
    if (mht) {
      mht->WriteArchive(file, pwdtoopen != nullptr);
      mht.reset();
    } else if (kind == OutputKind::kMht) {
      // A range that gave no chunk still gets a complete (empty) archive.
      makeMhtWriter()->WriteArchive(file, pwdtoopen != nullptr);
    } else if (xml) {
      xml->Finish(file, pwdtoopen != nullptr, text_direction_ == 2);
    } else if (kind == OutputKind::kXml) {
      // A range that gave no chunk still gets a complete (empty) workbook.
      XmlSpreadsheetWriter(toUnicode, typing, layout_type_).Finish(file, pwdtoopen != nullptr, text_direction_ == 2);
    }
    output.Commit();
    if (excel && (excel->links_beyond_sheet_limit() > 0 || excel->links_too_long() > 0)) {
      warning_text_ = LinksLeftOutWarning(excel->links_beyond_sheet_limit(), excel->links_too_long());
    }
  } catch (const platform::FileException& e) {
    raiseWriteFailure(e);
  } catch (const CodePageFailure& e) {
    RaiseText("%s", e.text.c_str());
  }
  (void)workDir;
  (void)reserved;
  (void)taskRef;
  return error_code_;
}
