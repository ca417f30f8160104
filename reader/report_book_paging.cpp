// Paging of positioned-layout reports (element scan, page heuristics, TOP checks) and the
// extraction of single pages for the preview (TOP shifting, empty trailing divs).
//
// Offsets are file offsets (32-bit, the reader refuses files that do not fit). Page ends inside
// this file are exclusive: a page [start, end) has the length end - start; an element's end is the
// offset of the '>' of its "</div>", so the exclusive end after it is end + 1.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reader/container_stack.h"
#include "reader/report_book.h"
#include "common/text_scan.h"

namespace {

// Most element records one scan keeps (4,096 blocks of 4,096); a report with more positioned divs
// is beyond what the reader can page.
constexpr size_t kMaxtagElementRecords = size_t{4096} * 4096;

// Visible-text windows of the paging rules look at most this far.
constexpr int kVisibleWindow = 1000;

bool IsNumberByte(char c) { return (c >= '0' && c <= '9') || c == ',' || c == '-' || c == '.'; }

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

// |a - 2b + c|: how far three TOP values are from an even step.
int64_t SecondDifference(int a, int b, int c) {
  return Abs64(int64_t{a} - 2 * int64_t{b} + int64_t{c});
}

// The leading decimal integer of a TOP text ("-12", "700.5" -> 700, "1,234" -> 1), saturated to
// the 32-bit range.
int ReadDecimal(const char* p, const char* end) {
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) {
      value = INT32_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

// The number text of a TOP declaration value [p, end): blanks trimmed, then a trailing "pt" (any
// case) removed, or a following word "pt" skipped.
void TrimTopText(const char** p, const char** end) {
  const char* b = *p;
  const char* e = *end;
  while (b < e && IsBlank(*b)) ++b;
  while (e > b && IsBlank(e[-1])) --e;
  if (e - b >= 2 && (e[-2] | 0x20) == 'p' && (e[-1] | 0x20) == 't') {
    e -= 2;
    while (e > b && IsBlank(e[-1])) --e;
  }
  *p = b;
  *end = e;
}

bool StartsNoCase(const char* p, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (end - p < static_cast<ptrdiff_t>(n)) return false;
  return EqualNoCase(p, static_cast<int>(n), prefix, static_cast<int>(n));
}

bool EqualsNoCase(const char* p, const char* end, const char* word) {
  const size_t n = std::strlen(word);
  return end - p == static_cast<ptrdiff_t>(n) && EqualNoCase(p, static_cast<int>(n), word, static_cast<int>(n));
}

// The tag at `p` (a '<') names `name` ("<div", "<span"): the name is followed by a blank or the
// tag's '>' at `gt`.
bool TagNameIs(const char* p, const char* gt, const char* name) {
  const size_t n = std::strlen(name);
  if (gt - p < static_cast<ptrdiff_t>(n)) return false;
  if (!EqualNoCase(p, static_cast<int>(n), name, static_cast<int>(n))) return false;
  return p + n == gt || IsBlank(p[n]);
}

const char* FindByte(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return static_cast<const char*>(hit);
}

// A "<style>#name {" block of a positioned report at `p`, with its "</style>" the first tag within
// 512 bytes after the brace; all inside [p, end).
bool IsPositionedStyleBlock(const char* p, const char* end) {
  if (end - p < 10 || !StartsNoCase(p, end, "<style>") || p[7] != '#') return false;
  const char* q = p + 8;
  int name = 0;
  while (q < end && !IsBlank(*q) && *q != '{' && name <= 4) ++q, ++name;
  if (name > 4 || q >= end) return false;
  const char* brace = FindByte(p + 8, std::min(end, p + 8 + 20), '{');
  if (brace == nullptr) return false;
  const char* lt = FindByte(brace + 1, std::min(end, brace + 1 + 512), '<');
  return lt != nullptr && StartsNoCase(lt, end, "</style>");
}

// Pages in file order, each non-empty and inside the file. The heuristics build nothing else from
// sound records; a report that makes them produce anything else is not paged.
bool PagesAreSound(const std::vector<tagPageInfo>& pages, int file_length) {
  int64_t previous_end = 0;
  for (const tagPageInfo& page : pages) {
    if (page.start < previous_end || page.length <= 0 || int64_t{page.start} + page.length > file_length) return false;
    previous_end = int64_t{page.start} + page.length;
  }
  return !pages.empty();
}

// Whether the tag [lt, gt] (gt its '>') positions its element absolutely, with the TOP and LEFT
// (else RIGHT) of its style (0 when it has none or one that is no number). Lenient: other attributes
// and declarations, and a style without quotes, are passed over.
bool PositionedTag(const char* lt, const char* gt, int* top, int* left = nullptr) {
  *top = 0;
  int side = 0;
  bool has_left = false;
  const char* style = FindNameNoCase(lt + 1, gt, "style");
  if (style == nullptr) return false;
  const char* p = style + 5;
  while (p < gt && IsBlank(*p)) ++p;
  if (p >= gt || *p != '=') return false;
  ++p;
  while (p < gt && IsBlank(*p)) ++p;
  if (p >= gt || (*p != '"' && *p != '\'')) return false;
  const char* close = FindByte(p + 1, gt, *p);
  if (close == nullptr) return false;
  bool positioned = false;
  for (const char* d = p + 1; d < close;) {
    const char* semi = FindByte(d, close, ';');
    const char* end = semi != nullptr ? semi : close;
    const char* colon = FindByte(d, end, ':');
    if (colon != nullptr) {
      const char* name = d;
      const char* name_end = colon;
      while (name < name_end && IsBlank(*name)) ++name;
      while (name_end > name && IsBlank(name_end[-1])) --name_end;
      const char* value = colon + 1;
      const char* value_end = end;
      TrimTopText(&value, &value_end);
      const bool number = value < value_end && IsNumberChars(value, static_cast<int>(value_end - value));
      if (EqualsNoCase(name, name_end, "position")) {
        positioned = EqualsNoCase(value, value_end, "absolute");
      } else if (EqualsNoCase(name, name_end, "top")) {
        if (number) *top = ReadDecimal(value, value_end);
      } else if (EqualsNoCase(name, name_end, "left")) {
        side = number ? ReadDecimal(value, value_end) : 0;
        has_left = true;
      } else if (EqualsNoCase(name, name_end, "right") && !has_left) {
        side = number ? ReadDecimal(value, value_end) : 0;
      }
    }
    d = end + 1;
  }
  if (left != nullptr) *left = side;
  return positioned;
}

int SumOf(int a, int b) { return static_cast<int>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX)); }

// Follows the div tag [lt, gt] (gt its '>'): an open tag enters a div, positioned by its style or
// not; a closing tag leaves one. Other tags change nothing.
void FollowTag(ContainerStack* containers, const char* lt, const char* gt) {
  if (IsTagNamed(lt, gt, "div")) {
    int top = 0, left = 0;
    const bool positioned = PositionedTag(lt, gt, &top, &left);
    containers->Open(positioned, SumOf(containers->Top(), top), SumOf(containers->Left(), left));
  } else if (IsTagNamed(lt, gt, "div", true)) {
    containers->Close();
  }
}

