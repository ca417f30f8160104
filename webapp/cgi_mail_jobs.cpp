// The mail jobs: a report file mailed on request (sendemail), the workbook of a conversion mailed to
// `mailto`, and the console's test mail. All send with the stored account, and all obey the
// recipient rule: a logged-on administrator (through a form of the console, MailAsAdministrator), or
// recipients whose domains are all in `mailtodomains`, never more than kMaxMailRecipients at once, so
// that the server is no open relay.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/file_path_prefix.h"
#include "common/system_utils.h"
#include "common/text_escape.h"
#include "common/work_files.h"
#include "mail/mail_account.h"
#include "mail/mime_message.h"
#include "webapp/cgi_diagnostics.h"
#include "webapp/cgi_engine.h"
#include "webapp/page_text.h"

namespace {

constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";

// One line of outside text for a mail body or the log: control bytes become blanks.
std::string OneLine(std::string line) {
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

std::string OneLine(const char* text) { return OneLine(std::string(text != nullptr ? text : "")); }

// A report location for a mail: the report server's connection values and any user and password
// before the host are hidden.
std::string MaskedLocation(const char* location) {
  std::string text = MaskConnectInfo(OneLine(location), nullptr);
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    const size_t hostStart = scheme + 3;
    const size_t hostEnd = text.find_first_of("/?#", hostStart);
    const size_t at = text.rfind('@', hostEnd == std::string::npos ? text.size() : hostEnd);
    if (at != std::string::npos && at >= hostStart) text.replace(hostStart, at - hostStart, "[HIDDEN]");
  }
  return text;
}

// The first lines of the body of a mailed file: the time and the client's address.
std::string CommonBodyLines(const char* remoteAddress) {
  return FormatLocalTime(static_cast<int64_t>(std::time(nullptr)), " Date: %A, %B %d, %H:%M:%S") + "\r\n" + "IP:" +
         OneLine(remoteAddress) + "\r\n";
}

constexpr char kSignature[] = "\r\nTabulon Server\r\n";

}  // namespace

bool CgiEngine::CheckConversionMailto() {
  const char* mailto = options_->GetParam("mailto");
  if (mailto == nullptr || std::strchr(mailto, '@') == nullptr) return true;
  std::string error;
  if (CheckMailRecipients(mailto, MailAsAdministrator(), ReadMailDomains(), error)) return true;
  ShowErrorPage(FailureStatus::kRefused, error);
  return false;
}

int CgiEngine::SendEmail(const char* path, const char* location) {
  const char* mailto = options_->GetParam("mailto");
  if (mailto == nullptr || mailto[0] == '\0' || std::strchr(mailto, '@') == nullptr) {
    // The form asking for the recipients. The two bytes after the message are a full-width blank of
    // the page's original code page, kept as they are (the page names no charset).
    const std::string message = mailto == nullptr || mailto[0] == '\0'
                                    ? "Hello, you should input the email address of recipients "
                                    : "Hello, you input an invalid email address " + HtmlEscape(mailto) + ": ";
    // A local report goes back into the form in the "file:" form, the way requests name local files.
    std::string shown = location != nullptr ? location : "";
    std::string local;
    if (ClassifyRequestPath(shown.c_str(), &local) == RequestPathKind::kLocalFile) {
      // A file the engine made (an upload) is gone once the page is read and no request may name it.
      if (IsEngineFileName(local.substr(local.rfind('/') + 1))) {
        shown.clear();
      } else if (shown.compare(0, 5, "file:") != 0) {
        shown = "file:" + local;
      }
    }
    output_.WriteString(NoScriptPolicyLine())
        .Write(kHtmlHeader)
        .Write("<html><body>\r\n")
        .Write("<p>")
        .WriteString(message)
        .Write("\xA1\xA1</p>\r\n")
        .Write("<hr>\r\n")
        .Write("<form method=\"POST\" action=\"tabulon.exe\">\r\n")
        .Write("  <p>Mail To:<input type=\"text\" name=\"mailto\" size=\"24\" value=\"")
        .WriteString(mailto != nullptr ? HtmlAttrEscape(mailto) : "")
        .Write("\">\r\n")
        .Write("<input type=hidden name=\"job\" value=\"sendemail\">\r\n")
        .Write("<input type=hidden name=\"filepath\" value=\"")
        .WriteString(HtmlAttrEscape(shown))
        .Write("\">\r\n")
        // A logged-on administrator's form carries the logon's token, so its recipients are
        // checked as the administrator's.
        .WriteString(CsrfToken().empty() ? std::string()
                                         : "<input type=hidden name=\"csrftoken\" value=\"" + CsrfToken() + "\">\r\n")
        .Write("<input type=submit value=\"Submit\"></p>\r\n")
        .Write("</form>\r\n")
        .Write("</body>\r\n")
        .Write("</html>\r\n");
    return 0;
  }
  std::string error;
  if (!CheckMailRecipients(mailto, MailAsAdministrator(), ReadMailDomains(), error)) {
    ShowErrorPage(FailureStatus::kRefused, error);
    return 0;
  }
  MailAccount account;
  if (!ReadMailAccount(account, error)) {
    WriteMailAccountMissingPage(error);
    return 0;
  }
  CMIMEMessage message;
  message.m_sSubject =
      "Oracle report #" + FormatLocalTime(static_cast<int64_t>(std::time(nullptr)), "%y%m%d %H:%M:%S");
  message.m_sBody = CommonBodyLines(Env("REMOTE_ADDR")) + "Location:" + MaskedLocation(location) + "\r\n" + kSignature;
  message.AddRecipientList(mailto, CMailMessage::TO);
  message.AddPart(path != nullptr ? path : "", CMIMEMessage::APPLICATION_OCTETSTREAM);
  output_.WriteString(NoScriptPolicyLine()).Write(kHtmlHeader);
  Trace("Before_SendEmail");
  if (DeliverMessage(account, message, error)) {
    output_.Write("The email has been sent to ").WriteString(HtmlEscape(mailto));
  } else {
    WriteMailAccountBlock(account, error);
  }
  return 1;
}

