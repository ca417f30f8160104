/*
 * Installs, removes and queries the service through a record file in the server home and, when
 * systemd is in charge, a unit file beside it. Each call builds its own ServiceManager from the
 * home it is given, so the record on disk is the only state the calls share. The record is dealt
 * with first and systemd second, both when installing and when removing; without systemd the
 * record alone is the service. Functions that can fail return false and leave a text in the
 * caller's buffer.
 */
#include "common/tabulon_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "build_config.h"
#include "common/system_utils.h"
#include "platform/atomic_output_file.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/systemd.h"

namespace {

// The longest command line a service record holds.
constexpr size_t kMaxCommandLine = 259;

// Null means the code is not one of the service manager's own, which tells GetServiceErrorText to
// read it as an errno value.
const char* ServiceCodeText(int code) {
  switch (code) {
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorServiceSpecificError: return "The service has returned a service-specific error code.";
    default: return nullptr;
  }
}

// Stops at one character so that the root folder "/" survives: "/srv/tab//" becomes "/srv/tab",
// "/" stays "/".
std::string TrimmedHome(std::string home) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// An empty variable counts as unset. The pointer is into the environment, so callers copy it into
// a string or only test it.
const char* ServerHomeOverride() {
  const char* home = std::getenv("TABULON_SERVER_HOME");
  return home != nullptr && home[0] != '\0' ? home : nullptr;
}

// `args` must hold at least the systemctl verb, because the failure text names args.front().
bool Systemctl(const std::vector<std::string>& args, char* err, unsigned errSize) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions options;
  options.search_path = true;
  const int code = platform::RunProgram(argv, options);
  if (code == 0) return true;
  // A negative code means there is no exit code to report, so errno has the reason and is read
  // before another call can change it. A positive code is systemctl's own, and errno says nothing
  // about it.
  if (code < 0) {
    GetSystemErrorText(err, errSize, errno);
  } else {
    std::snprintf(err, errSize, "systemctl %s failed with exit code %d\r\n", args.front().c_str(), code);
  }
  return false;
}

bool InstallUnit(const std::string& program, const char* args, char* err, unsigned errSize) {
  platform::SystemdUnit unit;
  unit.description = kServiceName;
  unit.exec_start = {program};
  if (args != nullptr) {
    // The splitter expects a whole command line, so a dummy program word "x" goes in front and is
    // dropped again below. With args "-a -b" the words are x, -a, -b, and only -a and -b follow
    // the program.
    const std::vector<std::string> words = platform::SplitCommandLine(std::string("x ") + args);
    unit.exec_start.insert(unit.exec_start.end(), words.begin() + 1, words.end());
  }
  try {
    platform::AtomicOutputFile file;
    file.Create(kSystemdUnitPath);
    const std::string text = platform::SystemdUnitText(unit);
    file.file().Write(text.data(), text.size());
    // Commit comes after the complete text is written, so a write that throws never reaches it.
    file.Commit();
  } catch (const platform::FileException& e) {
    GetSystemErrorText(err, errSize, e.error());
    return false;
  }
  // The reload must come first so that systemd knows the new unit text when it enables it; if it
  // fails, enable is not tried.
  return Systemctl({"daemon-reload"}, err, errSize) && Systemctl({"enable", kSystemdUnitName}, err, errSize);
}

}  // namespace

void GetServiceErrorText(char* buffer, unsigned size, int code) {
  const char* text = ServiceCodeText(code);
  if (text == nullptr) {
    GetSystemErrorText(buffer, size, code);
    return;
  }
  if (size == 0) return;
  // Code 1060, for example, gives "Error (1060): The specified service does not exist as an
  // installed service." and CR LF.
  std::snprintf(buffer, size, "Error (%d): %s\r\n", code, text);
}

std::string ServerHome() {
  const char* home = ServerHomeOverride();
  return TrimmedHome(home != nullptr ? home : platform::ProgramFolder());
}

// Differs from ServerHome only in the fallback, so with the variable set the server and the setup
// launcher agree on one folder.
std::string InstalledServerHome() {
  const char* home = ServerHomeOverride();
  return TrimmedHome(home != nullptr ? home : build_config::kServerInstallDir);
}

platform::ServiceManager ServerServiceManager(const std::string& home) {
  return platform::ServiceManager(home, kServiceStem);
}

std::string ServiceLogPath(const std::string& home) { return home + "/" + kServiceLogName; }

// The unit path is fixed for the whole machine, so a server with a home of its own choosing stays
// away from it and works with its record alone.
bool ServiceUsesSystemd() { return ServerHomeOverride() == nullptr && platform::SystemdIsRunning(); }

