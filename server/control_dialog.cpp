/*
 * Runs the administrator's text panel, which turns numbered answers into service commands, a
 * stored port or the console's page. RunControlPanel waits for an answer or the refresh time and
 * passes each valid choice to a CTBNControlDlg method, which acts through the DialogHost and
 * reports through the terminal. OnInitDialog must run before the first drawing, since it fills the
 * port field and sets the buttons. Two port numbers are kept: m_nPort follows the field,
 * m_nSavedPort what was last loaded or stored, and only a difference between them leads to a save.
 */
#include "server/control_dialog.h"

#include <cstdint>
#include <cstdio>

#include "platform/process.h"

namespace {

constexpr char kManagerUrl[] = "http://127.0.0.1:%u/tabulon.exe?job=getwebpage&pagename=setup";

}  // namespace

void CTBNControlDlg::OnInitDialog() {
  m_nPort = m_nSavedPort = static_cast<unsigned>(host_.LoadPort(nullptr));
  m_strPort = std::to_string(m_nPort);
  UpdateButtons();
}

bool CTBNControlDlg::UpdateButtons() {
  const bool running = host_.IsServiceRunning();
  // Compared before the flags are overwritten. Both start false, so the first call always reports
  // a change.
  const bool changed = m_bStartEnabled != !running || m_bStopEnabled != running;
  m_bStartEnabled = !running;
  m_bStopEnabled = running;
  return changed;
}

void CTBNControlDlg::OnStartServer() {
  MessageBox(terminal_, "The following command line will be executed:\n\n" + host_.CommandLine(ServiceCommand::kStart));
  host_.RunCommand(ServiceCommand::kStart);
  // The command runs on its own, so the service may not be up yet; the panel's refresh picks up a
  // later change.
  UpdateButtons();
}

void CTBNControlDlg::OnStopServer() {
  MessageBox(terminal_, "The following command line will be executed:\n\n" + host_.CommandLine(ServiceCommand::kStop));
  host_.RunCommand(ServiceCommand::kStop);
  UpdateButtons();
}

void CTBNControlDlg::ExchangePort() {
  uint64_t value = m_nPort;
  std::string message;
  if (ExchangeUnsigned(m_strPort, 1, 65535, &value, &message) != NumberExchange::kOk) MessageBox(terminal_, message);
  // The field holds an unsigned 32-bit number; a larger one is out of range all the same.
  m_nPort = value > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(value);
}

void CTBNControlDlg::OnChangePort() {
  if (host_.IsServiceRunning()) {
    MessageBox(terminal_, "The server is running, please stop the server first, and then change the port",
               BoxIcon::kError);
    return;
  }
  ExchangePort();
  // ExchangePort lets an out-of-range number through, so 70000 is refused here. Its cap matters:
  // 4294975376 cut to 32 bits would be 8080 and pass.
  if (m_nPort < 1 || m_nPort > 65535) {
    MessageBox(terminal_, "Invalid port");
    return;
  }
  if (m_nPort == m_nSavedPort) return;
  host_.SavePort(static_cast<int>(m_nPort));
  m_nSavedPort = m_nPort;
  // Asked again, as the service may have been started elsewhere since the check at the top.
  if (host_.IsServiceRunning()) {
    if (AskYesNo(terminal_,
                 "The port has been saved, it will take effect when Tabulon Server is restarted.\n\n"
                 "Do you want to restart the server now?")) {
      host_.RunCommand(ServiceCommand::kStop);
      // The stop must be over before the start is sent. The state is asked up to 32 times with 31
      // sleeps of one second between, so the wait is given up after about 31 seconds.
      int waits = 0;
      while (host_.IsServiceRunning()) {
        // The restart is given up, without refreshing the buttons, when the service outlasts the waits.
        if (waits == kRestartWaits) return;
        host_.Sleep(kRestartPoll);
        ++waits;
      }
      host_.RunCommand(ServiceCommand::kStart);
    }
  } else if (AskYesNo(terminal_,
                      "The port has been saved, it will take effect when Tabulon Server is started.\n\n"
                      "Do you want to start the server now?")) {
    host_.RunCommand(ServiceCommand::kStart);
  }
  UpdateButtons();
}

