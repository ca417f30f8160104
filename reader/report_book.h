// CReportBook: the report reader. One object per conversion or page preview; it owns the local copy
// of one report file and everything learnt about it: the read window over the file, the page index,
// the layout type, the base for relative references, the code page and text direction, the style text
// that the layout engine needs, the download cache and the last error.
//
// The file is never held whole in memory: every scan asks ReadToBuffer to position the window (at
// most 3 MiB) at the file offset it needs. After a move the requested byte sits kLookBehind bytes into
// the window (or at its own offset near the start of the file), so a scan may look up to kLookBehind
// bytes back without another read. Invariant: the window holds exactly the file bytes
// [window_start, window_start + window_data_end), and window_data_end == min(window size,
// file length - window_start).
//
// Failures: a failing operation throws a ReportFailure (reader/report_failure.h) with its code and the
// text to show; operations pass it on unchanged, and the reader keeps no error of its own. Codes 1..29
// are reader errors, -1 means "the text says it all", and 1001..1010 are internal window errors.
//
// Operations taking "platform::File* file" open the source file themselves when given null (and close
// it before returning); operations taking "char* window" use the reader's own window when given null.
//
// The class is built in several files: report_book.cpp (object, errors), report_book_window.cpp (read
// window, separate copy), report_book_open.cpp (Init, layout, page marks, head), report_book_chunks.cpp
// (page chunks), report_book_styles.cpp (style text, UTF-16 text), report_book_resources.cpp
// (resources, image references), report_book_paging.cpp (paging of positioned-layout reports, TOP
// values, single pages). The conversion driver, Convert2xls (output/convert_driver.h), and its writers
// work on the reader through its public members; what a conversion keeps for its own run is theirs.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/report_download.h"
#include "platform/file.h"
#include "platform/framework_exception.h"
#include "platform/memory_block.h"
#include "reader/report_error.h"
#include "reader/report_failure.h"

class ResourceDownloader;

// Layout types of a report.
inline constexpr int REPORT_DESFORMAT_UNKNOWN = 0;
inline constexpr int REPORT_DESFORMAT_HTMLCSS = 1;  // absolutely positioned div/span elements
inline constexpr int REPORT_DESFORMAT_HTML = 2;     // one table per page

// One page of the report: the file offset of its first byte and its length in bytes. Lengths are
// always end-exclusive (the page is [start, start + length)).
struct tagPageInfo {
  int32_t start;
  int32_t length;
};

// One positioned element met while paging an unmarked positioned-layout report.
struct tagElementRecord {
  int32_t start;  // file offset of the element's "<div"
  int32_t end;    // file offset of the '>' of its first "</div>", or -1
  int32_t top;    // its TOP value in whole points
};

// A positioned div or span met while paging an unmarked positioned-layout report: where it starts,
// its TOP (0 when it has none that is a number) and what it holds.
struct tagPlacedElement {
  enum Content : int32_t {
    kOther = 0,  // other elements, or an end beyond the look
    kEmpty = 1,  // only blanks and comments, and a style that draws nothing: a page's mark
    kText = 2,   // visible text or an image: what makes rows
  };
  int32_t start;
  int32_t top;
  int32_t content;
};

// A positioned div open at the start of a page of a report whose containers place their children:
// the divs open around it (itself included), and its place in points, summed with the positioned
// divs around it.
struct tagContainerPlace {
  int32_t depth;
  int32_t top;
  int32_t left;
};

// Reads the decimal item of a comma list `list` that starts at `position` into *value, and the position
// after its comma into *next. False when the item is 32 bytes or longer (*value is then 0).
bool ReadCommaItem(const std::string& list, int position, int* value, int* next);

class CReportBook {
 public:
  // --- Sizes -------------------------------------------------------------------------------------
  static constexpr int kLookBehind = 0x24000;         // 147,456: window step and look-behind
  static constexpr int kWindowCap = 0x300000;         // 3,145,728: largest window
  static constexpr int kWindowSlack = 1024;           // the last bytes of a window are never served
  static constexpr int kCopyStep = 0x10000;           // the separate copy grows in 64 KiB steps
  static constexpr int kStyleTextStep = 0x10000;      // the style text is sized in 64 KiB steps
  static constexpr int kMaxStyleBlocks = 256;
  static constexpr int kChunkPageLimit = 238;         // pages of one chunk
  static constexpr int kMaxChunkListPages = 240;      // a chunk plus page 1 in front and the last page
  static constexpr int kChunkByteLimit = 0xC00000;    // 12 MiB of page text per chunk
  static constexpr int kChunkBufferStep = 0x40000;    // the chunk buffer grows in 256 KiB steps
  static constexpr int kPageNumberBlock = 65536;      // TOP values restart every 65,536 pages
  static constexpr int kPathSize = 260;
  // The base holds a report server's folder URL, which may be as long as a URL the download takes.
  static constexpr int kBaseSize = static_cast<int>(kMaxUrlLength) + 1;

