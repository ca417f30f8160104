// The control panel's and the first-run dialog's logic, driven in-process with a fake world.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/wait_until.h"
#include "server/control_dialog.h"
#include "server/initial_dialog.h"

namespace {

using namespace std::chrono_literals;

// Checks what the control dialog, the control panel and the initial dialog print, save and
// command, with no real service, port or waiting. A test prepares a FakeHost and a terminal on
// temporary files or a pipe, sets the dialog's fields or feeds it answer lines, and calls a
// handler, which reads its answers from the terminal and acts through the host. The test then
// checks the terminal's text and what the host recorded. OnInitDialog runs before a test sets any
// field, because it fills the initial dialog's port itself. The host's mutex matters where the
// panel runs in its own thread.
class FakeHost : public DialogHost {
 public:
  // Successive checks answer from `states` while it lasts, then from `running`.
  bool IsServiceRunning() override {
    // The panel test sets `running` and reads `checks` while the panel's thread polls here, so
    // both are touched under the mutex.
    std::lock_guard<std::mutex> hold(mutex);
    if (checks < states.size()) return states[checks++];
    // Counting goes on after `states` is used up, so `checks` also tells how often the panel has
    // looked; setting it back to 0 replays the script.
    ++checks;
    return running;
  }
  bool IsServiceEnabled() override { return true; }
  // A stored port of 0 means none was saved: the caller then gets 80 with `found` false, so a
  // dialog with a default of its own has to look at `found` and not just at the number.
  int LoadPort(bool* found) override {
    if (found != nullptr) *found = stored_port > 0;
    return stored_port > 0 ? stored_port : 80;
  }
  void SavePort(int port) override {
    stored_port = port;
    ++saves;
  }
  bool StartServer(int port, std::string* error) override {
    // Recorded before the busy check, so a refused attempt shows up too: the "port in use" case
    // expects 8000 in `listened` although nothing was saved.
    listened.push_back(port);
    if (port == busy_port) {
      *error = "Port " + std::to_string(port) + " is already in use!\n";
      return false;
    }
    return true;
  }
  void StopServer() override {}
  std::string CommandLine(ServiceCommand command) override {
    return command == ServiceCommand::kStart ? "\"/x/TabulonSvr\" -svcstart" : "\"/x/TabulonSvr\" -svcstop";
  }
  void RunCommand(ServiceCommand command) override {
    commands.push_back(command == ServiceCommand::kStart ? "start" : "stop");
  }
  bool StorePassword(const std::string& password, std::string* error) override {
    // On failure `stored_password` keeps its old value, which lets a test tell a refused password
    // from a stored one.
    if (!password_error.empty()) {
      *error = password_error;
      return false;
    }
    stored_password = password;
    return true;
  }
  void OpenUrl(const std::string& url) override { opened.push_back(url); }
  // Only adds up the time asked for, so a test can check a wait of 31 seconds without spending it.
  void Sleep(std::chrono::milliseconds time) override { slept += time; }

  std::mutex mutex;
  bool running = false;
  std::vector<bool> states;
  size_t checks = 0;
  int stored_port = 0;
  int saves = 0;
  int busy_port = 0;
  std::vector<int> listened;
  std::vector<std::string> commands;
  std::vector<std::string> opened;
  std::string stored_password;
  std::string password_error;
  std::chrono::milliseconds slept{0};
};

// A terminal whose answers are `answers` and whose outputs are kept.
class FakeTerminal {
 public:
  explicit FakeTerminal(const std::string& answers) {
    terminal_.in = ::tmpfile();
    std::fputs(answers.c_str(), terminal_.in);
    // Writing left the position behind the answers; without going back to the start the dialog
    // would read the end of input at once.
    std::rewind(terminal_.in);
    terminal_.out = ::tmpfile();
    terminal_.err = ::tmpfile();
    terminal_.title = "TabulonSvr";
  }
  ~FakeTerminal() {
    std::fclose(terminal_.in);
    std::fclose(terminal_.out);
    std::fclose(terminal_.err);
  }
  const Terminal& terminal() const { return terminal_; }
  std::string out() const { return Contents(terminal_.out); }
  std::string err() const { return Contents(terminal_.err); }

