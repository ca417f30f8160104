// The console pages: the page frame that the template pages share, the pages of the page table, and
// the short answers of the settings jobs.
//
// A template page hands the state to its template's script as JavaScript variables. Every value
// written into such a line comes from outside the script (messages, paths, host names, prefixes) and
// goes through JsStringEscape; the system's own to-do texts use script escapes on purpose.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/admin_password.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_escape.h"
#include "mail/mail_account.h"
#include "platform/locale.h"
#include "webapp/cgi_engine.h"
#include "webapp/html_resources.h"
#include "webapp/page_text.h"

namespace {

// The ids by which WriteHtmlResource asks FindHtmlResource for a template. They have to agree with
// the ids the resources are registered under.
constexpr int kLinkLoaderTemplate = 24904;
constexpr int kChangePasswordTemplate = 24902;
constexpr int kChangePortTemplate = 24903;
constexpr int kSettingsTemplate = 24905;
constexpr int kIndexTemplate = 24906;
constexpr int kEmailAccountTemplate = 24907;
constexpr int kTestEmailTemplate = 24908;
constexpr int kUploadTemplate = 24909;
constexpr int kManagerTemplate = 24910;
constexpr int kIpListTemplate = 24911;
constexpr int kFilePathPrefixTemplate = 24912;

constexpr char kIisRegistryMessage[] =
    "You are running Tabulon in IIS without administrator privilege, so Tabulon is not able to save data in registry.";

// Gives a complete script literal, quotes included. A caller must not add quotes of its own or
// escape the text beforehand, or the page would show the escapes.
std::string JsString(const std::string& text) { return "\"" + JsStringEscape(text) + "\""; }

// A failed read and an empty stored value both come back as an empty string, which the callers
// take as "the cache directory is not set up yet".
std::string StoredWorkDir() {
  char buffer[kMaxPath] = {};
  return GetBaseDirFromReg(buffer, sizeof buffer) ? buffer : "";
}

// Settings that can be read but name no mail server count as no account. The password is fetched
// because ReadMailSettings delivers it along with the rest; it is not handed on, and callers get
// just the result and, if they ask for it, the error text.
bool MailAccountReadable(std::string* error) {
  std::string server, sender;
  unsigned char auth = 0;
  char user[256] = {};
  char password[256] = {};
  char err[512] = {};
  const bool readable = ReadMailSettings(server, sender, auth, user, sizeof user, password, sizeof password, err, sizeof err);
  std::memset(password, 0, sizeof password);
  if (error != nullptr) *error = err;
  return readable && !server.empty();
}

}  // namespace

// --- The page frame -----------------------------------------------------------------------------

void CgiEngine::WritePageHeader(const char* title, bool withCharset) {
  output_.Write("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\r\n")
      .Write("<html>\r\n")
      .Write("<head>\r\n");
  // UTF-8, so that the forms post what was typed as UTF-8: a password set at the terminal is the same
  // bytes when typed at the logon page, and folders, prefixes and mail texts arrive as they are.
  if (withCharset) output_.Write("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n");
  // Phones lay the pages out at their own width.
  output_.Write("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n")
      .Write("<title>")
      .Write(title)
      .Write("</title>\r\n")
      .Write("</head>\r\n");
}

void CgiEngine::WritePageFooter() {
  output_.Write("<p align=\"center\">Powered by Ormand Vuda Team</p>\r\n").Write("</html>\r\n");
}

// CgiOutput skips a write of size 0, so an empty resource adds nothing to the page. The size goes
// along because a string_view need not end with a NUL.
void CgiEngine::WriteHtmlResource(int id) {
  const std::string_view bytes = FindHtmlResource(id);
  output_.Write(bytes.data(), bytes.size());
}

// Null becomes an empty text, so v_message is declared in either case and the page's script can
// test it without meeting an undefined name. The result is a whole statement, ready to be one of
// the `lines` of WriteTemplatePage.
std::string CgiEngine::MessageLine(const char* message) {
  return "var v_message = \"" + JsStringEscape(message != nullptr ? message : "") + "\"; ";
}

