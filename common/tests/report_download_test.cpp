/*
 * Downloads from small servers inside the test process and checks the result buffer, the requests
 * the server recorded and the files left in the work folder. On success the buffer holds the path
 * of the saved file, on failure the error text. The useLib argument picks the route for http
 * addresses, 1 for the session route and 0 for the plain socket, while https takes the secure
 * route with either value. Recorded requests and saved files add up within a test, so the order of
 * the downloads matters to the checks.
 */
#include "common/report_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/tests/local_http_server.h"
#include "common/tests/temp_settings_fixture.h"
#include "platform/tests/test_files.h"
#include "platform/tests/wait_until.h"

namespace {

using test_support::ReadFile;

// Gives each test its own work folder and points basedir at it, so a count of the folder's entries
// shows what the downloads left behind.
class ReportDownloadTest : public TempSettingsTest {
 protected:
  // The base class must run first: it supplies root_ and the settings store that PutString writes
  // to. The proxy variables are removed because they could draw requests away from the local
  // servers.
  void SetUp() override {
    TempSettingsTest::SetUp();
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    workDir_ = root_ + "/work/";
    std::filesystem::create_directories(workDir_);
    PutString("basedir", workDir_);
    SetDownloadCaFileForTesting("");
  }
  void TearDown() override {
    SetDownloadCaFileForTesting("");
    TempSettingsTest::TearDown();
  }
  // The empty braces make a default directory_iterator, which is the end position. Placeholders
  // and half-written files count as well as finished downloads.
  size_t FilesInWorkDir() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(workDir_), {}));
  }
  // Makes a self-signed certificate for 127.0.0.1 with the openssl command.
  void MakeCertificate() { ASSERT_TRUE(MakeTestCertificate(root_, cert_, key_, "127.0.0.1", "IP:127.0.0.1")); }
  std::string workDir_;
  std::string cert_;
  std::string key_;
};

// The ending comes from the content type: ".htm" for HTML, ".html" when the type is absent or,
// like the 86 characters of the last row, too long, and a lone dot for image/png, which gets no
// extension.
TEST_F(ReportDownloadTest, SessionRouteSendsAgentNoCacheAndNamesTheFileByContentType) {
  const struct {
    std::string contentType;  // empty: no Content-Type header
    std::string suffix;
  } cases[] = {
      {"text/html; charset=utf-8", ".htm"},
      {"", ".html"},
      {"image/png", "."},
      {"text/plain", ".txt"},
      {"text/html; charset=utf-8; " + std::string(60, 'x'), ".html"},  // does not fit 64 bytes
  };
  for (const auto& c : cases) {
    LocalHttpServer server([&](const std::string&) { return HttpResponse("200 OK", c.contentType, "<p>body</p>"); });
    char buffer[512];
    ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/r/report.htm").c_str(), nullptr, 1)) << buffer;
    const std::string path = buffer;
    // Searching backwards from position 0 can match only at the front, so a result of 0 means that
    // the text starts this way. The same idiom is used further down.
    EXPECT_EQ(path.rfind(workDir_ + "rep", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - c.suffix.size()), c.suffix) << c.contentType;
    if (c.suffix == ".") {
      EXPECT_NE(path[path.size() - 2], '.');
    }
    EXPECT_EQ(ReadFile(path), "<p>body</p>");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string request = server.requests().at(0);
    EXPECT_EQ(request.rfind("GET /r/report.htm HTTP/1.1\r\n", 0), 0u) << request;
    // In glibc program_invocation_short_name is the running program's name without its folder, so
    // the expected agent follows the name of the test binary.
    EXPECT_EQ(HeaderValue(request, "User-Agent"), program_invocation_short_name);
    EXPECT_EQ(HeaderValue(request, "Cache-Control"), "no-cache");
    EXPECT_EQ(HeaderValue(request, "Pragma"), "no-cache");
  }
}

