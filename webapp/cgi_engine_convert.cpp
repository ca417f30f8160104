// The conversion path of CgiEngine: find or fetch the report, open it, convert it, and answer with
// the workbook (inline or as an attachment), save it in the work directory, or show the error page.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/file_path_prefix.h"
#include "common/password_text.h"
#include "common/registry_settings.h"
#include "common/report_download.h"
#include "common/system_utils.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "common/work_files.h"
#include "common/work_space.h"
#include "net/connect_policy.h"
#include "net/web_url.h"
#include "output/convert_driver.h"
#include "platform/file.h"
#include "platform/system_error.h"
#include "reader/report_book.h"
#include "webapp/cgi_diagnostics.h"
#include "webapp/cgi_engine.h"

namespace {

// An outside text (a mail server's reply) as the value of one response header line: printable ASCII,
// control bytes as blanks and other bytes as '?', at most this long.
constexpr size_t kMaxHeaderValue = 1000;
std::string HeaderValue(const std::string& text) {
  std::string value = text.substr(0, kMaxHeaderValue);
  for (char& c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
    if (u >= 0x80) c = '?';
  }
  return value;
}

constexpr size_t kMaxUrl = 1023;
constexpr unsigned kDownloadBufferSize = 512;

// The charset a request declares for its parameters: the `charset` of a POST body's Content-Type,
// else the form field `_charset_` that browsers fill in; empty when it declares none.
std::string DeclaredCharset(const char* method, const char* contentType, const char* charsetField) {
  if (method != nullptr && strcasecmp(method, "POST") == 0 && contentType != nullptr) {
    if (const char* at = strcasestr(contentType, "charset="); at != nullptr) {
      const char* value = at + 8;
      if (*value == '"') ++value;
      const char* stop = value;
      while (*stop != '\0' && *stop != '"' && *stop != ';' && *stop != ' ' && *stop != '\t') ++stop;
      if (stop > value) return std::string(value, stop);
    }
  }
  return charsetField != nullptr ? charsetField : "";
}

// The engine's own paths on the HTTP server: a "/" fetch of one of them would run the converter
// again, on itself.
bool IsEnginePath(const std::string& path, const char* scriptName) {
  const std::string decoded = DecodeUrlPath(path);
  const auto endsWith = [&](const char* tail) {
    const size_t length = std::strlen(tail);
    return decoded.size() >= length && strcasecmp(decoded.c_str() + decoded.size() - length, tail) == 0;
  };
  const std::string last14 = decoded.size() > 14 ? decoded.substr(decoded.size() - 14) : decoded;
  return endsWith("/tabulon.exe") || StartsWithNoCase(last14.c_str(), "/tabulon") || decoded == "/gettaskstatus" ||
         decoded == "/stopthistask" || (scriptName != nullptr && scriptName[0] != '\0' && decoded == scriptName);
}

// A file the request made, removed when the request leaves it behind.
struct FileRemover {
  std::string path;
  bool armed = false;
  ~FileRemover() {
    if (armed && !path.empty()) ::unlink(path.c_str());
  }
};

bool ContainsNoCase(const std::string& text, const char* needle, size_t from = 0) {
  return from < text.size() && FindTextNoCase(text.c_str() + from, text.c_str() + text.size() - 1, needle) != nullptr;
}

// Reads at most `limit` bytes of a file.
std::string ReadHead(const std::string& path, size_t limit) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  text.resize(limit);
  const ssize_t n = ::read(fd, text.data(), limit);
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace

bool CgiEngine::StoredDefaultsInForce() const { return options_ != nullptr && options_->styleapplied != 0; }

platform::UrlCheck CgiEngine::DownloadUrlCheck(const AllowedPrefixes& prefixes, int ownPort, bool* refused) const {
  const char* script = Env("SCRIPT_NAME");
  return [&prefixes, ownPort, refused, script = std::string(script != nullptr ? script : "")](
             const std::string& url, std::string* reason) {
    if (IsRequestPathAllowed(prefixes, url, "")) return true;
    platform::WebUrl own;
    if (ownPort != 0 && platform::ParseWebUrl(url, &own) && own.scheme == "http" && own.host == "127.0.0.1" &&
        own.port == ownPort && !IsEnginePath(own.path, script.c_str()) && IsRequestPathAllowed(prefixes, own.path, "")) {
      return true;
    }
    *refused = true;
    *reason = "The address is not allowed: " + url;
    return false;
  };
}

void CgiEngine::ShowDownloadFailure(const char* text, bool refusedUrl) {
  if (refusedUrl) {
    options_->GetErrorText(RequestError::kPathNotAllowed);
    ShowRequestError();
    return;
  }
  // The download's texts may quote the URL: its secrets are masked as everywhere else. A download
  // fails for the report server's sake, for want of room here, or because the task was stopped.
  const std::string shown = MaskConnectInfo(text, nullptr);
  ShowErrorPage(TextTellsNoRoom(shown)                 ? FailureStatus::kNoRoom
                : shown == kDownloadStoppedText         ? FailureStatus::kInternal
                                                        : FailureStatus::kBadGateway,
                shown);
}

bool CgiEngine::Download(const AllowedPrefixes& prefixes, const std::string& address, const char* cookie,
                         int ownPort, bool* downloaded) {
  std::string reason;
  if (!CheckUrlAddresses(prefixes, address, &reason, ownPort != 0 ? "127.0.0.1" : "", ownPort)) {
    ShowErrorPage(FailureStatus::kForbidden, reason);
    return false;
  }
  Trace("Before_GetHttpFile");
  bool refused = false;
  platform::ScopedUrlCheck hops(DownloadUrlCheck(prefixes, ownPort, &refused));
  char buffer[kDownloadBufferSize] = {};
  if (!GetHttpFile(buffer, sizeof buffer, address.c_str(), cookie, options_->useie, Env("HTTP_HOST"))) {
    ShowDownloadFailure(buffer, refused);
    return false;
  }
  source_ = buffer;
  *downloaded = true;
  return true;
}

bool CgiEngine::FetchSource(const AllowedPrefixes& prefixes, std::string* reportUrl, bool* downloaded) {
  const char* path = options_->filepath;
  std::string previewId;
  if (ParsePreviewReference(path, &previewId)) {
    // The source a preview kept: found by its id in the work directory, never by a path.
    char workDir[kMaxPath] = {};
    GetWorkDir(workDir, sizeof workDir);
    if (!FindKeptPreview(workDir, previewId, &source_)) {
      ShowErrorPage(FailureStatus::kNotFound,
                    "This preview has ended: its copy of the report is kept for one hour. Please open the report again");
      return false;
    }
    source_is_kept_ = true;
    return true;
  }
  std::string local;
  switch (ClassifyRequestPath(path, &local)) {
    case RequestPathKind::kServerPath: {
      // A page this server serves: fetched from its own listener, never from the host the client
      // named in its Host header.
      if (IsEnginePath(path, Env("SCRIPT_NAME"))) {
        ShowErrorPage(FailureStatus::kRefused,
                      "The filepath names the converter itself. Please give the path of a report page that the web "
                      "server serves as a file");
        return false;
      }
      const char* portText = Env("SERVER_PORT");
      int port = portText != nullptr ? std::atoi(portText) : 0;
      if (port < 1 || port > 65535) port = 80;
      std::string address = "http://127.0.0.1:" + std::to_string(port) + path;
      if (address.size() > kMaxUrl) {
        ShowErrorPage(FailureStatus::kRefused, "The filepath is longer than 1023 characters");
        return false;
      }
      for (char& c : address) c = c == ' ' ? '+' : c;
      *reportUrl = address;
      // TabulonSvr's own listener is a loopback address: admitted for this fetch only, on the port it
      // really listens on. Under another web server SERVER_PORT may be whatever the client's Host header
      // said, so the fetch goes to 127.0.0.1 only where an http prefix names that host and port.
      const int ownPort = server_ != nullptr ? port : 0;
      platform::ScopedConnectCheck own(MakeRequestConnectCheck(prefixes, ownPort != 0 ? "127.0.0.1" : "", ownPort));
      return Download(prefixes, address, nullptr, ownPort, downloaded);
    }
    case RequestPathKind::kWebUrl: {
      std::string address = path;
      if (address.size() > kMaxUrl) {
        ShowErrorPage(FailureStatus::kRefused, "The filepath is longer than 1023 characters");
        return false;
      }
      for (char& c : address) c = c == ' ' ? '+' : c;
      *reportUrl = address;
      return Download(prefixes, address, Env("HTTP_COOKIE"), 0, downloaded);
    }
    case RequestPathKind::kLocalFile: {
      char workDir[kMaxPath] = {};
      if (!GetBaseDirFromReg(workDir, sizeof workDir)) workDir[0] = '\0';
      // The canonical path is what was tested, so it is what is opened.
      std::string canonical;
      if (IsRequestPathAllowed(prefixes, path, workDir, &canonical, input_->uploaded_file())) {
        // A link may give an allowed name to another kind of file.
        if (!HasReportExtension(canonical)) {
          options_->GetErrorText(RequestError::kNotReportFile);
          ShowRequestError();
          return false;
        }
        source_ = canonical;
        return true;
      }
      break;
    }
    case RequestPathKind::kInvalid:
      break;
  }
  options_->RefuseFilePath();
  ShowRequestError();
  return false;
}

// One request on the conversion path, as its phases. Each phase either leads on to the next or has
// answered the request itself (its error page, or a job that ends there) and returns false. What the
// request made on the way (a downloaded copy of the report, the reader's temporary style file, the
// workbook) goes when the run ends, unless a phase keeps it; the reader goes last.
class ConversionRequest {
 public:
  explicit ConversionRequest(CgiEngine& engine) : engine_(engine), o_(*engine.options_) {}