std::string CTBNControlDlg::ManagerUrl() const {
  char url[256];
  std::snprintf(url, sizeof url, kManagerUrl, m_nPort);
  return url;
}

void CTBNControlDlg::OnManager() {
  if (!host_.IsServiceRunning()) {
    MessageBox(terminal_, "The Tabulon Server is not running, please start the server first");
    return;
  }
  const std::string url = ManagerUrl();
  std::fprintf(terminal_.out, "Tabulon Manager: %s\n", url.c_str());
  std::fflush(terminal_.out);
  host_.OpenUrl(url);
}

namespace {

void DrawPanel(const Terminal& terminal, const CTBNControlDlg& dialog) {
  auto button = [](const char* key, const char* label, bool enabled) {
    return std::string("    ") + key + "  " + label + (enabled ? "" : "  (disabled)") + "\n";
  };
  const std::string panel = std::string("\nTabulon Server Administrator\n") +
                            "  Server\n" + button("1", "Start Server", dialog.StartEnabled()) +
                            button("2", "Stop Server", dialog.StopEnabled()) +
                            "  Port\n" + "    Port: " + dialog.m_strPort + "\n" +
                            button("3", "Change Port", true) +
                            "  Misc\n" + button("4", "Tabulon Manager", true) +
                            "  0  Close\n" + "Choose 1-4, or 0 or Escape to close: ";
  std::fputs(panel.c_str(), terminal.out);
  // The prompt ends without a line break, so it needs the flush to show before the wait for an
  // answer.
  std::fflush(terminal.out);
}

}  // namespace

int RunControlPanel(const Terminal& terminal, DialogHost& host, std::chrono::milliseconds refresh) {
  // Unbuffered, so that the wait for an answer sees every answer that has arrived.
  std::setvbuf(terminal.in, nullptr, _IONBF, 0);
  CTBNControlDlg dialog(terminal, host);
  dialog.OnInitDialog();
  DrawPanel(terminal, dialog);
  for (;;) {
    // The commands the panel started run on their own; their ends are collected here.
    platform::ReapChildren();
    if (WaitForAnswer(terminal.in, static_cast<int>(refresh.count())) == Answer::kTimeout) {
      // An idle panel is redrawn only when the service's state has changed, so the prompt is not
      // repeated at every refresh.
      if (dialog.UpdateButtons()) DrawPanel(terminal, dialog);
      continue;
    }
    std::string choice;
    if (ReadAnswer(terminal.in, &choice) == Answer::kEnd) break;
    if (choice == "0" || choice == "\x1b") break;
    if (choice == "1" || choice == "2") {
      const bool start = choice == "1";
      // Goes by the buttons as last updated; the service's state is not asked again here.
      if (start ? dialog.StartEnabled() : dialog.StopEnabled()) {
        start ? dialog.OnStartServer() : dialog.OnStopServer();
      } else {
        std::fputs("That button is disabled.\n", terminal.out);
      }
    } else if (choice == "3") {
      std::fprintf(terminal.out, "Port [%s]: ", dialog.m_strPort.c_str());
      std::fflush(terminal.out);
      std::string typed;
      if (ReadAnswer(terminal.in, &typed) == Answer::kEnd) break;
      // An empty answer keeps the port shown in brackets, and OnChangePort then stores nothing if
      // that is the saved one.
      if (!typed.empty()) dialog.m_strPort = typed;
      dialog.OnChangePort();
    } else if (choice == "4") {
      dialog.OnManager();
    } else if (!choice.empty()) {
      std::fputs("Please choose one of the numbers shown.\n", terminal.out);
    }
    DrawPanel(terminal, dialog);
  }
  std::fputs("\n", terminal.out);
  std::fflush(terminal.out);
  return 0;
}
