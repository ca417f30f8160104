#include "server/tabulon_svr_app.h"

#include <ctime>
#include <string>
#include <utility>

#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/work_files.h"
#include "server/request_socket.h"

namespace {

constexpr int64_t kTaskTimeout = 2400;   // seconds without progress
constexpr int64_t kPruneInterval = 3600;
constexpr int64_t kCancelPoint = 14;     // seconds after the stop request
constexpr int64_t kAbortPoint = 25;
constexpr int kDefaultPort = 80;

// True when the 32-bit stamp is more than `limit` seconds before `now`. Wall-clock seconds in 32 bits
// wrap; the unsigned difference does not care, and a stamp ahead of now is not stale.
bool IsStale(int32_t stamp, int64_t now, int64_t limit) {
  const uint32_t age = static_cast<uint32_t>(now) - static_cast<uint32_t>(stamp);
  return age < 0x80000000u && age > static_cast<uint32_t>(limit);
}

}  // namespace

CTabulonSvrApp::CTabulonSvrApp(ServerSettings settings)
    : settings_(std::move(settings)),
      clients_(std::make_shared<ClientList>(settings_.home, *settings_.clock, settings_.resolver)),
      doc_(settings_, clients_) {
  loop_.SetMessageHandler([this](const platform::LoopMessage& message) { OnMessage(message); });
}

CTabulonSvrApp::~CTabulonSvrApp() = default;

void CTabulonSvrApp::LoadLists() {
  clients_->LoadClientList();
  clients_->LoadHostNames();
}

// --- Listener ----------------------------------------------------------------------------------------

bool CTabulonSvrApp::StartServer(int port, std::string* error) {
  doc_.set_port(port);
  return doc_.StartListening(error);
}

void CTabulonSvrApp::StopServer() { doc_.StopListening(); }

void CTabulonSvrApp::GetServerState(bool* listening, int* port) const {
  *listening = doc_.listening();
  *port = doc_.port();
}

int CTabulonSvrApp::LoadPort(bool* found) {
  uint32_t value = 0;
  const bool read = ReadRegDwordIn(platform::SettingsRoot::kSystem, "http_port", &value);
  if (found != nullptr) *found = read;
  return read ? static_cast<int>(value) : kDefaultPort;
}

void CTabulonSvrApp::SavePort(int port) {
  char error[512];
  WriteRegDwordIn(platform::SettingsRoot::kSystem, "http_port",
                  static_cast<uint32_t>(port == 0 ? doc_.port() : port), error, sizeof error);
}

void CTabulonSvrApp::ChangePort(PortChangeRequest& change) {
  const int remembered = doc_.port();
  if (doc_.listening()) StopServer();
  std::string error;
  if (!StartServer(change.port, &error)) {
    std::string second;
    if (!StartServer(LoadPort(), &second)) error = second;
  }
  change.error = error;
  change.done.Set();
  if (doc_.listening() && doc_.port() != remembered) SavePort(0);
}

bool CTabulonSvrApp::RequestPortChange(int port, std::chrono::milliseconds wait, std::string* error) {
  auto change = std::make_shared<PortChangeRequest>();
  change->port = port;
  platform::LoopMessage message;
  message.id = kChangePortMessage;
  message.data = change;
  loop_.Post(std::move(message));
  if (!change->done.Wait(wait)) return false;
  *error = change->error;
  return true;
}

// --- Service -----------------------------------------------------------------------------------------

bool CTabulonSvrApp::ServiceStart(std::string* error) {
  // Settings that another account could change are never served from: the reason, which names the
  // folder and its owner, goes to the service's log and status.
  if (std::string refused = SettingsRootProblem(); !refused.empty()) {
    *error = std::move(refused);
    return false;
  }
  // As many descriptors as the system lets this process have, and no more connections and workers
  // than they carry.
  doc_.FitToDescriptors(platform::RaiseDescriptorLimit());
  doc_.AttachLoop(&loop_);
  if (!StartServer(LoadPort(), error)) return false;
  task_timer_ = loop_.SetTimer(settings_.task_timer_period, [this] { OnTaskTimer(); });
  return true;
}

void CTabulonSvrApp::ServiceRun() { loop_.Run(); }

void CTabulonSvrApp::StopService() {
  clients_->SaveLists();
  platform::LoopMessage stop;
  stop.id = kStopServerMessage;
  loop_.Post(std::move(stop));
  terminate_.Wait(settings_.stop_wait);
  platform::LoopMessage quit;
  quit.id = platform::kLoopQuitMessage;
  loop_.Post(std::move(quit));
}

void CTabulonSvrApp::OnMessage(const platform::LoopMessage& message) {
  switch (message.id) {
    case kTaskDoneMessage:
      if (CRequestSocket* socket = doc_.FindSocket(message.wparam)) socket->OnTaskDone();
      break;
    case kStopServerMessage:
      OnStopServer();
      break;
    case kChangePortMessage:
      if (message.data) ChangePort(*static_cast<PortChangeRequest*>(message.data.get()));
      break;
    default:
      break;
  }
}

// --- Timers and stop ---------------------------------------------------------------------------------

void CTabulonSvrApp::OnTaskTimer() {
  const int64_t now = clock().Now();
  if (!first_tick_done_) {
    first_tick_done_ = true;
    last_prune_ = now;
  }
  if (now - last_prune_ > kPruneInterval) {
    clients_->PruneHostNames();
    // The request engine's kept preview copies live an hour.
    char workDir[kMaxPath] = {};
    GetWorkDir(workDir, sizeof workDir);
    SweepKeptPreviews(workDir, std::time(nullptr));
    last_prune_ = now;
  }
  // The first stale task whose worker still runs: a task whose answer is still being sent to a slow
  // client has nothing left to end, and must not keep the hung tasks behind it from being ended.
  for (const TaskEntry& entry : doc_.TaskSnapshot()) {
    if (!IsStale(entry.task->stamp, now, kTaskTimeout)) continue;
    CRequestSocket* socket = doc_.FindSocket(entry.socket);
    if (socket == nullptr || !socket->worker_running()) continue;
    socket->TerminateTask(CRequestSocket::TerminateReason::kTimeOut);
    break;
  }
}

void CTabulonSvrApp::OnStopServer() {
  StopServer();
  if (task_timer_ != 0) loop_.KillTimer(task_timer_);
  task_timer_ = 0;
  stop_time_ = clock().Now();
  if (shutdown_timer_ == 0) {
    shutdown_timer_ = loop_.SetTimer(settings_.shutdown_timer_period, [this] { OnShutdownTimer(); });
  }
}

void CTabulonSvrApp::OnShutdownTimer() {
  if (NoOpenTasks()) {
    terminate_.Set();
    return;
  }
  const int64_t elapsed = clock().Now() - stop_time_;
  if (elapsed > kCancelPoint && !cancelled_) {
    CancelAllTasks();
    cancelled_ = true;
    return;
  }
  if (elapsed < kAbortPoint) return;
  loop_.KillTimer(shutdown_timer_);
  shutdown_timer_ = 0;
  AbortAllTasks();
  terminate_.Set();
}

void CTabulonSvrApp::CancelAllTasks() {
  for (const TaskEntry& entry : doc_.TaskSnapshot()) entry.task->cancel = 1;
}

void CTabulonSvrApp::AbortAllTasks() {
  // A snapshot: ending a task can end its connection, which removes its entry from the table.
  for (const TaskEntry& entry : doc_.TaskSnapshot()) {
    if (CRequestSocket* socket = doc_.FindSocket(entry.socket)) {
      socket->TerminateTask(CRequestSocket::TerminateReason::kShutdown);
    }
  }
}
