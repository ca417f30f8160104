// The error page that every failure of the engine ends in, with its diagnostic block and retry form.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/system_utils.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "common/work_files.h"
#include "reader/report_book.h"
#include "webapp/cgi_diagnostics.h"
#include "webapp/cgi_engine.h"
#include "webapp/page_text.h"

namespace {

constexpr char kExcelOutOfMemory[] =
    "Microsoft Excel cannot open or save any more documents because there is not enough available memory or disk space";
constexpr char kExcelAddWorkbook[] = "RB_Excel2000_Loop_Start_AddWorkBook";

// The folders a message may name that a client who is not a logged-on administrator must not learn,
// beside any other absolute path (HideFolders): the work directory and the temporary folder, whose
// names may hold blanks.
std::vector<std::string> ShownFolders() {
  char workDir[kMaxPath] = {};
  GetWorkDir(workDir, sizeof workDir);
  const char* temp = std::getenv("TMPDIR");
  return {workDir, temp != nullptr ? temp : "/tmp"};
}

}  // namespace

std::string CgiEngine::PageText(const std::string& text) const {
  return MessageHtml(logged_on_ ? text : HideFolders(text, ShownFolders()));
}

void CgiEngine::ShowRequestError() {
  const int32_t status = options_->errorstatus;
  ShowErrorPage(status != 0 ? static_cast<FailureStatus>(status) : FailureStatus::kRefused, options_->errortext);
}

void CgiEngine::ShowReportFailure(const ReportFailure& failure) {
  ShowErrorPage(StatusOfReportFailure(failure), failure.text(), cancel_);
}

void CgiEngine::ShowErrorPage(FailureStatus status, const std::string& message, const std::atomic<int32_t>* stopFlag) {
  const bool stopped = stopFlag != nullptr && stopFlag->load(std::memory_order_relaxed) == 1;
  // Only a logged-on administrator learns the machine's folders and accounts. The task's status
  // answer carries the same text as the page.
  const std::string html = PageText(message);
  if (outcome_ != nullptr) {
    // A task asked to stop ends stopped, whichever step noticed it (a download reports it as its
    // failure).
    const bool asked = stopped || (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed) != 0);
    outcome_->End(asked ? TaskState::kStopped : TaskState::kFailed, PlainTextOfHtml(html));
  }
  const std::string user = HtmlEscape(GetCurrentUserName());
  const bool admin = IsUserAdmin();
  output_.WriteString(FailureStatusLine(status))
      .WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("<html>\r\n")
      .Write("<head>\r\n")
      .Write("<title>Error Page</title>\r\n")
      .Write("</head>\r\n")
      .Write("<body bgcolor=\"#D0D0D0\">\r\n")
      .Write("<p>Sorry! Tabulon encounterd an error that prevent Tabulon from fulfilling your request.</p>\r\n")
      .Write("<p>Error message :</p>\r\n")
      .Write("<p><font color=\"#0000FF\">")
      .WriteString(html)
      .Write("</font></p>\r\n");
  if (logged_on_) {
    output_.Write("<p>Current user:<b>").WriteString(user).Write("</b>(Has administrator privilege: ")
        .Write(admin ? "Yes" : "No.")
        .Write(")\r\n");
  }

  const bool outOfMemory = message.find(kExcelOutOfMemory) != std::string::npos;
  if (outOfMemory || message.find(kExcelAddWorkbook) != std::string::npos) {
    output_.Write("<p><font color=\"#0000CC\">Please read <a href=\"")
        .WriteString(HtmlAttrEscape(build_config::kSupportArticleUrl1))
        .Write("\">this article</a> on the identity that Microsoft Excel runs as.</font></p>\r\n");
    if (outOfMemory && !admin && logged_on_) {
      output_.Write("<p>Tip: <font color=\"#0000CC\">In the <b>Identity</b> table of <b>Microsoft Excel Application "
                    "Properties</b> please choose <b>the user</b> and then enter the user <b>")
          .WriteString(user)
          .Write("</b> and password.</font></p>\r\n");
    }
    output_.Write("<p><font color=\"#0000CC\">Please try it.Please contact ")
        .Write(build_config::kSupportEmail)
        .Write(" if problem still exists.</font></p>\r\n");
    if (!outOfMemory && !admin && logged_on_) {
      output_.Write("<p><font color='blue'>If possible please start the web server as SYSTEM or administrator, or "
                    "assign the user <b>")
          .WriteString(user)
          .Write("</b> with administrator privilege.</font></p>\r\n");
    }
  }

  if (stopped) return;

  Trace("Before_OutputFilePath");
  OutputFilePath(trace_, trace_size_);
  Trace("After_OutputFilePath");

  output_.Write("<hr>\r\n")
      .Write("<hr>\r\n")
      .Write("<center>\r\n")
      .Write("<table border=\"1\" cellspacing=\"1\" width=\"411\">\r\n")
      .Write("  <tr>\r\n")
      .Write("    <td align=\"center\" width=\"150\">Help</td>\r\n")
      .Write("    <td align=\"center\" width=\"171\"><a href=\"tabulon.exe?job=getwebpage&amp;pagename=index\">Index</a></td>\r\n");
  if (!StoredDefaultsInForce()) {
    output_.Write("    <td align=\"center\" width=\"167\"><a "
                  "href=\"tabulon.exe?job=getwebpage&amp;pagename=setcookie\">Client Setup</a></td>\r\n");
  }
  output_.Write("    <td align=\"center\" width=\"167\"><a href=\"tabulon.exe?job=getwebpage&pagename=setup\">Tabulon "
                "Manager</a></td>\r\n")
      .Write("  </tr>\r\n")
      .Write("</table>\r\n")
      .Write("</center>\r\n")
      .Write("</body>\r\n")
      .Write("</html>\r\n");
}