bool CgiEngine::MailConvertedFile(const char* path, std::string* failure) {
  const char* mailto = options_->GetParam("mailto");
  if (mailto == nullptr || std::strchr(mailto, '@') == nullptr) return true;
  std::string& error = *failure;
  // Checked before the conversion already; a refusal here mails nothing.
  if (!CheckMailRecipients(mailto, MailAsAdministrator(), ReadMailDomains(), error)) return false;
  MailAccount account;
  if (!ReadMailAccount(account, error)) return false;
  CMIMEMessage message;
  const char* subject = options_->GetParam("mailsubj");
  message.m_sSubject = subject != nullptr ? subject : "Report output in excel format";
  message.m_sBody = CommonBodyLines(Env("REMOTE_ADDR")) + kSignature;
  message.AddRecipientList(mailto, CMailMessage::TO);
  message.AddPart(path != nullptr ? path : "", CMIMEMessage::APPLICATION_OCTETSTREAM);
  Trace("Before_MailConvertedFile");
  return DeliverMessage(account, message, error);
}

void CgiEngine::LogServiceError(const std::string& text) {
  if (server_ != nullptr) {
    server_->LogError(text);
    return;
  }
  const std::string line = OneLine("tabulon-cgi: " + text) + '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void CgiEngine::TestEmail() {
  const char* mailto = options_->GetParam("mailto");
  const char* subject = options_->GetParam("subject");
  const char* body = options_->GetParam("mailbody");
  const char* refusal = mailto == nullptr                        ? "Please enter the mailto inbox"
                        : std::strchr(mailto, '@') == nullptr    ? "Invalid Email Address"
                        : subject == nullptr                     ? "Please enter the subject inbox"
                        : body == nullptr                        ? "Please enter the content"
                                                                 : nullptr;
  if (refusal != nullptr) {
    ShowErrorPage(FailureStatus::kRefused, refusal);
    return;
  }
  std::string error;
  if (!CheckMailRecipients(mailto, MailAsAdministrator(), ReadMailDomains(), error)) {
    ShowErrorPage(FailureStatus::kRefused, error);
    return;
  }
  output_.WriteString(NoScriptPolicyLine()).Write(kHtmlHeader);
  MailAccount account;
  if (!ReadMailAccount(account, error)) {
    output_.WriteString(PageText(error));
    return;
  }
  CMIMEMessage message;
  message.m_sSubject = subject[0] != '\0' ? subject : "Test email account settings";
  message.m_sBody = body;
  message.AddRecipientList(mailto, CMailMessage::TO);
  Trace("Before_TestEmail");
  if (DeliverMessage(account, message, error)) {
    output_.Write("The email has been sent to ").WriteString(HtmlEscape(mailto));
  } else {
    WriteMailAccountBlock(account, error);
  }
}

void CgiEngine::WriteMailAccountBlock(const MailAccount& account, const std::string& error) {
  // The SMTP error carries the mail server's own words: escaped like any outside text. The password
  // is never written.
  output_.Write("Error Message: \r\n")
      .WriteString(PageText(error))
      .Write("<p><hr>Account Settings:</p>")
      .Write("<p>SMTP Server: ")
      .WriteString(HtmlEscape(account.server))
      .Write("</p>")
      .Write("<p>Is require server authentication: ");
  if (account.authenticate) {
    output_.Write("yes</p>").Write("<p>User Name: ").WriteString(HtmlEscape(account.user)).Write("</p>");
  } else {
    output_.Write("no</p>");
  }
}
