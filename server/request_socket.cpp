// Receiving, parsing and sending of one connection.
#include "server/request_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "platform/ascii_text.h"
#include "platform/system_error.h"
#include "server/http_svr_doc.h"
#include "server/http_text.h"
#include "server/server_strings.h"
#include "webapp/cgi_output.h"
#include "webapp/failure_status.h"
#include "webapp/page_text.h"

namespace {

// Bytes taken from the connection per read, and read from a file per refill of the send buffer.
constexpr size_t kReceiveChunk = 4096;
// Send-buffer refills per write readiness (each refill is one file chunk).
constexpr int kRefillsPerWakeup = 4;
// Reads (of kReceiveChunk) that drain a connection after its answer, per read readiness.
constexpr int kDrainReadsPerWakeup = 4;
// The most of a refused upload's body that is read and dropped after its answer; beyond it the
// connection closes.
constexpr int64_t kMaxDroppedBody = int64_t{1} << 30;

using platform::Lower;
using platform::TrimLeft;
using platform::TrimRight;

// Where a long request body waits: the work folder, else the temporary folder.
std::string SpoolFolder() {
  char work[kMaxPath] = {};
  if (GetBaseDirFromReg(work, sizeof work) && work[0] != '\0') return work;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

}  // namespace

std::string CRequest::GetHeader(const std::string& name) const {
  const auto found = headers.find(Lower(name));
  return found == headers.end() ? std::string() : found->second;
}

CRequestSocket::CRequestSocket(CHttpSvrDoc* doc, uint64_t id, platform::UniqueFd fd, std::string client,
                               std::string identity)
    : doc_(doc),
      id_(id),
      fd_(std::move(fd)),
      client_(std::move(client)),
      client_identity_(std::move(identity)),
      task_(std::make_shared<tagTaskInfo>()) {
  task_->socket = id_;
  Touch(doc_->limits().idle_timeout);
}

CRequestSocket::~CRequestSocket() {
  if (awaiting_worker_ && job_ && !job_->finished) {
    // Never wait on the service thread for a worker: it is asked to stop and left to end by itself.
    task_->cancel = 1;
    if (output_) output_->Seal();
  }
  file_.Reset();
  output_.reset();
  // An answer that was made but did not go out whole did not deliver what the task was for.
  if (task_->listed && answer_made_) task_->outcome.End(TaskState::kFailed, server_strings::kAnswerNotDelivered);
  if (task_->listed) RemoveTask();
}

void CRequestSocket::Release() {
  if (released_) return;
  released_ = true;
  phase_ = Phase::kReleased;
  doc_->Bury(id_);
}

void CRequestSocket::Touch(std::chrono::seconds timeout) { deadline_ = doc_->SteadyNow() + timeout; }

void CRequestSocket::SetMask(uint32_t mask) { doc_->loop()->Modify(fd_.get(), mask); }

void CRequestSocket::OnEvent(uint32_t events) {
  // Each phase watches only what it needs: reading watches data (the peer's end shows as a read of 0
  // bytes, after every byte before it), waiting for the worker watches the peer's end of data (then
  // nothing more), sending watches room to write, draining watches data again. Failures of the
  // connection (a reset, or both directions closed) arrive in every phase.
  switch (phase_) {
    case Phase::kReading:
      if (events & platform::kFdRead) OnReceive();
      break;
    case Phase::kWaitingWorker:
      if (events & platform::kFdError) {
        OnClose();
      } else if (events & platform::kFdClose) {
        OnEndOfRequest();
      }
      return;
    case Phase::kSending:
      if (events & platform::kFdWrite) OnSend();
      break;
    case Phase::kDraining:
      if (events & platform::kFdRead) Drain();
      break;
    case Phase::kReleased:
      return;
  }
  // A failed connection in the phase the handler above left (unless it changed to waiting).
  if ((events & platform::kFdError) && (phase_ == Phase::kReading || phase_ == Phase::kSending ||
                                        phase_ == Phase::kDraining)) {
    OnClose();
  }
}

void CRequestSocket::OnSweep(std::chrono::steady_clock::time_point now) {
  if (phase_ == Phase::kReleased || phase_ == Phase::kWaitingWorker) return;
  // The request's own deadline holds while it is read, and while a refused upload's body is dropped.
  const bool requestLate = (phase_ == Phase::kReading || (phase_ == Phase::kDraining && unread_body_ > 0)) &&
                           now >= request_deadline_;
  if (now < deadline_ && !requestLate) return;
  // Silently, as when the peer closes: a client that stalls gets nothing more.
  closing_ = true;
  Release();
}

// --- Receiving ---------------------------------------------------------------------------------------

void CRequestSocket::OnReceive() {
  if (!request_) {
    request_ = std::make_unique<CRequest>();
    request_->request_time = doc_->Now();
    request_deadline_ = doc_->SteadyNow() + doc_->limits().request_timeout;
  }
  char buffer[kReceiveChunk];
  const ssize_t received = platform::ReceiveSome(fd_.get(), buffer, sizeof buffer);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    OnClose();
    return;
  }
  if (received == 0) {  // the peer's end of data before the request was complete
    OnClose();
    return;
  }
  Touch(doc_->limits().idle_timeout);
  const size_t count = static_cast<size_t>(received);
  const ServerLimits& limits = doc_->limits();
  const ParseState state_before = parse_state_;
  size_t position = 0;
  if (parse_state_ < ParseState::kBody) {
    while (GetLine(buffer, count, &position)) {
      // The limits hold for a line that arrived whole as much as for one still arriving.
      if ((parse_state_ == ParseState::kRequestLine && line_.size() > limits.max_request_line) ||
          head_bytes_ > limits.max_head) {
        RefuseRequest(400);
        return;
      }
      if (line_.empty()) {
        parse_state_ = ParseState::kBody;
        break;
      }
      ParseLine();
    }
    if (parse_state_ < ParseState::kBody) {
      // What a client may send before its empty line is bounded, and so is a request line.
      if ((parse_state_ == ParseState::kRequestLine && line_.size() > limits.max_request_line) ||
          head_bytes_ > limits.max_head) {
        RefuseRequest(400);
        return;
      }
    }
    if (head_bytes_ == SIZE_MAX) {  // a NUL in the request line or a header
      RefuseRequest(400);
      return;
    }
  }
  if (parse_state_ == ParseState::kBody && state_before < ParseState::kBody) {
    const bool declared = ReadContentLength();
    if (request_->bad_length || request_->malformed_head) {
      RefuseRequest(400);
      return;
    }
    if (declared) {
      if (request_->content_length > limits.max_body) {
        if (strcasecmp(request_->method.c_str(), "POST") != 0) {
          RefuseRequest(400);
          return;
        }
        // An upload over the limit: the request goes on without its body, so that the engine answers
        // with its page naming the limit. The body is read and dropped after the answer (a browser
        // reads the answer only once it has sent everything), within the time its length allows.
        const int64_t dropped = std::min(request_->content_length, kMaxDroppedBody);
        const int64_t here = static_cast<int64_t>(count - position);
        unread_body_ = dropped - here;
        AllowBodyTime(dropped);
        parse_state_ = ParseState::kComplete;
      } else {
        AllowBodyTime(request_->content_length);
        if (!BeginBody(count - position)) return;
        if (!AppendBody(buffer, count, position)) return;
      }
    } else {
      parse_state_ = ParseState::kComplete;
    }
  } else if (parse_state_ == ParseState::kBody) {
    if (!AppendBody(buffer, count, 0)) return;
  }
  if (parse_state_ != ParseState::kComplete) return;
  if (ProcessRequest() == 0) {
    StartSending();
  } else {
    // The worker answers. Only the peer's end matters until then; unread bytes stay unread.
    phase_ = Phase::kWaitingWorker;
    SetMask(platform::kFdClose);
  }
}

