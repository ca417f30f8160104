// CgiEngine::DoConvert and its dispatcher: the steps every request goes through, the URL protocols
// of the engine (the inline-download redirect and the hidden file path with its task page), and
// the tables of jobs and console pages.
#include "webapp/cgi_engine.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/file_path_prefix.h"
#include "common/registry_settings.h"
#include "common/report_download.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "net/connect_policy.h"
#include "net/http_client.h"
#include "platform/ascii_text.h"
#include "platform/framework_exception.h"
#include "webapp/html_resources.h"
#include "webapp/logon_state.h"
#include "webapp/page_text.h"
#include "webapp/request_error.h"

namespace {

constexpr int kTaskPageTemplate = 24899;
constexpr char kHiddenPrefix[] = "HIDDENNAME";
constexpr size_t kHiddenFlagOffset = sizeof kHiddenPrefix - 1;  // the flag follows "HIDDENNAME"

std::atomic<int> g_redirectCounter{-1};  // -1 until seeded from the clock

using platform::HasControlBytes;

// The position of the hidden path's flag in `text`: after "filepath=HIDDENNAME" standing at the start
// or after '&' or '?'; npos when there is none.
size_t HiddenFlagPosition(const std::string& text) {
  static const char kMarker[] = "filepath=HIDDENNAME";
  const size_t length = sizeof kMarker - 1;
  for (size_t at = 0; at + length < text.size(); ++at) {
    if ((at == 0 || text[at - 1] == '&' || text[at - 1] == '?') && strncasecmp(text.c_str() + at, kMarker, length) == 0) {
      return at + length;
    }
  }
  return std::string::npos;
}

// The names of the cookies in a Cookie header, for a page: never their values.
std::string CookieNames(const char* cookie) {
  std::string names;
  if (cookie == nullptr) return names;
  for (const char* piece = cookie; *piece != '\0';) {
    const char* end = std::strchr(piece, ';');
    if (end == nullptr) end = piece + std::strlen(piece);
    std::string text(piece, end);
    const size_t equals = text.find('=');
    if (equals != std::string::npos) text.erase(equals);
    const size_t first = text.find_first_not_of(' ');
    if (first != std::string::npos) {
      if (!names.empty()) names += "; ";
      names += text.substr(first);
    }
    piece = *end == ';' ? end + 1 : end;
  }
  return names;
}

}  // namespace

// --- Tables -------------------------------------------------------------------------------------
// The jobs and console pages, matched ignoring ASCII case, in table order.

const CgiEngine::Route CgiEngine::kJobs[] = {
    {"gethtml", false, &CgiEngine::ConvertReport},
    {"setcookie", false, &CgiEngine::JobSetCookie},
    {"preview", false, &CgiEngine::ConvertReport},
    {"getwebpage", false, &CgiEngine::JobGetWebPage},
    {"setbasedir", true, &CgiEngine::JobSetBaseDir},
    {"getexcel", false, &CgiEngine::ConvertReport},
    {"getclientsite", false, &CgiEngine::JobGetClientSite},
    {"getgraph", false, &CgiEngine::JobGetGraph},
    {"setdfltvalue", true, &CgiEngine::JobSaveDefaultValues},
    {"deactivatedfltvalue", true, &CgiEngine::JobDeactivateDefaultValues},
    {"setfilepathprefix", true, &CgiEngine::JobSetFilePathPrefix},
    {"activatedfltvalue", true, &CgiEngine::JobActivateDefaultValues},
    {"delcltsetting", false, &CgiEngine::JobDeleteClientSetting},
    {"setupemail", true, &CgiEngine::JobSetupEmail},
    {"testemail", false, &CgiEngine::TestEmail},
    {"logon", false, &CgiEngine::JobLogon},
    {"changepwd", false, &CgiEngine::JobChangePassword},
    {"changeport", true, &CgiEngine::JobChangePort},
    {"sendemail", false, &CgiEngine::ConvertReport},
    {"analysebookmark", false, &CgiEngine::ConvertReport},
    {"chglink", false, &CgiEngine::ConvertReport},
    {"showpara", false, &CgiEngine::JobShowParams},
    // Ends the logon of this browser.
    {"logoff", false, &CgiEngine::JobLogoff},
    {nullptr, false, nullptr},
};

