// The HTTP server run in this process on a loopback port, driven by raw sockets and curl, with a stub
// engine that the tests steer.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <regex>

#include "common/work_files.h"
#include "common/work_space.h"
#include "server/request_socket.h"
#include "server/server_strings.h"
#include "server/tests/server_test_support.h"
#include "webapp/page_text.h"

namespace {

using namespace server_test;

constexpr int64_t kFileTime = 1700000000;  // 11/14/23 22:13 UTC

void SetTime(const std::string& path, int64_t time) {
  const timespec times[2] = {{time, 0}, {time, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The fixture web root.
void MakeWebRoot(const std::string& home) {
  const std::string root = home + "/wwwroot";
  WriteFile(root + "/index.htm", "<html>root index</html>");
  WriteFile(root + "/page.html", "<html>page</html>");
  WriteFile(root + "/a b.txt", "blank");
  WriteFile(root + "/a+b.txt", "plus");
  WriteFile(root + "/.hidden", "secret");
  WriteFile(root + "/.git/config", "secret");
  WriteFile(root + "/docs/index.html", "docs index.html");
  WriteFile(root + "/docs/default.htm", "docs default.htm");
  WriteFile(root + "/docs/tabulon.html", "not the engine");
  WriteFile(root + "/progs/default.bat", "echo");
  WriteFile(root + "/list/a b.txt", std::string(3 * 1024, 'a'));
  WriteFile(root + "/list/small", "0123456789");
  WriteFile(root + "/list/.hid", "hidden");
  WriteFile(root + "/list/<b>.txt", "markup in a name");
  std::filesystem::create_directories(root + "/list/sub");
  std::filesystem::create_directories(root + "/empty");
  WriteFile(home + "/s.txt", "outside the root");
  std::filesystem::create_symlink(home, root + "/out");
  std::filesystem::create_symlink(root + "/list", root + "/inlink");
  for (const char* name : {"/list/a b.txt", "/list/small", "/list/sub", "/list/<b>.txt"}) SetTime(root + name, kFileTime);
}

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    MakeWebRoot(server_.home());
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }
  int port() const { return server_.port(); }
  std::string Curl(const std::string& args) {
    return RunCommand("curl -s -i --http1.0 --max-time 60 " + args + " 2>&1");
  }
  std::string Url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(port()) + path + "'"; }

  InProcessServer server_;
};

// --- Framing -----------------------------------------------------------------------------------------

TEST_F(HttpServerTest, FramingIsHttp10WithFixedHeadLinesAndClose) {
  for (const char* request : {"GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n", "GET /index.htm\r\n\r\n"}) {
    const std::string answer = Exchange(port(), {request});
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer, match,
                                  std::regex("^HTTP/1\\.0 200 OK\r\nServer: Vexal-TabulonSvr/1\\.0\r\nDate: "
                                             "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                             "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
        << answer;
    EXPECT_EQ(Body(answer), "<html>root index</html>");  // and the server closed the connection
  }
  // Error answers carry no body and no length.
  const std::string missing = Get(port(), "/missing.htm");
  EXPECT_EQ(StatusLine(missing), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(missing.substr(missing.size() - 4), "\r\n\r\n");
  EXPECT_EQ(missing.find("ontent-"), std::string::npos);
  EXPECT_EQ(Body(missing), "");
}

// --- Static files ------------------------------------------------------------------------------------

TEST_F(HttpServerTest, StaticFileHeadAndIfModifiedSince) {
  const std::string file = server_.root() + "/page.html";
  SetTime(file, kFileTime);
  const std::string answer = Curl(Url("/page.html"));
  EXPECT_NE(answer.find("Content-type: text/html\r\nContent-length: 17\r\nLast-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n"
                        "<html>page</html>"),
            std::string::npos)
      << answer;
  EXPECT_EQ(RunCommand("curl -s -o /dev/null -w '%{http_code} %{size_download}' " + Url("/list/small")), "200 10");

  // HEAD in any case: the same head, no body.
  for (const char* method : {"HEAD", "head"}) {
    const std::string head = Get(port(), "/page.html", method);
    EXPECT_EQ(Head(head) + "\r\n\r\n", head) << method;
    EXPECT_NE(head.find("Content-length: 17\r\n"), std::string::npos);
  }
  // No extension, no content type.
  EXPECT_EQ(Get(port(), "/list/small").find("Content-type"), std::string::npos);

  struct Case {
    const char* since;
    const char* status;
  };
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", "HTTP/1.0 304 Not Modified"},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", "HTTP/1.0 304 Not Modified"},
      {"Tue Nov 14 22:13:20 2023", "HTTP/1.0 304 Not Modified"},
      {"Wed, 15 Nov 2023 00:00:00 GMT", "HTTP/1.0 304 Not Modified"},
      {"Tue, 14 Nov 2023 22:13:19 GMT", "HTTP/1.0 200 OK"},
      {"garbage", "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    const std::string reply =
        Exchange(port(), {std::string("GET /page.html HTTP/1.0\r\nIf-Modified-Since: ") + c.since + "\r\n\r\n"});
    EXPECT_EQ(StatusLine(reply), c.status) << c.since;
    if (std::string(c.status).find("304") != std::string::npos) {
      EXPECT_EQ(Body(reply), "") << c.since;
    }
  }
}

TEST_F(HttpServerTest, DefaultDocumentsAndListings) {
  EXPECT_NE(Get(port(), "/").find("HTTP/1.0 302 Redirection\r\n"), std::string::npos);
  EXPECT_NE(Get(port(), "/").find("\r\nLocation: /index.htm\r\n\r\n"), std::string::npos);
  EXPECT_NE(Get(port(), "/docs/").find("\r\nLocation: /docs/default.htm\r\n"), std::string::npos);
  // The second list redirects with a '?', which then is a query on a file: 404.
  EXPECT_NE(Get(port(), "/progs").find("\r\nLocation: /progs/default.bat?\r\n"), std::string::npos);
  EXPECT_EQ(StatusLine(Get(port(), "/progs/default.bat?")), "HTTP/1.0 404 Not Found");

  const std::string listing = Get(port(), "/list");
  // No content type or length; a policy that runs no script, as the names are anybody's.
  EXPECT_EQ(Head(listing).find("ontent-t"), std::string::npos);
  EXPECT_EQ(Head(listing).find("ontent-l"), std::string::npos);
  EXPECT_NE(Head(listing).find("\r\nContent-Security-Policy: " + std::string(kNoScriptPolicy)), std::string::npos);
  const std::string expected =
      "<html><h1>http://testhost/list</h1><p>\n"
      "<pre> Last Modified       Size Name\n<hr>\n"
      " 11/14/23 22:13      &lt; 1K <a href=\"/list/&lt;b&gt;.txt\">&lt;b&gt;.txt</a>\n"
      " 11/14/23 22:13        3K <a href=\"/list/a%20b.txt\">a b.txt</a>\n"
      " 11/14/23 22:13      &lt; 1K <a href=\"/list/small\">small</a>\n"
      " 11/14/23 22:13    Folder <a href=\"/list/sub\">sub</a>\n"
      "</pre>\n"
      "<hr><h3><a href=\".\"> Parent Folder</a></h3>\n"
      "<hr><em>Do your part to beautify the web! Turn <strong>off</strong> link underlining!</em>\n\r\n";
  EXPECT_EQ(Body(listing), expected);
  // A link that stays inside the root is listed under its own name.
  EXPECT_NE(Body(Get(port(), "/inlink")).find("<h1>http://testhost/inlink</h1>"), std::string::npos);
  EXPECT_NE(Body(Get(port(), "/inlink")).find("<a href=\"/inlink/small\">small</a>"), std::string::npos);
  EXPECT_NE(Body(Get(port(), "/empty/")).find("<strong>empty</strong>\n</pre>\n"), std::string::npos);
  EXPECT_NE(Body(Get(port(), "/empty/")).find("<h1>http://testhost/empty/</h1>"), std::string::npos);
  // A HEAD of a folder is the head alone.
  EXPECT_EQ(Body(Get(port(), "/list", "HEAD")), "");
}

TEST(HttpServerIconsTest, ListingWithIconsWhenSvrAdminExistsAtStart) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  InProcessServer server;
  MakeWebRoot(server.home());
  std::filesystem::create_directories(server.root() + "/SvrAdmin");
  ASSERT_TRUE(server.Start());
  using namespace server_strings;
  const std::string expected =
      std::string("<html><h1>http://testhost/list</h1><p>\n<pre> Last Modified       Size ") + kIconBlank +
      "Name\n<hr>\n" + " 11/14/23 22:13      &lt; 1K <a href=\"/list/&lt;b&gt;.txt\">" + kIconFile +
      "&lt;b&gt;.txt</a>\n" + " 11/14/23 22:13        3K <a href=\"/list/a%20b.txt\">" + kIconFile + "a b.txt</a>\n" +
      " 11/14/23 22:13      &lt; 1K <a href=\"/list/small\">" + kIconFile + "small</a>\n" +
      " 11/14/23 22:13    Folder <a href=\"/list/sub\">" + kIconFolder + "sub</a>\n" + "</pre>\n" +
      "<hr><h3><a href=\".\">" + kIconParent + " Parent Folder</a></h3>\n" + kListingFoot + "\r\n";
  EXPECT_EQ(Body(Get(server.port(), "/list")), expected);
  // The root's listing has its own text and no parent link.
  std::filesystem::remove(server.root() + "/index.htm");
  const std::string root = Body(Get(server.port(), "/"));
  EXPECT_NE(root.find(kListingRootText), std::string::npos);
  EXPECT_EQ(root.find("Parent Folder"), std::string::npos);
  EXPECT_EQ(root.find(".hidden"), std::string::npos);
}

// --- Paths -------------------------------------------------------------------------------------------

TEST_F(HttpServerTest, PathTable) {
  const std::string long_path = "/" + std::string(300, 'x');
  struct Case {
    std::string request_line;  // method and target
    std::string status;
  };
  const Case cases[] = {
      {"GET /../s.txt", "400 Bad Request"},
      {"GET /%2e%2e/s.txt", "400 Bad Request"},
      {"GET /list/..%2F..%2Fs.txt", "400 Bad Request"},
      {"GET /a\\..\\..\\s.txt", "400 Bad Request"},
      {"GET " + long_path, "400 Bad Request"},
      {"GET /out/s.txt", "400 Bad Request"},  // a link that leads out of the root
      {"GET /index.htm%00.txt", "400 Bad Request"},
      {"GET /.hidden", "403 Forbidden"},
      {"GET /.git/config", "403 Forbidden"},
      {"GET /list/.hid", "403 Forbidden"},
      {"GET /page.html/more", "200 OK"},
      {"GET /docs/missing", "404 Not Found"},
      {"GET /missing/deeper", "404 Not Found"},
      {"GET /index.html?x=1", "404 Not Found"},
      {"GET /GetTaskStatus?5", "404 Not Found"},
      {"GET /docs/tabulon.html", "200 OK"},
      {"GET /a%20b.txt", "200 OK"},
      {"GET /a+b.txt", "200 OK"},
      {"GET %2Findex.htm", "200 OK"},
      {"GET /inlink/small", "200 OK"},
      {"PUT /index.htm", "501 Not Implemented"},
      {"get /index.htm", "200 OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(Exchange(port(), {c.request_line + " HTTP/1.0\r\n\r\n"})), "HTTP/1.0 " + c.status)
        << c.request_line;
  }
  EXPECT_EQ(Body(Get(port(), "/page.html/more")), "<html>page</html>");
  EXPECT_EQ(Body(Get(port(), "/a+b.txt")), "plus");
  EXPECT_EQ(Body(Get(port(), "/a%20b.txt")), "blank");
  // curl's own view of traversal
  EXPECT_NE(Curl("--path-as-is " + Url("/../s.txt")).find("400 Bad Request"), std::string::npos);
}

TEST_F(HttpServerTest, MethodsBodiesAndSplitPackets) {
  struct Case {
    std::vector<std::string> packets;
    std::string status;
  };
  const Case cases[] = {
      {{"POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}, "404 Not Found"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: 0\r\n\r\n"}, "501 Not Implemented"},
      {{"POST /tabulon.exe HTTP/1.0\r\n\r\n"}, "501 Not Implemented"},
      {{"GET /index.htm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}, "501 Not Implemented"},
      {{"HEAD /index.htm HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}, "501 Not Implemented"},
      {{"GET /index.htm HTTP/1.0\r\nContent-Length: 0\r\n\r\n"}, "200 OK"},
      {{"GET /ind", "ex.htm HT", "TP/1.0\r", "\nUser-Ag", "ent: x\r\n", "\r", "\n"}, "200 OK"},
      {{"GET /ind\rex.htm HTTP/1.0\r\n\r\n"}, "200 OK"},  // a CR anywhere is dropped
      {{"GET /index.htm HTTP/1.0\n\n"}, "200 OK"},
      // A length is one number: not one with more after it, not two, not a negative or empty one.
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: 5abc\r\n\r\nhello"}, "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: 5\r\nContent-length: 5\r\n\r\nhello"}, "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello"}, "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: -1\r\n\r\nhello"}, "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length:\r\n\r\nhello"}, "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: 5 \r\n\r\nhello"}, "200 OK"},
      // What a proxy in front may read otherwise: blanks before a colon, folded lines, a body framed
      // both by a length and a transfer coding.
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length : 5\r\nContent-Length: 3\r\n\r\nhello"}, "400 Bad Request"},
      {{"GET /index.htm HTTP/1.0\r\nHost\t: x\r\n\r\n"}, "400 Bad Request"},
      {{"GET /index.htm HTTP/1.0\r\nX-A: a\r\n b\r\n\r\n"}, "400 Bad Request"},
      {{"GET /index.htm HTTP/1.0\r\nX-A: a\r\n\tb\r\n\r\n"}, "400 Bad Request"},
      {{"GET /index.htm HTTP/1.0\r\n Host: x\r\n\r\n"}, "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello"},
       "400 Bad Request"},
      {{"POST /tabulon.exe HTTP/1.0\r\ntransfer-encoding: identity\r\nContent-Length: 5\r\n\r\nhello"},
       "400 Bad Request"},
      {{"GET /index.htm HTTP/1.0\r\nX-A: a b\t: c\r\n\r\n"}, "200 OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(Exchange(port(), c.packets)), "HTTP/1.0 " + c.status) << c.packets[0];
  }
}

TEST_F(HttpServerTest, RequestLimits) {
  const std::string long_line = "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n";
  EXPECT_EQ(StatusLine(Exchange(port(), {long_line})), "HTTP/1.0 400 Bad Request");
  std::string many_headers = "GET /index.htm HTTP/1.0\r\n";
  for (int i = 0; i < 1000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  EXPECT_EQ(StatusLine(Exchange(port(), {many_headers + "\r\n"})), "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(StatusLine(Exchange(port(), {"GET /tabulon.exe HTTP/1.0\r\nContent-Length: 16859137\r\n\r\n"})),
            "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(StatusLine(Exchange(port(), {std::string("GET /index.htm HTTP/1.0\r\nX-A: a\0b\r\n\r\n", 38)})),
            "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(server_.engine().calls(), 0);
}

// A POST whose body is over the limit goes to the engine without its body (the engine answers with
// the page that names the limit); the body is read and dropped after the answer, so that a client
// that sends it all before reading (as browsers do) still gets the answer.
TEST_F(HttpServerTest, AnUploadOverTheLimitIsAnsweredWithoutItsBody) {
  const std::string body(17 * 1024 * 1024, 'u');
  const std::string head = "POST /tabulon.exe?run=echo HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string answer = Exchange(port(), {head + body.substr(0, 1000), body.substr(1000)});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_NE(Body(answer).find("CONTENT_LENGTH=17825792\n"), std::string::npos) << Body(answer).substr(0, 500);
  EXPECT_EQ(Body(answer).substr(Body(answer).size() - 5), "BODY:");
  // A declared length beyond any number is the same.
  const std::string endless = Exchange(port(), {"POST /tabulon.exe?run=echo HTTP/1.0\r\nContent-Length: "
                                                "99999999999999999999999\r\n\r\n"});
  EXPECT_EQ(Body(endless).substr(Body(endless).size() - 5), "BODY:");
  EXPECT_EQ(server_.engine().calls(), 2);
}

TEST_F(HttpServerTest, TheRequestLineLimitIsExact) {
  // A request line of n bytes (without its CR LF) that the engine answers when it is let in.
  const auto line = [](size_t n) {
    std::string text = "GET /tabulon.exe?run=echo&x=";
    const std::string tail = " HTTP/1.0";
    text += std::string(n - text.size() - tail.size(), 'a');
    return text + tail;
  };
  for (const size_t n : {size_t{8192}, size_t{8193}, size_t{12000}}) {
    const std::string status = n <= 8192 ? "HTTP/1.0 200 OK" : "HTTP/1.0 400 Bad Request";
    // The whole line in one packet, and the line's end in a packet of its own.
    EXPECT_EQ(StatusLine(Exchange(port(), {line(n) + "\r\n\r\n"})), status) << n;
    EXPECT_EQ(StatusLine(Exchange(port(), {line(n).substr(0, n - 10), line(n).substr(n - 10) + "\r\n\r\n"})), status) << n;
  }
}

TEST(HttpServerIdleTest, IncompleteRequestIsClosedSilentlyAfterTheIdleTime) {
  InProcessServer server([](ServerSettings& settings) { settings.limits.idle_timeout = std::chrono::seconds(2); });
  ASSERT_TRUE(server.Start());
  const int fd = Connect(server.port());
  SendAll(fd, "GET / HTTP/1.0\r\n");  // never the empty line
  server.WaitRead(fd);
  server.clock().Advance(1);
  server.Sweep();
  EXPECT_EQ(server.connections(), 1u);
  server.clock().Advance(1);
  server.Sweep();
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_EQ(ReadAll(fd), "");  // closed, without an answer
  ::close(fd);
}

// Every byte is progress, so the idle time never runs out for a client that sends one byte at a time:
// the whole request (head and body) has its own deadline, which grows with the body it declares.
TEST(HttpServerIdleTest, ARequestMustArriveWithinTheTimeItsLengthAllows) {
  InProcessServer server([](ServerSettings& settings) {
    settings.limits.idle_timeout = std::chrono::seconds(4);
    settings.limits.request_timeout = std::chrono::seconds(2);
    settings.limits.body_bytes_per_second = 64 * 1024;
  });
  WriteFile(server.root() + "/index.htm", "x");
  ASSERT_TRUE(server.Start());
  // A byte a second: closed without an answer when the request's time is out, two seconds after its
  // first byte, and one more for a body of 1,000 bytes.
  const struct {
    std::string start;
    int bytes;  // sent when the connection is closed
  } cases[] = {{"GET /index.htm HTTP/1.0\r\nX-Slow: ", 2},
               {"POST /tabulon.exe?run=echo HTTP/1.0\r\nContent-Length: 1000\r\n\r\n", 3}};
  for (const auto& c : cases) {
    const int fd = Connect(server.port());
    SendAll(fd, c.start);
    server.WaitRead(fd);
    int sent = 0;
    while (server.connections() == 1 && sent < 10) {
      SendAll(fd, "a");
      ++sent;
      server.WaitRead(fd);
      server.clock().Advance(1);
      server.Sweep();
    }
    EXPECT_EQ(sent, c.bytes) << c.start;
    EXPECT_EQ(ReadAll(fd), "") << c.start;
    ::close(fd);
  }
  EXPECT_EQ(server.engine().calls(), 0);
  // A body of 4 MiB may take 2 s + 64 s: it is taken whole even after a pause past the first 2 s.
  const std::string body(4 << 20, 'b');
  const int fd = Connect(server.port());
  SendAll(fd, "POST /tabulon.exe?run=echo HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body.substr(0, body.size() / 2));
  server.WaitRead(fd);
  server.clock().Advance(3);
  server.Sweep();
  EXPECT_EQ(server.connections(), 1u);
  SendAll(fd, body.substr(body.size() / 2));
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_TRUE(answer.size() > body.size() && answer.compare(answer.size() - body.size(), body.size(), body) == 0);
}

// --- Engine requests ---------------------------------------------------------------------------------

TEST_F(HttpServerTest, EngineSeesTheCgiVariablesAndTheBody) {
  const std::string answer = Exchange(port(), {"GET /tabulon.exe?run=echo&a=%41 HTTP/1.0\r\nUser-Agent: tester\r\n\r\n"});
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain\r\n\r\n"), std::string::npos);
  const std::string env = server_.engine().last_environment();
  for (const std::string& line : std::vector<std::string>{"GATEWAY_INTERFACE=CGI/1.1\n", "HTTP_USER_AGENT=tester\n", "QUERY_STRING=run=echo&a=%41\n",
        "REMOTE_ADDR=127.0.0.1\n", "REQUEST_METHOD=GET\n", "SCRIPT_NAME=/tabulon.exe\n", "SERVER_NAME=testhost\n",
        "SERVER_PORT=" + std::to_string(port()) + "\n", "SERVER_PROTOCOL=HTTP/1.0\n",
        "SERVER_SOFTWARE=Vexal-TabulonSvr/1.0\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << env;
  }
  EXPECT_EQ(env.find("CONTENT_"), std::string::npos);
  EXPECT_LT(env.find("GATEWAY_INTERFACE"), env.find("HTTP_USER_AGENT"));
  EXPECT_LT(env.find("SERVER_SOFTWARE"), env.find("TASK_KEY"));

  // A header name in any case; body bytes beyond the length are not seen; later bytes change nothing.
  const std::string post = Exchange(port(), {"POST /TABULON.EXE?run=echo HTTP/1.0\r\ncontent-LENGTH: 5\r\nContent-Type: t/x\r\n\r\n"
                                             "hello!!",
                                             "more bytes after the request"});
  EXPECT_EQ(post.substr(post.size() - 10), "BODY:hello") << post;
  EXPECT_NE(server_.engine().last_environment().find("CONTENT_LENGTH=5\n"), std::string::npos);
  EXPECT_NE(server_.engine().last_environment().find("CONTENT_TYPE=t/x\n"), std::string::npos);
  EXPECT_EQ(server_.engine().calls(), 2);

  // The numbered form of the engine's path goes to the engine too.
  EXPECT_NE(Get(port(), "/tabulon004711?run=echo").find("SCRIPT_NAME=/tabulon004711"), std::string::npos);

  // The client was recorded under its host name.
  EXPECT_NE(ReadFile(server_.home() + "/userip.txt").find("localhost\t"), std::string::npos);
}

TEST_F(HttpServerTest, EngineHeadLinesBecomeTheHttpHead) {
  const std::string status = Get(port(), "/tabulon.exe?run=raw&text=" +
                                             std::string("Status:%20404%20Not%20Found%0AContent-Type:%20text/xml%0A%0Abody"));
  EXPECT_EQ(StatusLine(status), "HTTP/1.0 404 Not Found");
  EXPECT_NE(status.find("\r\nContent-Type: text/xml\r\n\r\nbody"), std::string::npos);
  EXPECT_EQ(status.find("Status:"), std::string::npos);

  const std::string location = Get(port(), "/tabulon.exe?run=raw&text=Location:tabulon.exe%3Fjob%3Dx%0D%0A%0D%0A");
  EXPECT_EQ(StatusLine(location), "HTTP/1.0 302 Redirection");
  EXPECT_NE(location.find("\r\nLocation:tabulon.exe?job=x\r\n\r\n"), std::string::npos);

  // Without an empty line there is a head and nothing else.
  EXPECT_EQ(Body(Get(port(), "/tabulon.exe?run=raw&text=X-Only:%201")), "");

  // HEAD in capitals gets the head; "head" gets the body too.
  EXPECT_EQ(Body(Get(port(), "/tabulon.exe?run=echo", "HEAD")), "");
  EXPECT_NE(Body(Get(port(), "/tabulon.exe?run=echo", "head")).find("BODY:"), std::string::npos);
}

TEST_F(HttpServerTest, EngineExceptionsGiveTheExceptionPageAlone) {
  const std::string thrown = Body(Get(port(), "/tabulon.exe?run=throw&partial=PARTIAL"));
  EXPECT_EQ(thrown.rfind("Sorry, Encounter runtime exception while processing your request!<br>", 0), 0u) << thrown;
  EXPECT_EQ(thrown.find("PARTIAL"), std::string::npos);
  EXPECT_NE(thrown.find("Exception Message:stub failure<br><br>Information for vender: Stub_Step_&lt;b&gt;"),
            std::string::npos);
  EXPECT_LE(thrown.size(), 519u);

  const std::string fault = Body(Get(port(), "/tabulon.exe?run=fault"));
  EXPECT_NE(fault.find("Information for vender: <font color=\"#FF0000\">Stub_Fault_Step</font>.More Info:Exception"),
            std::string::npos)
      << fault;
}

TEST_F(HttpServerTest, TaskStatusAndStopNeedTheTaskKey) {
  const std::string key(32, '7');
  std::string answer;
  std::thread client([&] {
    answer = Get(port(), "/tabulon.exe?run=hold&percent=40&partial=Content-Type:%20text/plain%0A%0Aworking"
                         "&qzxtskid=42." + key + "END");
  });
  ASSERT_TRUE(server_.engine().WaitHolding(1));
  server_.clock().Advance(130);
  const std::string status = Get(port(), "/gettaskstatus?42&k=" + key);
  EXPECT_NE(status.find("\r\nContent-Type: text/xml\r\nCache-Control: max-age=0, no-cache, no-store\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(Body(status), "<response>\r\n<seconds>2 minutes</seconds>\r\n<percends>40</percends>\r\n"
                          "<state value=\"running\"></state>\r\n</response>\r\n");
  const std::string unknown = "<response>\r\n<seconds>NOT FOUND</seconds>\r\n<percends>-1</percends>\r\n</response>\r\n";
  EXPECT_EQ(Body(Get(port(), "/gettaskstatus?42")), unknown);
  EXPECT_EQ(Body(Get(port(), "/gettaskstatus?42&k=" + std::string(32, '8'))), unknown);
  EXPECT_EQ(Body(Get(port(), "/gettaskstatus?43&k=" + key)), unknown);

  // A second request that asks for the same id gets a fresh one; task 42 stays the first one's.
  std::string second;
  std::thread other([&] { second = Get(port(), "/tabulon.exe?run=hold&percent=7&qzxtskid=42." + std::string(32, '9') + "END"); });
  ASSERT_TRUE(server_.engine().WaitHolding(2));
  EXPECT_NE(Body(Get(port(), "/gettaskstatus?42&k=" + key)).find("<percends>40<"), std::string::npos);

  // A stop with a wrong key changes nothing; with the key the task is cancelled and answers.
  EXPECT_EQ(Body(Get(port(), "/stopthistask?42&k=" + std::string(32, '9'))), "<response>\r\n</response>\r\n");
  // A stop sets the flag before it answers: none is set now.
  EXPECT_EQ(server_.engine().cancelled_holds(), 0);
  EXPECT_EQ(server_.engine().holding(), 2);
  EXPECT_EQ(Body(Get(port(), "/stopthistask?42&k=" + key)), "<response>\r\n</response>\r\n");
  client.join();
  EXPECT_EQ(Body(answer), "working");
  EXPECT_EQ(server_.engine().saw_cancel(), 1);
  server_.engine().Release();
  other.join();
}

// A task that has ended keeps its outcome for a minute outside the table, for its task page's next
// poll: finished at 100 %, or failed with the reason. The stop of the server does not wait for it.
TEST_F(HttpServerTest, AnEndedTaskTellsHowItEndedForAMinute) {
  const std::string key(32, '5');
  const auto status = [&](int id) { return Body(Get(port(), "/gettaskstatus?" + std::to_string(id) + "&k=" + key)); };
  EXPECT_NE(Body(Get(port(), "/tabulon.exe?run=echo&qzxtskid=51." + key + "END")).find("BODY:"), std::string::npos);
  EXPECT_NE(Body(Get(port(), "/tabulon.exe?run=throw&qzxtskid=52." + key + "END")).find("stub failure"),
            std::string::npos);
  ASSERT_TRUE(server_.WaitForConnections(0));
  EXPECT_TRUE(server_.app().NoOpenTasks());
  EXPECT_EQ(status(51), "<response>\r\n<seconds>0 seconds</seconds>\r\n<percends>100</percends>\r\n"
                        "<state value=\"finished\"></state>\r\n</response>\r\n");
  EXPECT_NE(status(52).find("<state value=\"failed\">Sorry, Encounter runtime exception while processing your "
                            "request! Exception Message:stub failure Information for vender: Stub_Step_&lt;b&gt;"),
            std::string::npos)
      << status(52);
  // Only with the task's key; and only for a minute.
  EXPECT_NE(Body(Get(port(), "/gettaskstatus?51&k=" + std::string(32, '6'))).find("NOT FOUND"), std::string::npos);
  server_.clock().Advance(59);
  EXPECT_NE(status(51).find("finished"), std::string::npos);
  server_.clock().Advance(2);
  EXPECT_EQ(status(51), "<response>\r\n<seconds>NOT FOUND</seconds>\r\n<percends>-1</percends>\r\n</response>\r\n");
}

// A task page hands its task over to the conversion it starts: the page does not finish the task,
// the conversion does; and when the conversion is refused, or never comes, the task has failed.
TEST(HttpServerTaskTest, ATaskPageHandsItsTaskToTheConversionItStarts) {
  InProcessServer server([](ServerSettings& settings) { settings.limits.max_workers = 1; });
  ASSERT_TRUE(server.Start());
  const std::string key(32, 'e');
  const auto marker = [&](int id) { return "&qzxtskid=" + std::to_string(id) + "." + key + "END"; };
  const auto status = [&](int id) { return Body(Get(server.port(), "/gettaskstatus?" + std::to_string(id) + "&k=" + key)); };
  const auto page = [&](int id) {
    EXPECT_NE(Get(server.port(), "/tabulon.exe?run=taskpage" + marker(id)).find("loading..."), std::string::npos);
    EXPECT_TRUE(server.WaitForConnections(0));
  };
  page(71);
  EXPECT_NE(status(71).find("<percends>0</percends>\r\n<state value=\"running\">"), std::string::npos) << status(71);
  EXPECT_NE(Get(server.port(), "/tabulon.exe?run=echo" + marker(71)).find("BODY:"), std::string::npos);
  EXPECT_TRUE(server.WaitForConnections(0));
  EXPECT_NE(status(71).find("<percends>100</percends>\r\n<state value=\"finished\">"), std::string::npos) << status(71);

  // Refused: the only worker is taken when the conversion comes.
  page(72);
  std::thread holder([&] { Get(server.port(), "/tabulon.exe?run=hold"); });
  ASSERT_TRUE(server.engine().WaitHolding(1));
  EXPECT_EQ(StatusLine(Get(server.port(), "/tabulon.exe?run=echo" + marker(72))), "HTTP/1.0 503 Service Unavailable");
  EXPECT_NE(status(72).find("<state value=\"failed\">" + std::string(server_strings::kConversionRefusedBusy)),
            std::string::npos)
      << status(72);
  server.engine().Release();
  holder.join();

  // Never comes: running for 30 s, then failed.
  page(73);
  server.clock().Advance(29);
  EXPECT_NE(status(73).find("<seconds>29 seconds</seconds>\r\n<percends>0</percends>\r\n<state value=\"running\">"),
            std::string::npos)
      << status(73);
  server.clock().Advance(1);
  EXPECT_NE(status(73).find("<state value=\"failed\">" + std::string(server_strings::kConversionNeverArrived)),
            std::string::npos)
      << status(73);
}

// A task has finished when its answer has gone out whole: one whose client left half way through the
// answer has failed. An answer that ends with a whole workbook stays whole: neither a stop nor the end
// of its task by force appends anything to it.
TEST(HttpServerTaskTest, ATaskFinishesWhenItsAnswerHasGoneOutWhole) {
  InProcessServer server([](ServerSettings& settings) {
    settings.task_timer_period = std::chrono::milliseconds(50);
  });
  ASSERT_TRUE(server.Start());
  const std::string key(32, 'd');
  const auto status = [&](int id) { return Body(Get(server.port(), "/gettaskstatus?" + std::to_string(id) + "&k=" + key)); };
  const int fd = Connect(server.port());
  SendAll(fd, "GET /tabulon.exe?run=big&size=67108864&qzxtskid=81." + key + "END HTTP/1.0\r\n\r\n");
  char head[4096];
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
  ::close(fd);
  ASSERT_TRUE(server.WaitForConnections(0));
  EXPECT_NE(status(81).find("<state value=\"failed\">" + std::string(server_strings::kAnswerNotDelivered)),
            std::string::npos)
      << status(81);

  const std::string workbook = "/tabulon.exe?run=hold&partial=Content-Type:%20x%0A%0A&partialfile=100000";
  // Ended by force (no progress for 2400 s) after the last byte: the answer goes out as it is.
  std::string ended;
  std::thread late([&] { ended = Get(server.port(), workbook + "&ignorecancel=1&qzxtskid=83." + key + "END", "GET", 30000); });
  ASSERT_TRUE(server.engine().WaitHolding(1));
  server.clock().Advance(2401);
  late.join();
  EXPECT_EQ(Body(ended), std::string(100000, 'f'));
  EXPECT_NE(Head(ended).find("Content-Length: 100000"), std::string::npos) << Head(ended);
  EXPECT_NE(status(83).find("finished"), std::string::npos) << status(83);
  // Stopped after the last byte: the answer is whole all the same.
  std::string stopped;
  std::thread client([&] { stopped = Get(server.port(), workbook + "&qzxtskid=82." + key + "END", "GET", 30000); });
  ASSERT_TRUE(server.engine().WaitHolding(2));  // the one ended by force still holds
  Get(server.port(), "/stopthistask?82&k=" + key);
  client.join();
  EXPECT_EQ(Body(stopped), std::string(100000, 'f'));
  EXPECT_NE(status(82).find("finished"), std::string::npos) << status(82);
  server.engine().Shutdown();
}

TEST_F(HttpServerTest, ClientThatLeavesCancelsItsTaskAndItsConnectionEnds) {
  const int fd = Connect(port());
  SendAll(fd, "GET /tabulon.exe?run=hold HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(server_.engine().WaitHolding(1));
  ::close(fd);
  test_support::WaitUntil([&] { return server_.engine().saw_cancel() != 0; });
  EXPECT_EQ(server_.engine().saw_cancel(), 1);
  EXPECT_TRUE(server_.WaitForConnections(0));
  EXPECT_TRUE(server_.app().NoOpenTasks());
  EXPECT_EQ(CountEntries(server_.temp()), 0u);
}

// A client that shuts its sending side after its request (as "nc -N" does) has ended its request, not
// left: it gets its whole answer, however long the conversion takes.
TEST_F(HttpServerTest, AClientThatHalfClosesAfterItsRequestGetsItsWholeAnswer) {
  const int fd = Connect(port());
  SendAll(fd, "GET /tabulon.exe?run=hold&partial=Content-Type:%20text/plain%0A%0Aworking HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(server_.engine().WaitHolding(1));
  ::shutdown(fd, SHUT_WR);
  server_.OnLoop([] {});  // the loop has handled the half-close by the end of this round
  server_.engine().Release();
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_NE(Head(answer).find("\r\nContent-Length: 7"), std::string::npos) << answer;
  EXPECT_EQ(Body(answer), "working");
  EXPECT_EQ(server_.engine().saw_cancel(), 0);
  // And a quick one, whose half-close arrives with the request.
  const int quick = Connect(port());
  SendAll(quick, "GET /tabulon.exe?run=big&size=300000 HTTP/1.0\r\n\r\n");
  ::shutdown(quick, SHUT_WR);
  const std::string big = ReadAll(quick);
  ::close(quick);
  EXPECT_EQ(StatusLine(big), "HTTP/1.0 200 OK");
  EXPECT_TRUE(Body(big) == std::string(300000, 'x')) << Body(big).size() << " bytes";
}

TEST(HttpServerClientListTest, UnwritableClientListAnswersItsPageInsteadOfTheEngine) {
  InProcessServer server;
  std::filesystem::create_directories(server.home() + "/userip.txt");  // the list cannot be written there
  ASSERT_TRUE(server.Start());
  const std::string answer = Get(server.port(), "/tabulon.exe?run=echo");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 500 Internal Server Error");
  EXPECT_NE(Body(answer).find("<p><font color=\"#0000FF\">\r\nUnable to write userip.txt</font></p>"), std::string::npos)
      << answer;
  EXPECT_EQ(server.engine().calls(), 0);
  // Task requests are answered regardless.
  EXPECT_NE(Body(Get(server.port(), "/gettaskstatus?1")).find("NOT FOUND"), std::string::npos);
}

TEST(HttpServerCapsTest, WorkersAndConnectionsBeyondTheLimitsGet503) {
  InProcessServer server([](ServerSettings& settings) {
    settings.limits.max_workers = 2;
    settings.limits.max_connections = 3;
  });
  ASSERT_TRUE(server.Start());
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { Get(server.port(), "/tabulon.exe?run=hold"); });
  ASSERT_TRUE(server.engine().WaitHolding(2));
  const std::string busy = Get(server.port(), "/tabulon.exe?run=echo");
  EXPECT_EQ(busy.substr(0, busy.find("\r\n")), "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(Body(busy), "");
  // Two connections wait for their workers; a third one still gets in, a fourth does not.
  ASSERT_TRUE(server.WaitForConnections(2));  // the refused one has gone
  const int third = Connect(server.port());
  ASSERT_TRUE(server.WaitForConnections(3));
  EXPECT_EQ(StatusLine(Get(server.port(), "/index.htm")), "HTTP/1.0 503 Service Unavailable");
  ::close(third);
  server.engine().Release();
  for (std::thread& t : holders) t.join();
}

TEST(HttpServerCapsTest, OneClientAddressHoldsOnlyItsShare) {
  InProcessServer server([](ServerSettings& settings) {
    settings.limits.max_client_workers = 2;
    settings.limits.max_client_connections = 3;
  });
  ASSERT_TRUE(server.Start());
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] { Get(server.port(), "/tabulon.exe?run=hold", "GET", kAnswerWaitMs, "127.0.0.2"); });
  }
  ASSERT_TRUE(server.engine().WaitHolding(2));
  EXPECT_EQ(StatusLine(Get(server.port(), "/tabulon.exe?run=echo", "GET", kAnswerWaitMs, "127.0.0.2")),
            "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(StatusLine(Get(server.port(), "/tabulon.exe?run=echo", "GET", kAnswerWaitMs, "127.0.0.3")), "HTTP/1.0 200 OK");
  // Status requests run no worker: they pass whatever the share.
  EXPECT_EQ(StatusLine(Get(server.port(), "/gettaskstatus?1", "GET", kAnswerWaitMs, "127.0.0.2")), "HTTP/1.0 200 OK");

  // Connections: the two waiting ones and one more from that address; the next is refused at once.
  ASSERT_TRUE(server.WaitForConnections(2));
  const int third = Connect(server.port(), kAnswerWaitMs, "127.0.0.2");
  ASSERT_TRUE(server.WaitForConnections(3));
  EXPECT_EQ(StatusLine(Get(server.port(), "/index.htm", "GET", kAnswerWaitMs, "127.0.0.2")), "HTTP/1.0 503 Service Unavailable");
  WriteFile(server.root() + "/index.htm", "x");
  EXPECT_EQ(StatusLine(Get(server.port(), "/index.htm", "GET", kAnswerWaitMs, "127.0.0.4")), "HTTP/1.0 200 OK");
  // A worker that ends gives its share back before its answer goes out, and connections that the
  // client closed count no more: once its answers are in, the client may start the next at once.
  server.engine().Release();
  for (std::thread& t : holders) t.join();
  ::close(third);
  EXPECT_EQ(StatusLine(Get(server.port(), "/tabulon.exe?run=echo", "GET", kAnswerWaitMs, "127.0.0.2")), "HTTP/1.0 200 OK");
}

// A client counts against its share with every connection until the server has closed it, and the
// server notices at once the connections that the client has closed: a client that keeps 48
// connections busy, within its share of 64, and closes each as soon as its answer is whole, is never
// refused.
TEST(HttpServerCapsTest, AClientThatClosesEachConnectionAfterItsAnswerIsNeverRefused) {
  constexpr int kBusy = 48;
  InProcessServer server([](ServerSettings& settings) { settings.limits.max_client_connections = 64; });
  WriteFile(server.root() + "/index.htm", "<html>hello</html>");
  ASSERT_TRUE(server.Start());
  const auto open = [&] {
    const int fd = Connect(server.port());
    SendAll(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
    return pollfd{fd, POLLIN, 0};
  };
  std::vector<pollfd> busy;
  std::vector<std::string> answers(kBusy);
  for (int i = 0; i < kBusy; ++i) busy.push_back(open());
  int opened = kBusy, whole = 0, refused = 0;
  constexpr int kRequests = 20 * kBusy;
  while (whole < kRequests) {
    ASSERT_GT(::poll(busy.data(), busy.size(), kAnswerWaitMs), 0) << whole << " answers";
    for (size_t i = 0; i < busy.size(); ++i) {
      if (busy[i].fd < 0 || busy[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::recv(busy[i].fd, chunk, sizeof chunk, 0);
      if (got > 0) {
        answers[i].append(chunk, static_cast<size_t>(got));
        continue;
      }
      // The whole answer (the server closed its side): the client closes at once and opens the next.
      ++whole;
      refused += StatusLine(answers[i]) != "HTTP/1.0 200 OK";
      ::close(busy[i].fd);
      answers[i].clear();
      busy[i] = opened < kRequests ? open() : pollfd{-1, 0, 0};
      opened += opened < kRequests;
    }
  }
  EXPECT_EQ(refused, 0);
}

// A client that keeps sending after its answer is drained a bounded part at a time: the loop's next
// round finds the rest of its bytes still waiting, and what else was ready has had its turn.
TEST(HttpServerDrainTest, ADrainingClientHandsTheLoopBackAfterItsBound) {
  InProcessServer server([](ServerSettings& settings) { settings.limits.linger = std::chrono::seconds(600); });
  WriteFile(server.root() + "/index.htm", "<html>hello</html>");
  ASSERT_TRUE(server.Start());
  const int fd = Connect(server.port());
  SendAll(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
  char chunk[4096];
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
  }  // the whole answer: the server drains the connection now
  int drained = -1;  // the server's end of the connection
  server.OnLoop([&] {
    CRequestSocket* socket = server.app().doc().FindSocket(1);
    drained = socket != nullptr ? socket->fd() : -1;
  });
  ASSERT_GE(drained, 0);
  const auto unread = [&] {
    int count = -1;
    ::ioctl(drained, FIONREAD, &count);
    return count;
  };
  const int room = 1 << 20;
  ::setsockopt(drained, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);

  // With the loop held in a call of its own, 256 KiB arrive; a second call waits behind the first.
  constexpr int kSent = 256 * 1024;
  std::promise<void> holding, go, measured;
  int left = -1;
  server.app().loop().PostCall([&] {
    holding.set_value();
    go.get_future().wait();
  });
  holding.get_future().wait();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string bytes(kSent, 'j');
  size_t sent = 0;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
    return sent == bytes.size() && unread() == kSent;
  }));
  server.app().loop().PostCall([&] {
    left = unread();
    measured.set_value();
  });
  go.set_value();
  // One round later: one drain of the connection, then the second call.
  measured.get_future().wait();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kSent);
  ::close(fd);
  EXPECT_TRUE(server.WaitForConnections(0));
}

// A long body waits in an unnamed file of the work folder rather than in memory, and the file goes
// with the request. While the work folder's disk is below its floor a long body is refused; a short
// one, which stays in memory, is not.
TEST(HttpServerBodyTest, ALongBodyWaitsInAnUnnamedFileOfTheWorkFolder) {
  InProcessServer server;
  const std::string work = server.home() + "/work";
  std::filesystem::create_directories(work);
  SelectRegistryRoot();
  char error[512];
  ASSERT_TRUE(WriteRegString("basedir", (work + "/").c_str(), error, sizeof error)) << error;
  ASSERT_TRUE(server.Start());
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  const std::string head = "POST /tabulon.exe?run=echo HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const int fd = Connect(server.port(), 30000);
  SendAll(fd, head + body.substr(0, 100000));
  test_support::WaitUntil([&] { return FilesOpenIn(work) != 0; });
  EXPECT_EQ(FilesOpenIn(work), 1u);
  EXPECT_EQ(CountEntries(work), 0u) << "the file has no name";
  SendAll(fd, body.substr(100000));
  const std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(answer.substr(answer.size() - body.size() - 5), "BODY:" + body);
  ASSERT_TRUE(server.WaitForConnections(0));
  EXPECT_EQ(FilesOpenIn(work), 0u);

  SetWorkFolderSpaceForTesting(uint64_t{100} << 20, uint64_t{100} << 30);  // 100 MiB free of 100 GiB
  const std::string refused = Exchange(server.port(), {head + body});
  EXPECT_EQ(StatusLine(refused), "HTTP/1.0 507 Insufficient Storage");
  EXPECT_NE(Body(refused).find("disk is nearly full: 100 MiB free, new work needs at least 1025 MiB"),
            std::string::npos)
      << refused;
  const std::string shortBody = "POST /tabulon.exe?run=echo HTTP/1.0\r\nContent-Length: 5\r\n\r\nshort";
  EXPECT_EQ(Body(Exchange(server.port(), {shortBody})).substr(Body(Exchange(server.port(), {shortBody})).size() - 10),
            "BODY:short");
  SetWorkFolderSpaceForTesting(0, 0);
  EXPECT_EQ(server.engine().calls(), 3);
}

// Out of descriptors, accepting fails at once for as long as the connection waits: the listener is
// not watched until a descriptor is freed, and the connections that waited are served then.
TEST(HttpServerDescriptorsTest, OutOfDescriptorsTheListenerWaitsInsteadOfSpinning) {
  InProcessServer server([](ServerSettings& settings) { settings.sweep_period = std::chrono::milliseconds(50); });
  WriteFile(server.root() + "/index.htm", "<html>hello</html>");
  ASSERT_TRUE(server.Start());
  pid_t service = 0;
  server.OnLoop([&] { service = ::gettid(); });
  // What this test needs while descriptors are out: the client's socket, the service thread's times,
  // and a sweep made before (a sanitized build checks the clock's type at its first call, with a pipe).
  server.Sweep();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int times = ::open(("/proc/self/task/" + std::to_string(service) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(times, 0);
  const auto cpuTicks = [&] {
    char text[1024] = {};
    const ssize_t n = ::pread(times, text, sizeof text - 1, 0);
    return ProcessorTicks(std::string(text, static_cast<size_t>(std::max<ssize_t>(n, 0))));
  };
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> taken;
  for (int fd; (fd = ::dup(times)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);  // waits in the queue
  SendAll(client, "GET /index.htm HTTP/1.0\r\n\r\n");
  bool accepting = true;
  test_support::WaitUntil([&] {
    server.OnLoop([&] { accepting = server.app().doc().accepting(); });
    return !accepting;
  });
  EXPECT_FALSE(accepting);
  // Half a second of processor time for this thread: a service thread that spun would get about as
  // much; one that waits spends hardly any.
  const long long before = cpuTicks();
  SpinFor(std::chrono::milliseconds(500));
  const long long spent = cpuTicks() - before;
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 8);

  for (const int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(times);
  timeval wait{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string answer = ReadAll(client);
  ::close(client);
  EXPECT_EQ(Body(answer), "<html>hello</html>");
  server.OnLoop([&] { accepting = server.app().doc().accepting(); });
  EXPECT_TRUE(accepting);
}

}  // namespace
