#include "server/http_svr_doc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "net/client_identity.h"
#include "platform/ascii_text.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "server/http_text.h"
#include "server/request_socket.h"
#include "server/server_strings.h"

namespace {

// Connections waiting to be accepted. Linux drops a connection that finds this queue full (the client
// tries again only after a second or more), so a small queue stalls clients that arrive together.
constexpr int kBacklog = 128;

std::string ComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string host(name);
  const size_t dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return platform::Lower(host);
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string FormatWithPort(const char* format, int port) {
  char text[512];
  std::snprintf(text, sizeof text, format, port);
  return text;
}

// The 503 answer to a connection beyond the limit, sent without reading the request.
std::string BusyAnswer(int64_t now) {
  return server_strings::kStatusLinePrefix + std::string(StatusText(503)) + "\r\nServer: " + server_strings::kServerSoftware +
         "\r\nDate: " + FormatHttpDate(now) + "\r\n\r\n";
}

}  // namespace

CHttpSvrDoc::CHttpSvrDoc(const ServerSettings& settings, std::shared_ptr<ClientList> clients)
    : settings_(settings), clients_(std::move(clients)), content_types_(settings.mime_types_file), limits_(settings.limits) {
  host_name_ = settings.host_name.empty() ? ComputerName() : settings.host_name;
  // The root in its resolved form (no links, no "." or ".."), so that the lexical containment test of
  // a URL and the test of what a path resolves to compare like with like.
  root_ = settings.home + "/wwwroot";
  resolved_root_ = platform::ResolvePath(root_);
  if (!resolved_root_.empty()) root_ = resolved_root_;
  listing_icons_ = IsFolder(root_ + "/SvrAdmin");
}

CHttpSvrDoc::~CHttpSvrDoc() {
  StopListening();
  if (loop_ != nullptr && sweep_timer_ != 0) loop_->KillTimer(sweep_timer_);
  for (auto& [id, socket] : sockets_) {
    if (loop_ != nullptr) loop_->Remove(socket->fd());
  }
  sockets_.clear();
}

bool CHttpSvrDoc::StartListening(std::string* error) {
  StopListening();
  const int port = port_;
  // Port 0 would listen on a port nobody knows; a port beyond 16 bits would be cut to another one.
  if (port < 1 || port > 65535) {
    *error = FormatWithPort(server_strings::kCannotListen, port);
    return false;
  }
  platform::ListenStep failed = platform::ListenStep::kNone;
  platform::UniqueFd fd = platform::CreateListenSocket(settings_.bind_address, port, kBacklog, &failed);
  if (!fd.valid()) {
    const int cause = errno;
    if (cause == EADDRINUSE) {
      *error = FormatWithPort(server_strings::kPortInUse, port);
    } else if (failed == platform::ListenStep::kListen) {
      *error = FormatWithPort(server_strings::kCannotListen, port);
    } else {
      *error = platform::SystemErrorText(cause);
    }
    return false;
  }
  listen_fd_ = std::move(fd);
  accept_paused_ = false;
  WatchListener();
  listening_ = true;
  return true;
}

void CHttpSvrDoc::StopListening() {
  if (listen_fd_.valid() && loop_ != nullptr && !accept_paused_) loop_->Remove(listen_fd_.get());
  listen_fd_.Reset();
  accept_paused_ = false;
  listening_ = false;
}

void CHttpSvrDoc::AttachLoop(platform::EventLoop* loop) {
  loop_ = loop;
  WatchListener();
  sweep_timer_ = loop_->SetTimer(settings_.sweep_period, [this] { Sweep(); });
  loop_->SetBeforeSleep([this] { DestroyBuried(); });
}

void CHttpSvrDoc::WatchListener() {
  if (listen_fd_.valid() && loop_ != nullptr) {
    loop_->Add(listen_fd_.get(), platform::kFdRead, [this](uint32_t) { OnAccept(); });
  }
}

