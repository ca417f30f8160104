// Rewriting of report-server pages so that every further step of the user leads through the engine:
// parameter forms (their action becomes the engine, their own action travels in `originaction`),
// forms that build their request in script, bookmark framesets and pages of links. Also the script
// that puts a page's option controls into the state of the request's options.
//
// What these pages carry comes from a report server, so they are served in the report sandbox
// (WriteReportContentPolicy): an opaque origin in which the report's scripts cannot act with the
// administrator's cookie. Every request value written into them is escaped for its place.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/system_utils.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "webapp/cgi_engine.h"
#include "webapp/page_rewriting.h"

namespace {

// Pages larger than this are not rewritten: a parameter form or a frameset is a few kilobytes.
constexpr size_t kMaxPageSize = 16u << 20;
// FindBaseHref refuses a longer base folder, while AnalyseBookmark cuts a longer frame target to
// this length.
constexpr size_t kMaxBaseFolder = 511;

// Reads a whole file into `text`. On false, `text` may hold the part read so far, so callers must
// not use it.
bool ReadPage(const char* path, std::string* text) {
  text->clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(block, static_cast<size_t>(n));
    // Checked after each block, so the text can exceed the limit by less than one block before the
    // page is refused. A page of exactly 16 MiB is still accepted.
    if (text->size() > kMaxPageSize) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// The position of attribute `name` (followed by blanks and '=') at a word boundary inside
// [start, end), and the position after its '='; null when absent.
const char* FindAttribute(const char* start, const char* end, const char* name, const char** afterEquals) {
  const size_t length = std::strlen(name);
  for (const char* at = FindInRangeNoCase(start, end, name); at != nullptr;
       at = FindInRangeNoCase(at + 1, end, name)) {
    // At the very start of the range a blank is assumed, so callers must begin at a word boundary,
    // as form + 5 does. The test keeps data-action from being taken for action.
    const char before = at > start ? at[-1] : ' ';
    if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '-') continue;
    const char* p = at + length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    // A name without '=' is not the attribute wanted, for example the same word inside another
    // value, so the search goes on behind it.
    if (p >= end || *p != '=') continue;
    ++p;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    *afterEquals = p;
    return at;
  }
  return nullptr;
}

// The value at `p` (quoted with " or ', or up to a blank or '>'), as [*valueStart, *valueEnd); the
// return value is the end of the value with its closing quote.
const char* AttributeValue(const char* p, const char* end, const char** valueStart, const char** valueEnd) {
  // The two results tell callers different things: the value range excludes the quotes, while the
  // returned position lies behind the closing one. Code that replaces the value with its quotes
  // continues from the returned position.
  if (p < end && (*p == '"' || *p == '\'')) {
    const char quote = *p;
    *valueStart = p + 1;
    // A quote that is never closed makes the value run to `end`, which for the callers here is the
    // end of the tag.
    const char* close = static_cast<const char*>(std::memchr(p + 1, quote, static_cast<size_t>(end - p - 1)));
    *valueEnd = close != nullptr ? close : end;
    return close != nullptr ? close + 1 : end;
  }
  *valueStart = p;
  const char* q = p;
  while (q < end && !IsBlankOrTab(*q) && *q != '>') ++q;
  *valueEnd = q;
  return q;
}

// Whether `text` begins with a URL scheme ("http:", "mailto:", ...).
bool HasScheme(const std::string& text) {
  // Only the text before the first colon decides. In mailto:x it is a scheme, in a/b:c the slash
  // rules it out, and 1a:x fails because a scheme begins with a letter.
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::isalpha(static_cast<unsigned char>(text[0])) != 0;
}

// "scheme://host[:port]" of a URL: its text up to the first '/' after its eighth character.
std::string OriginOfUrl(const std::string& url) {
  const size_t slash = url.size() > 8 ? url.find('/', 8) : std::string::npos;
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// A reference of a report-server page made absolute against the page's base folder. Addresses with a
// scheme stay as they are, and server-absolute ones take the base's scheme and host.
std::string Resolve(const std::string& base, const std::string& reference) {
  if (HasScheme(reference)) return reference;
  if (reference.compare(0, 2, "//") == 0) {
    const size_t colon = base.find(':');
    return (colon != std::string::npos ? base.substr(0, colon + 1) : std::string("http:")) + reference;
  }
  if (!reference.empty() && reference[0] == '/' && HasScheme(base)) return OriginOfUrl(base) + reference;
  return base + reference;
}

}  // namespace

int FindBaseHref(const char* start, const char* end, std::string* folder) {
  // Returns 0 with the folder, 1 when there is no complete base tag, and 2 when the tag has no
  // href or its folder is too long. The folder stays empty unless 0 is returned.
  folder->clear();
  const char* tag = FindInRangeNoCase(start, end, "<base ");
  if (tag == nullptr) return 1;
  const char* close = static_cast<const char*>(std::memchr(tag, '>', static_cast<size_t>(end - tag)));
  if (close == nullptr) return 1;
  const char* href = FindInRangeNoCase(tag, close, "href=");
  if (href == nullptr) return 2;
  const char* value = href + 5;
  // Default for a value without quotes, or with an unclosed one: it extends to the end of the tag.
  const char* valueEnd = close;
  if (value < close && *value == '"') {
    ++value;
    const char* quote = static_cast<const char*>(std::memchr(value, '"', static_cast<size_t>(close - value)));
    if (quote != nullptr) valueEnd = quote;
  }
  std::string text(value, valueEnd);
  const size_t slash = text.rfind('/');
  text.erase(slash == std::string::npos ? 0 : slash + 1);
  if (text.size() > kMaxBaseFolder) return 2;
  *folder = text;
  return 0;
}

void CgiEngine::WriteReportContentPolicy(bool downloads) {
  // No allow-same-origin: the page runs in an opaque origin, never as this console. The rewritten
  // forms submit through their script, so scripts and forms stay allowed.
  output_.Write("Content-Security-Policy: sandbox allow-scripts allow-forms allow-popups "
                "allow-top-navigation-by-user-activation")
      .Write(downloads ? " allow-downloads" : "")
      .Write("\n");
}

// --- Parameter forms ----------------------------------------------------------------------------

void CgiEngine::RewriteReportForm(const char* source, const std::string& engineUrl) {
  // The page is copied into `out` piece by piece with insertions in between, and `copied` marks
  // the first byte not yet taken over. The source text is never changed, so pointers into it stay
  // valid throughout.
  std::string page;
  if (!ReadPage(source, &page)) {
    ShowErrorPage(FailureStatus::kInternal, "Failed to open the file download from report server");
    return;
  }
  const char* text = page.data();
  const char* end = text + page.size();
  const char* filepath = options_->filepath != nullptr ? options_->filepath : "";
  std::string out;
  const char* copied = text;
  // The page's relative references must still reach the report server.
  if (FindInRangeNoCase(text, end, "<base href") == nullptr && ClassifyRequestPath(filepath, nullptr) == RequestPathKind::kWebUrl) {
    const char* head = FindInRangeNoCase(text, end, "<head>");
    // The base goes directly behind the head tag so that it precedes the references it applies to.
    // A page without a head tag gets it in front of everything.
    if (head != nullptr) {
      out.append(text, head + 6);
      copied = head + 6;
    }
    out += "\n<base href=\"" + HtmlAttrEscape(filepath) + "\">";
  }
  const char* form = FindInRangeNoCase(copied, end, "<form ");
  const char* formEnd = form != nullptr ? FindInRangeNoCase(form, end, "</form>") : nullptr;
  const char* tagEnd = form != nullptr ? static_cast<const char*>(std::memchr(form, '>', static_cast<size_t>(end - form))) : nullptr;
  // A form counts only if its opening tag closes before the end tag begins. If not, the page is
  // sent on with nothing but the base added.
  if (form == nullptr || formEnd == nullptr || tagEnd == nullptr || tagEnd > formEnd) {
    out.append(copied, end);
    WriteReportContentPolicy(false);
    output_.Write("Content-Type: text/html\n\n").WriteString(out);
    return;
  }
  const char* afterEquals = nullptr;
  const char* action = FindAttribute(form + 5, tagEnd, "action", &afterEquals);
  if (action == nullptr) {
    const char* ignored = nullptr;
    // Recognises a form that sends its request through script: no action, a submit handler that
    // returns false, and the method get. Apart from the case of letters, the three attributes must
    // be spelled exactly like this, with double quotes.
    const bool repform = FindInRangeNoCase(form, tagEnd, "name=\"repform\"") != nullptr &&
                         FindInRangeNoCase(form, tagEnd, "onsubmit=\"return false\"") != nullptr &&
                         FindAttribute(form + 5, tagEnd, "method", &ignored) != nullptr &&
                         FindInRangeNoCase(form, tagEnd, "method=\"get\"") != nullptr;
    if (repform) {
      WriteRunScript(page);
      return;
    }
    // A form that names no target is left as the report server wrote it.
    out.append(copied, end);
    WriteReportContentPolicy(false);
    output_.Write("Content-Type: text/html\n\n").WriteString(out);
    return;
  }
  const char* valueStart = nullptr;
  const char* valueEnd = nullptr;
  const char* afterValue = AttributeValue(afterEquals, tagEnd, &valueStart, &valueEnd);
  const std::string ownAction(valueStart, valueEnd);
  // AttributeValue steps over an opening quote, so a value that starts later than the text behind
  // '=' was quoted.
  const bool quoted = valueStart != afterEquals;
  out.append(copied, afterEquals);
  // The new address reuses the quote character of the page, and an unquoted value gains double
  // quotes. So action=/run method=post becomes action="engine address" method=post, with the rest
  // of the tag copied from behind the old value.
  out += quoted ? std::string(1, *afterEquals) : std::string("\"");
  out += HtmlAttrEscape(engineUrl);
  out += quoted ? std::string(1, *afterEquals) : std::string("\"");
  out.append(afterValue, tagEnd + 1);

  std::string origin;
  // A form with an empty action submits to the address of its own page, which here is filepath.
  if (ownAction.empty()) {
    origin = filepath;
  } else if (ownAction[0] == '/' && ownAction.compare(0, 2, "//") != 0) {
    origin = OriginOfUrl(filepath) + ownAction;
  } else if (HasScheme(ownAction)) {
    origin = ownAction;
  } else {
    // A relative action is relative to the page the form came from.
    std::string folder = filepath;
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos) folder.erase(slash + 1);
    origin = Resolve(folder, ownAction);
  }
  const char* job = options_->GetParam("job");
  // No field is written for getexcel or for a missing job. PostReportForm later removes this field
  // again, along with originaction, so that the report server does not receive them.
  if (job != nullptr && strcasecmp(job, "getexcel") != 0) {
    out += "\r\n<input type='hidden' name='job' value='" + HtmlAttrEscape(job) + "'>\r\n";
  }
  if (options_->saveasfile != nullptr) {
    out += "\r\n<input type='hidden' name='saveasfile' value='" + HtmlAttrEscape(options_->saveasfile) + "'>\r\n";
  } else {
    out += "<!-- No saveasfile param -->\r\n";
  }
  // The hidden fields are placed directly behind the opening tag, and so inside the form;
  // otherwise the browser would not submit them.
  out += "\r\n<input type='hidden' name='originaction' value='" + HtmlAttrEscape(origin) + "'>\r\n";
  out.append(tagEnd + 1, end);
  WriteReportContentPolicy(false);
  output_.Write("Content-Type: text/html\n\n").WriteString(out);
}