// The order matters: the headers end with the empty line, then come the frame, the link loader,
// one script block with v_web_root and the caller's `lines`, and last the template. The variables
// are thus defined before the template's own script runs. The lines go out unescaped as script
// source, so each caller must have escaped the values inside them.
void CgiEngine::WriteTemplatePage(const char* title, bool withCharset, int templateId,
                                  const std::vector<std::string>& lines) {
  output_.Write("Content-Type: text/html\n\n");
  WritePageHeader(title, withCharset);
  WriteHtmlResource(kLinkLoaderTemplate);
  output_.Write("<script language=\"javascript\">").Write("\r\n");
  // Where the link loader tells the administrator to put the static folder when it is missing:
  // TabulonSvr's web root, or the one another web server hands its CGI programs. A folder of the
  // server is the administrator's to see only; others read where it is by default.
  const char* documentRoot = Env("DOCUMENT_ROOT");
  std::string webRoot;
  // v_web_root is declared for everyone but stays empty unless the administrator is logged on. The
  // inner test for null is needed because a std::string must not be assigned from a null pointer.
  if (logged_on_) webRoot = server_ != nullptr ? server_->WebRoot() : documentRoot != nullptr ? documentRoot : "";
  output_.Write("var v_web_root = ").WriteString(JsString(webRoot)).Write(" ; \r\n");
  for (const std::string& line : lines) output_.WriteString(line).Write("\r\n");
  output_.Write("</script>").Write("\r\n");
  WriteHtmlResource(templateId);
  WritePageFooter();
}

// True means that a complete error page has already been written. The caller must return at once,
// or a second response would follow the first in the same output.
bool CgiEngine::RefuseIisWithoutAdmin(const char* message) {
  if (!IsIisWithoutAdmin()) return false;
  ShowErrorPage(FailureStatus::kInternal, message);
  return true;
}

// --- The template pages -------------------------------------------------------------------------

void CgiEngine::ShowIndexPage() {
  // The lines open a script function whose body is the restored settings, and the "}" after the
  // loop closes it. Since they are only defined here, they can name form fields that come later in
  // the page, as long as the function is called after the form exists.
  std::vector<std::string> lines = {MessageLine(nullptr), CsrfLine(), "function setLastSetting()", "{"};
  for (std::string& line : RestoreSettingsScript(*options_, 0)) lines.push_back(std::move(line));
  lines.push_back("}");
  WriteTemplatePage("Tabulon", true, kIndexTemplate, lines);
}

void CgiEngine::ShowUploadPage() {
  std::vector<std::string> lines = {MessageLine(nullptr), CsrfLine(), "function setLastSetting()", "{"};
  // The second argument selects the script for the page: 0 for the index page, 1 for the settings
  // page and 2 for the upload page.
  for (std::string& line : RestoreSettingsScript(*options_, 2)) lines.push_back(std::move(line));
  lines.push_back("}");
  WriteTemplatePage("Upload", true, kUploadTemplate, lines);
}

void CgiEngine::ShowSettingsPage(bool server) {
  // One template serves two jobs. The title and the value put into the form's job field decide
  // what a submit does: "setdfltvalue" for the server's defaults, "setcookie" for the current
  // client. Both must be chosen by the same flag, or the page would announce one and store the
  // other.
  std::vector<std::string> lines = {
      MessageLine(nullptr), CsrfLine(),
      server ? "v_title = \"Default Conversion Settings of the Tabulon Server\" ; "
             : "v_title = \"Setting Default Parameter Values Of Current Client\" ; ",
      "function setLastSetting()", "{",
      std::string("this.document.form1.job.value = \"") + (server ? "setdfltvalue" : "setcookie") + "\";"};
  for (std::string& line : RestoreSettingsScript(*options_, 1)) lines.push_back(std::move(line));
  lines.push_back("}");
  WriteTemplatePage("Settings", true, kSettingsTemplate, lines);
}

void CgiEngine::ShowChangePasswordPage(const char* message) {
  WriteTemplatePage("Change Password", true, kChangePasswordTemplate, {MessageLine(message), CsrfLine()});
}

