// The style text of positioned-layout reports: a linked style sheet's class rules inlined in the
// form of the report server's own style blocks, or those blocks collected from the report.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/report_book.h"
#include "common/text_scan.h"
#include "platform/code_page.h"
#include "platform/file.h"

namespace {

bool IsRemoteLocation(const char* location) {
  return StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://");
}

// The href of the first "<link " tag of [text, last] when the tag links a CSS style sheet.
bool FindStyleSheetHref(const char* text, const char* last, std::string* href) {
  const char* link = FindNameNoCase(text, last, "<link ");
  if (link == nullptr) return false;
  const char* gt = FindChar(link, '>', last);
  if (gt == nullptr) return false;
  if (FindNameNoCase(link, gt, "rel=\"stylesheet\"") == nullptr && FindNameNoCase(link, gt, "rel=stylesheet") == nullptr)
    return false;
  if (FindNameNoCase(link, gt, "type=\"text/css\"") == nullptr && FindNameNoCase(link, gt, "type=text/css") == nullptr)
    return false;
  const char* attribute = FindNameNoCase(link, gt, "href=");
  if (attribute == nullptr) return false;
  const char* value = attribute + 5;
  const char* value_end;
  if (value < gt && *value == '"') {
    ++value;
    value_end = FindChar(value, '"', gt);
    if (value_end == nullptr) return false;
  } else {
    const char* css = FindTextNoCase(value, gt, ".css");
    if (css == nullptr) return false;
    value_end = css + 4;
  }
  href->assign(value, value_end);
  return !href->empty();
}


// Every CR and LF inside braces becomes a blank and every other one ends a line; each line whose
// first non-blank byte is '.' (a class rule) becomes "<style>#" + the rule without its dot +
// "</style>\r\n", the form of the style blocks the report server writes itself.
std::string ClassRulesToStyleBlocks(const char* css, size_t length) {
  std::string out;
  std::string line;
  int depth = 0;
  auto flush = [&]() {
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first < line.size() && line[first] == '.') {
      out += "<style>#";
      out.append(line, first + 1, std::string::npos);
      out += "</style>\r\n";
    }
    line.clear();
  };
  for (size_t i = 0; i < length; ++i) {
    const char c = css[i];
    if (c == '\r' || c == '\n') {
      if (depth > 0) {
        line += ' ';
      } else {
        flush();
      }
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    line += c;
  }
  flush();
  return out;
}


bool EqualsWordNoCase(const char* p, const char* end, const std::string& word) {
  return static_cast<size_t>(end - p) == word.size() && EqualNoCase(p, static_cast<int>(word.size()), word.data(), static_cast<int>(word.size()));
}

// The value of attribute `name` ("class=", "id=") of the tag [lt, gt]: quoted, or up to a blank.
std::string TagAttribute(const char* lt, const char* gt, const char* name) {
  const char* at = FindNameNoCase(lt + 1, gt, name);
  if (at == nullptr) return std::string();
  const char* v = at + std::strlen(name);
  while (v < gt && IsBlank(*v)) ++v;
  const char* e;
  if (v < gt && (*v == '"' || *v == '\'')) {
    e = FindChar(v + 1, *v, gt);
    if (e == nullptr) e = gt;
    ++v;
  } else {
    e = v;
    while (e < gt && !IsBlankOrTab(*e)) ++e;
  }
  return std::string(v, e);
}

// Whether the compound selector [p, end) (a last part of a selector, such as "div.page" or "#f1")
// selects the element named `element` with the classes `classes` and the id `id`: its element name is
// the element's (or none, or "*"), each of its classes is one of the element's, its id is the
// element's, and it names at least one of them. Pseudo-classes and attribute tests select nothing here.
bool CompoundSelects(const char* p, const char* end, const std::string& element, const std::vector<std::string>& classes,
                     const std::string& id) {
  if (p >= end || FindChar(p, ':', end - 1) != nullptr || FindChar(p, '[', end - 1) != nullptr) return false;
  bool named = false;
  const char* q = p;
  while (q < end && *q != '.' && *q != '#') ++q;
  if (q > p) {
    if (!(q - p == 1 && *p == '*') && !EqualsWordNoCase(p, q, element)) return false;
    named = *p != '*';
  }
  while (q < end) {
    const char kind = *q;
    const char* r = q + 1;
    while (r < end && *r != '.' && *r != '#') ++r;
    bool found = false;
    if (kind == '.') {
      for (const std::string& c : classes) found = found || EqualsWordNoCase(q + 1, r, c);
    } else {
      found = !id.empty() && EqualsWordNoCase(q + 1, r, id);
    }
    if (!found) return false;
    named = true;
    q = r;
  }
  return named;
}

// Whether the declarations [p, end) of a rule hold position:absolute.
bool DeclaresAbsolute(const char* p, const char* end) {
  for (const char* at = p; at < end;) {
    const char* semi = FindChar(at, ';', end - 1);
    const char* stop = semi != nullptr ? semi : end;
    const char* colon = FindChar(at, ':', stop - 1);
    if (colon != nullptr) {
      const char* n0 = at;
      const char* n1 = colon;
      while (n0 < n1 && IsBlankOrTab(*n0)) ++n0;
      while (n1 > n0 && IsBlankOrTab(n1[-1])) --n1;
      const char* v0 = colon + 1;
      const char* v1 = stop;
      while (v0 < v1 && IsBlankOrTab(*v0)) ++v0;
      while (v1 > v0 && IsBlankOrTab(v1[-1])) --v1;
      // "!important" may follow the value.
      const char* bang = v0 < v1 ? FindChar(v0, '!', v1 - 1) : nullptr;
      if (bang != nullptr) {
        v1 = bang;
        while (v1 > v0 && IsBlank(v1[-1])) --v1;
      }
      if (EqualsWordNoCase(n0, n1, "position") && EqualsWordNoCase(v0, v1, "absolute")) return true;
    }
    at = stop + 1;
  }
  return false;
}

}  // namespace

