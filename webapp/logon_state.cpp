#include "webapp/logon_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "common/admin_password.h"
#include "common/registry_settings.h"
#include "net/client_identity.h"
#include "platform/random.h"
#include "platform/settings_store.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Records of clients whose last failure is older than this are dropped (ms).
constexpr int64_t kForgetFailuresAfterMs = 24 * 3600 * 1000LL;

std::string ToHex(const unsigned char* bytes, size_t size) {
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return ToHex(digest, size);
}

// A client as it is counted and kept in the file: its identity (an IPv4 address, an IPv6 address's
// /64), so that a client cannot pass for many by taking new addresses of its own network. The name
// is the request's REMOTE_ADDR and is kept to the characters of such an identity.
std::string ClientKey(const std::string& client) {
  std::string key;
  for (const char c : platform::ClientIdentity(client)) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
        c == '/') {
      key += c;
    }
    if (key.size() >= 64) break;
  }
  return key.empty() ? "-" : key;
}

struct TokenRecord {
  std::string hash;
  int64_t last_use = 0;
  std::string password;  // PasswordStamp() when the token was issued
};

// A short digest of the stored administrator password: a token issued under another password (or
// before one was stored) is no longer valid.
std::string PasswordStamp() { return Sha256Hex(StoredAdminPasswordForm()).substr(0, 32); }

struct FailureRecord {
  std::string client;
  int count = 0;
  int64_t until = 0;  // ms: no try before this
  int64_t last = 0;   // ms: the last try
};

// The file, locked for the lifetime of the object; Save writes the records back.
class LockedState {
 public:
  explicit LockedState(const std::string& path) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    struct stat info {};
    // Only a plain file of our own is trusted with the logons.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      Close();
      return;
    }
    if ((info.st_mode & 077) != 0) ::fchmod(fd_, 0600);
    Load();
  }
  ~LockedState() { Close(); }
  LockedState(const LockedState&) = delete;
  LockedState& operator=(const LockedState&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::vector<TokenRecord>& tokens() { return tokens_; }
  std::vector<FailureRecord>& failures() { return failures_; }

  bool Save() {
    if (fd_ < 0) return false;
    std::string text;
    for (const TokenRecord& token : tokens_) {
      text += "T " + token.hash + " " + std::to_string(token.last_use) + " " + token.password + "\n";
    }
    for (const FailureRecord& failure : failures_) {
      text += "F " + failure.client + " " + std::to_string(failure.count) + " " + std::to_string(failure.until) + " " +
              std::to_string(failure.last) + "\n";
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return ::ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
  }

 private:
  void Close() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      fd_ = -1;
    }
  }

  void Load() {
    std::string text;
    char block[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_, block, sizeof block, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(block, static_cast<size_t>(n));
      offset += n;
      if (text.size() > (1u << 20)) break;  // far beyond what the bounds allow: the rest is garbage
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind == "T") {
        TokenRecord token;
        // A record without its password's stamp (an older file) matches no password.
        if (fields >> token.hash >> token.last_use && token.hash.size() == 64) {
          fields >> token.password;
          tokens_.push_back(token);
        }
      } else if (kind == "F") {
        FailureRecord failure;
        if (fields >> failure.client >> failure.count >> failure.until >> failure.last) failures_.push_back(failure);
      }
    }
  }

  int fd_ = -1;
  std::vector<TokenRecord> tokens_;
  std::vector<FailureRecord> failures_;
};

void PruneTokens(std::vector<TokenRecord>& tokens, int64_t now) {
  tokens.erase(std::remove_if(tokens.begin(), tokens.end(),
                              [&](const TokenRecord& t) { return now - t.last_use >= LogonState::kIdleSeconds || t.last_use > now + 60; }),
               tokens.end());
  if (tokens.size() > LogonState::kMaxTokens) {
    std::sort(tokens.begin(), tokens.end(), [](const TokenRecord& a, const TokenRecord& b) { return a.last_use > b.last_use; });
    tokens.resize(LogonState::kMaxTokens);
  }
}

// Forgets records a day old, and then, while more than `keep` remain, the unlocked record whose last
// try is oldest. A locked record is never dropped to make room: a client cannot free itself of its
// back-off by failing from other addresses.
void PruneFailures(std::vector<FailureRecord>& failures, int64_t now, size_t keep) {
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [&](const FailureRecord& f) { return now - f.last > kForgetFailuresAfterMs && f.until <= now; }),
                 failures.end());
  while (failures.size() > keep) {
    auto oldest = failures.end();
    for (auto f = failures.begin(); f != failures.end(); ++f) {
      if (f->until <= now && (oldest == failures.end() || f->last < oldest->last)) oldest = f;
    }
    if (oldest == failures.end()) return;  // every record is locked
    failures.erase(oldest);
  }
}

}  // namespace

namespace {

// The time tests stopped the clock of logons at (ms); 0 while it is the system's.
std::atomic<int64_t> g_testNowMs{0};

}  // namespace

