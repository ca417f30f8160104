/*
 * Decides whether a socket address belongs to this machine or to an internal range, and words the
 * refusal of such an address. IsInternalAddress first asks IsMachineAddress, which compares
 * 16-byte forms with the addresses from the environment and then with those of the interfaces;
 * only after that does it test the ranges. A public address held by this machine therefore counts
 * as internal too. Null and families other than IPv4 and IPv6 also count as internal.
 */
#include "net/connect_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// An address as 16 bytes: an IPv4 address in its IPv4-mapped IPv6 form, so the two spellings match.
using RawAddress = std::array<unsigned char, 16>;

bool ToRaw(const sockaddr* address, RawAddress* raw) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    raw->fill(0);
    (*raw)[10] = (*raw)[11] = 0xFF;
    std::memcpy(raw->data() + 12, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return true;
  }
  if (address->sa_family == AF_INET6) {
    std::memcpy(raw->data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return true;
  }
  return false;
}

bool TextToRaw(const std::string& text, RawAddress* raw) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return ToRaw(reinterpret_cast<const sockaddr*>(&v4), raw);
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return ToRaw(reinterpret_cast<const sockaddr*>(&v6), raw);
  }
  return false;
}

std::vector<RawAddress> ParseAddressList(const std::string& list) {
  std::vector<RawAddress> addresses;
  size_t start = 0;
  while (start < list.size()) {
    const size_t end = std::min(list.find_first_of(", \t", start), list.size());
    RawAddress raw;
    if (end > start && TextToRaw(list.substr(start, end - start), &raw)) addresses.push_back(raw);
    start = end + 1;
  }
  return addresses;
}

// The addresses the environment names, read once.
const std::vector<RawAddress>& EnvironmentAddresses() {
  // The static is initialised once, even with several threads calling, so later changes to the
  // variable have no effect.
  static const std::vector<RawAddress> addresses = [] {
    const char* list = std::getenv("TABULON_OWN_ADDRESSES");
    return ParseAddressList(list != nullptr ? list : "");
  }();
  return addresses;
}

std::mutex g_testAddressesMutex;
std::vector<RawAddress> g_testAddresses;

// The interfaces' addresses now: they change as interfaces come and go, so they are asked each time.
std::vector<RawAddress> InterfaceAddresses() {
  {
    std::lock_guard<std::mutex> lock(g_testAddressesMutex);
    // Returns a copy made under the lock. An empty list means no override, so setting an empty one
    // brings back the real interfaces.
    if (!g_testAddresses.empty()) return g_testAddresses;
  }
  std::vector<RawAddress> addresses;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and only the environment's addresses can still match.
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    RawAddress raw;
    // ifa_addr may be null or of another family, such as a link-layer address; ToRaw turns both
    // away.
    if (ToRaw(entry->ifa_addr, &raw)) addresses.push_back(raw);
  }
  freeifaddrs(list);
  return addresses;
}

bool IsInternalIpv4(uint32_t address) {  // host byte order
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xFF;
  return a == 0 || a == 10 || a == 127 || (a == 100 && (b & 0xC0) == 64) || (a == 169 && b == 254) ||
         (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || a >= 224;
}

}  // namespace

bool IsMachineAddress(const sockaddr* address) {
  RawAddress raw;
  if (!ToRaw(address, &raw)) return false;
  for (const RawAddress& own : EnvironmentAddresses()) {
    if (own == raw) return true;
  }
  for (const RawAddress& own : InterfaceAddresses()) {
    if (own == raw) return true;
  }
  return false;
}

void SetMachineAddressesForTesting(const std::vector<std::string>& addresses) {
  std::vector<RawAddress> raw;
  for (const std::string& text : addresses) {
    const std::vector<RawAddress> one = ParseAddressList(text);
    raw.insert(raw.end(), one.begin(), one.end());
  }
  // The texts are parsed before the lock is taken, so it is held only for the move.
  std::lock_guard<std::mutex> lock(g_testAddressesMutex);
  g_testAddresses = std::move(raw);
}

std::string RefusedAddressText(const std::string& host, const sockaddr* address) {
  return "The report server " + host + " (" + AddressText(address) +
         ") is refused: it is a loopback, private or link-local address, or an address of this machine, that "
         "no allowed path prefix names";
}

bool IsInternalAddress(const sockaddr* address) {
  if (address == nullptr) return true;
  if (IsMachineAddress(address)) return true;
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

// Null or another family gives an empty text.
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

// Returns the port in host byte order, or 0 where the address has none to read.
int AddressPort(const sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

}  // namespace platform
