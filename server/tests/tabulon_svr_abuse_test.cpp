// The built TabulonSvr under careless and hostile clients: the files a request leaves in the work
// folder however it ends, clients that hold the workers with slow downloads, slow request heads,
// overlong request lines, uploads and downloads that would fill the work folder's disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>

#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/tests/local_http_server.h"
#include "common/work_files.h"
#include "net/tcp_socket.h"
#include "platform/tests/small_disk.h"
#include "server/tests/server_test_support.h"
#include "server/tests/svr_process.h"
#include "webapp/tests/cgi_request_support.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

// A report server on 127.0.0.1. A path given a whole answer (Answer) gets it and the connection
// closes; any other path gets a report page's head at once and then one more line a second, never
// ending, until the client goes or the server is destroyed.
class DripServer {
 public:
  DripServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 256) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  ~DripServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : clients_) ::close(fd);
    ::close(listen_);
  }
  // Set before Start.
  void Answer(const std::string& path, const std::string& type, const std::string& body) {
    answers_[path] = "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body;
  }
  void Start() { thread_ = std::thread([this] { Run(); }); }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Dripping connections open now.
  int open() const { return open_; }
  bool WaitOpen(int count) const {
    return test_support::WaitUntil([&] { return open_ == count; });
  }
  bool WaitAtLeast(int count) const {
    return test_support::WaitUntil([&] { return open_ >= count; });
  }

 private:
  // The path of the request on `fd` (its head arrives at once on loopback).
  static std::string RequestPath(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
      pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, kAnswerWaitMs) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    const size_t start = head.find(' ');
    if (start == std::string::npos) return std::string();
    const size_t end = head.find_first_of(" \r\n", start + 1);
    return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  }

  void Run() {
    static const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>\r\n";
    auto last = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const int fd : clients_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      std::set<int> gone;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[4096];
          const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN)) gone.insert(fds[i].fd);
        }
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          const auto whole = answers_.find(RequestPath(fd));
          if (whole != answers_.end()) {
            SendAll(fd, whole->second);
            ::close(fd);
          } else {
            ::send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL);
            clients_.push_back(fd);
          }
        }
      }
      if (std::chrono::steady_clock::now() - last >= 1s) {
        last = std::chrono::steady_clock::now();
        const std::string line = "<p>one more line</p>\r\n";
        for (const int fd : clients_) {
          if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) gone.insert(fd);
        }
      }
      for (const int fd : gone) {
        ::close(fd);
        clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
      }
      open_ = static_cast<int>(clients_.size());
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::map<std::string, std::string> answers_;
  std::thread thread_;
  std::vector<int> clients_;
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
};

// The names in the work folder that the engine makes (downloads, uploads, workbooks, their
// temporaries), excluding the conversion log.
std::vector<std::string> EngineFiles(const std::string& work) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(work)) {
    const std::string name = entry.path().filename();
    if (IsEngineFileName(name) || name.rfind(".rep", 0) == 0) names.push_back(name);
  }
  return names;
}

// Waits until the work folder holds no engine file.
bool WaitNoEngineFiles(const std::string& work) {
  return test_support::WaitUntil([&] { return EngineFiles(work).empty(); });
}

// Waits until the work folder holds `count` engine files.
bool WaitEngineFiles(const std::string& work, size_t count) {
  return test_support::WaitUntil([&] { return EngineFiles(work).size() >= count; });
}

// Waits until `count` engine files of the work folder hold bytes: a download writes only once its
// room is claimed, so their claims are then in the server's ledger.
bool WaitWrittenEngineFiles(const std::string& work, size_t count) {
  return test_support::WaitUntil([&] {
    size_t written = 0;
    for (const std::string& name : EngineFiles(work)) {
      std::error_code error;
      if (std::filesystem::file_size(work + "/" + name, error) > 0 && !error) ++written;
    }
    return written >= count;
  });
}