void CRequestSocket::OnEndOfRequest() {
  // The peer's end of data after a whole request ends the request (an HTTP/1.0 client may shut its
  // sending side and wait for the answer); it does not tell whether the peer is still there. A peer
  // that closed its socket answers any byte with a reset, one that only half-closed takes it. Every
  // answer begins with the same prefix of its status line, so that prefix goes out now: a reset then
  // shows as a failure of the connection (kFdError), which cancels the task as the client's leaving.
  const size_t prefix = std::char_traits<char>::length(server_strings::kStatusLinePrefix);
  const ssize_t sent = platform::SendSome(fd_.get(), server_strings::kStatusLinePrefix, prefix);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    OnClose();
    return;
  }
  sent_ahead_ = static_cast<size_t>(std::max<ssize_t>(sent, 0));
  // From here on only a failure of the connection matters (it is always watched).
  SetMask(0);
}

bool CRequestSocket::GetLine(const char* data, size_t count, size_t* position) {
  while (*position < count) {
    const char c = data[(*position)++];
    ++head_bytes_;
    if (c == '\n') return true;
    if (c == '\r') continue;
    if (c == '\0') {
      head_bytes_ = SIZE_MAX;
      return false;
    }
    line_ += c;
    if (line_.size() > doc_->limits().max_head) return false;
  }
  return false;
}