void CgiEngine::ShowEmailAccountPage(const char* message) {
  // A visitor who is not logged on gets just the message and the token line; the v_ variables with
  // the account's values are then not declared at all.
  std::vector<std::string> lines = {MessageLine(message), CsrfLine()};
  // The page's form stores every value at once: it shows the stored ones, so that a save keeps what
  // it does not change. The password itself never leaves the server: the page learns only whether
  // one is stored, and an empty password field keeps it (JobSetupEmail).
  if (logged_on_) {
    // One buffer size serves all the text settings read here, with one byte more than the domain
    // list's limit for the NUL. A failed read resets the buffer, so the field is shown empty.
    auto stored = [](const char* name) {
      char value[kMaxMailDomainsSetting + 1] = {};
      if (!ReadRegString(name, value, sizeof value)) value[0] = '\0';
      return std::string(value);
    };
    // Any stored number other than 0 counts as on; a value that is missing or cannot be read
    // counts as off. The result is a bare script word, written without quotes so that the script
    // gets a boolean and not a text, where "false" would count as true.
    auto flag = [](const char* name) {
      uint32_t value = 0;
      return ReadRegDword(name, &value) && value != 0 ? "true" : "false";
    };
    lines.push_back("var v_emailaddr = " + JsString(stored("emailaddr")) + "; ");
    lines.push_back("var v_smtpsvr = " + JsString(stored("smtpsvr")) + "; ");
    lines.push_back(std::string("var v_authen = ") + flag("reqauthen") + "; ");
    lines.push_back("var v_username = " + JsString(stored("username")) + "; ");
    char password[256] = {};
    // An empty stored password counts as none.
    const bool passwordStored = ReadRegString("password", password, sizeof password) && password[0] != '\0';
    std::memset(password, 0, sizeof password);
    lines.push_back(std::string("var v_password_stored = ") + (passwordStored ? "true" : "false") + "; ");
    lines.push_back(std::string("var v_smtpclearauth = ") + flag("smtpclearauth") + "; ");
    lines.push_back("var v_mailtodomains = " + JsString(stored("mailtodomains")) + "; ");
  }
  WriteTemplatePage("Email Account", true, kEmailAccountTemplate, lines);
}

// Writes a whole response with its own headers, so nothing may have been written before it. The
// policy line precedes Content-Type because the empty line after that ends the headers.
void CgiEngine::WriteMailAccountMissingPage(const std::string& error) {
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\r\n\r\n")
      .Write("<html><head></head><body>\r\n")
      .Write("<p>I am sorry you have to setup the email account first.</p>\r\n")
      .Write("<p>Click <a href=\"tabulon.exe?job=getwebpage&amp;pagename=emailsetup\">here</a> \r\n")
      .Write("please!</p>\r\n")
      .Write("<p>Error Message:\r\n")
      .WriteString(PageText(error))
      .Write("</p></body></html>\r\n");
}

void CgiEngine::ShowTestEmailPage(const char* message) {
  std::string error;
  // The account is checked before any output, because either page is a complete response and the
  // choice cannot be changed once one has begun.
  if (!MailAccountReadable(&error)) {
    WriteMailAccountMissingPage(error);
    return;
  }
  WriteTemplatePage("Test Email Account", true, kTestEmailTemplate, {MessageLine(message), CsrfLine()});
}