// Follows the div tags of [p, end). Tags that do not end inside the range are not looked at.
void FollowTags(ContainerStack* containers, const char* p, const char* end) {
  while (p < end) {
    const char* lt = FindByte(p, end, '<');
    if (lt == nullptr) return;
    const char* gt = FindByte(lt, end, '>');
    if (gt == nullptr) return;
    FollowTag(containers, lt, gt);
    p = gt + 1;
  }
}

}  // namespace

bool CReportBook::StylePositionsAbsolutely(const char* lt, const char* gt) {
  int top = 0;
  return lt != nullptr && gt != nullptr && gt > lt && PositionedTag(lt, gt, &top);
}

// ---------------------------------------------------------------------------------------------
// Placement of elements inside positioned containers

int CReportBook::NextTag(platform::File* file, char* window, int pos, const char** lt, const char** gt) {
  while (pos < file_length_) {
    int off = 0;
    ReadToBuffer(file, window, &off, pos);
    const char* w = window_.chars();
    const int served = std::min(window_data_end_, window_size_ - kWindowSlack);
    const char* found = FindByte(w + off, w + served, '<');
    if (found == nullptr) {
      pos += served - off;
      continue;
    }
    pos += static_cast<int>(found - (w + off));
    // A served byte has at least kWindowSlack bytes of the window after it: longer tags are passed
    // over.
    const char* close = FindByte(found, w + window_data_end_, '>');
    if (close != nullptr) {
      *lt = found;
      *gt = close;
      return pos;
    }
    ++pos;
  }
  return file_length_;
}

void CReportBook::DecideContainerPlacement(platform::File* file, char* window) {
  containers_relative_ = false;
  window = UseWindow(window, "RTBGL1");
  // Positioned divs around the point, with their own TOP (not summed: the decision compares an
  // element with the div that holds it).
  struct Open {
    int depth, top;
  };
  std::vector<Open> open;
  int depth = 0;
  const char* lt = nullptr;
  const char* gt = nullptr;
  for (int pos = NextTag(file, window, 0, &lt, &gt); pos < file_length_;
       pos = NextTag(file, window, pos + static_cast<int>(gt - lt) + 1, &lt, &gt)) {
    const bool div = IsTagNamed(lt, gt, "div");
    if (div || IsTagNamed(lt, gt, "span")) {
      int top = 0;
      const bool positioned = PositionedTag(lt, gt, &top);
      if (positioned && !open.empty() && open.back().top > 0) {
        containers_relative_ = top < open.back().top;
        return;
      }
      if (div) {
        ++depth;
        if (positioned && open.size() < ContainerStack::kMaxPlaced) open.push_back({depth, top});
      }
    } else if (IsTagNamed(lt, gt, "div", true) && depth > 0) {
      if (!open.empty() && open.back().depth == depth) open.pop_back();
      --depth;
    }
  }
}

void CReportBook::FindPagePlaces(platform::File* file, char* window) {
  page_open_divs_.clear();
  page_place_index_.clear();
  page_places_.clear();
  if (!containers_relative_ || page_count_ <= 0) return;
  window = UseWindow(window, "RTBGL1");
  const tagPageInfo* pages = page_index();
  ContainerStack containers;
  int page = 0;
  auto reach = [&](int pos) {
    // Pages are in file order (PagesAreSound): every page starting before `pos` starts inside the
    // divs open now.
    for (; page < page_count_ && pages[page].start <= pos; ++page) {
      page_open_divs_.push_back(containers.depth());
      page_place_index_.push_back(static_cast<int32_t>(page_places_.size()));
      page_places_.insert(page_places_.end(), containers.placed().begin(), containers.placed().end());
    }
  };
  try {
    const char* lt = nullptr;
    const char* gt = nullptr;
    for (int pos = NextTag(file, window, 0, &lt, &gt); pos < file_length_ && page < page_count_;
         pos = NextTag(file, window, pos + static_cast<int>(gt - lt) + 1, &lt, &gt)) {
      reach(pos);
      FollowTag(&containers, lt, gt);
    }
    reach(INT32_MAX);
    page_place_index_.push_back(static_cast<int32_t>(page_places_.size()));
  } catch (const std::bad_alloc&) {
    RaiseSystemError("FPPGA1", ENOMEM);
  }
}

int CReportBook::PagePlaces(int page, const tagContainerPlace** places, int* count) const {
  *places = nullptr;
  *count = 0;
  if (page < 1 || static_cast<size_t>(page) > page_open_divs_.size()) return 0;
  const int32_t first = page_place_index_[static_cast<size_t>(page - 1)];
  *places = page_places_.data() + first;
  *count = page_place_index_[static_cast<size_t>(page)] - first;
  return page_open_divs_[static_cast<size_t>(page - 1)];
}

// ---------------------------------------------------------------------------------------------
// Element reader (lenient)

