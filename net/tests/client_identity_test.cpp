#include "net/client_identity.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientIdentityTest, Ipv4ByAddressIpv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* identity;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      // A dual-stack listener sees IPv4 clients as mapped addresses: they count as the IPv4 address.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},
      // Every address of one /64, in any spelling, is one client.
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"2001:0DB8:0000:0001:ffff:ffff:ffff:fffe", "2001:db8:0:1::/64"},
      {"[2001:db8:0:1:a:b:c:d]", "2001:db8:0:1::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      // The next /64 is another client.
      {"2001:db8:0:2::1", "2001:db8:0:2::/64"},
      // Not an address: left as it came.
      {"", ""},
      {"client.example", "client.example"},
      {"192.0.2.300", "192.0.2.300"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ClientIdentity(c.address), c.identity) << c.address;
}

}  // namespace