// job=getwebpage, by `pagename`. The client list, About and the account names need no logon, but
// show what they hold only to a logged-on administrator.
const CgiEngine::Route CgiEngine::kPages[] = {
    {"index", false, &CgiEngine::PageIndex},
    {"emailsetup", true, &CgiEngine::PageEmailSetup},
    {"testemail", false, &CgiEngine::PageTestEmail},
    {"setup", true, &CgiEngine::PageManager},
    {"setcookie", false, &CgiEngine::PageClientSettings},
    {"basedir", true, &CgiEngine::PageBaseDir},
    {"previewheader1", false, &CgiEngine::PagePreviewHeader1},
    {"getuserinfo", false, &CgiEngine::PageUserInfo},
    {"previewheader2", false, &CgiEngine::PagePreviewHeader2},
    {"about", false, &CgiEngine::PageAbout},
    {"upload", false, &CgiEngine::PageUpload},
    {"setdfltvalue", true, &CgiEngine::PageServerSettings},
    {"changepwd", true, &CgiEngine::PageChangePassword},
    {"setfilepathprefix", false, &CgiEngine::PageFilePathPrefix},
    {"changeport", true, &CgiEngine::PageChangePort},
    {"iplist", false, &CgiEngine::PageIpList},
    {nullptr, false, nullptr},
};

// --- Process-wide state -------------------------------------------------------------------------

int CgiEngine::NextRedirectNumber() {
  int current = g_redirectCounter.load();
  int next;
  do {
    const int base = current < 0 ? static_cast<int>(std::time(nullptr) % 1000000) : current;
    next = AdvanceRedirectCounter(base);
  } while (!g_redirectCounter.compare_exchange_weak(current, next));
  return next;
}

// --- Small helpers ------------------------------------------------------------------------------

void CgiEngine::Trace(const char* step) const {
  if (trace_ != nullptr && trace_size_ > 0) std::snprintf(trace_, static_cast<size_t>(trace_size_), "%s", step);
}

void CgiEngine::TraceWithJob(const char* step, const char* job) const {
  if (trace_ != nullptr && trace_size_ > 0) {
    std::snprintf(trace_, static_cast<size_t>(trace_size_), "%s%s", step, job != nullptr ? job : "");
  }
}

const char* CgiEngine::Env(const char* name) const { return input_ != nullptr ? input_->GetEnv(name) : nullptr; }

void CgiEngine::WriteLocation(const std::string& url) {
  // A header value must stay one line: a request whose URL holds control bytes is refused.
  if (HasControlBytes(url)) {
    ShowErrorPage(FailureStatus::kRefused,
                  "The request holds control characters where the converter writes an address. Please check the URL");
    return;
  }
  output_.Write("Location:").WriteString(url).Write("\r\n\r\n");
}

bool CgiEngine::Dispatch(const Route* routes, const char* name) {
  if (name == nullptr) return false;
  for (const Route* route = routes; route->name != nullptr; ++route) {
    if (strcasecmp(route->name, name) != 0) continue;
    if (route->needsLogon && !logged_on_) {
      ShowLogonPage();
    } else {
      (this->*route->run)();
    }
    return true;
  }
  return false;
}

// --- DoConvert ----------------------------------------------------------------------------------

