// The settings jobs of the web console: the work directory and the hide-path switch, the server's
// default options and whether they apply, the allowed file-path prefixes, the mail account, and the
// HTTP server's port. The dispatcher lets only a logged-on administrator reach them; each job first
// checks that the request is a posted form of this console with the CSRF token of the logon.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/password_scrambler.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_escape.h"
#include "common/text_scan.h"
#include "mail/mail_account.h"
#include "net/web_url.h"
#include "platform/ascii_text.h"
#include "platform/program_folder.h"
#include "webapp/cgi_engine.h"
#include "webapp/page_text.h"

namespace {

// One port change at a time in the process.
std::atomic<bool> g_portChangeBusy{false};

// One port change holds the flag for as long as its BusyFlag lives. `exchange` sets the flag and
// returns the earlier value in one step, so of two threads arriving together one sees false and
// gets `taken`, and the other sees true and does not.
struct BusyFlag {
  bool taken = !g_portChangeBusy.exchange(true);
  ~BusyFlag() {
    // A caller that was refused must not clear the flag, because it belongs to the thread still
    // changing the port.
    if (taken) g_portChangeBusy.store(false);
  }
};

// False both when no settings root can be found and when the root fails the write test. The error
// text is dropped, because the callers answer with a command line to run instead of a reason.
bool SettingsWritable() {
  platform::SettingsRoot root;
  char err[256];
  return GetRegistryRoot(&root) && TestRegistryKeyWritable(root, err, sizeof err);
}

// `text` as one word of a shell command line: in single quotes, each quote written '\''.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // The quoted part ends, an escaped quote follows, and a new quoted part opens: a'b becomes
      // 'a'\''b', which a shell joins back into the one word a'b.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

// Gives the command that the refusal pages show when this process cannot write the settings.
// Program path and argument are quoted apart, so a space in either one leaves exactly two words.
std::string CgiEngine::ConsoleCommandLine(const std::string& argument) {
  // The switches are the console converter's, so the command names it (installed beside this program).
  const std::string folder = platform::ProgramFolder();
  return ShellQuote(folder + "/tabulon") + " " + ShellQuote(argument);
}

// --- setbasedir ---------------------------------------------------------------------------------

void CgiEngine::JobSetBaseDir() {
  // This check stands before any parameter is used or any setting is written; the other jobs here
  // keep the same order.
  if (!CheckFormRequest()) return;
  const char* folder = options_->GetParam("basedir");
  // Without a `basedir` parameter the job only shows the form, so it must return before the
  // hide-path switch is written: a missing `hidepath` would otherwise turn the switch off.
  if (folder == nullptr) {
    ShowBaseDirPage();
    return;
  }
  char err[512] = {};
  // The presence of the parameter counts, not its value, since a browser leaves an unticked check
  // box out of the form. Even hidepath=0 turns the switch on.
  const bool hide = options_->GetParam("hidepath") != nullptr;
  if (!WriteHidePath(hide, err, sizeof err)) {
    // One answer per request: the failure is the answer.
    ShowErrorPage(FailureStatus::kInternal, err);
    return;
  }
  SetBaseDir(folder);
}

// The checks run from the text itself to the file system and then to the settings store. Each
// failure writes one answer and returns, so `basedir` is stored only for an existing directory
// that passed the write test.
void CgiEngine::SetBaseDir(const char* text) {
  std::string folder = text;
  // One trailing slash is dropped, so /data/ is stored as /data. The size test keeps the root
  // folder "/" from becoming empty and being refused below.
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') {
    ShowErrorPage(FailureStatus::kRefused, "The cache directory could not be accessed, invalid path, please try another one");
    return;
  }
  // Readers of this setting use buffers of kMaxPath bytes including the final null, so a path of
  // exactly kMaxPath characters is already too long.
  if (folder.size() >= kMaxPath) {
    ShowErrorPage(FailureStatus::kRefused, "The cache directory could not be accessed, invalid path, please try another one");
    return;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    // errno is copied at once, since a later library call may overwrite it before the text and the
    // status are chosen.
    const int error = errno;
    char system[512];
    GetSystemErrorText(system, sizeof system, error);
    // Only ENOENT is answered as not found. Other causes, such as a folder on the way that may not
    // be searched, count as refused.
    ShowErrorPage(error == ENOENT ? FailureStatus::kNotFound : FailureStatus::kRefused,
                  std::string("INVALID_HANDLE_VALUE , ") + system);
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    ShowErrorPage(FailureStatus::kNotFound, "The directory doesn't exists");
    return;
  }
  // An existing directory may still not take files, so it is tested apart from stat. Zero passes;
  // -1 and -2 have their own texts, and another value is shown as its number.
  const int writable = TestDirWritable(folder.c_str());
  if (writable != 0) {
    // This buffer hides the parameter `text`; from here on the path is read from `folder`, which
    // already holds its own copy.
    char text[256];
    if (writable == -1) {
      std::snprintf(text, sizeof text, "%s",
                    "The cache directory could not be accessed, access denied. please try another one or change the "
                    "permission.");
    } else if (writable == -2) {
      std::snprintf(text, sizeof text, "%s", "The cache directory could not be accessed, invalid path, please try another one");
    } else {
      std::snprintf(text, sizeof text, "The cache directory could not be accessed, reason #%d, please try another one",
                    writable);
    }
    ShowErrorPage(writable == -1 ? FailureStatus::kForbidden : FailureStatus::kRefused, text);
    return;
  }
  // Tested before writing, so that an unwritable store leads to a page with a command to run
  // instead of a bare write error. The command carries `folder` as checked, without its trailing
  // slash.
  if (!SettingsWritable()) {
    ShowCgiSaveRefusedPage(ConsoleCommandLine("--setbasedir:" + folder), "the base directory");
    return;
  }
  char err[512] = {};
  if (!WriteRegString("basedir", folder.c_str(), err, sizeof err)) {
    ShowErrorPage(FailureStatus::kInternal, err);
    return;
  }
  output_.Write("Content-Type: text/html\r\n\r\n")
      .Write("Setup completed. Please click <a href=\"tabulon.exe?job=getwebpage&amp;pagename=setup\">here</a> to "
             "continue.")
      .Write("\r\n");
}

