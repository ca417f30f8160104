// Page preview: the two-frame preview page, one report page as HTML (with the images of a local report
// served through the engine), the images themselves, and the page navigators of the header frame.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_path_prefix.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "platform/memory_block.h"
#include "reader/report_book.h"
#include "webapp/cgi_diagnostics.h"
#include "webapp/cgi_engine.h"
#include "webapp/page_rewriting.h"
#include "webapp/page_text.h"
#include "webapp/request_error.h"

namespace {

// An image prefix taken from the request (`httppath`) is only an http(s) URL, and every byte that
// could end an attribute value or a quoted or unquoted src is percent-encoded.
std::string SafeUrlPrefix(const std::string& url) {
  std::string out;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes up to 0x20 take in blanks and control bytes, and 0x7F upwards takes in DEL and all
    // non-ASCII bytes. '%' passes unchanged, so a URL that is already encoded is not encoded
    // twice: a%20b stays, while a raw blank becomes %20.
    if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '\\') {
      // Room for '%', two hex digits and the terminator. The unsigned byte matters here: a
      // negative char would be widened and print more than two digits.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Null and empty text count as not numeric. ShowPreviewHeader2 relies on this before it writes a
// request value unquoted into its script.
bool IsDigits(const char* text) { return text != nullptr && text[0] != '\0' && std::strspn(text, "0123456789") == std::strlen(text); }

// QUERY_STRING with `from` replaced by `to` (the first occurrence).
std::string SwapPageName(const char* query, const char* from, const char* to) {
  std::string text = query != nullptr ? query : "";
  const size_t at = text.find(from);
  // A query without `from` comes back unchanged, so the navigator link then leads to the same page
  // again. Otherwise the other parameters keep their place, and the file path and page count
  // survive the switch of style.
  if (at != std::string::npos) text.replace(at, std::strlen(from), to);
  return text;
}

}  // namespace

// Finds `needle` in [start, end) without regard to case, and returns null for a null bound, an
// empty needle or no match. The range needs no terminator, which lets callers search inside a
// single tag by passing the tag's end.
const char* FindInRangeNoCase(const char* start, const char* end, const char* needle) {
  const size_t length = std::strlen(needle);
  if (start == nullptr || end == nullptr || length == 0) return nullptr;
  // The bound keeps the whole match inside the range: with 10 bytes and a needle of 4, the last
  // position tried is offset 6.
  for (const char* p = start; p + length <= end; ++p) {
    if (strncasecmp(p, needle, length) == 0) return p;
  }
  return nullptr;
}

// Changes nothing itself: it returns the place where a prefix belongs, the first byte of the next
// relative .gif reference, or null when there is none. The caller writes the prefix there and
// passes the same pointer back in to find the next one.
const char* RewriteImageLinks(const char* start, const char* end) {
  const char* p = start;
  while (p != nullptr && p < end) {
    const char* tag = FindInRangeNoCase(p, end, "<img ");
    if (tag == nullptr) return nullptr;
    const char* close = tag + 5;
    while (close < end && *close != '>' && *close != '<') ++close;
    // A tag that meets '<' or the end of the page before its '>' ends the whole search, so images
    // after it keep their references as written.
    if (close >= end || *close == '<') return nullptr;
    // The first "src=" of the tag that follows a blank or LF.
    for (const char* src = FindInRangeNoCase(tag + 4, close, "src="); src != nullptr;
         src = FindInRangeNoCase(src + 1, close, "src=")) {
      // Skips names that merely end in src, such as data-src. Reading src[-1] stays inside the tag
      // because the search starts at the blank after "<img", so a match lies at least one byte
      // further on.
      if (!IsBlank(src[-1])) continue;
      const char* value = src + 4;
      const char* valueEnd;
      if (value < close && *value == '"') {
        ++value;
        valueEnd = static_cast<const char*>(std::memchr(value, '"', static_cast<size_t>(close - value)));
        // Without a closing quote the value runs to the end of the tag.
        if (valueEnd == nullptr) valueEnd = close;
      } else {
        valueEnd = value;
        while (valueEnd < close && !IsBlank(*valueEnd)) ++valueEnd;
      }
      const auto startsWith = [&](const char* scheme) {
        const size_t length = std::strlen(scheme);
        return static_cast<size_t>(valueEnd - value) >= length && strncasecmp(value, scheme, length) == 0;
      };
      // References starting with "/" include those of the form //host/path, so both keep their own
      // server.
      const bool absolute = startsWith("/") || startsWith("http://") || startsWith("https://");
      // The length test comes first because the comparison looks back four bytes from the end of
      // the value. Thus img/a.gif is returned, while /img/a.gif and img/a.png are passed over.
      if (!absolute && valueEnd - value >= 4 && strncasecmp(valueEnd - 4, ".gif", 4) == 0) return value;
      // Only the first real src of a tag counts, whether or not it qualified.
      break;
    }
    p = close + 1;
  }
  return nullptr;
}

// --- The preview frames -------------------------------------------------------------------------

void CgiEngine::ShowPreviewFrames(const std::string& filepath, int pageCount, const char* reportUrl) {
  // Encoded once and used in both frame addresses, so '&' or a quote in the path can't end the
  // parameter or the src attribute.
  const std::string encoded = UrlEncode(filepath);
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("<html>\r\n")
      .Write("<head>\r\n")
      .Write("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\r\n")
      .Write("<meta http-equiv=\"Content-Language\" content=\"en-us\">\r\n")
      .Write("<title>Tabulon</title>\r\n")
      .Write("</head>\r\n")
      .Write("<frameset rows=\"74,*\">\r\n")
      .Write("  <frame name=\"header\" scrolling=\"auto\" noresize target=\"main\" "
             "src=\"tabulon.exe?job=getwebpage&pagename=previewheader2&filepath=")
      .WriteString(encoded)
      .Write("&pageto=")
      .WriteInt(pageCount)
      .Write("\">\r\n")
      .Write("  <frame name=\"main\" src=\"tabulon.exe?job=gethtml&pagefrom=1&pageto=1&filepath=")
      .WriteString(encoded);
  // Handed on to the main frame only, where SendConvertedHtml turns it into the prefix of the
  // image references. Without it that page falls back to the folder of the report.
  if (reportUrl != nullptr && reportUrl[0] != '\0') output_.Write("&httppath=").WriteString(UrlEncode(reportUrl));
  output_.Write("\" scrolling=\"auto\">\r\n")
      .Write("  <noframes>\r\n")
      .Write("  <body>\r\n")
      .Write("  \r\n")
      .Write("  </body>\r\n")
      .Write("  </noframes>\r\n")
      .Write("</frameset>\r\n")
      .Write("</html>\r\n");
}

// --- One page as HTML ---------------------------------------------------------------------------

void CgiEngine::SendConvertedHtml(CReportBook& book) {
  // Owns the converted page. `text`, `end` and the positions found by RewriteImageLinks all point
  // into it, so it must outlive the copying below.
  platform::MemoryBlock document;
  try {
    const int pages = book.GetPageCount();
    // Zero, which the old style form sends by default, and negative values mean the first page
    // here and the last page below. In a report of 5 pages, pagefrom=4 without pageto gives pages
    // 4 to 5.
    const int first = options_->pagefrom > 0 ? options_->pagefrom : 1;
    const int last = options_->pageto > 0 ? options_->pageto : pages;
    // Out-of-range requests are refused rather than clamped: page 6 of 5 is an error, and so is 4
    // to 2. A report with no pages is refused too, since `first` is at least 1.
    if (first < 0 || last < 0 || first > pages || last > pages || first > last) {
      char text[96];
      std::snprintf(text, sizeof text, "Please input page number between 1 and %d .", pages);
      ShowErrorPage(FailureStatus::kRefused, text);
      return;
    }
    int size = 0;
    // The pages are produced before the first header is written, so a ReportFailure thrown here
    // can still be answered with a complete error response.
    book.GetPage(first, last, document, &size, true);
    const char* text = document.chars();
    const char* end = text + size;
    WriteReportContentPolicy(false);
    output_.Write("Content-Type: text/html\n\n");
    const char* httpPath = options_->GetParam("httppath");
    // The copy a preview kept has no images beside it, and its folder is the work directory, which
    // no page names: only a report URL can lead to its images.
    const bool keptWithoutUrl =
        source_is_kept_ && !(httpPath != nullptr && ClassifyRequestPath(httpPath, nullptr) == RequestPathKind::kWebUrl);
    // In both cases the page goes out exactly as converted, with no reference rewritten.
    if (book.remote_base() || keptWithoutUrl) {
      output_.Write(text, static_cast<size_t>(size));
      return;
    }
    std::string prefix;
    if (httpPath != nullptr && ClassifyRequestPath(httpPath, nullptr) == RequestPathKind::kWebUrl) {
      std::string folder = httpPath;
      const size_t slash = folder.rfind('/');
      if (slash != std::string::npos) folder.erase(slash + 1);
      prefix = SafeUrlPrefix(folder);
    } else {
      std::string folder = source_;
      const size_t slash = folder.rfind('/');
      if (slash != std::string::npos) folder.erase(slash + 1);
      // The prefix ends inside the filepath value, so the image name that follows it in the page
      // completes the parameter. JobGetGraph receives folder and name as one path.
      prefix = "tabulon.exe?job=getgraph&filepath=" + UrlEncode("file:" + folder);
    }
    // `written` marks the first byte not yet sent. Each round sends the text before a reference
    // and then the prefix, and leaves the reference itself to the next write. A page without such
    // images goes out in the single write after the loop.
    const char* written = text;
    for (const char* at = RewriteImageLinks(text, end); at != nullptr; at = RewriteImageLinks(at, end)) {
      output_.Write(written, static_cast<size_t>(at - written)).WriteString(prefix);
      written = at;
    }
    output_.Write(written, static_cast<size_t>(end - written));
  } catch (const ReportFailure& failure) {
    ShowReportFailure(failure);
  }
}

// --- Images -------------------------------------------------------------------------------------

void CgiEngine::JobGetGraph() {
  const char* path = options_->filepath;
  std::string local;
  // Only images, and only where a report may be read from: the allowed prefixes, canonically.
  if (path == nullptr || ClassifyRequestPath(path, &local) != RequestPathKind::kLocalFile || local.size() < 4 ||
      strcasecmp(local.c_str() + local.size() - 4, ".gif") != 0) {
    options_->GetErrorText(RequestError::kNotReportFile);
    ShowRequestError();
    return;
  }
  char workDir[kMaxPath] = {};
  // Without a configured base directory the prefix check runs with an empty one.
  if (!GetBaseDirFromReg(workDir, sizeof workDir)) workDir[0] = '\0';
  std::string canonical;
  if (!IsRequestPathAllowed(ReadAllowedPrefixes(), path, workDir, &canonical)) {
    // A missing image has no canonical path: it is answered like any missing image.
    if (::access(local.c_str(), F_OK) != 0 && errno == ENOENT) {
      // Only a file that does not exist gets the empty image. Any other failure of the check, such
      // as a file outside the allowed prefixes, is answered with an error page.
      SendGraph(std::string());
      return;
    }
    options_->GetErrorText(RequestError::kPathNotAllowed);
    ShowRequestError();
    return;
  }
  // Sends the path that the prefix check resolved, not the spelling used in the request.
  SendGraph(canonical);
}

// Expects a path that the caller has already checked. The content type is fixed because
// JobGetGraph lets only .gif names through, and nosniff keeps browsers from treating the bytes as
// another type.
void CgiEngine::SendGraph(const std::string& path) {
  output_.Write("Content-Type: image/gif\n").Write("X-Content-Type-Options: nosniff\n\n");
  // An empty path stands for a missing image: the headers go out with no body.
  if (!path.empty()) output_.CopyFile(path);
}

// --- Navigators ---------------------------------------------------------------------------------

void CgiEngine::PagePreviewHeader2() {
  // Only with a file path; without one the answer is empty.
  if (options_->filepath == nullptr) {
    output_.Write("Content-Type: text/html\n\n");
    return;
  }
  ShowPreviewHeader2(options_->filepath);
}

void CgiEngine::PagePreviewHeader1() {
  if (options_->filepath == nullptr) {
    output_.Write("Content-Type: text/html\n\n");
    return;
  }
  ShowPreviewHeader1(options_->filepath);
}

void CgiEngine::ShowPreviewHeader2(const char* path) {
  const char* pageto = options_->GetParam("pageto");
  // Written without NoScriptPolicyLine, unlike the old style navigator, because the buttons of
  // this page work through its own script.
  output_.Write("Content-Type: text/html\n\n")
      .Write("<HTML>\r\n")
      .Write("<HEAD>\r\n")
      .Write("<TITLE>Oracle HTML Navigator</TITLE>\r\n")
      .Write("<SCRIPT LANGUAGE = \"JavaScript\">\r\n")
      .Write("var jump_index = 1\t\t\t// Jump to this page\r\n")
      .Write("  var s_job = \"gethtml\" \r\n");
  // The value goes into the script as a bare number, so nothing but digits may pass. Nine digits
  // at most keep it below one thousand million; anything else gives the fixed count of 3.
  if (IsDigits(pageto) && std::strlen(pageto) <= 9) {
    output_.Write("var num_pages = ").Write(pageto).Write("\r\n");
  } else {
    output_.Write("var num_pages = 3\t\t\t// Total number of pages\r\n");
  }
  // The path is escaped for a script string here and percent-encoded in the browser when new_page
  // builds the address. jump_index holds the current page and stays within 1 to num_pages: with 5
  // pages, typing 12 opens page 5 and typing abc opens page 1. new_page asks for a single page and
  // opens it in the frame called main, the name that ShowPreviewFrames gives it.
  output_.Write("var filepath = \"")
      .WriteString(JsStringEscape(path))
      .Write("\"\t\t// File Path\r\n")
      .Write("function new_page(form, page)\r\n"
             "{\r\n"
             "  form.reqpage.value = page;\r\n"
             "  var task = form.job.options[form.job.selectedIndex].value;\r\n"
             "  window.open(\"tabulon.exe?filepath=\" + encodeURIComponent(filepath) + \"&job=\" + task + "
             "\"&pagefrom=\" + page + \"&pageto=\" + page, \"main\");\r\n"
             "}\r\n"
             "function back(form)\r\n"
             "{\r\n"
             "  if (jump_index > 1) jump_index--;\r\n"
             "  new_page(form, jump_index);\r\n"
             "}\r\n"
             "function forward(form)\r\n"
             "{\r\n"
             "  if (jump_index < num_pages) jump_index++;\r\n"
             "  new_page(form, jump_index);\r\n"
             "}\r\n"
             "function first(form)\r\n"
             "{\r\n"
             "  jump_index = 1;\r\n"
             "  new_page(form, jump_index);\r\n"
             "}\r\n"
             "function last(form)\r\n"
             "{\r\n"
             "  jump_index = num_pages;\r\n"
             "  new_page(form, jump_index);\r\n"
             "}\r\n"
             "function pagenum(form)\r\n"
             "{\r\n"
             "  var page = parseInt(form.reqpage.value, 10);\r\n"
             "  if (isNaN(page) || page < 1) page = 1;\r\n"
             "  if (page > num_pages) page = num_pages;\r\n"
             "  jump_index = page;\r\n"
             "  new_page(form, jump_index);\r\n"
             "}\r\n")
      .Write("</SCRIPT>\r\n")
      .Write("</HEAD>\r\n")
      .Write("<BODY style=\"margin: 4px; font-family: sans-serif; font-size: 13px;\">\r\n")
      .Write("<FORM NAME=\"ThisForm\" target=\"main\" action=\"tabulon.exe\" onSubmit=\"pagenum(this); return false;\">\r\n")
      .Write("<center><table border=\"0\" cellpadding=\"2\"><tr>\r\n")
      .Write("<td><select name=\"job\" size=\"1\"><option value=\"gethtml\" selected>Get Html Page</option>"
             "<option value=\"getexcel\">Convert to excel</option></select></td>\r\n")
      .Write("<td><input type=\"button\" name=\"firstbtn\" value=\"<< \" onClick=\"first(this.form)\"></td>\r\n")
      .Write("<td><input type=\"button\" name=\"backbtn\" value=\" < \" onClick=\"back(this.form)\"></td>\r\n")
      .Write("<td><input type=\"button\" name=\"pagebtn\" value=\"Page:\" onClick=\"pagenum(this.form)\"></td>\r\n")
      .Write("<td><input type=\"text\" name=\"reqpage\" size=\"4\" value=\"1\"></td>\r\n")
      .Write("<td><input type=\"button\" name=\"forwardbtn\" value=\" > \" onClick=\"forward(this.form)\"></td>\r\n")
      .Write("<td><input type=\"button\" name=\"lastbtn\" value=\" >>\" onClick=\"last(this.form)\"></td>\r\n")
      .Write("<td><a href=\"")
      .WriteString(HtmlAttrEscape("tabulon.exe?" + SwapPageName(Env("QUERY_STRING"), "pagename=previewheader2",
                                                                 "pagename=previewheader1")))
      .Write("\">Old Style Form</a></td>\r\n")
      .Write("</tr>\r\n")
      .Write("</table></center>\r\n")
      .Write("</FORM></BODY>\r\n")
      .Write("</HTML>\r\n");
}

void CgiEngine::ShowPreviewHeader1(const char* path) {
  // This navigator needs no script: the browser submits the form into the main frame. Both page
  // fields start at 0, which SendConvertedHtml reads as the whole report, and the Excel choice is
  // the one preselected.
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("<html><head><title>Tabulon</title></head><body>\r\n")
      .Write("<form method=\"GET\" action=\"tabulon.exe\" target=\"main\">\r\n")
      .Write("<table border=\"0\"><tr>\r\n")
      .Write("<td><input type=\"radio\" name=\"job\" value=\"gethtml\">Get Html Page</td>\r\n")
      .Write("<td>From Page <input type=\"text\" name=\"pagefrom\" size=\"4\" value=\"0\"> To Page "
             "<input type=\"text\" name=\"pageto\" size=\"4\" value=\"0\"></td>\r\n")
      .Write("<td><a href=\"")
      .WriteString(HtmlAttrEscape("tabulon.exe?" + SwapPageName(Env("QUERY_STRING"), "pagename=previewheader1",
                                                                 "pagename=previewheader2")))
      .Write("\">New Style Form</a></td>\r\n")
      .Write("</tr><tr>\r\n")
      .Write("<td><input type=\"radio\" name=\"job\" value=\"getexcel\" checked>Convert to Excel</td>\r\n")
      .Write("<td><input type=\"submit\" value=\"Submit\"></td>\r\n")
      .Write("</tr></table>\r\n")
      .Write("<input type=\"hidden\" name=\"filepath\" value=\"")
      .WriteString(HtmlAttrEscape(path))
      .Write("\">\r\n")
      .Write("</form>\r\n")
      .Write("</body></html>\r\n");
}