TEST_F(ReportDownloadTest, StatusFailuresAndConnectionFailures) {
  LocalHttpServer server([](const std::string&) { return HttpResponse("404 Not Found", "text/html", "gone"); });
  char buffer[512];
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, server.Url("/x").c_str(), nullptr, 1));
  // The seconds are whole clock seconds: a quick answer may still straddle one tick.
  const std::regex statusText("HTTP Status Codes: 404; It took [01] seconds");
  EXPECT_TRUE(std::regex_match(buffer, statusText)) << buffer;
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, server.Url("/x", "HTTP").c_str(), nullptr, 1));
  EXPECT_TRUE(std::regex_match(buffer, statusText)) << buffer;
  EXPECT_EQ(server.requests().size(), 2u) << "a scheme in capitals takes the same route";
  EXPECT_EQ(FilesInWorkDir(), 0u) << "no file is made for a failed status";

  // Nothing listens on this port, so the connection is refused before a status can arrive, and the
  // buffer gets an exception text instead of a status text.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/report.htm";
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, closed.c_str(), nullptr, 1));
  std::string text = buffer;
  EXPECT_TRUE(std::regex_search(text, std::regex("^Runtime exception\\([01] sec\\)\\[GFFI1\\]:"))) << text;
  EXPECT_NE(text.find(closed), std::string::npos) << text;
  // 82 is the length of the tip with its leading space.
  EXPECT_EQ(text.substr(text.size() - 82),
            " Tips: please append &useie=no to the URL or append -useie:no to the command line.");
  // No room for the tip in a small buffer: the URL is cut, the tip left out.
  char small[100];
  EXPECT_FALSE(GetHttpFile(small, sizeof small, closed.c_str(), nullptr, 1));
  text = small;
  EXPECT_EQ(text.rfind("Runtime exception(", 0), 0u);
  EXPECT_EQ(text.find("Tips"), std::string::npos);
  // 99 characters and the terminator fill the 100 bytes.
  EXPECT_EQ(text.size(), 99u);

  // The plain-socket route to the closed port.
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, closed.c_str(), nullptr, 0));
  // 111 is ECONNREFUSED on Linux.
  EXPECT_STREQ(buffer, "Failed to connect to server :- 127.0.0.1. Error code:111");
}

// The plain route sends no HTTP version and no headers, so the cookie is left out although the
// host matches. What the server answers is saved byte for byte, here a body without a head.
TEST_F(ReportDownloadTest, PlainSocketRouteSendsTheBareRequestLine) {
  LocalHttpServer server([](const std::string&) { return std::string("<html>raw answer</html>"); });
  char buffer[512];
  const std::string url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/rep/x.htm?a=1&b=2";
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, url.c_str(), "a=1", 0, "127.0.0.1")) << buffer;
  EXPECT_EQ(server.requests().at(0), "GET /rep/x.htm?a=1&b=2\r\n\r\n");
  const std::string path = buffer;
  EXPECT_EQ(path.substr(path.size() - 4), ".htm");
  EXPECT_EQ(ReadFile(path), "<html>raw answer</html>");
  // Nothing after the host: the root is asked for.
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, ("http://127.0.0.1:" + std::to_string(server.port())).c_str(),
                          nullptr, 0));
  EXPECT_EQ(server.requests().at(1), "GET /\r\n\r\n");
}

// The port defaults to 80 and an absent path stays empty; the plain route then asks for "/" in its
// place. A port above 65535, a port with a letter in it and a host of 300 characters are refused.
TEST_F(ReportDownloadTest, SplitHttpUrl) {
  std::string host, path;
  int port = 0;
  ASSERT_TRUE(SplitHttpUrl("HtTp://rep.example:8080/a/b?c", host, port, path));
  EXPECT_EQ(host, "rep.example");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(path, "/a/b?c");
  ASSERT_TRUE(SplitHttpUrl("http://h", host, port, path));
  EXPECT_EQ(host, "h");
  EXPECT_EQ(port, 80);
  EXPECT_EQ(path, "");
  EXPECT_FALSE(SplitHttpUrl("http://h:99999/", host, port, path));
  EXPECT_FALSE(SplitHttpUrl("http://h:8x/", host, port, path));
  EXPECT_FALSE(SplitHttpUrl(("http://" + std::string(300, 'h') + "/").c_str(), host, port, path));
}