// --- Default options ----------------------------------------------------------------------------

void CgiEngine::JobSaveDefaultValues() {
  if (!CheckFormRequest()) return;
  // What is saved is the option record turned into one style string, not the request's parameters
  // as they arrived.
  char style[ConvertOptions::kStyleStringSize];
  options_->ToStyleString(style);
  SaveDefaultValues(style);
}

// Saving also switches the defaults on: the style string and `enablestyle` are written together.
void CgiEngine::SaveDefaultValues(const char* style) {
  if (!SettingsWritable()) {
    ShowCgiSaveRefusedPage(ConsoleCommandLine(std::string("--setstyle:") + style), "Default Parameter Values");
    return;
  }
  char err[512] = {};
  // The order matters: `||` stops at the first failure, so the switch is not turned on when the
  // style string could not be stored.
  if (!WriteRegString("style", style, err, sizeof err) || !WriteRegDword("enablestyle", 1, err, sizeof err)) {
    ShowErrorPage(FailureStatus::kInternal, err);
    return;
  }
  ShowSetupCompletedPage();
}

// Changes only the switch. The stored style string stays as it is, so turning the defaults off and
// on again brings back the same values.
void CgiEngine::ActivateDefaultValues(bool on) {
  if (!CheckFormRequest()) return;
  if (!SettingsWritable()) {
    ShowCgiSaveRefusedPage(ConsoleCommandLine(on ? "--job:activatedfltvalue" : "--job:deactivatedfltvalue"),
                           on ? "Activate Default Parameter Values" : "Deactivate Default Parameter Values");
    return;
  }
  char err[512] = {};
  if (!WriteRegDword("enablestyle", on ? 1 : 0, err, sizeof err)) {
    ShowErrorPage(FailureStatus::kInternal, err);
    return;
  }
  ShowSetupCompletedPage();
}

// --- File-path prefixes -------------------------------------------------------------------------

