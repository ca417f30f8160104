// How a request that runs as a task ended, as its task page learns it from the server's status
// answer ("/gettaskstatus"). A task is running until its answer has been delivered; it then ends
// finished (the answer, what the request asked for, a workbook above all, went out whole), failed
// (with the reason that the error page gives, or why the answer did not go out) or stopped (the
// task was asked to stop). A text goes with any state: the reason of a failure or a stop, or a note
// on a finished task (a warning the page shows).
//
// A request that answers with the task page hands its task over to the conversion that the page
// starts under the same id (HandOver): the task is then neither finished nor failed by its own
// answer, but by that conversion's, or by the conversion's failure to start.
//
// Threads: the engine's worker ends the task, hands it over and adds notes; the server's thread ends
// it and reads it for the status answers. Every member locks.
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
  // The answer is the task page of a conversion that takes this task's id over.
  void HandOver();

  TaskState state() const;
  std::string text() const;
  bool handed_over() const;

 private:
  void Append(const std::string& text);

  mutable std::mutex mutex_;
  TaskState state_ = TaskState::kRunning;
  std::string text_;
  bool handed_over_ = false;
};

// The text of an HTML message as a person reads it: tags dropped, character references resolved
// (as UTF-8), runs of white space made one blank.
std::string PlainTextOfHtml(const std::string& html);