int CReportBook::GetDivSpanPosition(char* text, int* start, int* end, int* top, int file_offset,
                                    bool* refused_top, bool lenient) {
  *start = -1;
  *end = -1;
  *top = -1;
  char* const copy = copy_.chars();
  if (copy == nullptr || copy_length_ <= 0 || text < copy || text >= copy + copy_length_) return -1;
  char* const stop = copy + copy_length_;  // one past the copy's last byte
  if (file_offset < 0) file_offset = copy_offset_ + static_cast<int>(text - copy);

  char* gt = const_cast<char*>(FindByte(text, stop, '>'));
  if (gt == nullptr || !TagNameIs(text, gt, "<div")) return -1;

  // A last attribute " id=..." marks a container the report server does not position; a bare
  // <div> has no attributes at all.
  if (gt[-1] != '"') {
    char* blank = nullptr;
    for (char* p = gt - 1; p > text; --p) {
      if (IsBlank(*p)) {
        blank = p;
        break;
      }
    }
    if (blank == nullptr) return -1;
    if (StartsNoCase(blank, gt, " id=")) return -1;
  }
  for (char* p = text; p < gt; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }

  bool has_position = false, has_top = false, has_side = false;
  const char* top_text = nullptr;
  const char* top_end = nullptr;
  const char* p = text + 4;
  while (p < gt) {
    while (p < gt && IsBlank(*p)) ++p;
    if (p >= gt) break;
    const char* name = p;
    while (p < gt && !IsBlank(*p) && *p != '=') ++p;
    const char* name_end = p;
    const bool is_style = EqualsNoCase(name, name_end, "style");
    while (p < gt && IsBlank(*p)) ++p;
    if (p >= gt || *p != '=') {
      if (is_style) return -1;
      continue;
    }
    ++p;
    while (p < gt && IsBlank(*p)) ++p;
    const char* value = p;
    const char* value_end;
    if (p < gt && (*p == '"' || *p == '\'')) {
      const char* close = FindByte(p + 1, gt, *p);
      if (close == nullptr) return -1;
      value = p + 1;
      value_end = close;
      p = close + 1;
    } else {
      if (is_style) return -1;
      while (p < gt && !IsBlank(*p)) ++p;
      value_end = p;
    }
    if (!is_style) continue;

    // Declarations: position:absolute, top, and one of left or right, each at most once.
    const char* d = value;
    while (d < value_end) {
      const char* semi = FindByte(d, value_end, ';');
      const char* decl_end = semi != nullptr ? semi : value_end;
      const char* b = d;
      while (b < decl_end && IsBlank(*b)) ++b;
      d = semi != nullptr ? semi + 1 : value_end;
      if (b == decl_end) continue;
      const char* colon = FindByte(b, decl_end, ':');
      if (colon == nullptr) return -1;
      const char* key_end = colon;
      while (key_end > b && IsBlank(key_end[-1])) --key_end;
      const char* v = colon + 1;
      const char* v_end = decl_end;
      while (v < v_end && IsBlank(*v)) ++v;
      while (v_end > v && IsBlank(v_end[-1])) --v_end;
      if (EqualsNoCase(b, key_end, "position")) {
        if (has_position || !EqualsNoCase(v, v_end, "absolute")) return -1;
        has_position = true;
      } else if (EqualsNoCase(b, key_end, "top")) {
        if (has_top) return -1;
        has_top = true;
        top_text = v;
        top_end = v_end;
      } else if (EqualsNoCase(b, key_end, "left") || EqualsNoCase(b, key_end, "right")) {
        if (has_side) return -1;
        has_side = true;
      } else if (!lenient) {
        return -1;
      } else if (StartsNoCase(b, key_end, "border") || StartsNoCase(b, key_end, "background")) {
        return -1;  // a drawn box, no element
      }
    }
  }
  if (!has_position) return -1;
  if (has_top) {
    TrimTopText(&top_text, &top_end);
    if (top_text == top_end || !IsNumberChars(top_text, static_cast<int>(top_end - top_text))) {
      if (refused_top != nullptr) *refused_top = true;
      return -1;
    }
    *top = ReadDecimal(top_text, top_end);
  }

  // The element ends at its first "</div>"; a <span inside it makes it a container, no element.
  for (char* q = gt + 1; q < stop; ++q) {
    if (*q != '<') continue;
    const char* close = FindByte(q, stop, '>');
    if (close == nullptr) return -1;
    if (StartsNoCase(q, stop, "</div>")) {
      *end = file_offset + static_cast<int>(close - text);
      break;
    }
    if (StartsNoCase(q, stop, "<span ")) return -1;
    q = const_cast<char*>(close);
  }
  *start = file_offset;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Paging of unmarked positioned reports

namespace {

// Exclusive end of a record's bytes (or its start when its end is unknown).
int AfterRecord(const tagElementRecord& r) { return r.end >= 0 ? r.end + 1 : r.start; }

// What the positioned element whose tag is [lt, gt] holds, looking no further than `limit`: text (a
// visible byte outside tags, or an image), nothing (blanks, comments and non-breaking spaces up to its
// end tag, and a style that draws no border or background), or something else (positioned elements,
// or an end beyond the look).
int32_t PlacedContent(const char* lt, const char* gt, const char* limit, bool div) {
  const char* close = div ? "</div" : "</span";
  bool text = false;
  for (const char* q = gt + 1; q < limit;) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '<') {
      if (StartsNoCase(q, limit, close)) {
        if (text) return tagPlacedElement::kText;
        const bool drawn = FindTextNoCase(lt, gt, "border") != nullptr || FindTextNoCase(lt, gt, "background") != nullptr;
        return drawn ? tagPlacedElement::kOther : tagPlacedElement::kEmpty;
      }
      if (StartsNoCase(q, limit, "<!--")) {
        const char* end = q + 4 < limit ? FindText(q + 4, limit - 1, "-->") : nullptr;
        if (end == nullptr) return tagPlacedElement::kOther;
        q = end + 3;
        continue;
      }
      const char* tag_end = FindByte(q, limit, '>');
      if (tag_end == nullptr) return tagPlacedElement::kOther;
      int inner_top = 0;
      if ((IsTagNamed(q, tag_end, "div") || IsTagNamed(q, tag_end, "span")) && PositionedTag(q, tag_end, &inner_top))
        return tagPlacedElement::kOther;
      if (IsTagNamed(q, tag_end, "img")) text = true;
      q = tag_end + 1;
    } else if (c == '&' && StartsNoCase(q, limit, "&nbsp")) {
      q += 5;
      if (q < limit && *q == ';') ++q;
    } else {
      if (c > ' ' && c != 0x7F) text = true;
      ++q;
    }
  }
  return tagPlacedElement::kOther;
}

// The value of the first TOP declaration of the tag that begins `text` (the tag ends before `limit`),
// blanks trimmed; empty when there is none.
std::string TopText(const char* text, const char* limit) {
  const char* gt = FindByte(text, limit, '>');
  if (gt == nullptr) return std::string();
  for (const char* at = FindTextNoCase(text, gt, "top"); at != nullptr;
       at = at + 3 < gt ? FindTextNoCase(at + 3, gt, "top") : nullptr) {
    const char* p = at + 3;
    while (p < gt && IsBlank(*p)) ++p;
    if (p >= gt || *p != ':' || (at > text && (std::isalpha(static_cast<unsigned char>(at[-1])) || at[-1] == '-'))) continue;
    const char* value = p + 1;
    const char* end = value;
    while (end < gt && *end != ';' && *end != '"' && *end != '\'') ++end;
    TrimTopText(&value, &end);
    return std::string(value, end);
  }
  return std::string();
}

// Whether the TOPs of the elements with text go forward from page to page: none of a page lies above
// an element of a page before it. Elements outside every page are not looked at.
bool TopsGoForward(const std::vector<tagPageInfo>& pages, const std::vector<tagPlacedElement>& placed) {
  int64_t lowest_before = INT64_MIN;  // the largest TOP of the pages before
  int64_t lowest_here = INT64_MIN;
  size_t page = 0;
  for (const tagPlacedElement& e : placed) {
    if (e.content != tagPlacedElement::kText) continue;
    while (page < pages.size() && e.start >= int64_t{pages[page].start} + pages[page].length) {
      lowest_before = std::max(lowest_before, lowest_here);
      lowest_here = INT64_MIN;
      ++page;
    }
    if (page >= pages.size()) break;
    if (e.start < pages[page].start) continue;
    if (e.top < lowest_before) return false;
    lowest_here = std::max<int64_t>(lowest_here, e.top);
  }
  return true;
}

