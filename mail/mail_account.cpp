/*
 * Turns the stored mail settings into an account, sends a message through one SMTP session, and
 * decides which recipients a request may mail. ReadMailAccount fills the account that
 * DeliverMessage takes, and ReadMailDomains gives the list that CheckMailRecipients compares with.
 * DeliverMessage does not look at that list, so the recipients have to be checked before it is
 * called. Functions that can fail return false and put the reason in error, which they leave alone
 * on success.
 */
#include "mail/mail_account.h"

#include <algorithm>
#include <cstring>

#include "common/password_text.h"
#include "common/registry_settings.h"
#include "mail/smtp_client.h"
#include "platform/ascii_text.h"

using platform::Lower;

// The account is reset first and filled in even when reading fails, so the return value decides
// whether it may be used.
bool ReadMailAccount(MailAccount& account, std::string& error) {
  account = MailAccount();
  unsigned char authFlag = 0;
  char user[260];
  char password[260];
  char err[512] = "";
  const bool ok =
      ReadMailSettings(account.server, account.sender, authFlag, user, sizeof user, password, sizeof password, err,
                       sizeof err);
  account.authenticate = authFlag != 0;
  // The console's pages post UTF-8, which the server's AUTH LOGIN expects; they once posted
  // windows-1252, and a user name or password stored then is sent as the UTF-8 of what was typed.
  account.user = RequestPasswordToUtf8(user, nullptr);
  account.password = RequestPasswordToUtf8(password, nullptr);
  std::memset(password, 0, sizeof password);
  uint32_t clearAuth = 0;
  // A missing setting counts as off: clear-text authentication needs a stored value other than 0.
  account.allowClearAuth = ReadRegDword("smtpclearauth", &clearAuth) && clearAuth != 0;
  if (!ok) error = err;
  return ok;
}

// The message's sender is replaced by the account's. The timeouts apply only when both are above
// 0; otherwise the client keeps its own.
bool DeliverMessage(const MailAccount& account, CMIMEMessage& message, std::string& error, int connectTimeoutMs,
                    int replyTimeoutMs) {
  std::string host;
  unsigned port = 25;
  if (!SplitMailServer(account.server, host, port)) {
    error = "Unable to connect to server " + account.server;
    return false;
  }
  message.m_sFrom = account.sender;
  CSMTP smtp(host, port);
  if (connectTimeoutMs > 0 && replyTimeoutMs > 0) smtp.SetTimeouts(connectTimeoutMs, replyTimeoutMs);
  smtp.SetAllowClearAuth(account.allowClearAuth);
  bool sent = smtp.Connect(account.user, account.password, account.authenticate) && smtp.SendMail(message);
  // Read before Disconnect, so the text is that of the failed connect or send.
  if (!sent) error = smtp.GetLastErrorText();
  smtp.Disconnect();
  return sent;
}

std::vector<std::string> ParseMailDomains(const std::string& setting) {
  std::vector<std::string> domains;
  size_t start = 0;
  // The entry after the last comma may be empty, and start then equals the size. "
  // Example.com,,b.org" gives "example.com" and "b.org".
  while (start <= setting.size()) {
    size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    const std::string entry = platform::Trim(std::string_view(setting).substr(start, comma - start), " \t\r\n");
    if (!entry.empty()) domains.push_back(Lower(entry));
    start = comma + 1;
  }
  return domains;
}

// Without the setting the list is empty, and CheckMailRecipients then lets only an administrator
// mail.
std::vector<std::string> ReadMailDomains() {
  char value[kMaxMailDomainsSetting + 1];
  if (!ReadRegString("mailtodomains", value, sizeof value)) return {};
  return ParseMailDomains(value);
}

bool CheckMailRecipients(const std::string& mailto, bool administrator, const std::vector<std::string>& allowedDomains,
                         std::string& error) {
  CMailMessage list;
  list.AddRecipientList(mailto, CMailMessage::TO);
  const int count = list.GetRecipientCount(CMailMessage::TO);
  if (count > static_cast<int>(kMaxMailRecipients)) {
    error = "Too many recipients: at most " + std::to_string(kMaxMailRecipients) + " addresses may be mailed at once";
    return false;
  }
  std::string address;
  std::string name;
  for (int i = 0; i < count; ++i) {
    list.GetRecipientAt(address, name, i, CMailMessage::TO);
    if (!IsValidMailAddress(address)) {
      error = "Invalid Email Address: " + MakeHeaderText(address);
      return false;
    }
    // The domain is compared whole and in lower case, as ParseMailDomains stores it: an entry
    // "example.com" does not admit "mail.example.com".
    const std::string domain = Lower(address.substr(address.rfind('@') + 1));
    if (!administrator && std::find(allowedDomains.begin(), allowedDomains.end(), domain) == allowedDomains.end()) {
      error = "Mail to " + domain +
              " is not allowed: log on as administrator, or ask the administrator to add the domain to the allowed "
              "mail domains";
      return false;
    }
  }
  return true;
}
