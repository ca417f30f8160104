// Who a client is, for the limits that count clients (logon back-off, connection and worker shares).
//
// An IPv4 client is its address. An IPv6 client is the /64 prefix of its address: a single host, or a
// single customer of a provider, usually holds a whole /64 and may take a new address of it for every
// request, so counting IPv6 clients by address would let one of them pass for millions.
#pragma once

#include <string>

namespace platform {

// The identity of the client at `address` (numeric text, as REMOTE_ADDR or getnameinfo give it):
//   - an IPv4 address: its dotted-quad text ("192.0.2.7");
//   - an IPv4-mapped IPv6 address ("::ffff:192.0.2.7"): the IPv4 address's text, so a dual-stack
//     listener counts an IPv4 client as an IPv4 listener would;
//   - any other IPv6 address (with or without brackets or a zone "%eth0"): the text of its first 64
//     bits followed by "/64" ("2001:db8:0:1::/64"), the same for every spelling of the address;
//   - anything else (a host name, an empty text): `address` unchanged.
// Pure and thread-safe.
std::string ClientIdentity(const std::string& address);

}  // namespace platform