// Pages from the empty page marks of a report: elements that hold nothing, whose TOPs step evenly
// downwards, every page holding an element with text and every element with text lying on the page of
// the mark before it (the first page's elements on the first mark's page). A last mark with no text
// after it closes the report and belongs to no page. Empty when the report has no such marks (fewer
// than two pages).
std::vector<tagPageInfo> PagesFromMarks(const std::vector<tagPlacedElement>& placed, int first_start, int file_length) {
  std::vector<const tagPlacedElement*> marks;
  for (const tagPlacedElement& e : placed)
    if (e.content == tagPlacedElement::kEmpty) marks.push_back(&e);
  std::vector<tagPageInfo> pages;
  if (marks.size() < 2 || int64_t{marks[1]->top} - marks[0]->top <= 0) return pages;
  for (size_t k = 2; k < marks.size(); ++k)
    if (SecondDifference(marks[k - 2]->top, marks[k - 1]->top, marks[k]->top) > 1) return pages;
  std::vector<int> texts(marks.size(), 0);
  size_t page = 0;
  for (const tagPlacedElement& e : placed) {
    if (e.content != tagPlacedElement::kText) continue;
    while (page + 1 < marks.size() && e.start > marks[page + 1]->start) ++page;
    if (e.top < marks[page]->top || (page + 1 < marks.size() && e.top >= marks[page + 1]->top)) return pages;
    ++texts[page];
  }
  int end = file_length;
  size_t count = marks.size();
  if (texts[count - 1] == 0) end = marks[--count]->start;
  if (count < 2) return pages;
  for (size_t k = 0; k < count; ++k) {
    if (texts[k] == 0) {
      pages.clear();
      return pages;
    }
    const int start = k == 0 ? std::min(first_start, marks[0]->start) : marks[k]->start;
    pages.push_back({start, (k + 1 < count ? marks[k + 1]->start : end) - start});
  }
  return pages;
}

}  // namespace

