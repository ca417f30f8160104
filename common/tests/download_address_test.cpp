// The address rule of a request's downloads: the check installed on the thread judges the address
// actually connected, on every route and at every redirect hop.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file_path_prefix.h"
#include "common/report_download.h"
#include "common/tests/local_http_server.h"
#include "common/tests/temp_settings_fixture.h"
#include "net/connect_policy.h"

namespace {

class DownloadAddressTest : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    std::filesystem::create_directories(root_ + "/work");
    PutString("basedir", root_ + "/work/");
  }
  // GetHttpFile under the rule of `prefixes`; the text it left in the buffer.
  bool Fetch(const AllowedPrefixes& prefixes, const std::string& url, unsigned char useLib, std::string* text) {
    platform::ScopedConnectCheck check(MakeRequestConnectCheck(prefixes));
    char buffer[512] = {};
    const bool ok = GetHttpFile(buffer, sizeof buffer, url.c_str(), nullptr, useLib);
    *text = buffer;
    return ok;
  }
};

TEST_F(DownloadAddressTest, LoopbackIsRefusedOnBothRoutesUnlessAPrefixNamesIt) {
  LocalHttpServer server([](const std::string&) { return HttpResponse("200 OK", "text/html", "<html>r</html>"); });
  std::string text;
  EXPECT_FALSE(Fetch(AllowedPrefixes(), server.Url("/r.htm"), 1, &text));
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_FALSE(Fetch(AllowedPrefixes(), server.Url("/r.htm"), 0, &text));  // the plain-socket route
  EXPECT_TRUE(server.requests().empty());

  AllowedPrefixes named;
  named.entries = {server.Url("/")};
  EXPECT_TRUE(Fetch(named, server.Url("/r.htm"), 1, &text)) << text;
  EXPECT_TRUE(Fetch(named, server.Url("/r.htm"), 0, &text)) << text;
  EXPECT_EQ(server.requests().size(), 2u);

  // Without a check installed (the console converter), the address is not judged.
  char buffer[512] = {};
  EXPECT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/r.htm").c_str(), nullptr, 1)) << buffer;
}

TEST_F(DownloadAddressTest, ARedirectToAnAddressNoPrefixNamesIsRefusedAtThatHop) {
  LocalHttpServer inner([](const std::string&) { return HttpResponse("200 OK", "text/html", "<html>secret</html>"); });
  const std::string target = inner.Url("/secret.htm");
  LocalHttpServer outer([&](const std::string&) {
    return HttpResponse("302 Found", "text/html", "", "Location: " + target + "\r\n");
  });
  AllowedPrefixes prefixes;
  prefixes.entries = {outer.Url("/")};
  std::string text;
  EXPECT_FALSE(Fetch(prefixes, outer.Url("/r.htm"), 1, &text));
  // The refusal the target would get as a first address, word for word.
  std::string first;
  EXPECT_FALSE(CheckUrlAddresses(prefixes, target, &first));
  EXPECT_EQ(text, first);
  EXPECT_EQ(outer.requests().size(), 1u);
  EXPECT_TRUE(inner.requests().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/work"), {}), 0);
}

// Every URL a download requests passes the thread's URL check: a server the first URL admits cannot
// send the download to a path or host the check refuses, on any route.
TEST_F(DownloadAddressTest, EveryHopOfARedirectPassesTheUrlCheck) {
  std::string cert, key;
  ASSERT_TRUE(MakeTestCertificate(root_, cert, key, "hops", "IP:127.0.0.1,IP:127.0.0.2"));
  SetDownloadCaFileForTesting(cert);
  // The other host, on another loopback address, plain and secure.
  const auto secret = [](const std::string&) { return HttpResponse("200 OK", "text/html", "<html>secret</html>"); };
  LocalHttpServer other(secret, "", "", "127.0.0.2");
  LocalHttpServer otherSecure(secret, cert, key, "127.0.0.2");
  std::string base, secureBase;
  const auto admitted = [&](const std::string& request) {
    const auto location = [&](const std::string& url) {
      return HttpResponse("302 Found", "text/html", "", "Location: " + url + "\r\n");
    };
    if (request.rfind("GET /reports/to-private ", 0) == 0) return location("/private/secret.htm");
    if (request.rfind("GET /reports/to-other ", 0) == 0) return location(other.Url("/reports/secret.htm"));
    if (request.rfind("GET /reports/to-other-secure ", 0) == 0) return location(otherSecure.Url("/reports/secret.htm"));
    if (request.rfind("GET /reports/to-public ", 0) == 0) return location("/reports/r.htm");
    return HttpResponse("200 OK", "text/html", "<html>report</html>");
  };
  LocalHttpServer server(admitted);
  LocalHttpServer secure(admitted, cert, key);
  base = server.Url("");
  secureBase = secure.Url("");
  AllowedPrefixes prefixes;
  prefixes.entries = {server.Url("/reports/"), secure.Url("/reports/"), other.Url("/public/"),
                      otherSecure.Url("/public/")};
  const auto fetch = [&](const std::string& url, unsigned char useLib, std::string* text) {
    platform::ScopedConnectCheck addresses(MakeRequestConnectCheck(prefixes));
    platform::ScopedUrlCheck urls([&](const std::string& next, std::string* reason) {
      if (IsRequestPathAllowed(prefixes, next, "")) return true;
      *reason = "not admitted: " + next;
      return false;
    });
    char buffer[512] = {};
    const bool ok = GetHttpFile(buffer, sizeof buffer, url.c_str(), nullptr, useLib);
    *text = buffer;
    return ok;
  };
  std::string text;
  EXPECT_TRUE(fetch(base + "/reports/to-public", 1, &text)) << text;
  std::filesystem::remove(text);
  const struct {
    std::string url;
    std::string refused;
  } cases[] = {
      {base + "/reports/to-private", base + "/private/secret.htm"},
      {base + "/reports/to-other", other.Url("/reports/secret.htm")},
      {secureBase + "/reports/to-private", secureBase + "/private/secret.htm"},
      {secureBase + "/reports/to-other-secure", otherSecure.Url("/reports/secret.htm")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(fetch(c.url, 1, &text)) << c.url;
    EXPECT_EQ(text, "not admitted: " + c.refused);
  }
  // The plain-socket route follows no redirect; its one URL is checked the same way.
  EXPECT_FALSE(fetch(base + "/private/secret.htm", 0, &text));
  EXPECT_EQ(text, "not admitted: " + base + "/private/secret.htm");
  for (const std::string& request : server.requests()) EXPECT_EQ(request.find("/private/"), std::string::npos);
  for (const std::string& request : secure.requests()) EXPECT_EQ(request.find("/private/"), std::string::npos);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(otherSecure.requests().empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/work"), {}), 0);
  SetDownloadCaFileForTesting("");
}

}  // namespace
