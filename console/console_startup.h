// Start-up of the console converter: the process entry, the watchdog on the main thread, the worker
// that runs the command, the instance count and the environment checks.
//
// The command runs on a worker thread while the main thread watches the conversion driver's
// heartbeat (console/watchdog.h). When the heartbeat is stale the main thread prints the time-out
// message and ends the whole process with exit code 2: a single thread cannot be ended safely, and the
// process would end right after anyway. An output the worker was writing never reaches its final
// name, and its temporary file is removed before the process ends.
//
// Exit codes: 0 success, CGI environment, usage and the settings commands that succeeded; 1 start-up
// failure, every failed conversion and every failed settings command; 2 the watchdog ended the run;
// 3 the wait was abandoned; 4 the wait failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "console/watchdog.h"
#include "output/console_writer.h"

// The record shared by the main thread and the worker.
struct StartBlock {
  int argc = 0;
  char** argv = nullptr;
  char** envp = nullptr;
  DoneEvent* done = nullptr;
  std::atomic<int32_t> heartbeat{0};  // written by the conversion driver, read by the watchdog
  std::atomic<bool> watchdog{false};  // the main thread is waiting on `done`
  std::atomic<int32_t> workerResult{0};
};

// The process-wide start block and the main console writer (standard output, enabled).
StartBlock& GetStartBlock();
ConsoleWriter& MainConsole();

// The process: runs the command under the watchdog (or on the main thread alone with "-nomonitor")
// and returns the exit code; ends the process itself with 2, 3 or 4 when the watchdog says so.
int TabulonMain(int argc, char** argv, char** envp);

// Runs `work` on a worker thread watched by `clock` and `limits`; returns its result. When the
// heartbeat of `block` grows stale, writes the time-out message to `console` and ends the process
// with 2 (3 or 4 for a failed wait). When no thread can be started, `work` runs on the calling
// thread.
int RunWithWatchdog(StartBlock& block, const std::function<int()>& work, WatchdogClock& clock,
                    const WatchdogLimits& limits, ConsoleWriter& console);

// The time-out message, exact bytes.
const char* TimeOutMessage();

// The worker's body: InitAndRun on the block's arguments; stores the result in the block.
int ConvertThreadProc(StartBlock& block);
// Start-up checks, the instance count, then CheckEnvironmentAndRun.
int InitAndRun(int argc, char** argv, char** envp);
// The CGI refusal ("-cgitest" fakes a CGI environment), usage without arguments, the settings root,
// then ConsoleMain.
int CheckEnvironmentAndRun(int argc, char** argv, char** envp);
