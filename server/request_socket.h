// One HTTP/1.0 connection: it reads one request, maps it to a file, a folder listing or the request
// engine, sends the answer and closes. One request per connection, no keep-alive.
//
// Threads: every member runs on the service thread (the event loop's). An engine request additionally
// runs one worker thread, which touches only its CgiJob (shared-owned), never the socket; it reports its
// end with a kTaskDoneMessage that names the socket by its id. Socket ids are never reused, so a
// completion whose socket is gone finds nothing and is dropped.
//
// Workers are detached threads: the service thread never waits for one.
//
// Lifetime: the document owns the socket. Release hands it back, and the document destroys it after the
// current round of events. Exactly one of these releases it: the end of sending, OnClose without a
// running worker, or CgiDone after the client went away while the worker ran; a later Release does
// nothing.
//
// Ending a task by force (TerminateTask): Linux cannot end a thread safely, so the task is abandoned and
// sealed instead: cancel is set, the output is sealed (the worker's later writes are dropped), the
// error page is appended by the service thread and the answer goes out; the worker's completion, when
// it comes, is ignored. The thread keeps running until it notices cancel or the process ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/event_loop.h"
#include "net/tcp_socket.h"
#include "server/engine_entry.h"
#include "server/request_body.h"
#include "webapp/failure_status.h"
#include "webapp/task_outcome.h"

class CHttpSvrDoc;
class ClientList;
class ClientWorkers;
class TempFileOutputSink;

// Message of a worker's end to the service thread; wparam is the socket id.
inline constexpr uint32_t kTaskDoneMessage = 1026;

// The request of one connection, as read and as mapped.
struct CRequest {
  enum class Target { kNone, kFile, kFolder };

  std::string client_address;               // the peer, dotted IPv4
  std::string method;                       // as received, case kept
  std::string url;                          // the path part of the target, percent-decoded
  std::string version;                      // third word of the request line, possibly empty
  std::map<std::string, std::string> headers;  // lower-case names; a later header replaces an earlier
  std::unique_ptr<RequestBody> body = std::make_unique<RequestBody>();  // exactly content_length bytes once complete
  int64_t content_length = 0;
  bool bad_length = false;                  // a second Content-Length, one that is not a number, or one
                                            // beside a Transfer-Encoding
  bool malformed_head = false;              // blanks in or after a header's name, or a folded header line
  std::string local_path;                   // what the URL maps to
  Target target = Target::kNone;
  bool hidden = false;                      // some component of the local path below the root starts with '.'
  bool engine_request = false;              // a '?' in the target, POST, or an engine path
  std::string query;                        // after the first '?', not decoded
  int status = 0;                           // the status once a status line was written; 0 = not answered
  int64_t request_time = 0;                 // when the first byte arrived (wall clock)

  // The value stored under `name` lower-cased, or "".
  std::string GetHeader(const std::string& name) const;
};

// The task record of an engine request. Shared by the socket, the task table and the worker; the three
// words the engine writes or reads without a lock are atomics.
struct tagTaskInfo {
  std::atomic<int32_t> listed{0};
  uint16_t id = 0;
  std::atomic<int32_t> percent{0};
  int64_t request_time = 0;
  std::atomic<int32_t> cancel{0};
  std::atomic<int32_t> stamp{0};  // wall-clock seconds (32 bits) of the last progress
  uint64_t socket = 0;            // the owning socket's id
  std::string key;                // the secret that status and stop requests must name
  TaskOutcome outcome;            // how the task ended, for its task page
};

// Everything a worker thread touches. Shared-owned, so an abandoned worker can outlive the socket.
struct CgiJob {
  std::shared_ptr<tagTaskInfo> task;
  std::shared_ptr<TempFileOutputSink> output;
  std::string environment;  // the CGI block
  std::unique_ptr<RequestBody> body;
  std::string client_address;
  std::string client_identity;  // whose share the worker counts against
  std::shared_ptr<ClientList> clients;
  EngineEntry engine;
  std::shared_ptr<platform::MessageQueue> queue;
  std::shared_ptr<std::atomic<int>> live_workers;  // worker threads not yet ended, abandoned ones too
  std::shared_ptr<ClientWorkers> client_workers;   // the same by client address
  uint64_t socket = 0;
  std::atomic<bool> finished{false};  // the completion has been posted
  char trace[1024] = {};
};

// The worker thread: records the client, runs the engine (or writes the page that replaces it), turns
// exceptions into the exception page, posts the completion.
void CgiWorkerThread(std::shared_ptr<CgiJob> job);

// The page that the worker writes when the engine failed with an exception: replaces the output.
void WriteExceptionPage(TempFileOutputSink& output, const std::string& details);
// The server's own error page with its CGI head (status, the no-script policy), as the worker writes it
// or appends it to a task ended by force; and its HTML alone, for an answer the server writes itself.
// `message` is a text as it stands: the page escapes it and hides the machine's folders.
std::string ErrorPageText(FailureStatus status, const std::string& message);
std::string ErrorPageHtml(const std::string& message);

