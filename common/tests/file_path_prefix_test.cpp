/*
 * Tests the rules for which report paths and server addresses a request may use. A path is classed
 * as local file, web URL or server path and matched against the allowed prefixes, local files by
 * their canonical path. The connect check then judges the address reached, and lets an internal
 * one through only when a prefix names its host and port. The local tests share a folder tree
 * built in SetUp; the last test replaces the platform's list of machine addresses and has to empty
 * it again.
 */
#include "common/file_path_prefix.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/tests/temp_settings_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(FilePathPrefixTest, ClassifiesTheThreeFormsAndNothingElse) {
  std::string local;
  EXPECT_EQ(ClassifyRequestPath("file:/srv/a.htm", &local), RequestPathKind::kLocalFile);
  EXPECT_EQ(local, "/srv/a.htm");
  EXPECT_EQ(ClassifyRequestPath("FILE:///srv/b.htm", &local), RequestPathKind::kLocalFile);
  EXPECT_EQ(local, "/srv/b.htm");
  EXPECT_EQ(ClassifyRequestPath("HTTPS://h/r.htm", nullptr), RequestPathKind::kWebUrl);
  EXPECT_EQ(ClassifyRequestPath("/reports/a.htm", nullptr), RequestPathKind::kServerPath);
  for (const char* refused : {"file:relative.htm", "file://host/a.htm", "r.htm", "C:\\r.htm", "ftp://h/a", ""}) {
    EXPECT_EQ(ClassifyRequestPath(refused, nullptr), RequestPathKind::kInvalid) << refused;
  }
}

TEST(FilePathPrefixTest, UrlPrefixesCompareSchemeHostPortAndWholeSegments) {
  // The prefix ends in a slash, yet /rep alone is admitted while /report2 is not: a match has to
  // end at a segment boundary.
  const std::string prefix = "http://Reports.example.com/rep/";
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"http://reports.example.com/rep/a.htm", true},
      {"http://REPORTS.example.com:80/REP/sub/a.htm?x=1", true},  // default port, case ignored
      {"http://reports.example.com/rep", true},
      {"http://reports.example.com/report2/a.htm", false},  // not a whole segment
      {"http://reports.example.com/rep/../admin/a.htm", false},
      {"http://reports.example.com/rep/%2e%2e/admin/a.htm", false},  // an encoded ".."
      {"http://reports.example.com/rep/..%5cadmin/a.htm", false},    // an encoded backslash
      {"https://reports.example.com/rep/a.htm", false},              // another scheme
      {"http://reports.example.com:8080/rep/a.htm", false},          // another port
      {"http://reports.example.com@evil.example/rep/a.htm", false},  // the host is evil.example
      {"http://evil.example/http://reports.example.com/rep/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlMatchesPrefix(prefix, c.url), c.admitted) << c.url;
  // A prefix without scheme and host cannot admit a web URL, even when the URL's path fits it.
  EXPECT_FALSE(UrlMatchesPrefix("/rep/", "http://reports.example.com/rep/a.htm"));
  EXPECT_TRUE(ServerPathMatchesPrefix("/reports", "/Reports/x/a.htm?y=1"));
  EXPECT_FALSE(ServerPathMatchesPrefix("/reports", "/reports2/a.htm"));
  EXPECT_FALSE(ServerPathMatchesPrefix("/reports", "/reports/../etc/a.htm"));
}