// The diagnostic block: the path the request gave, where a download was saved, and a form to try
// again. It shows server paths, so only a logged-on administrator sees it.
void CgiEngine::OutputFilePath(char* trace, int traceSize) {
  auto step = [&](const char* name) {
    if (trace != nullptr && traceSize > 0) std::snprintf(trace, static_cast<size_t>(traceSize), "%s", name);
  };
  if (!logged_on_ || options_ == nullptr || options_->filepath == nullptr) return;
  const std::string filepath = options_->filepath;
  // A file the engine made (the request's upload) is gone when the page is read, and no request may
  // name it: the page neither shows its path nor offers it back.
  const size_t slash = filepath.find_last_of("/\\");
  if (IsEngineFileName(slash == std::string::npos ? filepath : filepath.substr(slash + 1))) {
    output_.Write("<hr>\r\n")
        .Write("<p>Please choose another file on the <a href=\"tabulon.exe?job=getwebpage&amp;pagename=upload\">"
               "upload page</a>.</p>\r\n");
    return;
  }
  bool masked = false;
  const bool remote = StartsWithNoCase(filepath.c_str(), "http://") || StartsWithNoCase(filepath.c_str(), "https://");
  const std::string shown = remote ? MaskConnectInfo(filepath, &masked) : filepath;
  output_.Write("<hr>\r\n")
      .Write("<p>The path passed to Tabulon is:</p>\r\n")
      .Write("<p><pre>")
      .WriteString(HtmlEscape(shown))
      .Write("</pre></p>\r\n");
  if (source_path_ != nullptr) {
    step("Before_OutputForm_pFilePathLocal_NotNull");
    step("Before_OutputForm_pFilePathLocal_NotNull*2");
    const std::string source = source_path_;
    if (source.compare(0, shown.size(), shown) != 0 && remote) {
      step("Before_OutputForm_pFilePathLocal_NotNull*3");
      if (!masked) {
        output_.Write("<p>Click <a href=\"").WriteString(HtmlAttrEscape(filepath)).Write("\">here</a> to test the link. </p>\r\n");
      }
      // The downloaded copies (the report, its style sheet) are removed when the request ends: the
      // page names no file that is gone by the time it is read.
      step("Before_OutputForm_pFilePathLocal_NotNull*4");
      step("Before_OutputForm_pFilePathLocal_NotNull*5");
    }
  } else {
    step("Before_OutputForm_pFilePathLocal_Null");
  }
  output_.Write("<hr>\r\n");
  step("Before_OutputForm");
  OutputForm();
}

void CgiEngine::OutputForm() {
  static const char* const kFormats[][2] = {{"auto", "Auto Select"},
                                            {"delimited", "Delimited"},
                                            {"excel", "Native Excel"},
                                            {"mht", "Excel-compatible(MHT)"},
                                            {"xml", "Excel-compatible(XML)"}};
  static const char* const kDispositions[][2] = {{"inline", "Inline"}, {"attachment", "Attachment"}};
  output_.Write("<form method=\"GET\" action=\"tabulon.exe\"  target=\"_top\">\r\n")
      .Write("<p>Please input the full file path on the server (as file:/folder/report.htm) , then click   \r\n")
      .Write("&quot;submit&quot; to convert the file to excel .<br>  \r\n")
      .Write("File Path:<input type=\"text\" name=\"filepath\" size=\"90\" ");
  if (options_->filepath != nullptr) {
    // Connection values of a report server never reach a page, not even to be sent back.
    const std::string value = options_->filepath;
    const bool remote = StartsWithNoCase(value.c_str(), "http://") || StartsWithNoCase(value.c_str(), "https://");
    output_.Write("value=\"").WriteString(HtmlAttrEscape(remote ? MaskConnectInfo(value, nullptr) : value)).Write("\"");
  }
  output_.Write(" ><br>  \r\n")
      .Write("From Page <input type=\"text\" name=\"pagefrom\" size=\"5\" value=\"0\">To Page<input type=\"text\" "
             "name=\"pageto\" size=\"5\" value=\"0\"> \r\n")
      .Write("<br>\r\n")
      .Write("Output File Format:<select size=\"1\" name=\"fileformat\">\r\n");
  // "  <option " + "selected" for the current value + " value=..."
  const auto writeOptions = [this](const char* const (*options)[2], int count, int current) {
    for (int i = 0; i < count; ++i) {
      output_.Write("  <option ")
          .Write(current == i ? "selected" : "")
          .Write(" value=\"")
          .Write(options[i][0])
          .Write("\">")
          .Write(options[i][1])
          .Write("</option>\r\n");
    }
  };
  writeOptions(kFormats, 5, static_cast<int>(options_->fileformat));
  output_.Write("</select><br>\r\n").Write("Content-disposition: <select size=\"1\" name=\"disposition\">\r\n");
  writeOptions(kDispositions, 2, options_->disposition);
  output_.Write("</select><br>\r\n")
      .Write("&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;\r\n")
      .Write("&nbsp;&nbsp; <input type=\"submit\" value=\"Submit\" name=\"B1\"></p>  \r\n")
      .Write("</form>\r\n");
}
