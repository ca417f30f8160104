/*
 * Runs the first setup on a terminal: installs the service if it is not enabled, then repeats the
 * port and password prompts until OnOK accepts them or the input ends. OnInitDialog must run first
 * to fill the suggested port. RunInitialDialog puts the answers into the dialog's public strings,
 * and OnOK checks them and acts through the DialogHost. Both password strings are overwritten
 * after each attempt and at the end of input.
 */
#include "server/initial_dialog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/tabulon_service.h"

void CTwInitialDlg::OnInitDialog() {
  bool found = false;
  const int stored = host_.LoadPort(&found);
  m_strPort = std::to_string(found ? static_cast<unsigned>(stored) : kDefaultPort);
}

bool CTwInitialDlg::OnOK() {
  uint64_t port = 0;
  std::string message;
  // Both checks come before any change, so a bad port or password leaves the stored settings and
  // the server untouched.
  if (ExchangeUnsigned(m_strPort, 1, 65535, &port, &message) != NumberExchange::kOk) {
    MessageBox(terminal_, message);
    return false;
  }
  // The password keeps to the rule of every place that sets one, so that it can be typed at the logon.
  if (const char* problem = NewAdminPasswordProblem(m_strPassword, m_strRetype)) {
    MessageBox(terminal_, problem, BoxIcon::kError);
    return false;
  }
  bool found = false;
  const int stored = host_.LoadPort(&found);
  bool changed = false;
  // Without a stored port even the suggested 8000 is tried and saved; a port equal to the stored
  // one skips the trial.
  if (!found || stored != static_cast<int>(port)) {
    std::string error;
    if (!host_.StartServer(static_cast<int>(port), &error)) {
      MessageBox(terminal_, "Unable to set the port, please use another number. More info:" + error, BoxIcon::kError);
      return false;
    }
    // Saved only once listening has worked. The trial server is then stopped, so that it does not
    // hold the port when the service starts.
    host_.SavePort(static_cast<int>(port));
    host_.StopServer();
    changed = true;
  }
  std::string error;
  if (!host_.StorePassword(m_strPassword, &error)) {
    MessageBox(terminal_, error, BoxIcon::kError);
    return false;
  }
  if (changed && AskYesNo(terminal_, "The port has been saved/changed, do you want to start the server now?")) {
    host_.RunCommand(ServiceCommand::kStart);
    host_.Sleep(std::chrono::milliseconds(2000));
  }
  return true;
}

int RunInitialDialog(const Terminal& terminal, DialogHost& host) {
  CTwInitialDlg dialog(terminal, host);
  dialog.OnInitDialog();
  std::fputs("\nSetup Tabulon Server\n"
             "The Tabulon has benn installed, congratulations!\n"
             "Now please setup the port of the server and the administrator's password\n",
             terminal.out);
  // Overwrites the characters in place, since clearing a string would only reset its length and
  // leave the password in its buffer.
  auto wipe = [&dialog] {
    std::fill(dialog.m_strPassword.begin(), dialog.m_strPassword.end(), '\0');
    std::fill(dialog.m_strRetype.begin(), dialog.m_strRetype.end(), '\0');
  };
  for (;;) {
    std::fprintf(terminal.out, "Port [%s]: ", dialog.m_strPort.c_str());
    std::fflush(terminal.out);
    std::string typed;
    if (ReadAnswer(terminal.in, &typed) == Answer::kEnd) break;
    // An empty answer keeps the port in brackets. A typed one replaces it and is offered again if
    // OnOK refuses.
    if (!typed.empty()) dialog.m_strPort = typed;
    std::fputs("Password: ", terminal.out);
    std::fflush(terminal.out);
    if (ReadSecretAnswer(terminal.in, terminal.out, &dialog.m_strPassword) == Answer::kEnd) break;
    std::fputs("Retype Password: ", terminal.out);
    std::fflush(terminal.out);
    if (ReadSecretAnswer(terminal.in, terminal.out, &dialog.m_strRetype) == Answer::kEnd) break;
    const bool closed = dialog.OnOK();
    wipe();
    if (closed) return 0;
  }
  wipe();
  std::fputs("\n", terminal.out);
  std::fflush(terminal.out);
  return 0;
}

int InitSetup(const Terminal& terminal, DialogHost& host, const std::string& home) {
  // Older installations started the server from a start-up entry; there is none on this system, so an
  // installed and enabled service is all the first run needs.
  if (host.IsServiceEnabled()) return 0;
  MessageBox(terminal, "Note: \n\nTabulon Server will be installed as windows service");
  char err[512] = {};
  if (!InstallService(home, kServiceName, "-startserver", err, sizeof err)) {
    MessageBox(terminal, err);
    return 1;
  }
  return RunInitialDialog(terminal, host);
}