void CgiEngine::WriteRunScript(const std::string& page) {
  std::string script =
      "<script LANGUAGE=\"JavaScript\">\n"
      "  function runTabulon()\n"
      "  {\n"
      "    var paramsep = \"&\";\n"
      "\tvar URL = document.REPFORM.action ;\n"
      "    var first = URL.indexOf(\"?\") < 0;\n"
      "    for (var i = 0; i < document.REPFORM.elements.length; i++) {\n"
      "      var e = document.REPFORM.elements[i];\n"
      "      if (!e.name || ((e.type == \"checkbox\" || e.type == \"radio\") && !e.checked)) continue;\n"
      "      URL = URL + (first ? \"?\" : paramsep) + e.name + \"=\" + escape(e.value);\n"
      "      first = false;\n"
      "    }\n"
      "   URL = \"tabulon.exe?filepath=\" + escape(URL)";
  const char* queryText = Env("QUERY_STRING");
  const std::string query = queryText != nullptr ? queryText : "";
  bool hasFilepath = false;
  std::string kept;
  size_t at = 0;
  // The last pair ends at the size of the query, which moves `at` one past it and stops the loop.
  // An empty query passes through once and yields an empty pair, which is ignored.
  while (at <= query.size()) {
    size_t next = query.find('&', at);
    if (next == std::string::npos) next = query.size();
    const std::string pair = query.substr(at, next - at);
    // The old filepath is dropped because the script supplies a new one. showparaform is dropped
    // as well, and the other pairs are kept in their order.
    if (StartsWithNoCase(pair.c_str(), "filepath=")) {
      hasFilepath = true;
    } else if (!pair.empty() && !StartsWithNoCase(pair.c_str(), "showparaform=")) {
      kept += "&" + pair;
    }
    at = next + 1;
  }
  // Each kept pair brings its own '&', so a length of 2 means there is at least one. Without a
  // filepath in the query, or with nothing kept, the script sends filepath alone.
  if (hasFilepath && kept.size() >= 2) {
    const char* job = options_->GetParam("job");
    // These parts are added to the script as string literals, hence the script escaping rather
    // than HTML escaping.
    script += " + \"&job=" + JsStringEscape(job != nullptr ? job : "getexcel") + "\"";
    script += " + \"" + JsStringEscape(kept) + "\"";
  }
  script += "; \n"
            "      runWindow = window.open(\"\",\"_self\",\"\");\n"
            "      runWindow.location=URL;\n"
            "  }\n"
            "   </script>\n";
  std::string out = script;
  const char* text = page.data();
  const char* end = text + page.size();
  const char* form = FindInRangeNoCase(text, end, "<form ");
  if (form == nullptr) {
    out += page;
  } else {
    out.append(text, form + 6);
    // Inserted ahead of the form's own attributes because browsers keep the first of two equal
    // attributes. The name must be in capitals, as the script addresses document.REPFORM and
    // script names are case-sensitive.
    out += " NAME=\"REPFORM\" onSubmit=\"return false\" ";
    const char* submit = FindInRangeNoCase(form, end, "<input type=submit");
    const char* quotedSubmit = FindInRangeNoCase(form, end, "<input type=\"submit\"");
    size_t length = std::strlen("<input type=submit");
    // Takes whichever spelling of the submit button comes first. `length` has to change with it,
    // since the quoted form is two characters longer and the click handler is inserted directly
    // behind it.
    if (quotedSubmit != nullptr && (submit == nullptr || quotedSubmit < submit)) {
      submit = quotedSubmit;
      length = std::strlen("<input type=\"submit\"");
    }
    if (submit == nullptr) {
      out.append(form + 6, end);
    } else {
      out.append(form + 6, submit + length);
      // The form's submit handler returns false and stops the browser's own submission, so this
      // click is what starts the request.
      out += " onClick=\"runTabulon();\" ";
      out.append(submit + length, end);
    }
  }
  WriteReportContentPolicy(false);
  output_.Write("Content-Type: text/html\n\n").WriteString(out);
}