int CReportBook::PageByElements(platform::File* file, char* window, std::vector<tagPlacedElement>* placed,
                                int* refusedAt, std::string* refusedTop) {
  // Walks the file range [from, to) byte by byte until `found` takes a byte; whether one was taken.
  // The range is read through the window, never copied: the tail of a report may be as large as the
  // report.
  auto Walk = [&](int from, int to, auto&& found) {
    int pos = std::max(from, 0);
    const int stop = std::min(to, file_length_);
    while (pos < stop) {
      int off = 0;
      ReadToBuffer(file, window, &off, pos);
      const unsigned char* w = reinterpret_cast<const unsigned char*>(window_.chars()) + off;
      const int n = std::min(window_data_end_ - off, stop - pos);
      for (int i = 0; i < n; ++i)
        if (found(w[i], pos + i)) return true;
      pos += n;
    }
    return false;
  };
  // Whether the file range [from, to) holds a visible byte (0x21..0x7F outside tags). The bytes
  // before it are checked for tag errors as CountVisibleChars checks them (11, 12).
  auto HasVisibleText = [&](int from, int to) {
    bool in_tag = false;
    return Walk(from, to, [&](unsigned char c, int at) {
      if (in_tag) {
        if (c == '<') RaiseDetail(ReportError::kUnexpectedTagStart, "Found '<' at byte %d of the report.", at);
        if (c == '>') in_tag = false;
        return false;
      }
      if (c == '<') {
        in_tag = true;
        return false;
      }
      if (c == '>') RaiseDetail(ReportError::kUnexpectedTagEnd, "Found '>' at byte %d of the report.", at);
      return c >= 0x21 && c <= 0x7F;
    });
  };
  // Whether a record holds text: a byte outside its tags that is no blank or control character (the
  // bytes of a text in any code page count). A record without its end reaches to the end of the file.
  // Only an empty record may end a page and be left out of every page.
  auto HoldsText = [&](const tagElementRecord& r) {
    bool in_tag = false;
    return Walk(r.start, r.end >= 0 ? r.end + 1 : file_length_, [&](unsigned char c, int) {
      if (c == '<' || c == '>') {
        in_tag = c == '<';
        return false;
      }
      return !in_tag && c > 0x20 && c != 0x7F;
    });
  };
  std::vector<tagElementRecord> records;
  bool refused_top = false;
  // Divs whose style says more than their place (a width, a font): the elements to page by when the
  // report has no other.
  std::vector<tagElementRecord> lenient_records;
  bool lenient_refused_top = false;
  int lenient_refused_at = -1;
  // With relative placement, the positioned divs around the scan: a record's TOP counts from theirs.
  ContainerStack containers;
  placed->clear();
  *refusedAt = -1;
  std::string lenient_refused_text;
  auto place = [&](const char* lt, const char* limit, bool div, int start) {
    int element_top = 0;
    const char* gt = FindByte(lt, limit, '>');
    if (gt == nullptr || !PositionedTag(lt, gt, &element_top)) return;
    if (placed->size() >= kMaxtagElementRecords) Raise(ReportError::kBeyondAbility);
    if (containers_relative_) element_top = SumOf(element_top, containers.Top());
    placed->push_back({start, element_top, PlacedContent(lt, gt, limit, div)});
  };

  // 1. Scan: style blocks and positioned div elements.
  int pos = 0;
  while (pos < file_length_) {
    int off = 0;
    ReadToBuffer(file, window, &off, pos);
    const char* w = window_.chars() + off;
    const char* data_end = window_.chars() + window_data_end_;
    if (*w == '<') {
      if (IsPositionedStyleBlock(w, data_end)) {
        AddStyleBlock(pos);
      } else if (StartsNoCase(w, data_end, "<span ")) {
        // A served byte has at least kWindowSlack bytes of the window after it.
        place(w, std::min(data_end, w + kWindowSlack), false, pos);
      } else if (StartsNoCase(w, data_end, "<div ")) {
        int length = 1024;
        CopyToSeparateBuffer(file, window, pos, 0, &length);
        place(copy_.chars(), copy_.chars() + length, true, pos);
        tagElementRecord r{};
        bool strict = GetDivSpanPosition(copy_.chars(), &r.start, &r.end, &r.top, pos, &refused_top) == 0 &&
                      r.start >= 0;
        if (!strict) {
          bool refused = false;
          if (GetDivSpanPosition(copy_.chars(), &r.start, &r.end, &r.top, pos, &refused, true) == 0 && r.start >= 0) {
            if (lenient_records.size() >= kMaxtagElementRecords) Raise(ReportError::kBeyondAbility);
            if (containers_relative_ && r.top != -1) r.top = SumOf(r.top, containers.Top());
            lenient_records.push_back(r);
          }
          if (refused && lenient_refused_at < 0) {
            lenient_refused_at = pos;
            lenient_refused_text = TopText(copy_.chars(), copy_.chars() + length);
          }
          lenient_refused_top = lenient_refused_top || refused;
          r = tagElementRecord{};
        }
        if (refused_top && *refusedAt < 0) {
          *refusedAt = pos;
          *refusedTop = TopText(copy_.chars(), copy_.chars() + length);
        }
        if (strict) {
          if (records.size() >= kMaxtagElementRecords) Raise(ReportError::kBeyondAbility);
          if (containers_relative_ && r.top != -1)
            r.top = SumOf(r.top, containers.Top());
          records.push_back(r);
          if (r.end >= 0) {
            // The div tags passed over with the element still open and close divs around the scan, and
            // the positioned elements inside it are placed.
            const char* inside = copy_.chars();
            const char* inside_end = copy_.chars() + (r.end - pos) + 1;
            for (const char* lt = FindByte(inside, inside_end, '<'); lt != nullptr;) {
              const char* gt = FindByte(lt, inside_end, '>');
              if (gt == nullptr) break;
              if (lt > inside && (IsTagNamed(lt, gt, "div") || IsTagNamed(lt, gt, "span")))
                place(lt, copy_.chars() + length, IsTagNamed(lt, gt, "div"), pos + static_cast<int>(lt - inside));
              if (containers_relative_) FollowTag(&containers, lt, gt);
              lt = FindByte(gt, inside_end, '<');
            }
            pos = r.end + 1;
            continue;
          }
        }
        if (containers_relative_) {
          const char* gt = FindByte(copy_.chars(), copy_.chars() + length, '>');
          if (gt != nullptr) FollowTags(&containers, copy_.chars(), gt + 1);
        }
      } else if (containers_relative_) {
        const char* gt = FindByte(w, data_end, '>');
        if (gt != nullptr) FollowTag(&containers, w, gt);
      }
    }
    ++pos;
  }
  // Without elements that state only their place, the positioned divs whatever else their style says.
  if (records.empty() && !refused_top && (!lenient_records.empty() || lenient_refused_top)) {
    records.swap(lenient_records);
    refused_top = lenient_refused_top;
    *refusedAt = lenient_refused_at;
    *refusedTop = lenient_refused_text;
  }
  // A TOP that is not a number means the file is not what the heuristics can page.
  if (refused_top || records.empty()) return -1;
  // The first page never starts after the first positioned div or span, whatever holds it (a page
  // container, a plain wrapper div).
  if (!placed->empty() && placed->front().start < layout_start_) layout_start_ = placed->front().start;

  // 3. Record counts and the end of the last page.
  const int m = static_cast<int>(records.size());
  int n = m;
  int page_end = file_length_;
  bool pairs = true;
  auto top = [&records](int k) { return records[k].top; };
  if (n == 3 && int64_t{top(2)} - top(1) > top(1)) pairs = false;

  // 4. The trailing element: an empty one ends the last page and belongs to none; one that holds
  // text stays a record, and its page reaches the end of the file.
  const tagElementRecord last = records[n - 1];
  if (n % 2 == 1) {
    if (last.end < 0) {
      if (!HoldsText(last)) {
        page_end = last.start;
        --n;
      }
    } else if (n == 1) {
      pairs = false;
    } else if (HasVisibleText(last.end + 1, file_length_)) {
      pairs = false;
    } else {
      const int from = AfterRecord(records[n - 2]);
      if (!HasVisibleText(from, std::min(last.start, from + kVisibleWindow)) && !HoldsText(last)) {
        page_end = last.start;
        --n;
      }
    }
  } else {
    if (last.end < 0) {
      if (!HasVisibleText(last.start, file_length_) && !HoldsText(last)) {
        page_end = last.start;
        --n;
        pairs = false;
      }
    } else if (n > 1 && HasVisibleText(last.end + 1, file_length_)) {
      pairs = false;
    }
  }

  // A lone element whose end lies beyond the look leaves nothing to page.
  if (n == 0) return -1;

  // 5. and 6. Pages of two elements: a page element and, one point below the previous page's
  // last element, the next page's first.
  if (top(0) != 0) pairs = false;
  if (pairs && n >= 2) {
    for (int k = 0; k < n && pairs; ++k) {
      if (records[k].end < 0) pairs = false;
      if (top(k) == -1 && !(k == 1 && n == 2)) pairs = false;
      if (k >= 4 && top(k) > 0 && top(k - 2) > 0 && top(k - 4) >= 0 &&
          SecondDifference(top(k - 4), top(k - 2), top(k)) > 1) {
        pairs = false;
      }
      if (k >= 2 && k % 2 == 0 && top(k) > 0 && top(k - 1) >= 0 &&
          int64_t{top(k)} - top(k - 1) != 1) {
        pairs = false;
      }
    }
    if (pairs) {
      std::vector<tagPageInfo> pages;
      for (int j = 0; j < n / 2; ++j) {
        const tagElementRecord& a = records[2 * j];
        const tagElementRecord& b = records[2 * j + 1];
        pages.push_back({a.start, b.end + 1 - a.start});
      }
      pages.front().length += pages.front().start - std::min(pages.front().start, layout_start_);
      pages.front().start = std::min(pages.front().start, layout_start_);
      // A trailing record left (it holds text, or text stands before it) makes a last page of its
      // own, from the end of the page before.
      if (n % 2 == 1) {
        const int from = pages.back().start + pages.back().length;
        pages.push_back({from, page_end - from});
      }
      if (!PagesAreSound(pages, file_length_)) return -1;
      StorePageIndex(pages, "GEPIGA2");
      return 0;
    }
  } else {
    pairs = false;
  }

  // 7. Periods: the page-start records repeat every p records with an even TOP step.
  const int max_period = std::min(5, (n + 2) / 3);
  for (int p = 1; p <= max_period; ++p) {
    int tested;
    if ((n - 1) % p == 0) {
      tested = n - p;
    } else if (n % p == 0) {
      tested = n - p + 1;
    } else {
      continue;
    }
    // The page-start records 0, p, 2p, ... below `tested` must step evenly.
    bool ok = true;
    bool step_tested = false;
    int last_step = -1;
    for (int k = 2 * p; k < tested; k += p) last_step = k;
    for (int k = 2 * p; k < tested; k += p) {
      step_tested = true;
      if (SecondDifference(top(k - 2 * p), top(k - p), top(k)) > 1) {
        if (!(p == 2 && k == last_step)) ok = false;
        break;
      }
    }
    if (!ok) continue;

    int page_count;
    if (p == 1) {
      if (n <= 2) {
        page_count = (n == 2 && top(0) == top(1)) ? 1 : n;
      } else if (SecondDifference(top(n - 3), top(n - 2), top(n - 1)) > 1) {
        page_count = std::max(1, n - 1);
      } else {
        const tagElementRecord& r = records[n - 1];
        const bool after = r.end < 0 || HasVisibleText(r.end + 1, file_length_);
        const bool before = HasVisibleText(layout_start_, records[0].start);
        bool own_page;
        if (!before) {
          own_page = after;
        } else {
          const int from = AfterRecord(records[n - 2]);
          own_page = after ||
                     HasVisibleText(from, std::min(r.start, from + kVisibleWindow));
        }
        page_count = own_page ? n : n - 1;
        // A last element that makes no page of its own and has nothing visible after it is the
        // report's closing element: it belongs to no page, unless it holds text.
        if (!own_page && !HoldsText(r)) page_end = r.start;
      }
    } else {
      // Without an even-step test, the first two pages must at least be laid out alike.
      if (!step_tested && p + 1 < n &&
          Abs64(int64_t{top(p)} - top(p + 1) - top(0) + top(1)) > 1) {
        if (p == 2 && n > 3) break;  // fall back to the visible-text rule
        RaiseDetail(ReportError::kUnanalysable,
                    "Its positioned divs repeat every %d divs, but the first two pages are laid out unlike (TOPs "
                    "%d, %d on the first, %d, %d on the second, the first at byte %d).",
                    p, top(0), top(1), top(p), top(p + 1), records[0].start);
      }
      page_count = n / p;
    }
    page_count_ = page_count;
    BuildPageIndex(records.data(), p, m, page_end);
    return page_count_ > 0 ? 0 : -1;
  }

  // 8. Fallback: a record followed by visible text starts a page; the first record always does.
  std::vector<int> starts;
  for (int i = 0; i < n; ++i) {
    const int from = AfterRecord(records[i]);
    int to = from + kVisibleWindow;
    if (i + 1 < m) to = std::min(to, records[i + 1].start);
    if (i == 0 || HasVisibleText(from, to)) starts.push_back(i);
  }
  std::vector<tagPageInfo> pages;
  int page_start = layout_start_;
  for (size_t s = 1; s < starts.size(); ++s) {
    const int boundary = AfterRecord(records[starts[s] - 1]);
    pages.push_back({page_start, boundary - page_start});
    page_start = boundary;
  }
  pages.push_back({page_start, page_end - page_start});
  if (!PagesAreSound(pages, file_length_)) return -1;
  StorePageIndex(pages, "GEPIGA3");
  return 0;
}