  CReportBook();
  ~CReportBook();
  CReportBook(const CReportBook&) = delete;
  CReportBook& operator=(const CReportBook&) = delete;

  // --- Failures ----------------------------------------------------------------------------------
  // Each throws a ReportFailure; none needs the reader's state, so a writer of the conversion raises
  // through them too.
  // The failure of `code`, told by its own text.
  [[noreturn]] static void Raise(ReportError code);
  // The failure of `code` with a detail that says what in the report made it fail and where (a byte
  // offset, an element), told between the code's text and its code.
  [[noreturn]] static void RaiseDetail(ReportError code, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // A failure told by a formatted text alone (code -1).
  [[noreturn]] static void RaiseText(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // "Error [M:RBC] :" + the system text of `systemError` (0: errno) + " More Info for Vendor: " + the
  // tag (omitted for a null tag); code -1.
  [[noreturn]] static void RaiseSystemError(const char* siteTag, int systemError);
  // ExceptionErrorText; code -1.
  [[noreturn]] static void RaiseExceptionError(const platform::FrameworkException& exception, const char* siteTag);
  // "Runtime exception[RBC][<tag>]:" + the exception's message (or "[NO ERR MSG FOUND]"), cut to the
  // length of a failure's text.
  static std::string ExceptionErrorText(const platform::FrameworkException& exception, const char* siteTag);

  // --- Window and file ---------------------------------------------------------------------------
  // The page count; error 5 when Init has not succeeded.
  int GetPageCount();
  // Positions the window so that `fileOffset` lies inside its valid data and writes its window offset
  // to *offset. 1005 when the offset is outside the file.
  // Every byte scan calls it per byte: the in-window case stays inline.
  void ReadToBuffer(platform::File* file, char* window, int* offset, int fileOffset) {
    const int64_t relative = static_cast<int64_t>(fileOffset) - window_start_;
    if (fileOffset >= 0 && fileOffset < file_length_ && relative >= 0 &&
        relative < window_size_ - kWindowSlack) {
      *offset = static_cast<int>(relative);
      return;
    }
    MoveWindow(file, window, offset, fileOffset);
  }
  // Reads from the file's current position into the window at `windowOffset`: `count` bytes, or with
  // count 0 as much as fits. 1001/1002/1003 for a null file, null window, bad offset (thrown). A
  // counted read past the end of the file reads nothing and returns kShortRead (not thrown: the caller
  // decides); otherwise kNoError.
  ReportError ReadWindow(platform::File* file, char* window, int windowOffset, int count);
  // Copies file bytes from `fileOffset` into the separate copy (NUL-terminated): *length bytes (cut at
  // the end of the file), or with *length 0 up to and including the first `delimiter` byte (or the end
  // of the file); *length receives the count.
  void CopyToSeparateBuffer(platform::File* file, char* window, int fileOffset, char delimiter,
                           int* length);
  // Closes the source file if an interrupted operation left it open, and ends HoldSourceFile.
  void CloseSourceFile();
  // Keeps the source file that an operation opens open (and locked) for the operations after it,
  // until CloseSourceFile: a conversion reads the file chunk by chunk.
  void HoldSourceFile() { hold_source_ = true; }

  // --- Text utilities ----------------------------------------------------------------------------
  // Writes `text` into a caller's trace buffer of `traceSize` bytes (cut to it; nothing when null).
  static void Trace(char* trace, int traceSize, const char* text);
  // Bytes 0x21..0x7F outside tags; error 11 for '>' outside a tag, 12 for '<' inside one (thrown).
  int CountVisibleChars(const char* text, int length);
  // Every CR and LF between the two positions (either order, both included) becomes a blank.
  static void CrLfToBlank(char* first, char* last);

  // --- Opening and page index --------------------------------------------------------------------
  // Opens a local report: sizes and reads the window, recognises the layout, indexes the pages and
  // collects the head and style text. `location` is where the report came from (a path or URL; null:
  // the source path). `trace` (or null) receives the last step reached. The code page: UTF-8 for a
  // file that begins with a UTF-8 byte-order mark; otherwise a non-null `codePage` with a non-zero
  // value, else the report's META charset (either form), else 0. A file that begins with a UTF-16
  // byte-order mark is refused (-1 with a text). `styleSheetPath` (or null) receives the local path of
  // a linked style sheet that was downloaded.
  void Init(const char* sourcePath, const char* location, bool imageFlag, char* trace, int traceSize,
           const int* codePage, char* styleSheetPath, int styleSheetPathSize);
  // Sets the layout type, layout start, text direction and page-marks flag.
  void GetFormatType(platform::File* file, char* window);
  // Finds the next marked page from `from`: *start and *end are its first and last byte (inclusive),
  // -1 when not found.
  void FindPageMarks(platform::File* file, char* window, int from, int* start, int* end);
  // Pages a table-layout report without marks; 0 when pages were found, -1 when none.
  int GetEachPageInfo_HTML(platform::File* file, char* window);
  // Walks the table tags of the whole file ("<table" or "</table" followed by white space or '>'):
  // the file offset of every table that opens outside any other table goes to *starts (when given),
  // with the offset of its closing tag (-1 when it has none) to *ends (when given), and a table that
  // opens inside another sets the nested-table flag.
  void FindTopLevelTables(platform::File* file, char* window, std::vector<int32_t>* starts,
                          std::vector<int32_t>* ends = nullptr);
  // The same over the tags that begin in [from, to), with the nesting depth at `from` in *depthAtFrom
  // (updated to the depth at `to`): a walk over the whole file may go in steps.
  void FindTopLevelTables(platform::File* file, char* window, int from, int to, int* depthAtFrom,
                          std::vector<int32_t>* starts, std::vector<int32_t>* ends = nullptr);
  // True when the text holds "<form " ... "<input " ... "</form>".
  static bool ContainsForm(const char* text, int length);
  // Head parsers; they look only at [head, head + length). GetMetaCharset takes the label of the
  // first META tag that names one, as content="...; charset=label" or as charset="label".
  void GetBaseHref(const char* head, int length);
  void GetMetaCharset(const char* head, int length);
  void GetTextDirection(const char* head, int length);
  // Turns the first base tag with an href into a comment of the same length, in place.
  static void CommentOutBaseHref(char* text, int length);
  // Sets the base to the folder of `location` unless a base is set (or `force`). Returns true.
  bool SetDefaultBaseDir(const char* location, bool force);
  // Sets the base to the folder of `location` unless the report declared its own base. Returns true.
  bool SetBaseDir(const char* location);

  // --- Style sheets, resources and single pages --------------------------------------------------
  // Whether a rule of the <style> elements of [text, end) places the element of the tag [lt, gt]
  // absolutely ("position:absolute"): a rule for its element name, one of its classes or its id.
  // Linked style sheets are not looked at.
  static bool StyleRulesPosition(const char* text, const char* end, const char* lt, const char* gt);
  // Whether the style attribute of the tag [lt, gt] declares position:absolute.
  static bool StylePositionsAbsolutely(const char* lt, const char* gt);
  // Inlines the class rules of the first linked style sheet of `styleText` (capacity bytes) at its
  // end. True when a sheet was inlined.
  bool InlineStyleSheets(char* styleText, int capacity, char* sheetPath, int sheetPathSize);
  // Appends the recorded <style> blocks of the report at `position`, within `room` bytes.
  void GetStyleMapV2(char* position, int room, platform::File* file, char* window);
  // Resolves a reference as the report writes it (its character references decoded) into `out`: the
  // local path; empty when the resource cannot be had. An absolute http(s) address is fetched as it
  // is; a relative one resolves against the base (a path from the site's root when it begins with
  // '/'), and a local base admits only files inside its folder.
  bool GetResourceFile(const char* reference, int length, char* out, int outSize);
  // Rewrites same-host image references of the page in the separate copy to downloaded copies,
  // resolving each as GetResourceFile does.
  void CheckImageLinks();
  // Builds one HTML document of pages first..last into `page` (allocated when empty); *size receives
  // its length.
  void GetPage(int first, int last, platform::MemoryBlock& page, int* size, bool tidy);
  // Subtracts `shift` from every TOP value of the page in the separate copy.
  void ShiftPageTops(int shift, int page);
  // Turns an empty trailing positioned div of the separate copy into a comment.
  void CommentOutEmptyLastDiv();
  // Converts NUL-terminated report text (code page of the report) to UTF-16 with its NUL, into `out`
  // of `size` characters. Returns the characters written, the NUL included; 0 for a null text.
  int ConvertStringToUnicode(const char* text, char16_t* out, int size);

  // --- Page chunks for conversion -----------------------------------------------------------------
  // Bytes from the first page's start to the last page's end (last -1: the first).
  int CheckPageRange(int first, int last);
  // Adds the widths and column spans of the first row of the first table of [text, end] (end is the
  // last byte) to *widthSum and *columnCount and appends "N," per cell to `widthList`. False, with
  // nothing added, when the text has no table (within its first 256 bytes) or the table no row.
  bool GetFirstRowWidths(const char* text, const char* end, int* widthSum, int* columnCount,
                         std::string& widthList);
  // GetFirstRowWidths on the first 16 KiB of a page (the outputs are reset first).
  void GetPageColumnWidths(int page, int* widthSum, int* columnCount, std::string& widthList);
  // True when the column boundaries of two width lists agree (splits allowed, a prefix agrees).
  static bool CompareCommaLists(const std::string& a, const std::string& b);
  // Pages for the chunk that begins at `chunkFirst` (0 when the range is exhausted). *runEnd and
  // *runWidth are the caller's state from chunk to chunk (start with runEnd 0, runWidth 0).
  int CountChunkPages(int rangeLast, int chunkFirst, int* runEnd, int* runWidth, bool onePage,
                      int* lastWidth, int* columnCount, std::string& widthList, bool compareWidths);
  // Joins the chunk's pages (with page 1 in front and the report's last page appended when asked and
  // when they fit the chunk's columns) into `chunkBuffer`; *totalBytes receives the joined length,
  // pageList/pageOffsets (kMaxChunkListPages entries) the pages and their offsets in the buffer. The
  // buffers and saved copies belong to the caller. `window` and `pageIndex` may be null.
  void GetChunkPageList(int* totalBytes, int chunkLast, int* pageList, bool* frontPage,
                        bool* lastPageAppended, int chunkFirst, int* pageOffsets, int* offsetCount,
                        int* pageListCount, int chunkPageCount, bool putInFront, bool append,
                        int chunkWidth, int chunkColumns, platform::MemoryBlock& chunkBuffer,
                        platform::MemoryBlock& savedFirstPage, platform::MemoryBlock& savedLastPage,
                        const char** currentPage, int* chunkCapacity, int* savedFirstLength,
                        int* savedLastLength, char* window, const tagPageInfo* pageIndex,
                        int rangeLast, const std::string& chunkWidthList);
  // Blanks out the table, tr, td and th tags of every table that opens inside another table of the
  // text (the nested cells' text stays inside the outer cell); top-level tables are left alone.
  static void FlattenNestedTables(char* text, int length);

  // --- Paging positioned-layout reports ----------------------------------------------------------
  // Lenient reader of one element (a copy starting at "<div", NUL-terminated); 0 when it is a
  // positioned div, -1 otherwise. A TOP that is not a number refuses the element and sets
  // *refusedTop (when given); the error code is left alone, the caller decides what it means. Its
  // style may only hold position, top and left (or right); with `lenient` any other declaration is
  // passed over (a width, a font), except those that draw a box (border, background): a box is no
  // element.
  int GetDivSpanPosition(char* text, int* start, int* end, int* top, int fileOffset,
                         bool* refusedTop = nullptr, bool lenient = false);
  // Pages an unmarked positioned-layout report; the error code (0) when pages were found, else -1.
  // The pages found by the element heuristics are kept when their elements' TOPs go forward from page
  // to page. Otherwise, or when they disagree with the empty page marks the report writes (elements
  // that hold nothing, one at the top of every page, stepping evenly), the page marks make the pages;
  // without them the report is one page. A report without a positioned element that holds text, or
  // with an element whose TOP is no number, fails with error 3 and a detail (thrown).
  int GetEachPageInfo(platform::File* file, char* window);
  // Fills the page index from the element records.
  void BuildPageIndex(const tagElementRecord* records, int period, int count, int end);
  // Strict reader of one <span or <div tag: the TOP value, or -1; syntax errors are thrown (code -1).
  int ParseStyleAttribute(char* text, char** topText, char** tagEnd, bool relaxed);
  // TOP of the element at `offset` of the separate copy.
  int GetTopValue(int offset);
  // TOP of the last element of the separate copy; *isPositionedDiv (or null) tells whether it is a
  // positioned div. With relative placement the TOP counts from the top of the positioned divs
  // around the element: those of the copy, and those open at the start of `page` (from 1; 0 when
  // the copy starts outside every div).
  int GetTopValueOfLastElement(bool* isPositionedDiv, int page = 0);
  // True when the marked pages of a positioned-layout report advance evenly; otherwise *reason (when
  // given) says which page does not, and where.
  bool CheckTopValues(platform::File* file, std::string* reason = nullptr);
  // Decides once per report whether positioned divs place the positioned elements inside them
  // relative to themselves (containers_relative): the first positioned div with a TOP above 0 that
  // holds a positioned element decides, by whether that element's TOP is smaller than its own.
  // Report servers also write containers whose children carry page TOPs; those stay absolute.
  void DecideContainerPlacement(platform::File* file, char* window);
  // Whether the report places elements relative to their positioned containers (see above): every
  // TOP the paging, the TOP checks and the layout engine read then counts from the top of the
  // positioned divs around it.
  bool containers_relative() const { return containers_relative_; }
  // With relative placement: the divs open at the start of `page` (from 1), and in *places (*count
  // of them) the positioned ones, outermost first. 0 and no places otherwise.
  int PagePlaces(int page, const tagContainerPlace** places, int* count) const;
  // Finds the page places of every page of the index (relative placement only).
  void FindPagePlaces(platform::File* file, char* window);
  // `top` (a TOP read at the start of `page`, from 1) counted from the top of the positioned divs
  // open there; -1 stays -1.
  int PlacedTop(int top, int page) const;
  // The file offset of the next tag (its '<') at or after `pos`, with [*lt, *gt] the tag in the
  // window, valid until the window moves; the file length when there is none.
  int NextTag(platform::File* file, char* window, int pos, const char** lt, const char** gt);

  // --- Configuration kept across Init ------------------------------------------------------------
  // Where remote resources are downloaded from; null uses the report download of the system. The
  // reader does not own it.
  void SetDownloader(ResourceDownloader* downloader) { downloader_ = downloader; }
  // The administrator's allowed path prefixes (filepathprefix): when not empty, a remote base or
  // resource URL must continue one of its http(s) entries (same scheme, host and port, the path
  // segment by segment: UrlMatchesPrefix of common/file_path_prefix.h).
  void SetAllowedPrefixes(std::vector<std::string> prefixes) { allowed_prefixes_ = std::move(prefixes); }
  // True for an http:// or https:// URL that passes the allowed prefixes.
  bool IsAllowedRemoteUrl(const char* url) const;

  // --- State -------------------------------------------------------------------------------------
  bool initialised() const { return initialised_; }
  int layout_type() const { return layout_type_; }
  const char* source_path() const { return source_path_; }
  unsigned code_page() const { return code_page_; }
  int page_count() const { return page_count_; }
  int file_length() const { return file_length_; }
  // The page index: page_count() entries.
  const tagPageInfo* page_index() const {
    return reinterpret_cast<const tagPageInfo*>(page_index_.data());
  }
  const char* style_text() const { return style_text_.chars(); }
  int style_text_length() const { return style_text_length_; }
  bool page_marks() const { return page_marks_; }
  const char* base() const { return base_; }
  bool base_set() const { return base_set_; }
  bool base_from_report() const { return base_from_report_; }
  bool remote_base() const { return remote_base_; }
  const char* window() const { return window_.chars(); }
  bool has_window() const { return !window_.empty(); }
  bool has_page_index() const { return !page_index_.empty(); }
  int window_size() const { return window_size_; }
  int window_start() const { return window_start_; }
  int window_data_end() const { return window_data_end_; }
  const char* copy_text() const { return copy_.chars(); }
  int copy_length() const { return copy_length_; }
  int copy_offset() const { return copy_offset_; }
  // What the last conversion that succeeded warns of (such as links a native workbook could not
  // hold); empty when nothing.
  const std::string& warning_text() const { return warning_text_; }
  void SetWarningText(std::string text) { warning_text_ = std::move(text); }
  int style_block_count() const { return style_block_count_; }
  int layout_start() const { return layout_start_; }
  bool nested_table() const { return nested_table_; }
  int text_direction() const { return text_direction_; }
  // The direction a conversion settled for a report that states none (1 left to right, 2 right to left).
  void SetTextDirection(int direction) { text_direction_ = direction; }
  uint16_t user_language() const { return user_language_; }
  // Reads into the window since construction: calls and bytes (for tests and diagnostics).
  int window_reads() const { return window_reads_; }
  int64_t window_bytes_read() const { return window_bytes_read_; }

 private:
  // The file offset and size limits of 32-bit offsets.
  static constexpr int64_t kMaxFileLength = 0x7FFFFFFF;

  // ReadToBuffer outside the window's served part: moves the window (or fails with 1005).
  void MoveWindow(platform::File* file, char* window, int* offset, int fileOffset);
  // The window size for a file of `length` bytes.
  static int WindowSizeFor(int64_t length);
  // The file to read from: `file`, or when null the source file (read, deny write), opened here into
  // open_file_ unless an interrupted operation still holds it there. *opened tells whether it was
  // opened here and must be released with ReleaseSourceFile. An open failure becomes
  // RaiseExceptionError(openTag).
  platform::File* UseSourceFile(platform::File* file, const char* openTag, bool* opened);
  // Closes the file that UseSourceFile opened (when `opened`). A close failure becomes
  // RaiseExceptionError(closeTag); with a null tag the file is closed quietly (failure paths).
  void ReleaseSourceFile(bool opened, const char* closeTag);
  // The window to use: `window`, or the reader's own; a reader without a window fails with the
  // system error `siteTag` (thrown).
  char* UseWindow(char* window, const char* siteTag);
  // Reads `count` bytes from the file's position to `to`; a short read (the file changed) or a read
  // failure becomes RaiseExceptionError(siteTag).
  void ReadExactly(platform::File* file, char* to, int64_t count, const char* siteTag);
  // Grows the separate copy to hold `needed` bytes (64 KiB steps); failure: RaiseSystemError(siteTag).
  void GrowCopy(int64_t needed, const char* siteTag);
  // Replaces the page index by `pages`; failure: RaiseSystemError(siteTag).
  void StorePageIndex(const std::vector<tagPageInfo>& pages, const char* siteTag);
  // The page start of a positioned-layout page whose head mark begins at window offset `markOffset`:
  // the nearest "<div " before it, the tags between checked for balance (syntax texts, thrown).
  int PageStartBefore(const char* window, int markOffset);
  // File offset of the '>' of the first "</div>" (ASCII case ignored) at or after `from`; -1 if none.
  int DivEndAfter(platform::File* file, char* window, int from);
  // Computes the first-row widths of page 1 (or of the last page) once per report.
  void LoadHeaderCache(bool lastPage);
  // Records a <style> block at `fileOffset`; error 17 beyond kMaxStyleBlocks.
  void AddStyleBlock(int fileOffset);
  // Copies the folder of the location (up to its last '/' or '\') into the base; no base when that
  // folder does not fit.
  void CutToFolder(const char* location);
  // Keeps a base declared by the report only when it is safe to resolve against (see report_book_open).
  void VetReportBase(const char* location);
  // Looks `url` up in the download cache, or downloads it (when allowed) and caches the result, a
  // failure as "". True with the local path when the resource is to be had.
  bool FetchRemoteResource(const std::string& url, std::string* localPath);
  // Downloads a resource the report names when the prefixes admit it (IsAllowedRemoteUrl), with
  // every redirect of the download judged the same way. False with the reason in *error; a refusal's
  // is " The address is not allowed: " and the URL refused.
  bool DownloadResource(const std::string& url, std::string* localPath, std::string* error);
  // Removes the files of the download cache and empties it.
  void RemoveDownloads();
  // Writes `text` and its NUL at `position` (*room bytes left there, updated) and returns the
  // position after it. The reader's own style text grows when the room is short; another buffer is
  // never written past its room (only the whole lines that fit are written).
  char* AppendStyleText(char* position, int* room, const std::string& text);
  // Resets every per-report member (Init).
  void ResetReport();
  // Joins the pages of a table-layout report without marks (one top-level table each, `tables` the
  // index in starts/ends of each page's table) into the printed pages the report shows: the runs of
  // tables between page breaks (an <hr> or a page-break style), or else the run of tables that
  // repeats. Left as they are when the report shows neither.
  void GroupTablePages(platform::File* file, char* window, const std::vector<int32_t>& starts,
                       const std::vector<int32_t>& ends, const std::vector<size_t>& tables,
                       std::vector<tagPageInfo>* pages);
  // The cells of the first row of the table at `start` (each one's width and column span), or empty.
  std::string TableSignature(platform::File* file, char* window, int start);
  // Whether [from, to) holds an <hr> or a tag whose style breaks the page before or after it.
  bool BreaksPage(platform::File* file, char* window, int from, int to);
  // The element scan and heuristics of GetEachPageInfo: the page index from the positioned divs, and
  // in *placed every positioned div and span; *refusedAt is the offset of the element whose TOP is no
  // number (-1: none) and *refusedTop that TOP. The error code (0) when pages were found, else -1.
  int PageByElements(platform::File* file, char* window, std::vector<tagPlacedElement>* placed, int* refusedAt,
                     std::string* refusedTop);

  // -- Object and report --
  bool initialised_ = false;
  int layout_type_ = REPORT_DESFORMAT_UNKNOWN;
  char source_path_[kPathSize] = {};
  bool remote_base_ = false;
  unsigned code_page_ = 0;
  int page_count_ = 0;
  int file_length_ = 0;

  // -- Blocks --
  platform::MemoryBlock window_;
  int window_size_ = 0;
  platform::MemoryBlock style_text_;
  int style_text_length_ = 0;
  int style_text_capacity_ = 0;
  platform::MemoryBlock page_index_;  // tagPageInfo entries
  int page_index_capacity_ = 0;       // bytes

  // -- Report texts and head --
  char head_mark_[32] = {};
  char foot_mark_[32] = {};
  char document_tail_[19] = {};
  bool page_marks_ = false;
  char base_[kBaseSize] = {};
  bool base_set_ = false;
  bool base_from_report_ = false;

  // -- Window position (see the invariant above) --
  int window_start_ = 0;
  int window_data_end_ = 0;

  // -- Separate copy --
  int copy_length_ = 0;
  platform::MemoryBlock copy_;
  int copy_offset_ = 0;

  // -- Positioned layout --
  std::array<int32_t, kMaxStyleBlocks> style_block_positions_ = {};
  int style_block_count_ = 0;
  int layout_start_ = 0;
  bool nested_table_ = false;
  bool containers_relative_ = false;
  // Page places (relative placement only): per page the divs open at its start and the index of its
  // first entry in page_places_ (one index more than pages).
  std::vector<int32_t> page_open_divs_;
  std::vector<int32_t> page_place_index_;
  std::vector<tagContainerPlace> page_places_;

  // -- Files and resources --
  std::unique_ptr<platform::File> open_file_;
  // While a conversion runs, the source file that an operation opened stays open (and locked) for the
  // next one, to the end of the run: a conversion reads the file chunk by chunk.
  bool hold_source_ = false;
  std::string warning_text_;  // see warning_text()
  bool image_flag_ = false;
  // URL -> local path ("" = failed). The files are the reader's: removed when it starts another
  // report or ends (RemoveDownloads).
  std::unordered_map<std::string, std::string> download_cache_;
  int text_direction_ = 0;  // 0 not stated, 1 left to right, 2 right to left
  ResourceDownloader* downloader_ = nullptr;
  std::vector<std::string> allowed_prefixes_;
  uint16_t user_language_ = 0;  // the user's default language, read at construction

  // -- Header cache of the chunking (table layout; -1 until computed) --
  int last_page_width_ = -1;
  int first_page_width_ = -1;
  int first_page_columns_ = -1;
  std::string first_page_widths_;
  std::string last_page_widths_;
  int last_page_columns_ = -1;

  // -- Diagnostics --
  int window_reads_ = 0;
  int64_t window_bytes_read_ = 0;
};
