// Engine requests: the worker thread, the task table's answers and the end of a task.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "build_config.h"
#include "common/se_exception.h"
#include "platform/framework_exception.h"
#include "platform/system_error.h"
#include "server/cgi_env_list.h"
#include "server/client_list.h"
#include "server/http_svr_doc.h"
#include "server/http_text.h"
#include "server/request_socket.h"
#include "server/server_strings.h"
#include "webapp/cgi_engine.h"
#include "webapp/cgi_output.h"
#include "webapp/page_text.h"

namespace {

// How much lower than the service thread a worker runs (in nice steps).
constexpr int kWorkerNice = 5;
// The name of the CGI variable that tells the engine the task's key (clients' headers all become HTTP_*
// variables, so none of them can set it).
constexpr char kTaskKeyVariable[] = "TASK_KEY";

std::string CopyTrace(const char* trace) { return std::string(trace, strnlen(trace, 1024)); }

// Ends the worker's stay in the live counts once: at End, or however the thread function is left.
struct LiveWorker {
  std::shared_ptr<std::atomic<int>> count;
  std::shared_ptr<ClientWorkers> clients;
  std::string client;
  void End() {
    if (!count) return;
    clients->Give(client);
    --*count;
    count.reset();
  }
  ~LiveWorker() { End(); }
};

}  // namespace

std::string ErrorPageText(FailureStatus status, const std::string& message) {
  return FailureStatusLine(status) + NoScriptPolicyLine() + "Content-Type: text/html\n\n" + ErrorPageHtml(message);
}

std::string ErrorPageHtml(const std::string& message) {
  std::string page;
  for (const char* line : {"<html>", "<head>",
                           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">",
                           "</head>", "<body bgcolor=\"#C0C0C0\">",
                           "<p>Sorry! Tabulon server encountered an error while processing your request.</p>",
                           "<p>Error message :</p>", "<p><font color=\"#0000FF\">"}) {
    page += line;
    page += "\r\n";
  }
  page += MessageHtml(HideFolders(message));
  for (const char* line : {"</font></p>", "<hr><p><a href=\"tabulon.exe?job=getwebpage&pagename=about\">About This Server</a>",
                           "</p>", "</body>", "</html>"}) {
    page += line;
    page += "\r\n";
  }
  return page;
}

void WriteExceptionPage(TempFileOutputSink& output, const std::string& details) {
  // Nothing of a failed engine's partial answer remains.
  // Through the worker's side of the sink: once the task was ended by force, this is dropped and the
  // owner's error page stays.
  output.Reset();
  const std::string page = ExceptionPageText(details);
  output.Write(page.data(), page.size());
}

void RunRequestEngine(const EngineCall& call) {
  CgiInputWeb input(call.environment, call.body.data(), static_cast<int64_t>(call.body.size()));
  input.SetUploadRoom(call.upload_room);
  CgiEngine engine;
  engine.SetConsoleServer(call.console);
  engine.SetTaskOutcome(call.outcome);
  engine.DoConvert(false, call.output, &input, call.cancel, call.percent, call.trace, call.trace_size, 1, 0,
                   call.task_id, call.stamp, 0);
}

