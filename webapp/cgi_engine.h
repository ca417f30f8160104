// CgiEngine: the request engine. One object answers one request: DoConvert reads the request through
// a CgiInput, writes the whole response (a workbook, a page, a redirect or the error page) through a
// CgiOutputSink, and returns. The HTTP server runs it on a worker thread per request; tabulon-cgi runs
// it once in its own process.
//
// Contract of DoConvert for its caller:
//   - Every request gets a complete CGI response (header lines, an empty line, a body); a failure is
//     answered by the error page, never by a blank answer. Before the conversion path begins, an
//     exception becomes the "Failed to parse cookie" error page; one raised inside the conversion
//     path (platform::FrameworkException, CSeException on a guarded thread, std::bad_alloc) leaves
//     DoConvert, after the request's files were removed, and the caller answers it with its
//     exception page in place of whatever was written (TempFileOutputSink::ReplaceContent).
//   - The shared words are read and written without a lock: `cancel` (non-zero asks a conversion to
//     stop; read before each chunk), `progress` (per cent, written after each chunk) and `timeStamp`
//     (seconds, refreshed as the conversion makes progress). They must outlive the call.
//   - `trace` (may be null) receives the name of each step as it begins, so a failure report can say
//     where the request was; the first 300 characters of a query land there too, with the values of
//     password-like parameters masked.
//   - Files the request made (an upload, a downloaded report or style sheet, the workbook) are
//     removed before it returns, however it ends, except a saveasfile workbook and the source of a
//     preview, which the preview frames read again: that is kept under a name of its own, named in
//     the frames by its id only, and removed an hour later by the sweep (common/work_files.h).
//   - Outgoing connections made for the request (report downloads, the reader's style sheets and
//     images) go only where the allowed path prefixes and the address rule let them (see
//     common/file_path_prefix.h).
//
// The web console (logon, pages, settings jobs, preview, page rewriting, diagnostics) lives in the
// same object: see cgi_logon.cpp, cgi_pages.cpp, cgi_settings_jobs.cpp, cgi_preview.cpp,
// cgi_rewrite.cpp and cgi_diagnostics.cpp. Jobs that this build does not have answer the error page
// "... is not available in this build".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_path_prefix.h"
#include "output/convert_options.h"
#include "webapp/cgi_input.h"
#include "webapp/cgi_output.h"
#include "webapp/console_server.h"
#include "webapp/failure_status.h"
#include "webapp/task_outcome.h"

class CReportBook;
struct MailAccount;

class CgiEngine {
 public:
  static constexpr int kReaderTempFileSize = 512;

  CgiEngine() = default;
  CgiEngine(const CgiEngine&) = delete;
  CgiEngine& operator=(const CgiEngine&) = delete;

  // Answers one request. Arguments, in order: `standalone` writes to standard output instead of
  // `output`; `output` the response sink (ignored when standalone); `input` the request; `cancel`,
  // `progress` the task's shared words (may be null); `trace`/`traceSize` the trace buffer (may be
  // null); `unused1` is not used; `driverRef` is passed to the conversion driver unchanged; `taskId`
  // the task's id (written into the task page's URLs); `timeStamp` the task's time stamp (may be
  // null); `unused2` is not used. Returns 0.
  int DoConvert(bool standalone, CgiOutputSink* output, CgiInput* input, std::atomic<int32_t>* cancel,
                std::atomic<int32_t>* progress, char* trace, int traceSize, int unused1, int driverRef,
                uint16_t taskId, std::atomic<int32_t>* timeStamp, int unused2);

  // The error page, answered with `status`. `message` is a text as it stands, never escaped: a
  // fixed text of the system (which may carry its own few tags and links) or any outside text. The
  // page escapes it (MessageHtml, webapp/page_text.h) and, for a client that is not a logged-on
  // administrator, hides the machine's folders in it; only an administrator sees the account the
  // engine runs as and the diagnostic block. With `stopFlag` pointing to 1 (a cancelled conversion)
  // the page ends after the message.
  void ShowErrorPage(FailureStatus status, const std::string& message, const std::atomic<int32_t>* stopFlag = nullptr);

  // --- Process-wide state ---
  // The next number of the inline-download redirect: (counter + 1) % 1000000, the counter seeded
  // once from the clock.
  static int NextRedirectNumber();
  static int AdvanceRedirectCounter(int counter) { return (counter + 1) % 1000000; }
  // Tests stand in for the web console's logon: the next DoConvert runs as logged on.
  void SetLoggedOnForTesting(bool on) { logged_on_for_testing_ = on; }
  // The HTTP server the console runs in (port, port change, client list); null under another web
  // server. Not owned; it must outlive DoConvert.
  void SetConsoleServer(ConsoleServer* server) { server_ = server; }
  // Where the request tells how its task ended (a failure with its reason, a stop); null when nobody
  // asks. Not owned; it must outlive DoConvert.
  void SetTaskOutcome(TaskOutcome* outcome) { outcome_ = outcome; }