// --- Bookmark frames and link pages -------------------------------------------------------------

bool CgiEngine::ReadPageAndBase(const char* source, std::string* page, std::string* base) {
  // On false the error page has already been written, so callers must return without any output of
  // their own.
  if (!ReadPage(source, page)) {
    ShowErrorPage(FailureStatus::kInternal, "Failed to open the file download from report server");
    return false;
  }
  const int found = FindBaseHref(page->data(), page->data() + page->size(), base);
  if (found != 0) {
    ShowErrorPage(FailureStatus::kRefused,
                  found == 1 ? "Failed to find 'base' token in the html file" : "Failed to find 'href' token in the html file");
    return false;
  }
  return true;
}

void CgiEngine::AnalyseBookmark(const char* source) {
  std::string page;
  std::string base;
  if (!ReadPageAndBase(source, &page, &base)) return;
  const char* text = page.data();
  const char* end = text + page.size();
  const char* frameset = FindInRangeNoCase(text, end, "<frameset ");
  if (frameset == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Failed to find 'frameset' token in the html file");
    return;
  }
  const char* framesetEnd = FindInRangeNoCase(frameset, end, "</frameset>");
  if (framesetEnd == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Failed to find '</frameset>' token in the html file");
    return;
  }
  std::string out;
  // Copying starts at the frameset, so the head and its base tag are left out and a fresh html tag
  // is written around the result. With no base in the answer, the relative engine addresses set
  // below lead to this engine and not to the report server.
  const char* copied = frameset;
  for (const char* frame = FindInRangeNoCase(frameset, framesetEnd, "<frame "); frame != nullptr;
       frame = FindInRangeNoCase(frame + 1, framesetEnd, "<frame ")) {
    const char* tagEnd = static_cast<const char*>(std::memchr(frame, '>', static_cast<size_t>(framesetEnd - frame)));
    if (tagEnd == nullptr) break;
    const char* afterEquals = nullptr;
    // A frame without src needs no step of its own: `copied` stays where it is, and the next copy
    // takes the frame over unchanged.
    if (FindAttribute(frame + 6, tagEnd, "src", &afterEquals) == nullptr) continue;
    const char* valueStart = nullptr;
    const char* valueEnd = nullptr;
    if (afterEquals < tagEnd && *afterEquals == '\'') {
      // Single quotes are not a value's quotes for the report servers' frames: up to a blank.
      valueStart = afterEquals;
      valueEnd = valueStart;
      while (valueEnd < tagEnd && !IsBlank(*valueEnd)) ++valueEnd;
    } else {
      AttributeValue(afterEquals, tagEnd, &valueStart, &valueEnd);
    }
    const char* ignored = nullptr;
    // A frame with a name gets its target converted and shown inline, while one without a name is
    // requested with job=chglink.
    const bool named = FindAttribute(frame + 6, tagEnd, "name", &ignored) != nullptr;
    std::string target = Resolve(base, std::string(valueStart, valueEnd));
    // Shortened before the encoding, so the cut can't fall inside a percent escape.
    if (target.size() > kMaxBaseFolder) target.resize(kMaxBaseFolder);
    // Copies up to the value and resumes at its end, so quotes around the value are kept from the
    // page and enclose the new address.
    out.append(copied, valueStart);
    out += named ? "tabulon.exe?disposition=inline&filepath=" : "tabulon.exe?job=chglink&filepath=";
    out += UrlEncode(target);
    copied = valueEnd;
  }
  out.append(copied, framesetEnd);
  WriteReportContentPolicy(true);
  output_.Write("Content-Type: text/html\r\n\r\n").Write("<html>").WriteString(out).Write("</frameset></html>");
}