void CHttpSvrDoc::PauseAccepting() {
  if (accept_paused_ || !listen_fd_.valid()) return;
  // The listener stays readable while connections wait, and accept would fail at once again: watching
  // it now would only spin. The connections wait in the kernel's queue.
  if (loop_ != nullptr) loop_->Remove(listen_fd_.get());
  accept_paused_ = true;
}

void CHttpSvrDoc::ResumeAccepting() {
  if (!accept_paused_) return;
  accept_paused_ = false;
  WatchListener();
}

void CHttpSvrDoc::OnAccept() {
  // Take every pending connection: the listener is level-triggered, and one round per connection
  // would cost a wait each.
  for (int i = 0; i < 64; ++i) {
    platform::UniqueFd fd = platform::AcceptConnection(listen_fd_.get());
    if (!fd.valid()) {
      // Out of descriptors (of the process, of the system, or of kernel memory): nothing can be
      // accepted until something is closed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
      return;  // otherwise none left, or a failure that concerns only that connection
    }
    // No client may hold more than its share of the connections, and the last of them are kept for
    // clients that hold hardly any, so that no set of clients (floods of slow ones) keeps others out.
    const std::string address = platform::PeerAddress(fd.get());
    const std::string client = platform::ClientIdentity(address);
    // A connection counts until the server closes it, and a client may open the next one before the
    // server has handled the close of the last (its events may come later in this very round): before
    // a refusal, the client's own connections are looked at for closes (at most its share of them).
    bool allowed = MayConnect(client);
    if (!allowed) {
      NoticeClosedConnections(client);
      allowed = MayConnect(client);
    }
    if (!allowed) {
      const std::string answer = BusyAnswer(Now());
      platform::SendSome(fd.get(), answer.data(), answer.size());
      platform::ShutdownSend(fd.get());
      continue;
    }
    const uint64_t id = next_socket_id_++;
    auto socket = std::make_unique<CRequestSocket>(this, id, std::move(fd), address, client);
    CRequestSocket* raw = socket.get();
    if (!loop_->Add(raw->fd(), platform::kFdRead,
                    [this, id](uint32_t events) {
                      if (CRequestSocket* s = FindSocket(id)) s->OnEvent(events);
                    })) {
      continue;  // the new socket is destroyed here; the listener goes on
    }
    ++open_connections_;
    ++client_connections_[client];
    sockets_.emplace(id, std::move(socket));
  }
}

bool CHttpSvrDoc::MayConnect(const std::string& client) const {
  const auto held = client_connections_.find(client);
  return MayTakeShare(open_connections_, limits_.max_connections, held == client_connections_.end() ? 0 : held->second,
                      limits_.max_client_connections);
}

void CHttpSvrDoc::NoticeClosedConnections(const std::string& client) {
  std::vector<int> fds;
  for (const auto& [id, socket] : sockets_) {
    if (socket->client_identity() == client) fds.push_back(socket->fd());
  }
  // Buried sockets are no longer watched, so only open connections are looked at.
  loop_->DeliverReadyNow(fds, platform::kFdClose | platform::kFdError);
}

CRequestSocket* CHttpSvrDoc::FindSocket(uint64_t id) {
  const auto found = sockets_.find(id);
  return found == sockets_.end() ? nullptr : found->second.get();
}

void CHttpSvrDoc::Bury(uint64_t id) {
  CRequestSocket* socket = FindSocket(id);
  if (socket == nullptr || std::find(buried_.begin(), buried_.end(), id) != buried_.end()) return;
  if (loop_ != nullptr) loop_->Remove(socket->fd());
  buried_.push_back(id);
  --open_connections_;
  const auto count = client_connections_.find(socket->client_identity());
  if (count != client_connections_.end() && --count->second == 0) client_connections_.erase(count);
}

void CHttpSvrDoc::DestroyBuried() {
  bool freed = false;
  while (!buried_.empty()) {
    std::vector<uint64_t> ids;
    ids.swap(buried_);
    for (const uint64_t id : ids) {
      const auto found = sockets_.find(id);
      if (found == sockets_.end()) continue;
      sockets_.erase(found);
      freed = true;
    }
  }
  if (freed) ResumeAccepting();
}