// Lets the server's downloads reach report servers on 127.0.0.1 at these ports.
void AllowLoopback(const std::vector<int>& ports, const std::string& more = "") {
  std::string prefixes;
  for (const int port : ports) prefixes += "http://127.0.0.1:" + std::to_string(port) + "/\r\n";
  prefixes += more;
  char error[512];
  ASSERT_TRUE(WriteRegString("filepathprefix", prefixes.c_str(), error, sizeof error)) << error;
}

std::string Encoded(const std::string& text) { return UrlEncode(text); }

TEST(TabulonSvrLeftoversTest, EveryEndingOfARequestRemovesItsFiles) {
  SvrProcess svr;
  DripServer reports;
  reports.Answer("/r.htm", "text/html", MakeReport(2));
  reports.Answer("/text.htm", "text/plain", "not a report page");
  reports.Start();
  AllowLoopback({reports.port()});
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string convert = "/tabulon.exe?fileformat=xml&disposition=attachment&filepath=";

  // Answers that are not HTML (error 13), many of them: each removes its copy.
  for (int i = 0; i < 50; ++i) {
    const std::string answer = Get(svr.port(), convert + Encoded(reports.Url("/text.htm")), "GET", kAnswerWaitMs);
    ASSERT_NE(answer.find("(Error Code:13)"), std::string::npos) << answer.substr(0, 2000);
  }
  EXPECT_TRUE(EngineFiles(svr.work()).empty());
  // The recipient form of sendemail, a page as HTML, a whole conversion: nothing stays.
  const std::string report = Encoded(reports.Url("/r.htm"));
  EXPECT_NE(Get(svr.port(), "/tabulon.exe?job=sendemail&filepath=" + report).find("Mail To:"), std::string::npos);
  EXPECT_NE(Get(svr.port(), "/tabulon.exe?job=gethtml&filepath=" + report).find("Ledger, page 1"), std::string::npos);
  EXPECT_NE(Get(svr.port(), convert + report).find("</Workbook>"), std::string::npos);
  EXPECT_TRUE(EngineFiles(svr.work()).empty()) << EngineFiles(svr.work())[0];

  // A client that goes away while its report downloads; a task that is stopped.
  const int leaving = Connect(svr.port());
  SendAll(leaving, "GET " + convert + Encoded(reports.Url("/slow.htm")) + " HTTP/1.0\r\n\r\n");
  const std::string key(32, 'c');
  auto stopped = GetAsync(svr.port(), convert + Encoded(reports.Url("/slow2.htm")) + "&qzxtskid=77." + key + "END", kAnswerWaitMs);
  ASSERT_TRUE(reports.WaitOpen(2));
  WaitEngineFiles(svr.work(), 2);
  EXPECT_EQ(EngineFiles(svr.work()).size(), 2u);  // the two downloads have begun
  ::close(leaving);
  Get(svr.port(), "/stopthistask?77&k=" + key);
  EXPECT_NE(stopped.get().find("The task has been stopped."), std::string::npos);
  EXPECT_TRUE(reports.WaitOpen(0));
  EXPECT_TRUE(WaitNoEngineFiles(svr.work()));
}