int CgiEngine::DoConvert(bool standalone, CgiOutputSink* output, CgiInput* input, std::atomic<int32_t>* cancel,
                         std::atomic<int32_t>* progress, char* trace, int traceSize, int unused1, int driverRef,
                         uint16_t taskId, std::atomic<int32_t>* timeStamp, int unused2) {
  (void)unused1;
  (void)unused2;
  ConvertOptions options{};
  trace_ = trace;
  trace_size_ = traceSize;
  cancel_ = cancel;
  progress_ = progress;
  time_stamp_ = timeStamp;
  driver_ref_ = driverRef;
  task_id_ = taskId;

  source_.clear();
  source_path_ = nullptr;
  reader_temp_file_[0] = '\0';
  job_.clear();
  page_.clear();
  source_is_kept_ = false;
  token_.clear();

  Trace("Init_Input");
  standalone_ = standalone;
  logged_on_ = logged_on_for_testing_;
  input_ = input;
  options_ = &options;
  options.input = input;
  Trace("Init_Output");
  output_.Init(standalone, output);
  if (input == nullptr) {
    ShowErrorPage(FailureStatus::kInternal, "The request could not be read");
    return 0;
  }

  // The upload is this request's alone: it goes when the request ends, whatever the answer was (a
  // preview has moved it to the name it keeps).
  struct UploadRemover {
    CgiInput* input;
    ~UploadRemover() {
      if (!input->uploaded_file().empty()) ::unlink(input->uploaded_file().c_str());
    }
  } uploadRemover{input};

  // Every download of this request, the reader's included, obeys the address rule, and stops when
  // the task is stopped (its client went away, the stop request, the server's shut-down).
  const AllowedPrefixes prefixes = ReadAllowedPrefixes();
  platform::ScopedConnectCheck connectCheck(MakeRequestConnectCheck(prefixes));
  platform::ScopedHttpCancel stopDownloads(cancel);
  // ... and claims its room in the work folder: it is refused, or stopped, where the folder is full.
  ScopedDownloadRoom downloadRoom;

  try {
    Trace("Handle_Cookie");
    if (!HandleCookies()) return 0;

    Trace("Input_Analize");
    if (!options.Analize(trace_, trace_size_, nullptr)) {
      if (options.noparams) {
        output_.Write("Location:tabulon.exe?job=getwebpage&pagename=index\r\n\r\n");
      } else {
        // An upload over the limit gets 413: the page names the limit.
        ShowRequestError();
      }
      return 0;
    }

    const char* job = options.GetParam("job");
    job_ = job != nullptr ? job : "";
    Trace("Redirect_URL");
    if (RedirectInlineDownload(job)) return 0;

    if (job != nullptr && strcasecmp(job, "showpara") == 0) {
      Trace("Handle_ShowPara");
      Dispatch(kJobs, job);
      return 0;
    }
    options.AppendForeignParams();
    if (HandleHiddenPath(job)) return 0;
    if (options.filepath != nullptr && StartsWithNoCase(options.filepath, kHiddenPrefix) && !UnhideFilePath()) return 0;
  } catch (const platform::FrameworkException& exception) {
    ShowCookieFailure(exception.Message());
    return 0;
  }

  const char* job = options.GetParam("job");
  if (job == nullptr) {
    ConvertReport();
    return 0;
  }
  TraceWithJob("Befor_Proc_1_", job);
  try {
    if (!Dispatch(kJobs, job)) {
      ShowErrorPage(FailureStatus::kRefused, std::string("Unknown task of your request (") + job + ")");
    }
  } catch (const platform::FrameworkException& exception) {
    ShowCookieFailure(exception.Message());
  }
  return 0;
}

void CgiEngine::ShowCookieFailure(const std::string& message) {
  output_.Reset();
  const std::string step = trace_ != nullptr ? trace_ : "";
  std::string info = message;
  if (info.size() > 1024) info.resize(1024);
  ShowErrorPage(FailureStatus::kInternal, "Failed to parse cookie:[step:" + step + "] More Info:" + info +
                                              " [Cookie content]" + CookieNames(Env("HTTP_COOKIE")));
}

bool CgiEngine::RedirectInlineDownload(const char* job) {
  const char* script = Env("SCRIPT_NAME");
  const char* method = Env("REQUEST_METHOD");
  if (script == nullptr || method == nullptr || !StartsWithNoCase(script, "/tabulon.exe") ||
      !StartsWithNoCase(method, "GET") || (job != nullptr && strcasecmp(job, "getexcel") != 0) ||
      options_->disposition != 0) {
    return false;
  }
  const char* query = Env("QUERY_STRING");
  char number[8];
  std::snprintf(number, sizeof number, "%06d", NextRedirectNumber());
  WriteLocation(std::string("tabulon") + number + "?" + (query != nullptr ? query : ""));
  return true;
}

bool CgiEngine::HandleHiddenPath(const char* job) {
  const char* script = Env("SCRIPT_NAME");
  const char* method = Env("REQUEST_METHOD");
  // Read on every request, as every other setting is: a value written by any program (the manager
  // page, the settings file itself) is in force from the next request.
  if (!ReadHidePath() || script == nullptr || method == nullptr || !StartsWithNoCase(method, "GET") ||
      (job != nullptr && strcasecmp(job, "getexcel") != 0)) {
    return false;
  }
  // A report server's form rewritten to lead through the converter names its target in
  // `originaction` and carries no file path: there is nothing to hide.
  if (options_->GetParam("originaction") != nullptr) return false;
  const char* path = options_->filepath;
  if (path == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "The Filepath parameter not found");
    return true;
  }
  if (!StartsWithNoCase(path, kHiddenPrefix)) {
    std::string url;
    if (!input_->BuildHiddenPathUrl(&url)) return false;  // too long to hide: converted as it is
    const size_t flag = HiddenFlagPosition(url);
    if (flag != std::string::npos) url[flag] = 'O';
    WriteLocation(url);
    return true;
  }
  if (std::strlen(path) > kHiddenFlagOffset && path[kHiddenFlagOffset] == 'O') {
    ShowTaskPage();
    return true;
  }
  return false;
}