class CRequestSocket {
 public:
  // `client` is the peer's address (dotted IPv4), `identity` the client it counts as (ClientIdentity).
  CRequestSocket(CHttpSvrDoc* doc, uint64_t id, platform::UniqueFd fd, std::string client, std::string identity);
  ~CRequestSocket();
  CRequestSocket(const CRequestSocket&) = delete;
  CRequestSocket& operator=(const CRequestSocket&) = delete;

  uint64_t id() const { return id_; }
  const std::string& client() const { return client_; }
  const std::string& client_identity() const { return client_identity_; }
  int fd() const { return fd_.get(); }

  // Readiness of the connection (kFd* bits).
  void OnEvent(uint32_t events);
  // The worker's completion message.
  void OnTaskDone();
  // Why a task is ended by force; it chooses the text its page shows.
  enum class TerminateReason { kTimeOut, kShutdown };
  // Ends the running task by force. Nothing when no worker runs.
  void TerminateTask(TerminateReason reason);
  // True while a worker runs whose result is still awaited (not ended by force).
  bool worker_running() const { return awaiting_worker_; }
  // Closes a connection that made no progress in time (reading, sending, or draining after the answer),
  // or whose request head did not arrive whole in time.
  void OnSweep(std::chrono::steady_clock::time_point now);

  void Release();

 private:
  enum class Phase { kReading, kWaitingWorker, kSending, kDraining, kReleased };

  // Receiving and parsing.
  void OnReceive();
  void OnSend();
  void OnClose();
  // The peer shut its sending side while the worker runs: the end of its request, not its leaving.
  void OnEndOfRequest();
  bool GetLine(const char* data, size_t count, size_t* position);
  void ParseLine();
  // Reads the Content-Length header: false when there is none; a malformed one, or one beside a
  // Transfer-Encoding, sets bad_length.
  bool ReadContentLength();
  // Moves the request's deadline on by the time a body of `length` bytes may take.
  void AllowBodyTime(int64_t length);
  // Makes room for the declared body (memory, or a file of the work folder); false after refusing.
  // `arrived` bytes of it came with the head.
  bool BeginBody(size_t arrived);
  // Takes the body's bytes from the position on (never beyond its length); false after refusing.
  bool AppendBody(const char* data, size_t count, size_t position);
  int ProcessRequest();
  void RefuseRequest(int code);
  // Answers 507 with the page that gives `reason`, and drops the `unread` bytes of the body after it.
  void RefuseForRoom(const std::string& reason, int64_t unread);
  void StartSending();
  void FinishSending();
  void Drain();
  void SetMask(uint32_t mask);
  void Touch(std::chrono::seconds timeout);

  // Answers (URL mapping, static files, listings, the engine's head).
  bool MapUrl();
  bool UrlToPath(std::string* path) const;
  bool FindDefaultDocument(const char* const* names, size_t count, bool append_question_mark);
  std::string MakeRedirectUrl(const std::string& path) const;
  bool StartResponse();
  bool StartEngineResponse();
  // Adds the next part of the body; false when it cannot be read (errno tells why).
  bool FillSendBuffer();
  void ListFolder();
  bool FileModifiedSince(int64_t time) const;
  void SetStatus(int code);
  void AddStatusLine(const std::string& text);
  void SendError(int code);
  void AddHeader(const std::string& name, const std::string& value);
  void AddToBuffer(const std::string& text) { send_buffer_ += text; }

  // Engine requests.
  int CgiStart();
  void CgiDone();
  void OnGetTaskStatus();
  void OnStopThisTask();
  void RemoveTask();

  CHttpSvrDoc* const doc_;
  const uint64_t id_;
  platform::UniqueFd fd_;
  const std::string client_;
  const std::string client_identity_;
  Phase phase_ = Phase::kReading;
  bool released_ = false;
  bool closing_ = false;
  bool release_when_done_ = false;
  std::chrono::steady_clock::time_point deadline_;
  // The whole request must have arrived by then: set at its first byte, and moved on by the time its
  // declared body may take. A client that sends a byte at a time keeps resetting deadline_, never this.
  std::chrono::steady_clock::time_point request_deadline_ = std::chrono::steady_clock::time_point::max();

  std::unique_ptr<CRequest> request_;
  // Where the request parser is, in the order a request arrives (a request refused on the way is
  // complete at once).
  enum class ParseState { kRequestLine, kHeaderLines, kBody, kComplete };
  ParseState parse_state_ = ParseState::kRequestLine;
  std::string line_;
  size_t head_bytes_ = 0;
  int64_t unread_body_ = 0;  // bytes of a refused upload's body still to be dropped

  std::string send_buffer_;
  size_t send_offset_ = 0;
  size_t sent_ahead_ = 0;  // bytes of the status line's prefix sent before the answer was made
  platform::UniqueFd file_;                  // a static file being sent
  std::shared_ptr<TempFileOutputSink> output_;  // the engine's output while it is read or sent
  uint64_t output_offset_ = 0;
  bool listing_pending_ = false;

  std::shared_ptr<tagTaskInfo> task_;
  std::shared_ptr<CgiJob> job_;
  bool awaiting_worker_ = false;  // a worker runs and its result has not been handled
  bool answer_made_ = false;      // the engine's answer is being sent: the task ends when it has gone out
};