TEST(TabulonSvrLeftoversTest, AStopWithConversionsRunningAndAKillLeaveNothingBehind) {
  SvrProcess svr;
  DripServer drip;
  drip.Start();
  AllowLoopback({drip.port()});
  // Files of others that no start may touch: a user's report, a kept preview (the sweep's), a file of
  // a live program (this test).
  const std::string mine = svr.work() + "/report.htm";
  const std::string live = svr.work() + "/rep0123456789abcdef0123456789abcdef-" + std::to_string(::getpid()) + ".htm";
  const std::string kept = svr.work() + "/rep0123456789abcdef0123456789abcdef.prv.htm";
  for (const std::string& file : {mine, live, kept}) WriteFile(file, "<html></html>");

  // SIGTERM while two conversions download: the stop ends them, and the process leaves none of its files.
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string convert = "/tabulon.exe?fileformat=xml&disposition=attachment&filepath=";
  auto first = GetAsync(svr.port(), convert + Encoded(drip.Url("/a.htm")));
  auto second = GetAsync(svr.port(), convert + Encoded(drip.Url("/b.htm")) + "&useie=no");
  ASSERT_TRUE(drip.WaitOpen(2));
  WaitEngineFiles(svr.work(), 4);
  EXPECT_EQ(EngineFiles(svr.work()).size(), 4u) << ::testing::PrintToString(EngineFiles(svr.work()));
  ::kill(svr.pid(), SIGTERM);
  EXPECT_EQ(svr.WaitExit(), 0) << svr.log();
  std::set<std::string> left;
  for (const std::string& name : EngineFiles(svr.work())) left.insert(name);
  EXPECT_EQ(left, (std::set<std::string>{"rep0123456789abcdef0123456789abcdef-" + std::to_string(::getpid()) + ".htm",
                                         "rep0123456789abcdef0123456789abcdef.prv.htm"}));
  first.get();
  second.get();

  // kill -9 during a download leaves its copy; the next start removes it, and only it.
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const int client = Connect(svr.port());
  SendAll(client, "GET " + convert + Encoded(drip.Url("/c.htm")) + " HTTP/1.0\r\n\r\n");
  WaitEngineFiles(svr.work(), 3);
  ASSERT_EQ(EngineFiles(svr.work()).size(), 3u);
  ::kill(svr.pid(), SIGKILL);
  svr.WaitExit();
  ::close(client);
  EXPECT_EQ(EngineFiles(svr.work()).size(), 3u);
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  left.clear();
  for (const std::string& name : EngineFiles(svr.work())) left.insert(name);
  EXPECT_EQ(left, (std::set<std::string>{"rep0123456789abcdef0123456789abcdef-" + std::to_string(::getpid()) + ".htm",
                                         "rep0123456789abcdef0123456789abcdef.prv.htm"}));
  EXPECT_TRUE(std::filesystem::exists(mine));
}

// Slow clients from `addresses` addresses (127.0.0.10 on): each address opens `conversions`
// conversions of a report that never ends, then connections that send one byte of their head and
// connections that declare a body and send one byte of it, `connections` connections in all.
std::vector<int> SlowCrowd(int port, const std::string& slowUrl, int addresses, int conversions, int connections) {
  std::vector<int> fds;
  for (int a = 0; a < addresses; ++a) {
    const std::string from = "127.0." + std::to_string(a / 200) + "." + std::to_string(10 + a % 200);
    for (int i = 0; i < connections; ++i) {
      const int fd = Connect(port, kAnswerWaitMs, from.c_str());
      if (fd < 0) continue;
      if (i < conversions) {
        SendAll(fd, "GET " + slowUrl + (i % 2 == 0 ? "&useie=no" : "") + " HTTP/1.0\r\n\r\n");
      } else if (i % 2 == 0) {
        SendAll(fd, "G");
      } else {
        SendAll(fd, "POST /tabulon.exe HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 100000\r\n\r\nj");
      }
      fds.push_back(fd);
    }
  }
  return fds;
}

// What a client that holds nothing asks while the crowd holds what it can: a file, a console page and
// a conversion (each of the last two needs a worker) are all answered.
void ExpectNewcomerServed(const SvrProcess& svr, const char* from) {
  EXPECT_EQ(Body(Get(svr.port(), "/index.htm", "GET", kAnswerWaitMs, from)), "<html>hello</html>");
  const std::string page = Get(svr.port(), "/tabulon.exe?job=getwebpage&pagename=about", "GET", kAnswerWaitMs, from);
  EXPECT_EQ(StatusLine(page), "HTTP/1.0 200 OK");
  const std::string local = "/tabulon.exe?fileformat=xml&disposition=attachment&filepath=file:" + svr.work() + "/r.htm";
  const std::string workbook = Get(svr.port(), local, "GET", kAnswerWaitMs, from);
  EXPECT_NE(workbook.find("</Workbook>"), std::string::npos) << workbook.substr(0, 300);
}

class TabulonSvrCrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RaiseDescriptorLimit();  // the crowd's sockets are this process's too
    drip_.Start();
    AllowLoopback({drip_.port()}, "file:" + svr_.work() + "\r\n");
    WriteFile(svr_.work() + "/r.htm", MakeReport(2));
    WriteFile(svr_.home() + "/wwwroot/index.htm", "<html>hello</html>");
    // The crowd's slow heads and bodies would run out of their request time (20 s) on a machine slow
    // enough, and a crowd that has thinned out proves nothing of the shares.
    svr_.StopConnectionClock();
    svr_.Start();
    ASSERT_TRUE(svr_.WaitListening()) << svr_.log();
  }
  // The clients leave: their downloads stop, and they leave no file behind.
  void Disperse(std::vector<int>& crowd) {
    for (const int fd : crowd) ::close(fd);
    crowd.clear();
    EXPECT_TRUE(drip_.WaitOpen(0)) << drip_.open();
    EXPECT_TRUE(WaitNoEngineFiles(svr_.work()));
  }
  std::string SlowUrl() const {
    return "/tabulon.exe?fileformat=xml&disposition=attachment&filepath=" + Encoded(drip_.Url("/s.htm"));
  }

  SvrProcess svr_;
  DripServer drip_;
};

TEST_F(TabulonSvrCrowdTest, EightAddressesHoldingAllTheyMayLeaveANewcomerServed) {
  // 64 connections from each of 8 addresses, 8 of them slow conversions: they fill the connections
  // and the workers up to the reserve, and the reserve only to two apiece.
  std::vector<int> crowd = SlowCrowd(svr_.port(), SlowUrl(), 8, 8, 64);
  ASSERT_TRUE(drip_.WaitAtLeast(48)) << drip_.open();
  // A crowd address is held to its share: refused at once.
  EXPECT_EQ(StatusLine(Get(svr_.port(), "/index.htm", "GET", kAnswerWaitMs, "127.0.0.10")), "HTTP/1.0 503 Service Unavailable");
  ExpectNewcomerServed(svr_, "127.0.1.1");
  ExpectNewcomerServed(svr_, "127.0.1.2");
  Disperse(crowd);
  // The crowd's workers are free again.
  ExpectNewcomerServed(svr_, "127.0.0.10");
}

TEST_F(TabulonSvrCrowdTest, FiftyAddressesHoldingSlowRequestsLeaveANewcomerServed) {
  // 12 connections from each of 50 addresses, one of them a slow conversion.
  std::vector<int> crowd = SlowCrowd(svr_.port(), SlowUrl(), 50, 1, 12);
  ASSERT_TRUE(drip_.WaitOpen(50)) << drip_.open();
  ExpectNewcomerServed(svr_, "127.0.1.1");
  Disperse(crowd);
}

// The answer's file cannot take it whole (a file size limit stands in for a full disk): the task fails
// with the reason, and nothing of the cut-off answer goes out as if it were whole.
TEST(TabulonSvrAnswersTest, AnAnswerThatCannotBeStoredWholeFailsItsTask) {
  SvrProcess svr;
  svr.SetLimit(RLIMIT_FSIZE, 64 * 1024);
  // One page of 3,000 rows: its HTML is far more than the limit.
  std::string page = MakeReport(1);
  std::string rows;
  for (int r = 0; r < 3000; ++r) rows += "<TR><TD width=160>Row " + std::to_string(r) + "</TD><TD>some text</TD></TR>\n";
  page.insert(page.find("</TABLE>"), rows);
  WriteFile(svr.work() + "/big.htm", page);
  AllowLoopback({}, "file:" + svr.work() + "\r\n");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string key(32, 'a');
  const std::string answer =
      Get(svr.port(), "/tabulon.exe?job=gethtml&filepath=file:" + svr.work() + "/big.htm&qzxtskid=61." + key + "END");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 500 Internal Server Error");
  EXPECT_NE(Body(answer).find("The answer could not be stored whole on the server (File too large)"), std::string::npos)
      << answer.substr(0, 2000);
  EXPECT_EQ(Body(answer).find("Row 1"), std::string::npos);
  const std::string status = Body(Get(svr.port(), "/gettaskstatus?61&k=" + key));
  EXPECT_NE(status.find("<state value=\"failed\">The answer could not be stored whole"), std::string::npos) << status;
}

