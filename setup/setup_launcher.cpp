#include "setup/setup_launcher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/registry_settings.h"
#include "common/tabulon_service.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAccessMessage[] = "Unable to install Tabulon Server, please logon as Administrator and then try again";
constexpr char kPanelQuestion[] =
    "Tabulon Server is running, please stop the server first.\nWould you like to stop the server now?";
// The stop question is asked at most this many times.
constexpr int kMaxStopQuestions = 5;

// The rights test: may this process create or write the product key of the machine-wide settings?
// 1 yes, 0 access denied, -1 another failure.
int CanWriteMachineSettings() {
  SetRegistryRoot(platform::SettingsRoot::kSystem);
  platform::SettingsKey key;
  const platform::SettingsResult result = OpenRegistryKey(key, platform::SettingsKey::kSet, true);
  if (result == platform::SettingsResult::kOk) return 1;
  if (result == platform::SettingsResult::kAccessDenied) return 0;
  return key.error() == EACCES || key.error() == EPERM ? 0 : -1;
}

// Waits until `done` holds, at most `limit`.
template <typename Condition>
void WaitUntil(std::chrono::milliseconds limit, Condition done) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string ErrorText(int error) {
  std::string text = platform::SystemErrorText(error);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Sha256Hex(const std::string& path, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = errno;
    return std::string();
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  unsigned char buffer[65536];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      ok = EVP_DigestUpdate(context, buffer, static_cast<size_t>(got)) == 1;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  ::close(fd);
  if (!ok) return std::string();
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// At a terminal the installer runs in this process group, the terminal's foreground group, so that it
// (not the shell) reads what is typed; the launcher waits for it and leaves the interrupt and quit keys
// to it. Returns its exit code (128 + the signal that ended it), and removes its file and folder.
int WaitForInstaller(pid_t installer, const std::string& path) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_int {};
  struct sigaction saved_quit {};
  ::sigaction(SIGINT, &ignore, &saved_int);
  ::sigaction(SIGQUIT, &ignore, &saved_quit);
  const int code = platform::WaitForChild(installer);
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGQUIT, &saved_quit, nullptr);
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.rfind('/')).c_str());
  return code < 0 ? 1 : code;
}

}  // namespace

bool WriteAndStartInstaller(const InstallerPayload& payload, std::string* path, std::string* error, pid_t* child) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tabulon-setup-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    *error = ErrorText(errno);
    return false;
  }
  *path = folder + "/" + payload.file_name;
  int failure = 0;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    failure = errno;
  } else {
    size_t done = 0;
    while (done < payload.size && failure == 0) {
      const ssize_t wrote = ::write(fd, payload.data + done, payload.size - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        failure = wrote < 0 ? errno : EIO;
      } else {
        done += static_cast<size_t>(wrote);
      }
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
  }
  // Only the bytes this program carries are ever started.
  if (failure == 0 && Sha256Hex(*path, &failure) != payload.sha256_hex && failure == 0) failure = EBADMSG;
  if (failure == 0) {
    // The installer learns which folder is its own, to remove it when it ends: without a terminal
    // nobody waits for it to do so.
    ::setenv(kInstallerFolderVariable, folder.c_str(), 1);
    const pid_t started = platform::SpawnProgram({*path});
    if (started < 0) failure = errno;
    ::unsetenv(kInstallerFolderVariable);
    if (child != nullptr) *child = started;
  }
  if (failure != 0) {
    ::unlink(path->c_str());
    ::rmdir(folder.c_str());
    *error = ErrorText(failure);
    return false;
  }
  return true;
}

int RunSetupLauncher(const Terminal& terminal, const InstallerPayload& payload, const LauncherOptions& options) {
  // Without a terminal the launcher always ends with 0. At a terminal it ends with the installer's
  // code, so an end without installing is a failure there too.
  const bool atTerminal = ::isatty(::fileno(terminal.in)) == 1;
  const int notInstalled = atTerminal ? 1 : 0;

  // 1. The installer needs the rights of the machine's administrator.
  const int rights = CanWriteMachineSettings();
  if (rights == 0) MessageBox(terminal, kAccessMessage);
  if (rights != 1) return notInstalled;

  // 2. An open control panel of the installed server: ask it to close.
  const platform::ServiceManager panel(options.server_home, kControlPanelStem);
  if (panel.IsLockHeld()) {
    if (!AskYesNo(terminal, kPanelQuestion)) return notInstalled;
    panel.SignalService(SIGTERM);
    WaitUntil(options.panel_close_wait, [&] { return !panel.IsLockHeld(); });
  }

  // 3. A running service: stop it, with the user's consent, at most five times.
  if (IsServiceEnabled(options.server_home)) {
    const std::vector<std::string> stop =
        ServiceProgramCommand(options.server_home, options.server_home + "/TabulonSvr", "-svcstop");
    int passes = 0;
    while (IsServiceRunning(options.server_home)) {
      if (++passes > kMaxStopQuestions) return notInstalled;
      const std::string question = "The Tabulon server is running now!\nPlease stop it first.\n"
                                   "You can stop it by this command:\n\n" + CommandLineText(stop) +
                                   "\nDo you want to stop it now?";
      if (!AskYesNo(terminal, question)) return notInstalled;
      platform::SpawnProgram(stop);
      WaitUntil(options.service_stop_wait, [&] { return !IsServiceRunning(options.server_home); });
      platform::ReapChildren();
    }
  }

  // 4. The installer.
  std::string path;
  std::string error;
  pid_t installer = -1;
  if (!WriteAndStartInstaller(payload, &path, &error, &installer)) {
    MessageBox(terminal, "Unable to write or start the installer: " + error, BoxIcon::kError);
    return notInstalled;
  }
  if (!atTerminal) return 0;
  return WaitForInstaller(installer, path);
}