void CgiEngine::JobSetFilePathPrefix() {
  if (!CheckFormRequest()) return;
  // `typed` keeps empty fields too, so its positions match the form when the page is shown again;
  // `entries` holds only what will be stored. With prefix1 empty and prefix2 = /x, `typed` is {"",
  // "/x"} and `entries` is {"/x"}.
  std::vector<std::string> typed;
  std::vector<std::string> entries;
  for (int n = 1; n <= 4; ++n) {
    const std::string name = "prefix" + std::to_string(n);
    const char* typedValue = options_->GetParam(name.c_str());
    const std::string prefix = platform::Trim(typedValue != nullptr ? typedValue : "", " ");
    typed.push_back(prefix);
    if (prefix.empty()) continue;
    // A line end inside a prefix would make two prefixes of one; anything else that is not one of
    // the three forms would admit nothing and only look as if it did.
    if (prefix.find_first_of("\r\n") != std::string::npos || !IsPrefixEntry(prefix)) {
      const std::string message = "\"" + prefix + "\" is not a path prefix: each one begins with file:/ (a folder "
                                  "of this server), http:// or https:// (a report server) or / (pages of this web "
                                  "server). Nothing was saved.";
      ShowFilePathPrefixPage(message.c_str(), &typed);
      return;
    }
    entries.push_back(prefix);
  }
  // Entries are stored in one string with a line end after each: file:/a and /b become
  // "file:/a\r\n/b\r\n". When the four fields are empty an empty string is written, which replaces
  // the earlier list.
  std::string value;
  for (const std::string& entry : entries) value += entry + "\r\n";
  char err[512] = {};
  if (!WriteRegString("filepathprefix", value.c_str(), err, sizeof err)) {
    ShowErrorPage(FailureStatus::kInternal, "Failed to save to registry");
    return;
  }
  ShowSetupCompletedPage();
  // Must follow the completed page, since it adds only a paragraph and a list to the answer and
  // writes no header of its own.
  WriteAdmittedPaths(entries);
}

// Uses the classifier that request paths go through, so an entry is judged by the same kinds as
// the paths it will be compared with. A web address must also parse as a URL; the parsed parts are
// not needed.
bool CgiEngine::IsPrefixEntry(const std::string& entry) {
  switch (ClassifyRequestPath(entry.c_str(), nullptr)) {
    case RequestPathKind::kLocalFile:
    case RequestPathKind::kServerPath:
      return true;
    case RequestPathKind::kWebUrl: {
      platform::WebUrl url;
      return platform::ParseWebUrl(entry, &url);
    }
    case RequestPathKind::kInvalid:
      break;
  }
  return false;
}

// Sums up the stored list by kind of path. It goes through the entries once for each kind and
// picks those the classifier puts there, so the order typed is kept within a kind.
void CgiEngine::WriteAdmittedPaths(const std::vector<std::string>& entries) {
  struct Kind {
    RequestPathKind kind;
    const char* name;
    const char* withoutPrefixes;
  } kinds[] = {
      {RequestPathKind::kLocalFile, "file:/... (files of this server)", "only files in the cache directory"},
      {RequestPathKind::kWebUrl, "http://... and https://... (report servers)", "every address"},
      {RequestPathKind::kServerPath, "/... (pages of this web server)", "every page"},
  };
  output_.Write("<p>Requests may now name these kinds of path:</p>\r\n<ul>\r\n");
  for (const Kind& kind : kinds) {
    std::string admitted;
    for (const std::string& entry : entries) {
      if (ClassifyRequestPath(entry.c_str(), nullptr) != kind.kind) continue;
      // Entries are typed text, so each is escaped before it joins the list that goes into the
      // page.
      admitted += (admitted.empty() ? "" : ", ") + HtmlEscape(entry);
    }
    // The two empty cases mean opposite things. With no entries at all the kind's own default
    // applies; once one entry exists, a kind without entries is closed. Storing only file:/reports
    // gives "only under file:/reports" for files and "none" for the other two kinds.
    if (entries.empty()) {
      admitted = kind.withoutPrefixes;
    } else if (admitted.empty()) {
      admitted = "none: no prefix of this kind is stored";
    } else {
      admitted = "only under " + admitted;
    }
    output_.Write("<li>").Write(kind.name).Write(": ").WriteString(admitted).Write("</li>\r\n");
  }
  output_.Write("</ul>\r\n");
}

