// The web console through the built TabulonSvr on a loopback port: every page and job, logged on and
// not, the settings they store, and the refusals of hostile requests (forged or missing form tokens,
// cross-site posts, open redirects, script in reflected values, cookies of similar names, logon
// floods). Requests are plain HTTP/1.0 over a socket, as a browser would send them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/admin_password.h"
#include "common/tests/local_http_server.h"
#include "console/tests/program_runner.h"
#include "mail/tests/real_smtp_server.h"
#include "net/tests/held_port.h"
#include "platform/tests/wait_until.h"
#include "webapp/task_outcome.h"
#include "webapp/page_text.h"
#include "webapp/tests/cgi_request_support.h"
#include "webapp/tests/road_cases.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using console_test::ReadFile;
using console_test::RunProgram;
using console_test::WriteFile;

constexpr char kPassword[] = "console-test-pw";

struct Response {
  std::string status;  // the status line
  std::string head;    // the header lines
  std::string body;
  // The value of the first header line `name` (any case). A plain scan: a regular expression would
  // recurse once per character of a long value.
  std::string Header(const std::string& name) const {
    for (size_t start = 0; start < head.size();) {
      size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(start, end - start);
      if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        const size_t value = line.find_first_not_of(" \t", name.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
      start = end + 2;
    }
    return std::string();
  }
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string FormEncode(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + name + "=" + FormEncode(value);
  return body;
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

class WebConsoleServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-console-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = fs::canonical(dir).string();
    settings_ = root_ + "/settings";
    work_ = root_ + "/work";
    for (const std::string& folder : {settings_, work_, root_ + "/home", root_ + "/tmp"}) fs::create_directories(folder);
    fs::copy(fs::path(TABULON_SVR_BINARY).parent_path() / "wwwroot", root_ + "/home/wwwroot", fs::copy_options::recursive);
    const char* source = std::getenv("TABULON_SOURCE_DIR");
    fs::copy_file(std::string(source != nullptr ? source : "../..") + "/examples/sales_by_region.htm",
                  work_ + "/sales.htm");
    env_ = {{"TABULON_SYSTEM_SETTINGS_DIR", settings_},
            {"TABULON_USER_SETTINGS_DIR", settings_},
            {"TABULON_SERVER_HOME", root_ + "/home"},
            {"TABULON_SERVER_BIND", "127.0.0.1"},
            {"TMPDIR", root_ + "/tmp"}};
    PutString("basedir", work_);
    PutDword("hidepath", 0);
  }
  void TearDown() override {
    StopServer();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Key() const { return settings_ + "/software/ormand.kest/tabulon/"; }
  void PutValue(const std::string& name, const std::string& type, const std::string& bytes) {
    fs::create_directories(Key());
    WriteFile(Key() + name, type + "\n" + bytes);
  }
  void PutString(const std::string& name, const std::string& text) { PutValue(name, "string", text); }
  void PutDword(const std::string& name, uint32_t value) {
    PutValue(name, "dword", std::string(reinterpret_cast<const char*>(&value), 4));
  }
  // The stored value's bytes; "<none>" when it is missing.
  std::string Stored(const std::string& name) {
    if (!fs::exists(Key() + name)) return "<none>";
    const std::string text = ReadFile(Key() + name);
    return text.substr(text.find('\n') + 1);
  }
  void SetPassword(const std::string& password) {
    const auto result = RunProgram(TABULON_BINARY, {"--setpwd:"}, env_, password + "\n");
    ASSERT_EQ(result.code, 0) << result.out << result.err;
  }

  // `program` is TABULON_SVR_BINARY, or TABULON_SVR_TEST_CLOCK_BINARY with the clock of logons stopped
  // at StartServerWithStoppedLogonClock's time.
  void StartServer(const char* program = TABULON_SVR_BINARY) {
    port_ = held_.port();
    PutDword("http_port", static_cast<uint32_t>(port_));
    std::vector<std::string> env;
    // The test's own values replace any of the same name that an earlier test left in the process.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (env_.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char sw[] = "-startserver";
    char* argv[] = {path.data(), sw, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    const bool listening = test_support::WaitUntil([&] {
      const int fd = Connect(port_);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
    if (!listening) FAIL() << "TabulonSvr did not listen";
  }
  // The server whose clock of logons stands at kLogonTime: a back-off lasts until the test ends,
  // however long its requests take.
  static constexpr int64_t kLogonTime = 1'800'000'000'000;
  void StartServerWithStoppedLogonClock() {
    env_["TABULON_TEST_LOGON_TIME_MS"] = std::to_string(kLogonTime);
    StartServer(TABULON_SVR_TEST_CLOCK_BINARY);
  }
  void StopServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  Response Send(const std::string& method, const std::string& target, const std::string& cookie = "",
                const std::string& body = "", std::vector<std::string> headers = {}) {
    Response response;
    const int fd = Connect(port_);
    if (fd < 0) return response;
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    if (method == "POST") {
      const bool typed = std::any_of(headers.begin(), headers.end(),
                                     [](const std::string& header) { return header.rfind("Content-Type:", 0) == 0; });
      if (!typed) request += "Content-Type: application/x-www-form-urlencoded\r\n";
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string whole;
    char block[65536];
    for (;;) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 60000) <= 0) break;
      const ssize_t n = ::recv(fd, block, sizeof block, 0);
      if (n <= 0) break;
      whole.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t line = whole.find("\r\n");
    const size_t split = whole.find("\r\n\r\n");
    if (line == std::string::npos || split == std::string::npos) return response;
    response.status = whole.substr(0, line);
    response.head = whole.substr(line + 2, split - line - 2);
    response.body = whole.substr(split + 4);
    return response;
  }
  Response Get(const std::string& query, const std::string& cookie = "", std::vector<std::string> headers = {}) {
    return Send("GET", "/tabulon.exe?" + query, cookie, "", std::move(headers));
  }
  Response Post(const std::string& body, const std::string& cookie = "", std::vector<std::string> headers = {}) {
    return Send("POST", "/tabulon.exe", cookie, body, std::move(headers));
  }
  // A form of the upload page: the report as the file field UploadFile, then the other fields.
  Response Upload(const std::string& report, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<webapp_test::MultipartField> parts = {{"UploadFile", report, "r.htm"}};
    for (const auto& [name, value] : fields) parts.push_back({name, value, ""});
    return Send("POST", "/tabulon.exe", "", webapp_test::MultipartBody(parts),
                {std::string("Content-Type: multipart/form-data; boundary=") + webapp_test::kBoundary});
  }
  Response Page(const std::string& name, const std::string& cookie = "") {
    return Get("job=getwebpage&pagename=" + name, cookie);
  }

  // Logs on with the password; returns the Cookie header value.
  std::string LogOn(const std::string& password = kPassword) {
    const Response response = Post(Form({{"job", "logon"}, {"password", password}}));
    std::smatch match;
    const std::string line = response.Header("Set-Cookie");
    if (!std::regex_search(line, match, std::regex("tabulontoauth=([0-9a-f]{32})"))) return std::string();
    return "tabulontoauth=" + match[1].str();
  }
  // The form token that the pages of this logon carry.
  std::string Csrf(const std::string& cookie) {
    const Response page = Page("setup", cookie);
    std::smatch match;
    if (!std::regex_search(page.body, match, std::regex("var v_csrf = \"([0-9a-f]*)\""))) return std::string();
    return match[1];
  }
  std::string Origin() const { return "Origin: http://127.0.0.1:" + std::to_string(port_); }
  // The places and files of the cases both roads answer alike, with `reportServer` admitted.
  webapp_test::RoadPlaces PrepareRoad(const LocalHttpServer& reportServer) {
    const webapp_test::RoadPlaces places{root_ + "/reports", root_ + "/outside", reportServer.Url("")};
    for (const std::string& folder : {places.reports, places.outside}) fs::create_directories(folder);
    webapp_test::MakeRoadFiles(places);
    PutString("filepathprefix", webapp_test::RoadPrefixes(places));
    return places;
  }
  // A request of the cases both roads answer alike (road_cases.h).
  Response Road(const webapp_test::RoadRequest& request, const std::string& cookie = "") {
    if (request.method == "GET") return Get(request.text, cookie);
    std::vector<std::string> headers = {Origin()};
    if (!request.contentType.empty()) headers.push_back("Content-Type: " + request.contentType);
    return Post(request.text, cookie, headers);
  }

  std::string root_, settings_, work_;
  std::map<std::string, std::string> env_;
  HeldPort held_;  // the server's port, until a test moves it
  int port_ = 0;
  pid_t pid_ = -1;
};

bool IsLogonPage(const Response& response) { return response.body.find("<title>Logon</title>") != std::string::npos; }

TEST_F(WebConsoleServerTest, PagesForEveryoneAndPagesBehindTheLogon) {
  SetPassword(kPassword);
  StartServer();
  struct Case {
    const char* page;
    bool logon;          // needs a logged-on administrator
    const char* marker;  // what the page shows (logged on)
  } cases[] = {
      {"index", false, "Converts a report page"},
      {"upload", false, "name=\"UploadFile\""},
      {"setcookie", false, "Setting Default Parameter Values Of Current Client"},
      {"testemail", false, "I am sorry you have to setup the email account first."},
      {"about", false, "Release Date: "},
      {"iplist", false, "ipList[0] = \"Computer Name/IP\";"},
      {"getuserinfo", false, "<pre>"},
      {"setfilepathprefix", false, "var v_prefix4 = \"\"; "},
      {"setup", true, "Common settings"},
      {"emailsetup", true, "name=\"smtpsvr\""},
      {"basedir", true, "Setup the &quot;basedir&quot; parameter"},
      {"setdfltvalue", true, "Default Conversion Settings of the Tabulon Server"},
      {"changepwd", true, "name=\"oldpwd\""},
      {"changeport", true, "this.document.form1.port.value= \"" },
  };
  const std::string cookie = LogOn();
  ASSERT_FALSE(cookie.empty());
  for (const Case& c : cases) {
    const Response anonymous = Page(c.page);
    EXPECT_EQ(anonymous.status, "HTTP/1.0 200 OK") << c.page;
    if (c.logon) {
      EXPECT_TRUE(IsLogonPage(anonymous)) << c.page;
      // The logon leads back to the page asked for.
      EXPECT_NE(anonymous.body.find(std::string("pagename=") + c.page + "\" ; "), std::string::npos) << anonymous.body;
    } else {
      EXPECT_NE(anonymous.body.find(c.marker), std::string::npos) << c.page << "\n" << anonymous.body;
    }
    const Response logged = Page(c.page, cookie);
    EXPECT_NE(logged.body.find(c.marker), std::string::npos) << c.page << "\n" << logged.body;
  }
  const std::string port = "this.document.form1.port.value= \"" + std::to_string(port_) + "\"";
  EXPECT_NE(Page("changeport", cookie).body.find(port), std::string::npos);

  // What a page holds about the server is the administrator's only.
  EXPECT_EQ(Page("about").body.find("Current user:"), std::string::npos);
  EXPECT_NE(Page("about", cookie).body.find("Current user:"), std::string::npos);
  EXPECT_EQ(Page("getuserinfo").body.find("NameSamCompatible"), std::string::npos);
  EXPECT_NE(Page("getuserinfo", cookie).body.find("NameSamCompatible"), std::string::npos);
  PutString("filepathprefix", "file:" + work_ + "\r\n");
  EXPECT_EQ(Page("setfilepathprefix").body.find(work_), std::string::npos);
  EXPECT_NE(Page("setfilepathprefix").body.find("You should logon first"), std::string::npos);
  EXPECT_NE(Page("setfilepathprefix", cookie).body.find("var v_prefix1 = \"file:" + work_ + "\"; "), std::string::npos);
  // The server has seen this client: the list shows it to the administrator.
  EXPECT_EQ(Page("iplist").body.find("ipList[1]"), std::string::npos);
  EXPECT_NE(Page("iplist", cookie).body.find("ipList[1] = "), std::string::npos);

  // How to set a forgotten password: the server's own reset. Where the static folder belongs, should
  // it be missing: the web root, named to the administrator only.
  EXPECT_NE(Page("setup").body.find("var v_reset_command = \"TabulonSvr -resetpwd\" ; "), std::string::npos);
  EXPECT_NE(Page("index").body.find("var v_web_root = \"\" ; "), std::string::npos);
  EXPECT_NE(Page("index", cookie).body.find("var v_web_root = \"" + root_ + "/home/wwwroot\" ; "), std::string::npos);

  // The static folder the pages load is served from the web root.
  EXPECT_EQ(Send("GET", "/tbnweb/links.xml").status, "HTTP/1.0 200 OK");
  EXPECT_EQ(Send("GET", "/tbnweb/css/style.css").status, "HTTP/1.0 200 OK");
  for (const char* page : {"index", "manager", "setdfltvalue", "emailsetup", "testacct", "normal"}) {
    EXPECT_NE(ReadFile(root_ + "/home/wwwroot/tbnweb/links.xml").find(std::string("page=\"") + page + "\""),
              std::string::npos);
  }
}

TEST_F(WebConsoleServerTest, NoPasswordThatAnybodyKnowsLogsOn) {
  StartServer();
  // Nothing stored: every logon is refused, and the page says how to set a password.
  Response refused = Post(Form({{"job", "logon"}, {"password", "qorvu"}}));
  EXPECT_TRUE(IsLogonPage(refused));
  EXPECT_EQ(refused.Header("Set-Cookie"), "");
  EXPECT_NE(refused.body.find("TabulonSvr -init"), std::string::npos);
  EXPECT_NE(refused.body.find("var v_password_set = false"), std::string::npos);
  // The build's default stored (an older reset): refused the same way, also as the old password.
  PutString("adinpwd", MakeAdminPasswordHash("qorvu"));
  refused = Post(Form({{"job", "logon"}, {"password", "qorvu"}}));
  EXPECT_EQ(refused.Header("Set-Cookie"), "");
  const Response change = Post(Form({{"job", "changepwd"}, {"oldpwd", "qorvu"}, {"password", "mine-12345"}}));
  EXPECT_EQ(change.Header("Set-Cookie"), "");
  EXPECT_TRUE(CheckAdminPassword("qorvu", Stored("adinpwd").c_str()));
}

TEST_F(WebConsoleServerTest, LogonCookieRedirectAndLogoff) {
  SetPassword(kPassword);
  StartServer();
  // A wrong password: the page again, naming the user type, never the typed text.
  const Response wrong = Post(Form({{"job", "logon"}, {"password", "not-it-1"}}));
  EXPECT_TRUE(IsLogonPage(wrong));
  EXPECT_NE(wrong.body.find("The password is invalid, please try again. (Current user type: Administrator)"),
            std::string::npos);
  EXPECT_EQ(wrong.body.find("not-it-1"), std::string::npos);
  EXPECT_EQ(wrong.Header("Set-Cookie"), "");
  // Letter case counts.
  EXPECT_EQ(LogOn("CONSOLE-TEST-PW"), "");
  EXPECT_NE(Post(Form({{"job", "logon"}})).body.find("Missing password"), std::string::npos);
  // A password travels only in a posted form.
  EXPECT_EQ(Get("job=logon&password=" + std::string(kPassword)).Header("Set-Cookie"), "");

  struct Case {
    std::string next;
    std::string refresh;
  } cases[] = {
      {"", "0;URL=/\""},
      {"/tabulon.exe?job=getwebpage&pagename=setup", "0;URL=/tabulon.exe&#x3F;job&#x3D;getwebpage&#x26;pagename&#x3D;setup\""},
      {"//elsewhere.example/", "0;URL=/\""},
      {"/\\elsewhere.example/", "0;URL=/\""},
      {"/%2F/elsewhere.example/", "0;URL=/\""},
      {"http://elsewhere.example/", "0;URL=/\""},
      {"/x\"><script>alert(1)</script>", "0;URL=/x&#x22;&#x3E;&#x3C;script&#x3E;alert&#x28;1&#x29;&#x3C;/script&#x3E;\""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields = {{"job", "logon"}, {"password", kPassword}};
    if (!c.next.empty()) fields.push_back({"nextpage", c.next});
    const Response ok = Post(Form(fields));
    EXPECT_NE(ok.body.find("<meta http-equiv=\"Refresh\" content=\"" + c.refresh), std::string::npos)
        << c.next << "\n" << ok.body;
    const std::string cookie = ok.Header("Set-Cookie");
    EXPECT_TRUE(std::regex_match(cookie, std::regex("tabulontoauth=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict")))
        << cookie;
  }

  const std::string cookie = LogOn();
  const std::string token = cookie.substr(cookie.find('=') + 1);
  EXPECT_FALSE(IsLogonPage(Page("setup", cookie)));
  // Only the exact name is the logon cookie; a value the server never issued is nobody's.
  EXPECT_TRUE(IsLogonPage(Page("setup", "tabulontoauth2=" + token)));
  EXPECT_TRUE(IsLogonPage(Page("setup", "xtabulontoauth=" + token)));
  EXPECT_TRUE(IsLogonPage(Page("setup", "tabulontoauth=" + std::string(32, '0'))));
  EXPECT_FALSE(IsLogonPage(Page("setup", "a=b; tabulontoauth=" + token + "; tabulontocookie=A:0,")));
  EXPECT_FALSE(IsLogonPage(Page("setup", "tabulontocookie=A:0,; tabulontoauth=" + token)));
  // The logon state is shared: a restarted server still knows the token.
  StopServer();
  StartServer();
  EXPECT_FALSE(IsLogonPage(Page("setup", cookie)));
  // The logoff ends it.
  const Response off = Get("job=logoff", cookie);
  EXPECT_NE(off.body.find("You have logged off"), std::string::npos);
  EXPECT_NE(off.Header("Set-Cookie").find("tabulontoauth=;"), std::string::npos);
  EXPECT_TRUE(IsLogonPage(Page("setup", cookie)));
}

TEST_F(WebConsoleServerTest, ClientSettingsCookie) {
  StartServer();
  const Response set = Post(Form({{"job", "setcookie"}, {"fileformat", "xml"}, {"maxrow", "0"}}));
  EXPECT_NE(set.body.find("Setup completed."), std::string::npos);
  const std::string line = set.Header("Set-Cookie");
  ASSERT_EQ(line.rfind("tabulontocookie=A:", 0), 0u) << line;
  EXPECT_NE(line.find("B:4,C:0,"), std::string::npos);
  EXPECT_TRUE(std::regex_search(line, std::regex(";expires=[A-Z][a-z]+day,[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} [0-9:]{8} GMT")))
      << line;
  const std::string style = line.substr(std::strlen("tabulontocookie="), line.find(';') - std::strlen("tabulontocookie="));
  // No stored defaults in force: the cookie applies, and a request parameter still wins.
  const std::string cookie = "tabulontocookie=" + style;
  EXPECT_NE(Page("index", cookie).body.find("fileformat[4].checked"), std::string::npos);
  EXPECT_NE(Page("index", cookie).body.find("maxrow.value = \"auto\""), std::string::npos);
  EXPECT_NE(Get("job=getwebpage&pagename=index&fileformat=mht", cookie).body.find("fileformat[3].checked"),
            std::string::npos);
  // Stored defaults in force: the cookie is ignored.
  PutString("style", "A:0,B:1,C:100,D:0,");
  PutDword("enablestyle", 1);
  EXPECT_NE(Page("index", cookie).body.find("fileformat[1].checked"), std::string::npos);
  const Response removed = Get("job=delcltsetting");
  EXPECT_NE(removed.body.find("Finish successful."), std::string::npos);
  EXPECT_TRUE(std::regex_search(removed.Header("Set-Cookie"), std::regex("^tabulontocookie=;expires=")));
}

TEST_F(WebConsoleServerTest, SettingsJobsStoreTheirValues) {
  SetPassword(kPassword);
  StartServer();
  const std::string cookie = LogOn();
  const std::string csrf = Csrf(cookie);
  ASSERT_EQ(csrf.size(), 32u);
  const auto job = [&](std::vector<std::pair<std::string, std::string>> fields) {
    fields.push_back({"csrftoken", csrf});
    return Post(Form(fields), cookie, {Origin()});
  };

  const std::string cache = root_ + "/cache";
  fs::create_directories(cache);
  EXPECT_NE(job({{"job", "setbasedir"}, {"basedir", cache + "/"}, {"hidepath", "on"}}).body.find("Setup completed."),
            std::string::npos);
  EXPECT_EQ(Stored("basedir"), cache);
  EXPECT_EQ(Stored("hidepath"), std::string("\x01\0\0\0", 4));
  WriteFile(root_ + "/afile", "x");
  EXPECT_NE(job({{"job", "setbasedir"}, {"basedir", root_ + "/afile"}}).body.find("The directory doesn&#39;t exists"),
            std::string::npos);
  EXPECT_NE(job({{"job", "setbasedir"}, {"basedir", root_ + "/missing"}}).body.find("INVALID_HANDLE_VALUE , "),
            std::string::npos);
  EXPECT_NE(job({{"job", "setbasedir"}}).body.find("Setup the &quot;basedir&quot; parameter"), std::string::npos);
  EXPECT_EQ(Stored("basedir"), cache);

  EXPECT_NE(job({{"job", "setdfltvalue"}, {"fileformat", "xml"}, {"disposition", "attachment"}}).body.find("Setup completed."),
            std::string::npos);
  EXPECT_NE(Stored("style").find("B:4,C:"), std::string::npos);
  EXPECT_NE(Stored("style").find("D:1,"), std::string::npos);
  EXPECT_EQ(Stored("enablestyle"), std::string("\x01\0\0\0", 4));
  job({{"job", "deactivatedfltvalue"}});
  EXPECT_EQ(Stored("enablestyle"), std::string("\0\0\0\0", 4));
  job({{"job", "activatedfltvalue"}});
  EXPECT_EQ(Stored("enablestyle"), std::string("\x01\0\0\0", 4));

  // The answer says which kinds of path are admitted now: a file: prefix alone shuts out the others.
  const Response prefixes = job({{"job", "setfilepathprefix"}, {"prefix1", "  "}, {"prefix3", " file:" + work_ + " "}});
  EXPECT_EQ(Stored("filepathprefix"), "file:" + work_ + "\r\n");
  EXPECT_NE(prefixes.body.find("<li>file:/... (files of this server): only under file:" + work_ + "</li>"),
            std::string::npos)
      << prefixes.body;
  EXPECT_NE(prefixes.body.find("<li>/... (pages of this web server): none: no prefix of this kind is stored</li>"),
            std::string::npos);
  // What is not a prefix of one of the three forms is refused, and nothing is stored.
  for (const char* bad : {"not a prefix at all", "file:reports", "http://", "ftp://host/reports", "reports/"}) {
    const Response refused = job({{"job", "setfilepathprefix"}, {"prefix1", "/reports/"}, {"prefix2", bad}});
    EXPECT_NE(refused.body.find(" is not a path prefix: each one begins with file:/"), std::string::npos) << bad;
    EXPECT_NE(refused.body.find("var v_prefix1 = \"/reports/\"; "), std::string::npos) << bad;
    EXPECT_EQ(Stored("filepathprefix"), "file:" + work_ + "\r\n") << bad;
  }
  const Response none = job({{"job", "setfilepathprefix"}});
  EXPECT_EQ(Stored("filepathprefix"), "");
  EXPECT_NE(none.body.find("<li>/... (pages of this web server): every page</li>"), std::string::npos) << none.body;

  struct MailCase {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* message;
  } mailCases[] = {
      {{{"smtpsvr", "mail.example"}}, "Email Address not found"},
      {{{"emailaddr", "reports"}, {"smtpsvr", "mail.example"}}, "Invalid Email Address"},
      {{{"emailaddr", "r@example.com"}, {"smtpsvr", ""}}, "SMTP server not found"},
      {{{"emailaddr", "r@example.com"}, {"smtpsvr", "mail.example"}, {"authen", "on"}, {"password", "x"}},
       "User name not found"},
      {{{"emailaddr", "r@example.com"}, {"smtpsvr", "mail.example"}, {"authen", "on"}, {"username", "u"}, {"password", ""}},
       "Password not found"},
  };
  for (MailCase& c : mailCases) {
    c.fields.push_back({"job", "setupemail"});
    EXPECT_NE(job(c.fields).body.find(c.message), std::string::npos) << c.message;
  }
  EXPECT_EQ(Stored("emailaddr"), "<none>");
  const Response mail = job({{"job", "setupemail"}, {"emailaddr", "r@example.com"}, {"smtpsvr", "mail.example:25"},
                             {"authen", "on"}, {"username", "u"}, {"password", "smtp-secret"},
                             {"mailtodomains", "example.com"}});
  EXPECT_NE(mail.body.find("pagename=testemail"), std::string::npos) << mail.body;
  EXPECT_EQ(Stored("emailaddr"), "r@example.com");
  EXPECT_EQ(Stored("smtpsvr"), "mail.example:25");
  EXPECT_EQ(Stored("username"), "u");
  EXPECT_EQ(Stored("reqauthen"), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(Stored("smtpclearauth"), std::string("\0\0\0\0", 4));
  EXPECT_EQ(Stored("mailtodomains"), "example.com");
  EXPECT_NE(Stored("password"), "smtp-secret");
  // A list the mail jobs could not read back (they would admit no domain) is not stored.
  EXPECT_NE(job({{"job", "setupemail"}, {"emailaddr", "r@example.com"}, {"smtpsvr", "mail.example"},
                 {"mailtodomains", std::string(4096, 'a')}})
                .body.find("The list of mail-to domains is too long"),
            std::string::npos);
  EXPECT_EQ(Stored("mailtodomains"), "example.com");

  // Reopened, the page shows the stored account (examples only as placeholders), never its password;
  // saved back with the password field empty and only the domains changed, the account stays whole.
  const std::string account = Page("emailsetup", cookie).body;
  for (const char* line : {"var v_emailaddr = \"r@example.com\"; ", "var v_smtpsvr = \"mail.example:25\"; ",
                           "var v_authen = true; ", "var v_username = \"u\"; ", "var v_password_stored = true; "}) {
    EXPECT_NE(account.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(account.find("smtp-secret"), std::string::npos);
  EXPECT_EQ(account.find("value=\"smtp.example.com\""), std::string::npos);
  EXPECT_NE(account.find("placeholder=\"smtp.example.com\""), std::string::npos);
  const std::string scrambled = Stored("password");
  EXPECT_NE(job({{"job", "setupemail"}, {"emailaddr", "r@example.com"}, {"smtpsvr", "mail.example:25"}, {"authen", "on"},
                 {"username", "u"}, {"password", ""}, {"password2", ""}, {"mailtodomains", "example.com, partner.example"}})
                .body.find("Setup completed."),
            std::string::npos);
  EXPECT_EQ(Stored("password"), scrambled);
  EXPECT_EQ(Stored("smtpsvr"), "mail.example:25");
  EXPECT_EQ(Stored("mailtodomains"), "example.com, partner.example");
}

TEST_F(WebConsoleServerTest, PasswordChange) {
  SetPassword(kPassword);
  StartServer();
  const auto change = [&](const std::string& old, const char* fresh) {
    std::vector<std::pair<std::string, std::string>> fields = {{"job", "changepwd"}, {"oldpwd", old}};
    if (fresh != nullptr) fields.push_back({"password", fresh});
    return Post(Form(fields));
  };
  EXPECT_NE(change("wrong-one", "new-password-1").body.find("Invalid old password, please try again"), std::string::npos);
  EXPECT_NE(Post(Form({{"job", "changepwd"}})).body.find("Missing old password"), std::string::npos);
  EXPECT_NE(change(kPassword, nullptr).body.find("Missing new password"), std::string::npos);
  EXPECT_NE(change(kPassword, "").body.find("too short"), std::string::npos);
  EXPECT_NE(change(kPassword, "qorvu").body.find("the default password"), std::string::npos);
  EXPECT_NE(change(kPassword, std::string(64, 'x').c_str()).body.find("too long"), std::string::npos);
  const Response done = change(kPassword, "new-password-1");
  EXPECT_NE(done.body.find("Setup completed."), std::string::npos);
  EXPECT_FALSE(done.Header("Set-Cookie").empty());
  EXPECT_EQ(LogOn(), "");
  EXPECT_NE(LogOn("new-password-1"), "");

  // The longest password the rule allows logs on, and the logon page's field takes it whole.
  const std::string longest(kMaxAdminPassword, 'L');
  EXPECT_NE(change("new-password-1", longest.c_str()).body.find("Setup completed."), std::string::npos);
  EXPECT_NE(LogOn(longest), "");
  const std::string field = "name=\"password\" maxlength=\"" + std::to_string(kMaxAdminPassword) + "\"";
  EXPECT_NE(Page("setup").body.find(field), std::string::npos);
}

// An upload over the limit (a browser sends it whole before it reads the answer) gets the page that
// names the limit, which the upload page states beforehand.
TEST_F(WebConsoleServerTest, AnUploadOverTheLimitGetsThePageNamingIt) {
  StartServer();
  EXPECT_NE(Page("upload").body.find("at most 16 MB (16,793,600 bytes)"), std::string::npos);
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"UploadFile\"; filename=\"big.htm\"\r\n"
                     "Content-Type: text/html\r\n\r\n";
  body += std::string(17 * 1024 * 1024, 'x') + "\r\n--b--\r\n";
  const Response refused = Send("POST", "/tabulon.exe", "", body, {"Content-Type: multipart/form-data; boundary=b"});
  EXPECT_EQ(refused.status, "HTTP/1.0 413 Request Entity Too Large");
  EXPECT_NE(refused.body.find("<title>Error Page</title>"), std::string::npos) << refused.body.substr(0, 300);
  EXPECT_NE(refused.body.find("(ErrorCode 2009) The file to be uploaded should not larger than 16M"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);  // sales.htm alone
}

TEST_F(WebConsoleServerTest, EveryPasswordChangeEndsTheOtherLogons) {
  SetPassword(kPassword);
  StartServer();
  const std::string first = LogOn();
  const std::string second = LogOn();
  ASSERT_FALSE(IsLogonPage(Page("setup", first)));
  ASSERT_FALSE(IsLogonPage(Page("setup", second)));
  // The console's own change: the browser that made it gets a new logon, every other logon ends.
  const Response changed =
      Post(Form({{"job", "changepwd"}, {"oldpwd", kPassword}, {"password", "changed-pw-1"}}), second);
  std::smatch found;
  const std::string line = changed.Header("Set-Cookie");
  ASSERT_TRUE(std::regex_search(line, found, std::regex("tabulontoauth=([0-9a-f]{32})"))) << line;
  const std::string renewed = "tabulontoauth=" + found[1].str();
  EXPECT_FALSE(IsLogonPage(Page("setup", renewed)));
  EXPECT_TRUE(IsLogonPage(Page("setup", first)));
  EXPECT_TRUE(IsLogonPage(Page("setup", second)));
  // The console converter's --setpwd, and the server's -resetpwd (without a terminal it removes the
  // password), made while the server runs.
  SetPassword("changed-pw-2");
  EXPECT_TRUE(IsLogonPage(Page("setup", renewed)));
  const std::string third = LogOn("changed-pw-2");
  ASSERT_FALSE(IsLogonPage(Page("setup", third)));
  // A password piped to the reset was meant to be set: the reset refuses, and the password in force
  // still logs on (the piped one does not).
  const std::pair<const char*, const char*> resets[] = {{TABULON_SVR_BINARY, "-resetpwd"}, {TABULON_BINARY, "--resetpwd"}};
  for (const auto& [program, command] : resets) {
    const auto piped = RunProgram(program, {command}, env_, "newpass-1\n");
    EXPECT_EQ(piped.code, 1) << program;
    EXPECT_NE(piped.err.find("use \"tabulon --setpwd:\" instead"), std::string::npos) << piped.err;
  }
  EXPECT_EQ(LogOn("newpass-1"), "");
  EXPECT_FALSE(IsLogonPage(Page("setup", LogOn("changed-pw-2"))));
  const auto reset = RunProgram(TABULON_SVR_BINARY, {"-resetpwd"}, env_, "");
  ASSERT_EQ(reset.code, 0) << reset.out << reset.err;
  EXPECT_TRUE(IsLogonPage(Page("setup", third)));
}

TEST_F(WebConsoleServerTest, ParallelWrongPasswordsFromOneAddressCheckAtMostThree) {
  SetPassword(kPassword);
  StartServerWithStoppedLogonClock();
  std::atomic<int> checked{0}, held{0}, busy{0}, other{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 120; ++i) {
    guesses.emplace_back([&, i] {
      const Response response = Post(Form({{"job", "logon"}, {"password", "guess-" + std::to_string(i)}}));
      if (response.body.find("The password is invalid") != std::string::npos) {
        ++checked;
      } else if (response.status == "HTTP/1.0 429 Too Many Requests") {
        ++held;
      } else if (response.status == "HTTP/1.0 503 Service Unavailable") {
        ++busy;
      } else {
        ++other;
      }
    });
  }
  for (std::thread& guess : guesses) guess.join();
  // Three, and no more while the first lock holds, whatever the burst's length.
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(checked + held + busy, 120) << other;
  EXPECT_GT(held, 0);
}

// A logon flood: three wrong passwords are counted, and while the lock they start holds even the right
// one is refused at once, with the wait; so is the password change.
TEST_F(WebConsoleServerTest, ALogonFloodHoldsTheRightPasswordAndThePasswordChange) {
  SetPassword(kPassword);
  StartServerWithStoppedLogonClock();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Post(Form({{"job", "logon"}, {"password", "wrong-" + std::to_string(i)}})).body.find("The password is invalid"),
              std::string::npos);
  }
  EXPECT_EQ(ReadFile(settings_ + "/logon-state"),
            "F 127.0.0.1 3 " + std::to_string(kLogonTime + 1000) + " " + std::to_string(kLogonTime) + "\n");
  const Response held = Post(Form({{"job", "logon"}, {"password", kPassword}}));
  EXPECT_EQ(held.status, "HTTP/1.0 429 Too Many Requests");
  EXPECT_NE(held.body.find("Please try again in 1 seconds."), std::string::npos) << held.body;
  EXPECT_EQ(held.Header("Set-Cookie"), "");
  EXPECT_EQ(Post(Form({{"job", "changepwd"}, {"oldpwd", kPassword}, {"password", "x-12345"}})).status,
            "HTTP/1.0 429 Too Many Requests");
  EXPECT_TRUE(CheckAdminPassword(kPassword, Stored("adinpwd").c_str()));
}

TEST_F(WebConsoleServerTest, PortChange) {
  SetPassword(kPassword);
  StartServer();
  const std::string cookie = LogOn();
  const std::string csrf = Csrf(cookie);
  const auto change = [&](const std::string& port) {
    return Post(Form({{"job", "changeport"}, {"port", port}, {"csrftoken", csrf}}), cookie, {Origin()});
  };
  for (const char* bad : {"65536", "0", "abc", "-5", ""}) {
    const Response page = change(bad);
    EXPECT_NE(page.body.find("<title>Change Port</title>"), std::string::npos) << bad;
    EXPECT_TRUE(page.body.find("Invalid port number") != std::string::npos ||
                page.body.find("The port number should <= 65535") != std::string::npos)
        << bad << page.body;
  }
  EXPECT_NE(change(std::to_string(port_)).body.find("The port has not been changed"), std::string::npos);
  const HeldPort freshHeld;
  const int fresh = freshHeld.port();
  const Response moved = change(std::to_string(fresh));
  EXPECT_NE(moved.body.find("content=\"3;URL=http://127.0.0.1:" + std::to_string(fresh) + "/\""), std::string::npos)
      << moved.body;
  port_ = fresh;
  EXPECT_EQ(Page("index").status, "HTTP/1.0 200 OK");
  uint32_t stored = 0;
  std::memcpy(&stored, Stored("http_port").data(), 4);
  EXPECT_EQ(static_cast<int>(stored), fresh);
}

TEST_F(WebConsoleServerTest, HostileRequestsAreRefusedOrInert) {
  SetPassword(kPassword);
  StartServer();
  const std::string cookie = LogOn();
  const std::string token = cookie.substr(cookie.find('=') + 1);
  const std::string csrf = Csrf(cookie);
  const std::string otherCsrf = Csrf(LogOn());
  const std::string prefix = "file:" + work_;
  struct Case {
    const char* what;
    std::string method;
    std::string cookie;
    std::string csrf;
    std::vector<std::string> headers;
    bool logonPage;  // answered by the logon page (not logged on)
  } cases[] = {
      {"no form token", "POST", cookie, "", {Origin()}, false},
      {"a forged form token", "POST", cookie, std::string(32, 'a'), {Origin()}, false},
      {"another logon's token", "POST", cookie, otherCsrf, {Origin()}, false},
      {"a GET", "GET", cookie, csrf, {}, false},
      {"a cross-site POST", "POST", cookie, csrf, {"Origin: http://elsewhere.example"}, false},
      {"a cross-site POST without Origin", "POST", cookie, csrf, {"Referer: http://elsewhere.example/page.htm"}, false},
      {"a sandboxed page's POST", "POST", cookie, csrf, {"Origin: null"}, false},
      {"no cookie", "POST", "", csrf, {Origin()}, true},
      {"a cookie of a similar name", "POST", "tabulontoauth2=" + token, csrf, {Origin()}, true},
  };
  for (const Case& c : cases) {
    const std::string body = Form({{"job", "setfilepathprefix"}, {"prefix1", prefix}, {"csrftoken", c.csrf}});
    const Response response = c.method == "POST" ? Post(body, c.cookie, c.headers)
                                                 : Get(body, c.cookie, c.headers);
    EXPECT_EQ(Stored("filepathprefix"), "<none>") << c.what;
    if (c.logonPage) {
      EXPECT_TRUE(IsLogonPage(response)) << c.what;
    } else {
      EXPECT_EQ(response.status, "HTTP/1.0 403 Forbidden") << c.what << "\n" << response.body;
      EXPECT_NE(response.body.find("The request was refused"), std::string::npos) << c.what;
    }
  }
  // The same request as the console's own form sends it is taken.
  Post(Form({{"job", "setfilepathprefix"}, {"prefix1", prefix}, {"csrftoken", csrf}}), cookie, {Origin()});
  EXPECT_EQ(Stored("filepathprefix"), prefix + "\r\n");

  // Script in every reflected value stays text.
  const std::string probe = "\"'><script>alert(1)</script>";
  const std::string encoded = FormEncode(probe);
  const std::vector<std::pair<std::string, std::string>> reflected = {
      {"job=" + encoded, cookie},
      {"job=getwebpage&pagename=" + encoded, cookie},
      {"job=getwebpage&pagename=setup&x=" + encoded, ""},  // the logon page's next page
      {"job=getwebpage&pagename=previewheader2&filepath=file:/x" + encoded + ".htm&pageto=2", ""},
      {"job=getwebpage&pagename=previewheader1&filepath=file:/x" + encoded + ".htm", ""},
      {"filepath=file:" + work_ + "/none" + encoded + ".htm&disposition=attachment", cookie},
      {"filepath=http://127.0.0.1:1/" + encoded + ".htm&disposition=attachment", cookie},
  };
  for (const auto& [query, with] : reflected) {
    const Response response = Get(query, with);
    EXPECT_EQ(response.body.find("<script>alert(1)"), std::string::npos) << query << "\n" << response.body;
    EXPECT_EQ(response.body.find("\"'>"), std::string::npos) << query;
  }
  const Response dump = Get("job=showpara&x=" + encoded);
  EXPECT_NE(dump.Header("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_EQ(dump.Header("X-Content-Type-Options"), "nosniff");

}

TEST_F(WebConsoleServerTest, PreviewPagesAndImages) {
  StartServer();
  const std::string report = work_ + "/sales.htm";
  const Response frames = Get("job=preview&filepath=file:" + report);
  EXPECT_NE(frames.body.find("<frameset rows=\"74,*\">"), std::string::npos) << frames.body;
  EXPECT_NE(frames.body.find("pagename=previewheader2&filepath=file%3A%2F"), std::string::npos);
  EXPECT_NE(frames.body.find("&pageto=3\""), std::string::npos);
  EXPECT_NE(frames.body.find("job=gethtml&pagefrom=1&pageto=1&filepath=file%3A%2F"), std::string::npos);

  const Response page = Get("job=gethtml&pagefrom=2&pageto=2&filepath=file:" + report);
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-top-navigation-by-user-activation");
  EXPECT_NE(page.body.find("Page 2 of 3"), std::string::npos);
  EXPECT_EQ(page.body.find("Page 1 of 3"), std::string::npos);
  EXPECT_NE(Get("job=gethtml&pageto=4&filepath=file:" + report).body.find("Please input page number between 1 and 3 ."),
            std::string::npos);
  EXPECT_NE(Get("job=gethtml&pagefrom=0&pageto=0&filepath=file:" + report).body.find("Page 3 of 3"), std::string::npos);

  const Response navigator = Get("job=getwebpage&pagename=previewheader2&filepath=file:" + report);
  EXPECT_NE(navigator.body.find("<TITLE>Oracle HTML Navigator</TITLE>"), std::string::npos);
  EXPECT_NE(navigator.body.find("var num_pages = 3\t\t\t// Total number of pages"), std::string::npos);
  EXPECT_EQ(Get("job=getwebpage&pagename=previewheader2").body, "");

  // A local report's images come through the engine.
  WriteFile(work_ + "/logo.gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 13));
  std::string pictureReport = ReadFile(report);
  pictureReport.insert(pictureReport.find("Ormand Supplies Ltd."), "<IMG SRC=logo.gif>");
  WriteFile(work_ + "/pic.htm", pictureReport);
  const Response pictured = Get("job=gethtml&filepath=file:" + work_ + "/pic.htm");
  EXPECT_NE(pictured.body.find("<IMG SRC=tabulon.exe?job=getgraph&filepath=" + FormEncode("file:" + work_ + "/") +
                               "logo.gif>"),
            std::string::npos)
      << pictured.body;
  const Response image = Get("job=getgraph&filepath=file:" + work_ + "/logo.gif");
  EXPECT_EQ(image.Header("Content-Type"), "image/gif");
  EXPECT_EQ(image.body, std::string("GIF89a\x01\0\x01\0\0\0\0;", 13));
  EXPECT_NE(Get("job=getgraph&filepath=file:" + report).body.find("(ErrorCode 2005)"), std::string::npos);
}

TEST_F(WebConsoleServerTest, APreviewNamesItsCopyOfTheReportByAnIdOnly) {
  StartServer();
  const std::string report = ReadFile(work_ + "/sales.htm");
  const Response frames = Upload(report, {{"job", "preview"}});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(frames.body, found, std::regex("filepath=PREVIEWID([0-9a-f]{32})%2EHTM&pageto=3\""))) << frames.body;
  const std::string id = found[1];
  const std::string reference = "PREVIEWID" + id + ".HTM";
  EXPECT_EQ(frames.body.find(work_), std::string::npos) << frames.body;
  EXPECT_NE(frames.body.find("job=gethtml&pagefrom=1&pageto=1&filepath=" + FormEncode(reference)), std::string::npos);
  // The copy is kept under a name of its own, and nothing else the upload made stays.
  const std::string kept = work_ + "/rep" + id + ".prv.tmp.html";
  EXPECT_TRUE(fs::exists(kept));
  size_t others = 0;
  for (const auto& entry : fs::directory_iterator(work_)) {
    const std::string name = entry.path().filename();
    others += name.rfind("rep", 0) == 0 && entry.path() != kept;
  }
  EXPECT_EQ(others, 0u);

  // The frames and the navigator work through the id; its pages show no path of the work folder.
  const Response page = Get("job=gethtml&pagefrom=2&pageto=2&filepath=" + reference);
  EXPECT_NE(page.body.find("Page 2 of 3"), std::string::npos) << page.body.substr(0, 600);
  const Response navigator = Get("job=getwebpage&pagename=previewheader2&pageto=3&filepath=" + reference);
  EXPECT_NE(navigator.body.find("var filepath = \"" + reference + "\""), std::string::npos) << navigator.body;
  EXPECT_EQ(navigator.body.find(work_), std::string::npos);
  const Response workbook = Get("job=getexcel&fileformat=xml&disposition=attachment&filepath=" + reference);
  EXPECT_NE(workbook.body.find("</Workbook>"), std::string::npos) << workbook.body.substr(0, 600);
  EXPECT_TRUE(fs::exists(kept));  // still there for the frames
  // The copy's own path is refused like any engine file.
  EXPECT_NE(Get("job=gethtml&filepath=file:" + kept).body.find("(ErrorCode 2024)"), std::string::npos);

  // An upload that fails: its page names no path of the work folder, and the upload is gone.
  const Response failed = Upload("no report at all", {{"job", "getexcel"}});
  EXPECT_NE(failed.body.find("<title>Error Page</title>"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find(work_), std::string::npos) << failed.body;
  others = 0;
  for (const auto& entry : fs::directory_iterator(work_)) others += entry.path().filename().string().rfind("rep", 0) == 0;
  EXPECT_EQ(others, 1u);
}

TEST_F(WebConsoleServerTest, ReportServerPagesAreRewritten) {
  StartServer();
  WriteFile(work_ + "/links.htm",
            "<html><head><base href=\"http://reports.example:8888/r/menu.htm\"></head><body>"
            "<a href=\"a.htm#top\">A</a> <a href=http://other.example/b.htm>B</a></body></html>");
  const Response links = Get("job=chglink&filepath=file:" + work_ + "/links.htm");
  EXPECT_NE(links.body.find("<a href=\"tabulon.exe?filepath=" + FormEncode("http://reports.example:8888/r/a.htm") + "\""),
            std::string::npos)
      << links.body;
  EXPECT_NE(links.body.find("<a href=tabulon.exe?filepath=" + FormEncode("http://other.example/b.htm") + ">"),
            std::string::npos);
  EXPECT_EQ(links.body.find("<base href"), std::string::npos);
  EXPECT_NE(links.Header("Content-Security-Policy").find("sandbox"), std::string::npos);

  WriteFile(work_ + "/frames.htm",
            "<html><head><base href=\"http://reports.example/r/\"></head><frameset cols=\"20%,*\">"
            "<frame src=\"toc.htm\"><frame name=\"main\" src=\"body.htm\"></frameset></html>");
  const Response frames = Get("job=analysebookmark&filepath=file:" + work_ + "/frames.htm");
  EXPECT_NE(frames.body.find("<frame src=\"tabulon.exe?job=chglink&filepath=" + FormEncode("http://reports.example/r/toc.htm")),
            std::string::npos)
      << frames.body;
  EXPECT_NE(frames.body.find("src=\"tabulon.exe?disposition=inline&filepath=" + FormEncode("http://reports.example/r/body.htm")),
            std::string::npos);
  EXPECT_NE(frames.body.find("</frameset></html>"), std::string::npos);

  // A parameter form of a report server, answered by the reader as a form.
  WriteFile(work_ + "/form.htm",
            "<html><head><title>Parameters</title></head><body><form method=\"post\" action=\"/reports/rwservlet\">"
            "<input name=\"p1\" value=\"x\"><input type=\"submit\"></form></body></html>");
  const Response form = Get("job=gethtml&saveasfile=" + FormEncode("a'b.xls") + "&filepath=file:" + work_ + "/form.htm");
  EXPECT_NE(form.Header("Content-Security-Policy").find("sandbox"), std::string::npos) << form.head << form.body;
  EXPECT_NE(form.body.find("action=\"http://127.0.0.1:"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("<input type='hidden' name='job' value='gethtml'>"), std::string::npos);
  EXPECT_NE(form.body.find("<input type='hidden' name='saveasfile' value='a&#x27;b.xls'>"), std::string::npos);
  EXPECT_NE(form.body.find("name='originaction'"), std::string::npos);
}

TEST_F(WebConsoleServerTest, DiagnosticsDownloadAndTaskPage) {
  StartServer();
  const Response dump = Get("job=showpara&filepath=http://h/r.htm&server=s1&userid=u/p@d");
  EXPECT_EQ(dump.body.rfind("QUERY_STRING\r\njob=showpara", 0), 0u) << dump.body;
  EXPECT_NE(dump.body.find("userid=u/p@d"), std::string::npos);
  EXPECT_NE(dump.body.find("[filepath] (Specify the location of the report to be processed)\r\n"
                           "http://h/r.htm&server=s1&userid=u/p@d\r\n"),
            std::string::npos)
      << dump.body;
  EXPECT_EQ(Get("job=showpara").status, "HTTP/1.0 200 OK");

  const Response program = Get("job=getclientsite");
  EXPECT_EQ(program.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(program.Header("Content-disposition"), "attachment;filename=tabulon");
  EXPECT_EQ(Sha256(program.body), Sha256(ReadFile(TABULON_BINARY)));

  // The task page names the task's secret in its status and stop addresses. The hide-path switch,
  // written as a file while the server runs, is in force from the next request.
  const std::string report = "filepath=file:" + work_ + "/sales.htm&disposition=attachment&fileformat=xml";
  EXPECT_EQ(Get(report).Header("Location"), "");
  PutDword("hidepath", 1);
  const Response hidden = Get(report);
  const std::string location = hidden.Header("Location");
  ASSERT_NE(location.find("HIDDENNAMEO"), std::string::npos) << hidden.head << hidden.body;
  const Response task = Send("GET", "/" + location);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(task.body, match, std::regex("var url = \"gettaskstatus\\?([0-9]+)&k=([0-9a-f]{32})\" ;")))
      << task.body;
  const std::string id = match[1];
  const std::string key = match[2];
  EXPECT_NE(task.body.find("var stop_job_url = \"stopthistask?" + id + "&k=" + key + "\" ;"), std::string::npos);
  EXPECT_NE(task.body.find("qzxtskid&#x3D;" + id + "." + key + "END"), std::string::npos) << task.body;
}

// The task page of a hidden-path conversion leads the browser to the conversion and then learns from
// the status answer how it ended: finished (100 %), failed with the error page's reason, or stopped.
// The conversion's own answer carries the status of how it ended.
TEST_F(WebConsoleServerTest, TheTaskPageLearnsHowItsConversionEnded) {
  std::atomic<bool> asked{false};
  std::atomic<bool> release{false};
  LocalHttpServer slow([&](const std::string&) {
    // A report server that answers once the test is done.
    asked = true;
    test_support::WaitUntil([&] { return release.load(); });
    return HttpResponse("200 OK", "text/html", "<html><table><tr><td>1</td></tr></table></html>");
  });
  PutDword("hidepath", 1);
  PutString("filepathprefix", "file:" + work_ + "\r\n" + slow.Url("/") + "\r\n");
  StartServer();
  struct Task {
    std::string conversion;  // where the page's refresh leads
    std::string status;
    std::string stop;
  };
  const auto openTaskPage = [&](const std::string& report) {
    Task task;
    const std::string location = Get("filepath=" + report + "&disposition=attachment&fileformat=xml").Header("Location");
    const Response page = Send("GET", "/" + location);
    std::smatch match;
    if (std::regex_search(page.body, match, std::regex("content=\"0;URL=([^\"]*)\""))) {
      // The address is written as an attribute: every character but a few as &#xHH;.
      task.conversion = PlainTextOfHtml(match[1]);
    }
    if (std::regex_search(page.body, match, std::regex("var url = \"(gettaskstatus[^\"]*)\""))) task.status = "/" + match[1].str();
    if (std::regex_search(page.body, match, std::regex("var stop_job_url = \"(stopthistask[^\"]*)\""))) task.stop = "/" + match[1].str();
    return task;
  };

  const Task done = openTaskPage("file:" + work_ + "/sales.htm");
  ASSERT_FALSE(done.conversion.empty());
  // The task page runs only its own scripts.
  EXPECT_TRUE(std::regex_match(Send("GET", "/" + Get("filepath=file:" + work_ + "/sales.htm&disposition=attachment")
                                                     .Header("Location"))
                                   .Header("Content-Security-Policy"),
                               std::regex("script-src 'nonce-[0-9a-f]{32}'; object-src 'none'; base-uri 'none'")));
  // The page is not the conversion: until the conversion runs, the task runs.
  EXPECT_NE(Send("GET", done.status).body.find("<percends>0</percends>\r\n<state value=\"running\"></state>"),
            std::string::npos)
      << Send("GET", done.status).body;
  EXPECT_EQ(Send("GET", done.conversion).Header("Content-disposition").rfind("attachment;filename=rep", 0), 0u);
  EXPECT_NE(Send("GET", done.status).body.find("<percends>100</percends>\r\n<state value=\"finished\"></state>"),
            std::string::npos);

  WriteFile(work_ + "/notes.htm", "plain words, no page");
  const Task failed = openTaskPage("file:" + work_ + "/notes.htm");
  const Response failure = Send("GET", failed.conversion);
  EXPECT_EQ(failure.status, "HTTP/1.0 400 Bad Request");
  EXPECT_NE(failure.body.find("<title>Error Page</title>"), std::string::npos);
  const std::string reason = Send("GET", failed.status).body;
  EXPECT_TRUE(std::regex_search(reason, std::regex("<state value=\"failed\">[^<]+\\(Error Code:13\\)</state>"))) << reason;

  const Task stopped = openTaskPage(slow.Url("/report.htm"));
  Response answer;
  std::thread conversion([&] { answer = Send("GET", stopped.conversion); });
  EXPECT_TRUE(test_support::WaitUntil([&] { return asked.load(); }));
  EXPECT_NE(Send("GET", stopped.status).body.find("<state value=\"running\"></state>"), std::string::npos);
  Send("GET", stopped.stop);
  conversion.join();
  release = true;
  EXPECT_EQ(answer.status, "HTTP/1.0 500 Internal Server Error");
  EXPECT_NE(answer.body.find("<title>Error Page</title>"), std::string::npos);
  EXPECT_NE(Send("GET", stopped.status).body.find("<state value=\"stopped\">The task has been stopped.</state>"),
            std::string::npos)
      << Send("GET", stopped.status).body;

  // A page whose refresh would make a longer request line than the server takes (a long mail subject)
  // fails at once, instead of waiting for a conversion that would be refused before it starts.
  const std::string query = "filepath=file:" + work_ + "/sales.htm&disposition=attachment&fileformat=xml&mailsubj=";
  const size_t shortLocation = Get(query + "s").Header("Location").size();
  ASSERT_GT(shortLocation, 0u);
  // The page's own request line just fits; its refresh, which adds the task's marker, does not.
  const std::string subject(8192 - std::strlen("GET / HTTP/1.0") - shortLocation - 10, 's');
  const std::string location = Get(query + "s" + subject).Header("Location");
  ASSERT_EQ(location.size() + std::strlen("GET / HTTP/1.0"), 8182u);
  const Response refused = Send("GET", "/" + location);
  EXPECT_EQ(refused.status, "HTTP/1.0 400 Bad Request");
  EXPECT_NE(refused.body.find("The conversion cannot be started: its address would make a request of 82"),
            std::string::npos)
      << refused.body.substr(0, 300);
  EXPECT_EQ(refused.body.find("Refresh"), std::string::npos);
}

// The mail jobs admit any recipient only for a logged-on administrator whose request came from a
// console form of this logon (its form token); everyone else, and the administrator's browser led by
// another page, is held to the `mailtodomains` list.
TEST_F(WebConsoleServerTest, MailJobsTakeTheAdministratorsRightOnlyFromAConsoleForm) {
  RealSmtpServer smtp{RealSmtpServer::Options()};
  ASSERT_GT(smtp.port(), 0);
  SetPassword(kPassword);
  PutString("emailaddr", "report@example.com");
  PutString("smtpsvr", "127.0.0.1:" + std::to_string(smtp.port()));
  PutDword("reqauthen", 0);
  PutString("mailtodomains", "example.com");
  StartServer();
  const std::string cookie = LogOn();
  const std::string csrf = Csrf(cookie);
  ASSERT_EQ(csrf.size(), 32u);
  const std::string otherCookie = LogOn();
  const std::string otherCsrf = Csrf(otherCookie);
  ASSERT_NE(otherCsrf, csrf);
  const std::string evil = "Origin: http://evil.example";

  struct Case {
    const char* what;
    std::string cookie;
    std::string token;
    std::vector<std::string> headers;
    const char* mailto;
    bool sent;
  } cases[] = {
      {"anybody, a listed domain", "", "", {}, "ann@example.com", true},
      {"anybody, another domain", "", "", {}, "x@elsewhere.example", false},
      {"a token without its logon", "", csrf, {}, "x@elsewhere.example", false},
      {"logged on, no form token", cookie, "", {Origin()}, "x@elsewhere.example", false},
      {"logged on, another logon's token", cookie, otherCsrf, {Origin()}, "x@elsewhere.example", false},
      {"logged on, from another site", cookie, csrf, {evil}, "x@elsewhere.example", false},
      {"logged on, the console's form", cookie, csrf, {Origin()}, "x@elsewhere.example", true},
  };
  int sent = 0;
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"job", "testemail"}, {"mailto", c.mailto}, {"subject", "test"}, {"mailbody", "Hello"}};
    if (!c.token.empty()) fields.push_back({"csrftoken", c.token});
    const Response response = Post(Form(fields), c.cookie, c.headers);
    if (c.sent) {
      EXPECT_NE(response.body.find(std::string("The email has been sent to ") + c.mailto), std::string::npos)
          << c.what << "\n" << response.body;
      ++sent;
    } else {
      EXPECT_NE(response.body.find("Mail to elsewhere.example is not allowed"), std::string::npos)
          << c.what << "\n" << response.body;
    }
    EXPECT_EQ(smtp.MessageCount(), sent) << c.what;
  }
  EXPECT_EQ(RealSmtpServer::Value(smtp.Message(sent - 1), "rcpt"), "x@elsewhere.example");

  // sendemail: its recipient form carries the logon's token, and the report goes out with it.
  const std::string report = "file:" + work_ + "/sales.htm";
  EXPECT_NE(Get("job=sendemail&filepath=" + FormEncode(report), cookie).body.find(
                "<input type=hidden name=\"csrftoken\" value=\"" + csrf + "\">"),
            std::string::npos);
  EXPECT_EQ(Get("job=sendemail&filepath=" + FormEncode(report)).body.find("csrftoken"), std::string::npos);
  const std::string send = "job=sendemail&filepath=" + FormEncode(report) + "&mailto=x%40elsewhere.example";
  EXPECT_NE(Get(send, cookie).body.find("Mail to elsewhere.example is not allowed"), std::string::npos);
  EXPECT_NE(Get(send + "&csrftoken=" + csrf, cookie).body.find("The email has been sent to x@elsewhere.example"),
            std::string::npos);
  ASSERT_EQ(smtp.MessageCount(), ++sent);
  EXPECT_EQ(smtp.Attachment(sent - 1, 0), ReadFile(work_ + "/sales.htm"));

  // A conversion's mailto: refused before anything is converted, or mailed and answered.
  const std::string convert = "filepath=" + FormEncode(report) + "&fileformat=xml&mailto=x%40elsewhere.example";
  const Response refused = Get(convert, cookie);
  EXPECT_NE(refused.body.find("Mail to elsewhere.example is not allowed"), std::string::npos) << refused.body;
  const Response converted = Get(convert + "&csrftoken=" + csrf, cookie);
  EXPECT_NE(converted.body.find("<Workbook"), std::string::npos) << converted.head << converted.body.substr(0, 300);
  EXPECT_EQ(smtp.MessageCount(), sent + 1);

  // The mail-account page shows the two values of this build that its form stores with the account.
  PutDword("smtpclearauth", 1);
  const std::string page = Page("emailsetup", cookie).body;
  EXPECT_NE(page.find("var v_smtpclearauth = true; "), std::string::npos) << page;
  EXPECT_NE(page.find("var v_mailtodomains = \"example.com\"; "), std::string::npos);
}

// Each kind of failure has its status, and its page sends the policy that runs no script. The same
// cases go through tabulon-cgi (tabulon_cgi_test.cpp).
TEST_F(WebConsoleServerTest, EachFailureIsAnsweredWithItsStatus) {
  LocalHttpServer reportServer(webapp_test::ReportServer());
  const webapp_test::RoadPlaces places = PrepareRoad(reportServer);
  StartServer();
  for (const webapp_test::FailureCase& c : webapp_test::FailureCases(places)) {
    const Response response = Road(c.request);
    EXPECT_EQ(response.status.substr(0, 12), "HTTP/1.0 " + std::to_string(c.status)) << c.request.what;
    EXPECT_NE(response.body.find(c.text), std::string::npos) << c.request.what << "\n" << response.body;
    EXPECT_EQ(response.Header("Content-Security-Policy"), kNoScriptPolicy) << c.request.what;
  }

  // No room for the workbook: 507, and a stranger does not learn where the work folder is.
  StopServer();
#ifdef TEST_SHIM
  env_["LD_PRELOAD"] = TEST_SHIM;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  env_["TABULON_SHIM_DISK_FULL_IN"] = work_;
  StartServer();
  const Response full = Get("filepath=file:" + places.reports + "/sales.htm&fileformat=xml");
  EXPECT_EQ(full.status, "HTTP/1.0 507 Insufficient Storage");
  EXPECT_NE(full.body.find("The disk is full: there is no room to write rep"), std::string::npos) << full.body;
  EXPECT_EQ(full.body.find(work_), std::string::npos);
#endif
}

// Markup in any input a page may show reaches no page of the server as markup: every job and page
// with markup in every parameter, asked for by a stranger and by the logged-on administrator (whose
// settings jobs store what they accept, shown by the pages of the second round), file names, URLs, a
// report's text, a report server's, a mail server's, and the names of a folder listing.
TEST_F(WebConsoleServerTest, MarkupInAnyInputReachesNoPageAsMarkup) {
  LocalHttpServer reportServer(webapp_test::ReportServer());
  const webapp_test::RoadPlaces places = PrepareRoad(reportServer);
  fs::create_directories(root_ + "/home/wwwroot/list");
  WriteFile(root_ + "/home/wwwroot/list/" + webapp_test::kMarkup + ".txt", "x");
  FakeSmtpPeer smtp(webapp_test::MarkupSmtpScript());
  PutString("emailaddr", "report@example.com");
  PutString("smtpsvr", "127.0.0.1:" + std::to_string(smtp.port()));
  PutDword("reqauthen", 0);
  SetPassword(kPassword);
  StartServer();
  const std::string cookie = LogOn();
  const std::string csrf = Csrf(cookie);
  ASSERT_FALSE(csrf.empty());

  const auto check = [](const std::string& what, const Response& response) {
    EXPECT_FALSE(webapp_test::ShowsMarkup(response.head, response.body))
        << what << "\n" << response.status << "\n" << response.head << "\n" << response.body.substr(0, 2000);
  };
  const Response refusal = Get("job=testemail&mailto=t%40example.com&subject=s&mailbody=b&csrftoken=" + csrf, cookie);
  EXPECT_NE(refusal.body.find("454 &lt;svg"), std::string::npos) << refusal.body;
  check("a mail server's refusal", refusal);
  check("a listing of a folder with markup in a name", Send("GET", "/list/"));
  for (int round = 0; round < 2; ++round) {
    for (const bool administrator : {false, true}) {
      for (const webapp_test::RoadRequest& request :
           webapp_test::MarkupRequests(places, administrator ? "&csrftoken=" + csrf : "")) {
        check(request.what, Road(request, administrator ? cookie : ""));
      }
    }
  }
}

}  // namespace

