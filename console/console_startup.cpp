#include "console/console_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "build_config.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/termination_signals.h"
#include "common/text_scan.h"
#include "console/console_main.h"
#include "console/daily_log.h"
#include "console/instance_counter.h"
#include "net/http_client.h"

namespace {

// The second writer: only for the start-up failure message, and never switched to no-log, so that
// message also reaches the daily log.
ConsoleWriter& InitFailureConsole() {
  static ConsoleWriter writer(true);
  return writer;
}

// Start-up of the process environment. The console writes with write(2) to descriptor 1 and opens
// files for its outputs: a standard descriptor left closed by the caller would make a workbook the
// console, so the three are opened on /dev/null when missing. False when that fails.
bool InitFramework() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // Every lower descriptor is open by now, so open() returns `fd` itself.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace

StartBlock& GetStartBlock() {
  static StartBlock block;
  return block;
}

ConsoleWriter& MainConsole() {
  static ConsoleWriter writer(true);
  return writer;
}

const char* TimeOutMessage() {
  static const std::string text = std::string("Sorry, Tabulon is not able to process your request due to Time out.") +
                                  "\n" + "Please contact " + build_config::kSupportEmail + ". Thank you!" + "\r\n";
  return text.c_str();
}

int TabulonMain(int argc, char** argv, char** envp) {
  StartTerminationSignalHandling();
  StartBlock& block = GetStartBlock();
  block.argc = argc;
  block.argv = argv;
  block.envp = envp;
  block.watchdog = true;
  block.heartbeat = 0;
  block.workerResult = 0;
  ConsoleWriter::SetLogSink(&AppendDailyLog);
  platform::HttpGlobalInit();
  // A user's own tool: a download that the work folder cannot take goes to the user's cache folder.
  SetWorkFolderFallback(true);

  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-nomonitor") == 0) {
      block.watchdog = false;
      return ConvertThreadProc(block);
    }
  }
  SystemWatchdogClock clock;
  return RunWithWatchdog(block, [&block] { return InitAndRun(block.argc, block.argv, block.envp); }, clock,
                         WatchdogLimits(), MainConsole());
}

int RunWithWatchdog(StartBlock& block, const std::function<int()>& work, WatchdogClock& clock,
                    const WatchdogLimits& limits, ConsoleWriter& console) {
  DoneEvent done;
  block.done = &done;
  block.watchdog = true;
  auto body = [&block, &work, &done] {
    const int result = work();
    block.workerResult = result;
    if (block.watchdog) done.Signal();
  };
  std::thread worker;
  try {
    worker = std::thread(body);
  } catch (const std::system_error&) {
    block.watchdog = false;
    body();
    block.done = nullptr;
    return block.workerResult;
  }
  switch (WatchWorker(done, block.heartbeat, clock, limits)) {
    case WatchResult::kWorkerDone:
      worker.join();
      block.done = nullptr;
      return block.workerResult;
    case WatchResult::kHung:
      // The worker is not stopped, only left behind: its output never reaches its final name, and
      // its temporary file goes with the process.
      console << TimeOutMessage();
      RemoveUnfinishedFiles();
      ::_exit(2);
    case WatchResult::kAbandoned:
      RemoveUnfinishedFiles();
      ::_exit(3);
    case WatchResult::kWaitFailed:
      break;
  }
  RemoveUnfinishedFiles();
  ::_exit(4);
}

int ConvertThreadProc(StartBlock& block) {
  const int result = InitAndRun(block.argc, block.argv, block.envp);
  block.workerResult = result;
  if (block.watchdog && block.done != nullptr) block.done->Signal();
  return result;
}

int InitAndRun(int argc, char** argv, char** envp) {
  if (!InitFramework()) {
    InitFailureConsole() << "Fatal Error: MFC initialization failed" << "\r\n";
    return 1;
  }
  const int counter = RaiseInstanceCount();
  const int result = CheckEnvironmentAndRun(argc, argv, envp);
  LowerInstanceCount(counter);
  return result;
}

int CheckEnvironmentAndRun(int argc, char** argv, char** envp) {
  if (argc == 2 && (StartsWithNoCase(argv[1], "--cgitest") || StartsWithNoCase(argv[1], "-cgitest"))) {
    ::setenv("REQUEST_METHOD", "GET", 1);
    ::setenv("QUERY_STRING", "job=getwebpage&pagename=index", 1);
  }
  const char* method = std::getenv("REQUEST_METHOD");
  if (method != nullptr && method[0] != '\0') return 0;  // no console run under a web server

  // Nothing the console writes goes to the daily log, the usage text included.
  MainConsole().SetNoLog();
  if (argc <= 1) return PrintUsage(MainConsole());
  SelectRegistryRoot();
  return ConsoleMain(argc, argv, envp);
}