void CgiEngine::ChangeLinks(const char* source) {
  std::string page;
  std::string base;
  if (!ReadPageAndBase(source, &page, &base)) return;
  // Not const, because the base tag is overwritten inside `page` before anything is copied from
  // it.
  char* text = page.data();
  char* end = text + page.size();
  // The page's base would send the rewritten links back to the report server: it is taken out.
  char* tag = const_cast<char*>(FindInRangeNoCase(text, end, "<base "));
  // Neither search can fail here: ReadPageAndBase has returned true, so the page holds a base tag
  // with a closing '>'.
  char* close = static_cast<char*>(std::memchr(tag, '>', static_cast<size_t>(end - tag)));
  if (close - tag < 9) {
    std::fill(tag, close + 1, ' ');
  } else {
    // Turns the tag into an HTML comment in place: its first four bytes open the comment, and the
    // two bytes before '>' close it. The page keeps its length, so `text` and `end` remain valid.
    std::memcpy(tag, "<!--", 4);
    std::memcpy(close - 2, "--", 2);
  }
  std::string out;
  const char* copied = text;
  // Matches links whose first attribute is href, written directly behind one blank. Others are
  // copied as they are.
  for (const char* link = FindInRangeNoCase(text, end, "<a href="); link != nullptr;
       link = FindInRangeNoCase(link + 1, end, "<a href=")) {
    const char* valueStart = nullptr;
    const char* valueEnd = nullptr;
    const char* value = link + 8;
    if (value < end && *value == '"') {
      valueStart = value + 1;
      const char* quote = static_cast<const char*>(std::memchr(valueStart, '"', static_cast<size_t>(end - valueStart)));
      // With no closing quote, the rest of the page is taken as the value.
      valueEnd = quote != nullptr ? quote : end;
    } else {
      valueStart = value;
      valueEnd = value;
      while (valueEnd < end && !IsBlank(*valueEnd) && *valueEnd != '>') ++valueEnd;
    }
    std::string reference(valueStart, valueEnd);
    const size_t fragment = reference.find('#');
    // Once encoded, a fragment would become part of the file path: doc.pdf#page=3 is requested as
    // doc.pdf.
    if (fragment != std::string::npos) reference.erase(fragment);
    out.append(copied, valueStart);
    out += "tabulon.exe?filepath=" + UrlEncode(Resolve(base, reference));
    copied = valueEnd;
  }
  out.append(copied, static_cast<const char*>(end));
  WriteReportContentPolicy(true);
  output_.Write("Content-Type: text/html\r\n\r\n").WriteString(out);
}