int CReportBook::GetEachPageInfo(platform::File* file, char* window) {
  std::vector<tagPlacedElement> placed;
  int refused_at = -1;
  std::string refused_top;
  const int found = PageByElements(file, window, &placed, &refused_at, &refused_top);
  if (refused_at >= 0) {
    RaiseDetail(ReportError::kNoPositionedPages, "The positioned div at byte %d has a TOP that is not a number: \"%.60s\".",
                refused_at, refused_top.c_str());
  }
  std::vector<tagPageInfo> pages;
  if (found == 0 && page_count_ > 0) pages.assign(page_index(), page_index() + page_count_);
  const bool forward = !pages.empty() && TopsGoForward(pages, placed);
  const std::vector<tagPageInfo> marked = PagesFromMarks(placed, layout_start_, file_length_);
  if (!marked.empty() && (!forward || marked.size() != pages.size()) && PagesAreSound(marked, file_length_)) {
    StorePageIndex(marked, "GEPIGA3");
    return 0;
  }
  if (forward) return 0;
  // Pages whose elements go back up the page are no pages: the report is read as one page, where
  // every element takes its place by its TOP.
  const auto first_text = std::find_if(placed.begin(), placed.end(), [](const tagPlacedElement& e) {
    return e.content == tagPlacedElement::kText;
  });
  if (first_text == placed.end()) {
    if (placed.empty())
      RaiseDetail(ReportError::kNoPositionedPages,
                  "The report has no div or span placed by position:absolute and a TOP in its style.");
    RaiseDetail(ReportError::kNoPositionedPages,
                "None of its %zu positioned divs and spans (the first at byte %d) holds text within 1,024 bytes.",
                placed.size(), placed.front().start);
  }
  int start = std::min(layout_start_, first_text->start);
  int end = file_length_;
  if (!pages.empty()) {
    start = std::min(start, pages.front().start);
    end = pages.back().start + pages.back().length;
  }
  const std::vector<tagPageInfo> whole{{start, end - start}};
  if (!PagesAreSound(whole, file_length_)) return -1;
  StorePageIndex(whole, "GEPIGA3");
  return 0;
}

void CReportBook::BuildPageIndex(const tagElementRecord* records, int period, int record_count, int end) {
  std::vector<tagPageInfo> pages;
  const int count = page_count_;
  if (records[0].top > 1) {
    int start = layout_start_;
    for (int j = 0; j < count; ++j) {
      const int last = (j + 1) * period - 1;
      int page_end = end;
      if (j + 1 < count && last + 1 < record_count) {
        page_end = records[last].end >= 0 ? records[last].end + 1 : records[last + 1].start;
      }
      pages.push_back({start, page_end - start});
      start = page_end;
    }
  } else {
    for (int j = 0; j < count; ++j) {
      // The first page also holds what stands before its first record.
      const int start = j == 0 ? std::min(records[0].start, layout_start_) : records[j * period].start;
      const int next = (j + 1) * period;
      const int page_end = (j + 1 < count && next < record_count) ? records[next].start : end;
      pages.push_back({start, page_end - start});
    }
  }
  if (!PagesAreSound(pages, file_length_)) pages.clear();
  StorePageIndex(pages, "GEPIGA3");
}

// ---------------------------------------------------------------------------------------------
// Element reader (strict) and the TOP values of the separate copy

