// The stored mail account and the rules for who a request may mail: what the mail jobs of the request
// engine use to send through the mail sender.
//
// The account: `emailaddr` (the sender), `smtpsvr` ("host" or "host:port", port 25 by default),
// `reqauthen`, `username` and the scrambled `password` (ReadMailSettings), and `smtpclearauth` (dword,
// 0 when missing): whether AUTH LOGIN may run over a connection that is not encrypted.
//
// The recipient rule keeps the server from being an open relay: a request may mail only when it comes
// from a logged-on administrator, or when every recipient's domain is listed in `mailtodomains`
// (comma-separated, blanks trimmed, compared without case, exact domains; empty or missing: none), and
// never to more than kMaxMailRecipients addresses at once. Every address must be a plain addr-spec.
//
// Secrets: the password is held only in MailAccount and handed to the SMTP client; no text made here
// carries it.
#pragma once

#include <string>
#include <vector>

#include "mail/mime_message.h"

inline constexpr size_t kMaxMailRecipients = 10;

struct MailAccount {
  std::string server;  // the `smtpsvr` text
  std::string sender;
  bool authenticate = false;
  std::string user;
  std::string password;
  bool allowClearAuth = false;
};

// Reads the account from the settings. False with ReadMailSettings' error text ("Email Address not
// found", "SMTP server not found", ...) when it is incomplete.
bool ReadMailAccount(MailAccount& account, std::string& error);

// Connects to the account's server, sends `message` (whose sender is set to the account's address) and
// disconnects; the connection is closed on every path. False with the SMTP client's last error text.
// `timeouts` (connect, reply; milliseconds, 0: the client's defaults) serve tests.
bool DeliverMessage(const MailAccount& account, CMIMEMessage& message, std::string& error, int connectTimeoutMs = 0,
                    int replyTimeoutMs = 0);

// The `mailtodomains` setting as a list: comma-separated entries, blanks trimmed, lower case, empty
// entries dropped.
std::vector<std::string> ParseMailDomains(const std::string& setting);
// ParseMailDomains of the stored `mailtodomains` value (none when it is missing or longer than
// kMaxMailDomainsSetting).
constexpr unsigned kMaxMailDomainsSetting = 4095;
std::vector<std::string> ReadMailDomains();

// Checks the recipients of a `mailto` list (split as CMailMessage::AddRecipientList splits it; the
// entries before a malformed one count). False with a text for the user when there are more than
// kMaxMailRecipients, when one is not a plain addr-spec, or, unless `administrator`, when one's
// domain is not in `allowedDomains`.
bool CheckMailRecipients(const std::string& mailto, bool administrator, const std::vector<std::string>& allowedDomains,
                         std::string& error);
