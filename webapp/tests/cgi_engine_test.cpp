// The engine in-process: what only the engine's own seams can show (the logged-on diagnostic block,
// a cancelled conversion's page, the redirect counter).
#include "webapp/cgi_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/admin_password.h"
#include "common/tests/local_http_server.h"
#include "common/tests/temp_settings_fixture.h"
#include "common/work_files.h"
#include "common/work_space.h"
#include "webapp/tests/cgi_request_support.h"
#include "webapp/logon_state.h"
#include "webapp/tests/engine_runner.h"

namespace {

class CgiEngineTest : public webapp_test::WorkFolderTest {
 protected:
  void TearDown() override {
    LogonState::SetClockForTesting(0);
    webapp_test::WorkFolderTest::TearDown();
  }
  // The whole response to a GET of `query`.
  std::string Answer(const std::string& query, bool loggedOn, int32_t cancel = 0) {
    return Respond({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}}, "", loggedOn, cancel);
  }
  // The whole response to a request of these variables and body.
  std::string Respond(const webapp_test::Variables& variables, const std::string& body, bool loggedOn,
                      int32_t cancel = 0) {
    const std::string environment = webapp_test::EnvironmentBlock(variables);
    CgiInputWeb input(environment.c_str(), body.data(), static_cast<int64_t>(body.size()));
    TempFileOutputSink sink;
    EXPECT_TRUE(sink.Open("", nullptr));
    std::atomic<int32_t> cancelFlag{cancel};
    std::atomic<int32_t> progress{0};
    std::atomic<int32_t> stamp{0};
    char trace[1024] = "DoConvert()";
    CgiEngine engine;
    engine.SetLoggedOnForTesting(loggedOn);
    engine.DoConvert(false, &sink, &input, &cancelFlag, &progress, trace, sizeof trace, 1, 0, 7, &stamp, 0);
    std::string text(static_cast<size_t>(sink.Size()), '\0');
    sink.ReadAt(0, text.data(), text.size());
    return text;
  }
};

TEST_F(CgiEngineTest, OnlyALoggedOnAdministratorSeesTheDiagnosticsAndTheyAreMaskedAndEscaped) {
  LocalHttpServer server([](const std::string&) { return HttpResponse("404 Not Found", "text/html", "gone"); });
  PutString("filepathprefix", server.Url("/") + "\r\n");
  const std::string url = server.Url("/r.htm?server=db1&userid=scott/tiger@db&x=\"><script>");
  std::string encoded;
  for (const char c : url) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
    encoded += escape;
  }
  const std::string query = "filepath=" + encoded + "&job=getexcel";

  const std::string stranger = Answer(query, false);
  EXPECT_NE(stranger.find("HTTP Status Codes: 404"), std::string::npos) << stranger;
  EXPECT_EQ(stranger.find("The path passed to Tabulon is"), std::string::npos);
  EXPECT_EQ(stranger.find("Current user:"), std::string::npos);  // nor the account the engine runs as
  EXPECT_EQ(stranger.find("tiger"), std::string::npos);
  EXPECT_NE(stranger.find("Client Setup"), std::string::npos);  // no stored defaults in force

  const std::string admin = Answer(query, true);
  EXPECT_NE(admin.find("The path passed to Tabulon is"), std::string::npos) << admin;
  EXPECT_NE(admin.find("Current user:<b>"), std::string::npos);
  EXPECT_NE(admin.find("server=[HIDDEN]&amp;userid=[HIDDEN]&amp;x=&quot;&gt;&lt;script&gt;"), std::string::npos)
      << admin;
  EXPECT_EQ(admin.find("tiger"), std::string::npos);  // not in the retry form either
  EXPECT_EQ(admin.find("to test the link"), std::string::npos);  // masked: no link with the values
  EXPECT_EQ(admin.find("<script>"), std::string::npos);
  EXPECT_NE(admin.find("name=\"filepath\" size=\"90\" value=\""), std::string::npos);
  EXPECT_NE(admin.find("<option selected value=\"auto\">Auto Select</option>"), std::string::npos) << admin;
  EXPECT_NE(admin.find("Tabulon Manager"), std::string::npos);
}

// Where a console page says the static folder belongs, should it be missing: the web root that the web
// server hands its CGI programs, named to the administrator only.
TEST_F(CgiEngineTest, TheWebRootIsNamedToTheAdministratorOnly) {
  const webapp_test::Variables request = {{"REQUEST_METHOD", "GET"},
                                          {"QUERY_STRING", "job=getwebpage&pagename=index"},
                                          {"DOCUMENT_ROOT", "/var/www/html"}};
  EXPECT_NE(Respond(request, "", true).find("var v_web_root = \"/var/www/html\" ; "), std::string::npos);
  EXPECT_NE(Respond(request, "", false).find("var v_web_root = \"\" ; "), std::string::npos);
}

