/*
 * Reduces a client's address to one key by parsing the text to binary and printing it back, so
 * that different spellings of an address compare equal.
 */
#include "net/client_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace platform {

std::string ClientIdentity(const std::string& address) {
  std::string text = address;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const size_t zone = text.find('%');
  // inet_pton does not accept a zone, so it is cut off before parsing.
  if (zone != std::string::npos) text.erase(zone);

  in_addr v4{};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : address;
  }
  // Clearing bytes 8 to 15 keeps the first 64 bits: 2001:db8:0:1::5 and 2001:db8:0:1:a::9 both
  // become 2001:db8:0:1::/64.
  std::memset(&v6.s6_addr[8], 0, 8);
  if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return address;
  return std::string(out) + "/64";
}

}  // namespace platform
