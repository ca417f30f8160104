// Where a thread's downloads may connect: a check that the download layer asks before every
// connection it opens, with the address actually about to be connected (after the name was looked
// up, at every redirect hop). A host name that resolves to another address the second time is thus
// judged by the address it really reaches.
//
// The request engine installs a check for the time of one request, so that report downloads and the
// report reader's style-sheet and image fetches made on that thread obey the same rule. Threads that
// install none connect anywhere.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>

namespace platform {

// `host` is the host as the URL names it (lower case, no brackets); `address` the address about to be
// connected. True lets the connection go ahead.
using ConnectCheck = std::function<bool(const std::string& host, const sockaddr* address)>;

// Installs `check` for the calling thread until destroyed, then restores the check it replaced.
// While a check is installed, HTTP downloads connect directly, never through a proxy, so that the
// address checked is the one the request goes to.
class ScopedConnectCheck {
 public:
  explicit ScopedConnectCheck(ConnectCheck check);
  ~ScopedConnectCheck();
  ScopedConnectCheck(const ScopedConnectCheck&) = delete;
  ScopedConnectCheck& operator=(const ScopedConnectCheck&) = delete;

 private:
  ConnectCheck check_;
  const ConnectCheck* previous_;
};

// The calling thread's check, or null.
const ConnectCheck* CurrentConnectCheck();

// True for an address of this machine or of a private network: unspecified (0.0.0.0/8, ::),
// loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10),
// link-local (169.254/16, fe80::/10), multicast and broadcast. An IPv4-mapped IPv6 address is judged
// by its IPv4 address. Other families count as internal.
bool IsInternalAddress(const sockaddr* address);
// The address as numeric text ("127.0.0.1", "::1"); empty for other families.
std::string AddressText(const sockaddr* address);
// The port of an IPv4 or IPv6 address, 0 for other families.
int AddressPort(const sockaddr* address);

}  // namespace platform