// --- Mail account -------------------------------------------------------------------------------

void CgiEngine::JobSetupEmail() {
  // The form is checked completely before the first write, so a refused form leaves the stored
  // account as it was.
  if (!CheckFormRequest()) return;
  const char* address = options_->GetParam("emailaddr");
  if (address == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Email Address not found");
    return;
  }
  // An empty address passes the null test above and is refused here, as it has no '@'. Nothing
  // else about the form of the address is tested.
  if (std::strchr(address, '@') == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "Invalid Email Address");
    return;
  }
  const char* server = options_->GetParam("smtpsvr");
  if (server == nullptr || server[0] == '\0') {
    ShowErrorPage(FailureStatus::kRefused, "SMTP server not found");
    return;
  }
  // Values that reach the SMTP dialogue stay on one line.
  for (const char* value : {address, server}) {
    // SMTP ends a command at a line end, so a value containing one would be read as more than one
    // command.
    if (std::strpbrk(value, "\r\n") != nullptr) {
      ShowErrorPage(FailureStatus::kRefused, "Invalid Email Address");
      return;
    }
  }
  const char* authen = options_->GetParam("authen");
  // A check box that is not ticked sends no parameter, so a missing `authen` means no
  // authentication. User name and password are then neither required nor written.
  const bool withAuth = authen != nullptr && StartsWithNoCase(authen, "on");
  const char* user = options_->GetParam("username");
  const char* password = options_->GetParam("password");
  // The account page never shows the stored password: an empty field keeps it.
  const bool keepPassword = password == nullptr || password[0] == '\0';
  if (withAuth) {
    if (user == nullptr || user[0] == '\0') {
      ShowErrorPage(FailureStatus::kRefused, "User name not found");
      return;
    }
    char stored[256] = {};
    // Only whether a password is stored matters here, because that decides if an empty field has
    // something to keep.
    const bool passwordStored = ReadRegString("password", stored, sizeof stored) && stored[0] != '\0';
    std::memset(stored, 0, sizeof stored);
    if (keepPassword && !passwordStored) {
      ShowErrorPage(FailureStatus::kRefused, "Password not found");
      return;
    }
  }
  const char* clear = options_->GetParam("smtpclearauth");
  const char* domains = options_->GetParam("mailtodomains");
  // A longer list could not be read back: the mail jobs would then admit no domain at all.
  if (domains != nullptr && std::strlen(domains) > kMaxMailDomainsSetting) {
    ShowErrorPage(FailureStatus::kRefused, "The list of mail-to domains is too long");
    return;
  }
  char err[512] = {};
  // The chain stops at the first failed write, so `err` holds the text of that failure. Missing
  // optional fields are written as well: no `smtpclearauth` stores 0, and no `mailtodomains`
  // stores an empty list in place of the earlier one.
  bool saved = WriteRegString("emailaddr", address, err, sizeof err) && WriteRegString("smtpsvr", server, err, sizeof err) &&
               WriteRegDword("reqauthen", withAuth ? 1 : 0, err, sizeof err) &&
               WriteRegDword("smtpclearauth", clear != nullptr && StartsWithNoCase(clear, "on") ? 1 : 0, err, sizeof err) &&
               WriteRegString("mailtodomains", domains != nullptr ? domains : "", err, sizeof err);
  // Written only with authentication on, so switching it off keeps the stored user name and
  // password for later.
  if (saved && withAuth) saved = WriteRegString("username", user, err, sizeof err);
  if (saved && withAuth && !keepPassword) {
    // Scrambling works in place, and the parameter is const text belonging to the request, so it
    // is done on a copy.
    std::string scrambled = password;
    ScramblePassword(scrambled.data());
    saved = WriteRegString("password", scrambled.c_str(), err, sizeof err);
    std::fill(scrambled.begin(), scrambled.end(), '\0');
  }
  if (!saved) {
    ShowErrorPage(FailureStatus::kInternal, err);
    return;
  }
  output_.Write("Content-Type: text/html\r\n\r\n")
      .Write("Setup completed.\r\n")
      .Write("Please click <a href=\"tabulon.exe?job=getwebpage&pagename=testemail\">here</a> to test the account "
             "setting.\r\n");
}