int CReportBook::ParseStyleAttribute(char* text, char** top_text, char** tag_end, bool relaxed) {
  char* const copy = copy_.chars();
  char* const stop = copy + copy_length_;
  auto address = [&](const char* p) { return copy_offset_ + static_cast<int>(p - copy); };
  if (top_text != nullptr) *top_text = nullptr;
  if (tag_end != nullptr) *tag_end = nullptr;
  if (copy == nullptr || text < copy || text >= stop) return -1;

  char* lt = const_cast<char*>(FindByte(text, stop, '<'));
  if (lt == nullptr) return -1;
  char* gt = const_cast<char*>(FindByte(lt + 1, stop, '>'));
  if (gt == nullptr) return -1;
  if (const char* inner = FindByte(lt + 1, gt, '<'))
    RaiseText("Syntax Error : Encounter unexpected \"<\" mark (reference address : %d)", address(inner));
  if (tag_end != nullptr) *tag_end = gt;
  int name_length = TagNameIs(lt, gt, "<span") ? 5 : TagNameIs(lt, gt, "<div") ? 4 : 0;
  if (name_length == 0) return -1;
  for (char* p = lt; p < gt; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }

  bool has_position = false;
  char* value_text = nullptr;
  char* value_end = nullptr;
  char* p = lt + name_length;
  while (p < gt && !(has_position && value_text != nullptr)) {
    while (p < gt && IsBlank(*p)) ++p;
    if (p >= gt) break;
    char* name = p;
    while (p < gt && !IsBlank(*p) && *p != '=' && *p != '"' && *p != '\'') ++p;
    const bool is_style = EqualsNoCase(name, p, "style");
    if (is_style) {
      while (p < gt && IsBlank(*p)) ++p;
      if (p >= gt || *p != '=')
        RaiseText("Syntax error : cannot find \"=\" after STYLE mark (address : %d)", address(p));
      ++p;
      while (p < gt && IsBlank(*p)) ++p;
      if (p >= gt || (*p != '"' && *p != '\''))
        RaiseText("Syntax error : Cannot find expected \" following \"STYLE=\"  (reference address:%d)", address(p));
      char* close = const_cast<char*>(FindByte(p + 1, gt, *p));
      if (close == nullptr)
        RaiseText("Syntax error : Cannot find expected \" or ' at the end (reference :%d)", address(p));
      char* d = p + 1;
      p = close + 1;
      while (d < close && !(has_position && value_text != nullptr)) {
        while (d < close && (IsBlank(*d) || *d == ';')) ++d;
        if (d >= close) break;
        char* key = d;
        while (d < close && !IsBlank(*d) && *d != ':' && *d != ';') ++d;
        char* key_end = d;
        char* semi = const_cast<char*>(FindByte(d, close, ';'));
        char* decl_end = semi != nullptr ? semi : close;
        const bool is_position = EqualsNoCase(key, key_end, "position");
        const bool is_top = EqualsNoCase(key, key_end, "top");
        if (is_position || is_top) {
          while (d < decl_end && IsBlank(*d)) ++d;
          if (d >= decl_end || *d != ':') {
            if (is_position) RaiseText("Syntax error :cannot find expected : following \"position\" (address : %d)", address(d));
            RaiseText("Syntax error : cannot find expected : following \"TOP\" (address : %d)", address(d));
          }
          char* colon = d;
          char* v = colon + 1;
          char* v_end = decl_end;
          if (is_position) {
            while (v < v_end && IsBlank(*v)) ++v;
            char* w = v;
            while (w < v_end && !IsBlank(*w)) ++w;
            if (!EqualsNoCase(v, w, "absolute"))
              RaiseText("Syntax error : position property should be absolute (address :%d)", address(colon) + 1);
            has_position = true;
          } else {
            const char* b = v;
            const char* e = v_end;
            TrimTopText(&b, &e);
            value_text = const_cast<char*>(b);
            value_end = const_cast<char*>(e);
          }
        }
        d = decl_end;
      }
      continue;
    }
    // Any other attribute: a quoted or unquoted value, or none.
    char* after = p;
    while (after < gt && IsBlank(*after)) ++after;
    if (after < gt && *after == '=') {
      p = after + 1;
      while (p < gt && IsBlank(*p)) ++p;
      if (p < gt && (*p == '"' || *p == '\'')) {
        const char* close = FindByte(p + 1, gt, *p);
        if (close == nullptr) {
          if (*p == '"') RaiseText("Syntax error : cannot find expected \" at the end  (address: %d)", address(p));
          RaiseText("Syntax error : cannot find expected ' at the end  (address: %d)", address(p));
        }
        p = const_cast<char*>(close) + 1;
      } else {
        while (p < gt && !IsBlank(*p)) ++p;
      }
    } else if (p < gt && !IsBlank(*p)) {
      RaiseText("Syntax error : cannot find expected \" at the end  (address: %d)", address(p));
    }
  }

  if (value_text == nullptr) return -1;
  const int length = static_cast<int>(value_end - value_text);
  const bool number = length > 0 && (relaxed ? IsNumberChars(value_text, length) : IsNumberText(value_text, length));
  if (!number) {
    if (length == 2 && value_text[0] == '-' && value_text[1] == '1') return -1;
    RaiseText("Unrecognizable TOP value,(reference address : %d) TOP:%.*s", address(value_text), length, value_text);
  }
  if (top_text != nullptr) *top_text = value_text;
  return ReadDecimal(value_text, value_end);
}

int CReportBook::GetTopValue(int offset) {
  char* copy = copy_.chars();
  if (copy == nullptr || offset < 0 || offset >= copy_length_) return -1;
  return ParseStyleAttribute(copy + offset, nullptr, nullptr, false);
}

int CReportBook::GetTopValueOfLastElement(bool* positioned_div, int page) {
  if (positioned_div != nullptr) *positioned_div = false;
  char* const copy = copy_.chars();
  if (copy != nullptr) {
    char* const stop = copy + copy_length_;
    for (char* p = stop - 1; p >= copy; --p) {
      if (*p != '<') continue;
      const char* gt = FindByte(p, stop, '>');
      if (gt == nullptr || !(TagNameIs(p, gt, "<div") || TagNameIs(p, gt, "<span"))) continue;
      int top = ParseStyleAttribute(p, nullptr, nullptr, false);
      if (top == -1) continue;
      if (containers_relative_) {
        // Counted from the top of the positioned divs around it.
        ContainerStack containers;
        containers.Start(*this, page);
        FollowTags(&containers, copy, p);
        top = SumOf(top, containers.Top());
      }
      if (positioned_div != nullptr) {
        int start, end, div_top;
        *positioned_div = GetDivSpanPosition(p, &start, &end, &div_top, -1, nullptr) == 0;
      }
      return top;
    }
  }
  RaiseText("Can not get TOP value (reference address :%d)", copy_offset_);
}

int CReportBook::PlacedTop(int top, int page) const {
  const tagContainerPlace* places = nullptr;
  int count = 0;
  PagePlaces(page, &places, &count);
  return top == -1 || count == 0 ? top : SumOf(top, places[count - 1].top);
}

