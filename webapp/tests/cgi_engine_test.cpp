// The engine in-process: what only the engine's own seams can show (the logged-on diagnostic block,
// a cancelled conversion's page, the redirect counter).
#include "webapp/cgi_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/tests/local_http_server.h"
#include "common/tests/temp_settings_fixture.h"
#include "webapp/tests/cgi_request_support.h"

namespace {

class CgiEngineTest : public webapp_test::WorkFolderTest {
 protected:
  // The whole response to a GET of `query`.
  std::string Answer(const std::string& query, bool loggedOn, int32_t cancel = 0) {
    const std::string environment =
        webapp_test::EnvironmentBlock({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    CgiInputWeb input(environment.c_str(), nullptr, 0);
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
  EXPECT_EQ(stranger.find("tiger"), std::string::npos);
  EXPECT_NE(stranger.find("Client Setup"), std::string::npos);  // no stored defaults in force

  const std::string admin = Answer(query, true);
  EXPECT_NE(admin.find("The path passed to Tabulon is"), std::string::npos) << admin;
  EXPECT_NE(admin.find("server=[HIDDEN]&amp;userid=[HIDDEN]&amp;x=&quot;&gt;&lt;script&gt;"), std::string::npos)
      << admin;
  EXPECT_EQ(admin.find("tiger"), std::string::npos);  // not in the retry form either
  EXPECT_EQ(admin.find("to test the link"), std::string::npos);  // masked: no link with the values
  EXPECT_EQ(admin.find("<script>"), std::string::npos);
  EXPECT_NE(admin.find("name=\"filepath\" size=\"90\" value=\""), std::string::npos);
  EXPECT_NE(admin.find("<option selected value=\"auto\">Auto Select</option>"), std::string::npos) << admin;
  EXPECT_NE(admin.find("Tabulon Manager"), std::string::npos);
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

TEST(CgiEngineCounterTest, TheRedirectNumberWrapsAtAMillion) {
  EXPECT_EQ(CgiEngine::AdvanceRedirectCounter(999999), 0);
  EXPECT_EQ(CgiEngine::AdvanceRedirectCounter(41), 42);
  const int first = CgiEngine::NextRedirectNumber();
  EXPECT_EQ(CgiEngine::NextRedirectNumber(), CgiEngine::AdvanceRedirectCounter(first));
}

}  // namespace