// --- Port ---------------------------------------------------------------------------------------

void CgiEngine::JobChangePort() {
  if (!CheckFormRequest()) return;
  // Held until the job returns, so it covers the wait for the listener and every early return. A
  // second request in that time is refused at once instead of queuing.
  BusyFlag busy;
  if (!busy.taken) {
    ShowErrorPage(FailureStatus::kInternal, "Another thread is changing the port, please try again later");
    return;
  }
  const char* text = options_->GetParam("port");
  if (text == nullptr) {
    ShowChangePortPage("Parameter PORT not found");
    return;
  }
  // Only a number of 1..65535 is a port: 0 would let the system pick one that nobody knows.
  if (text[0] == '\0' || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 9) {
    ShowChangePortPage("Invalid port number");
    return;
  }
  const int port = std::atoi(text);
  // 70000 gets the text naming the limit, while 0 falls through to the next test. A negative
  // number cannot get this far, since '-' is not a digit.
  if (port >= 65536) {
    ShowChangePortPage("The port number should <= 65535");
    return;
  }
  if (port < 1) {
    ShowChangePortPage("Invalid port number");
    return;
  }
  // From here on `server_` is dereferenced. As this test follows the number checks, a bad number
  // is reported first even where the port cannot be changed.
  if (server_ == nullptr) {
    ShowErrorPage(FailureStatus::kRefused, "The port can be changed only when Tabulon is its own web server (TabulonSvr)");
    return;
  }
  bool listening = false;
  int current = 0;
  server_->GetServerState(&listening, &current);
  // The listener is not asked to move to the port it already has.
  if (port == current) {
    ShowChangePortPage("The port has not been changed");
    return;
  }
  std::string error;
  // False means only that the wait ran out, so the change may still happen and the answer says so.
  // A change that failed in time returns true with its reason in `error`.
  if (!server_->RequestPortChange(port, kPortChangeWait, &error)) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "Time out.Perhaps the port will be changed soon. If so, please access the server using the new port %d",
                  port);
    ShowErrorPage(FailureStatus::kInternal, message);
    return;
  }
  // A true result does not prove that the listener moved, so the state is read again and success
  // is judged by the actual port.
  server_->GetServerState(&listening, &current);
  if (listening && current == port) {
    // The browser is sent back under the host name it used for this request, as that is one it can
    // reach; without a Host header the loopback address is used.
    std::string host = Env("HTTP_HOST") != nullptr ? Env("HTTP_HOST") : "127.0.0.1";
    // The old port is cut off. An IPv6 address contains colons itself, so for a bracketed host the
    // cut comes after ']': srv:8080 becomes srv, [::1]:8080 becomes [::1], and a host without a
    // port stays whole.
    const size_t end = host[0] == '[' ? host.find(']') : host.find(':');
    if (end != std::string::npos) host.erase(host[0] == '[' ? end + 1 : end);
    const std::string target = "http://" + host + ":" + std::to_string(port) + "/";
    // The page goes out over the connection of this request and sends the browser on after three
    // seconds. The target is escaped because its host part came from a request header.
    output_.WriteString(NoScriptPolicyLine())
        .Write("Content-Type: text/html\n\n")
        .Write("<meta http-equiv=\"Refresh\" content=\"3;URL=")
        .WriteString(HtmlAttrEscape(target))
        .Write("\"><p><b> Port is been changed to ")
        .WriteInt(port)
        .Write(".<br>Navagate to new port...</b></p>");
    return;
  }
  // Reached when the server is not on the requested port. If it still listens, the console can be
  // used to try again; if not, nobody can reach it over the web, so the text asks for a restart on
  // the server.
  if (listening) {
    ShowErrorPage(FailureStatus::kInternal, "Failed to change port number. More information: " + error);
  } else {
    ShowErrorPage(FailureStatus::kInternal,
                  "Failed to change port number, and the service is stoped, please logon the server and re-start the "
                  "'Tabulon Server' service. More information: " + error);
  }
}
