// The first run ("TabulonSvr -init"): makes sure the server is installed as the automatically started
// service, then asks in the dialog "Setup Tabulon Server" for the server's port and the web console's
// administrator password. A new port is tried on the spot by listening on it briefly in this process;
// the service is started only when the user agrees.
//
// CTwInitialDlg holds the dialog's logic (data exchange, checks, the test listen, storing) apart from
// its drawing; RunInitialDialog asks its fields as prompts on the terminal, the passwords without echo.
// The end of the input is closing the dialog from its title bar: nothing more is saved.
#pragma once

#include <string>

#include "common/admin_password.h"
#include "common/terminal_form.h"
#include "server/dialog_host.h"

class CTwInitialDlg {
 public:
  static constexpr unsigned kDefaultPort = 8000;

  CTwInitialDlg(const Terminal& terminal, DialogHost& host) : terminal_(terminal), host_(host) {}

  // The port field: the stored port, or 8000 when none is stored.
  void OnInitDialog();
  // OK: checks the fields, tries and stores a new port, stores the password and offers to start the
  // service when the port changed. True when the dialog closes; false when it stays open (a message
  // box has said why).
  bool OnOK();

  std::string m_strPort;  // the text of the port field
  std::string m_strPassword;
  std::string m_strRetype;

 private:
  const Terminal& terminal_;
  DialogHost& host_;
};

// Asks the fields until OK succeeds or the input ends. Returns 0.
int RunInitialDialog(const Terminal& terminal, DialogHost& host);

// "-init": when the service is installed and enabled, nothing; otherwise the note, the installation
// of the service ("\"<program>\" -startserver") and the dialog. Returns the exit code: 0, or 1 when
// the service could not be installed.
int InitSetup(const Terminal& terminal, DialogHost& host, const std::string& home);