// Builds a tree in which the refused files exist, apart from missing.htm, so a refusal is not just
// a failed lookup. As plain text /srv/rep is also the start of /srv/reports2, which tells a
// segment match from a string match.
class LocalPrefixTest : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    base_ = root_ + "/files";
    for (const char* dir : {"/srv/rep", "/srv/reports2", "/work", "/outside"}) fs::create_directories(base_ + dir);
    for (const char* file : {"/srv/rep/a.htm", "/srv/reports2/b.htm", "/work/rep1A2B.html", "/work/mine.htm",
                             "/outside/secret.htm"}) {
      std::ofstream(base_ + file) << "<html></html>";
    }
    // The link's own path lies in /srv/rep; only resolving it shows that the file is outside.
    fs::create_symlink(base_ + "/outside/secret.htm", base_ + "/srv/rep/link.htm");
  }
  // Fixes the work folder and leaves the own-upload argument at its default, so this helper
  // exempts no engine file.
  bool Allowed(const AllowedPrefixes& prefixes, const std::string& path, std::string* canonical = nullptr) {
    return IsRequestPathAllowed(prefixes, path, base_ + "/work", canonical);
  }
  std::string base_;
};

TEST_F(LocalPrefixTest, FolderPrefixesAdmitCanonicalPathsBelowThemOnly) {
  AllowedPrefixes prefixes;
  prefixes.entries = {"http://h/x/", "file:" + base_ + "/srv/rep"};
  std::string canonical;
  EXPECT_TRUE(Allowed(prefixes, "file:" + base_ + "/srv/rep/a.htm", &canonical));
  // Compared with fs::canonical because the temporary root may itself contain links, and the
  // joined path would then differ.
  EXPECT_EQ(canonical, fs::canonical(base_ + "/srv/rep/a.htm").string());
  EXPECT_FALSE(Allowed(prefixes, "file:" + base_ + "/srv/reports2/b.htm"));            // a sibling
  // Two steps up from /srv/rep is base_, so this names the existing /outside/secret.htm although
  // its text starts with the prefix.
  EXPECT_FALSE(Allowed(prefixes, "file:" + base_ + "/srv/rep/../../outside/secret.htm"));  // ".." out
  EXPECT_FALSE(Allowed(prefixes, "file:" + base_ + "/srv/rep/link.htm"));               // a link out
  EXPECT_FALSE(Allowed(prefixes, "file:" + base_ + "/srv/rep/missing.htm"));
  EXPECT_FALSE(Allowed(prefixes, "file:" + base_ + "/work/mine.htm"));  // the work folder needs a prefix now
  // Once prefixes are set, web URLs and server paths need a matching entry too; with an empty list
  // both are open.
  EXPECT_FALSE(Allowed(prefixes, "https://other/r.htm"));
  EXPECT_FALSE(Allowed(prefixes, "/reports/r.htm"));
}

TEST_F(LocalPrefixTest, WithoutPrefixesLocalFilesStayInTheWorkFolder) {
  const AllowedPrefixes none;
  EXPECT_TRUE(Allowed(none, "file:" + base_ + "/work/mine.htm"));
  EXPECT_FALSE(Allowed(none, "file:" + base_ + "/srv/rep/a.htm"));
  EXPECT_TRUE(Allowed(none, "http://any.example/r.htm"));
  EXPECT_TRUE(Allowed(none, "/reports/r.htm"));
  // A bare name is none of the three path kinds, so even an empty list does not admit it.
  EXPECT_FALSE(Allowed(none, "r.htm"));
  AllowedPrefixes unreadable;
  // The entries are empty here as well, so the flag has to win over the empty-list rule; otherwise
  // a failed read would open web URLs.
  unreadable.unreadable = true;
  EXPECT_FALSE(Allowed(unreadable, "http://any.example/r.htm"));
}