  // The statements that put the option controls of a page into the state of `options`: kind 0 the
  // index page, 1 the settings page, 2 the upload page. Each line is one statement.
  static std::vector<std::string> RestoreSettingsScript(const ConvertOptions& options, int kind);

 private:
  // One entry of the dispatcher's tables: the name (ASCII case ignored), whether it needs a
  // logged-on administrator, and the handler that writes the whole response.
  struct Route {
    const char* name;
    bool needsLogon;
    void (CgiEngine::*run)();
  };
  static const Route kJobs[];
  static const Route kPages[];

  void Trace(const char* step) const;
  void TraceWithJob(const char* step, const char* job) const;
  const char* Env(const char* name) const;
  // "Location:" + url; a URL holding control bytes gets the error page instead.
  void WriteLocation(const std::string& url);
  // The page for an exception in the steps before the conversion path: the step, the message and
  // the names (never the values) of the request's cookies.
  void ShowCookieFailure(const std::string& message);
  // Runs the handler of `name` in `routes`; false when no entry has that name.
  bool Dispatch(const Route* routes, const char* name);

  // Steps of DoConvert.
  bool HandleCookies();
  bool RedirectInlineDownload(const char* job);
  // The hidden file-path protocol. True when it answered the request itself.
  bool HandleHiddenPath(const char* job);
  // A hidden `filepath` becomes the path it carries, tested like any path. False after answering.
  bool UnhideFilePath();
  void ShowTaskPage();

  // Jobs and pages.
  void ConvertReport();          // the conversion path: getexcel, gethtml, preview, chglink,
                                 // analysebookmark and no job
  // The conversion path's phases (cgi_engine_convert.cpp), built of the pieces below.
  friend class ConversionRequest;
  void JobGetWebPage();          // the page table
  void ShowLogonPage();          // the logon gate: the logon page leading back to this request

  // --- Logon, cookies and the administrator password (cgi_logon.cpp) ---
  // The logon page; `message` is a fixed text of the system (may be null).
  void ShowLogonPageWith(const char* message);
  bool CheckAdminPassword(const char* typed);
  // Issues a token: "Set-Cookie:tabulontoauth=<token>; ..." and the line end; empty when none could
  // be issued (the logon then fails closed).
  std::string GetAuthCookieLine();
  void JobLogon();
  void JobLogoff();
  void JobChangePassword();
  void JobSetCookie();
  void JobDeleteClientSetting();
  // A settings job's request must be a POST from this console's own pages: same origin, and the
  // CSRF token of this logon. False after answering with the refusal.
  bool CheckFormRequest();
  // Why the request is not a form of this logon's console pages (same origin, this logon's CSRF
  // token, and with `postOnly` a POST); null when it is one.
  const char* FormRequestRefusal(bool postOnly) const;
  // Whether the mail jobs may use the administrator's right to mail any recipient: a logged-on
  // administrator's request that came from a console form of this logon. Any other request is held
  // to the `mailtodomains` list, so that neither another site nor a report's page can make the
  // administrator's browser mail elsewhere.
  bool MailAsAdministrator() const;
  // Whether this client may try a password now, counting the try as a failure until
  // ClearFailedTries; false after answering with the page that says when to try again.
  bool CheckTryAllowed();
  // Forgets this client's failed tries (its password was right).
  void ClearFailedTries();
  // "var v_csrf = \"...\"; " for the page scripts (empty token when not logged on).
  std::string CsrfLine() const;
  // The CSRF token of this logon (empty when not logged on).
  std::string CsrfToken() const;

