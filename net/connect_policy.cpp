#include "net/connect_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

thread_local const ConnectCheck* t_check = nullptr;

bool IsInternalIpv4(uint32_t address) {  // host byte order
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xFF;
  return a == 0 || a == 10 || a == 127 || (a == 100 && (b & 0xC0) == 64) || (a == 169 && b == 254) ||
         (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || a >= 224;
}

}  // namespace

ScopedConnectCheck::ScopedConnectCheck(ConnectCheck check) : check_(std::move(check)), previous_(t_check) {
  t_check = &check_;
}

ScopedConnectCheck::~ScopedConnectCheck() { t_check = previous_; }

const ConnectCheck* CurrentConnectCheck() { return t_check; }

bool IsInternalAddress(const sockaddr* address) {
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return IsInternalIpv4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return true;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  const unsigned char* b = in6->sin6_addr.s6_addr;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    return IsInternalIpv4(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                          static_cast<uint32_t>(b[14]) << 8 | b[15]);
  }
  static const unsigned char kZero[15] = {};
  if (std::memcmp(b, kZero, sizeof kZero) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                                                 // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                                 // fe80::/10
  if (b[0] == 0xFF) return true;                                                          // multicast
  return false;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

int AddressPort(const sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

}  // namespace platform
