// Report-server forms forwarded through the converter: a local HTTP server plays the report server and
// records what it receives (request line, body, cookies); the converter converts what it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/report_download.h"
#include "common/system_utils.h"
#include "common/tests/local_http_server.h"
#include "console/tests/program_runner.h"
#include "net/http_client.h"
#include "platform/tests/wait_until.h"
#include "webapp/report_fetch.h"
#include "webapp/page_text.h"
#include "webapp/tests/engine_runner.h"

namespace {

namespace fs = std::filesystem;
using webapp_test::EngineResponse;
using webapp_test::GetRequest;
using webapp_test::PostRequest;
using webapp_test::RunEngine;

// Everything after the first blank line, where the 4 skips the "\r\n\r\n" itself. A request
// without that blank line gives "", just as one with an empty body does.
std::string BodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

// A field goes together with one '&', so the neighbours stay joined by exactly one:
// "p_job=7&job=getexcel&a=1" becomes "p_job=7&a=1". The name must match whole. "job" is also the
// tail of "p_job" and "printjob" and the start of "jobs", and a plain text search would cut into
// those.
TEST(RemoveFormFieldTest, OnlyTheFieldOfThatName) {
  const struct {
    const char* data;
    const char* name;
    const char* result;
  } cases[] = {
      {"job=getexcel&p_job=7&a=1", "job", "p_job=7&a=1"},
      {"p_job=7&job=getexcel&a=1", "job", "p_job=7&a=1"},
      {"p_job=7&printjob=2", "job", "p_job=7&printjob=2"},
      {"a=1&originaction=http%3A%2F%2Fh%2Fr", "originaction", "a=1"},  // the last field
      {"originaction=x", "originaction", ""},
      {"job=1&job=2", "job", "job=2"},  // the first one only
      {"jobs=1", "job", "jobs=1"},
      {"", "job", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveFormField(c.data, c.name), c.result) << c.data;
}

class ReportFetchTest : public webapp_test::WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    // A proxy named in the environment could take the requests meant for the servers on 127.0.0.1.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    const char* source = std::getenv("TABULON_SOURCE_DIR");
    report_ = console_test::ReadFile(std::string(source != nullptr ? source : "../..") + "/examples/sales_by_region.htm");
    // A fatal failure in SetUp keeps the test body from running, so a wrong source folder shows up
    // here and not as a failed conversion later.
    ASSERT_FALSE(report_.empty());
    // With hide-path on, a GET can be answered by a redirect to a hidden path instead of the
    // workbook these tests expect.
    PutDword("hidepath", 0);
    SetDownloadCaFileForTesting("");
  }
  void TearDown() override {
    // The CA file is set through a free function and not kept in the fixture, so it is cleared
    // before and after each test. Otherwise the certificate of the HTTPS test could still be in
    // force in the next one.
    SetDownloadCaFileForTesting("");
    WorkFolderTest::TearDown();
  }
  // The setting is one string with a prefix on each CRLF-ended line. A test that needs two
  // prefixes writes the value itself, as ReportServerFailures does.
  void Allow(const std::string& prefix) { PutString("filepathprefix", prefix + "\r\n"); }
  // Counts the entries directly in the work folder, adding 0 for log.txt and 1 for anything else.
  // Zero after a run means that neither the fetched page nor the workbook stayed behind.
  size_t FilesInWorkDir() const {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(work_)) count += entry.path().filename() != "log.txt";
    return count;
  }
  // The workbook that a delimited conversion answers starts with the report's first cell.
  static void ExpectWorkbook(const EngineResponse& response) {
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    // The same idiom checks the request lines below.
    EXPECT_EQ(response.head.rfind("Content-type:application/vnd.ms-excel", 0), 0u) << response.whole.substr(0, 600);
    EXPECT_NE(response.body.find("Ormand Supplies Ltd."), std::string::npos);
  }

  // The handlers of the local servers answer with this text while a test runs, so a test must not
  // change it once its server is up.
  std::string report_;
};