bool MayTakeShare(size_t used, size_t limit, size_t held, size_t share) {
  if (used >= limit || held >= share) return false;
  return used < limit - limit / 4 || held < 2;
}

namespace {

// Descriptors the process keeps for itself (standard streams, the loop, the listener, logs, settings).
constexpr size_t kProcessDescriptors = 32;
// A connection: its socket, the file of its answer, and a spooled body or a workbook sent from its file.
constexpr size_t kConnectionDescriptors = 3;
// A worker: its downloads, the report, the workbook and the library's scratch files.
constexpr size_t kWorkerDescriptors = 8;

}  // namespace

ServerLimits FitLimitsToDescriptors(const ServerLimits& limits, size_t descriptors) {
  ServerLimits fitted = limits;
  const size_t connections = std::max<size_t>(limits.max_connections, 1);
  const size_t workers = static_cast<size_t>(std::max(limits.max_workers, 1));
  // What one connection costs, its part of the workers' files included (rounded up).
  const size_t perConnection = kConnectionDescriptors + (kWorkerDescriptors * workers + connections - 1) / connections;
  const size_t room = descriptors > kProcessDescriptors ? descriptors - kProcessDescriptors : 0;
  fitted.max_connections = std::clamp<size_t>(room / perConnection, 1, connections);
  fitted.max_workers = static_cast<int>(std::clamp<size_t>(fitted.max_connections * workers / connections, 1, workers));
  return fitted;
}

bool ClientWorkers::Take(const std::string& client, int live, const ServerLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(client);
  const int held = found == counts_.end() ? 0 : found->second;
  if (!MayTakeShare(static_cast<size_t>(std::max(live, 0)), static_cast<size_t>(std::max(limits.max_workers, 0)),
                    static_cast<size_t>(held), static_cast<size_t>(std::max(limits.max_client_workers, 0)))) {
    return false;
  }
  ++counts_[client];
  return true;
}

void ClientWorkers::Give(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = counts_.find(client);
  if (found != counts_.end() && --found->second <= 0) counts_.erase(found);
}

void CHttpSvrDoc::Sweep() {
  // Descriptors may have been freed by what is not a connection (a worker's files).
  ResumeAccepting();
  const auto now = SteadyNow();
  std::vector<CRequestSocket*> all;
  all.reserve(sockets_.size());
  for (auto& [id, socket] : sockets_) all.push_back(socket.get());
  for (CRequestSocket* socket : all) socket->OnSweep(now);
}

uint16_t CHttpSvrDoc::NewTaskId(bool usable, uint16_t wanted) {
  std::lock_guard<std::mutex> lock(task_lock_);
  ++task_counter_;
  if (usable && tasks_.find(wanted) == tasks_.end()) return wanted;
  // The counter wraps at 16 bits; a long-running task may still hold the id it comes back to.
  for (int tries = 0; tries < 65536 && tasks_.find(task_counter_) != tasks_.end(); ++tries) ++task_counter_;
  return task_counter_;
}

void CHttpSvrDoc::AddTask(const std::shared_ptr<tagTaskInfo>& task) {
  std::lock_guard<std::mutex> lock(task_lock_);
  tasks_[task->id] = TaskEntry{task, task->socket};
}

