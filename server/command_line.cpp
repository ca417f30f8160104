/*
 * Joins the arguments into one line and matches the whole trimmed line against the known switches.
 */
#include "server/command_line.h"

#include <strings.h>

#include "platform/ascii_text.h"

SvrSwitch ParseSvrSwitch(int argc, const char* const* argv, std::string* command_line) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  if (command_line != nullptr) *command_line = line;
  // Only the compared copy is trimmed; *command_line has already received the text as joined.
  // Since the whole line is compared, "-install now" matches nothing and gives kNone.
  const std::string trimmed = platform::Trim(line, " \t\r\n");
  if (trimmed == "-startserver") return SvrSwitch::kStartServer;
  if (trimmed == "-install") return SvrSwitch::kInstall;
  if (trimmed == "-uninstall") return SvrSwitch::kUninstall;
  if (trimmed == "-svcstart") return SvrSwitch::kSvcStart;
  if (trimmed == "-svcstop") return SvrSwitch::kSvcStop;
  if (trimmed == "-svcstatus") return SvrSwitch::kSvcStatus;
  if (strcasecmp(trimmed.c_str(), "-init") == 0) return SvrSwitch::kInit;
  if (strcasecmp(trimmed.c_str(), "-resetpwd") == 0) return SvrSwitch::kResetPwd;
  return SvrSwitch::kNone;
}
