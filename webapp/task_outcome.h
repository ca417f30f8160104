// How a request that runs as a task ended, as its task page learns it from the server's status
// answer ("/gettaskstatus"). A task is running until the engine's answer is complete; it then ends
// finished (the answer is what the request asked for, a workbook above all), failed (with the reason
// that the error page gives) or stopped (the task was asked to stop). A text goes with any state:
// the reason of a failure or a stop, or a note on a finished task (a warning the page shows).
//
// Threads: the engine's worker ends the task and adds notes; the server's thread ends it when it ends
// a task by force and reads it for the status answers. Every member locks.
#pragma once

#include <mutex>
#include <string>

enum class TaskState { kRunning, kFinished, kFailed, kStopped };

// "running", "finished", "failed", "stopped": the state's name in the status answer.
const char* TaskStateName(TaskState state);

class TaskOutcome {
 public:
  // Ends the task in `state` (not kRunning), adding `text` after the notes it has; nothing once the
  // task has ended, so the first end wins (a task ended by force stays so, whatever its abandoned
  // worker does later).
  void End(TaskState state, const std::string& text);
  // Adds a note while the task runs; it goes with the state the task ends in.
  void AddNote(const std::string& text);

  TaskState state() const;
  std::string text() const;

 private:
  void Append(const std::string& text);

  mutable std::mutex mutex_;
  TaskState state_ = TaskState::kRunning;
  std::string text_;
};

// The text of an HTML message as a person reads it: tags dropped, character references resolved
// (as UTF-8), runs of white space made one blank.
std::string PlainTextOfHtml(const std::string& html);
