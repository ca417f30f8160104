// The web console's logon: the two cookies, the logon and logoff jobs, the password change, the
// client's own default options, and the checks every settings job passes (POST from this console's
// own pages, with the CSRF token of the logon).
//
// The administrator password is the stored `adinpwd` (common/admin_password.h). The console never
// accepts a password that anybody knows: while none is stored, or the build's default is stored, every
// logon is refused and the logon page says how to set one on the server machine.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "build_config.h"
#include "common/admin_password.h"
#include "common/registry_settings.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "platform/settings_store.h"
#include "webapp/cgi_engine.h"
#include "webapp/html_resources.h"
#include "webapp/logon_state.h"
#include "webapp/page_text.h"

namespace {

constexpr int kLogonTemplate = 24900;
constexpr size_t kMaxCookieValue = 2047;
constexpr size_t kMaxTypedPassword = kMaxAdminPassword;
constexpr char kAuthCookie[] = "tabulontoauth";
constexpr char kSettingsCookie[] = "tabulontocookie";
constexpr char kCsrfField[] = "csrftoken";
constexpr int64_t kSettingsCookieLifetime = 31536000;

constexpr char kNoPasswordMessage[] =
    "No administrator password has been set for the web console yet, so nobody can log on. Please set one on the "
    "server machine: ";

// The README's command of the CGI road, with the site's account and settings folder (its SetEnv line)
// as placeholders.
constexpr char kCgiPasswordCommand[] =
    "runuser -u <web server account> -- env TABULON_USER_SETTINGS_DIR=<its settings folder> tabulon --setpwd:";

// Seconds since 1970 on the clock of logons (tokens and the console's cookies).
int64_t Now() { return LogonState::NowMs() / 1000; }

// "%A,%d-%b-%Y %H:%M:%S GMT" of `when`, with English names (the process keeps the "C" locale).
std::string CookieDate(time_t when) {
  struct tm gmt {};
  gmtime_r(&when, &gmt);
  char text[64];
  std::strftime(text, sizeof text, "%A,%d-%b-%Y %H:%M:%S GMT", &gmt);
  return text;
}

bool EqualConstantTime(const std::string& a, const std::string& b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// "http(s)://host[:port]" of an Origin or Referer header: the part up to the path.
std::string OriginOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  const size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

// A `nextpage` is followed only when it is a relative address on this server: it begins with "/" or
// "tabulon", a "/" is not followed by another "/" or "\" (also not in their encoded forms), and it
// holds no control character, tab or line break anywhere.
bool IsSafeNextPage(const std::string& next) {
  if (next.empty()) return false;
  for (const char c : next) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  if (next[0] == '/') {
    const std::string rest = next.substr(1);
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) return false;
    if (StartsWithNoCase(rest.c_str(), "%2f") || StartsWithNoCase(rest.c_str(), "%5c")) return false;
    return true;
  }
  if (!StartsWithNoCase(next.c_str(), "tabulon")) return false;
  // A relative name of the engine ("tabulon.exe?...", "tabulon004711?..."): no scheme, no backslash.
  const size_t end = next.find_first_of("?#");
  const std::string path = next.substr(0, end);
  return path.find_first_of(":\\") == std::string::npos && path.find("//") == std::string::npos;
}

// --- Cookies ------------------------------------------------------------------------------------

bool CgiEngine::HandleCookies() {
  const char* cookie = Env("HTTP_COOKIE");
  if (cookie == nullptr) return true;
  bool seenSettings = false;
  bool seenAuth = false;
  for (const char* piece = cookie; *piece != '\0' && !(seenSettings && seenAuth);) {
    const char* end = std::strchr(piece, ';');
    if (end == nullptr) end = piece + std::strlen(piece);
    const char* name = piece;
    while (name < end && (*name == ' ' || *name == '\t')) ++name;
    const char* equals = static_cast<const char*>(std::memchr(name, '=', static_cast<size_t>(end - name)));
    if (equals != nullptr) {
      // The whole name must match: "tabulontoauth2" is another cookie.
      const std::string cookieName(name, equals);
      std::string value(equals + 1, end);
      if (value.size() > kMaxCookieValue) value.resize(kMaxCookieValue);
      if (strcasecmp(cookieName.c_str(), kSettingsCookie) == 0) {
        Trace("Handle_Cookie#1");
        seenSettings = true;
        options_->LoadStoredDefaults();
        // The stored defaults, when in force, win over a client's own.
        if (options_->styleapplied == 0) {
          Trace("Handle_Cookie#1*1");
          options_->FromStyleString(value.data());
        }
      } else if (strcasecmp(cookieName.c_str(), kAuthCookie) == 0) {
        Trace("Handle_Cookie#2");
        seenAuth = true;
        LogonState state(LogonState::DefaultPath());
        if (!logged_on_ && state.CheckToken(value, Now())) {
          logged_on_ = true;
          token_ = value;
        }
      }
    }
    piece = *end == ';' ? end + 1 : end;
  }
  return true;
}

std::string CgiEngine::GetAuthCookieLine() {
  LogonState state(LogonState::DefaultPath());
  const std::string token = state.IssueToken(Now());
  if (token.empty()) return std::string();
  token_ = token;
  return "Set-Cookie:tabulontoauth=" + token + "; Path=/; HttpOnly; SameSite=Strict\n";
}

std::string CgiEngine::CsrfToken() const {
  return logged_on_ && (!token_.empty() || logged_on_for_testing_) ? LogonState::CsrfTokenFor(token_) : "";
}

std::string CgiEngine::CsrfLine() const { return "var v_csrf = \"" + CsrfToken() + "\"; "; }

bool CgiEngine::CheckAdminPassword(const char* typed) {
  if (typed == nullptr || std::strlen(typed) > kMaxTypedPassword) return false;
  return VerifyConsolePassword(typed);
}

// --- Logon page and jobs ------------------------------------------------------------------------

void CgiEngine::ShowLogonPage() { ShowLogonPageWith(nullptr); }

void CgiEngine::ShowLogonPageWith(const char* message) {
  const char* script = Env("SCRIPT_NAME");
  const char* query = Env("QUERY_STRING");
  const bool passwordSet = GetAdminPasswordState() == AdminPasswordState::kOwn;
  // The password this page checks lives in the settings of the program that serves it: TabulonSvr's
  // own commands set it; under another web server it is the web server account's, which root sets
  // by running the console converter as that account. The page is everybody's, so it names the
  // account and folder by what they are, as it names no other detail of the server.
  const std::string command = server_ != nullptr ? "TabulonSvr -resetpwd" : kCgiPasswordCommand;
  const std::string setup = server_ != nullptr ? "run \"TabulonSvr -init\", or \"tabulon --setpwd:\" as root."
                                               : "as root, run \"" + command + "\".";
  output_.Write("Content-Type: text/html\n\n");
  WritePageHeader("Logon", true);
  output_.Write("<script language=\"javascript\">\r\n")
      .Write("var v_next_page =\"")
      .WriteString(JsStringEscape(std::string(script != nullptr ? script : "") + "?" + (query != nullptr ? query : "")))
      .Write("\" ; \r\n")
      .WriteString(MessageLine(message))
      .Write("\r\n")
      .Write("var v_password_set = ")
      .Write(passwordSet ? "true" : "false")
      .Write(" ; \r\n")
      .Write("var v_setup_hint = \"")
      .WriteString(JsStringEscape(passwordSet ? "" : kNoPasswordMessage + setup))
      .Write("\" ; \r\n")
      .Write("var v_reset_command = \"")
      .WriteString(JsStringEscape(command))
      .Write("\" ; \r\n")
      .Write("</script>\r\n");
  WriteHtmlResource(kLogonTemplate);
  WritePageFooter();
}

bool CgiEngine::CheckTryAllowed() {
  const char* client = Env("REMOTE_ADDR");
  LogonState state(LogonState::DefaultPath());
  // The try is counted here, before the password is checked: parallel tries cannot all pass.
  const int64_t wait = state.BeginTry(client != nullptr ? client : "", LogonState::NowMs());
  if (wait <= 0) return true;
  char text[256];
  std::snprintf(text, sizeof text,
                "Too many wrong passwords were typed from your computer. Please try again in %lld seconds.",
                static_cast<long long>(wait));
  ShowErrorPage(FailureStatus::kTooManyTries, text);
  return false;
}

void CgiEngine::ClearFailedTries() {
  const char* client = Env("REMOTE_ADDR");
  LogonState(LogonState::DefaultPath()).ClearFailures(client != nullptr ? client : "");
}

void CgiEngine::JobLogon() {
  // A password travels only in a posted form, never in an address that logs and histories keep.
  const char* method = Env("REQUEST_METHOD");
  if (method == nullptr || !StartsWithNoCase(method, "POST")) {
    ShowLogonPageWith(nullptr);
    return;
  }
  const char* password = options_->GetParam("password");
  if (password == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Missing password");
    return;
  }
  if (GetAdminPasswordState() != AdminPasswordState::kOwn) {
    ShowLogonPageWith(kNoPasswordMessage);
    return;
  }
  if (!CheckTryAllowed()) return;
  if (!CheckAdminPassword(password)) {
    platform::SettingsRoot root = platform::SettingsRoot::kSystem;
    GetRegistryRoot(&root);
    const std::string message = std::string("The password is invalid, please try again. (Current user type: ") +
                                (root == platform::SettingsRoot::kUser ? "Common User" : "Administrator") + ")";
    ShowLogonPageWith(message.c_str());
    return;
  }
  ClearFailedTries();
  const std::string cookie = GetAuthCookieLine();
  if (cookie.empty()) {
    ShowErrorPage(FailureStatus::kInternal,
                  "The logon could not be recorded on the server (the logon state file cannot be written)");
    return;
  }
  const char* next = options_->GetParam("nextpage");
  const std::string target = next != nullptr && IsSafeNextPage(next) ? next : "/";
  output_.WriteString(cookie)
      .WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("<meta http-equiv=\"Refresh\" content=\"0;URL=")
      .WriteString(HtmlAttrEscape(target))
      .Write("\"> ");
}

void CgiEngine::JobLogoff() {
  if (!token_.empty()) LogonState(LogonState::DefaultPath()).EndToken(token_);
  logged_on_ = false;
  token_.clear();
  output_.Write("Set-Cookie:tabulontoauth=; Path=/; HttpOnly; SameSite=Strict; expires=")
      .WriteString(CookieDate(0))
      .Write("\n")
      .Write("Content-Type: text/html\r\n\r\n")
      .Write("You have logged off. Please click <a href=\"tabulon.exe?job=getwebpage&amp;pagename=index\">here</a> "
             "to continue.\r\n");
}

void CgiEngine::JobChangePassword() {
  const char* method = Env("REQUEST_METHOD");
  if (method == nullptr || !StartsWithNoCase(method, "POST")) {
    ShowChangePasswordPage(nullptr);
    return;
  }
  const char* oldPassword = options_->GetParam("oldpwd");
  if (oldPassword == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Missing old password");
    return;
  }
  if (GetAdminPasswordState() != AdminPasswordState::kOwn) {
    ShowChangePasswordPage(kNoPasswordMessage);
    return;
  }
  if (!CheckTryAllowed()) return;
  if (!CheckAdminPassword(oldPassword)) {
    ShowChangePasswordPage("Invalid old password, please try again");
    return;
  }
  ClearFailedTries();
  const char* newPassword = options_->GetParam("password");
  if (newPassword == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Missing new password");
    return;
  }
  const size_t length = std::strlen(newPassword);
  if (AdminPasswordLengthProblem(length) != nullptr) {
    const std::string message = std::string(length < kMinAdminPassword ? "The new password is too short"
                                                                        : "The new password is too long") +
                                ": a password has " + std::to_string(kMinAdminPassword) + " to " +
                                std::to_string(kMaxAdminPassword) + " characters";
    ShowChangePasswordPage(message.c_str());
    return;
  }
  if (std::strcmp(newPassword, build_config::kDefaultAdminPassword) == 0) {
    ShowChangePasswordPage("The new password is the default password, which everybody knows: please choose another");
    return;
  }
  char err[512] = {};
  if (!StoreAdminPassword(newPassword, err, sizeof err)) {
    ShowErrorPage(FailureStatus::kInternal, err);
    return;
  }
  // The new password has ended every logon (common/admin_password.h); this browser gets a new one.
  output_.WriteString(GetAuthCookieLine());
  ShowSetupCompletedPage();
}

void CgiEngine::JobSetCookie() {
  char style[ConvertOptions::kStyleStringSize];
  options_->ToStyleString(style);
  output_.Write("Set-Cookie:tabulontocookie=")
      .Write(style)
      .Write(";expires=")
      .WriteString(CookieDate(static_cast<time_t>(Now() + kSettingsCookieLifetime)))
      .Write("; Path=/\n");
  ShowSetupCompletedPage();
}

void CgiEngine::JobDeleteClientSetting() {
  output_.Write("Set-Cookie:tabulontocookie=;expires=")
      .WriteString(CookieDate(static_cast<time_t>(Now())))
      .Write("; Path=/\n")
      .Write("Content-Type: text/html\r\n\r\n")
      .Write("Finish successful. Please click <a href=\"tabulon.exe?job=getwebpage&pagename=setup\">here</a> to "
             "continue.\r\n");
}

// --- The checks of the settings jobs ------------------------------------------------------------

const char* CgiEngine::FormRequestRefusal(bool postOnly) const {
  const char* method = Env("REQUEST_METHOD");
  if (postOnly && (method == nullptr || !StartsWithNoCase(method, "POST"))) {
    return "a setting of the server is changed only by a form of the Tabulon Manager (a POST request).";
  }
  // A browser names the page a form came from; another site's page is never this server.
  const char* host = Env("HTTP_HOST");
  for (const char* header : {"HTTP_ORIGIN", "HTTP_REFERER"}) {
    const char* value = Env(header);
    if (value == nullptr || value[0] == '\0') continue;
    const std::string origin = OriginOf(value);
    const bool same = host != nullptr && (strcasecmp(origin.c_str(), (std::string("http://") + host).c_str()) == 0 ||
                                          strcasecmp(origin.c_str(), (std::string("https://") + host).c_str()) == 0);
    if (!same) return "it came from a page of another site.";
    break;  // the Origin, when there is one, decides
  }
  // The token proves the console's own page sent the form: a page of report content, which shares
  // this host (and so passes the check above), never learns it.
  if (token_.empty() && !logged_on_for_testing_) return "the form does not belong to this logon.";
  const char* csrf = options_->GetParam(kCsrfField);
  if (csrf == nullptr || !EqualConstantTime(csrf, LogonState::CsrfTokenFor(token_))) {
    return "the form does not belong to this logon.";
  }
  return nullptr;
}

bool CgiEngine::CheckFormRequest() {
  const char* refusal = FormRequestRefusal(true);
  if (refusal == nullptr) return true;
  ShowErrorPage(FailureStatus::kForbidden, std::string("The request was refused: ") + refusal +
                                               " Please open the page of the Tabulon Manager again and submit the "
                                               "form from there.");
  return false;
}

bool CgiEngine::MailAsAdministrator() const {
  if (!logged_on_) return false;
  // The tests' logon stands for a logon whose forms carry their token.
  if (logged_on_for_testing_ && token_.empty()) return true;
  return FormRequestRefusal(false) == nullptr;
}