// Native conversions whose clients hang up, or that are stopped, half way: once they have ended, the
// server holds no file of theirs open and none of their disk space.
TEST(TabulonSvrAnswersTest, CancelledNativeConversionsLeaveNoFileOpen) {
  SvrProcess svr;
  WriteFile(svr.work() + "/long.htm", MakeReport(1500));
  AllowLoopback({}, "file:" + svr.work() + "\r\n");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string pid = std::to_string(svr.pid());
  ASSERT_EQ(FilesOpenIn(svr.work(), pid), 0u);
  const std::string convert = "GET /tabulon.exe?fileformat=excel&disposition=attachment&filepath=file:" + svr.work() + "/long.htm";
  for (int i = 0; i < 3; ++i) {
    const std::string key(32, static_cast<char>('a' + i));
    const std::string id = std::to_string(90 + i);
    const auto status = [&] { return Body(Get(svr.port(), "/gettaskstatus?" + id + "&k=" + key)); };
    const int client = Connect(svr.port(), 60000);
    SendAll(client, convert + "&qzxtskid=" + id + "." + key + "END HTTP/1.0\r\n\r\n");
    // Half way: the workbook's rows are being written out.
    std::smatch percent;
    std::string text;
    test_support::WaitUntil([&] {
      text = status();
      return std::regex_search(text, percent, std::regex("<percends>([0-9]+)<")) && std::stoi(percent[1]) >= 20;
    });
    ASSERT_NE(text.find("running"), std::string::npos) << text;
    if (i == 2) {
      Get(svr.port(), "/stopthistask?" + id + "&k=" + key);
    } else {
      ::close(client);
    }
    EXPECT_TRUE(test_support::WaitUntil([&] { return status().find("stopped") != std::string::npos; })) << status();
    if (i == 2) ::close(client);
    EXPECT_EQ(FilesOpenIn(svr.work(), pid), 0u) << "conversion " << i;
  }
  EXPECT_TRUE(WaitNoEngineFiles(svr.work()));
}

// Under a limit of 48 descriptors, 60 connections that send nothing: the server takes what its
// descriptors carry, keeps the last of it for other clients, and does not spin on the rest.
TEST(TabulonSvrWorkersTest, UnderADescriptorLimitTheServerKeepsAnsweringWithoutSpinning) {
  SvrProcess svr;
  svr.SetLimit(RLIMIT_NOFILE, 48);
  WriteFile(svr.home() + "/wwwroot/index.htm", "<html>hello</html>");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(Connect(svr.port(), kAnswerWaitMs, "127.0.0.30"));
  const auto cpuTicks = [&] { return ProcessorTicks(ReadFile("/proc/" + std::to_string(svr.pid()) + "/stat")); };
  EXPECT_EQ(Body(Get(svr.port(), "/index.htm", "GET", kAnswerWaitMs, "127.0.0.31")), "<html>hello</html>");
  // Half a second of processor time for this thread: a server thread that spun would get about as much.
  const long long before = cpuTicks();
  SpinFor(500ms);
  EXPECT_LT(cpuTicks() - before, ::sysconf(_SC_CLK_TCK) / 8);
  EXPECT_EQ(Body(Get(svr.port(), "/index.htm", "GET", kAnswerWaitMs, "127.0.0.32")), "<html>hello</html>");
  for (const int fd : idle) ::close(fd);
}