// Cookies go out only if the URL's host equals the given host, and ports do not count: 81 and 8080
// still match. From the sample the two tabulonto cookies are dropped, in spite of their different
// capitals, and so is "c", which has no equals sign.
TEST_F(ReportDownloadTest, CookiesGoOnlyToTheRequestsOwnHostWithoutTheSystemsCookies) {
  const char* cookie = "a=1; tabulontoauth=x; TabulonToCookie=y; b=2; c";
  const ForwardedCookies forwarded = ForwardCookies("http://127.0.0.1:81/r/x.htm", cookie, "127.0.0.1:8080");
  EXPECT_EQ(forwarded.header, "a=1; b=2");
  EXPECT_EQ(forwarded.cookieUrl, "http://127.0.0.1:81/r/");
  EXPECT_EQ(ForwardCookies("http://127.0.0.1/x", cookie, "other.example").header, "");
  EXPECT_EQ(ForwardCookies("http://127.0.0.1/x", cookie, nullptr).header, "");
  // The cookie with the 3000-letter name is dropped, and so is b, whose line break would start a
  // new header line. The cookies around them survive.
  EXPECT_EQ(ForwardCookies("http://h/x", ("a=1;" + std::string(3000, 'z') + "=1; b=\r\nX: y; c=3").c_str(), "h")
                .header,
            "a=1; c=3");
  EXPECT_EQ(ForwardCookies("http://h", "a=1", "h").cookieUrl, "http://h");

  LocalHttpServer server([&](const std::string& request) {
    if (request.rfind("GET /r/moved", 0) == 0) {
      return HttpResponse("302 Found", "", "", "Location: /r/here.htm\r\n");
    }
    if (request.rfind("GET /r/away", 0) == 0) {
      return HttpResponse("302 Found", "", "", "Location: /elsewhere/x.htm\r\n");
    }
    if (request.rfind("GET /r/ftp", 0) == 0) {
      return HttpResponse("302 Found", "", "", "Location: ftp://127.0.0.1/x\r\n");
    }
    return HttpResponse("200 OK", "text/html", "ok");
  });
  char buffer[512];
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/r/x.htm").c_str(), cookie, 1, "127.0.0.1"));
  EXPECT_EQ(HeaderValue(server.requests().at(0), "Cookie"), "a=1; b=2");
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/r/x.htm").c_str(), cookie, 1, "elsewhere"));
  EXPECT_EQ(HeaderValue(server.requests().at(1), "Cookie"), "<none>");
  // Redirects: within the cookie folder the cookies follow; out of it they do not.
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/r/moved").c_str(), cookie, 1, "127.0.0.1"));
  EXPECT_EQ(ReadFile(buffer), "ok");
  // A followed redirect makes two requests: 0 and 1 are the direct downloads above, 2 is /r/moved
  // and 3 its target, 4 is /r/away and 5 its target.
  EXPECT_EQ(server.requests().at(3).rfind("GET /r/here.htm ", 0), 0u);
  EXPECT_EQ(HeaderValue(server.requests().at(3), "Cookie"), "a=1; b=2");
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/r/away").c_str(), cookie, 1, "127.0.0.1"));
  EXPECT_EQ(server.requests().at(5).rfind("GET /elsewhere/x.htm ", 0), 0u);
  EXPECT_EQ(HeaderValue(server.requests().at(5), "Cookie"), "<none>");
  // A redirect to another scheme is refused.
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, server.Url("/r/ftp").c_str(), nullptr, 1));
  EXPECT_NE(std::string(buffer).find("[GFFI1]:"), std::string::npos) << buffer;
  // Request 6 was /r/ftp itself, so seven in total means that the refused redirect caused no
  // further request.
  EXPECT_EQ(server.requests().size(), 7u);
}

// These addresses are refused before a file is made: https with no path after the host, schemes
// other than http and https, line breaks, an empty text and overlong addresses.
TEST_F(ReportDownloadTest, RefusedUrls) {
  char buffer[512];
  const struct {
    const char* url;
    unsigned char useLib;
  } cases[] = {
      {"https://host", 1}, {"ftp://127.0.0.1/x", 1}, {"file:///etc/passwd", 1}, {"http://127.0.0.1/a\r\nX: y", 0},
      {"http://127.0.0.1/a\r\nX: y", 1}, {"", 1},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, c.url, nullptr, c.useLib)) << c.url;
    EXPECT_EQ(std::string(buffer).rfind("Invalid URL :", 0), 0u) << buffer;
  }
  GetHttpFile(buffer, sizeof buffer, "https://host", nullptr, 0);
  EXPECT_STREQ(buffer, "Invalid URL :https://host");
  GetHttpFile(buffer, sizeof buffer, "http://127.0.0.1/a\r\nX: y", nullptr, 0);
  // In the message the carriage return and the line feed each become a question mark, so the text
  // stays on one line.
  EXPECT_STREQ(buffer, "Invalid URL :http://127.0.0.1/a??X: y");
  const std::string longUrl = "https://127.0.0.1/" + std::string(1100, 'a');
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, longUrl.c_str(), nullptr, 1));
  EXPECT_EQ(std::string(buffer).rfind("Invalid URL :", 0), 0u);
  const std::string longPath = "http://127.0.0.1/" + std::string(600, 'a');
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, longPath.c_str(), nullptr, 0));
  EXPECT_EQ(std::string(buffer).rfind("Invalid URL :", 0), 0u);
  EXPECT_EQ(FilesInWorkDir(), 0u);
}