TEST_F(CgiEngineTest, ACancelledConversionsPageEndsAfterItsMessage) {
  const std::string source = std::string(std::getenv("TABULON_SOURCE_DIR") != nullptr ? std::getenv("TABULON_SOURCE_DIR")
                                                                                       : "../..") +
                             "/examples/sales_by_region.htm";
  std::filesystem::copy_file(source, work_ + "/r.htm");
  const std::string query = "filepath=file:" + work_ + "/r.htm&fileformat=xml";
  const std::string cancelled = Answer(query, true, 1);
  EXPECT_NE(cancelled.find("<title>Error Page</title>"), std::string::npos) << cancelled;
  EXPECT_EQ(cancelled.find("The path passed to Tabulon is"), std::string::npos) << cancelled;
  EXPECT_EQ(cancelled.find("Tabulon Manager"), std::string::npos) << cancelled;
  EXPECT_NE(Answer(query, true).find("<Workbook"), std::string::npos);
}

// Error pages that lead somewhere: an upload that is no report offers no form holding the engine's
// copy (already removed) and never names it; a misspelt name in an admitted folder says that the file
// does not exist, while a place the prefixes do not admit still gets the prefix error.
TEST_F(CgiEngineTest, ErrorPagesNameNoEngineFileAndTellAMissingFile) {
  const auto upload = [this](const char* job, const std::string& content) {
    const std::string body = webapp_test::MultipartBody({{"job", job, ""}, {"UploadFile", content, "report.pdf"}});
    return Respond({{"REQUEST_METHOD", "POST"},
                    {"CONTENT_TYPE", std::string("multipart/form-data; boundary=") + webapp_test::kBoundary},
                    {"CONTENT_LENGTH", std::to_string(body.size())}},
                   body, true);
  };
  const std::string page = upload("getexcel", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
  EXPECT_NE(page.find("The file is not a html/web page!"), std::string::npos) << page;
  EXPECT_EQ(page.find(work_), std::string::npos) << page;
  EXPECT_EQ(page.find(".tmp.html"), std::string::npos) << page;
  EXPECT_EQ(page.find("name=\"filepath\""), std::string::npos) << page;
  EXPECT_NE(page.find("pagename=upload"), std::string::npos) << page;
  // The recipient form of a mailed upload does not carry the copy either.
  const std::string recipients = upload("sendemail", "<html><body><table><tr><td>x</td></tr></table></body></html>");
  EXPECT_NE(recipients.find("<input type=hidden name=\"filepath\" value=\"\">"), std::string::npos) << recipients;
  EXPECT_EQ(recipients.find(work_), std::string::npos) << recipients;

  const std::string reports = root_ + "/reports";
  std::filesystem::create_directories(reports);
  PutString("filepathprefix", "file:" + reports + "\r\n");
  const std::string missing = Answer("filepath=file:" + reports + "/sales_by_regoin.htm&fileformat=xml", false);
  EXPECT_NE(missing.find("The file sales_by_regoin.htm does not exist"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("2024"), std::string::npos);
  for (const std::string& refused : {"file:" + root_ + "/elsewhere/none.htm", "file:" + work_ + "/none.htm"}) {
    EXPECT_NE(Answer("filepath=" + refused + "&fileformat=xml", false).find("(ErrorCode 2024)"), std::string::npos)
        << refused;
  }
}

// A work folder whose disk is nearly full takes no new work: conversions and uploads are refused with
// the reason, and nothing is written; the console's pages are still answered.
TEST_F(CgiEngineTest, NewWorkIsRefusedWhileTheWorkFoldersDiskIsNearlyFull) {
  const std::string source = std::string(std::getenv("TABULON_SOURCE_DIR") != nullptr ? std::getenv("TABULON_SOURCE_DIR")
                                                                                       : "../..") +
                             "/examples/sales_by_region.htm";
  std::filesystem::copy_file(source, work_ + "/r.htm");
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  SetWorkFolderSpaceForTesting(kGiB - 1, 100 * kGiB);
  const std::string full = "disk is nearly full: 1023 MiB free, new work needs at least 1024 MiB free";
  const std::string refused = Answer("filepath=file:" + work_ + "/r.htm&fileformat=xml", false);
  EXPECT_EQ(refused.rfind("Status: 507 Insufficient Storage\n", 0), 0u) << refused.substr(0, 300);
  EXPECT_NE(refused.find(full), std::string::npos) << refused;
  const std::string upload = webapp_test::MultipartBody({{"UploadFile", "<html><table><tr><td>1</td></tr></table></html>",
                                                          "r.htm"},
                                                         {"fileformat", "xml"}});
  const webapp_test::EngineResponse uploaded = webapp_test::RunEngine(
      {{"REQUEST_METHOD", "POST"},
       {"CONTENT_TYPE", std::string("multipart/form-data; boundary=") + webapp_test::kBoundary},
       {"CONTENT_LENGTH", std::to_string(upload.size())}},
      upload);
  // The upload needs room for its own file as well.
  EXPECT_EQ(uploaded.whole.rfind("Status: 507 Insufficient Storage\n", 0), 0u) << uploaded.whole.substr(0, 300);
  EXPECT_NE(uploaded.body.find("disk is nearly full: 1023 MiB free, new work needs at least 1025 MiB free"),
            std::string::npos)
      << uploaded.whole.substr(0, 1500);
  EXPECT_NE(Answer("job=getwebpage&pagename=index", false).find("<title>Tabulon</title>"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_), {}), 1);  // the report alone
  SetWorkFolderSpaceForTesting(kGiB, 100 * kGiB);
  EXPECT_NE(Answer("filepath=file:" + work_ + "/r.htm&fileformat=xml", false).find("<Workbook"), std::string::npos);
  SetWorkFolderSpaceForTesting(0, 0);
}

// Wrong passwords from ever new addresses of one IPv6 /64 are one client's: the back-off holds them,
// for the time the clock of logons says, however long the tries take.
TEST_F(CgiEngineTest, ALogonBackOffCountsAnIpv6NetworkAsOneClient) {
  char error[512];
  ASSERT_TRUE(StoreAdminPassword("right-password-1", error, sizeof error)) << error;
  const int64_t start = 1'800'000'000'000;
  LogonState::SetClockForTesting(start);
  const auto logOn = [](const std::string& address, const std::string& password) {
    const std::string body = "job=logon&password=" + password;
    return webapp_test::RunEngine(webapp_test::PostRequest(body, {{"REMOTE_ADDR", address}}), body);
  };
  const auto isChecked = [](const webapp_test::EngineResponse& r) { return r.body.find("The password is invalid") != std::string::npos; };
  const auto isHeld = [](const webapp_test::EngineResponse& r) { return r.head.rfind("Status: 429 Too Many Requests", 0) == 0; };
  int checked = 0, held = 0;
  for (int i = 1; i <= 12; ++i) {
    const webapp_test::EngineResponse response = logOn("2001:db8:40:1::" + std::to_string(i), "guess-" + std::to_string(i));
    checked += isChecked(response);
    held += isHeld(response);
  }
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(held, 9);
  // The right password from yet another address of that network waits too; another network does not.
  const webapp_test::EngineResponse waiting = logOn("2001:db8:40:1:ffff::1", "right-password-1");
  EXPECT_TRUE(isHeld(waiting)) << waiting.head;
  EXPECT_NE(waiting.body.find("Please try again in 1 seconds."), std::string::npos) << waiting.body;
  EXPECT_NE(logOn("2001:db8:40:2::1", "right-password-1").head.find("Set-Cookie:tabulontoauth="), std::string::npos);
  // When the lock ends the network has one more guess, and the next lock is twice as long.
  LogonState::SetClockForTesting(start + 999);
  EXPECT_TRUE(isHeld(logOn("2001:db8:40:1::99", "guess-99")));
  LogonState::SetClockForTesting(start + 1000);
  EXPECT_TRUE(isChecked(logOn("2001:db8:40:1::100", "guess-100")));
  const webapp_test::EngineResponse doubled = logOn("2001:db8:40:1::101", "right-password-1");
  EXPECT_NE(doubled.body.find("Please try again in 2 seconds."), std::string::npos) << doubled.whole;
}

TEST(CgiEngineCounterTest, TheRedirectNumberWrapsAtAMillion) {
  EXPECT_EQ(CgiEngine::AdvanceRedirectCounter(999999), 0);
  EXPECT_EQ(CgiEngine::AdvanceRedirectCounter(41), 42);
  const int first = CgiEngine::NextRedirectNumber();
  EXPECT_EQ(CgiEngine::NextRedirectNumber(), CgiEngine::AdvanceRedirectCounter(first));
}

}  // namespace