TEST_F(LocalPrefixTest, TheEngineFilesOfTheWorkFolderAreNeverNamedByARequest) {
  const std::string upload = base_ + "/work/rep0123456789abcdef0123456789abcdef-42.tmp.html";
  const std::string preview = base_ + "/work/rep0123456789abcdef0123456789abcdef.prv.htm";
  std::ofstream(upload) << "<html></html>";
  std::ofstream(preview) << "<html></html>";
  AllowedPrefixes covering;  // a prefix that names the work folder itself
  covering.entries = {"file:" + base_ + "/work"};
  // Tries both ways of admitting the work folder: the empty list and a prefix on the folder
  // itself. mine.htm passes under each, so the refusals depend on the engine's file names.
  for (const AllowedPrefixes& prefixes : {AllowedPrefixes(), covering}) {
    for (const std::string& file : {upload, preview, base_ + "/work/rep1A2B.html"}) {
      EXPECT_FALSE(Allowed(prefixes, "file:" + file)) << file;
      EXPECT_FALSE(Allowed(prefixes, "file:" + base_ + "/work/./" + file.substr(file.rfind('/') + 1))) << file;
    }
    EXPECT_TRUE(Allowed(prefixes, "file:" + base_ + "/work/mine.htm"));
    // The one engine file a request may name: its own upload, handed to it by the engine.
    std::string canonical;
    EXPECT_TRUE(IsRequestPathAllowed(prefixes, "file:" + upload, base_ + "/work", &canonical, upload));
    EXPECT_EQ(canonical, fs::canonical(upload).string());
    // The exemption covers the one path passed in, not the other engine files beside it.
    EXPECT_FALSE(IsRequestPathAllowed(prefixes, "file:" + preview, base_ + "/work", nullptr, upload));
  }
  // A link elsewhere that points at an engine file is refused by what it leads to.
  fs::create_symlink(upload, base_ + "/srv/rep/upload.htm");
  AllowedPrefixes srv;
  srv.entries = {"file:" + base_ + "/srv/rep"};
  EXPECT_FALSE(Allowed(srv, "file:" + base_ + "/srv/rep/upload.htm"));
}

TEST_F(LocalPrefixTest, StoredPrefixesAreTrimmedLines) {
  EXPECT_TRUE(ReadAllowedPrefixes().none());
  // Five lines become four entries: blanks and line ends are cut from the first, the empty second
  // line is skipped, and reading goes on to /fifth/.
  PutString("filepathprefix", "  file:/srv/rep \r\n\r\nhttp://h/r/\r\n/web/\r\n/fifth/\r\n");
  const AllowedPrefixes prefixes = ReadAllowedPrefixes();
  EXPECT_EQ(prefixes.entries, (std::vector<std::string>{"file:/srv/rep", "http://h/r/", "/web/", "/fifth/"}));
  // An unreadable value must not look like an absent one: absent leaves web URLs open, unreadable
  // refuses them.
  PutDword("filepathprefix", 1);  // not a string: nothing is admitted
  EXPECT_TRUE(ReadAllowedPrefixes().unreadable);
}

// An IPv4 or IPv6 address with its port.
sockaddr_storage Address(const char* text, int port) {
  // Both pointers view this one zeroed buffer, which is large enough for either family. Text that
  // parses as neither leaves the family 0, so pass valid literals only.
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return address;
}