TEST_F(ReportDownloadTest, SecureRoute) {
  MakeCertificate();
  LocalHttpServer server(
      [](const std::string& request) {
        if (request.rfind("GET /missing", 0) == 0) return HttpResponse("404 Not Found", "text/html", "no");
        if (request.rfind("GET /empty", 0) == 0) return HttpResponse("200 OK", "text/html", "");
        // Content-Length promises 1000 bytes and 10 follow, so the client can tell that the body
        // was cut.
        if (request.rfind("GET /short", 0) == 0) {
          return std::string("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        }
        return HttpResponse("200 OK", "text/html; charset=utf-8", "secure body");
      },
      cert_, key_);
  char buffer[512];
  // Not trusted: the system's store does not know the certificate.
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, server.Url("/x").c_str(), nullptr, 1));
  EXPECT_EQ(std::string(buffer).rfind("Runtime exception[GFFIS:HttpSendRequest]:", 0), 0u) << buffer;

  // The certificate is self-signed, so it must be named as its own authority before the downloads
  // below can succeed.
  SetDownloadCaFileForTesting(cert_);
  for (unsigned char useLib : {0, 1}) {
    const std::string url = server.Url("/x", "HTTPS");
    ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, url.c_str(), "a=1", useLib, "127.0.0.1")) << buffer;
    EXPECT_EQ(ReadFile(buffer), "secure body");
    EXPECT_EQ(std::string(buffer).substr(std::strlen(buffer) - 4), ".htm");
  }
  // Unlike the session route, this one sends a fixed agent name and no cookie, although the host
  // matches.
  const std::string request = server.requests().back();
  EXPECT_EQ(HeaderValue(request, "User-Agent"), "iexplorer");
  EXPECT_EQ(HeaderValue(request, "Pragma"), "no-cache");
  EXPECT_EQ(HeaderValue(request, "Cookie"), "<none>");

  EXPECT_FALSE(GetHttpsFile(buffer, sizeof buffer, server.Url("/missing").c_str()));
  EXPECT_STREQ(buffer, "HTTP Status Codes: 404");
  ASSERT_TRUE(GetHttpsFile(buffer, sizeof buffer, server.Url("/empty").c_str())) << buffer;
  EXPECT_EQ(ReadFile(buffer), "");
  // A body cut short is a failure, not a truncated success, and leaves no partial copy.
  const size_t before = FilesInWorkDir();
  EXPECT_FALSE(GetHttpsFile(buffer, sizeof buffer, server.Url("/short").c_str()));
  EXPECT_EQ(std::string(buffer).rfind("Runtime exception[GFFIS:InternetReadFile]:", 0), 0u) << buffer;
  EXPECT_EQ(FilesInWorkDir(), before);
}

// A secure download may be redirected to another https address, never to plain http: the report
// would then travel unencrypted.
TEST_F(ReportDownloadTest, SecureRouteRefusesARedirectToPlainHttp) {
  MakeCertificate();
  SetDownloadCaFileForTesting(cert_);
  LocalHttpServer plain([](const std::string&) { return HttpResponse("200 OK", "text/html", "in the clear"); });
  // The port is known only once the server exists, so the handler holds secureUrl by reference and
  // the value is filled in after construction, before the first request.
  std::string secureUrl;
  LocalHttpServer secure(
      [&](const std::string& request) {
        // Only /to-plain and /to-secure are redirected; another path, such as the target
        // /report.htm, gets the report itself.
        const std::string target = request.rfind("GET /to-plain", 0) == 0 ? plain.Url("/report.htm")
                                   : request.rfind("GET /to-secure", 0) == 0 ? secureUrl + "/report.htm"
                                                                              : std::string();
        if (target.empty()) return HttpResponse("200 OK", "text/html", "secure report");
        return HttpResponse("302 Found", "text/html", "moved", "Location: " + target + "\r\n");
      },
      cert_, key_);
  secureUrl = secure.Url("");
  char buffer[512];
  for (unsigned char useLib : {0, 1}) {
    EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, secure.Url("/to-plain").c_str(), nullptr, useLib));
    EXPECT_STREQ(buffer, "Runtime exception[GFFIS:HttpSendRequest]:Redirected from https to plain http");
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(FilesInWorkDir(), 0u);
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, secure.Url("/to-secure").c_str(), nullptr, 1)) << buffer;
  EXPECT_EQ(ReadFile(buffer), "secure report");
}