TEST(TabulonSvrWorkersTest, SlowHeadsFromOneAddressLeaveTheOthersServed) {
  SvrProcess svr;
  WriteFile(svr.home() + "/wwwroot/index.htm", "<html>hello</html>");
  // The held heads must not run out of their request time before they are counted.
  svr.StopConnectionClock();
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  // 512 connections from one address, each one byte into its head: the address's share is held, the
  // rest are answered 503 at once.
  std::vector<int> slow;
  for (int i = 0; i < 512; ++i) {
    const int fd = Connect(svr.port(), kAnswerWaitMs, "127.0.0.5");
    ASSERT_GE(fd, 0);
    SendAll(fd, "G");
    slow.push_back(fd);
  }
  // Another client is served while the slow ones keep sending.
  for (const int fd : slow) SendAll(fd, "E");
  const std::string answer = Get(svr.port(), "/index.htm", "GET", kAnswerWaitMs, "127.0.0.6");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(answer), "<html>hello</html>");
  int refused = 0;
  test_support::WaitUntil([&] {
    refused = 0;
    for (const int fd : slow) {
      pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) > 0) ++refused;
    }
    return refused >= 512 - 64;
  });
  EXPECT_EQ(refused, 512 - 64);
  int busy = 0;
  for (const int fd : slow) {
    char head[64] = {};
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0 && ::recv(fd, head, sizeof head - 1, 0) > 0 &&
        std::string(head).rfind("HTTP/1.0 503 Service Unavailable\r\n", 0) == 0) {
      ++busy;
    }
    ::close(fd);
  }
  EXPECT_EQ(busy, 512 - 64);
}

TEST(TabulonSvrWorkersTest, ARequestLineOverEightKibGets400) {
  SvrProcess svr;
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string target = "/tabulon.exe?job=getwebpage&pagename=about&x=";
  const std::string line = "GET " + target + std::string(8193 - 4 - target.size() - 9, 'a') + " HTTP/1.0";
  ASSERT_EQ(line.size(), 8193u);
  EXPECT_EQ(StatusLine(Exchange(svr.port(), {line + "\r\n\r\n"})), "HTTP/1.0 400 Bad Request");
  const std::string fits = line.substr(0, 4 + target.size()) + line.substr(4 + target.size() + 1);
  EXPECT_EQ(StatusLine(Exchange(svr.port(), {fits + "\r\n\r\n"})), "HTTP/1.0 200 OK");
}

// A report of at least `bytes` bytes: two small pages, then a comment that fills the rest.
std::string PaddedReport(size_t bytes) {
  std::string report = MakeReport(2);
  const std::string padding = "<!--" + std::string(bytes > report.size() ? bytes - report.size() : 0, 'x') + "-->\n";
  return report.insert(report.rfind("</BODY>"), padding);
}

// A server whose work folder and temporary folder (where it keeps its answers) share a 64 MiB disk:
// its free-space floor is 3.2 MiB.
class TabulonSvrSmallDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<test_support::SmallDisk>(svr_.temp(), 64);
    if (!disk_->mounted()) GTEST_SKIP() << "mounting a small disk needs root";
    work_ = svr_.temp() + "/work";
    std::filesystem::create_directories(work_);
    char error[512];
    ASSERT_TRUE(WriteRegString("basedir", (work_ + "/").c_str(), error, sizeof error)) << error;
  }
  void StartServer() {
    // The admitted uploads wait half sent while the test asks for more: their idle time must not run out.
    svr_.StopConnectionClock();
    svr_.Start();
    ASSERT_TRUE(svr_.WaitListening()) << svr_.log();
  }
  // The console's about page is answered meanwhile: the floor is left for everything else.
  void ExpectOtherPagesAnswered() {
    const std::string about = Get(svr_.port(), "/tabulon.exe?job=getwebpage&pagename=about");
    EXPECT_EQ(StatusLine(about), "HTTP/1.0 200 OK") << about.substr(0, 2000);
  }

  SvrProcess svr_;
  std::unique_ptr<test_support::SmallDisk> disk_;  // unmounted before the server's folders go
  std::string work_;
};