bool CReportBook::StyleRulesPosition(const char* text, const char* end, const char* lt, const char* gt) {
  if (text == nullptr || lt == nullptr || gt == nullptr || end <= text || gt <= lt) return false;
  const char* name_end = lt + 1;
  while (name_end < gt && !IsBlankOrTab(*name_end) && *name_end != '/') ++name_end;
  const std::string element(lt + 1, name_end);
  std::vector<std::string> classes;
  const std::string list = TagAttribute(lt, gt, "class=");
  for (size_t i = 0; i < list.size();) {
    const size_t blank = list.find_first_of(" \t\r\n", i);
    const size_t stop = blank == std::string::npos ? list.size() : blank;
    if (stop > i) classes.push_back(list.substr(i, stop - i));
    i = stop + 1;
  }
  const std::string id = TagAttribute(lt, gt, "id=");
  const char* last = end - 1;
  for (const char* p = text; p <= last;) {
    const char* open = FindTextNoCase(p, last, "<style");
    if (open == nullptr) return false;
    const char* body = FindChar(open, '>', last);
    if (body == nullptr) return false;
    const char* close = FindTextNoCase(body, last, "</style");
    const char* stop = close != nullptr ? close : end;
    // Rules: selectors up to '{', declarations up to '}'.
    for (const char* r = body + 1; r < stop;) {
      const char* brace = FindChar(r, '{', stop - 1);
      if (brace == nullptr) break;
      const char* rule_end = FindChar(brace, '}', stop - 1);
      if (rule_end == nullptr) rule_end = stop;
      if (DeclaresAbsolute(brace + 1, rule_end)) {
        // Each selector of the list, by its last compound part.
        for (const char* s = r; s < brace;) {
          const char* comma = FindChar(s, ',', brace - 1);
          const char* s_end = comma != nullptr ? comma : brace;
          const char* e = s_end;
          while (e > s && IsBlankOrTab(e[-1])) --e;
          const char* b = e;
          while (b > s && !IsBlankOrTab(b[-1]) && b[-1] != '>' && b[-1] != '+' && b[-1] != '~' &&
                 b[-1] != '}' && b[-1] != ';')
            --b;
          if (CompoundSelects(b, e, element, classes, id)) return true;
          s = s_end + 1;
        }
      }
      r = rule_end + 1;
    }
    if (close == nullptr) return false;
    p = close + 1;
  }
  return false;
}

char* CReportBook::AppendStyleText(char* position, int* room, const std::string& text) {
  if (position == nullptr || *room <= 0) return position;
  size_t take = text.size();
  if (static_cast<size_t>(*room) < take + 1) {
    char* const block = style_text_.chars();
    if (block != nullptr && position >= block && position <= block + style_text_.size()) {
      // The reader's own style text grows in its 64 KiB steps.
      const size_t used = static_cast<size_t>(position - block);
      const size_t want = (used + take + 1 + kStyleTextStep - 1) / kStyleTextStep * kStyleTextStep;
      if (want > static_cast<size_t>(INT32_MAX) || !style_text_.Grow(want)) {
        RaiseSystemError("GSMV2GL1", ENOMEM);
      }
      style_text_capacity_ = static_cast<int>(want);
      position = style_text_.chars() + used;
      *room = static_cast<int>(want - used);
    } else {
      // A caller's buffer keeps its limit: only the whole lines that fit.
      const size_t line_end = text.rfind('\n', static_cast<size_t>(*room) - 2);
      take = line_end == std::string::npos || *room < 2 ? 0 : line_end + 1;
    }
  }
  std::memcpy(position, text.data(), take);
  position[take] = '\0';
  *room -= static_cast<int>(take);
  return position + take;
}