TEST_F(ReportDownloadTest, LargeAndEmptyBodiesAndTruncatedTransfers) {
  std::string big(5 * 1024 * 1024, '\0');
  // The pattern varies and contains zero bytes: byte 0 is 0, and byte 1 is 7919 >> 3 = 989, cut to
  // 0xDD. A lost or swapped block, or a copy that stops at a zero byte, would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  LocalHttpServer server([&](const std::string& request) {
    if (request.rfind("GET /big", 0) == 0) return HttpResponse("200 OK", "application/octet-stream", big);
    if (request.rfind("GET /empty", 0) == 0) return HttpResponse("200 OK", "text/html", "");
    // Promises 1000 bytes, sends 10 and hangs up.
    return std::string("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n0123456789");
  });
  char buffer[512];
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/big").c_str(), nullptr, 1)) << buffer;
  EXPECT_EQ(std::string(buffer).substr(std::strlen(buffer) - 4), ".bin");
  EXPECT_TRUE(ReadFile(buffer) == big);
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/empty").c_str(), nullptr, 1)) << buffer;
  EXPECT_EQ(ReadFile(buffer), "");
  const size_t before = FilesInWorkDir();
  EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, server.Url("/short").c_str(), nullptr, 1));
  EXPECT_EQ(std::string(buffer).rfind("Runtime exception[GFFI3]:", 0), 0u) << buffer;
  // Equal counts mean that the partial file was removed; the text after the check is printed only
  // if it fails.
  EXPECT_EQ(FilesInWorkDir(), before) << "the partly written file stays";
  // The plain-socket route saves the server's whole answer, head included.
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/big").c_str(), nullptr, 0)) << buffer;
  EXPECT_EQ(ReadFile(buffer), HttpResponse("200 OK", "application/octet-stream", big));
}

// A download stops at the byte limit with its own text, on every route, and leaves no file behind.
TEST_F(ReportDownloadTest, ADownloadPastTheByteLimitStopsAndLeavesNothing) {
  EXPECT_EQ(DownloadByteLimit(), uint64_t{1} << 30);  // 1 GiB unless the setting says otherwise
  // The setting counts in MiB: 1 gives 1 << 20 = 1048576 bytes.
  PutDword("maxdownloadmb", 1);
  ASSERT_EQ(DownloadByteLimit(), uint64_t{1} << 20);
  MakeCertificate();
  SetDownloadCaFileForTesting(cert_);
  const auto handler = [](const std::string& request) {
    // The body for /exact is as long as the limit and the one for other paths is a byte longer, so
    // the checks pin the limit from both sides: equal passes on the session route, one more fails.
    const size_t size = request.rfind("GET /exact", 0) == 0 ? (size_t{1} << 20) : (size_t{1} << 20) + 1;
    return HttpResponse("200 OK", "text/html", std::string(size, 'x'));
  };
  LocalHttpServer server(handler);
  LocalHttpServer secure(handler, cert_, key_);
  const std::string limit = DownloadLimitText(uint64_t{1} << 20);
  EXPECT_EQ(limit, "The download is larger than the limit of 1 MiB (setting maxdownloadmb)");
  const struct {
    std::string url;
    unsigned char useLib;
    std::string text;  // what the buffer holds
  } cases[] = {
      {server.Url("/over"), 1, "Runtime exception[GFFI3]:" + limit},
      {secure.Url("/over"), 1, "Runtime exception[GFFIS2]:" + limit},
      // The plain-socket route keeps the head too: even the exact body is over the limit.
      {server.Url("/exact"), 0, "Failed to write file "},
  };
  for (const auto& c : cases) {
    char buffer[512];
    EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, c.url.c_str(), nullptr, c.useLib)) << c.url;
    EXPECT_EQ(std::string(buffer).rfind(c.text, 0), 0u) << buffer;
    EXPECT_NE(std::string(buffer).find(limit), std::string::npos) << buffer;
    EXPECT_EQ(FilesInWorkDir(), 0u) << c.url;
  }
  char buffer[512];
  ASSERT_TRUE(GetHttpFile(buffer, sizeof buffer, server.Url("/exact").c_str(), nullptr, 1)) << buffer;
  EXPECT_EQ(std::filesystem::file_size(buffer), size_t{1} << 20);
}

