// The web console's logon state, shared by every process that answers the console (TabulonSvr and
// tabulon-cgi under another web server): the issued logon tokens with their last use, and the failed
// logons of each client.
//
// Storage: one file, "logon-state" in the folder of the chosen settings root (beside the settings
// key), mode 0600, opened without following links. Every operation takes an exclusive lock on the
// file (flock), reads it, changes it and writes it back in place before it unlocks, so concurrent
// requests in any process see one another's changes. A file that cannot be opened or locked makes
// every token unknown and every logon refused: the console then fails closed.
//
// Tokens are 16 random bytes written as 32 lower-case hexadecimal digits. Only their SHA-256 is
// stored, so the file never holds a usable cookie. A token expires after kIdleSeconds without use;
// at most kMaxTokens are kept (the least recently used goes first). Each token is bound to the stored
// administrator password it was issued under (StoredAdminPasswordForm): any change of the password,
// whichever program made it, ends every token issued before it.
//
// Failures: after kFreeFailures failed tries from one client, each further try is refused until a
// time that doubles with every failure (1 s, 2 s, 4 s ... at most kMaxLockSeconds); a right password
// clears the client's record. A client is its identity (platform::ClientIdentity: an IPv4 address,
// the /64 of an IPv6 address), so new addresses of one network share one record. A try is counted
// before its password is checked, in the same locked step that decides whether it may be made, so
// parallel tries never check more passwords than the rule allows: kFreeFailures at first, then one
// per back-off period. Failure times are kept in milliseconds.
//
// At most kMaxClients records are kept. Room for a new client is made by dropping the unlocked record
// whose last try is oldest; a record still locked is never dropped. While all kMaxClients records
// are locked, a new client's try is refused until the first lock ends.
//
// The CSRF token of a logon is derived from its logon token (HMAC-SHA256), so it needs no storage
// and cannot be made without the cookie, which pages never see (HttpOnly).
//
// Time: the operations take "now" from their caller, and every caller (the logon job, the console's
// cookies) reads it from NowMs(), the one clock of logons. It is the system's real time; only tests
// stop it at a time they choose and move it (SetClockForTesting), so that a back-off is checked
// against the time a test moved and not against how long its tries took. No program honours an
// environment variable for it: the tests' own build of the server (TabulonSvrTestClock, never
// installed) sets it from TABULON_TEST_LOGON_TIME_MS in its main().
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Whether a logon may lead the browser to `next`: only a relative address on this server. It begins
// with "/" or "tabulon"; a leading "/" is not followed by "/", "\\" or their encoded forms; it holds no
// control character, tab or line break anywhere.
bool IsSafeNextPage(const std::string& next);

class LogonState {
 public:
  static constexpr int64_t kIdleSeconds = 8 * 3600;
  static constexpr size_t kMaxTokens = 64;
  static constexpr int kFreeFailures = 3;
  static constexpr int64_t kMaxLockSeconds = 3600;
  static constexpr size_t kMaxClients = 256;

  // `path` is the state file; DefaultPath() names the one of the chosen settings root.
  explicit LogonState(std::string path) : path_(std::move(path)) {}
  // "<settings root>/logon-state"; empty when no settings root is chosen or the settings store refuses
  // its folder (every logon then fails closed).
  static std::string DefaultPath();

  // A new token, stored with `now` as its last use. Empty when no random bytes or no file.
  std::string IssueToken(int64_t now);
  // True when `token` is a stored, unexpired token; its last use becomes `now`.
  bool CheckToken(const std::string& token, int64_t now);
  // Forgets `token` (logoff).
  void EndToken(const std::string& token);

  // Whether `client` may try a password at `nowMs` (milliseconds since the epoch): 0 when it may, and
  // the try then counts as a failure until ClearFailures says it was right; else the seconds (rounded
  // up) it has to wait, and nothing is counted.
  int64_t BeginTry(const std::string& client, int64_t nowMs);
  // The seconds (rounded up) `client` has to wait at `nowMs` before its next try; 0 when it may try.
  int64_t SecondsUntilAllowed(const std::string& client, int64_t nowMs);
  // Forgets the failures of `client` (a right password).
  void ClearFailures(const std::string& client);

  // The clock of logons: milliseconds since 1970 (UTC). Any thread.
  static int64_t NowMs();
  // Tests: the clock of logons stands at `nowMs` until it is set again; 0 gives back the system's
  // clock. Any thread.
  static void SetClockForTesting(int64_t nowMs);

  // The CSRF token of a logon token: 32 lower-case hexadecimal digits.
  static std::string CsrfTokenFor(const std::string& token);
  // The form of a token: exactly 32 lower-case hexadecimal digits.
  static bool IsTokenForm(const std::string& text);

 private:
  const std::string path_;
};