namespace {

// Compares without stopping at the first difference, so the time of an answer tells nothing of the key.
bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

namespace {

// What a status answer tells of `task` at `now`: a finished task counts as 100 %.
TaskStatus StatusOfTask(const tagTaskInfo& task, int64_t now) {
  TaskStatus status;
  status.found = true;
  status.seconds = static_cast<int32_t>(now - task.request_time);
  status.state = task.outcome.state();
  status.percent = status.state == TaskState::kFinished ? 100 : task.percent.load();
  status.text = task.outcome.text();
  return status;
}

}  // namespace

void CHttpSvrDoc::RemoveTask(const tagTaskInfo& task) { MoveToEnded(task, false); }

void CHttpSvrDoc::HandOverTask(const tagTaskInfo& task) { MoveToEnded(task, true); }

void CHttpSvrDoc::MoveToEnded(const tagTaskInfo& task, bool handedOver) {
  std::lock_guard<std::mutex> lock(task_lock_);
  const auto found = tasks_.find(task.id);
  if (found == tasks_.end() || found->second.task.get() != &task) return;
  const int64_t now = Now();
  ForgetEndedTasks(now);
  EndedTask ended;
  ended.key = task.key;
  ended.status = StatusOfTask(task, now);
  ended.until = now + kKeepEndedTask;
  if (ended.status.state == TaskState::kRunning && handedOver) {
    // Its conversion has not begun yet.
    ended.status.percent = 0;
    ended.awaited = now + kConversionArrival;
    ended.request_time = task.request_time;
    ended.until += kConversionArrival;
  } else if (ended.status.state == TaskState::kRunning) {
    // A task whose answer never became whole (its client went away, or the server stops) was stopped.
    ended.status.state = TaskState::kStopped;
  }
  ended_tasks_[task.id] = std::move(ended);
  tasks_.erase(found);
}

void CHttpSvrDoc::FailHandedOverTask(uint16_t id, const std::string& key, const std::string& reason) {
  std::lock_guard<std::mutex> lock(task_lock_);
  const auto ended = ended_tasks_.find(id);
  if (ended == ended_tasks_.end() || ended->second.awaited == 0 || !SameKey(ended->second.key, key)) return;
  ended->second.awaited = 0;
  ended->second.status.state = TaskState::kFailed;
  ended->second.status.text = reason;
  ended->second.until = Now() + kKeepEndedTask;
}

void CHttpSvrDoc::ForgetEndedTasks(int64_t now) {
  for (auto it = ended_tasks_.begin(); it != ended_tasks_.end();) {
    it = it->second.until <= now ? ended_tasks_.erase(it) : std::next(it);
  }
}



TaskStatus CHttpSvrDoc::GetTaskStatus(uint16_t id, const std::string& key) {
  std::lock_guard<std::mutex> lock(task_lock_);
  const int64_t now = Now();
  const auto found = tasks_.find(id);
  if (found != tasks_.end() && SameKey(found->second.task->key, key)) {
    return StatusOfTask(*found->second.task, now);
  }
  ForgetEndedTasks(now);
  const auto ended = ended_tasks_.find(id);
  if (ended == ended_tasks_.end() || !SameKey(ended->second.key, key)) return TaskStatus();
  EndedTask& entry = ended->second;
  // A handed-over task whose conversion never came.
  if (entry.awaited != 0 && now >= entry.awaited) {
    entry.awaited = 0;
    entry.status.state = TaskState::kFailed;
    entry.status.text = server_strings::kConversionNeverArrived;
  }
  TaskStatus status = entry.status;
  if (status.state == TaskState::kRunning) status.seconds = static_cast<int32_t>(now - entry.request_time);
  return status;
}

void CHttpSvrDoc::StopTask(uint16_t id, const std::string& key) {
  std::lock_guard<std::mutex> lock(task_lock_);
  const auto found = tasks_.find(id);
  if (found != tasks_.end() && SameKey(found->second.task->key, key)) found->second.task->cancel = 1;
}

std::vector<TaskEntry> CHttpSvrDoc::TaskSnapshot() {
  std::lock_guard<std::mutex> lock(task_lock_);
  std::vector<TaskEntry> entries;
  entries.reserve(tasks_.size());
  for (const auto& [id, entry] : tasks_) entries.push_back(entry);
  return entries;
}

bool CHttpSvrDoc::NoOpenTasks() {
  std::lock_guard<std::mutex> lock(task_lock_);
  return tasks_.empty();
}
