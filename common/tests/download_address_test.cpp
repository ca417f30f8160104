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
  EXPECT_NE(text.find("refused"), std::string::npos) << text;
  EXPECT_EQ(outer.requests().size(), 1u);
  EXPECT_TRUE(inner.requests().empty());
}

}  // namespace
