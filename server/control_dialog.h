// The control panel "Tabulon Server Administrator": what an administrator gets who starts TabulonSvr
// without a switch. It starts and stops the service, changes the stored port while the service is
// stopped, and opens the web console's setup page while the service runs. The interactive process
// serves nothing.
//
// CTBNControlDlg holds the panel's logic (the port field's data exchange, the enabling of the start
// and stop buttons, the buttons' actions) apart from its drawing. RunControlPanel draws it as a text
// panel with numbered choices, redrawn after each choice and whenever the service's state has changed
// at the 10-second refresh; its answers come from the terminal, so tests can pipe them. Message boxes
// go through the terminal too (common/terminal_form.h).
#pragma once

#include <chrono>
#include <string>

#include "common/terminal_form.h"
#include "server/dialog_host.h"

class CTBNControlDlg {
 public:
  static constexpr std::chrono::milliseconds kRefreshPeriod{10000};
  static constexpr std::chrono::milliseconds kRestartPoll{1000};
  static constexpr int kRestartWaits = 31;

  CTBNControlDlg(const Terminal& terminal, DialogHost& host) : terminal_(terminal), host_(host) {}

  // Port and saved port from the store; the buttons from the service's state.
  void OnInitDialog();
  // "Start Server" is enabled exactly while the service does not run, "Stop Server" exactly while it
  // does. Returns true when that changed.
  bool UpdateButtons();
  bool StartEnabled() const { return m_bStartEnabled; }
  bool StopEnabled() const { return m_bStopEnabled; }

  void OnStartServer();
  void OnStopServer();
  // Takes the port field (m_strPort) and stores a changed port while the service does not run.
  void OnChangePort();
  void OnManager();
  // The setup page of the web console on the dialog's port.
  std::string ManagerUrl() const;

  std::string m_strPort;   // the text of the port field
  unsigned m_nPort = 0;    // the port as last exchanged
  unsigned m_nSavedPort = 0;

 private:
  // The port field into m_nPort, as the class library's exchange does: a text that is not a number
  // leaves m_nPort as it was, after its message; a number out of range is taken, after the range
  // message.
  void ExchangePort();

  const Terminal& terminal_;
  DialogHost& host_;
  bool m_bStartEnabled = false;
  bool m_bStopEnabled = false;
};

// Draws the panel and runs it until Close ("0", Escape) or the end of the input. `refresh` is the
// period of the button refresh. Returns 0.
int RunControlPanel(const Terminal& terminal, DialogHost& host,
                    std::chrono::milliseconds refresh = CTBNControlDlg::kRefreshPeriod);