TEST_F(ReportFetchTest, AGetFormIsForwardedWithItsFieldsAndCookies) {
  LocalHttpServer server([&](const std::string&) { return HttpResponse("200 OK", "text/html", report_); });
  Allow(server.Url("/reports/"));
  // A bare '?' at the end of the target must not show in the forwarded request: both targets have
  // to give the same request line.
  for (const std::string& target : {server.Url("/reports/run"), server.Url("/reports/run?")}) {
    // Only originaction and job are taken out on the way. The rest keeps its order and encoding,
    // so the server must see "p_job=7&name=a+b&fileformat=delimited", with the '+' not encoded
    // again.
    const std::string query = "originaction=" + UrlEncode(target) + "&p_job=7&job=getexcel&name=a+b&fileformat=delimited";
    // The Host names port 8080 while the report server listens on a port of its own, and sid is
    // still forwarded: the cookie rule compares hosts without their ports. The two cookies whose
    // names begin with "tabulon" must stay behind.
    const EngineResponse response = RunEngine(GetRequest(
        query, {{"HTTP_COOKIE", "sid=s1; tabulontoauth=secret; tabulontocookie=A:1"}, {"HTTP_HOST", "127.0.0.1:8080"}}));
    ExpectWorkbook(response);
  }
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests) {
    EXPECT_EQ(request.rfind("GET /reports/run?p_job=7&name=a+b&fileformat=delimited HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_EQ(HeaderValue(request, "Cookie"), "sid=s1");
  }
  EXPECT_EQ(FilesInWorkDir(), 0u);
}

TEST_F(ReportFetchTest, APostFormIsPostedAsTheBrowserWould) {
  LocalHttpServer server([&](const std::string&) { return HttpResponse("200 OK", "text/html", report_); });
  Allow(server.Url("/reports/"));
  // A target without a scheme is an http URL.
  const std::string target = "127.0.0.1:" + std::to_string(server.port()) + "/reports/run";
  // Here originaction stands between other fields, so taking it and job out has to close two gaps
  // in the body.
  const std::string body = "p_job=7&originaction=" + UrlEncode(target) + "&job=getexcel&name=a+b&fileformat=delimited";
  const EngineResponse response =
      RunEngine(PostRequest(body, {{"HTTP_COOKIE", "sid=s1; tabulontoauth=secret"}, {"HTTP_HOST", "127.0.0.1"}}), body);
  ExpectWorkbook(response);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_EQ(request.rfind("POST /reports/run HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(HeaderValue(request, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(HeaderValue(request, "User-Agent"), "Tabulon Agent");
  EXPECT_EQ(HeaderValue(request, "Cookie"), "sid=s1");
  EXPECT_EQ(BodyOf(request), "p_job=7&name=a+b&fileformat=delimited");
  EXPECT_EQ(FilesInWorkDir(), 0u);

  // Cookies of the converter's host never go to another host.
  const EngineResponse other =
      RunEngine(PostRequest(body, {{"HTTP_COOKIE", "sid=s1"}, {"HTTP_HOST", "converter.example"}}), body);
  ExpectWorkbook(other);
  // The second run is the second recorded request. at() throws if that request never arrived,
  // where an index would read past the end.
  EXPECT_EQ(HeaderValue(server.requests().at(1), "Cookie"), "<none>");
}

TEST_F(ReportFetchTest, ReportServerFailures) {
  LocalHttpServer failing([](const std::string& request) {
    // The 303 leads to /reports/done, which falls through to the 500 below. The error page must
    // still name /moved, the target that the form gave.
    if (request.rfind("POST /moved", 0) == 0) return HttpResponse("303 See Other", "", "", "Location: /reports/done\r\n");
    return HttpResponse("500 Internal Server Error", "text/html", "<p>broken</p>");
  });
  const int closed = ClosedPort();
  // The closed port is admitted as well. Without its prefix the third case would end at the allow
  // list and never try to connect.
  PutString("filepathprefix", failing.Url("/") + "\r\nhttp://127.0.0.1:" + std::to_string(closed) + "/\r\n");
  const std::string fields = "&job=getexcel&fileformat=delimited";
  struct Case {
    std::string target;
    std::string text;
  } cases[] = {
      {failing.Url("/reports/run?x=1"),
       "Fail to get valid output from report server (/reports/run?x=1). Error Message: HTTP Status Code: 500"},
      // A POST redirected with 303 is followed by a GET.
      {failing.Url("/moved"), "Fail to get valid output from report server (/moved). Error Message: HTTP Status Code: 500"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/reports/run",
       "Fail to connect to report server. Please make sure target server (127.0.0.1:" + std::to_string(closed) +
           ") is running. Error message:"},
  };
  for (const Case& c : cases) {
    const std::string body = "originaction=" + UrlEncode(c.target) + fields;
    const EngineResponse response = RunEngine(PostRequest(body), body);
    // An error status from the report server and a connection that fails are both answered with
    // 502; only the message tells them apart.
    EXPECT_EQ(response.head, "Status: 502 Bad Gateway\n" + NoScriptPolicyLine() + "Content-Type: text/html");
    EXPECT_NE(response.body.find(c.text), std::string::npos) << response.body;
  }
  const std::vector<std::string> requests = failing.requests();
  // One request for /reports/run, two for /moved (the POST and the GET that follows its redirect)
  // and none for the closed port. The followed GET is therefore the last, at index 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].rfind("GET /reports/done HTTP/1.1\r\n", 0), 0u) << requests[2];
  EXPECT_EQ(FilesInWorkDir(), 0u);
  // No '/' after the host.
  char buffer[512];
  // Called directly, the fetch reports a failure by returning false and leaving the reason in the
  // caller's buffer.
  EXPECT_FALSE(FetchFromReportServer(buffer, sizeof buffer, "http://127.0.0.1:1", "a=1", "text/plain", nullptr, nullptr));
  EXPECT_STREQ(buffer, "Invalid Redirect URL :http://127.0.0.1:1");
}

TEST_F(ReportFetchTest, AnHttpsFormIsPostedOverHttps) {
  std::string cert;
  std::string key;
  // The server takes the certificate and key when it is constructed, so they have to be made
  // first.
  ASSERT_TRUE(MakeTestCertificate(root_, cert, key));
  LocalHttpServer server([&](const std::string&) { return HttpResponse("200 OK", "text/html", report_); }, cert, key);
  // The test certificate has no public authority behind it, so the client is given that same
  // certificate as its CA file to verify the server against.
  SetDownloadCaFileForTesting(cert);
  Allow(server.Url("/"));
  const std::string body = "originaction=" + UrlEncode(server.Url("/reports/run")) + "&job=getexcel&fileformat=delimited";
  ExpectWorkbook(RunEngine(PostRequest(body), body));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].rfind("POST /reports/run HTTP/1.1", 0), 0u);
}

TEST_F(ReportFetchTest, TargetsTheAllowListRefusesAreNeverFetched) {
  LocalHttpServer server([&](const std::string&) { return HttpResponse("200 OK", "text/html", report_); });
  const std::string body = "originaction=" + UrlEncode(server.Url("/reports/run")) + "&job=getexcel";
  // No prefix stored: any public URL may be named, but this machine's addresses are refused.
  EngineResponse response = RunEngine(PostRequest(body), body);
  EXPECT_NE(response.body.find("loopback"), std::string::npos) << response.body;
  // Prefixes stored: a target outside them is refused, whatever its address.
  Allow("http://127.0.0.1:" + std::to_string(server.port()) + "/other/");
  response = RunEngine(PostRequest(body), body);
  EXPECT_NE(response.body.find("(ErrorCode 2024)"), std::string::npos) << response.body;
  const std::string get = "originaction=" + UrlEncode("http://127.0.0.2:" + std::to_string(server.port()) + "/reports/run");
  response = RunEngine(GetRequest(get));
  EXPECT_NE(response.body.find("(ErrorCode 2024)"), std::string::npos) << response.body;
  EXPECT_TRUE(server.requests().empty());
}

// A form target that the prefixes admit cannot send the fetch elsewhere: each redirect is refused
// with the error page its address would get as the target itself, before it is requested.
TEST_F(ReportFetchTest, ARedirectOutsideThePrefixesIsRefusedAtTheHop) {
  // The empty strings stand where a certificate and key would go, so this is a plain HTTP server,
  // listening on a second loopback address to act as another host.
  LocalHttpServer other([&](const std::string&) { return HttpResponse("200 OK", "text/html", report_); }, "", "",
                        "127.0.0.2");
  std::string privateUrl;
  LocalHttpServer server([&](const std::string& request) {
    const auto moved = [](const std::string& status, const std::string& to) {
      return HttpResponse(status, "", "", "Location: " + to + "\r\n");
    };
    // The two hops leave the prefix in different ways: a relative Location that stays on the host
    // but leaves /reports/, and an absolute one to another host. Their statuses differ too, since
    // a 307 keeps the method of a POST.
    if (request.find(" /reports/to-private") != std::string::npos) return moved("307 Temporary Redirect", "/private/run");
    if (request.find(" /reports/to-other") != std::string::npos) return moved("302 Found", other.Url("/reports/run"));
    return HttpResponse("200 OK", "text/html", report_);
  });
  Allow(server.Url("/reports/"));
  const EngineResponse refusedTarget = RunEngine(GetRequest("originaction=" + UrlEncode(server.Url("/private/run"))));
  ASSERT_NE(refusedTarget.body.find("(ErrorCode 2024)"), std::string::npos) << refusedTarget.body;
  // The page for a refused first target is the yardstick for both hops. Only the part before
  // "<hr>" is compared; if the mark were missing, find would give npos and substr would take the
  // whole body.
  const std::string page = refusedTarget.body.substr(0, refusedTarget.body.find("<hr>"));
  for (const char* hop : {"/reports/to-private", "/reports/to-other"}) {
    const std::string fields = "originaction=" + UrlEncode(server.Url(hop)) + "&job=getexcel&fileformat=delimited";
    const EngineResponse posted = RunEngine(PostRequest(fields), fields);
    const EngineResponse got = RunEngine(GetRequest(fields));
    EXPECT_EQ(posted.body.substr(0, posted.body.find("<hr>")), page) << hop << "\n" << posted.body;
    EXPECT_EQ(got.body.substr(0, got.body.find("<hr>")), page) << hop << "\n" << got.body;
  }
  // The server does see the hops themselves, so the check is that no request went on to /private/,
  // not that there were none.
  for (const std::string& request : server.requests()) EXPECT_EQ(request.find("/private/"), std::string::npos);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(FilesInWorkDir(), 0u);
}

TEST_F(ReportFetchTest, AStoppedTaskStopsTheFetch) {
  // Declared before the server, so that it outlives the handler that waits on it.
  std::atomic<bool> release{false};
  LocalHttpServer slow([&](const std::string&) {
    // A report server that never answers while the test runs.
    test_support::WaitUntil([&] { return release.load(); });
    return HttpResponse("200 OK", "text/html", report_);
  });
  std::atomic<int32_t> cancel{0};
  std::chrono::steady_clock::time_point cancelled;
  std::thread stopper([&] {
    // The task is stopped while the fetch waits for the answer.
    test_support::WaitUntil([&] { return !slow.requests().empty(); });
    // Taken before the flag is set, so the measured time covers the whole reaction to the stop and
    // cannot come out negative.
    cancelled = std::chrono::steady_clock::now();
    cancel = 1;
  });
  char buffer[512];
  bool fetched;
  {
    // The inner block ends the scope as soon as the fetch returns, so the pointer to the local
    // flag is not kept in force for the rest of the test.
    platform::ScopedHttpCancel stop(&cancel);
    fetched = FetchFromReportServer(buffer, sizeof buffer, slow.Url("/reports/run").c_str(), "a=1",
                                    "application/x-www-form-urlencoded", nullptr, nullptr);
  }
  const auto ended = std::chrono::steady_clock::now();
  // The stopper thread writes the time in `cancelled`; joining it first makes the read below free
  // of a race.
  stopper.join();
  // Lets the waiting handler return, so that the server need not wait for it when it is destroyed
  // at the end of the test. It comes after the fetch has ended, or the fetch could finish with an
  // answer instead of by the stop.
  release = true;
  EXPECT_FALSE(fetched);
  EXPECT_STREQ(buffer, "The task has been stopped.");
  EXPECT_LT(ended - cancelled, std::chrono::seconds(30));  // soon after the stop, not at any time limit
  EXPECT_EQ(FilesInWorkDir(), 0u);
}

}  // namespace
