// CReportBook: opening a report, recognising its layout, indexing its pages and reading its head.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/charset_table.h"
#include "reader/report_book.h"
#include "common/text_scan.h"
#include "platform/ascii_text.h"
#include "platform/code_page.h"
#include "platform/path.h"

namespace {

constexpr char kHeadMark[] = "<!--9876543210_PageMark_Head-->";
constexpr char kFootMark[] = "<!--9876543210_PageMark_Foot-->";
constexpr char kDocumentTail[] = "\r\n</body>\r\n</html>";
constexpr int kMarkLength = 31;
constexpr int kMarkPrefixLength = 24;  // "<!--9876543210_PageMark_"
// A table page shorter than this is dropped when it holds nothing visible.
constexpr int kShortPage = 500;

using platform::Lower;

bool IsAsciiLetter(char c) {
  const char f = Lower(c);
  return f >= 'a' && f <= 'z';
}

// True when [p, limit) begins with `prefix`, ASCII case ignored (limit is one past the last byte).
bool HasPrefixAt(const char* p, const char* limit, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (p > limit || static_cast<size_t>(limit - p) < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(p[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool IsRemote(const char* location) {
  return StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://");
}

// Calls visit(tag, tagEnd) for each tag of [text, text + length), from its '<' to its '>', until the
// visitor returns true.
template <typename Visit>
void ForEachTag(const char* text, int length, Visit visit) {
  const char* limit = text + length;
  const char* p = text;
  while (p < limit) {
    const char* open = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(limit - p)));
    if (open == nullptr) return;
    const char* close =
        static_cast<const char*>(std::memchr(open, '>', static_cast<size_t>(limit - open)));
    if (close == nullptr) return;
    if (visit(open, close)) return;
    p = close + 1;
  }
}

// True when the tag at `tag` (its '<') is named `name` followed by a blank.
bool TagNamed(const char* tag, const char* tagEnd, const char* name) {
  const size_t n = std::strlen(name);
  return HasPrefixAt(tag + 1, tagEnd, name) && tag + 1 + n < tagEnd && IsBlank(tag[1 + n]);
}

// The value after an attribute name such as "href=": blanks and an opening quote skipped; a quoted
// value runs to its closing quote, an unquoted one to a blank; CR, LF, '"' and '>' end either.
std::string AttributeValue(const char* afterName, const char* tagEnd) {
  const char* v = afterName;
  while (v < tagEnd && IsBlank(*v)) ++v;
  const bool quoted = v < tagEnd && *v == '"';
  if (quoted) ++v;
  const char* e = v;
  while (e < tagEnd && *e != '\r' && *e != '\n' && *e != '"' && *e != '>' && (quoted || *e != ' '))
    ++e;
  return std::string(v, e);
}

// The folder part of a location: up to and including its last '/' or '\'; empty when it has none.
std::string FolderOf(const std::string& location) {
  const size_t cut = location.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : location.substr(0, cut + 1);
}

}  // namespace

// --- Init ----------------------------------------------------------------------------------------

void CReportBook::ResetReport() {
  base_set_ = false;
  base_from_report_ = false;
  remote_base_ = false;
  base_[0] = '\0';
  style_block_count_ = 0;
  initialised_ = false;
  page_marks_ = false;
  page_count_ = 0;
  layout_start_ = 0;
  layout_type_ = REPORT_DESFORMAT_UNKNOWN;
  text_direction_ = 0;
  code_page_ = 0;
  file_length_ = 0;
  window_start_ = 0;
  window_data_end_ = 0;
  copy_length_ = 0;
  copy_offset_ = 0;
  style_text_length_ = 0;
  // A reader serves a whole batch of reports: nothing of the previous one may shape this one.
  nested_table_ = false;
  containers_relative_ = false;
  page_open_divs_.clear();
  page_place_index_.clear();
  page_places_.clear();
  RemoveDownloads();
  last_page_width_ = -1;
  first_page_width_ = -1;
  first_page_columns_ = -1;
  last_page_columns_ = -1;
  first_page_widths_.clear();
  last_page_widths_.clear();
  std::memcpy(head_mark_, kHeadMark, sizeof kHeadMark);
  std::memcpy(foot_mark_, kFootMark, sizeof kFootMark);
  std::memcpy(document_tail_, kDocumentTail, sizeof document_tail_);
}

void CReportBook::Init(const char* sourcePath, const char* location, bool imageFlag, char* trace,
                       int traceSize, const int* codePage, char* styleSheetPath,
                       int styleSheetPathSize) {
  Trace(trace, traceSize, "Enter ReB.Init core");
  // An operation interrupted on the previous report may still hold that report's file.
  CloseSourceFile();
  ResetReport();
  if (sourcePath == nullptr || sourcePath[0] == '\0') Raise(ReportError::kNoSourcePath);
  if (std::strlen(sourcePath) >= sizeof source_path_) {
    RaiseText("Initial Fail, the file name is too long (more than %d bytes): %.200s...",
              kPathSize - 1, sourcePath);
  }
  std::snprintf(source_path_, sizeof source_path_, "%s", sourcePath);
  image_flag_ = imageFlag;

  if (copy_.empty()) GrowCopy(kCopyStep - 1, "InitOp");

  bool opened = false;
  platform::File* file = UseSourceFile(nullptr, "InitOp2", &opened);
  try {
    int64_t length = 0;
    try {
      length = static_cast<int64_t>(file->GetLength());
    } catch (const platform::FileException& e) {
      RaiseExceptionError(e, "InitOp2");
    }
    // Offsets and page entries are 32-bit: a larger file is refused before anything is read.
    if (length > kMaxFileLength) {
      RaiseText("The report file is too large (%lld bytes): files of 2 GiB or more cannot be "
                "read (%.200s)",
                static_cast<long long>(length), source_path_);
    }
    file_length_ = static_cast<int>(length);

    const int size = WindowSizeFor(length);
    if (size > window_size_) {
      if (!window_.Grow(static_cast<size_t>(size))) {
        RaiseSystemError(window_.empty() ? "InitGA1" : "InitGA2", ENOMEM);
      }
      window_size_ = size;
    }
    char* window = window_.chars();
    try {
      file->Seek(0, platform::File::kBegin);
    } catch (const platform::FileException& e) {
      RaiseExceptionError(e, "InitOp2");
    }
    ReadWindow(file, window, 0, 0);

    // A byte-order mark says how the bytes themselves are written: it outranks any declaration. The
    // pages are scanned byte by byte for ASCII tags, which UTF-16 does not have.
    const unsigned char* first_bytes = reinterpret_cast<const unsigned char*>(window);
    const bool utf8_mark = window_data_end_ >= 3 && first_bytes[0] == 0xEF && first_bytes[1] == 0xBB &&
                           first_bytes[2] == 0xBF;
    if (window_data_end_ >= 2 && ((first_bytes[0] == 0xFF && first_bytes[1] == 0xFE) ||
                                  (first_bytes[0] == 0xFE && first_bytes[1] == 0xFF))) {
      RaiseText("The report is written in UTF-16 (it begins with a UTF-16 byte-order mark), which Tabulon "
                "cannot read; save it as UTF-8 and convert it again");
    }

    if (file_length_ < kLookBehind && ContainsForm(window, window_data_end_)) {
      const char* form = FindTextNoCase(window, window + window_data_end_ - 1, "<form ");
      RaiseDetail(ReportError::kHasForm, "A form with an input begins at byte %d.", static_cast<int>(form - window));
    }

    Trace(trace, traceSize, "[RB-Init]bf GetFormatType");
    GetFormatType(file, window);
    Trace(trace, traceSize, "[RB-Init]af GetFormatType");
    if (layout_type_ == REPORT_DESFORMAT_UNKNOWN) {
      RaiseDetail(ReportError::kNotHtml, "Its %d bytes hold neither a table (\"<table\") nor a div (\"</div>\").",
                  file_length_);
    }

    if (layout_type_ == REPORT_DESFORMAT_HTMLCSS) DecideContainerPlacement(file, window);

    std::vector<tagPageInfo> marked;
    // The table layout's tables are followed page by page as the marks are found (FindTopLevelTables).
    int tablesFrom = 0;
    int tableDepth = 0;
    if (page_marks_) {
      int from = 0;
      while (from < file_length_) {
        int start = -1;
        int end = -1;
        FindPageMarks(file, window, from, &start, &end);
        if (start < 0 && end < 0) break;
        if (start < 0) RaiseDetail(ReportError::kLonePageMark, "The page foot mark that ends at byte %d has no head mark.", end);
        if (end < 0) RaiseDetail(ReportError::kLonePageMark, "The page that starts at byte %d has no foot mark.", start);
        if (end < start) {
          RaiseText("Syntax error,Encounter PageFootMark before PageHeadMark in page %d , or the "
                    "PageHeaderMark is missing (address:%d , %d)",
                    static_cast<int>(marked.size()) + 1, end, start);
        }
        marked.push_back({start, end - start + 1});
        from = end + 1;
        if (layout_type_ == REPORT_DESFORMAT_HTML) {
          FindTopLevelTables(file, window, tablesFrom, from, &tableDepth, nullptr);
          tablesFrom = from;
        }
      }
    }
    if (!marked.empty()) {
      StorePageIndex(marked, "InitGA2");
    } else if (layout_type_ == REPORT_DESFORMAT_HTMLCSS) {
      Trace(trace, traceSize, "[RB-Init]bf GetEachPageInfo");
      if (GetEachPageInfo(file, window) != 0) Raise(ReportError::kNoPositionedPages);
      Trace(trace, traceSize, "[RB-Init]af GetEachPageInfo");
    } else {
      Trace(trace, traceSize, "[RB-Init]bf GetEachPageInfo_HTML");
      if (GetEachPageInfo_HTML(file, window) != 0) {
        RaiseDetail(ReportError::kNoTablePages, "No table outside other tables, from byte %d on, holds visible text.",
                    layout_start_);
      }
      Trace(trace, traceSize, "[RB-Init]af GetEachPageInfo_HTML");
    }
    if (page_count_ <= 0) {
      Raise(layout_type_ == REPORT_DESFORMAT_HTMLCSS ? ReportError::kNoPositionedPages : ReportError::kNoTablePages);
    }
    // The TOP checks of marked pages count from the divs open at each page's start.
    if (containers_relative_) FindPagePlaces(file, window);
    if (!marked.empty()) {
      std::string uneven;
      if (layout_type_ == REPORT_DESFORMAT_HTMLCSS && !CheckTopValues(file, &uneven))
        RaiseDetail(ReportError::kNotReportServerFile, "%s", uneven.c_str());
      // Marked pages need their nested tables flattened as much as unmarked ones do; the tables up to
      // the last page were looked at while its bytes were at hand.
      if (layout_type_ == REPORT_DESFORMAT_HTML) FindTopLevelTables(file, window, tablesFrom, file_length_, &tableDepth, nullptr);
    }

    // The head: everything before page 1.
    const tagPageInfo first = page_index()[0];
    int head_length = first.start;
    const int64_t needed =
        (layout_type_ == REPORT_DESFORMAT_HTML
             ? static_cast<int64_t>(head_length)
             : static_cast<int64_t>(first.start) + first.length - 1) + 1000;
    if (needed > style_text_capacity_) {
      const int64_t capacity = (needed + kStyleTextStep - 1) / kStyleTextStep * kStyleTextStep;
      style_text_.Free();
      style_text_capacity_ = 0;
      if (!style_text_.Grow(static_cast<size_t>(capacity))) {
        RaiseSystemError("InitGA2", ENOMEM);
      }
      style_text_capacity_ = static_cast<int>(capacity);
    }
    style_text_.Zero();

    // The head may be larger than the window: it is read through the separate copy.
    if (head_length > 0) CopyToSeparateBuffer(file, window, 0, 0, &head_length);
    const char* head = copy_.chars();
    if (head_length == 0) copy_.chars()[0] = '\0';
    GetBaseHref(head, head_length);
    if (utf8_mark) {
      code_page_ = platform::kCodePageUtf8;
    } else if (codePage != nullptr && *codePage != 0) {
      code_page_ = static_cast<unsigned>(*codePage);
    } else {
      GetMetaCharset(head, head_length);
    }
    GetTextDirection(head, head_length);
    const bool local_report_base = base_from_report_ && !remote_base_;
    VetReportBase(location != nullptr && location[0] != '\0' ? location : source_path_);

    char* style = style_text_.chars();
    std::memcpy(style, head, static_cast<size_t>(head_length));
    style[head_length] = '\0';
    // Converted output must not point at the report server's local folders.
    if (local_report_base) CommentOutBaseHref(style, head_length);

    SetDefaultBaseDir(location != nullptr && location[0] != '\0' ? location : source_path_, false);

    if (layout_type_ == REPORT_DESFORMAT_HTMLCSS) {
      if (!InlineStyleSheets(style_text_.chars(), style_text_capacity_, styleSheetPath,
                             styleSheetPathSize)) {
        const int used = static_cast<int>(std::strlen(style_text_.chars()));
        GetStyleMapV2(style_text_.chars() + used, style_text_capacity_ - used, file, window);
      }
    }
    // The style operations may have grown the block: its size is the bound.
    const size_t style_size = style_text_.size();
    const size_t style_length = strnlen(style_text_.chars(), style_size);
    if (style_length >= style_size) {
      RaiseText("The style text of the report does not fit its buffer (%zu bytes)", style_size);
    }
    style_text_length_ = static_cast<int>(style_length);
    initialised_ = true;
  } catch (...) {
    ReleaseSourceFile(opened, nullptr);
    throw;
  }
  ReleaseSourceFile(opened, "InitOp2");
}

void CReportBook::StorePageIndex(const std::vector<tagPageInfo>& pages, const char* siteTag) {
  const int64_t bytes = static_cast<int64_t>(pages.size()) * static_cast<int64_t>(sizeof(tagPageInfo));
  if (static_cast<int64_t>(pages.size()) > kMaxFileLength || bytes > kMaxFileLength) {
    RaiseSystemError(siteTag, ENOMEM);
  }
  if (bytes > page_index_capacity_) {
    page_index_.Free();
    page_index_capacity_ = 0;
    if (!page_index_.Grow(static_cast<size_t>(bytes))) {
      RaiseSystemError(siteTag, ENOMEM);
    }
    page_index_capacity_ = static_cast<int>(bytes);
  }
  if (!pages.empty()) std::memcpy(page_index_.data(), pages.data(), static_cast<size_t>(bytes));
  page_count_ = static_cast<int>(pages.size());
}

void CReportBook::AddStyleBlock(int fileOffset) {
  if (style_block_count_ >= kMaxStyleBlocks)
    RaiseDetail(ReportError::kTooManyStyles, "The style block at byte %d is the %d-th; %d are read.", fileOffset,
                kMaxStyleBlocks + 1, kMaxStyleBlocks);
  style_block_positions_[static_cast<size_t>(style_block_count_++)] = fileOffset;
}

// --- Layout type ---------------------------------------------------------------------------------

void CReportBook::GetFormatType(platform::File* file, char* window) {
  window = UseWindow(window, "RTBGL1");
  static constexpr char kDivEnd[] = "</div>";
  static constexpr char kTable[] = "<table";
  layout_type_ = REPORT_DESFORMAT_UNKNOWN;
  int d = 0;
  int t = 0;
  int m = 0;
  // Whether the div tag at window offset `q` places its element absolutely: by its style, or by a
  // rule of the style elements before it for its name, class or id. A div that does not (a page
  // wrapper of a template, a title) does not make the report positioned.
  // The <style> elements before the point are gathered once, as the walk passes them, so that
  // deciding about many divs costs no more than reading their tags.
  std::string styles;
  int styles_to = 0;  // file offset up to which the style elements are gathered
  auto positioned_div = [&](int q) {
    const char* lt = window + q;
    const char* gt = FindChar(lt, '>', window + window_data_end_ - 1);
    if (gt == nullptr) return true;  // a tag beyond the look: taken as the report shows it, positioned
    if (StylePositionsAbsolutely(lt, gt)) return true;
    for (const char* p = window + std::max(styles_to - window_start_, 0); p < lt;) {
      const char* open = FindTextNoCase(p, lt - 1, "<style");
      if (open == nullptr) break;
      const char* close = FindTextNoCase(open, lt - 1, "</style");
      const char* end = close != nullptr ? close + 7 : lt;
      styles.append(open, end);
      if (close == nullptr) styles += "</style";
      p = end;
    }
    styles_to = std::max(styles_to, window_start_ + q);
    return !styles.empty() && StyleRulesPosition(styles.data(), styles.data() + styles.size(), lt, gt);
  };
  // The first div closed before the layout was decided that positions nothing: when the report turns
  // out positioned after all (or shows neither layout), it starts there and its direction counts, as
  // when any div decided the layout.
  int plain_start = -1;
  int plain_direction = 0;
  auto decide_positioned = [&](int start, int direction) {
    layout_type_ = REPORT_DESFORMAT_HTMLCSS;
    if (plain_start >= 0) {
      start = plain_start;
      direction = plain_direction;
    }
    if (direction != 0) text_direction_ = direction;
    if (layout_start_ == 0 && start >= 0) layout_start_ = start;
  };
  // An empty file has no byte to look at: it stays unrecognised (error 13 in Init).
  for (int pos = 0; pos < file_length_; ++pos) {
    int off = 0;
    ReadToBuffer(file, window, &off, pos);
    const char* limit = window + window_data_end_;
    const char c = window[off];
    const char f = Lower(c);
    if (t < 2) {
      if (d < 6) {
        if (f == kDivEnd[d]) {
          ++d;
        } else {
          if (d == 1 && layout_start_ == 0 && HasPrefixAt(window + off, limit, "span ")) {
            // A positioned report may begin with spans: the first one outside any div starts it.
            bool inside_div = false;
            for (int q = off - 2; q >= 0; --q) {
              if (window[q] == '<' && HasPrefixAt(window + q + 1, limit, "div ")) {
                inside_div = true;
                break;
              }
            }
            if (!inside_div) layout_start_ = pos - 1;
          }
          d = (d >= 2 && c == '<') ? 1 : 0;
        }
      }
      if (d == 6) {
        // The div that this "</div>" closes: its start tag tells the direction and the start.
        const int close_start = off - 5;
        int tag_end = close_start - 1;
        int direction = 0;
        int start = -1;
        bool positioned = true;
        for (int q = close_start - 1; q >= 0; --q) {
          if (window[q] == '>') tag_end = q;
          if (window[q] == '<' && HasPrefixAt(window + q + 1, limit, "div ")) {
            const char* found = window + q;
            while ((found = FindTextNoCase(found, window + tag_end, "right")) != nullptr) {
              const bool word_start = !IsAsciiLetter(found[-1]);
              const bool word_end = found + 5 >= limit || !IsAsciiLetter(found[5]);
              if (word_start && word_end) {
                direction = 2;
                break;
              }
              ++found;
            }
            start = window_start_ + q;
            positioned = positioned_div(q);
            break;
          }
        }
        if (positioned) {
          decide_positioned(start, direction);
          return;
        }
        if (plain_start < 0) {
          plain_start = start;
          plain_direction = direction;
        }
        d = 0;
      }
    }
    if (d < 2) {
      if (t < 6) {
        if (f == kTable[t]) {
          ++t;
        } else {
          t = c == '<' ? 1 : 0;
        }
      }
      if (t == 6) {
        const int table_start = off - 5;
        const char* first_div = FindTextNoCase(window, window + off, "<div");
        const char* div = first_div;
        while (div != nullptr && !positioned_div(static_cast<int>(div - window)))
          div = div + 4 <= window + off ? FindTextNoCase(div + 4, window + off, "<div") : nullptr;
        if (div == nullptr) {
          layout_type_ = REPORT_DESFORMAT_HTML;
          layout_start_ = window_start_ + table_start;
        } else {
          decide_positioned(window_start_ + static_cast<int>(first_div - window), 0);
        }
        return;
      }
    }
    if (!page_marks_) {
      if (m < kMarkLength) m = (c == kHeadMark[m]) ? m + 1 : 0;
      if (m == kMarkLength) page_marks_ = true;
    }
  }
  // Divs that position nothing and no table: read as the positioned layout, as always.
  if (plain_start >= 0) decide_positioned(plain_start, plain_direction);
}

// --- Page marks ----------------------------------------------------------------------------------

void CReportBook::FindPageMarks(platform::File* file, char* window, int from, int* start,
                                int* end) {
  *start = -1;
  *end = -1;
  try {
    window = UseWindow(window, "RTBGL1");
    if (from >= file_length_) return;
    int off = 0;
    ReadToBuffer(file, window, &off, from);
    int k = 0;     // bytes of the mark matched
    int kind = 0;  // 1 head, 2 foot, once byte 24 decided it
    int64_t pos = from;
    while (pos < file_length_) {
      ReadToBuffer(file, window, &off, static_cast<int>(pos));
      const char* limit = window + window_data_end_;
      const char c = window[off];

      if (layout_type_ == REPORT_DESFORMAT_HTMLCSS && c == '<' && off + 9 < window_data_end_ &&
          HasPrefixAt(window + off, limit, "<style>") && window[off + 7] == '#') {
        const char* hash = window + off + 7;
        const char* brace = FindChar(hash, '{', std::min(hash + 20, limit - 1));
        if (brace != nullptr && brace - hash <= 4) {
          const char* lt = FindChar(brace, '<', std::min(brace + 512, limit - 1));
          if (lt != nullptr && HasPrefixAt(lt, limit, "</style>")) AddStyleBlock(static_cast<int>(pos));
        }
      }

      if (k == 0) {
        // No mark under way: jump to where one can start. The jump never passes the part of the window
        // that is served, so the window moves where a byte-by-byte scan would move it. A positioned
        // report stops at every '<' (style blocks are recorded there); a table report only at the
        // marks' common beginning, which holds no other '<' than its first byte: a scan byte by byte
        // would meet nothing before it.
        const int served = std::min(window_data_end_, window_size_ - kWindowSlack);
        const char* next = nullptr;
        if (layout_type_ == REPORT_DESFORMAT_HTMLCSS) {
          if (c == '<') next = window + off;
          else if (off + 1 < served) next = FindChar(window + off + 1, '<', window + served - 1);
        } else {
          // A mark that starts in the served part may end past it.
          const int searched = std::min(window_data_end_, served + kMarkPrefixLength - 1);
          next = static_cast<const char*>(memmem(window + off, static_cast<size_t>(searched - off), kHeadMark,
                                                 kMarkPrefixLength));
          if (next != nullptr && next - window >= served) next = nullptr;
          if (next != nullptr) {
            // The common beginning is matched: go on with the byte after it.
            pos += next - window - off + kMarkPrefixLength;
            k = kMarkPrefixLength;
            continue;
          }
        }
        if (next != window + off) {
          pos += std::max<int64_t>(1, (next != nullptr ? next - window : served) - off);
          continue;
        }
      }
      if (k < kMarkPrefixLength) {
        if (c == kHeadMark[k]) {
          ++k;
        } else {
          k = c == kHeadMark[0] ? 1 : 0;
        }
      } else {
        const int i = k - kMarkPrefixLength;
        const bool head = kind != 2 && c == kHeadMark[k];
        const bool foot = kind != 1 && c == kFootMark[k];
        if (head || foot) {
          if (i == 0) kind = head ? 1 : 2;
          ++k;
        } else {
          // A near miss: the scan resumes k + 2 bytes after the mismatching byte.
          pos += k + 2;
          k = 0;
          kind = 0;
          continue;
        }
      }

      if (k == kMarkLength) {
        const int mark_last = static_cast<int>(pos);
        const int mark_first = mark_last - (kMarkLength - 1);
        if (kind == 1) {
          if (*start != -1) {
            RaiseText("Syntax error : Encounter PageHeadMark while expecting PageFootMark "
                      "(reference address: %d, %d)",
                      *start, mark_last);
          }
          if (layout_type_ == REPORT_DESFORMAT_HTML) {
            *start = mark_first;
          } else {
            ReadToBuffer(file, window, &off, mark_first);
            *start = PageStartBefore(window, off);
          }
        } else {
          if (*end != -1) {
            RaiseText("Syntax error : Encounter PageFootMark while expecting PageHeadMark "
                      "(reference address: %d, %d)",
                      *end, mark_last);
          }
          *end = layout_type_ == REPORT_DESFORMAT_HTML ? mark_last
                                                       : DivEndAfter(file, window, mark_last + 1);
        }
        k = 0;
        kind = 0;
        ReadToBuffer(file, window, &off, mark_last);
        if (*start != -1 && *end != -1) return;
      }
      ++pos;
    }
  } catch (const platform::FrameworkException& e) {
    RaiseExceptionError(e, "FNP");
  }
}

int CReportBook::PageStartBefore(const char* window, int markOffset) {
  const char* limit = window + window_data_end_;
  bool open_tag = false;  // a '>' was passed whose '<' is still ahead (further back)
  for (int q = markOffset - 1; q >= 0; --q) {
    const char c = window[q];
    if (c == '>') {
      if (open_tag) {
        RaiseText("Syntax Error : Encounter \">\" while expecting \"<\"  (address:%d)",
                  window_start_ + q);
      }
      open_tag = true;
    } else if (c == '<') {
      if (!open_tag) {
        RaiseText("Syntax Error : Cannot find \">\" mark follow \"<\" mark (address: %d)",
                  window_start_ + q);
      }
      open_tag = false;
      if (HasPrefixAt(window + q + 1, limit, "div ")) return window_start_ + q;
    }
  }
  // No enclosing div within the look-behind: the page starts at its mark.
  return window_start_ + markOffset;
}

int CReportBook::DivEndAfter(platform::File* file, char* window, int from) {
  static constexpr char kDivEnd[] = "</div>";
  int matched = 0;
  for (int pos = from; pos < file_length_; ++pos) {
    int off = 0;
    ReadToBuffer(file, window, &off, pos);
    const char f = Lower(window[off]);
    if (f == kDivEnd[matched]) {
      if (++matched == 6) return pos;
    } else {
      matched = f == '<' ? 1 : 0;
    }
  }
  return -1;
}

// --- Table pages without marks -------------------------------------------------------------------

void CReportBook::FindTopLevelTables(platform::File* file, char* window, std::vector<int32_t>* starts,
                                     std::vector<int32_t>* ends) {
  int depth = 0;
  FindTopLevelTables(file, window, 0, file_length_, &depth, starts, ends);
}

void CReportBook::FindTopLevelTables(platform::File* file, char* window, int from, int to, int* depthAtFrom,
                                     std::vector<int32_t>* starts, std::vector<int32_t>* ends) {
  window = UseWindow(window, "RTBGL1");
  // Nesting follows the table tags themselves, as a browser reads them: a table inside a cell (of a
  // td, a th, however long its tag) is never a page of its own.
  int& depth = *depthAtFrom;
  to = std::min(to, file_length_);
  for (int pos = std::max(from, 0); pos < to;) {
    int off = 0;
    ReadToBuffer(file, window, &off, pos);
    // Bytes served at this window position (the tags that begin there); a tag test may look further,
    // up to the data's end.
    const int served = static_cast<int>(
        std::min<int64_t>(std::min(window_data_end_, window_size_ - kWindowSlack), int64_t{to} - window_start_));
    const char* last = window + window_data_end_ - 1;
    for (int q = off; q < served;) {
      // Only "<ta" and "</ta" can begin a table tag; most '<' are passed over without a look.
      const char* lt = FindTagStart(window + q, last, 't');
      if (lt == nullptr || lt > window + served - 1) break;
      const char* name = lt + 1 <= last && lt[1] == '/' ? lt + 2 : lt + 1;
      if (name + 1 > last || (name[0] | 0x20) != 't' || (name[1] | 0x20) != 'a') {
        q = static_cast<int>(lt - window) + 1;
        continue;
      }
      if (IsTagNamed(lt, last, "table")) {
        if (depth == 0) {
          if (starts != nullptr) starts->push_back(window_start_ + static_cast<int>(lt - window));
          if (ends != nullptr) ends->push_back(-1);
        } else {
          nested_table_ = true;
        }
        ++depth;
      } else if (depth > 0 && IsTagNamed(lt, last, "table", true)) {
        --depth;
        if (depth == 0 && ends != nullptr && !ends->empty()) ends->back() = window_start_ + static_cast<int>(lt - window);
      }
      q = static_cast<int>(lt - window) + 1;
    }
    pos = window_start_ + served;
  }
}

int CReportBook::GetEachPageInfo_HTML(platform::File* file, char* window) {
  window = UseWindow(window, "RTBGL1");
  std::vector<int32_t> starts;
  std::vector<int32_t> ends;
  FindTopLevelTables(file, window, &starts, &ends);
  if (starts.empty()) return -1;

  std::vector<tagPageInfo> pages;
  std::vector<size_t> tables;  // the table of each page
  pages.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const int32_t next = i + 1 < starts.size() ? starts[i + 1] : file_length_;
    tagPageInfo page{starts[i], next - starts[i]};
    if (page.length < kShortPage) {
      int length = page.length;
      CopyToSeparateBuffer(file, window, page.start, 0, &length);
      if (CountVisibleChars(copy_.chars(), length) == 0) continue;
    }
    pages.push_back(page);
    tables.push_back(i);
  }
  if (pages.empty()) return -1;
  GroupTablePages(file, window, starts, ends, tables, &pages);
  StorePageIndex(pages, "GEPIGA1");
  return 0;
}

namespace {

// Whether the runs of tables between page breaks are the pages of a report: every run but the last
// as long as the first, and the last too when there are only two; some run holds more than one table.
bool RunsArePages(const std::vector<size_t>& runs) {
  if (runs.size() < 2) return false;
  bool several = false;
  for (size_t r = 0; r < runs.size(); ++r) {
    several = several || runs[r] > 1;
    if (r + 1 < runs.size() && runs[r] != runs[0]) return false;
  }
  return several && (runs.size() > 2 || runs.back() == runs[0]);
}

}  // namespace

std::string CReportBook::TableSignature(platform::File* file, char* window, int start) {
  constexpr int kProbe = 4096;
  int length = static_cast<int>(std::min<int64_t>(kProbe, int64_t{file_length_} - start));
  int off = 0;
  ReadToBuffer(file, window, &off, start);
  const char* text = window + off;
  if (window_data_end_ - off < length) {
    CopyToSeparateBuffer(file, window, start, 0, &length);
    text = copy_.chars();
  }
  // The cells of the first row: each one's width (or '?') and column span.
  std::string signature;
  const char* last = text + length - 1;
  const char* gt = FindChar(text, '>', last);
  const char* row = gt != nullptr ? FindNameNoCase(gt, last, "<tr") : nullptr;
  if (row == nullptr) return signature;
  const char* row_end = FindTextNoCase(row + 3, last, "</tr>");
  if (row_end == nullptr) row_end = FindNameNoCase(row + 3, last, "<tr");
  if (row_end == nullptr) row_end = last;
  for (const char* p = row + 3; p < row_end;) {
    const char* cell = FindTagStart(p, row_end, 't');
    if (cell == nullptr) break;
    const char* cell_end = FindChar(cell, '>', row_end);
    if (cell_end == nullptr) break;
    if (IsTagNamed(cell, cell_end, "td") || IsTagNamed(cell, cell_end, "th")) {
      const char* width = FindNameNoCase(cell, cell_end, "width=");
      const char* span = FindNameNoCase(cell, cell_end, "colspan=");
      signature += width != nullptr ? AttributeValue(width + 6, cell_end) : std::string("?");
      signature += 'x';
      signature += span != nullptr ? AttributeValue(span + 8, cell_end) : std::string("1");
      signature += ',';
    }
    p = cell_end + 1;
  }
  return signature;
}

bool CReportBook::BreaksPage(platform::File* file, char* window, int from, int to) {
  // The break may be written in the tag of the next table itself.
  for (int pos = std::max(from, 0); pos < to && pos < file_length_;) {
    int off = 0;
    ReadToBuffer(file, window, &off, pos);
    const int served = std::min(window_data_end_, window_size_ - kWindowSlack);
    const char* w = window + off;
    const char* stop = window + std::min<int64_t>(served, int64_t{to} - window_start_);
    const char* last = window + window_data_end_ - 1;
    for (const char* p = w; p < stop; ++p) {
      p = FindChar(p, '<', stop - 1);
      if (p == nullptr) break;
      const char* gt = FindChar(p, '>', last);
      if (gt == nullptr) break;
      if (IsTagNamed(p, gt, "hr")) return true;
      for (const char* name : {"page-break-before", "page-break-after"}) {
        const char* at = FindTextNoCase(p, gt, name);
        if (at == nullptr) continue;
        const char* v = at + std::strlen(name);
        while (v < gt && IsBlankOrTab(*v)) ++v;
        if (v >= gt || *v != ':') continue;
        ++v;
        while (v < gt && IsBlankOrTab(*v)) ++v;
        for (const char* value : {"always", "page", "left", "right"})
          if (HasPrefixAt(v, gt, value)) return true;
      }
      p = gt;
    }
    pos = window_start_ + static_cast<int>(stop - window);
  }
  return false;
}

void CReportBook::GroupTablePages(platform::File* file, char* window, const std::vector<int32_t>& starts,
                                  const std::vector<int32_t>& ends, const std::vector<size_t>& tables,
                                  std::vector<tagPageInfo>* pages) {
  const size_t n = pages->size();
  if (n < 2) return;
  // Page breaks: an <hr> or a page-break style between two tables, or in the tag of the second.
  std::vector<size_t> runs(1, 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    // Between the table's end tag and the next table's tag, that tag included (a table without its
    // end tag leaves no place between).
    const int32_t after = ends[tables[i]];
    const int32_t next = starts[tables[i + 1]];
    int tag_end = next;
    for (int pos = next; after >= 0 && pos < file_length_; ++pos) {
      int off = 0;
      ReadToBuffer(file, window, &off, pos);
      tag_end = pos;
      if (window[off] == '>' || pos - next > kWindowSlack) break;
    }
    if (after >= 0 && BreaksPage(file, window, after, tag_end + 1)) {
      runs.push_back(1);
    } else {
      ++runs.back();
    }
  }
  if (!RunsArePages(runs)) {
    // Without page breaks that say it: the run of tables that repeats, the tables of one place in
    // the run alike (their first rows have the same cells), tables within a run not all alike.
    runs.clear();
    std::vector<std::string> signatures;
    signatures.reserve(n);
    for (size_t i = 0; i < n; ++i) signatures.push_back(TableSignature(file, window, (*pages)[i].start));
    for (size_t k = 1; k <= n / 2 && runs.empty(); ++k) {
      bool repeats = true;
      for (size_t i = 0; i + k < n && repeats; ++i) repeats = signatures[i] == signatures[i + k];
      if (!repeats) continue;
      if (k == 1) return;  // every table alike: a table a page
      for (size_t done = 0; done < n; done += k) runs.push_back(std::min(k, n - done));
    }
    if (runs.empty()) return;
  }
  std::vector<tagPageInfo> grouped;
  size_t first = 0;
  for (size_t run : runs) {
    const tagPageInfo& last = (*pages)[first + run - 1];
    grouped.push_back({(*pages)[first].start, last.start + last.length - (*pages)[first].start});
    first += run;
  }
  pages->swap(grouped);
}

// --- Head of the report --------------------------------------------------------------------------

bool CReportBook::ContainsForm(const char* text, int length) {
  if (text == nullptr || length <= 0) return false;
  const char* last = text + length - 1;
  const char* form = FindTextNoCase(text, last, "<form ");
  if (form == nullptr) return false;
  const char* form_end = FindTextNoCase(form, last, "</form>");
  if (form_end == nullptr) return false;
  return form_end > form && FindTextNoCase(form, form_end, "<input ") != nullptr;
}

void CReportBook::GetBaseHref(const char* head, int length) {
  ForEachTag(head, length, [&](const char* tag, const char* tagEnd) {
    if (!TagNamed(tag, tagEnd, "base")) return false;
    const char* href = FindNameNoCase(tag, tagEnd, "href=");
    if (href == nullptr) return false;
    const std::string value = AttributeValue(href + 5, tagEnd);
    const std::string folder = FolderOf(value);
    // A value that does not fit the base, or names no folder, is no base.
    if (value.size() >= 3 && !folder.empty() && folder.size() < sizeof base_) {
      std::snprintf(base_, sizeof base_, "%s", folder.c_str());
      base_set_ = true;
      base_from_report_ = true;
      remote_base_ = IsRemote(base_);
    }
    return true;
  });
}

void CReportBook::GetMetaCharset(const char* head, int length) {
  ForEachTag(head, length, [&](const char* tag, const char* tagEnd) {
    if (!TagNamed(tag, tagEnd, "meta")) return false;
    // Either form names the label after "charset=": inside content (http-equiv) or as an attribute
    // of its own (<meta charset="utf-8">). The first tag that names one ends the search.
    const char* charset = nullptr;
    if (const char* content = FindNameNoCase(tag, tagEnd, "content=")) {
      const char* p = content + 8;
      while (p < tagEnd && IsBlank(*p)) ++p;
      if (p < tagEnd && (*p == '"' || *p == '\'')) ++p;
      charset = FindNameNoCase(p, tagEnd, "charset=");
    }
    if (charset == nullptr) charset = FindNameNoCase(tag, tagEnd, "charset=");
    if (charset == nullptr) return false;
    const char* v = charset + 8;
    while (v < tagEnd && IsBlank(*v)) ++v;
    if (v < tagEnd && (*v == '"' || *v == '\'')) ++v;
    const char* e = v;
    while (e < tagEnd && !IsBlank(*e) && *e != '"' && *e != '\'' && *e != '>' && *e != '/' && *e != ';') ++e;
    if (e - v <= 30) {
      const std::string label(v, e);
      const int code_page = GetCodePageFromCharset(label.c_str());
      code_page_ = code_page > 0 ? static_cast<unsigned>(code_page) : 0;
    }
    return true;
  });
}

void CReportBook::GetTextDirection(const char* head, int length) {
  ForEachTag(head, length, [&](const char* tag, const char* tagEnd) {
    if (!TagNamed(tag, tagEnd, "body") && !TagNamed(tag, tagEnd, "html")) return false;
    const char* dir = FindNameNoCase(tag, tagEnd, "dir=");
    if (dir == nullptr) return false;
    const char* v = dir + 4;
    while (v < tagEnd && IsBlank(*v)) ++v;
    if (v < tagEnd && (*v == '"' || *v == '\'')) ++v;
    if (tagEnd - v < 3) return false;
    // dir=rtl> ends at the tag's end: that counts as much as a blank or a quote.
    const char after = v[3];
    if (!IsBlank(after) && after != '"' && after != '\'' && after != '>') return false;
    if (HasPrefixAt(v, tagEnd, "ltr")) {
      text_direction_ = 1;
      return true;
    }
    if (HasPrefixAt(v, tagEnd, "rtl")) {
      text_direction_ = 2;
      return true;
    }
    return false;
  });
}

void CReportBook::CommentOutBaseHref(char* text, int length) {
  ForEachTag(text, length, [&](const char* tag, const char* tagEnd) {
    if (!TagNamed(tag, tagEnd, "base")) return false;
    if (FindNameNoCase(tag, tagEnd, "href=") == nullptr) return false;
    char* open = const_cast<char*>(tag);
    char* close = const_cast<char*>(tagEnd);
    if (close - open < 6) return true;  // too short to hold "<!--" and "--"
    std::memcpy(open, "<!--", 4);
    close[-2] = '-';
    close[-1] = '-';
    return true;
  });
}

// --- Base folder ---------------------------------------------------------------------------------

void CReportBook::CutToFolder(const char* location) {
  // The whole location is cut to its folder: cutting it to the base's size first would make a longer
  // URL's base some other folder.
  std::string folder = FolderOf(location);
  if (folder.size() >= sizeof base_) folder.clear();
  std::snprintf(base_, sizeof base_, "%s", folder.c_str());
  base_set_ = !folder.empty();
}

bool CReportBook::SetDefaultBaseDir(const char* location, bool force) {
  if (location == nullptr || (!force && base_set_)) return true;
  CutToFolder(location);
  base_from_report_ = false;
  remote_base_ = IsRemote(base_);
  return true;
}

bool CReportBook::SetBaseDir(const char* location) {
  if (location == nullptr || base_from_report_) return true;
  CutToFolder(location);
  // The remote flag follows the base, so that resources are fetched the way the base names them.
  remote_base_ = IsRemote(base_);
  return true;
}

void CReportBook::VetReportBase(const char* location) {
  if (!base_from_report_) return;
  bool allowed = false;
  if (remote_base_) {
    allowed = IsAllowedRemoteUrl(base_);
  } else {
    // A local base must name the report's own folder or one below it.
    std::string base = base_;
    std::replace(base.begin(), base.end(), '\\', '/');
    const std::string own = FolderOf(source_path_);
    allowed = !own.empty() && platform::IsPathInsideFolder(own, base);
    if (!allowed && location != nullptr && !IsRemote(location)) {
      const std::string from = FolderOf(location);
      allowed = !from.empty() && platform::IsPathInsideFolder(from, base);
    }
    if (allowed) std::snprintf(base_, sizeof base_, "%s", base.c_str());
  }
  if (!allowed) {
    base_[0] = '\0';
    base_set_ = false;
    base_from_report_ = false;
    remote_base_ = false;
  }
}