void CRequestSocket::ParseLine() {
  CRequest& request = *request_;
  if (parse_state_ == ParseState::kRequestLine) {
    const size_t blank = line_.find(' ');
    if (blank != std::string::npos) {
      request.method = line_.substr(0, blank);
      const std::string rest = TrimLeft(line_.substr(blank + 1));
      const size_t second = rest.find(' ');
      std::string url;
      if (second != std::string::npos) {
        url = rest.substr(0, second);
        request.version = TrimLeft(rest.substr(second + 1));
      } else {
        url = TrimRight(rest);
      }
      const size_t question = url.find('?');
      if (question != std::string::npos) {
        request.query = url.substr(question + 1);
        url.resize(question);
        request.engine_request = true;
      }
      request.url = UrlDecode(url, false);
    }
    parse_state_ = ParseState::kHeaderLines;
  } else if (line_[0] == ' ' || line_[0] == '\t') {
    // A folded continuation of the header before it (or blanks before the first header): readers
    // join it to that header, or take it as a header of its own, or drop it.
    request.malformed_head = true;
  } else {
    const size_t colon = line_.find(':');
    if (colon != std::string::npos) {
      // "Content-Length : 5" is no Content-Length to one reader and the length to another.
      if (line_.find_first_of(" \t") < colon) request.malformed_head = true;
      const std::string name = Lower(line_.substr(0, colon));
      // Two lengths leave the body's end in doubt (a proxy in front may have taken the other one).
      if (name == "content-length" && request.headers.count(name) != 0) request.bad_length = true;
      request.headers[name] = TrimLeft(line_.substr(colon + 1));
    }
  }
  line_.clear();
}

bool CRequestSocket::ReadContentLength() {
  const auto found = request_->headers.find("content-length");
  if (found == request_->headers.end()) return false;
  // A body framed two ways: a reader that follows the transfer coding ends it elsewhere.
  if (request_->headers.count("transfer-encoding") != 0) request_->bad_length = true;
  // Digits only (blanks around them aside): "5abc", "-1" or an empty value is no length at all.
  // Saturated, so a long digit string cannot wrap into a small or negative length.
  const std::string value = TrimRight(found->second);
  int64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      request_->bad_length = true;
      return true;
    }
    length = length > (INT64_MAX - 9) / 10 ? INT64_MAX : length * 10 + (c - '0');
  }
  if (value.empty()) request_->bad_length = true;
  request_->content_length = length;
  return true;
}