  void Run() {
    if (!CheckRequest()) return;
    if (!FetchReport()) return;
    if (!AnswerWithoutReading()) return;
    if (!OpenReport()) return;
    if (!AnswerFromTheReader()) return;
    try {
      if (!DecidePages()) return;
      if (!FindWorkDir()) return;
      if (!NameOutput()) return;
      Convert();
      if (!PlaceWorkbook()) return;
      Deliver();
    } catch (const ReportFailure& failure) {
      engine_.ShowReportFailure(failure);
    }
  }

 private:
  // The request names a report, may mail it, and finds room in the work folder.
  bool CheckRequest();
  // Downloads or finds the report into the engine's source_: the target of a rewritten report-server
  // form, or the request's `filepath`.
  bool FetchReport();
  // The jobs that take the report as it came, without the reader: sendemail, chglink and
  // analysebookmark. False once one of them answered.
  bool AnswerWithoutReading();
  // Opens and indexes the report. A report the reader refuses may still be a page of frames (its
  // bookmarks are shown), a report server's logon page, or a report-server form (rewritten).
  bool OpenReport();
  // The jobs that answer from the opened report: gethtml and preview. False once one of them answered.
  bool AnswerFromTheReader();
  // The page range: pagefrom and pageto, 0 standing for the first and the last page.
  bool DecidePages();
  // The work directory the workbook is written in (ending in '/').
  bool FindWorkDir();
  // A new file of the work directory for the workbook, and the saveasfile name it is to get.
  bool NameOutput();
  // Runs the conversion into the output file with the request's switches.
  void Convert();
  // Gives a saveasfile workbook its name (an ".xls" name of a native workbook gains its "x").
  bool PlaceWorkbook();
  // Mails the workbook when `mailto` asks for it, then answers: the workbook, or for a saved one the
  // page that closes the window (or says that it was not mailed).
  void Deliver();