void CgiEngine::ShowManagerPage(const char* message) {
  const bool mailMissing = !MailAccountReadable(nullptr);
  // Every state but kOwn asks for a new password, so a state added later would also raise the
  // to-do.
  const bool passwordMissing = GetAdminPasswordState() != AdminPasswordState::kOwn;
  const std::string workDir = StoredWorkDir();
  uint32_t port = 0;
  // The port number itself is not used here; what counts is whether one is stored. The question
  // matters just when the console runs inside the server, so without server_ neither the to-do nor
  // v_is_changeport appears as set.
  const bool portStored = ReadRegDwordIn(platform::SettingsRoot::kSystem, "http_port", &port);
  // The message is escaped here, before the to-dos are added. Escaping the joined text instead
  // would double the backslashes of the to-dos, and the alert would show them as characters
  // instead of breaking the line.
  std::string todo = JsStringEscape(message != nullptr ? message : "");
  // The four characters \r\n are a script escape: the alert shows each to-do on its own line.
  if (passwordMissing) todo += "Please change your password!\\r\\n";
  if (workDir.empty()) todo += "Please setup the Cache Directory!\\r\\n";
  if (server_ != nullptr && !portStored) todo += "Please setup the port of the server!\\r\\n";
  // Mind the direction of the flags: v_is_setact, v_is_setval, v_is_setpwd and v_is_changeport are
  // true when something is still to be done, so v_is_setval is the negation of
  // StoredDefaultsInForce. The others, such as v_is_hidepath, give the state as it is.
  WriteTemplatePage(
      "Tabulon Manager", true, kManagerTemplate,
      {std::string("var v_is_svr = ") + (server_ != nullptr ? "true" : "false") + "; ",
       std::string("var v_is_setact = ") + (mailMissing ? "true" : "false") + " ;",
       std::string("var v_is_setval = ") + (StoredDefaultsInForce() ? "false" : "true") + " ;",
       std::string("var v_is_hidepath = ") + (ReadHidePath() ? "true" : "false") + " ;",
       "var v_basedir = " + JsString(workDir) + "; ",
       std::string("var v_is_setpwd = ") + (passwordMissing ? "true" : "false") + "; ",
       std::string("var v_is_changeport = ") + (server_ != nullptr && !portStored ? "true" : "false") + " ;",
       std::string("var v_is_style_enabled = ") + (options_->styleenabled ? "true" : "false") + " ;",
       "var v_message = \"" + todo + "\"; ", CsrfLine()});
}

// `shown` takes the place of the stored prefixes when it is given, so a caller can present other
// values with its message; the stored ones are then not read.
void CgiEngine::ShowFilePathPrefixPage(const char* message, const std::vector<std::string>* shown) {
  std::vector<std::string> lines = {MessageLine(message), CsrfLine()};
  char buffer[ConvertOptions::kStoredStyleSize] = {};
  char* prefixes[4] = {};
  // The prefixes name folders of the server: shown to the administrator only.
  if (logged_on_ && shown == nullptr) ReadFilePathPrefixes(buffer, sizeof buffer, prefixes);
  // All four variables, v_prefix1 to v_prefix4, are declared whatever is known, empty where there
  // is no value. With two entries in `shown`, the third and fourth are empty; entries beyond the
  // fourth are ignored.
  for (size_t n = 0; n < 4; ++n) {
    std::string value;
    if (shown != nullptr) {
      if (n < shown->size()) value = (*shown)[n];
    } else if (prefixes[n] != nullptr) {
      value = prefixes[n];
    }
    lines.push_back("var v_prefix" + std::to_string(n + 1) + " = " + JsString(value) + "; ");
  }
  WriteTemplatePage("File Path Prefixes", true, kFilePathPrefixTemplate, lines);
}

void CgiEngine::ShowChangePortPage(const char* message) {
  // Without a server there is nothing to ask, and the form's port field starts with 0.
  bool listening = false;
  int port = 0;
  if (server_ != nullptr) server_->GetServerState(&listening, &port);
  // The port is an int turned into digits, so it can stand in the script without escaping.
  WriteTemplatePage("Change Port", false, kChangePortTemplate,
                    {"function setLastSetting()", "{",
                     " this.document.form1.port.value= \"" + std::to_string(port) + "\"; ", "}",
                     std::string("var v_is_svr = ") + (server_ != nullptr ? "true" : "false") + "; ",
                     MessageLine(message), CsrfLine()});
}