bool CReportBook::CheckTopValues(platform::File* file, std::string* reason) {
  const tagPageInfo* pages = page_index();
  int older = 0, previous = 0;  // TOPs of the two pages before
  auto fail = [&](const std::string& why) {
    if (reason != nullptr) *reason = why;
    return false;
  };
  for (int i = 0; i < page_count_; ++i) {
    int length = 0;
    CopyToSeparateBuffer(file, nullptr, pages[i].start, '>', &length);
    const int top = PlacedTop(GetTopValue(0), i + 1);
    const int k = (i + 1) % kPageNumberBlock;
    const std::string page = "Page " + std::to_string(i + 1) + " (at byte " + std::to_string(pages[i].start) + ")" +
                             (top == -1 ? std::string(" has no TOP in its first tag,") : " begins at TOP " + std::to_string(top));
    if (k == 0 || k == 1) {
      if (top != 0) return fail(page + " where TOP 0 is expected.");
    } else if (k >= 3) {
      if (SecondDifference(older, previous, top) > 1) {
        return fail(page + " where the step of the two pages before it (TOP " + std::to_string(older) + ", " +
                    std::to_string(previous) + ") leads to TOP " + std::to_string(int64_t{previous} * 2 - older) + ".");
      }
    }
    older = previous;
    previous = top;
  }
  if (page_count_ % kPageNumberBlock > 2) {
    const tagPageInfo& last = pages[page_count_ - 1];
    int length = last.length;
    CopyToSeparateBuffer(file, nullptr, last.start, 0, &length);
    const int last_first_top = PlacedTop(GetTopValue(0), page_count_);
    const int last_top = GetTopValueOfLastElement(nullptr, page_count_);
    length = pages[0].length;
    CopyToSeparateBuffer(file, nullptr, pages[0].start, 0, &length);
    const int first_top = GetTopValueOfLastElement(nullptr, 1);
    if (Abs64(int64_t{last_top} - first_top - last_first_top) > 1) {
      return fail("The last element of the last page (at byte " + std::to_string(last.start) + ") lies at TOP " +
                  std::to_string(last_top) + ", not " + std::to_string(int64_t{first_top} + last_first_top) +
                  " as the first page's last element (TOP " + std::to_string(first_top) + ") below the page's TOP " +
                  std::to_string(last_first_top) + ".");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Single pages for the preview

void CReportBook::ShiftPageTops(int shift, int page) {
  const bool relaxed = page % kPageNumberBlock == 0;
  if (copy_.chars() == nullptr) return;
  // With relative placement only the elements outside positioned divs move: the others keep their
  // place in the div that holds them.
  ContainerStack containers;
  containers.Start(*this, page);
  int pos = 0;
  while (pos < copy_length_) {
    char* const copy = copy_.chars();
    char* lt = const_cast<char*>(FindByte(copy + pos, copy + copy_length_, '<'));
    if (lt == nullptr) break;
    char* value = nullptr;
    char* tag_end = nullptr;
    const bool inside = containers.Inside();
    const int top = ParseStyleAttribute(lt, &value, &tag_end, relaxed);
    if (containers_relative_ && tag_end != nullptr) FollowTag(&containers, lt, tag_end);
    if (top > 0 && value != nullptr && !inside) {
      // The TOP text is the run of number bytes that the parser accepted.
      int width = 0;
      while (value + width < copy + copy_length_ && IsNumberByte(value[width])) ++width;
      const int64_t shifted = int64_t{top} - shift;
      char digits[24];
      const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(shifted));
      if (n > width) {
        if (top < shift) Raise(ReportError::kTopAboveStart);
        if (shift < 0) Raise(ReportError::kStartTopNegative);
        Raise(ReportError::kUnknownFault);
      }
      std::memset(value, ' ', static_cast<size_t>(width - n));
      std::memcpy(value + (width - n), digits, static_cast<size_t>(n));
    }
    pos = static_cast<int>((tag_end != nullptr ? tag_end : lt) - copy) + 1;
  }
}

void CReportBook::CommentOutEmptyLastDiv() {
  char* const copy = copy_.chars();
  if (copy == nullptr || copy_length_ <= 0) return;
  char* const stop = copy + copy_length_;
  for (char* p = stop - 1; p >= copy; --p) {
    if (*p != '<') continue;
    const char* gt = FindByte(p, stop, '>');
    if (gt == nullptr) continue;
    if (TagNameIs(p, gt, "<span")) return;
    if (!TagNameIs(p, gt, "<div")) continue;
    int start, end, top;
    if (GetDivSpanPosition(p, &start, &end, &top, -1, nullptr) != 0 || end < 0) return;
    char* close = copy + (end - copy_offset_);  // the '>' of "</div>"
    // The content between the start tag and "</div>" may hold only blanks and comments.
    for (const char* q = gt + 1; q < close - 5;) {
      if (IsBlank(*q)) {
        ++q;
      } else if (StartsNoCase(q, close - 5, "<!--")) {
        const char* end_comment = FindText(q + 4, close - 6, "-->");
        if (end_comment == nullptr) return;
        q = end_comment + 3;
      } else {
        return;
      }
    }
    std::memcpy(p, "<!--", 4);
    std::memcpy(close - 2, "-->", 3);
    for (char* q = p + 4; q < close - 2; ++q) {
      if (*q == '<') *q = '(';
      else if (*q == '>') *q = ')';
    }
    return;
  }
  return;
}

void CReportBook::GetPage(int first, int last, platform::MemoryBlock& document, int* size, bool tidy) {
  if (!initialised_) Raise(ReportError::kNotInitialised);
  CheckPageRange(first, last);
  const bool positioned = layout_type_ == REPORT_DESFORMAT_HTMLCSS;
  if (positioned) {
    if (first / kPageNumberBlock != last / kPageNumberBlock) Raise(ReportError::kRangeAcrossBlocks);
    if (first % kPageNumberBlock == 0 && last != first) Raise(ReportError::kRangeFromBlockStart);
  }
  const tagPageInfo* pages = page_index();
  const tagPageInfo& first_page = pages[first - 1];
  const tagPageInfo& last_page = pages[last - 1];

  // The shift that brings page `first` to the top of the preview.
  int shift = 0;
  if (positioned && first % kPageNumberBlock != 0) {
    int length = 0;
    CopyToSeparateBuffer(nullptr, nullptr, first_page.start, '>', &length);
    const int first_top = PlacedTop(GetTopValue(0), first);
    if (first > 1 && (first_top > 0 || first_top == -1)) {
      const tagPageInfo& before = pages[first - 2];
      length = before.length;
      CopyToSeparateBuffer(nullptr, nullptr, before.start, 0, &length);
      bool positioned_div = false;
      const int64_t previous_top = GetTopValueOfLastElement(&positioned_div, first - 1);
      if (first_top == -1) {
        shift = static_cast<int>(std::min<int64_t>(previous_top + 1, INT32_MAX));
      } else if (Abs64(previous_top + 1 - first_top) > 2 && positioned_div) {
        shift = static_cast<int>(std::min<int64_t>(previous_top + 1, INT32_MAX));
      } else {
        shift = first_top;
      }
    }
    length = last_page.length;
    CopyToSeparateBuffer(nullptr, nullptr, last_page.start, 0, &length);
    if (int64_t{GetTopValueOfLastElement(nullptr, last)} - shift > 130000) Raise(ReportError::kTooManyPages);
  }

  // Room: the style text, the pages, the tail, and a reserve for rewritten image references.
  const int64_t span = int64_t{last_page.start} + last_page.length - first_page.start;
  const int64_t reserve = image_flag_ ? int64_t{1024} * (last - first + 1) : 256;
  const size_t tail_length = std::strlen(document_tail_);
  const int64_t needed = reserve + static_cast<int64_t>(tail_length) + span + style_text_length_ + 2;
  if (needed > static_cast<int64_t>(platform::MemoryBlock::kMaxSize)) Raise(ReportError::kBeyondAbility);
  if (document.size() < static_cast<size_t>(needed) && !document.Grow(static_cast<size_t>(needed)))
    RaiseSystemError("GPgGA2", ENOMEM);

  size_t used = 0;
  std::memcpy(document.data(), style_text_.chars(), static_cast<size_t>(style_text_length_));
  used += static_cast<size_t>(style_text_length_);
  for (int page = first; page <= last; ++page) {
    const tagPageInfo& info = pages[page - 1];
    int length = info.length;
    CopyToSeparateBuffer(nullptr, nullptr, info.start, 0, &length);
    if (positioned) {
      if (shift != 0) ShiftPageTops(shift, page);
      if (tidy) CommentOutEmptyLastDiv();
    }
    if (image_flag_) CheckImageLinks();
    // The page, and after the last one the tail and its NUL, must fit.
    const size_t want = used + static_cast<size_t>(copy_length_) + tail_length + 1;
    if (want > document.size()) {
      const size_t grown = (want + 8191) / 8192 * 8192;
      if (grown > platform::MemoryBlock::kMaxSize || !document.Grow(grown)) RaiseSystemError("GPgGA1", ENOMEM);
    }
    std::memcpy(document.data() + used, copy_.chars(), static_cast<size_t>(copy_length_));
    used += static_cast<size_t>(copy_length_);
  }
  std::memcpy(document.data() + used, document_tail_, tail_length + 1);
  used += tail_length;
  if (used > INT32_MAX) Raise(ReportError::kBeyondAbility);
  *size = static_cast<int>(used);
  if (tidy) CountVisibleChars(document.chars(), *size);
}