int64_t LogonState::NowMs() {
  const int64_t stopped = g_testNowMs.load();
  if (stopped != 0) return stopped;
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void LogonState::SetClockForTesting(int64_t nowMs) { g_testNowMs.store(nowMs); }

std::string LogonState::DefaultPath() {
  platform::SettingsRoot root;
  if (!GetRegistryRoot(&root)) return std::string();
  // The root folder may not exist yet on a fresh install: made by the settings store, which also
  // refuses a folder that another account could change.
  platform::SettingsKey folder;
  if (folder.Open(root, "", /*create=*/true, platform::SettingsKey::kQuery) != platform::SettingsResult::kOk) {
    return std::string();
  }
  return folder.dir() + "/logon-state";
}

bool LogonState::IsTokenForm(const std::string& text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string LogonState::IssueToken(int64_t now) {
  unsigned char bytes[16];
  if (!platform::RandomBytes(bytes, sizeof bytes)) return std::string();
  const std::string token = ToHex(bytes, sizeof bytes);
  LockedState state(path_);
  if (!state.ok()) return std::string();
  state.tokens().push_back({Sha256Hex(token), now, PasswordStamp()});
  PruneTokens(state.tokens(), now);
  if (!state.Save()) return std::string();
  return token;
}

bool LogonState::CheckToken(const std::string& token, int64_t now) {
  if (!IsTokenForm(token)) return false;
  const std::string hash = Sha256Hex(token);
  const std::string password = PasswordStamp();
  LockedState state(path_);
  if (!state.ok()) return false;
  for (TokenRecord& record : state.tokens()) {
    if (record.hash != hash) continue;
    if (now - record.last_use >= kIdleSeconds || record.last_use > now + 60) return false;
    // The password was changed since the logon (by the console, -init, -resetpwd, --setpwd ...).
    if (record.password != password) return false;
    // A busy browser asks many times a minute: the last use is written at most once a minute.
    if (now - record.last_use >= 60) {
      record.last_use = now;
      PruneTokens(state.tokens(), now);
      state.Save();
    }
    return true;
  }
  return false;
}

void LogonState::EndToken(const std::string& token) {
  if (!IsTokenForm(token)) return;
  const std::string hash = Sha256Hex(token);
  LockedState state(path_);
  if (!state.ok()) return;
  auto& tokens = state.tokens();
  tokens.erase(std::remove_if(tokens.begin(), tokens.end(), [&](const TokenRecord& t) { return t.hash == hash; }),
               tokens.end());
  state.Save();
}

namespace {

int64_t SecondsLeft(int64_t untilMs, int64_t nowMs) { return untilMs > nowMs ? (untilMs - nowMs + 999) / 1000 : 0; }

}  // namespace

int64_t LogonState::SecondsUntilAllowed(const std::string& client, int64_t nowMs) {
  LockedState state(path_);
  if (!state.ok()) return kMaxLockSeconds;  // no record can be kept: no unlimited tries either
  const std::string key = ClientKey(client);
  for (const FailureRecord& failure : state.failures()) {
    if (failure.client == key) return SecondsLeft(failure.until, nowMs);
  }
  return 0;
}

int64_t LogonState::BeginTry(const std::string& client, int64_t nowMs) {
  LockedState state(path_);
  if (!state.ok()) return kMaxLockSeconds;
  const std::string key = ClientKey(client);
  auto& failures = state.failures();
  auto found = std::find_if(failures.begin(), failures.end(), [&](const FailureRecord& f) { return f.client == key; });
  if (found != failures.end() && found->until > nowMs) return SecondsLeft(found->until, nowMs);
  if (found == failures.end()) {
    // A new client needs a record: room is made by dropping unlocked ones. When every record is
    // locked, new clients wait until the first lock ends, as a locked client would.
    PruneFailures(failures, nowMs, kMaxClients - 1);
    if (failures.size() >= kMaxClients) {
      int64_t first = failures.front().until;
      for (const FailureRecord& f : failures) first = std::min(first, f.until);
      state.Save();
      return std::max<int64_t>(SecondsLeft(first, nowMs), 1);
    }
    failures.push_back({key, 0, 0, nowMs});
    found = failures.end() - 1;
  }
  found->count = std::min(found->count + 1, 1000);
  found->last = nowMs;
  if (found->count >= kFreeFailures) {
    const int doublings = found->count - kFreeFailures;
    const int64_t wait = doublings >= 12 ? kMaxLockSeconds : std::min<int64_t>(int64_t{1} << doublings, kMaxLockSeconds);
    found->until = nowMs + wait * 1000;
  }
  PruneFailures(failures, nowMs, kMaxClients);
  // A try that cannot be recorded is not made.
  return state.Save() ? 0 : kMaxLockSeconds;
}

void LogonState::ClearFailures(const std::string& client) {
  LockedState state(path_);
  if (!state.ok()) return;
  const std::string key = ClientKey(client);
  auto& failures = state.failures();
  failures.erase(std::remove_if(failures.begin(), failures.end(), [&](const FailureRecord& f) { return f.client == key; }),
                 failures.end());
  state.Save();
}

std::string LogonState::CsrfTokenFor(const std::string& token) {
  static const char kPurpose[] = "tabulon console form";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(kPurpose),
       sizeof kPurpose - 1, digest, &size);
  return ToHex(digest, 16);
}