void CgiWorkerThread(std::shared_ptr<CgiJob> job) {
  LiveWorker live{job->live_workers, job->client_workers, job->client_identity};
  // Conversions yield to the service thread, so that a busy server still answers status polls and
  // small files at once (Linux keeps a nice value per thread).
  const id_t thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, nice + kWorkerNice);
  TempFileOutputSink& output = *job->output;
  // The client is recorded here rather than on the service thread: its reverse lookup may take seconds.
  bool saved = true;
  if (job->clients) {
    const std::string name = job->clients->GetClientHostName(job->client_address);
    job->clients->AddClient(name, true, 0, &saved);
  }
  TaskOutcome& outcome = job->task->outcome;
  if (!saved) {
    const std::string page = ErrorPageText(FailureStatus::kInternal, server_strings::kUnableToWriteClientList);
    output.Write(page.data(), page.size());
    outcome.End(TaskState::kFailed, server_strings::kUnableToWriteClientList);
  } else {
    std::strcpy(job->trace, "DoConvert()");
    EngineCall call;
    call.environment = job->environment.data();
    if (job->body) {
      call.body = job->body->View();
      call.upload_room = job->body->room();
    }
    call.output = job->output.get();
    call.cancel = &job->task->cancel;
    call.percent = &job->task->percent;
    call.stamp = &job->task->stamp;
    call.trace = job->trace;
    call.trace_size = sizeof job->trace;
    call.task_id = job->task->id;
    call.outcome = &outcome;
    // The details of an exception page, which is the task's reason to have failed.
    std::string failure;
    // Failure texts carry the trace, which can hold request text (a path, a URL): the page escapes it.
    try {
      SeGuardedCall([&] { job->engine(call); });
    } catch (const CSeException& e) {
      std::string message = e.Message().substr(0, 1024);
      char details[4096];
      std::snprintf(details, sizeof details, server_strings::kSeExceptionDetails, CopyTrace(job->trace).c_str(),
                    message.c_str());
      failure = details;
    } catch (const platform::FrameworkException& e) {
      failure = "Exception Message:" + e.Message() + "<br><br>Information for vender: " + CopyTrace(job->trace);
    } catch (const std::exception& e) {
      failure = std::string("Exception Message:") + e.what() + "<br><br>Information for vender: " +
                CopyTrace(job->trace);
    } catch (...) {
      char details[2048];
      std::snprintf(details, sizeof details, server_strings::kOtherExceptionDetails, CopyTrace(job->trace).c_str());
      failure = details;
    }
    if (!failure.empty()) {
      WriteExceptionPage(output, failure);
      outcome.End(TaskState::kFailed, PlainTextOfHtml(MessageHtml(ExceptionMessage(failure))));
    }
  }
  // An answer that could not be stored whole is never sent as if it were: the task fails, and the page
  // says why (unless even that cannot be stored: the server then answers 500 alone). How any other
  // answer ends is known once it has been sent.
  if (const int error = output.write_error(); error != 0) {
    const std::string reason = AnswerNotStoredText(error);
    outcome.End(TaskState::kFailed, reason);
    output.Reset();
    const std::string page = ErrorPageText(StatusOfWriteFailure(error), reason);
    output.Write(page.data(), page.size());
  }
  job->finished = true;
  platform::LoopMessage done;
  done.id = kTaskDoneMessage;
  done.wparam = job->socket;
  const std::shared_ptr<platform::MessageQueue> queue = job->queue;
  // The work is over: before the service thread learns it (and the answer can reach the client), the
  // worker holds nothing of the request (its body's file goes with the socket) and no longer counts
  // against the limits, so a client that has its answer may start its next conversion at once.
  job.reset();
  live.End();
  queue->Post(std::move(done));
}

int CRequestSocket::CgiStart() {
  CRequest& request = *request_;
  output_ = std::make_shared<TempFileOutputSink>();
  std::string error;
  if (!output_->Open("", &error)) {
    output_.reset();
    SendError(500);
    return 0;
  }
  output_offset_ = 0;
  if (request.url == "/gettaskstatus" || request.url == "/stopthistask") {
    // Answered here from the table; the client's visit is refreshed from the cache only, so a status
    // poll every second never waits for a lookup or a disk write.
    doc_->clients()->RefreshKnownClient(request.client_address);
    if (request.url == "/gettaskstatus") {
      OnGetTaskStatus();
    } else {
      OnStopThisTask();
    }
    CgiDone();
    return 0;
  }
  // The task's marker: the id (and key) that a task page gave the conversion it starts.
  uint16_t wanted = 0;
  std::string key;
  const bool usable = TakeTaskMarker(&request.query, &wanted, &key);

  // The workers are shared out: all of them, a client's share (several clients behind one address
  // share it), and the reserve for clients that hold hardly any. Abandoned workers count until they end.
  if (!doc_->client_workers()->Take(client_identity_, *doc_->live_workers(), doc_->limits())) {
    // A task page waiting for this conversion learns that it will not run.
    if (usable) doc_->FailHandedOverTask(wanted, key, server_strings::kConversionRefusedBusy);
    output_.reset();
    SendError(503);
    return 0;
  }

  // The task.
  task_->id = doc_->NewTaskId(usable, wanted);
  if (!usable || task_->id != wanted || key.empty()) key = NewTaskKey();
  task_->key = key;
  task_->listed = 1;
  task_->cancel = 0;
  task_->percent = 0;
  task_->request_time = request.request_time;
  task_->stamp = static_cast<int32_t>(static_cast<uint32_t>(doc_->Now()));

  // The CGI variables, built here so that the worker never reads the socket's request.
  CCgiEnvList env;
  env.AddVar("SERVER_SOFTWARE", server_strings::kServerSoftware);
  env.AddVar("SERVER_NAME", doc_->host_name());
  env.AddVar("GATEWAY_INTERFACE", "CGI/1.1");
  env.AddVar("SERVER_PROTOCOL", "HTTP/1.0");
  env.AddVar("SERVER_PORT", std::to_string(doc_->port()));
  env.AddVar("REQUEST_METHOD", request.method);
  env.AddVar("SCRIPT_NAME", request.url);
  env.AddVar("QUERY_STRING", request.query);
  env.AddVar("REMOTE_ADDR", request.client_address);
  if (request.content_length >= 1) {
    env.AddVar("CONTENT_LENGTH", request.GetHeader("Content-Length"));
    env.AddVar("CONTENT_TYPE", request.GetHeader("Content-Type"));
  }
  for (const auto& [name, value] : request.headers) env.AddVar(HeaderToCgiVar(name), value);
  env.AddVar(kTaskKeyVariable, task_->key);

  job_ = std::make_shared<CgiJob>();
  job_->task = task_;
  job_->output = output_;
  job_->environment = env.MakeEnvBlock();
  job_->body = std::move(request.body);
  job_->client_address = request.client_address;
  job_->client_identity = client_identity_;
  job_->clients = doc_->clients();
  job_->engine = doc_->settings().engine;
  job_->queue = doc_->loop()->queue();
  job_->live_workers = doc_->live_workers();
  job_->client_workers = doc_->client_workers();
  job_->socket = id_;

  ++*doc_->live_workers();
  bool started = true;
  try {
    // Detached from the start: the service thread never waits for a worker (not even for one that has
    // posted its completion and is only returning), and everything a worker touches is its job's.
    std::thread(CgiWorkerThread, job_).detach();
  } catch (const std::system_error&) {
    doc_->client_workers()->Give(client_identity_);
    --*doc_->live_workers();
    started = false;
  }
  doc_->AddTask(task_);
  if (!started) {
    output_.reset();
    SendError(500);
    return 0;
  }
  awaiting_worker_ = true;
  return 1;
}