void CgiEngine::ShowIpListPage() {
  std::vector<ConsoleServer::Client> clients;
  // The list stays empty for anyone not logged on, so the page then carries just the heading row
  // and the request to log on.
  if (server_ != nullptr && logged_on_) clients = server_->GetClients();
  // Slot 0 of both arrays holds the column headings, hence the size of one more than the clients:
  // three clients give arrays of 4, with the clients at 1 to 3.
  std::vector<std::string> lines = {
      MessageLine(logged_on_ ? nullptr : "Please log on as the administrator to see the client computers."),
      CsrfLine(),
      "var iSizeOfIpList = " + std::to_string(clients.size() + 1) + " ; ",
      "var ipList = new Array(iSizeOfIpList); ",
      "var visitTime = new Array(iSizeOfIpList); ",
      "ipList[0] = \"Computer Name/IP\";",
      "visitTime[0] = \"Last Visit Time\";"};
  for (size_t i = 0; i < clients.size(); ++i) {
    // The text set here remains for a client without a recorded visit, because last_visit is
    // formatted only when `visited` says that it holds a time.
    char visit[32] = "Unknow";
    if (clients[i].visited) FormatFileTime(&clients[i].last_visit, visit, sizeof visit);
    // The shift by one skips the heading row. Both arrays must use the same index, since it is
    // what ties a name to its time.
    const std::string index = std::to_string(i + 1);
    lines.push_back("ipList[" + index + "] = " + JsString(clients[i].name) + "; ");
    lines.push_back("visitTime[" + index + "] = " + JsString(visit) + "; ");
  }
  WriteTemplatePage("IP List", true, kIpListTemplate, lines);
}

// --- Pages built in code ------------------------------------------------------------------------

void CgiEngine::ShowBaseDirPage() {
  const std::string workDir = StoredWorkDir();
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      // In UTF-8 like every console page: the stored folder is shown, edited and posted back as it is.
      .Write("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>\r\n")
      .Write("<body bgcolor=\"#C0C0C0\">\r\n")
      .Write("<p>Setup the &quot;basedir&quot; parameter: (A cache directroy on the server)</p>\r\n")
      .Write("<hr>\r\n")
      // A settings job takes a posted form with this logon's token.
      .Write("<form method=\"POST\" action=\"tabulon.exe\" target=\"_self\" accept-charset=\"utf-8\">\r\n")
      .Write("<input type=\"text\" name=\"basedir\" size=\"72\"");
  // The attribute is left out when no folder is stored. The escaping keeps a quote in the folder's
  // name from ending the attribute early.
  if (!workDir.empty()) output_.Write(" value=\"").WriteString(HtmlAttrEscape(workDir)).Write("\"");
  output_.Write(">\r\n")
      .Write("<input type=\"hidden\" name=\"job\" value=\"setbasedir\">\r\n");
  // The job stores the hide-path switch too: this form keeps it as it is.
  if (ReadHidePath()) output_.Write("<input type=\"hidden\" name=\"hidepath\" value=\"on\">\r\n");
  // The token travels as a hidden field because this page is built without the script line
  // (CsrfLine) that the template pages use.
  output_.Write("<input type=\"hidden\" name=\"csrftoken\" value=\"")
      .WriteString(HtmlAttrEscape(CsrfToken()))
      .Write("\">\r\n")
      .Write("<input type=\"submit\" value=\"submit\">\r\n")
      .Write("</form>\r\n")
      .Write("</body>\r\n")
      .Write("</html>\r\n");
}

void CgiEngine::PageAbout() { ShowAboutPage(); }

void CgiEngine::ShowAboutPage() {
  char date[32];
  // Month and day are padded to two digits: year 2020, month 3, day 7 gives 2020-03-07.
  std::snprintf(date, sizeof date, "%d-%02d-%02d", build_config::kReleaseYear, build_config::kReleaseMonth,
                build_config::kReleaseDay);
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("<html>\r\n")
      .Write("<body>\r\n")
      .Write("<p>Release Date: ")
      .Write(date)
      .Write("</p>\r\n");
  // The release date above is for everyone. The web server, the account it runs under and the code
  // pages are shown to the administrator alone; others get a link to log on.
  if (logged_on_) {
    if (StoredWorkDir().empty()) {
      output_.Write("<p>TODO:<BR>Please Click <a href=\"tabulon.exe?job=getwebpage&pagename=basedir\">here</a> to the "
                    "cache directroy which contains the files downloaded from web")
          .Write(".</p>\r\n");
    }
    const char* software = Env("SERVER_SOFTWARE");
    const unsigned codePage = platform::GetACP();
    // The server's name and the user name come from the environment and the system, so both are
    // escaped before they go into the HTML. A web server that sets no SERVER_SOFTWARE is shown as
    // "Unknown".
    output_.Write("<hr>\r\n")
        .Write("Web Server Type:")
        .WriteString(HtmlEscape(software != nullptr ? software : "Unknown"))
        .Write("<br>\r\n")
        .Write("Current user:")
        .WriteString(HtmlEscape(GetCurrentUserName()))
        .Write("(Has administrator privilege: ")
        .Write(IsUserAdmin() ? "Yes" : "No")
        .Write(")<hr>\r\n")
        .Write("Current ANSI code-page identifier: ")
        .WriteInt(static_cast<int32_t>(codePage))
        .Write("<br>Current OEM code-page identifier: ")
        .WriteInt(static_cast<int32_t>(codePage))
        .Write("<hr>\r\n");
  } else {
    output_.Write("<hr>\r\n<p>Please <a href=\"tabulon.exe?job=getwebpage&amp;pagename=setup\">log on</a> as the "
                  "administrator to see how this server runs.</p>\r\n");
  }
  output_.Write("<p><a href=\"tabulon.exe\">Home</a></p>\r\n").Write("</body>\r\n").Write("</html>\r\n");
}