void ExpectNoRoom(const std::string& answer) {
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 507 Insufficient Storage") << answer.substr(0, 2000);
  EXPECT_NE(Body(answer).find("disk is nearly full: "), std::string::npos) << answer.substr(0, 2000);
}

TEST_F(TabulonSvrSmallDiskTest, UploadsPastTheRoomAreRefusedAndTheAdmittedOnesFinish) {
  StartServer();
  // Each upload of 9 MiB claims twice that (its body, and the file the engine saves from it): three
  // fit above the floor, a fourth does not.
  const std::string body = webapp_test::MultipartBody(
      {{"UploadFile", PaddedReport(9 << 20), "r.htm"}, {"fileformat", "delimited"}, {"disposition", "attachment"}});
  const std::string head = std::string("POST /tabulon.exe HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=") +
                           webapp_test::kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  constexpr size_t kFirst = 65536;
  std::vector<int> admitted;
  for (size_t i = 1; i <= 3; ++i) {
    const int fd = Connect(svr_.port());
    SendAll(fd, head + body.substr(0, kFirst));
    admitted.push_back(fd);
    // The body's file in the work folder: its room is claimed.
    ASSERT_TRUE(test_support::WaitUntil([&] { return FilesOpenIn(work_, std::to_string(svr_.pid())) == i; }));
  }
  for (int i = 0; i < 2; ++i) ExpectNoRoom(Exchange(svr_.port(), {head + body.substr(0, kFirst)}));
  ExpectOtherPagesAnswered();
  for (const int fd : admitted) SendAll(fd, body.substr(kFirst));
  for (const int fd : admitted) {
    const std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK") << answer.substr(0, 2000);
    EXPECT_NE(Body(answer).find("Ledger, page 2"), std::string::npos) << answer.substr(0, 2000);
  }
  EXPECT_TRUE(WaitNoEngineFiles(work_));
}

TEST_F(TabulonSvrSmallDiskTest, DownloadsPastTheRoomAreRefusedOrStoppedAndTheAdmittedOnesFinish) {
  const std::string report = PaddedReport(24 << 20);
  const std::string endless = PaddedReport(80 << 20);
  LocalHttpServer reports([&](const std::string& request) {
    // The plain-socket route asks without a version and takes the bare body: no length is announced.
    if (request.find(" HTTP/1.") == std::string::npos) return endless;
    return HttpResponse("200 OK", "text/html", report);
  });
  AllowLoopback({reports.port()});
  StartServer();
  const std::string convert = "/tabulon.exe?fileformat=delimited&disposition=attachment&filepath=";
  // Two downloads of 24 MiB fit above the floor; they are held part way while two more ask.
  reports.HoldAnswers(1 << 20);
  auto first = GetAsync(svr_.port(), convert + Encoded(reports.Url("/a.htm")));
  auto second = GetAsync(svr_.port(), convert + Encoded(reports.Url("/b.htm")));
  ASSERT_TRUE(test_support::WaitUntil([&] { return reports.held() == 2; }));
  ASSERT_TRUE(WaitWrittenEngineFiles(work_, 2));
  for (const char* path : {"/c.htm", "/d.htm"}) ExpectNoRoom(Get(svr_.port(), convert + Encoded(reports.Url(path))));
  ExpectOtherPagesAnswered();
  reports.ReleaseAnswers();
  for (auto* answer : {&first, &second}) {
    const std::string workbook = answer->get();
    EXPECT_EQ(StatusLine(workbook), "HTTP/1.0 200 OK") << workbook.substr(0, 2000);
    EXPECT_NE(Body(workbook).find("Ledger, page 2"), std::string::npos) << workbook.substr(0, 2000);
  }
  EXPECT_EQ(reports.requests().size(), 4u);
  // A download that announces no length claims what it writes as it goes, and stops at the floor.
  ExpectNoRoom(Get(svr_.port(), convert + Encoded(reports.Url("/endless.htm")) + "&useie=no"));
  ExpectOtherPagesAnswered();
  EXPECT_TRUE(WaitNoEngineFiles(work_));
}

}  // namespace