TEST_F(ReportDownloadTest, ConcurrentDownloadsGetDistinctFiles) {
  LocalHttpServer server([](const std::string& request) {
    // The body ends with the request path, which starts after "GET " and stops at a space or, on
    // the plain route, at the carriage return: "GET /t3 HTTP/1.1" gives "/t3" and "GET /t2\r\n"
    // gives "/t2".
    const std::string body = request.substr(4, request.find_first_of(" \r", 4) - 4);
    return HttpResponse("200 OK", "text/html", std::string(200000, 'x') + body);
  });
  // Must stay at ten or below, because the content check compares just three characters, "/t" and
  // one digit.
  constexpr int kThreads = 6;
  std::vector<std::string> paths(kThreads);
  std::vector<char> ok(kThreads);  // one byte each: the bits of a vector<bool> share words across threads
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      char buffer[512];
      // Odd threads take the session route and even ones the plain socket, and a thread writes
      // only to its own slots of ok and paths.
      ok[i] = GetHttpFile(buffer, sizeof buffer, server.Url("/t" + std::to_string(i)).c_str(), nullptr, i % 2);
      paths[i] = buffer;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ok[i]) << paths[i];
    const std::string content = ReadFile(paths[i]);
    // Only the tail is compared because files from the plain route begin with the head of the
    // answer.
    EXPECT_EQ(content.substr(content.size() - 3), "/t" + std::to_string(i));
    for (int j = 0; j < i; ++j) EXPECT_NE(paths[i], paths[j]);
  }
  EXPECT_EQ(FilesInWorkDir(), static_cast<size_t>(kThreads));
}

TEST_F(ReportDownloadTest, EveryRouteStopsWhenTheTaskIsCancelled) {
  std::atomic<bool> release{false};
  LocalHttpServer server([&](const std::string&) {
    // A report server that never answers while the test runs: the download waits on it until it is
    // stopped.
    test_support::WaitUntil([&] { return release.load(); });
    return HttpResponse("200 OK", "text/html", "<p>late</p>");
  });
  for (const unsigned char useLib : {1, 0}) {
    std::atomic<int32_t> cancel{0};
    // The count before the download lets the stopper wait for this round's request, so the flag is
    // raised while an answer is awaited and not before the server has been asked.
    const size_t asked = server.requests().size();
    std::thread stopper([&] {
      // The task is stopped while the download waits for the answer.
      test_support::WaitUntil([&] { return server.requests().size() > asked; });
      cancel = 1;
    });
    char buffer[512] = {};
    {
      // The object is given the address of cancel, so it lives in an inner block that ends first.
      // The stopper writes to cancel as well and is joined before the round ends.
      platform::ScopedHttpCancel stop(&cancel);
      EXPECT_FALSE(GetHttpFile(buffer, sizeof buffer, server.Url("/r.htm").c_str(), nullptr, useLib));
    }
    stopper.join();
    EXPECT_STREQ(buffer, kDownloadStoppedText) << static_cast<int>(useLib);
    EXPECT_EQ(FilesInWorkDir(), 0u);
  }
  // Lets handlers that still wait return before the server goes out of scope.
  release = true;
}

// Making a name also creates the file, which reserves the name: two calls leave two files.
TEST_F(ReportDownloadTest, MakeDownloadFileNameCreatesAFreshFileEachTime) {
  char first[260], second[260];
  ASSERT_TRUE(MakeDownloadFileName(first, sizeof first, "htm"));
  ASSERT_TRUE(MakeDownloadFileName(second, sizeof second, "htm"));
  EXPECT_NE(std::string(first), std::string(second));
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ(std::string(first).rfind(workDir_ + "rep", 0), 0u);
  EXPECT_EQ(FilesInWorkDir(), 2u) << "no .tmp placeholder is left";
}

}  // namespace