void CgiEngine::PageIpList() { ShowIpListPage(); }

void CgiEngine::PageEmailSetup() {
  // The refusal comes first, so that nobody fills in a form whose values could not be stored.
  if (RefuseIisWithoutAdmin(kIisRegistryMessage)) return;
  ShowEmailAccountPage(nullptr);
}

void CgiEngine::PageChangePassword() {
  if (RefuseIisWithoutAdmin("You are running Tabulon in IIS without administrator privilege, so Tabulon is not able "
                            "to save data in registry.Please logon as Administrator, and then run Tabulon -setpwd:newpwd")) {
    return;
  }
  ShowChangePasswordPage(nullptr);
}

void CgiEngine::PageFilePathPrefix() {
  if (RefuseIisWithoutAdmin(kIisRegistryMessage)) return;
  // A visitor who is not logged on still gets the page, with this message and with empty prefixes,
  // because ShowFilePathPrefixPage reads the stored ones for the administrator only.
  ShowFilePathPrefixPage(logged_on_ ? nullptr
                                    : "You should logon first if you want to change the setting, just click submit button");
}

// Writes no closing tags, so a caller can add more to the body after it. The headers are finished
// here, so what follows must be body text.
void CgiEngine::ShowSetupCompletedPage() {
  // What may follow names the stored prefixes.
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("Setup completed. Please click <a href=\"tabulon.exe?job=getwebpage&pagename=setup\">here</a> to continue.")
      .Write("\r\n");
}

// `commandLine` is escaped, so it may hold any characters and is shown as it has to be typed.
// `what` goes into the page as it is, so it must be fixed text that is already valid HTML.
void CgiEngine::ShowCgiSaveRefusedPage(const std::string& commandLine, const char* what) {
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\r\n\r\n")
      .Write("<html>\r\n")
      .Write("<head>\r\n")
      .Write("<meta http-equiv=\"Content-Language\" content=\"en-us\">\r\n")
      .Write("</head>\r\n")
      .Write("<body bgcolor=\"#C0C0C0\">\r\n")
      .Write("<p>Tabulon failed to save <b>")
      .Write(what)
      .Write("</b> to registry when it ")
      .Write("works as a CGI application for security reason.</p>\r\n")
      .Write("<p>Please run the following command line on the server site.</p>\r\n")
      .Write("<p><font color=\"#FF0000\">")
      .WriteString(HtmlEscape(commandLine))
      .Write("</font></p>\r\n")
      .Write("<hr><b>Note</b>: The Tabulon stores information in the registry by default. If you deploy Tabulon in "
             "IIS, the Tabulon is not able to save data in registry.<br>\r\n")
      .Write("So Tabulon will return a command line, please login the server as administrator, and then run the "
             "command line.\r\n")
      .Write("<p>More about this limitation: <a href=\"")
      .WriteString(HtmlAttrEscape(build_config::kVendorUrl))
      .Write("\">")
      .WriteString(HtmlEscape(build_config::kVendorUrl))
      .Write("</a></p>\r\n")
      .Write("</body>\r\n")
      .Write("</html>\r\n");
}