void CRequestSocket::AllowBodyTime(int64_t length) {
  const ServerLimits& limits = doc_->limits();
  const int64_t per_second = std::max<int64_t>(limits.body_bytes_per_second, 1);
  request_deadline_ += std::chrono::seconds(length / per_second + (length % per_second != 0 ? 1 : 0));
}

bool CRequestSocket::BeginBody(size_t arrived) {
  const ServerLimits& limits = doc_->limits();
  const int64_t length = request_->content_length;
  std::string folder;
  uint64_t room = 0;
  if (length > static_cast<int64_t>(limits.max_body_in_memory)) {
    // A long body waits in the work folder (the temporary folder when none is set). It claims its room
    // there as its head arrives, within what the folder keeps free for everything else: its length,
    // and twice that for an upload, whose file the engine saves from it.
    folder = SpoolFolder();
    const std::string type = request_->GetHeader("Content-Type");
    const bool upload = ::strcasestr(type.c_str(), "multipart/form-data") != nullptr;
    room = static_cast<uint64_t>(length) * (upload ? 2 : 1);
  }
  std::string error;
  if (!request_->body->Begin(length, limits.max_body_in_memory, folder, room, &error)) {
    if (request_->body->no_room()) {
      RefuseForRoom(error, length - static_cast<int64_t>(arrived));
    } else {
      RefuseRequest(503);
    }
    return false;
  }
  return true;
}

bool CRequestSocket::AppendBody(const char* data, size_t count, size_t position) {
  RequestBody& body = *request_->body;
  const int64_t missing = request_->content_length - body.size();
  const size_t take = std::min<size_t>(count - std::min(position, count), static_cast<size_t>(std::max<int64_t>(missing, 0)));
  std::string error;
  if (take > 0 && !body.Append(data + position, take, &error)) {
    // The work folder cannot take the rest (its disk filled up meanwhile).
    RefuseRequest(503);
    return false;
  }
  if (body.size() >= request_->content_length) parse_state_ = ParseState::kComplete;
  return true;
}

int CRequestSocket::ProcessRequest() {
  CRequest& request = *request_;
  task_->listed = 0;
  request.client_address = client_;
  // A NUL would cut the path in every call that takes it.
  if (request.url.find('\0') != std::string::npos) {
    SendError(400);
    return 0;
  }
  const bool get = strcasecmp(request.method.c_str(), "GET") == 0;
  const bool head = strcasecmp(request.method.c_str(), "HEAD") == 0;
  if ((get || head) && request.content_length == 0) {
    if (!MapUrl() || request.status != 0) return 0;
    if (request.engine_request) return CgiStart();
    const bool body = StartResponse();
    if (head) {
      // The head only: no file bytes and no folder listing.
      file_.Reset();
      listing_pending_ = false;
    } else if (body) {
      FillSendBuffer();
    }
    return 0;
  }
  if (request.content_length >= 1 && strcasecmp(request.method.c_str(), "POST") == 0) {
    request.engine_request = true;
    if (!MapUrl() || request.status != 0) return 0;
    return CgiStart();
  }
  SendError(501);
  return 0;
}

void CRequestSocket::RefuseRequest(int code) {
  parse_state_ = ParseState::kComplete;
  send_buffer_.clear();
  send_offset_ = 0;
  SendError(code);
  StartSending();
}

void CRequestSocket::RefuseForRoom(const std::string& reason, int64_t unread) {
  // As for an upload over the limit, the rest of the body is read and dropped after the answer, so
  // that a browser, which reads the answer only once it has sent everything, shows the page.
  unread_body_ = std::max<int64_t>(unread, 0);
  parse_state_ = ParseState::kComplete;
  send_buffer_.clear();
  send_offset_ = 0;
  SetStatus(StatusCode(FailureStatus::kNoRoom));
  AddHeader("Content-Security-Policy", kNoScriptPolicy);
  AddHeader("Content-Type", "text/html");
  AddToBuffer("\r\n" + ErrorPageHtml(reason));
  StartSending();
}

// --- Sending -----------------------------------------------------------------------------------------