bool CReportBook::InlineStyleSheets(char* style_text, int capacity, char* sheet_path, int sheet_path_size) {
  if (sheet_path != nullptr && sheet_path_size > 0) sheet_path[0] = '\0';
  if (style_text == nullptr || capacity <= 0) return false;
  const size_t text_length = strnlen(style_text, static_cast<size_t>(capacity));
  if (text_length == 0 || text_length >= static_cast<size_t>(capacity)) return false;
  std::string href;
  if (!FindStyleSheetHref(style_text, style_text + text_length - 1, &href)) return false;
  if (!base_set_) return false;

  // Where the sheet is: an absolute URL, a URL relative to a remote base, or a file inside the base
  // folder.
  std::string local;
  bool downloaded = false;
  std::string url;
  if (IsRemoteLocation(href.c_str())) {
    url = href;
  } else if (IsRemoteLocation(base_)) {
    url = std::string(base_) + href;
  }
  if (!url.empty()) {
    std::string error;
    downloaded = DownloadResource(url, &local, &error);
    if (!downloaded) RaiseText("Failed to get CSS.%s", error.c_str());
  } else {
    char path[kPathSize * 4] = {};
    if (!GetResourceFile(href.c_str(), static_cast<int>(href.size()), path, sizeof path))
      RaiseText("Failed to get CSS. The style sheet is not a file inside the report's folder: %s", href.c_str());
    local = path;
  }

  // A downloaded sheet goes to the caller or is deleted, whatever happens below.
  struct SheetFile {
    const std::string& path;
    bool owned;
    ~SheetFile() {
      if (owned) std::remove(path.c_str());
    }
  } sheet{local, downloaded};

  std::string css;
  const int64_t room = int64_t{capacity} - static_cast<int64_t>(text_length);
  try {
    platform::File file;
    file.Open(local, platform::File::kRead);
    const uint64_t length = file.GetLength();
    if (static_cast<int64_t>(std::min<uint64_t>(length, INT32_MAX)) + 100 >= room)
      RaiseText("Failed to get CSS. The file is too huge!");
    css.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < css.size()) {
      const size_t n = file.Read(css.data() + got, css.size() - got);
      if (n == 0) break;
      got += n;
    }
    css.resize(got);
    file.Close();
  } catch (const platform::FileException& e) {
    RaiseExceptionError(e, "GSMV3Op");
  }

  int left = static_cast<int>(room);
  AppendStyleText(style_text + text_length, &left, ClassRulesToStyleBlocks(css.data(), css.size()));
  if (downloaded && sheet_path != nullptr && sheet_path_size > static_cast<int>(local.size())) {
    std::memcpy(sheet_path, local.c_str(), local.size() + 1);
    sheet.owned = false;
  }
  return true;
}

void CReportBook::GetStyleMapV2(char* position, int room, platform::File* file, char* window) {
  std::string blocks;
  for (int i = 0; i < style_block_count_; ++i) {
    const int block = style_block_positions_[i];
    if (block < 0 || block >= file_length_) continue;
    int off = 0;
    ReadToBuffer(file, window, &off, block);
    const char* start = window_.chars() + off;
    const int available = window_data_end_ - off;
    const char* last = start + std::min(available, 512) - 1;
    const char* close = FindTextNoCase(start, last, "</style>");
    if (close == nullptr) continue;
    blocks.append(start, close + 8);
    blocks += "\r\n";
  }
  if (position != nullptr) AppendStyleText(position, &room, blocks);
}

int CReportBook::ConvertStringToUnicode(const char* text, char16_t* out, int size) {
  if (text == nullptr) return 0;
  // The whole text with its NUL, in the report's code page (0: the system's).
  std::u16string wide;
  std::string reason;
  if (!platform::CodePageToUtf16(code_page_, text, std::strlen(text) + 1, &wide, &reason)) {
    RaiseSystemError("CSTU", EINVAL);
  }
  if (out == nullptr || size <= 0 || wide.size() > static_cast<size_t>(size)) {
    RaiseSystemError("CSTU", ENOBUFS);
  }
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return static_cast<int>(wide.size());
}