  void Trace(const char* step) { engine_.Trace(step); }

  CgiEngine& engine_;
  ConvertOptions& o_;
  CReportBook book_;
  const char* origin_ = nullptr;  // `originaction`: the target of a rewritten report-server form
  const char* job_ = nullptr;     // `job` as the request gave it
  AllowedPrefixes prefixes_;
  std::string reportUrl_;         // the URL the report was downloaded from ("" for a local file)
  bool downloaded_ = false;       // source_ is a copy the request made
  FileRemover sourceRemover_;
  FileRemover styleRemover_;
  FileRemover outputRemover_;
  int firstPage_ = 1;
  int lastPage_ = 1;
  std::string workDir_;
  bool workDirStored_ = false;    // the work directory is the stored one (the request is logged there)
  std::string savedPath_;         // where a saveasfile workbook goes ("" for none)
  std::string outputPath_;        // the file the conversion writes
  std::string written_;           // the workbook as it is once written and placed
  bool newFormat_ = false;        // a native (xlsx) workbook
  std::string password_;          // the password to open, in UTF-8; the conversion points to it
};

bool ConversionRequest::CheckRequest() {
  engine_.source_.clear();
  engine_.source_path_ = nullptr;
  origin_ = o_.GetParam("originaction");
  if (o_.filepath == nullptr && origin_ == nullptr) {
    engine_.ShowErrorPage(FailureStatus::kRefused,
                          "Can not get filename parameter from your URL, please adjust your URL");
    return false;
  }
  // Recipients the request may not mail are refused before anything is fetched or converted.
  if (!engine_.CheckConversionMailto()) return false;
  // Nothing new is written to a work folder that is nearly full: running work keeps what is left.
  char workDir[kMaxPath] = {};
  std::string full;
  if (GetWorkDir(workDir, sizeof workDir) && !WorkFolderHasRoom(workDir, &full)) {
    engine_.ShowErrorPage(FailureStatus::kNoRoom, full);
    return false;
  }
  job_ = o_.GetParam("job");
  return true;
}

bool ConversionRequest::FetchReport() {
  Trace("Before_GetInputFile");
  prefixes_ = ReadAllowedPrefixes();
  if (origin_ != nullptr) {
    // The target of a rewritten report-server form is a fetched URL like any other. A target without
    // a scheme is an http URL; blanks become '+'.
    std::string target = origin_;
    if (!StartsWithNoCase(target.c_str(), "http://") && !StartsWithNoCase(target.c_str(), "https://")) {
      target = "http://" + target;
    }
    for (char& c : target) c = c == ' ' ? '+' : c;
    if (!IsRequestPathAllowed(prefixes_, target, "") ||
        ClassifyRequestPath(target.c_str(), nullptr) != RequestPathKind::kWebUrl) {
      o_.GetErrorText(RequestError::kPathNotAllowed);
      engine_.ShowRequestError();
      return false;
    }
    std::string reason;
    if (!CheckUrlAddresses(prefixes_, target, &reason)) {
      engine_.ShowErrorPage(FailureStatus::kForbidden, reason);
      return false;
    }
    bool refused = false;
    platform::ScopedUrlCheck hops(engine_.DownloadUrlCheck(prefixes_, 0, &refused));
    char buffer[kDownloadBufferSize] = {};
    if (!engine_.PostReportForm(buffer, sizeof buffer, target.c_str(), &o_, engine_.Env("HTTP_COOKIE"))) {
      engine_.ShowDownloadFailure(buffer, refused);
      return false;
    }
    engine_.source_ = buffer;
    downloaded_ = true;
  } else if (!engine_.FetchSource(prefixes_, &reportUrl_, &downloaded_)) {
    return false;
  }
  engine_.source_path_ = engine_.source_.c_str();
  // A downloaded source goes when the request ends, however it ends; only a preview keeps it for its
  // frames. (An upload is removed by DoConvert.)
  sourceRemover_.path = engine_.source_;
  sourceRemover_.armed = downloaded_;
  return true;
}

bool ConversionRequest::AnswerWithoutReading() {
  const std::string& source = engine_.source_;
  if (job_ != nullptr && strcasecmp(job_, "sendemail") == 0) {
    engine_.TraceWithJob("Before_Proc_2_", job_);
    // An upload has no location to name: its copy here is gone once the request ends.
    engine_.SendEmail(source.c_str(), o_.uploaded != 0 ? "" : o_.filepath != nullptr ? o_.filepath : origin_);
    return false;
  }
  // Pages that are rewritten rather than read as a report.
  const std::string& job = engine_.job_;
  if (strcasecmp(job.c_str(), "chglink") == 0 || strcasecmp(job.c_str(), "analysebookmark") == 0) {
    engine_.TraceWithJob("Before_Proc_2_", job.c_str());
    if (strcasecmp(job.c_str(), "chglink") == 0) {
      engine_.ChangeLinks(source.c_str());
    } else {
      engine_.AnalyseBookmark(source.c_str());
    }
    return false;
  }
  return true;
}

bool ConversionRequest::OpenReport() {
  const std::string& source = engine_.source_;
  // The reader fetches the report's style sheets and images under the same prefixes.
  if (prefixes_.unreadable) {
    book_.SetAllowedPrefixes({"unreadable:"});
  } else {
    book_.SetAllowedPrefixes(prefixes_.entries);
  }
  std::string step = "Before_RepB_Init_" + source;
  Trace(step.c_str());
  engine_.reader_temp_file_[0] = '\0';
  try {
    book_.Init(source.c_str(), reportUrl_.empty() ? nullptr : reportUrl_.c_str(),
               engine_.Env("HTTP_COOKIE") != nullptr, engine_.trace_, engine_.trace_size_, &o_.charset,
               engine_.reader_temp_file_, sizeof engine_.reader_temp_file_);
  } catch (const ReportFailure& failure) {
    styleRemover_.path = engine_.reader_temp_file_;
    styleRemover_.armed = true;
    char tag[48];
    std::snprintf(tag, sizeof tag, "RepB_Init_Err_Code_%d", failure.number());
    Trace(tag);
    if (failure.code() == ReportError::kNotHtml) {
      const std::string head = ReadHead(source, 1024);
      struct stat info {};
      if (::stat(source.c_str(), &info) == 0 && info.st_size < 1024 && ContainsNoCase(head, "<frameset ") &&
          ContainsNoCase(head, "<html>")) {
        engine_.AnalyseBookmark(source.c_str());
        return false;
      }
      const std::string whole = ReadHead(source, 1 << 20);
      const char* found =
          whole.empty() ? nullptr : FindTextNoCase(whole.c_str(), whole.c_str() + whole.size() - 1, "authentication");
      if (downloaded_ && found != nullptr &&
          ContainsNoCase(whole, "failed", static_cast<size_t>(found - whole.c_str()))) {
        // The downloaded copy is removed with the request: the report's address is what can be checked.
        // The report server answered with its logon page instead of the report.
        engine_.ShowErrorPage(FailureStatus::kBadGateway,
                              "The Tabulon download the file and find it is not html file, it may because "
                              "Authentication Failed. please check the file: " +
                                  MaskConnectInfo(reportUrl_.empty() ? o_.filepath : reportUrl_, nullptr));
        return false;
      }
    } else if (failure.code() == ReportError::kHasForm) {
      const char* host = engine_.Env("HTTP_HOST");
      const char* script = engine_.Env("SCRIPT_NAME");
      engine_.RewriteReportForm(source.c_str(), std::string("http://") + (host != nullptr ? host : "") +
                                                    (script != nullptr ? script : ""));
      return false;
    }
    engine_.ShowReportFailure(failure);
    return false;
  }
  styleRemover_.path = engine_.reader_temp_file_;
  styleRemover_.armed = true;
  return true;
}

bool ConversionRequest::AnswerFromTheReader() {
  const std::string& job = engine_.job_;
  if (!job.empty()) engine_.TraceWithJob("Befor_Proc_3_", job.c_str());
  if (strcasecmp(job.c_str(), "gethtml") == 0) {
    engine_.SendConvertedHtml(book_);
    book_.CloseSourceFile();
    return false;
  }
  if (strcasecmp(job.c_str(), "preview") != 0) return true;

  int pages = 0;
  try {
    pages = book_.GetPageCount();
  } catch (const ReportFailure& failure) {
    engine_.ShowReportFailure(failure);
    return false;
  }
  book_.CloseSourceFile();
  // The frames read the source again. A copy that the request made (a download, an upload) is kept
  // under a name of its own and named by its id (the sweep removes it after an hour); a file of the
  // user's is named by its path, as the request named it.
  const std::string& source = engine_.source_;
  std::string reference;
  const bool madeHere = downloaded_ || (o_.uploaded != 0 && source == engine_.input_->uploaded_file());
  if (engine_.source_is_kept_) {
    reference = o_.filepath;
  } else if (madeHere) {
    char workDir[kMaxPath] = {};
    GetWorkDir(workDir, sizeof workDir);
    SweepKeptPreviews(workDir, std::time(nullptr));
    std::string id;
    if (!KeepForPreview(source, &id)) {
      const int error = errno;
      engine_.ShowErrorPage(StatusOfWriteFailure(error),
                            "The copy of the report cannot be kept for the preview: " + platform::ErrnoMessage(error));
      return false;
    }
    sourceRemover_.armed = false;
    reference = PreviewReference(id);
  } else {
    reference = "file:" + source;
  }
  engine_.ShowPreviewFrames(reference, pages, reportUrl_.empty() ? nullptr : reportUrl_.c_str());
  return false;
}

bool ConversionRequest::DecidePages() {
  Trace("Before_Convert_1");
  const int pages = book_.GetPageCount();
  firstPage_ = o_.pagefrom > 0 ? o_.pagefrom : 1;
  lastPage_ = o_.pageto > 0 ? o_.pageto : pages;
  if (firstPage_ > lastPage_) {
    engine_.ShowErrorPage(FailureStatus::kRefused,
                          "Page Code Error. The 'pagefrom' parameter should be smaller than the 'pageto'");
    return false;
  }
  // The spreadsheet application's apartment has nothing to set up on this platform.
  Trace("Before_CoInitialize");
  Trace("After_CoInitialize");
  return true;
}

bool ConversionRequest::FindWorkDir() {
  Trace("Before_GetBaseDirFromReg");
  char stored[kMaxPath] = {};
  workDirStored_ = GetBaseDirFromReg(stored, sizeof stored);
  if (workDirStored_) {
    workDir_ = stored;
  } else if (engine_.IsIisWithoutAdmin()) {
    char temp[kMaxPath];
    GetWorkDir(temp, sizeof temp);
    workDir_ = temp;
  } else {
    engine_.ShowErrorPage(FailureStatus::kInternal, "You should please setup the Cache Directory first. Click <a "
                                                    "href=tabulon.exe?job=getwebpage&pagename=setup>here</a> please");
    return false;
  }
  if (workDir_.back() != '/') workDir_ += '/';
  return true;
}

bool ConversionRequest::NameOutput() {
  // The workbook: a new file of the work directory. A saveasfile workbook is written there too and
  // given its name only once it is complete, never over a file that has that name (so no earlier
  // result of any user is replaced, and a conversion that never ends leaves no file of that name).
  if (o_.saveasfile != nullptr) {
    savedPath_ = workDir_ + o_.saveasfile;
    struct stat existing {};
    if (::lstat(savedPath_.c_str(), &existing) == 0) {
      engine_.ShowSaveAsFileRefusal(EEXIST);
      return false;
    }
  }
  char dir[kMaxPath];
  std::snprintf(dir, sizeof dir, "%s", workDir_.c_str());
  char name[kMaxPath];
  // A workbook that is mailed or saved is named as one, so the attachment opens in a spreadsheet
  // program and a native workbook's name gets its ".xlsx".
  const char* mailto = o_.GetParam("mailto");
  const bool named = (mailto != nullptr && std::strchr(mailto, '@') != nullptr) || !savedPath_.empty();
  if ((named ? MakeTempFileNameWithExtension(dir, sizeof dir, "xls", name, sizeof name)
             : MakeTempFileName(dir, sizeof dir, name, sizeof name)) == 0) {
    engine_.ShowErrorPage(StatusOfWriteFailure(errno),
                          "[GTFN] You should setup the cache directory for Tabulon first. Please click <a "
                          "href=\"tabulon.exe?job=getwebpage&pagename=basedir\">here</a> to continue");
    return false;
  }
  outputPath_ = name;
  outputRemover_.path = outputPath_;
  outputRemover_.armed = true;
  return true;
}

void ConversionRequest::Convert() {
  Trace("Before_Convert2xls");
  if (!reportUrl_.empty()) book_.SetBaseDir(reportUrl_.c_str());
  const char* nomerge = o_.GetParam("nomerge");
  const char* head = o_.GetParam("delheadrows");
  const char* foot = o_.GetParam("delfootrows");
  const char* onePage = o_.GetParam("onepageeachtask");
  const char* dir = o_.GetParam("dir");
  if (workDirStored_) engine_.AppendLogLine(workDir_.c_str());

  if (o_.pwdtoopen != nullptr) {
    const std::string charset =
        DeclaredCharset(engine_.Env("REQUEST_METHOD"), engine_.Env("CONTENT_TYPE"), o_.GetParam("_charset_"));
    password_ = RequestPasswordToUtf8(o_.pwdtoopen, charset.empty() ? nullptr : charset.c_str());
  }
  Convert2xlsArgs args;
  SetConvertArgs(o_, args);
  args.firstPage = firstPage_;
  args.lastPage = lastPage_;
  args.outputPath = outputPath_;
  args.cancelFlag = engine_.cancel_;
  args.progress = engine_.progress_;
  args.traceBuffer = engine_.trace_;
  args.traceSize = engine_.trace_size_;
  args.merge = !(nomerge != nullptr && StartsWithNoCase(nomerge, "yes"));
  args.heartbeat = engine_.time_stamp_;
  args.delheadrows = head != nullptr ? std::atoi(head) : 0;
  args.delfootrows = foot != nullptr ? std::atoi(foot) : 0;
  args.onepageeachtask = onePage != nullptr && (StartsWithNoCase(onePage, "yes") || StartsWithNoCase(onePage, "on"));
  args.pwdtoopen = o_.pwdtoopen != nullptr ? password_.c_str() : nullptr;
  args.dir = dir == nullptr                     ? TextDirection::kDecide
             : StartsWithNoCase(dir, "rtl") ? TextDirection::kRightToLeft
             : StartsWithNoCase(dir, "ltr") ? TextDirection::kLeftToRight
                                            : TextDirection::kDecide;
  Convert2xls(book_, args);
  Trace("After_Convert2xls");
  written_ = args.outputPath;
  newFormat_ = args.newFormat;
}

bool ConversionRequest::PlaceWorkbook() {
  if (written_ != outputPath_) {
    outputRemover_.path = written_;  // the driver may name the workbook ".xlsx"
    ::unlink(outputPath_.c_str());
  }
  if (savedPath_.empty()) return true;
  if (newFormat_ && savedPath_.size() >= 4 && strcasecmp(savedPath_.c_str() + savedPath_.size() - 4, ".xls") == 0) {
    savedPath_ += "x";
  }
  if (!MoveToNewName(written_, savedPath_)) {
    engine_.ShowSaveAsFileRefusal(errno);
    return false;
  }
  written_ = savedPath_;
  outputRemover_.armed = false;
  return true;
}

void ConversionRequest::Deliver() {
  std::string mailFailure;
  if (!engine_.MailConvertedFile(written_.c_str(), &mailFailure)) {
    mailFailure = "The workbook was not mailed: " + mailFailure;
    engine_.LogServiceError(mailFailure);
  }

  if (o_.saveasfile != nullptr) {
    // The saved workbook stays; the page says that it was not mailed instead of closing.
    if (mailFailure.empty()) {
      engine_.ShowCloseWindowPage();
    } else {
      engine_.ShowErrorPage(FailureStatus::kBadGateway, mailFailure);
    }
  } else {
    // The task page says it beside the finished download.
    if (!mailFailure.empty() && engine_.outcome_ != nullptr) engine_.outcome_->AddNote(mailFailure);
    engine_.AnswerWorkbook(written_, newFormat_, mailFailure, book_.warning_text());
  }
  Trace("Before_FreeSourceFile");
  book_.CloseSourceFile();
  Trace("DoConvert_End");
}

void CgiEngine::ConvertReport() { ConversionRequest(*this).Run(); }

void CgiEngine::AnswerWorkbook(const std::string& outputPath, bool newFormat, const std::string& mailFailure,
                               const std::string& warning) {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%m%d%H%M%S", &local);
  // A native workbook is an .xlsx package; the other kinds keep the spreadsheet type they always had.
  output_.Write(newFormat ? "Content-type:application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\n"
                          : "Content-type:application/vnd.ms-excel\n");
  // Only a native workbook can be encrypted: with a password to open, any other kind says so.
  if (options_->pwdtoopen != nullptr && !newFormat) {
    output_.Write("X-Tabulon-Warning:The workbook is NOT encrypted: only a native workbook (.xlsx) can require the "
                  "password to open\n");
  }
  if (!mailFailure.empty()) output_.Write("X-Tabulon-Warning: ").WriteString(HeaderValue(mailFailure)).Write("\n");
  // What the conversion warns of (links a native workbook could not hold).
  if (!warning.empty()) output_.Write("X-Tabulon-Warning:").Write(warning.c_str()).Write("\n");
  output_.Write("Content-disposition:")
      .Write(options_->disposition == 0 ? "inline" : "attachment")
      .Write(";filename=rep")
      .Write(stamp)
      .Write(newFormat ? ".xlsx" : ".xls")
      .Write("\n")
      .Write("\n");
  Trace("Before_WriteToPipe");
  // The workbook is sent from its own file, not copied: nothing can cut it short on the way, and the
  // request's removal of the file leaves the answer whole.
  if (!output_.SendFile(outputPath)) {
    const int error = errno;
    if (output_.Reset()) {
      ShowErrorPage(StatusOfWriteFailure(error), "The workbook could not be sent whole: " + platform::ErrnoMessage(error));
    }
  }
}

void CgiEngine::AppendLogLine(const char* workDir) {
  // One write per line: concurrent requests append whole lines. Connection values in a report URL
  // never reach the log.
  const std::string path = std::string(workDir) + "log.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string shown = options_->filepath != nullptr ? options_->filepath : "";
  for (char& c : shown) c = (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  const std::string line = FormatTraceTime() + MaskConnectInfo(shown, nullptr) + "\r\n";
  const ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void CgiEngine::ShowSaveAsFileRefusal(int error) {
  const std::string name = options_->saveasfile != nullptr ? options_->saveasfile : "";
  if (error == EEXIST) {
    ShowErrorPage(FailureStatus::kRefused,
                  "The file " + name + " already exists in the cache directory. Please choose another saveasfile name");
  } else {
    ShowErrorPage(StatusOfWriteFailure(error), "The file " + name + " cannot be created in the cache directory");
  }
}

bool CgiEngine::IsIisWithoutAdmin() const {
  const char* software = Env("SERVER_SOFTWARE");
  return software != nullptr && std::strstr(software, "IIS") != nullptr && !IsUserAdmin();
}

void CgiEngine::ShowCloseWindowPage() {
  output_.Write("Content-Type: text/html\r\n\r\n")
      .Write("<html><head></head><body>\r\n")
      .Write("<script type=\"text/javascript\">\r\n")
      .Write("window.open('','_self','');\r\n")
      .Write("window.close();\r\n")
      .Write("</script>\r\n")
      .Write("</body></html>\r\n");
}