 private:
  // The stream stands at its end after writing, so its position is the length of the text. The
  // position is put back to the end afterwards, so that later output is appended and a second call
  // again sees the whole text.
  static std::string Contents(std::FILE* file) {
    std::fflush(file);
    const long end = std::ftell(file);
    std::rewind(file);
    std::string text(static_cast<size_t>(end), '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fseek(file, 0, SEEK_END);
    return text;
  }
  Terminal terminal_;
};

// Each case starts from a saved port of 8080, types another value into the field and compares the
// complete error stream, so an extra or missing message fails as well. The start question is
// expected only after a save, and a start only after the answer "y".
TEST(ControlDialog, PortChangeRules) {
  struct Case {
    const char* field;
    bool running;
    const char* answers;
    int stored_after;
    const char* err;
    std::vector<std::string> commands;
  };
  const char kStartQuestion[] =
      "TabulonSvr: The port has been saved, it will take effect when Tabulon Server is started.\n\n"
      "Do you want to start the server now? [y/n] ";
  const Case cases[] = {
      {"8080", false, "", 8080, "", {}},  // the saved port: nothing at all
      {"8081", false, "n\n", 8081, kStartQuestion, {}},
      {"8081", false, "y\n", 8081, kStartQuestion, {"start"}},
      {"0", false, "", 8080,
       "TabulonSvr: Please enter an integer between 1 and 65535.\nTabulonSvr: Invalid port\n", {}},
      {"70000", false, "", 8080,
       "TabulonSvr: Please enter an integer between 1 and 65535.\nTabulonSvr: Invalid port\n", {}},
      {"99999999999", false, "", 8080,
       "TabulonSvr: Please enter an integer between 1 and 65535.\nTabulonSvr: Invalid port\n", {}},
      // Not a number: the port stays as it was, which is the saved one.
      {"80x", false, "", 8080, "TabulonSvr: Please enter a positive integer.\n", {}},
      {"8081", true, "", 8080,
       "TabulonSvr: [error] The server is running, please stop the server first, and then change the port\n", {}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.stored_port = 8080;
    host.running = c.running;
    FakeTerminal terminal(c.answers);
    CTBNControlDlg dialog(terminal.terminal(), host);
    dialog.OnInitDialog();
    dialog.m_strPort = c.field;
    dialog.OnChangePort();
    EXPECT_EQ(host.stored_port, c.stored_after) << c.field;
    // No case saves 8080 again, so an unchanged port must mean that SavePort was not called at
    // all, not that it was called with the old value.
    EXPECT_EQ(host.saves, c.stored_after != 8080 ? 1 : 0) << c.field;
    EXPECT_EQ(terminal.err(), c.err) << c.field;
    EXPECT_EQ(host.commands, c.commands) << c.field;
  }
}

TEST(ControlDialog, RestartAfterAPortChangeWaitsForTheStopOrGivesUp) {
  const char kRestartQuestion[] =
      "TabulonSvr: The port has been saved, it will take effect when Tabulon Server is restarted.\n\n"
      "Do you want to restart the server now? [y/n] ";
  // Stopped when the change is asked for, running by the time the port is saved: on Yes the server
  // is stopped, polled once a second while it runs, and started when it has stopped.
  FakeHost host;
  host.stored_port = 8080;
  // Read in order: false lets the change through, true selects the restart question, two times
  // true keep the wait going for a second each, and then `running`, which is false, ends it. That
  // makes the 2000 ms expected below.
  host.states = {false, true, true, true};
  FakeTerminal terminal("y\n");
  CTBNControlDlg dialog(terminal.terminal(), host);
  dialog.OnInitDialog();
  host.checks = 0;  // the script starts after the panel's first look
  dialog.m_strPort = "8081";
  dialog.OnChangePort();
  EXPECT_EQ(terminal.err(), kRestartQuestion);
  EXPECT_EQ(host.commands, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(host.slept, 2000ms);
  EXPECT_EQ(host.stored_port, 8081);

  // A server that never stops: 31 waits, then the restart is given up without a start.
  FakeHost stuck;
  stuck.stored_port = 8080;
  // The single false gets past the first check; from then on `running` answers true, so the server
  // never appears to stop.
  stuck.states = {false};
  stuck.running = true;
  FakeTerminal again("y\n");
  CTBNControlDlg panel(again.terminal(), stuck);
  panel.OnInitDialog();
  stuck.checks = 0;
  panel.m_strPort = "8082";
  panel.OnChangePort();
  EXPECT_EQ(stuck.commands, std::vector<std::string>{"stop"});
  EXPECT_EQ(stuck.slept, 31000ms);
}

// The same dialog is used before and after the server starts, which shows that the state is asked
// for at each call. The port comes from `m_nPort`: the address has 9090 while 8080 is still the
// stored one.
TEST(ControlDialog, ManagerOpensTheSetupPageOnlyWhileRunning) {
  FakeHost host;
  host.stored_port = 8080;
  FakeTerminal terminal("");
  CTBNControlDlg dialog(terminal.terminal(), host);
  dialog.OnInitDialog();
  dialog.OnManager();
  EXPECT_EQ(terminal.err(), "TabulonSvr: The Tabulon Server is not running, please start the server first\n");
  EXPECT_TRUE(host.opened.empty());
  host.running = true;
  dialog.m_nPort = 9090;  // the dialog's own port, saved or not
  dialog.OnManager();
  const std::string url = "http://127.0.0.1:9090/tabulon.exe?job=getwebpage&pagename=setup";
  EXPECT_EQ(host.opened, std::vector<std::string>{url});
  EXPECT_EQ(terminal.out(), "Tabulon Manager: " + url + "\n");
}

// Runs the panel's loop in a second thread with a poll every 20 ms, while this thread changes the
// service's state and counts what has been drawn.
TEST(ControlPanel, RedrawsWhenTheServiceChangesAndRefusesDisabledButtons) {
  FakeHost host;
  host.stored_port = 8080;
  // A pipe keeps the panel waiting for input until the test writes some; an empty temporary file
  // would report the end of input at once.
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  Terminal terminal;
  terminal.in = ::fdopen(answers[0], "r");
  terminal.out = ::tmpfile();
  terminal.err = ::tmpfile();
  terminal.title = "TabulonSvr";
  std::thread panel([&] { RunControlPanel(terminal, host, 20ms); });
  // Counts how often `part` has been written so far. The flush moves the panel's buffered text
  // into the file, and reading with pread leaves the file position alone, which the panel's next
  // write depends on.
  auto count = [&](const std::string& part) {
    std::fflush(terminal.out);
    const long end = std::ftell(terminal.out);
    std::string text(static_cast<size_t>(end), '\0');
    ::pread(::fileno(terminal.out), text.data(), text.size(), 0);
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(test_support::WaitUntil([&] { return count("Tabulon Server Administrator") >= 1; }));
  // Five polls of the state: a poll that redraws has drawn before the panel looks again.
  const auto checks = [&] {
    std::lock_guard<std::mutex> hold(host.mutex);
    return host.checks;
  };
  // A look is counted before the panel can act on it, so the newest one may still be drawing. With
  // `first` at 3 the wait ends at 9, when looks 4 to 8 have been dealt with.
  const size_t first = checks();
  ASSERT_TRUE(test_support::WaitUntil([&] { return checks() >= first + 6; }));
  EXPECT_EQ(count("Tabulon Server Administrator"), 1u);  // no change, no redraw
  EXPECT_EQ(count("2  Stop Server  (disabled)"), 1u);
  {
    std::lock_guard<std::mutex> hold(host.mutex);
    host.running = true;
  }
  // The result is not asserted here; if no redraw came, the next line finds no disabled Start
  // button and fails.
  test_support::WaitUntil([&] { return count("Tabulon Server Administrator") >= 2; });
  EXPECT_EQ(count("1  Start Server  (disabled)"), 1u);
  // Line "1" presses Start, which is disabled while the server runs; the line with the escape
  // character then ends the panel, without which the join below would not return.
  ASSERT_EQ(::write(answers[1], "1\n\x1b\n", 4), 4);
  panel.join();
  EXPECT_EQ(count("That button is disabled."), 1u);
  // `commands` is not guarded by the mutex, so it is read only after the panel's thread has been
  // joined.
  EXPECT_TRUE(host.commands.empty());
  ::close(answers[1]);
  // Also closes the pipe's read end, which fdopen took over; the write end is closed separately.
  std::fclose(terminal.in);
  std::fclose(terminal.out);
  std::fclose(terminal.err);
}

// Each case runs OnOK once on a fresh host. A new port is tried by listening, then saved, then the
// password is stored and the start question asked; a refused input leaves port and password as
// they were. An unchanged port is neither tried nor asked about, but its password is still stored.
TEST(InitialDialog, ChecksStoresAndAsksOnlyForANewPort) {
  struct Case {
    const char* name;
    int stored_port;
    int busy_port;
    const char* port;
    const char* password;
    const char* retype;
    const char* answers;
    bool closes;
    const char* err;
    std::vector<int> listened;
    int stored_after;
    const char* stored_password;
    std::vector<std::string> commands;
  };
  // The table keeps bare pointers into this string, so it has to live as long as `cases`.
  const std::string kLong(kMaxAdminPassword + 1, 'p');  // one more than the web logon takes
  const char kStart[] = "TabulonSvr: The port has been saved/changed, do you want to start the server now? [y/n] ";
  const Case cases[] = {
      {"first run", 0, 0, "8000", "pass1", "pass1", "n\n", true, kStart, {8000}, 8000, "pass1", {}},
      {"start on yes", 0, 0, "8000", "pass1", "pass1", "y\n", true, kStart, {8000}, 8000, "pass1", {"start"}},
      {"unchanged port", 8001, 0, "8001", "pass1", "pass1", "", true, "", {}, 8001, "pass1", {}},
      {"changed port", 8001, 0, "8002", "pass1", "pass1", "n\n", true, kStart, {8002}, 8002, "pass1", {}},
      {"port in use", 0, 8000, "8000", "pass1", "pass1", "", false,
       "TabulonSvr: [error] Unable to set the port, please use another number. More info:Port 8000 is already in "
       "use!\n",
       {8000}, 0, "", {}},
      {"empty password", 0, 0, "8000", "", "", "", false, "TabulonSvr: [error] Please input the password\n", {}, 0,
       "", {}},
      {"password too long for the logon", 0, 0, "8000", kLong.c_str(), kLong.c_str(), "", false, "TabulonSvr: [error] Password is too long\n", {}, 0, "", {}},
      {"password too short for the rule", 0, 0, "8000", "abc", "abc", "", false,
       "TabulonSvr: [error] Password is too short\n", {}, 0, "", {}},
      {"different passwords", 0, 0, "8000", "pass1", "Pass1", "", false,
       "TabulonSvr: [error] The second password is different to the first one, please type again\n", {}, 0, "", {}},
      {"port out of range", 0, 0, "0", "pass1", "pass1", "", false,
       "TabulonSvr: Please enter an integer between 1 and 65535.\n", {}, 0, "", {}},
      {"port not a number", 0, 0, "http", "pass1", "pass1", "", false, "TabulonSvr: Please enter a positive integer.\n",
       {}, 0, "", {}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    host.stored_port = c.stored_port;
    host.busy_port = c.busy_port;
    FakeTerminal terminal(c.answers);
    CTwInitialDlg dialog(terminal.terminal(), host);
    dialog.OnInitDialog();
    // With nothing stored the dialog must offer 8000, not the 80 that LoadPort returns along with
    // `found` false.
    EXPECT_EQ(dialog.m_strPort, std::to_string(c.stored_port > 0 ? c.stored_port : 8000)) << c.name;
    dialog.m_strPort = c.port;
    dialog.m_strPassword = c.password;
    dialog.m_strRetype = c.retype;
    EXPECT_EQ(dialog.OnOK(), c.closes) << c.name;
    EXPECT_EQ(terminal.err(), c.err) << c.name;
    EXPECT_EQ(host.listened, c.listened) << c.name;
    EXPECT_EQ(host.stored_port, c.stored_after) << c.name;
    EXPECT_EQ(host.stored_password, c.stored_password) << c.name;
    EXPECT_EQ(host.commands, c.commands) << c.name;
    // The dialog waits two seconds only when it has issued the start command; a "n" or a refused
    // input costs no wait.
    EXPECT_EQ(host.slept, c.commands.empty() ? 0ms : 2000ms) << c.name;
  }
}

TEST(InitialDialog, APasswordThatCannotBeStoredKeepsTheDialogOpen) {
  FakeHost host;
  host.password_error = "Error (13): Permission denied\r\n";
  FakeTerminal terminal("");
  CTwInitialDlg dialog(terminal.terminal(), host);
  dialog.OnInitDialog();
  // The port field keeps the 8000 that OnInitDialog offered, so this run gets past the port and
  // fails at the password.
  dialog.m_strPassword = dialog.m_strRetype = "pass1";
  EXPECT_FALSE(dialog.OnOK());
  // The host's message ends in CR LF but the printed one in a single line feed, so the dialog
  // trims the end before adding its own. No start question follows the error.
  EXPECT_EQ(terminal.err(), "TabulonSvr: [error] Error (13): Permission denied\n");
  EXPECT_EQ(host.stored_port, 8000);  // the port was saved before, as specified
}

TEST(InitialDialog, TheEndOfTheAnswersSavesNothing) {
  // The input ends before the port, before the password, before the retyped password, and after a
  // complete round that is refused for its port, where the dialog asks again and finds nothing
  // more.
  for (const char* answers : {"", "8000\n", "8000\npw\n", "70000\npw\npw\n"}) {
    FakeHost host;
    FakeTerminal terminal(answers);
    EXPECT_EQ(RunInitialDialog(terminal.terminal(), host), 0);
    EXPECT_EQ(host.saves, 0) << answers;
    EXPECT_EQ(host.stored_password, "") << answers;
  }
  FakeHost host;
  // The empty line accepts the offered port and the two passwords differ, so the first round is
  // refused; the second gives 9000 and matching passwords, and "n" declines the start.
  FakeTerminal terminal("\npw\nxx\n9000\nsecret\nsecret\nn\n");
  EXPECT_EQ(RunInitialDialog(terminal.terminal(), host), 0);
  EXPECT_EQ(host.stored_port, 9000);
  EXPECT_EQ(host.stored_password, "secret");
  // The second prompt offers 8000 again because the refused round saved nothing. The prompts join
  // up without line breaks, as the answers are not echoed and the error goes to the other stream.
  EXPECT_NE(terminal.out().find("Port [8000]: Password: Retype Password: Port [8000]: "), std::string::npos)
      << terminal.out();
  EXPECT_EQ(terminal.out().find("secret"), std::string::npos);
}

}  // namespace