  // --- Console pages (cgi_pages.cpp) ---
  void WritePageHeader(const char* title, bool withCharset);
  void WritePageFooter();
  void WriteHtmlResource(int id);
  // A whole template page: head, link loader, the script lines, the template, footer.
  void WriteTemplatePage(const char* title, bool withCharset, int templateId, const std::vector<std::string>& lines);
  // "var v_message = \"...\"; " with the message escaped for the script string.
  static std::string MessageLine(const char* message);
  void ShowIndexPage();
  void ShowUploadPage();
  void ShowSettingsPage(bool server);
  void ShowChangePasswordPage(const char* message);
  void ShowEmailAccountPage(const char* message);
  void ShowTestEmailPage(const char* message);
  // The page that asks for the mail account to be set up first, with the reason it could not be read.
  void WriteMailAccountMissingPage(const std::string& error);
  void ShowManagerPage(const char* message);
  // The prefix page; `shown` (may be null) holds the four values the fields show instead of the
  // stored ones (a refused form's own values).
  void ShowFilePathPrefixPage(const char* message, const std::vector<std::string>* shown = nullptr);
  void ShowChangePortPage(const char* message);
  void ShowIpListPage();
  void ShowBaseDirPage();
  void ShowAboutPage();
  void ShowSetupCompletedPage();
  void ShowCgiSaveRefusedPage(const std::string& commandLine, const char* what);
  // The page table's handlers.
  void PageIndex() { ShowIndexPage(); }
  void PageUpload() { ShowUploadPage(); }
  void PageClientSettings() { ShowSettingsPage(false); }
  void PageServerSettings() { ShowSettingsPage(true); }
  void PageManager() { ShowManagerPage(nullptr); }
  void PageBaseDir() { ShowBaseDirPage(); }
  void PageAbout();
  void PageIpList();
  void PageEmailSetup();
  void PageTestEmail() { ShowTestEmailPage(nullptr); }
  void PageChangePassword();
  void PageFilePathPrefix();
  void PageChangePort() { ShowChangePortPage(nullptr); }
  void PageUserInfo();
  void PagePreviewHeader1();
  void PagePreviewHeader2();
  // The registry test of the page table: the error page with `message` when running under IIS
  // without administrator rights. True after answering.
  bool RefuseIisWithoutAdmin(const char* message);

  // --- Settings jobs (cgi_settings_jobs.cpp) ---
  void JobSetBaseDir();
  void SetBaseDir(const char* folder);
  void JobSaveDefaultValues();
  void SaveDefaultValues(const char* style);
  void JobActivateDefaultValues() { ActivateDefaultValues(true); }
  void JobDeactivateDefaultValues() { ActivateDefaultValues(false); }
  void ActivateDefaultValues(bool on);
  void JobSetFilePathPrefix();
  // Whether `entry` is one of the three forms of a prefix: "file:/...", an http(s) URL with a host,
  // or "/...".
  static bool IsPrefixEntry(const std::string& entry);
  // After the prefixes were stored: the kinds of path that requests may now name, and where.
  void WriteAdmittedPaths(const std::vector<std::string>& entries);
  void JobSetupEmail();
  void JobChangePort();
  // The command line of the console converter that makes the same change, for the refused-save page.
  static std::string ConsoleCommandLine(const std::string& argument);

  // --- Page preview (cgi_preview.cpp) ---
  // `filepath` is the value the frames name the source by: the request's own, or a kept copy's reference.
  void ShowPreviewFrames(const std::string& filepath, int pageCount, const char* reportUrl);
  void SendConvertedHtml(CReportBook& book);
  void JobGetGraph();
  void SendGraph(const std::string& path);
  void ShowPreviewHeader1(const char* path);
  void ShowPreviewHeader2(const char* path);

  // --- Diagnostics and downloads (cgi_diagnostics.cpp) ---
  void JobShowParams();
  void ShowUserInfoPage();
  void JobGetClientSite();

