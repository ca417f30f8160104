// Where a thread's downloads may go. Two checks that the download layer asks:
//   - the URL check, before every request it sends: the first URL and every redirect's, so that a
//     server the first URL admits cannot send the download anywhere else;
//   - the connection check, before every connection it opens, with the address actually about to be
//     connected (after the name was looked up, at every redirect hop). A host name that resolves to
//     another address the second time is thus judged by the address it really reaches.
//
// The request engine installs the connection check for the time of one request, so that report
// downloads and the report reader's style-sheet and image fetches made on that thread obey the same
// rule, and URL checks around its downloads. Threads that install none go anywhere.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A check of the calling thread's downloads, installed until the object is destroyed; then the check
// it replaced is in force again. One kind of check per `Check` type.
template <class Check>
class ScopedThreadCheck {
 public:
  explicit ScopedThreadCheck(Check check) : check_(std::move(check)), previous_(current_) { current_ = &check_; }
  ~ScopedThreadCheck() { current_ = previous_; }
  ScopedThreadCheck(const ScopedThreadCheck&) = delete;
  ScopedThreadCheck& operator=(const ScopedThreadCheck&) = delete;

  // The calling thread's check of this kind, or null.
  static const Check* Current() { return current_; }

 private:
  Check check_;
  const Check* previous_;
  static inline thread_local const Check* current_ = nullptr;
};

// `host` is the host as the URL names it (lower case, no brackets); `address` the address about to be
// connected. True lets the connection go ahead. While a check is installed, HTTP downloads connect
// directly, never through a proxy, so that the address checked is the one the request goes to.
using ConnectCheck = std::function<bool(const std::string& host, const sockaddr* address)>;
using ScopedConnectCheck = ScopedThreadCheck<ConnectCheck>;
inline const ConnectCheck* CurrentConnectCheck() { return ScopedConnectCheck::Current(); }

// Where a thread's downloads may go, by URL: asked before every request a download sends, with the
// URL of the first request and of every redirect. True lets the request go ahead; false ends the
// download (HttpOutcome::kNotAdmitted) with `*reason` as its text.
using UrlCheck = std::function<bool(const std::string& url, std::string* reason)>;
using ScopedUrlCheck = ScopedThreadCheck<UrlCheck>;
inline const UrlCheck* CurrentUrlCheck() { return ScopedUrlCheck::Current(); }

// True for an address of this machine or of a private network: unspecified (0.0.0.0/8, ::),
// loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10),
// link-local (169.254/16, fe80::/10), multicast and broadcast, and every address of this machine
// (IsMachineAddress). An IPv4-mapped IPv6 address is judged by its IPv4 address. Other families
// count as internal.
bool IsInternalAddress(const sockaddr* address);

// True for an address of this machine: one of its interfaces' addresses as the system lists them
// now (getifaddrs; a service listening on every interface answers on each), or one named in the
// environment variable TABULON_OWN_ADDRESSES (numeric addresses separated by commas or blanks: a
// public address that a router forwards to this machine). An IPv4-mapped IPv6 address is judged by
// its IPv4 address.
bool IsMachineAddress(const sockaddr* address);

// Tests: the interfaces' addresses are `addresses` (numeric texts) instead of what the system lists;
// an empty list asks the system again. The environment's addresses still count.
void SetMachineAddressesForTesting(const std::vector<std::string>& addresses);

// The text of a download refused because the address it would connect to is internal:
// "The report server <host> (<address>) is refused: it is a loopback, private or link-local address,
// or an address of this machine, that no allowed path prefix names".
std::string RefusedAddressText(const std::string& host, const sockaddr* address);
// The address as numeric text ("127.0.0.1", "::1"); empty for other families.
std::string AddressText(const sockaddr* address);
// The port of an IPv4 or IPv6 address, 0 for other families.
int AddressPort(const sockaddr* address);

}  // namespace platform