bool CgiEngine::UnhideFilePath() {
  char error[256] = {};
  char* path = nullptr;
  if (!input_->DecodeHiddenFilePath(&path, error, sizeof error)) {
    ShowErrorPage(FailureStatus::kRefused, error);
    return false;
  }
  options_->filepath = path;
  // A preview's reference is resolved where the report is opened.
  if (ParsePreviewReference(path, nullptr)) return true;
  // What the hidden value carried is only the request's claim: it is tested like any path.
  if (!options_->CheckFilePathPrefix()) {
    options_->RefuseFilePath();
    ShowRequestError();
    return false;
  }
  if (ClassifyRequestPath(path, nullptr) == RequestPathKind::kLocalFile && !HasReportExtension(path)) {
    options_->GetErrorText(RequestError::kNotReportFile);
    ShowRequestError();
    return false;
  }
  return true;
}

void CgiEngine::ShowTaskPage() {
  const char* script = Env("SCRIPT_NAME");
  const char* queryText = Env("QUERY_STRING");
  std::string query = queryText != nullptr ? queryText : "";
  const size_t flag = HiddenFlagPosition(query);
  if (flag != std::string::npos && flag < query.size()) query[flag] = '0';
  // Under TabulonSvr the task has a secret of its own (TASK_KEY, never a client's header): the status
  // and stop URLs must name it, so no other client can watch or stop this conversion.
  const char* keyText = Env("TASK_KEY");
  std::string key;
  if (keyText != nullptr && LogonState::IsTokenForm(keyText)) key = keyText;
  const std::string target = std::string(script != nullptr ? script : "") + "?" + query + "&qzxtskid=" +
                             std::to_string(task_id_) + (key.empty() ? "" : "." + key) + "END";
  // The page sends the browser to the target at once. A target that makes a longer request line than
  // the server takes would be refused before the conversion starts, and the page would wait for a task
  // that never runs: the request fails here instead.
  const size_t limit = server_ != nullptr ? server_->MaxRequestLine() : 0;
  const size_t line = std::strlen("GET ") + target.size() + std::strlen(" HTTP/1.1");
  if (limit != 0 && line > limit) {
    ShowErrorPage(FailureStatus::kRefused, "The conversion cannot be started: its address would make a request of " +
                                               std::to_string(line) + " characters, and the server takes at most " +
                                               std::to_string(limit) +
                                               ". Please shorten the mail subject or another long field");
    return;
  }
  // The conversion takes this task over: how it ends is how the task ends.
  if (outcome_ != nullptr) outcome_->HandOver();
  // The page names the request's own address: only its own scripts, which carry the nonce, may run.
  const std::string nonce = NewScriptNonce();
  const std::string scriptTag = "<script nonce=\"" + nonce + "\"";
  output_.WriteString(NoncePolicyLine(nonce))
      .Write("Content-Type: text/html\n\n")
      .Write("<meta http-equiv=\"Refresh\" content=\"0;URL=")
      .WriteString(HtmlAttrEscape(target))
      .Write("\"><p><b> loading...</b></p>")
      .WriteString(scriptTag)
      .Write(" language=\"javascript\">\r\n")
      .Write("var url = \"gettaskstatus?")
      .WriteInt(task_id_)
      .WriteString(key.empty() ? "" : "&k=" + key)
      .Write("\" ; \r\n")
      .Write("var stop_job_url = \"stopthistask?")
      .WriteInt(task_id_)
      .WriteString(key.empty() ? "" : "&k=" + key)
      .Write("\" ; \r\n")
      .Write("</script>\r\n");
  // The template's own script gets the nonce too.
  const std::string_view page = FindHtmlResource(kTaskPageTemplate);
  size_t written = 0;
  for (size_t at = page.find("<script"); at != std::string_view::npos; at = page.find("<script", at + 1)) {
    output_.Write(page.data() + written, at - written).WriteString(scriptTag);
    written = at + std::strlen("<script");
  }
  output_.Write(page.data() + written, page.size() - written);
}

// --- Jobs and pages of this build ---------------------------------------------------------------

void CgiEngine::JobGetWebPage() {
  const char* page = options_->GetParam("pagename");
  page_ = page != nullptr ? page : "";
  if (!Dispatch(kPages, page)) ShowErrorPage(FailureStatus::kRefused, "Unknown your request");
}