// --- The option controls' state -----------------------------------------------------------------

std::vector<std::string> CgiEngine::RestoreSettingsScript(const ConvertOptions& o, int kind) {
  // Values may come from a client's cookie: each index is kept inside its group.
  const auto clamp = [](int value, int high) { return std::to_string(std::clamp(value, 0, high)); };
  // In these radio groups the first button means on, so true gives index 0.
  const auto onOff = [](bool on) { return std::string(on ? "0" : "1"); };
  std::vector<std::string> lines;
  // Five formats, indexes 0 to 4: a stored 7 selects the last button and -1 the first, so the
  // script never addresses a button outside the group.
  lines.push_back("this.document.form1.fileformat[" + clamp(static_cast<int>(o.fileformat), 4) + "].checked = true;");
  // Zero stands for no fixed number of rows and is shown as the word auto.
  lines.push_back(o.maxrow == 0 ? std::string("this.document.form1.maxrow.value = \"auto\";")
                                : "this.document.form1.maxrow.value = \"" + std::to_string(o.maxrow) + "\";");
  lines.push_back("this.document.form1.disposition[" + clamp(o.disposition, 1) + "].checked = true;");
  // The order of this group is reversed: on is index 1 here, so onOff must not be used for it.
  lines.push_back(std::string("this.document.form1.formatdetect[") + (o.formatdetect ? "1" : "0") + "].checked = true;");
  lines.push_back("this.document.form1.enablecolor[" + onOff(o.enablecolor != 0) + "].checked = true;");
  lines.push_back("this.document.form1.enablefont[" + onOff(o.enablefont != 0) + "].checked = true;");
  lines.push_back("this.document.form1.bodyonly[" + onOff(o.bodyonly != 0) + "].checked = true;");
  // For these two kinds ignnum is addressed as one checkbox, not as a group, and is only ever
  // switched on. The controls set further down are left alone, because the list ends here.
  if (kind == 0 || kind == 2) {
    if (o.ignnum) lines.push_back("this.document.form1.ignnum.checked = true;");
    return lines;
  }
  lines.push_back("this.document.form1.ignnum[" + onOff(o.ignnum != 0) + "].checked = true;");
  lines.push_back("this.document.form1.spaishnumfmt[" + clamp(static_cast<int>(o.spaishnumfmt), 2) +
                  "].checked = true;");
  lines.push_back("this.document.form1.pagebreak[" + onOff(o.pagebreak != 0) + "].checked = true;");
  lines.push_back("this.document.form1.showimg[" + onOff(o.showimg != 0) + "].checked = true;");
  lines.push_back("this.document.form1.useie[" + onOff(o.useie != 0) + "].checked = true;");
  // The character set is looked up by its value, since its number is not its position in the list.
  // Option values are strings, so the number is quoted for the strict comparison; with no match
  // the selection stays as it was.
  lines.push_back("for (var i = 0; i < this.document.form1.charset.length; i++) {");
  lines.push_back("\tif (this.document.form1.charset.options[i].value === '" + std::to_string(o.charset) + "') {");
  lines.push_back("\t\tthis.document.form1.charset.options[i].selected = true;");
  lines.push_back("\t}");
  lines.push_back("}");
  return lines;
}
