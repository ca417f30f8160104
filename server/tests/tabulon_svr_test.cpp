// The built program TabulonSvr, run as a process on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "server/tests/server_test_support.h"
#include "server/tests/svr_process.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

TEST(TabulonSvrTest, ServesUntilSigtermThenStopsAtTheFirstCheck) {
  SvrProcess svr;
  WriteFile(svr.home() + "/wwwroot/index.htm", "<html>hello</html>");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string answer = RunCommand("curl -s -i --http1.0 --max-time 60 http://127.0.0.1:" +
                                        std::to_string(svr.port()) + "/index.htm");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(answer), "<html>hello</html>");
  const auto start = std::chrono::steady_clock::now();
  ::kill(svr.pid(), SIGTERM);
  EXPECT_EQ(svr.WaitExit(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // No task: Terminate at the first check of the stop sequence, about 3 seconds after the stop, and
  // well before its later points (the cancel at 15 seconds, the abort at 27); TaskTimeOutTest and
  // ShutdownTest check the sequence itself against a clock of their own.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 15s);
  EXPECT_NE(svr.log().find("stopping"), std::string::npos);
}

TEST(TabulonSvrTest, PortInUseStopsTheStartWithItsText) {
  platform::ListenStep failed;
  platform::UniqueFd holder = platform::CreateListenSocket("127.0.0.1", 0, 5, &failed);
  const int port = platform::LocalPort(holder.get());
  SvrProcess svr({"-startserver"}, port);
  svr.Start();
  EXPECT_EQ(svr.WaitExit(), 1);
  EXPECT_NE(svr.log().find("Port " + std::to_string(port) + " is already in use!"), std::string::npos) << svr.log();
}

TEST(TabulonSvrTest, LoadWithClientsThatLeaveLeaksNothing) {
  SvrProcess svr;
  WriteFile(svr.home() + "/wwwroot/index.htm", "<html>hello</html>");
  WriteFile(svr.home() + "/wwwroot/big.bin", std::string(8 << 20, 'b'));
  WriteFile(svr.work() + "/r.htm", MakeReport(5));
  const std::string convert = "GET /tabulon.exe?filepath=file:" + svr.work() + "/r.htm&fileformat=xml&disposition=attachment HTTP/1.0\r\n\r\n";
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  Get(svr.port(), "/index.htm");
  // The baseline: what the server keeps once it has served a request and closed its connection.
  ASSERT_TRUE(test_support::WaitUntil([&] { return svr.CountConnections() == 0; }));
  const size_t fds = svr.CountDescriptors();
  const size_t threads = svr.CountIn("task");

  std::atomic<int> full_answers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      // Each client from an address of its own: one address holds at most eight workers.
      const std::string from = "127.0.0." + std::to_string(20 + c);
      for (int i = 0; i < 25; ++i) {
        const int fd = Connect(svr.port(), kAnswerWaitMs, from.c_str());
        if (fd < 0) continue;
        switch ((c + i) % 5) {
          case 0:  // leaves in the middle of a large file
            SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
            char chunk[1024];
            ::recv(fd, chunk, sizeof chunk, 0);
            break;
          case 1:  // leaves while the engine converts
            SendAll(fd, convert);
            break;
          case 2:  // leaves before its request is complete
            SendAll(fd, "GET /index.htm HTTP/1.0\r\nHost:");
            break;
          case 3:
            SendAll(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
            if (Body(ReadAll(fd)) == "<html>hello</html>") ++full_answers;
            break;
          default: {
            SendAll(fd, convert);
            const std::string answer = ReadAll(fd);
            if (answer.find("vnd.ms-excel") != std::string::npos && answer.find("</Workbook>") != std::string::npos) {
              ++full_answers;
            }
            break;
          }
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(full_answers, 16 * 25 * 2 / 5);

  // Every connection, file and worker is gone again once the server has caught up.
  size_t fds_now = 0, threads_now = 0;
  test_support::WaitUntil([&] {
    fds_now = svr.CountDescriptors();
    threads_now = svr.CountIn("task");
    return fds_now == fds && threads_now == threads;
  });
  EXPECT_EQ(fds_now, fds);
  EXPECT_EQ(threads_now, threads);
  EXPECT_EQ(CountEntries(svr.temp()), 0u);
  // The report and the conversion log alone: no workbook was left behind.
  EXPECT_EQ(CountEntries(svr.work()), 2u);
  EXPECT_EQ(Body(Get(svr.port(), "/index.htm")), "<html>hello</html>");
}

TEST(TabulonSvrEngineTest, ExampleReportConvertedInlineAndAsAnAttachment) {
  SvrProcess svr;
  const char* source = std::getenv("TABULON_SOURCE_DIR");  // else the tests run in server/tests
  std::filesystem::copy_file(std::string(source != nullptr ? source : "../..") + "/examples/sales_by_region.htm",
                             svr.work() + "/sales.htm");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string base = "http://127.0.0.1:" + std::to_string(svr.port()) + "/tabulon.exe?filepath=file:" +
                           svr.work() + "/sales.htm&fileformat=xml&disposition=";
  const std::string attachment = RunCommand("curl -s -i --max-time 60 '" + base + "attachment'");
  EXPECT_EQ(StatusLine(attachment), "HTTP/1.0 200 OK");
  EXPECT_NE(attachment.find("\r\nContent-type:application/vnd.ms-excel\r\n"), std::string::npos) << attachment;
  EXPECT_TRUE(std::regex_search(attachment, std::regex("\r\nContent-disposition:attachment;filename=rep\\d{10}\\.xls\r\n")));
  WriteFile(svr.temp() + "/../attachment.xml", Body(attachment));
  EXPECT_EQ(RunCommand("xmllint --noout " + svr.temp() + "/../attachment.xml 2>&1 && echo valid"), "valid\n");
  EXPECT_NE(Body(attachment).find("Steel brackets"), std::string::npos);

  // Inline, with the report named as a page of this server: the worker fetches it from the server
  // while the server waits for the worker. The engine first redirects to a numbered URL of its own,
  // which the server maps to it too.
  std::filesystem::copy_file(svr.work() + "/sales.htm", svr.home() + "/wwwroot/sales.htm");
  const std::string inline_answer =
      RunCommand("curl -s -i -L --max-time 60 'http://127.0.0.1:" + std::to_string(svr.port()) +
                 "/tabulon.exe?filepath=/sales.htm&fileformat=xml&disposition=inline'");
  EXPECT_EQ(StatusLine(inline_answer), "HTTP/1.0 302 Redirection");
  EXPECT_TRUE(std::regex_search(inline_answer, std::regex("\r\nLocation:tabulon\\d{6}\\?filepath=")));
  EXPECT_NE(inline_answer.find("\r\nContent-disposition:inline;filename=rep"), std::string::npos);
  const std::string workbook = Body(Body(inline_answer));
  EXPECT_NE(workbook.find("Steel brackets"), std::string::npos) << inline_answer.substr(0, 600);
  EXPECT_NE(workbook.find("</Workbook>"), std::string::npos);

  // The engine's own answer to no parameters: the console's index page.
  const std::string bare = Get(svr.port(), "/tabulon.exe");
  EXPECT_NE(bare.find("\r\nLocation:tabulon.exe?job=getwebpage&pagename=index\r\n"), std::string::npos) << bare;
  EXPECT_EQ(StatusLine(bare), "HTTP/1.0 302 Redirection");
}

// Every address of the machine counts as loopback for the server's downloads, as for tabulon-cgi's.
// The address is injected: a public one that this machine would have.
TEST(TabulonSvrEngineTest, TheMachinesOwnAddressesAreRefusedAsLoopbackIs) {
  SvrProcess svr;
  svr.AddEnvironment("TABULON_OWN_ADDRESSES=198.51.100.7");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string answer =
      Get(svr.port(), "/tabulon.exe?filepath=http://198.51.100.7:8080/r.htm&fileformat=xml&disposition=attachment");
  EXPECT_NE(answer.find("The report server 198.51.100.7 (198.51.100.7) is refused: it is a loopback, private or "
                        "link-local address, or an address of this machine"),
            std::string::npos)
      << answer.substr(0, 1500);
}

TEST(TabulonSvrEngineTest, StatusAndStopOfALongConversion) {
  SvrProcess svr;
  WriteFile(svr.work() + "/long.htm", MakeReport(2000));
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string key = "0123456789abcdef0123456789abcdef";
  // The conversion's client waits as long as the conversion may take (a slow build opens the report
  // slowly); a client that gave up would cancel the task.
  auto conversion = GetAsync(svr.port(),
                             "/tabulon.exe?filepath=file:" + svr.work() +
                                 "/long.htm&fileformat=xml&disposition=attachment&qzxtskid=321." + key + "END",
                             120000);
  int percent = -1;
  std::string status;
  test_support::WaitUntil([&] {
    status = Body(Get(svr.port(), "/gettaskstatus?321&k=" + key));
    const size_t at = status.find("<percends>");
    if (at != std::string::npos) percent = std::atoi(status.c_str() + at + 10);
    return (percent > 0 && percent < 100) || IsReady(conversion, 0);
  });
  ASSERT_GT(percent, 0) << status << (IsReady(conversion, 0) ? conversion.get().substr(0, 600) : "");
  ASSERT_LT(percent, 100) << status;
  EXPECT_NE(status.find(" seconds</seconds>"), std::string::npos) << status;
  EXPECT_EQ(Body(Get(svr.port(), "/gettaskstatus?321")).find("NOT FOUND"), 0u + std::string("<response>\r\n<seconds>").size());
  EXPECT_EQ(Body(Get(svr.port(), "/stopthistask?321&k=" + key)), "<response>\r\n</response>\r\n");
  ASSERT_TRUE(IsReady(conversion, static_cast<int>(test_support::kWaitCeiling.count())));
  const std::string answer = conversion.get();
  EXPECT_EQ(answer.find("vnd.ms-excel"), std::string::npos) << answer.substr(0, 400);
  // The task ended stopped, and its status says so with the reason of its page.
  const std::string ended = Body(Get(svr.port(), "/gettaskstatus?321&k=" + key));
  EXPECT_NE(ended.find("<state value=\"stopped\">"), std::string::npos) << ended;
}

}  // namespace