void CRequestSocket::StartSending() {
  // What went out ahead when the request ended (OnEndOfRequest) is not sent twice.
  if (sent_ahead_ > 0) {
    if (send_buffer_.compare(0, sent_ahead_, server_strings::kStatusLinePrefix, sent_ahead_) != 0) {
      closing_ = true;  // never: every answer begins with its status line
      Release();
      return;
    }
    send_offset_ = sent_ahead_;
    sent_ahead_ = 0;
  }
  phase_ = Phase::kSending;
  Touch(doc_->limits().idle_timeout);
  // A peer that half-closes after its request (legal in HTTP/1.0) still gets the whole answer: while
  // sending only write readiness matters, and a broken connection shows as a failed send.
  SetMask(platform::kFdWrite);
}

void CRequestSocket::OnSend() {
  // A fast client could take a whole workbook in one call; a few refills at a time keep every other
  // connection (a status poll above all) from waiting behind it. The loop calls again while there is room.
  for (int refills = 0;; ++refills) {
    if (refills == kRefillsPerWakeup) return;
    while (send_offset_ < send_buffer_.size()) {
      const ssize_t sent =
          platform::SendSome(fd_.get(), send_buffer_.data() + send_offset_, send_buffer_.size() - send_offset_);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the loop calls again when there is room
        closing_ = true;
        Release();
        return;
      }
      send_offset_ += static_cast<size_t>(sent);
      Touch(doc_->limits().idle_timeout);
    }
    send_buffer_.clear();
    send_offset_ = 0;
    if (!file_.valid() && !output_ && !listing_pending_) break;
    if (!FillSendBuffer()) {
      // The rest cannot be read: the connection ends at once, short of the length its head announced,
      // so the client cannot take what it got for the whole answer.
      if (task_->listed) {
        task_->outcome.End(TaskState::kFailed, server_strings::kAnswerUnreadable + platform::ErrnoMessage(errno));
      }
      closing_ = true;
      Release();
      return;
    }
    if (send_buffer_.empty()) break;
  }
  FinishSending();
}

void CRequestSocket::FinishSending() {
  // The whole answer has been handed to the connection: the task has delivered.
  if (task_->listed && answer_made_) task_->outcome.End(TaskState::kFinished, std::string());
  closing_ = true;
  file_.Reset();
  output_.reset();
  // Closing with unread input would make the kernel reset the connection, and the client could lose
  // the end of the answer: shut the sending side, then read and discard until the client closes.
  platform::ShutdownSend(fd_.get());
  phase_ = Phase::kDraining;
  Touch(doc_->limits().linger);
  SetMask(platform::kFdRead);
}

void CRequestSocket::Drain() {
  char buffer[kReceiveChunk];
  // As with sending, a few reads at a time: a client that keeps sending after its answer would
  // otherwise hold the loop for as long as it sends. The loop calls again while bytes wait.
  for (int reads = 0; reads < kDrainReadsPerWakeup; ++reads) {
    const ssize_t got = platform::ReceiveSome(fd_.get(), buffer, sizeof buffer);
    if (got > 0) {
      // The rest of a refused upload keeps the connection open for as long as it flows.
      if (unread_body_ > 0) {
        unread_body_ -= got;
        Touch(doc_->limits().linger);
      }
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Release();
    return;
  }
}

void CRequestSocket::OnClose() {
  switch (phase_) {
    case Phase::kReading:
      closing_ = true;
      Release();
      break;
    case Phase::kWaitingWorker:
      closing_ = true;
      release_when_done_ = true;
      if (task_->cancel == 0) task_->cancel = 1;
      // Nothing more is wanted from this connection; its events would only repeat until CgiDone.
      doc_->loop()->Remove(fd_.get());
      break;
    case Phase::kSending:
      // Only a failed connection reaches here while sending (the peer's half-close is not watched).
      closing_ = true;
      Release();
      break;
    case Phase::kDraining:
      Release();
      break;
    case Phase::kReleased:
      break;
  }
}