bool InstallService(const std::string& home, const char* name, const char* args, char* err, unsigned errSize) {
  const platform::ServiceManager manager = ServerServiceManager(home);
  platform::ServiceRecord record;
  int error = 0;
  const platform::ServiceManager::Result read = manager.ReadRecord(&record, &error);
  if (read == platform::ServiceManager::Result::kError) return true;  // an unreadable record is left alone
  const std::string program = platform::ProgramPath();
  if (read == platform::ServiceManager::Result::kOk) {
    if (record.start != platform::ServiceStartType::kDisabled) return true;
    // Only the start type changes. The record keeps the program it named, even if another copy of
    // the server is doing the install, and the unit takes its program from there too.
    record.start = platform::ServiceStartType::kAuto;
    if (!manager.WriteRecord(record, &error)) {
      GetSystemErrorText(err, errSize, error);
      return false;
    }
    const std::vector<std::string> argv = platform::SplitCommandLine(record.command_line);
    return !ServiceUsesSystemd() || InstallUnit(argv[0], nullptr, err, errSize);
  }
  record.name = name;
  record.start = platform::ServiceStartType::kAuto;
  // The quotes keep a path with blanks together as one word when the record is split again.
  record.command_line = "\"" + program + "\"";
  if (args != nullptr) record.command_line += std::string(" ") + args;
  // A quote inside the path would end the quoted word early. This and the length check come before
  // WriteRecord, so a refused install leaves no record.
  if (program.empty() || program.find('"') != std::string::npos) {
    GetSystemErrorText(err, errSize, program.empty() ? ENOENT : EINVAL);
    return false;
  }
  // The length includes the quotes and the blank: a 200-character path with 56 characters of
  // arguments makes 202 + 1 + 56 = 259 and is accepted, one more is refused.
  if (record.command_line.size() > kMaxCommandLine) {
    GetSystemErrorText(err, errSize, ENAMETOOLONG);
    return false;
  }
  if (!manager.WriteRecord(record, &error)) {
    GetSystemErrorText(err, errSize, error);
    return false;
  }
  return !ServiceUsesSystemd() || InstallUnit(program, args, err, errSize);
}

bool RemoveService(const std::string& home, char* err, unsigned errSize) {
  const platform::ServiceManager manager = ServerServiceManager(home);
  platform::ServiceRecord record;
  int error = 0;
  // Only a missing record stops here. One that exists but cannot be read goes on to be removed,
  // which is the way to get rid of a damaged one.
  if (manager.ReadRecord(&record, &error) == platform::ServiceManager::Result::kNotFound) {
    GetServiceErrorText(err, errSize, kErrorServiceDoesNotExist);
    return false;
  }
  // A record that cannot be removed is reported: the service would otherwise still be there.
  if (!manager.RemoveRecord(&error)) {
    GetSystemErrorText(err, errSize, error);
    return false;
  }
  // The unit may be absent, for instance when the service was installed while systemd was not in
  // use; removing the record is then enough.
  if (ServiceUsesSystemd() && ::access(kSystemdUnitPath, F_OK) == 0) {
    // Disabling needs the unit file still in place, so it runs before the unlink, and the reload
    // afterwards makes systemd forget the deleted unit.
    if (!Systemctl({"disable", kSystemdUnitName}, err, errSize)) return false;
    if (::unlink(kSystemdUnitPath) != 0) {
      GetSystemErrorText(err, errSize, errno);
      return false;
    }
    return Systemctl({"daemon-reload"}, err, errSize);
  }
  return true;
}

bool IsServiceEnabled(const std::string& home) {
  platform::ServiceRecord record;
  int error = 0;
  switch (ServerServiceManager(home).ReadRecord(&record, &error)) {
    case platform::ServiceManager::Result::kOk: return record.start != platform::ServiceStartType::kDisabled;
    // Agrees with InstallService, which leaves an unreadable record as it is and reports success.
    case platform::ServiceManager::Result::kError: return true;
    case platform::ServiceManager::Result::kNotFound: break;
  }
  return false;
}

bool IsServiceRunning(const std::string& home) { return ServerServiceManager(home).IsRunning(); }

std::vector<std::string> ServiceProgramCommand(const std::string& home, const std::string& fallback_program,
                                               const char* program_switch) {
  platform::ServiceRecord record;
  int error = 0;
  std::string program = fallback_program;
  if (ServerServiceManager(home).ReadRecord(&record, &error) == platform::ServiceManager::Result::kOk) {
    // Only the program is taken and the recorded arguments are dropped, so the given switch is the
    // single argument of the result.
    program = platform::SplitCommandLine(record.command_line).front();
  }
  return {program, program_switch};
}

std::string CommandLineText(const std::vector<std::string>& argv) {
  std::string text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += i == 0 ? "\"" + argv[i] + "\"" : argv[i];
  }
  return text;
}