  // Pieces of the conversion path.
  // Fetches or finds the report into source_. False after answering with the error page.
  bool FetchSource(const AllowedPrefixes& prefixes, std::string* reportUrl, bool* downloaded);
  // Downloads `url` into source_ (GetHttpFile); false after the error page.
  // `ownPort` (when not 0) admits this server's own listener on 127.0.0.1.
  bool Download(const AllowedPrefixes& prefixes, const std::string& url, const char* cookie, int ownPort,
                bool* downloaded);
  // The URL check of this request's own downloads (the report, a report-server form): every URL a
  // download requests, the first and each redirect's, passes as the request's own address did: by
  // the prefixes, or, with `ownPort`, as a server path of this server's own listener (127.0.0.1 on
  // that port; never the converter itself). A refusal sets *refused, whose error page is then the one
  // a refused address gets.
  platform::UrlCheck DownloadUrlCheck(const AllowedPrefixes& prefixes, int ownPort, bool* refused) const;
  // The error page of a download that failed with `text` in its buffer: the refused address's page
  // when the URL check refused one of its URLs.
  void ShowDownloadFailure(const char* text, bool refusedUrl);
  // `mailFailure`: why the workbook that was to be mailed was not ("" when it was, or was not asked);
  // `warning`: what the conversion warns of ("" for nothing). Each goes into an X-Tabulon-Warning
  // header line.
  void AnswerWorkbook(const std::string& outputPath, bool newFormat, const std::string& mailFailure,
                      const std::string& warning);
  void AppendLogLine(const char* workDir);
  // SERVER_SOFTWARE names IIS and the process is no administrator (the work directory then falls
  // back to the temporary folder).
  bool IsIisWithoutAdmin() const;
  void ShowCloseWindowPage();
  // The error page for a saveasfile name that is taken (EEXIST) or cannot be made.
  void ShowSaveAsFileRefusal(int error);
  // Report-server forms (cgi_report_fetch.cpp): forwards the request's form fields to `target` (the
  // `originaction` URL) by GET or POST as the request came, and stores the answer as a new file of the
  // work directory. True with the file's path in `buffer`; false with an error text there.
  bool PostReportForm(char* buffer, unsigned size, const char* target, ConvertOptions* options, const char* cookie);
  // Mail jobs (cgi_mail_jobs.cpp), all under the recipient rule of mail/mail_account.h with this
  // request's logon. SendEmail mails the report file `path` (job sendemail; `location` is the report
  // as the user named it) or shows the form asking for recipients: 1 when a send was attempted with
  // a complete account, else 0. MailConvertedFile mails the workbook after a conversion with
  // `mailto` holding '@', answering nothing: false with the reason (the account's or the SMTP
  // client's error text) when it was to be mailed and was not. TestEmail is the job testemail.
  int SendEmail(const char* path, const char* location);
  bool MailConvertedFile(const char* path, std::string* failure);
  void TestEmail();
  // The conversion path's check of a `mailto` holding '@', before anything is converted: false after
  // answering with the error page when the recipients are refused.
  bool CheckConversionMailto();
  // The block that follows a failed send: the SMTP error and the account, never its password.
  void WriteMailAccountBlock(const MailAccount& account, const std::string& error);
  // Records a failure an administrator must learn of in the service's log: the event log of the server
  // the engine runs in, else (tabulon-cgi) standard error, which the web server keeps.
  void LogServiceError(const std::string& text);
  // --- Report page and form rewriting (cgi_rewrite.cpp) ---
  void AnalyseBookmark(const char* source);
  void ChangeLinks(const char* source);
  // Reads a page of the report server and its base folder; false after the error page.
  bool ReadPageAndBase(const char* source, std::string* page, std::string* base);
  void RewriteReportForm(const char* source, const std::string& engineUrl);
  void WriteRunScript(const std::string& page);
  // The sandbox that report content is served in, as a header line.
  void WriteReportContentPolicy(bool downloads);

  // A text as this request's client may read it on a page, as HTML between tags: escaped
  // (MessageHtml), and without the machine's folders unless the client is a logged-on administrator.
  std::string PageText(const std::string& text) const;
  // The error page for the request side's failure in the options record (ConvertOptions::errortext
  // and errorstatus).
  void ShowRequestError();
  // The error page for a failure of the report reader or the conversion.
  void ShowReportFailure(const ReportFailure& failure);
  // The error page's diagnostic block (administrators only) and its retry form.
  void OutputFilePath(char* trace, int traceSize);
  void OutputForm();
  // Whether the stored default options are in force (`enablestyle` on and a `style` stored).
  bool StoredDefaultsInForce() const;

  ConvertOptions* options_ = nullptr;
  CgiOutput output_;
  bool logged_on_ = false;
  bool standalone_ = false;
  const char* source_path_ = nullptr;
  char reader_temp_file_[kReaderTempFileSize] = {};
  CgiInput* input_ = nullptr;

  // The request's arguments.
  std::atomic<int32_t>* cancel_ = nullptr;
  std::atomic<int32_t>* progress_ = nullptr;
  std::atomic<int32_t>* time_stamp_ = nullptr;
  char* trace_ = nullptr;
  int trace_size_ = 0;
  int driver_ref_ = 0;
  uint16_t task_id_ = 0;
  std::string source_;  // the local report of the conversion path (source_path_ points here)
  std::string job_;     // the `job` and `pagename` being dispatched, for the pages that name them
  std::string page_;
  bool source_is_kept_ = false;  // the source is a preview's kept copy, named by a reference
  bool logged_on_for_testing_ = false;
  std::string token_;  // this request's logon token, when it is logged on
  ConsoleServer* server_ = nullptr;
  TaskOutcome* outcome_ = nullptr;
  // How long a port change waits for the server.
  static constexpr std::chrono::milliseconds kPortChangeWait{10000};
};