void CRequestSocket::OnTaskDone() {
  if (!awaiting_worker_) return;  // a late completion of a task that was ended by force
  CgiDone();
}

void CRequestSocket::CgiDone() {
  awaiting_worker_ = false;
  if (closing_) {
    output_.reset();  // the client went away: the answer is dropped with its file
  } else {
    if (const int error = output_->write_error(); error != 0) {
      // Not even the page that says so could be stored: the status alone tells the client.
      task_->outcome.End(TaskState::kFailed, AnswerNotStoredText(error));
      output_.reset();
      SendError(500);
    } else {
      const bool body = StartResponse();
      if (request_->method == "HEAD") {
        output_.reset();
      } else if (body && !FillSendBuffer()) {
        // Nothing has gone out yet: the head becomes the status that says the answer is lost.
        task_->outcome.End(TaskState::kFailed, server_strings::kAnswerUnreadable + platform::ErrnoMessage(errno));
        output_.reset();
        send_buffer_.clear();
        SendError(500);
      }
    }
    answer_made_ = true;
    StartSending();
  }
  // The task page's task goes on as the conversion it starts: its id is free for that one now.
  if (task_->listed && task_->outcome.handed_over()) {
    doc_->HandOverTask(*task_);
    task_->listed = 0;
  }
  if (release_when_done_) Release();
}

void CRequestSocket::OnGetTaskStatus() {
  uint16_t id = 0;
  std::string key;
  TaskStatus status;
  if (ParseTaskQuery(request_->query, &id, &key)) status = doc_->GetTaskStatus(id, key);
  const std::string answer =
      server_strings::kTaskAnswerHead +
      TaskStatusXml(status.seconds, status.percent, status.found ? TaskStateName(status.state) : nullptr, status.text);
  output_->Write(answer.data(), answer.size());
}

void CRequestSocket::OnStopThisTask() {
  uint16_t id = 0;
  std::string key;
  const std::string head = server_strings::kTaskAnswerHead;
  output_->Write(head.data(), head.size());
  if (ParseTaskQuery(request_->query, &id, &key)) doc_->StopTask(id, key);
  const std::string body = "<response>\r\n</response>\r\n";
  output_->Write(body.data(), body.size());
}

void CRequestSocket::RemoveTask() { doc_->RemoveTask(*task_); }

void CRequestSocket::TerminateTask(TerminateReason reason) {
  if (!awaiting_worker_ || !job_ || job_->finished) return;  // no worker, or its answer is on its way
  task_->cancel = 1;
  output_->Seal();  // waits for a write in progress; the worker writes nothing from here on
  // A workbook that went into the answer whole is the answer: nothing is appended to it.
  if (!output_->ends_with_file()) {
    const std::string message = reason == TerminateReason::kTimeOut
                                    ? std::string(server_strings::kTimeOutMessage) + build_config::kSupportEmail
                                    : std::string(server_strings::kShutdownMessage);
    const std::string page = ErrorPageText(FailureStatus::kInternal, message);
    output_->Append(page.data(), page.size());
    task_->outcome.End(TaskState::kFailed, message);
  }
  CgiDone();
}