TEST(ConnectRuleTest, InternalAddressesNeedAPrefixNamingHostAndPort) {
  for (const char* internal : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                               "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1"}) {
    const sockaddr_storage address = Address(internal, 80);
    EXPECT_TRUE(platform::IsInternalAddress(reinterpret_cast<const sockaddr*>(&address))) << internal;
  }
  for (const char* external : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "100.128.0.1"}) {
    const sockaddr_storage address = Address(external, 80);
    EXPECT_FALSE(platform::IsInternalAddress(reinterpret_cast<const sockaddr*>(&address))) << external;
  }
  // An IPv4 address can arrive inside an IPv6 one, and loopback must be recognised in that form
  // too.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  EXPECT_TRUE(platform::IsInternalAddress(reinterpret_cast<const sockaddr*>(&mapped)));
  inet_pton(AF_INET6, "fe80::1", &mapped.sin6_addr);
  EXPECT_TRUE(platform::IsInternalAddress(reinterpret_cast<const sockaddr*>(&mapped)));

  AllowedPrefixes prefixes;
  prefixes.entries = {"http://intranet.example:8080/reports/"};
  const platform::ConnectCheck check = MakeRequestConnectCheck(prefixes);
  const sockaddr_storage named = Address("10.0.0.5", 8080);
  const sockaddr_storage otherPort = Address("10.0.0.5", 22);
  const sockaddr_storage external = Address("93.184.216.34", 80);
  EXPECT_TRUE(check("intranet.example", reinterpret_cast<const sockaddr*>(&named)));
  EXPECT_TRUE(check("INTRANET.example", reinterpret_cast<const sockaddr*>(&named)));
  EXPECT_FALSE(check("intranet.example", reinterpret_cast<const sockaddr*>(&otherPort)));
  EXPECT_FALSE(check("other.example", reinterpret_cast<const sockaddr*>(&named)));
  // No prefix names this host, yet it passes: the connect check restricts internal addresses, and
  // admitting the URL itself is the part of IsRequestPathAllowed.
  EXPECT_TRUE(check("anything.example", reinterpret_cast<const sockaddr*>(&external)));

  std::string reason;
  EXPECT_FALSE(CheckUrlAddresses(AllowedPrefixes(), "http://127.0.0.1:9/r.htm", &reason));
  EXPECT_NE(reason.find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(CheckUrlAddresses(AllowedPrefixes(), "http://93.184.216.34/r.htm", &reason));
}

TEST(ConnectRuleTest, EveryAddressOfThisMachineCountsAsLoopback) {
  // The machine's own interfaces, whatever their addresses: a service listening on all of them is
  // reached through each.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list an interface without an address, or with one of another family.
    if (entry->ifa_addr == nullptr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    EXPECT_TRUE(platform::IsInternalAddress(entry->ifa_addr)) << entry->ifa_name << " " << platform::AddressText(entry->ifa_addr);
  }
  freeifaddrs(list);

  // A machine whose addresses are public ones, as the system would list them.
  const sockaddr_storage own = Address("198.51.100.7", 8080);
  const sockaddr_storage ownMapped = Address("::ffff:198.51.100.7", 8080);
  const sockaddr_storage own6 = Address("2001:db8::7", 8080);
  const sockaddr_storage neighbour6 = Address("2001:db8::8", 8080);
  const auto internal = [](const auto& address) {
    return platform::IsInternalAddress(reinterpret_cast<const sockaddr*>(&address));
  };
  // The starting point: this address is external by itself, so the true results below come from
  // the list set next.
  EXPECT_FALSE(internal(own));
  platform::SetMachineAddressesForTesting({"198.51.100.7", "2001:db8::7"});
  EXPECT_TRUE(internal(own));
  EXPECT_TRUE(internal(ownMapped));
  EXPECT_TRUE(internal(own6));
  // Own addresses are compared whole, so the next address in the same network stays external.
  EXPECT_FALSE(internal(neighbour6));
  // As loopback, an own address is reached only where a prefix names it with its port.
  EXPECT_FALSE(MakeRequestConnectCheck(AllowedPrefixes())("198.51.100.7", reinterpret_cast<const sockaddr*>(&own)));
  AllowedPrefixes named;
  named.entries = {"http://198.51.100.7:8080/reports/"};
  EXPECT_TRUE(MakeRequestConnectCheck(named)("198.51.100.7", reinterpret_cast<const sockaddr*>(&own)));
  std::string reason;
  EXPECT_FALSE(CheckUrlAddresses(AllowedPrefixes(), "http://198.51.100.7:8080/r.htm", &reason));
  EXPECT_EQ(reason, "The report server 198.51.100.7 (198.51.100.7) is refused: it is a loopback, private or "
                    "link-local address, or an address of this machine, that no allowed path prefix names");
  // The list outlives this test, so it is emptied for later tests in the process. The checks above
  // are EXPECTs, which do not return early and skip this.
  platform::SetMachineAddressesForTesting({});
  EXPECT_FALSE(internal(own));
}

}  // namespace
