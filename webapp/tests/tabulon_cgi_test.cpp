// Black-box tests of the built tabulon-cgi: requests in the environment and on standard input, the
// CGI response on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/local_http_server.h"
#include "console/tests/program_runner.h"
#include "platform/tests/small_disk.h"
#include "platform/tests/wait_until.h"
#include "reader/tests/fixtures/readerstyles/report_fixtures.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/work_files.h"
#include "common/work_space.h"
#include "mail/tests/fake_smtp_peer.h"
#include "webapp/cgi_input.h"
#include "webapp/page_text.h"
#include "webapp/task_outcome.h"
#include "webapp/tests/cgi_request_support.h"
#include "webapp/tests/road_cases.h"
#include "office/tests/xlsx_read_back.h"

namespace {

namespace fs = std::filesystem;
using console_test::ReadFile;
using console_test::RunProgram;
using console_test::WriteFile;

// Every variable a CGI request may carry; a test sets the ones it needs and the rest are unset.
const char* const kCgiVariables[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE",  "CONTENT_LENGTH",
                                     "HTTP_COOKIE",    "HTTP_HOST",    "SCRIPT_NAME",   "SERVER_PORT",
                                     "REMOTE_ADDR",    "SERVER_SOFTWARE", "SERVER_NAME"};

struct Response {
  std::string head;  // the header lines
  std::string body;
  int code = -1;
  std::string whole;
  std::string err;  // standard error: what a web server logs
};

class TabulonCgiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-cgi-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = fs::canonical(dir).string();
    work_ = root_ + "/work";
    reports_ = root_ + "/reports";
    for (const std::string& folder : {work_, reports_, root_ + "/outside"}) fs::create_directories(folder);
    const char* source = std::getenv("TABULON_SOURCE_DIR");
    const std::string examples = std::string(source != nullptr ? source : "../..") + "/examples";
    for (const char* name : {"sales_by_region.htm", "sales_unmarked.htm"}) {
      fs::copy_file(examples + "/" + name, reports_ + "/" + name);
    }
    WriteFile(root_ + "/outside/secret.htm", "<html><body><table><tr><td>secret</td></tr></table></body></html>");
    base_env_ = {{"TABULON_SYSTEM_SETTINGS_DIR", root_ + "/settings/system"},
                 {"TABULON_USER_SETTINGS_DIR", root_ + "/settings/user"},
                 {"TMPDIR", root_ + "/tmp"}};
    fs::create_directories(root_ + "/tmp");
    SetSetting("--setbasedir:" + work_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Stores a setting with the console converter, under the same settings roots.
  void SetSetting(const std::string& command) {
    const auto result = RunProgram(TABULON_BINARY, {command}, base_env_);
    ASSERT_EQ(result.code, 0) << result.out << result.err;
  }
  // Writes a raw value into both settings roots (the program picks one by its user id).
  void PutValue(const std::string& name, const std::string& type, const std::string& bytes) {
    for (const char* rootName : {"/settings/system", "/settings/user"}) {
      const std::string key = root_ + rootName + "/software/ormand.kest/tabulon";
      fs::create_directories(key);
      WriteFile(key + "/" + name, type + "\n" + bytes);
    }
  }
  void SetPrefixes(const std::string& lines) { PutValue("filepathprefix", "string", lines); }
  void SetHidePath(bool on) { PutValue("hidepath", "dword", std::string(on ? "\x01" : "\x00", 1) + std::string(3, '\0')); }

  Response Run(const std::map<std::string, std::string>& variables, const std::string& input = "") {
    std::map<std::string, std::string> env = base_env_;
    for (const char* name : kCgiVariables) env[name] = "";
    for (const auto& [name, value] : variables) env[name] = value;
    const auto result = RunProgram(TABULON_CGI_BINARY, {}, env, input);
    Response response;
    response.code = result.code;
    response.whole = result.out;
    response.err = result.err;
    size_t split = result.out.find("\n\n");
    size_t skip = 2;
    const size_t crlf = result.out.find("\r\n\r\n");
    if (crlf != std::string::npos && (split == std::string::npos || crlf < split)) {
      split = crlf;
      skip = 4;
    }
    if (split != std::string::npos) {
      response.head = result.out.substr(0, split);
      response.body = result.out.substr(split + skip);
    }
    return response;
  }
  Response Get(const std::string& query, std::map<std::string, std::string> more = {}) {
    more["REQUEST_METHOD"] = "GET";
    more["QUERY_STRING"] = query;
    return Run(more);
  }
  // The places and files of the cases both roads answer alike, with `reportServer` admitted.
  webapp_test::RoadPlaces PrepareRoad(const LocalHttpServer& reportServer) {
    const webapp_test::RoadPlaces places{reports_, root_ + "/outside", reportServer.Url("")};
    webapp_test::MakeRoadFiles(places);
    SetPrefixes(webapp_test::RoadPrefixes(places));
    return places;
  }
  // A request of the cases both roads answer alike (road_cases.h).
  Response Road(const webapp_test::RoadRequest& request, const std::string& cookie = "") {
    std::map<std::string, std::string> variables = {{"REQUEST_METHOD", request.method}, {"HTTP_COOKIE", cookie}};
    if (request.method == "GET") {
      variables["QUERY_STRING"] = request.text;
      return Run(variables);
    }
    variables["CONTENT_TYPE"] = request.contentType.empty() ? "application/x-www-form-urlencoded" : request.contentType;
    variables["CONTENT_LENGTH"] = std::to_string(request.text.size());
    return Run(variables, request.text);
  }
  // The status a web server answers for this CGI head: its Status line, 302 for a Location, else 200.
  static int StatusOf(const Response& response) {
    if (response.head.rfind("Status: ", 0) == 0) return std::atoi(response.head.c_str() + 8);
    return response.head.find("Location:") != std::string::npos ? 302 : 200;
  }

  // What the console converter writes for `report` in `format` ("xml" or "delimited").
  std::string Expected(const std::string& report, const std::string& format) {
    const std::string out = root_ + "/expected." + format;
    const auto result = RunProgram(TABULON_BINARY, {"-i:" + report, "-o:" + out, "-f:" + format}, base_env_);
    EXPECT_EQ(result.code, 0) << result.out;
    return ReadFile(out);
  }
  // The files in `folder` but the conversion log and the work folder's sweep stamp and claim ledger.
  size_t FilesIn(const std::string& folder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      count += name != "log.txt" && name != kWorkFolderSweepStamp && name != kWorkSpaceLedgerName;
    }
    return count;
  }

  std::string root_, work_, reports_;
  std::map<std::string, std::string> base_env_;
};

// The workbook without its creation time, which differs from run to run.
std::string WithoutTimes(const std::string& workbook) {
  return std::regex_replace(workbook, std::regex("<(Created|LastSaved)>[^<]*</(Created|LastSaved)>"), "");
}

void ExpectWorkbook(const Response& response, const std::string& disposition, const std::string& expected,
                    bool xml, const std::string& what) {
  EXPECT_EQ(response.code, 0) << what;
  EXPECT_TRUE(std::regex_match(response.head, std::regex("Content-type:application/vnd\\.ms-excel\nContent-disposition:" +
                                                          disposition + ";filename=rep[0-9]{10}\\.xls")))
      << what << ":\n" << response.whole.substr(0, 2000);
  if (xml) {
    EXPECT_EQ(WithoutTimes(response.body), WithoutTimes(expected)) << what;
  } else {
    EXPECT_EQ(response.body, expected) << what;
  }
}

TEST_F(TabulonCgiTest, ConvertsTheExamplesFromAQueryAFormAndAnUpload) {
  SetPrefixes("file:" + reports_ + "\r\n");
  for (const char* name : {"sales_by_region.htm", "sales_unmarked.htm"}) {
    const std::string report = reports_ + "/" + name;
    for (const std::string format : {"xml", "delimited"}) {
      const std::string expected = Expected(report, format);
      if (format == "xml") {
        WriteFile(root_ + "/check.xml", expected);
        EXPECT_EQ(std::system(("xmllint --noout '" + root_ + "/check.xml'").c_str()), 0);
      }
      for (const std::string disposition : {"inline", "attachment"}) {
        const std::string what = std::string(name) + " " + format + " " + disposition;
        const std::string params = "fileformat=" + format + "&disposition=" + disposition;
        ExpectWorkbook(Get("filepath=file:" + report + "&" + params), disposition, expected, format == "xml",
                       what + " GET");

        const std::string form = "filepath=file%3A" + report + "&" + params;
        ExpectWorkbook(Run({{"REQUEST_METHOD", "POST"},
                            {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                            {"CONTENT_LENGTH", std::to_string(form.size())}},
                           form),
                       disposition, expected, format == "xml", what + " POST");

        const std::string upload = webapp_test::MultipartBody({{"UploadFile", ReadFile(report), name},
                                                               {"job", "getexcel", ""},
                                                               {"fileformat", format, ""},
                                                               {"disposition", disposition, ""}});
        ExpectWorkbook(Run({{"REQUEST_METHOD", "POST"},
                            {"CONTENT_TYPE", std::string("multipart/form-data; boundary=") + webapp_test::kBoundary},
                            {"CONTENT_LENGTH", std::to_string(upload.size())}},
                           upload),
                       disposition, expected, format == "xml", what + " upload");
      }
    }
  }
  // Nothing stays behind: no upload, no workbook, no temporary answer; the log has a line per run.
  EXPECT_EQ(FilesIn(work_), 0u);
  EXPECT_EQ(FilesIn(root_ + "/tmp"), 0u);
  EXPECT_EQ(FilesIn(reports_), 2u);
  const std::string log = ReadFile(work_ + "/log.txt");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 24);
}

// The native workbook is answered as an .xlsx; a password to open encrypts it, and with the other
// kinds the answer says that the workbook is not encrypted.
TEST_F(TabulonCgiTest, NativeWorkbooksAndThePasswordToOpen) {
  SetPrefixes("file:" + reports_ + "\r\n");
  const std::string report = "file:" + reports_ + "/sales_by_region.htm";
  const Response native = Get("filepath=" + report + "&fileformat=excel&disposition=attachment&pwdtoopen=s3cret");
  EXPECT_EQ(native.code, 0);
  EXPECT_TRUE(std::regex_match(native.head, std::regex("Content-type:application/"
                                                       "vnd\\.openxmlformats-officedocument\\.spreadsheetml\\.sheet\n"
                                                       "Content-disposition:attachment;filename=rep[0-9]{10}\\.xlsx")))
      << native.whole.substr(0, 500);
  EXPECT_EQ(native.body.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) << "encrypted";
  const Response xml = Get("filepath=" + report + "&fileformat=xml&disposition=attachment&pwdtoopen=s3cret");
  EXPECT_EQ(xml.code, 0);
  EXPECT_NE(xml.head.find("X-Tabulon-Warning:The workbook is NOT encrypted"), std::string::npos) << xml.head;
  EXPECT_NE(xml.body.find("<Workbook"), std::string::npos);
  EXPECT_EQ(native.head.find("X-Tabulon-Warning"), std::string::npos);
  EXPECT_EQ(FilesIn(work_), 0u);

  // A link the native workbook cannot hold is left out, and the answer says so.
  WriteFile(reports_ + "/long_link.htm", "<HTML><BODY><TABLE width=100><TR><TD width=100><A HREF=\"http://x.example/" +
                                             std::string(2070, 'a') + "\">detail</A></TD></TR></TABLE></BODY></HTML>\n");
  const Response linked = Get("filepath=file:" + reports_ + "/long_link.htm&fileformat=excel&disposition=attachment");
  EXPECT_EQ(linked.code, 0);
  EXPECT_NE(linked.head.find("\nX-Tabulon-Warning:1 link was left out of the workbook (the cells keep their text): a "
                             "link holds at most 2,079 characters.\n"),
            std::string::npos)
      << linked.head;
  ::unlink((reports_ + "/long_link.htm").c_str());
}

// The password to open is read in the request's charset (declared, else UTF-8 when it is UTF-8, else
// windows-1252), never in the report's code page; a reader opens the workbook with what was typed.
TEST_F(TabulonCgiTest, PasswordToOpenIsTakenInTheRequestsCharset) {
  SetPrefixes("file:" + reports_ + "\r\n");
  const std::string query = "filepath=file:" + reports_ + "/sales_by_region.htm&fileformat=excel&disposition=attachment";
  struct Case {
    std::string method;
    std::string parameters;  // after the query above, or the POST body
    std::string contentType;
    std::string password;    // as typed, in UTF-8
  };
  const std::string form = "application/x-www-form-urlencoded";
  for (const Case& c : {Case{"GET", "&pwdtoopen=p%C3%A4ssw%C3%B6rd", "", "p\xC3\xA4ssw\xC3\xB6rd"},
                        Case{"GET", "&pwdtoopen=p%E4ssw%F6rd", "", "p\xC3\xA4ssw\xC3\xB6rd"},
                        Case{"GET", "&_charset_=windows-1251&pwdtoopen=%EF%E0%F0%EE%EB%FC", "",
                             "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"},
                        Case{"POST", "&pwdtoopen=%A4uro", form + "; charset=ISO-8859-15", "\xE2\x82\xAC" "uro"}}) {
    SCOPED_TRACE(c.method + c.parameters);
    Response r;
    if (c.method == "GET") {
      r = Get(query + c.parameters);
    } else {
      const std::string body = query + c.parameters;
      r = Run({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", c.contentType},
               {"CONTENT_LENGTH", std::to_string(body.size())}}, body);
    }
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.body.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) << r.whole.substr(0, 500);
    WriteFile(root_ + "/locked.xlsx", r.body);
    std::string message;
    EXPECT_EQ(xlsx_test::OpenEncrypted(root_ + "/locked.xlsx", c.password, root_ + "/plain.xlsx", &message), 0)
        << message;
  }
}

TEST_F(TabulonCgiTest, InlineRedirectAndTheHiddenPathProtocol) {
  const std::string report = "file:" + reports_ + "/sales_by_region.htm";
  SetPrefixes("file:" + reports_ + "\r\n");
  // An inline GET to the engine's script path is sent to a numbered address of its own.
  Response inlined = Get("filepath=" + report + "&disposition=inline", {{"SCRIPT_NAME", "/tabulon.exe"}});
  EXPECT_TRUE(std::regex_match(inlined.whole, std::regex("Location:tabulon[0-9]{6}\\?filepath=.*&disposition=inline\r\n\r\n")))
      << inlined.whole;

  // The numbered address (or an attachment) goes through the hidden path: a redirect, the task page,
  // then the conversion.
  Response hidden = Get("filepath=" + report + "&fileformat=delimited&disposition=attachment",
                        {{"SCRIPT_NAME", "/tabulon004711"}});
  std::smatch found;
  ASSERT_TRUE(std::regex_match(hidden.whole, found, std::regex("Location:/tabulon004711\\?(filepath=HIDDENNAMEO[^\r\n]*)\r\n\r\n")))
      << hidden.whole;
  EXPECT_EQ(hidden.whole.find(reports_), std::string::npos);  // the path never shows
  std::string query = found[1];

  Response task = Get(query, {{"SCRIPT_NAME", "/tabulon004711"}});
  // The page runs only its own scripts, which carry the nonce of its policy.
  std::smatch nonce;
  ASSERT_TRUE(std::regex_match(task.head, nonce, std::regex("Content-Security-Policy: script-src 'nonce-([0-9a-f]{32})'; "
                                                            "object-src 'none'; base-uri 'none'\nContent-Type: text/html")))
      << task.head;
  EXPECT_EQ(task.body.find("<script>"), std::string::npos);
  EXPECT_EQ(task.body.find("onclick"), std::string::npos);
  EXPECT_EQ(std::regex_replace(task.body, std::regex("<script nonce=\"" + nonce[1].str() + "\""), "").find("<script"),
            std::string::npos);
  ASSERT_TRUE(std::regex_search(task.body, found, std::regex("URL=([^\"]*)\"")));
  std::string refresh = found[1];
  refresh = std::regex_replace(refresh, std::regex("&#x([0-9A-F]{2});"), "%$1");  // entity-decode for the test
  EXPECT_NE(task.body.find("var url = \"gettaskstatus?0\""), std::string::npos);
  EXPECT_NE(task.body.find("stopbtn"), std::string::npos);  // the progress template follows
  EXPECT_NE(refresh.find("HIDDENNAME0"), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("%26qzxtskid%3D0END"), std::string::npos) << refresh;

  // The server cuts the task marker out before the engine sees the query.
  Response converted = Get(query.replace(query.find("HIDDENNAMEO") + 10, 1, "0"), {{"SCRIPT_NAME", "/tabulon004711"}});
  ExpectWorkbook(converted, "attachment", Expected(reports_ + "/sales_by_region.htm", "delimited"), false, "hidden");

  // With hide-path off the same request converts at once.
  SetHidePath(false);
  ExpectWorkbook(Get("filepath=" + report + "&fileformat=delimited&disposition=attachment",
                     {{"SCRIPT_NAME", "/tabulon004711"}}),
                 "attachment", Expected(reports_ + "/sales_by_region.htm", "delimited"), false, "hide-path off");
}

TEST_F(TabulonCgiTest, DispatcherAnswers) {
  EXPECT_EQ(Get("").whole, "Location:tabulon.exe?job=getwebpage&pagename=index\r\n\r\n");
  const std::string refused = "Status: 400 Bad Request\n" + NoScriptPolicyLine() + "Content-Type: text/html";
  struct Case {
    std::string query;
    std::string message;
    std::string head;
  } cases[] = {
      {"job=GETHTML", "Can not get filename parameter from your URL, please adjust your URL", refused},
      {"job=logon2", "Unknown task of your request (logon2)", refused},
      {"job=getwebpage&pagename=nosuch", "Unknown your request", refused},
      {"job=getwebpage", "Unknown your request", refused},
      {"job=getwebpage&pagename=setup", "<title>Logon</title>", "Content-Type: text/html"},
      // Under another web server the password is the web server account's (the README's command).
      {"job=getwebpage&pagename=setup",
       "var v_reset_command = \"runuser -u \\x3Cweb server account\\x3E -- env "
       "TABULON_USER_SETTINGS_DIR=\\x3Cits settings folder\\x3E tabulon --setpwd:\" ; ",
       "Content-Type: text/html"},
      {"disposition=inline", "Can not get filename parameter from your URL, please adjust your URL", refused},
      {"filepath=file:" + reports_ + "/sales_by_region.htm&pagefrom=5&pageto=3",
       "Page Code Error. The &#39;pagefrom&#39; parameter should be smaller than the &#39;pageto&#39;", refused},
      // Without logon only the domains of `mailtodomains` may be mailed, and none is listed.
      {"filepath=file:" + reports_ + "/sales_by_region.htm&mailto=a@b.example", "Mail to b.example is not allowed",
       refused},
  };
  SetPrefixes("file:" + reports_ + "\r\n");
  for (const Case& c : cases) {
    const Response response = Get(c.query);
    EXPECT_EQ(response.head, c.head) << c.query;
    EXPECT_NE(response.body.find(c.message), std::string::npos) << c.query << "\n" << response.body;
  }
  // Hide-path on, a GET to the script without a path.
  const Response noPath = Get("fileformat=xml", {{"SCRIPT_NAME", "/cgi-bin/tabulon.exe"}});
  EXPECT_NE(noPath.body.find("The Filepath parameter not found"), std::string::npos) << noPath.whole;
}

TEST_F(TabulonCgiTest, SavedWorkbooksNeverReplaceAnEarlierOne) {
  SetPrefixes("file:" + reports_ + "\r\n");
  const std::string query = "filepath=file:" + reports_ + "/sales_by_region.htm&fileformat=xml&saveasfile=out.xls";
  const Response saved = Get(query);
  EXPECT_NE(saved.body.find("window.close();"), std::string::npos) << saved.whole;
  const std::string first = ReadFile(work_ + "/out.xls");
  EXPECT_NE(first.find("<Workbook"), std::string::npos);
  const Response again = Get(query);
  EXPECT_NE(again.body.find("already exists"), std::string::npos) << again.whole;
  EXPECT_EQ(ReadFile(work_ + "/out.xls"), first);
}

// A conversion whose workbook is not mailed says so: in a header beside the workbook, on the error page
// in place of the page that closes the window, and in the web server's log (standard error).
TEST_F(TabulonCgiTest, AWorkbookThatWasNotMailedIsReported) {
  SetPrefixes("file:" + reports_ + "\r\n");
  PutValue("mailtodomains", "string", "example.com");
  const std::string query = "filepath=file:" + reports_ + "/sales_by_region.htm&fileformat=xml&mailto=ann@example.com";
  // No mail account.
  Response r = Get(query);
  EXPECT_NE(r.head.find("\nX-Tabulon-Warning: The workbook was not mailed: Email Address not found\n"),
            std::string::npos)
      << r.head;
  EXPECT_NE(r.body.find("<Workbook"), std::string::npos);
  EXPECT_EQ(r.err, "tabulon-cgi: The workbook was not mailed: Email Address not found\n");

  // A mail server that refuses STARTTLS.
  const std::vector<FakeSmtpPeer::Step> refusesTls{{"", {"220 ready\r\n"}},
                                                   {"EHLO ", {"250-mail\r\n250 STARTTLS\r\n"}},
                                                   {"STARTTLS", {"454 4.7.0 TLS not available\r\n"}}};
  const std::string reason =
      "The workbook was not mailed: 454:SMTP server not available, More Information: 454 4.7.0 TLS not available";
  PutValue("emailaddr", "string", "report@example.com");
  PutValue("reqauthen", "dword", std::string(4, '\0'));
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saveasfile" : "answered");
    FakeSmtpPeer peer(refusesTls);
    PutValue("smtpsvr", "string", "127.0.0.1:" + std::to_string(peer.port()));
    r = Get(query + (saved ? "&saveasfile=mailed.xls" : ""));
    EXPECT_EQ(r.err, "tabulon-cgi: " + reason + "\n");
    if (saved) {
      EXPECT_EQ(r.head, "Status: 502 Bad Gateway\n" + NoScriptPolicyLine() + "Content-Type: text/html");
      EXPECT_NE(r.body.find(reason), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("window.close"), std::string::npos);
      EXPECT_NE(ReadFile(work_ + "/mailed.xls").find("<Workbook"), std::string::npos);  // the saved workbook stays
    } else {
      EXPECT_NE(r.head.find("\nX-Tabulon-Warning: " + reason + "\n"), std::string::npos) << r.head;
      EXPECT_NE(r.body.find("<Workbook"), std::string::npos);
    }
  }
}

// A hidden value made with the install's own key, for a path of the test's choosing: what a forger
// who had the key could send, and still refused when the path is not allowed.
std::string HiddenQueryFor(const std::string& path, const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  SelectRegistryRoot();
  const std::string block = webapp_test::EnvironmentBlock(
      {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/t"}, {"QUERY_STRING", "filepath=" + path}});
  CgiInputWeb input(block.c_str(), nullptr, 0);
  EXPECT_TRUE(input.GetInput(nullptr, 0, nullptr));
  std::string url;
  EXPECT_TRUE(input.BuildHiddenPathUrl(&url));
  ClearRegistryRoot();
  return url.substr(url.find('?') + 1);
}

// An answer that its temporary folder cannot take whole (a file size limit stands in for a full disk)
// is answered by an error page that says why, never by the start of the answer.
TEST_F(TabulonCgiTest, AnAnswerThatCannotBeStoredWholeIsAnErrorPage) {
  SetPrefixes("file:" + reports_ + "\r\n");
  std::string rows;
  for (int r = 0; r < 3000; ++r) rows += "<tr><td>Row " + std::to_string(r) + "</td><td>some text</td></tr>\n";
  WriteFile(reports_ + "/big.htm", "<html><body><table>" + rows + "</table></body></html>");
  std::map<std::string, std::string> env = base_env_;
  for (const char* name : kCgiVariables) env[name] = "";
  env["REQUEST_METHOD"] = "GET";
  env["QUERY_STRING"] = "job=gethtml&filepath=file:" + reports_ + "/big.htm";
  // 64 blocks of 512 bytes; the signal of a write past it is ignored, so the write fails instead.
  const auto result = RunProgram("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\"", TABULON_CGI_BINARY}, env);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out.rfind("Status: 500 Internal Server Error\n" + NoScriptPolicyLine() + "Content-Type: text/html\n\n", 0), 0u)
      << result.out.substr(0, 300);
  EXPECT_NE(result.out.find("The answer could not be stored whole on the server (File too large)"), std::string::npos);
  EXPECT_EQ(result.out.find("Row 1"), std::string::npos);

  // No temporary folder for the answer: the status and the reason, which names no folder.
  env["TMPDIR"] = root_ + "/no-such-folder";
  const auto lost = RunProgram(TABULON_CGI_BINARY, {}, env);
  EXPECT_EQ(lost.code, 1);
  EXPECT_EQ(lost.out.rfind("Status: 500 Internal Server Error\n", 0), 0u) << lost.out;
  EXPECT_NE(lost.out.find("Cannot create a temporary file in no-such-folder"), std::string::npos) << lost.out;
  EXPECT_EQ(lost.out.find(root_), std::string::npos);
}

TEST_F(TabulonCgiTest, HostileRequestsGetAClearErrorPageAndNothingElse) {
  SetPrefixes("file:" + reports_ + "\r\n/pages/\r\n");
  fs::create_symlink(root_ + "/outside/secret.htm", reports_ + "/link.htm");
  WriteFile(reports_ + "/notes.txt", "private notes");
  fs::create_symlink(reports_ + "/notes.txt", reports_ + "/notes.htm");
  LocalHttpServer loopback([](const std::string&) { return HttpResponse("200 OK", "text/html", "<html>x</html>"); });
  const std::string outside = root_ + "/outside/secret.htm";
  std::string many = "a0=0";
  for (int i = 1; i < 129; ++i) many += "&a" + std::to_string(i) + "=1";
  const std::string upload = webapp_test::MultipartBody({{"UploadFile", "<html>r</html>", "r.htm"}});
  const std::string multipart = std::string("multipart/form-data; boundary=") + webapp_test::kBoundary;
  const std::string forged = "filepath=HIDDENNAME0AbZmlsZTovZXRjL2hvc3RzLmh0bQ.D.DCd.HTM&filepathtag=" + std::string(32, '0');
  // Another request's download in the work folder, and an older release's name for one.
  const std::string others = work_ + "/rep0123456789abcdef0123456789abcdef-1.htm";
  const std::string older = work_ + "/rep8808.htm";
  for (const std::string& file : {others, older}) WriteFile(file, "<html><body>another client's report</body></html>");

  struct Case {
    std::string what;
    std::map<std::string, std::string> variables;
    std::string input;
    std::string message;
    FailureStatus status;
  } cases[] = {
      {"a path outside the prefixes", {{"QUERY_STRING", "filepath=file:" + outside}}, "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"a .. out of a prefix", {{"QUERY_STRING", "filepath=file:" + reports_ + "/../outside/secret.htm"}}, "",
       "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"a link out of a prefix", {{"QUERY_STRING", "filepath=file:" + reports_ + "/link.htm"}}, "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"a link giving another kind of file a report name",
       {{"QUERY_STRING", "filepath=file:" + reports_ + "/notes.htm"}}, "", "(ErrorCode 2005)", FailureStatus::kRefused},
      {"a forged hidden path", {{"QUERY_STRING", forged}}, "", "Invalid File Path.", FailureStatus::kRefused},
      {"a hidden path made for a path outside",
       {{"QUERY_STRING", HiddenQueryFor("file:" + outside, base_env_)}}, "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"another request's file", {{"QUERY_STRING", "filepath=file:" + others + "&fileformat=delimited"}}, "",
       "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"another request's file as a page", {{"QUERY_STRING", "job=gethtml&filepath=file:" + others}}, "",
       "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"another request's file by folder and name",
       {{"QUERY_STRING", "basedir=" + work_ + "&filename=rep8808.htm"}}, "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"another request's file, hidden", {{"QUERY_STRING", HiddenQueryFor("file:" + older, base_env_)}}, "",
       "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"a preview that was never kept",
       {{"QUERY_STRING", "job=gethtml&filepath=PREVIEWID0123456789abcdef0123456789abcdef.HTM"}}, "",
       "This preview has ended", FailureStatus::kNotFound},
      {"a server path outside the prefixes, any Host",
       {{"QUERY_STRING", "filepath=/secret/r.htm"}, {"HTTP_HOST", "evil.example:8080"}}, "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"a server path naming the converter",
       {{"QUERY_STRING", "filepath=/pages/tabulon.exe%3Ffilepath%3Dx"}, {"SERVER_PORT", "1"}}, "",
       "The filepath names the converter itself", FailureStatus::kRefused},
      {"a URL to loopback", {{"QUERY_STRING", "filepath=" + loopback.Url("/r.htm")}}, "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"script in job", {{"QUERY_STRING", "job=<script>alert(1)</script>"}}, "",
       "Unknown task of your request (&lt;script&gt;alert(1)&lt;/script&gt;)", FailureStatus::kRefused},
      {"script in pagename", {{"QUERY_STRING", "job=getwebpage&pagename=%3Cscript%3Ealert(1)%3C/script%3E"}}, "",
       "Unknown your request", FailureStatus::kRefused},
      {"script in filepath", {{"QUERY_STRING", "filepath=file:" + reports_ + "/%3Cscript%3Ealert(1)%3C/script%3E.htm"}},
       "", "(ErrorCode 2024)", FailureStatus::kForbidden},
      {"more than 128 parameters", {{"QUERY_STRING", many}}, "", "(ErrorCode 2006)", FailureStatus::kRefused},
      {"an oversized upload",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", multipart}, {"CONTENT_LENGTH", "16793601"}}, upload,
       "(ErrorCode 2009)", FailureStatus::kTooLarge},
      {"a truncated multipart body",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", multipart}, {"CONTENT_LENGTH", std::to_string(upload.size() - 30)}},
       upload.substr(0, upload.size() - 30), "(ErrorCode 2018)", FailureStatus::kRefused},
      {"a missing boundary",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "multipart/form-data"}, {"CONTENT_LENGTH", std::to_string(upload.size())}},
       upload, "(ErrorCode 2013)", FailureStatus::kRefused},
      {"CR LF in the query of a redirect",
       {{"QUERY_STRING", "filepath=file:" + reports_ + "/sales_by_region.htm&disposition=inline&x=\r\nSet-Cookie: a=b"},
        {"SCRIPT_NAME", "/tabulon.exe"}},
       "", "control characters", FailureStatus::kRefused},
      {"CR LF in a name carried into the hidden redirect",
       {{"QUERY_STRING", "filepath=file:" + reports_ + "/sales_by_region.htm&a\r\nSet-Cookie:%20x=1"},
        {"SCRIPT_NAME", "/cgi-bin/tabulon"}},
       "", "control characters", FailureStatus::kRefused},
  };
  for (Case& c : cases) {
    if (c.variables.count("REQUEST_METHOD") == 0) c.variables["REQUEST_METHOD"] = "GET";
    const Response response = Run(c.variables, c.input);
    EXPECT_EQ(response.code, 0) << c.what;
    EXPECT_EQ(response.head, FailureStatusLine(c.status) + NoScriptPolicyLine() + "Content-Type: text/html")
        << c.what << "\n" << response.whole.substr(0, 400);
    EXPECT_NE(response.body.find("<title>Error Page</title>"), std::string::npos) << c.what;
    EXPECT_NE(response.body.find(c.message), std::string::npos) << c.what << "\n" << response.body;
    EXPECT_EQ(response.whole.find("<script>"), std::string::npos) << c.what;
    EXPECT_EQ(response.whole.find("secret"), std::string::npos) << c.what;
    EXPECT_EQ(response.whole.find("Set-Cookie"), std::string::npos) << c.what;
    EXPECT_EQ(response.whole.find("another client"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(loopback.requests().empty());
  for (const std::string& file : {others, older}) fs::remove(file);
  EXPECT_EQ(FilesIn(work_), 0u);
}

TEST_F(TabulonCgiTest, AddressesOfTheMachineAndItsNetworkAreNotFetched) {
  LocalHttpServer loopback([](const std::string&) { return HttpResponse("200 OK", "text/html", "<html>x</html>"); });
  for (const std::string url : {loopback.Url("/r.htm"), std::string("http://10.0.0.1/r.htm"),
                                std::string("http://169.254.169.254/latest/meta-data/r.htm"),
                                std::string("http://[::1]:") + std::to_string(loopback.port()) + "/r.htm"}) {
    const Response response = Get("filepath=" + url);
    EXPECT_NE(response.body.find("is refused: it is a loopback, private or link-local address"), std::string::npos)
        << url << "\n" << response.whole;
  }
  EXPECT_TRUE(loopback.requests().empty());
}

TEST_F(TabulonCgiTest, TheReportsOwnStyleSheetsObeyTheAddressRuleToo) {
  LocalHttpServer loopback([](const std::string&) { return HttpResponse("200 OK", "text/css", ".a{color:red}"); });
  const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + loopback.Url("/rep.css") + "\">";
  WriteFile(work_ + "/styled.htm", fixtures::MarkedPositionedReport({0, 800}, link));
  const Response response = Get("filepath=file:" + work_ + "/styled.htm&fileformat=xml");
  EXPECT_NE(response.body.find("Failed to get CSS."), std::string::npos) << response.whole.substr(0, 600);
  EXPECT_NE(response.body.find("is refused"), std::string::npos) << response.whole.substr(0, 600);
  EXPECT_TRUE(loopback.requests().empty());
}

// A report server that the prefixes admit cannot lead a download anywhere else: every redirect, of
// the report and of the style sheets and pictures it links, is refused at the hop with the error its
// address gets as a first address, before it is requested.
TEST_F(TabulonCgiTest, RedirectsAreAdmittedHopByHopAsTheFirstAddressIs) {
  const std::string page = ReadFile(reports_ + "/sales_by_region.htm");
  const auto secret = [](const std::string&) {
    return HttpResponse("200 OK", "text/html", "<html><body><table><tr><td>secret</td></tr></table></body></html>");
  };
  LocalHttpServer privateServer(secret);
  LocalHttpServer otherHost(secret, "", "", "127.0.0.2");
  const auto moved = [](const std::string& to) { return HttpResponse("302 Found", "", "", "Location: " + to + "\r\n"); };
  const std::string pictures = "<html><body><table><tr><td><img src=\"far.gif\"></td><td><img src=\"near.gif\">"
                               "</td><td>cell</td></tr></table></body></html>";
  LocalHttpServer reports([&](const std::string& request) {
    const std::string line = request.substr(0, request.find(' ', 4) + 1);
    if (line == "GET /reports/to-private ") return moved(privateServer.Url("/private/secret.htm"));
    if (line == "GET /reports/to-other ") return moved(otherHost.Url("/reports/secret.htm"));
    if (line == "GET /reports/to-public ") return moved("/reports/r.htm");
    if (line == "GET /reports/sheet.css ") return moved(privateServer.Url("/private/sheet.css"));
    if (line == "GET /reports/far.gif ") return moved(privateServer.Url("/private/far.gif"));
    if (line == "GET /reports/near.gif ") return HttpResponse("200 OK", "image/gif", "GIF89a");
    if (line == "GET /reports/pictures.htm ") return HttpResponse("200 OK", "text/html", pictures);
    return HttpResponse("200 OK", "text/html", page);
  });
  SetPrefixes(reports.Url("/reports/") + "\r\n" + privateServer.Url("/public/") + "\r\nfile:" + reports_ + "\r\n");

  const Response first = Get("filepath=" + privateServer.Url("/private/secret.htm") + "&fileformat=delimited");
  ASSERT_NE(first.body.find("(ErrorCode 2024)"), std::string::npos) << first.body;
  for (const char* hop : {"/reports/to-private", "/reports/to-other"}) {
    const Response response = Get("filepath=" + reports.Url(hop) + "&fileformat=delimited");
    EXPECT_EQ(response.whole, first.whole) << hop;
  }
  ExpectWorkbook(Get("filepath=" + reports.Url("/reports/to-public") + "&fileformat=delimited"), "attachment",
                 Expected(reports_ + "/sales_by_region.htm", "delimited"), false, "a redirect inside the prefixes");

  // A linked style sheet: refused as a sheet outside the prefixes is.
  const std::string link = "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + reports.Url("/reports/sheet.css") + "\">";
  WriteFile(reports_ + "/styled.htm", fixtures::MarkedPositionedReport({0, 800}, link));
  const Response styled = Get("filepath=file:" + reports_ + "/styled.htm&fileformat=xml");
  EXPECT_NE(styled.body.find("Failed to get CSS. The address is not allowed: " + privateServer.Url("/private/sheet.css")),
            std::string::npos)
      << styled.whole.substr(0, 1500);
  // Pictures: the one that leads outside is left out, as a picture outside the prefixes is.
  const Response mht = Get("filepath=" + reports.Url("/reports/pictures.htm") + "&fileformat=mht");
  EXPECT_EQ(mht.head.find("text/html"), std::string::npos) << mht.whole.substr(0, 1500);
  EXPECT_NE(mht.body.find("R0lGODlh"), std::string::npos);  // GIF89a in Base64
  bool nearFetched = false;
  for (const std::string& request : reports.requests()) nearFetched |= request.rfind("GET /reports/near.gif ", 0) == 0;
  EXPECT_TRUE(nearFetched);

  EXPECT_TRUE(privateServer.requests().empty());
  EXPECT_TRUE(otherHost.requests().empty());
  EXPECT_EQ(FilesIn(work_), 0u);
}

// Every address of the machine counts as loopback. The addresses are injected, so that the rule is
// tested on a machine whose own addresses are all private ones anyway.
TEST_F(TabulonCgiTest, TheMachinesOwnAddressesAreRefusedAsLoopbackIs) {
  base_env_["TABULON_OWN_ADDRESSES"] = "198.51.100.7, 2001:db8::7";
  for (const std::string url : {std::string("http://198.51.100.7:8080/r.htm"), std::string("http://[2001:db8::7]/r.htm")}) {
    const Response response = Get("filepath=" + url);
    EXPECT_NE(response.body.find("is refused: it is a loopback, private or link-local address, or an address of "
                                 "this machine, that no allowed path prefix names"),
              std::string::npos)
        << url << "\n" << response.whole.substr(0, 1500);
  }
}

// A download stops at the byte limit (the setting maxdownloadmb) with its error, and leaves nothing
// in the work folder.
TEST_F(TabulonCgiTest, ADownloadPastTheByteLimitStopsWithItsErrorAndLeavesNothing) {
  const std::string page = ReadFile(reports_ + "/sales_by_region.htm");
  LocalHttpServer reports([&](const std::string&) {
    return HttpResponse("200 OK", "text/html", page + std::string((size_t{1} << 20) - page.size() + 1, ' '));
  });
  SetPrefixes(reports.Url("/"));
  PutValue("maxdownloadmb", "dword", std::string("\x01\0\0\0", 4));
  for (const char* useie : {"yes", "no"}) {
    const Response response = Get("filepath=" + reports.Url("/r.htm") + "&fileformat=delimited&useie=" + useie);
    EXPECT_NE(response.body.find("The download is larger than the limit of 1 MiB (setting maxdownloadmb)"),
              std::string::npos)
        << response.whole.substr(0, 1500);
    // A stranger never learns the work folder, where the download was written.
    EXPECT_EQ(response.body.find(work_), std::string::npos) << response.body;
    EXPECT_EQ(StatusOf(response), 502);
    EXPECT_EQ(FilesIn(work_), 0u) << useie;
  }
}

TEST_F(TabulonCgiTest, AServerPathIsFetchedFromTheOwnListenerNeverFromTheClientsHost) {
  const std::string page = ReadFile(reports_ + "/sales_by_region.htm");
  LocalHttpServer own([&](const std::string&) { return HttpResponse("200 OK", "text/html", page); });
  const std::map<std::string, std::string> env = {{"HTTP_HOST", "evil.example:8080"},
                                                  {"SERVER_PORT", std::to_string(own.port())}};
  // Under another web server SERVER_PORT may come from the client's Host header: the loopback fetch
  // needs a prefix that names 127.0.0.1 and the port.
  const Response refused = Get("filepath=/pages/sales_by_region.htm&fileformat=delimited", env);
  EXPECT_NE(refused.body.find("is refused: it is a loopback, private or link-local address"), std::string::npos)
      << refused.whole.substr(0, 2000);
  EXPECT_TRUE(own.requests().empty());
  SetPrefixes("/pages/\r\nhttp://127.0.0.1:" + std::to_string(own.port()) + "/\r\n");
  const Response response = Get("filepath=/pages/sales_by_region.htm&fileformat=delimited", env);
  ExpectWorkbook(response, "attachment", Expected(reports_ + "/sales_by_region.htm", "delimited"), false, "server path");
  ASSERT_EQ(own.requests().size(), 1u);
  EXPECT_EQ(own.requests()[0].rfind("GET /pages/sales_by_region.htm ", 0), 0u) << own.requests()[0];
  EXPECT_EQ(FilesIn(work_), 0u);  // the downloaded copy is gone
}

TEST_F(TabulonCgiTest, SecretsOfAReportUrlReachNoLogAndNoPage) {
  const std::string page = ReadFile(reports_ + "/sales_by_region.htm");
  LocalHttpServer reports([&](const std::string&) { return HttpResponse("200 OK", "text/html", page); });
  const int closed = LocalHttpServer([](const std::string&) { return std::string(); }).port();
  SetPrefixes(reports.Url("/") + "\r\nhttp://127.0.0.1:" + std::to_string(closed) + "/\r\n");
  const std::string secrets = "alice:S3cretPW@";
  const std::string query = "?token=abc1&Session_Id=abc2&apikey=abc3&key=abc4&server=abc5&p_auth=abc6&mode=plain";
  const std::string good = "http://" + secrets + "127.0.0.1:" + std::to_string(reports.port()) + "/r.htm" + query;
  const std::string bad = "http://" + secrets + "127.0.0.1:" + std::to_string(closed) + "/r.htm" + query;
  const auto noSecrets = [](const std::string& text, const std::string& what) {
    for (const char* secret : {"S3cretPW", "alice", "abc1", "abc2", "abc3", "abc4", "abc5", "abc6"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << ": " << secret << "\n" << text;
    }
    EXPECT_NE(text.find("mode=plain"), std::string::npos) << what;
  };
  ExpectWorkbook(Get("filepath=" + UrlEncode(good) + "&fileformat=delimited"), "attachment",
                 Expected(reports_ + "/sales_by_region.htm", "delimited"), false, "a URL with secrets");
  const std::string log = ReadFile(work_ + "/log.txt");
  noSecrets(log, "log.txt");
  EXPECT_NE(log.find("http://[HIDDEN]@127.0.0.1:"), std::string::npos) << log;
  // A download that fails quotes its URL on the error page: masked too.
  const Response failed = Get("filepath=" + UrlEncode(bad) + "&fileformat=delimited");
  EXPECT_NE(failed.body.find("[GFFI1]"), std::string::npos) << failed.body;
  noSecrets(failed.body, "the error page");
  // The parameter dump shows the request as it came.
  EXPECT_NE(Get("job=showpara&filepath=" + UrlEncode(good)).body.find(good), std::string::npos);
}

// The program run as root on a settings folder of another account (a web server's folder that root may
// store into, whose prefixes and password that account chose) uses none of it: every request gets a
// plain 500 that names no folder, and the web server's log gets the reason.
TEST_F(TabulonCgiTest, AsRootItRefusesTheSettingsFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  SetPrefixes("file:/\r\n");
  const std::string settings = root_ + "/settings/system";
  ASSERT_EQ(::chown(settings.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(settings)) {
    ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  for (const std::string& query : {"filepath=file:" + reports_ + "/sales_by_region.htm&fileformat=delimited",
                                   std::string("job=getwebpage&pagename=setup")}) {
    const Response r = Get(query);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.whole, "Status: 500 Internal Server Error\nContent-Type: text/plain\n\nThe settings of this program "
                       "cannot be used; the web server's log says why.\n");
    EXPECT_NE(r.err.find("tabulon-cgi: The settings folder " + settings + " is refused for reading: " + settings +
                         " belongs to nobody (uid 65534)"),
              std::string::npos)
        << r.err;
  }
}

// tabulon-cgi behind a real CGI server: Python's http.server with --cgi.
TEST_F(TabulonCgiTest, RunsUnderAWebServer) {
  if (std::system("python3 -c 'import http.server' > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  const std::string site = root_ + "/site";
  fs::create_directories(site + "/cgi-bin");
  fs::copy_file(TABULON_CGI_BINARY, site + "/cgi-bin/tabulon.exe");
  fs::permissions(site + "/cgi-bin/tabulon.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
  SetPrefixes("file:" + reports_ + "\r\n");
  SetHidePath(false);
  PutValue("basedir", "string", work_);
  // A CGI server started as root runs its programs as "nobody": that account gets the settings of
  // the user root and the work folder, as the README tells an administrator to do.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const std::string& path : {root_ + "/settings", root_ + "/settings/user", root_ + "/settings/user/software",
                                    root_ + "/settings/user/software/ormand.kest",
                                    root_ + "/settings/user/software/ormand.kest/tabulon", work_, root_ + "/tmp"}) {
      ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    }
    for (const auto& entry : fs::directory_iterator(root_ + "/settings/user/software/ormand.kest/tabulon")) {
      ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    fs::permissions(root_ + "/settings", fs::perms::owner_all);
  }

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    for (const auto& [name, value] : base_env_) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(site.c_str()) != 0) ::_exit(126);
    ::execlp("timeout", "timeout", "600", "python3", "-u", "-m", "http.server", "--cgi", "--bind", "127.0.0.1", "0",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // "Serving HTTP on 127.0.0.1 port N ..."
  std::string banner;
  std::smatch port;
  char c;
  pollfd wait{out[0], POLLIN, 0};
  while (!std::regex_search(banner, port, std::regex("port ([0-9]+)[^0-9]")) && ::poll(&wait, 1, 120000) > 0 &&
         ::read(out[0], &c, 1) == 1) {
    banner += c;
  }
  ASSERT_FALSE(port.empty()) << banner;
  const std::string url = "http://127.0.0.1:" + port[1].str() +
                          "/cgi-bin/tabulon.exe?filepath=file:" + reports_ + "/sales_by_region.htm&fileformat=delimited";
  const std::string saved = root_ + "/fetched";
  const auto curl = RunProgram("/usr/bin/curl", {"-s", "-D", saved + ".head", "-o", saved, url}, {});
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::close(out[0]);
  ASSERT_EQ(curl.code, 0) << curl.err;
  const std::string head = ReadFile(saved + ".head");
  EXPECT_TRUE(std::regex_search(head, std::regex("Content-type: ?application/vnd\\.ms-excel"))) << head;
  EXPECT_TRUE(std::regex_search(head, std::regex("Content-disposition: ?attachment;filename=rep[0-9]{10}\\.xls"))) << head;
  EXPECT_EQ(ReadFile(saved), Expected(reports_ + "/sales_by_region.htm", "delimited"));
}

// Each kind of failure has its status, and its page sends the policy that runs no script. The same
// cases go through TabulonSvr (web_console_server_test.cpp).
TEST_F(TabulonCgiTest, EachFailureIsAnsweredWithItsStatus) {
  LocalHttpServer reportServer(webapp_test::ReportServer());
  const webapp_test::RoadPlaces places = PrepareRoad(reportServer);
  SetHidePath(false);
  for (const webapp_test::FailureCase& c : webapp_test::FailureCases(places)) {
    const Response response = Road(c.request);
    EXPECT_EQ(StatusOf(response), c.status) << c.request.what;
    EXPECT_NE(response.body.find(c.text), std::string::npos) << c.request.what << "\n" << response.body;
    EXPECT_NE(response.head.find("\n" + NoScriptPolicyLine()), std::string::npos) << c.request.what;
  }
#ifdef TEST_SHIM
  // No room for the workbook: 507, and a stranger does not learn where the work folder is.
  const char* asan = std::getenv("ASAN_OPTIONS");
  base_env_["LD_PRELOAD"] = TEST_SHIM;
  base_env_["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  base_env_["TABULON_SHIM_DISK_FULL_IN"] = work_;
  const Response full = Get("filepath=file:" + reports_ + "/sales.htm&fileformat=xml");
  EXPECT_EQ(StatusOf(full), 507);
  EXPECT_NE(full.body.find("The disk is full: there is no room to write rep"), std::string::npos) << full.body;
  EXPECT_EQ(full.body.find(work_), std::string::npos);
#endif
}

// Markup in any input a page may show reaches no page of the CGI program as markup: every job and
// page with markup in every parameter, for a stranger and for the logged-on administrator, file
// names, URLs, a report's text, a report server's and a mail server's, and the hidden-path road from
// its redirect through the task page to the conversion's page.
TEST_F(TabulonCgiTest, MarkupInAnyInputReachesNoPageAsMarkup) {
  LocalHttpServer reportServer(webapp_test::ReportServer());
  const webapp_test::RoadPlaces places = PrepareRoad(reportServer);
  FakeSmtpPeer smtp(webapp_test::MarkupSmtpScript());
  PutValue("emailaddr", "string", "report@example.com");
  PutValue("smtpsvr", "string", "127.0.0.1:" + std::to_string(smtp.port()));
  PutValue("reqauthen", "dword", std::string(4, '\0'));
  PutValue("mailtodomains", "string", "example.com");
  const std::string password = "cgi-road-password";
  ASSERT_EQ(RunProgram(TABULON_BINARY, {"--setpwd:"}, base_env_, password + "\n").code, 0);
  std::smatch match;
  const Response logon = Road({"logon", "POST", "job=logon&password=" + password, ""});
  ASSERT_TRUE(std::regex_search(logon.head, match, std::regex("tabulontoauth=([0-9a-f]{32})"))) << logon.whole;
  const std::string cookie = "tabulontoauth=" + match[1].str();
  const Response setup = Road({"setup", "GET", "job=getwebpage&pagename=setup", ""}, cookie);
  ASSERT_TRUE(std::regex_search(setup.body, match, std::regex("var v_csrf = \"([0-9a-f]{32})\""))) << setup.body;
  const std::string csrf = match[1];

  const auto check = [](const std::string& what, const Response& response) {
    EXPECT_FALSE(webapp_test::ShowsMarkup(response.head, response.body)) << what << "\n" << response.whole.substr(0, 2000);
  };
  const Response refusal = Get("job=testemail&mailto=t%40example.com&subject=s&mailbody=b");
  EXPECT_NE(refusal.body.find("454 &lt;svg"), std::string::npos) << refusal.body;
  check("a mail server's refusal", refusal);

  // A file name with markup along the hidden path, as a browser follows it.
  const Response hidden = Get("filepath=" + UrlEncode("file:" + reports_ + "/" + webapp_test::kMarkup + ".htm"),
                              {{"SCRIPT_NAME", "/cgi-bin/tabulon"}});
  ASSERT_TRUE(std::regex_search(hidden.head, match, std::regex("Location:/cgi-bin/tabulon\\?(.*)"))) << hidden.whole;
  const Response task = Get(match[1].str(), {{"SCRIPT_NAME", "/cgi-bin/tabulon"}});
  check("the task page", task);
  ASSERT_TRUE(std::regex_search(task.body, match, std::regex("URL=([^\"]*)\""))) << task.body;
  const std::string refresh = PlainTextOfHtml(match[1].str());  // the attribute's references decoded
  ASSERT_EQ(refresh.rfind("/cgi-bin/tabulon?", 0), 0u) << refresh;
  const Response converted = Get(refresh.substr(refresh.find('?') + 1), {{"SCRIPT_NAME", "/cgi-bin/tabulon"}});
  EXPECT_EQ(StatusOf(converted), 400);
  check("the hidden path's conversion", converted);

  SetHidePath(false);
  for (int round = 0; round < 2; ++round) {
    for (const bool administrator : {false, true}) {
      for (const webapp_test::RoadRequest& request :
           webapp_test::MarkupRequests(places, administrator ? "&csrftoken=" + csrf : "")) {
        check(request.what, Road(request, administrator ? cookie : ""));
      }
    }
  }
}


// The engine's files in `folder` (downloads, uploads, workbooks and their temporaries).
std::vector<std::string> EngineFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (IsEngineFileName(name) || name.rfind(".rep", 0) == 0) names.push_back(name);
  }
  return names;
}

// The pid that the engine files of `folder` name, once its process has stopped (SIGSTOP); 0 before.
pid_t StoppedOwner(const std::string& folder) {
  for (const std::string& name : EngineFiles(folder)) {
    const pid_t owner = WorkFileOwner(name);
    if (owner == 0) continue;
    const std::string stat = ReadFile("/proc/" + std::to_string(owner) + "/stat");
    const size_t state = stat.rfind(") ");
    if (state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'T') return owner;
  }
  return 0;
}

// Whether the shared ledger of `folder` holds a claim with bytes still to write. A held answer is
// no sign of that: the server may have sent its first MiB before the program has read the head.
bool LedgerHoldsAClaim(const std::string& folder) {
  std::istringstream lines(ReadFile(folder + "/" + kWorkSpaceLedgerName));
  long long pid = 0, ticks = 0, unwritten = 0;
  while (lines >> pid >> ticks >> unwritten) {
    if (unwritten > 0) return true;
  }
  return false;
}

// Programs that run at once on one work folder share its room: the room one has claimed for a
// download under way is not another's; a program that was killed holds none.
TEST_F(TabulonCgiTest, ProgramsOnOneWorkFolderShareItsRoom) {
  test_support::SmallDisk disk(work_, 64);  // a floor of 3.2 MiB
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk needs root";
  std::string report = ReadFile(reports_ + "/sales_by_region.htm");
  report.insert(report.rfind("</BODY>"), "<!--" + std::string(40 << 20, 'x') + "-->");
  LocalHttpServer reports([&](const std::string&) { return HttpResponse("200 OK", "text/html", report); });
  SetPrefixes("http://127.0.0.1:" + std::to_string(reports.port()) + "/\r\n");
  const std::string convert = "filepath=" + reports.Url("/r.htm") + "&fileformat=delimited&disposition=attachment";
  const std::string expected = Expected(reports_ + "/sales_by_region.htm", "delimited");

  // A download of 40 MiB, held part way: a second program finds no room beside it.
  reports.HoldAnswers(1 << 20);
  auto first = std::async(std::launch::async, [&] { return Get(convert); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return reports.held() == 1 && LedgerHoldsAClaim(work_); }));
  auto second = std::async(std::launch::async, [&] { return Get(convert); });
  // Refused while the first is held: a second download admitted would be held as well, and end only
  // after the release. (The server's count of held answers is no sign: it may send the second its
  // first MiB before that program has read the head and refused.)
  EXPECT_TRUE(test_support::WaitUntil(
      [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_NE(Get("job=getwebpage&pagename=about").body.find("Release Date: "), std::string::npos);
  reports.ReleaseAnswers();
  const Response refused = second.get();
  EXPECT_EQ(refused.head.rfind("Status: 507 Insufficient Storage\n", 0), 0u) << refused.whole.substr(0, 2000);
  EXPECT_NE(refused.body.find("disk is nearly full: "), std::string::npos) << refused.body;
  ExpectWorkbook(first.get(), "attachment", expected, false, "the first download");

  // The claim of a program that was killed ends with it.
  reports.HoldAnswers(1 << 20);
  auto killed = std::async(std::launch::async, [&] { return Get(convert); });
  ASSERT_TRUE(test_support::WaitUntil([&] { return reports.held() == 1 && !EngineFiles(work_).empty(); }));
  const pid_t owner = WorkFileOwner(EngineFiles(work_)[0]);
  ASSERT_GT(owner, 0);
  ::kill(owner, SIGKILL);
  EXPECT_EQ(killed.get().code, 128 + SIGKILL);
  reports.ReleaseAnswers();
  ExpectWorkbook(Get(convert), "attachment", expected, false, "after the kill");
}

// A web server ends a program that takes too long with SIGTERM, or SIGKILL: ended during an upload,
// it leaves nothing in the work folder once the next program has started.
TEST_F(TabulonCgiTest, AProgramEndedDuringAnUploadLeavesNothingOnceTheNextHasStarted) {
#ifndef TEST_SHIM
  GTEST_SKIP() << "the test shim is not built";
#else
  const std::string upload = webapp_test::MultipartBody({{"UploadFile", ReadFile(reports_ + "/sales_by_region.htm"), "r.htm"},
                                                         {"fileformat", "excel"},
                                                         {"disposition", "attachment"}});
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> request = {
      {"REQUEST_METHOD", "POST"},
      {"CONTENT_TYPE", std::string("multipart/form-data; boundary=") + webapp_test::kBoundary},
      {"CONTENT_LENGTH", std::to_string(upload.size())},
      // Stopped once its workbook is written, whatever the speed of the machine: the upload and the
      // workbook are then in the work folder.
      {"LD_PRELOAD", TEST_SHIM},
      {"TABULON_SHIM_STOP_AFTER_PACKAGE", "1"},
      {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
  for (const int signal : {SIGTERM, SIGKILL}) {
    auto ended = std::async(std::launch::async, [&] { return Run(request, upload); });
    pid_t owner = 0;
    ASSERT_TRUE(test_support::WaitUntil([&] { return (owner = StoppedOwner(work_)) != 0; })) << signal;
    EXPECT_GE(EngineFiles(work_).size(), 2u);
    ::kill(owner, signal);
    ::kill(owner, SIGCONT);
    EXPECT_EQ(ended.get().code, 128 + signal);
    // On SIGTERM the program removes its files itself.
    if (signal == SIGTERM) EXPECT_EQ(EngineFiles(work_), std::vector<std::string>{});
    // The next start sweeps, once the last sweep is a minute old.
    const timespec aged[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - kWorkFolderSweepInterval, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work_ + "/" + kWorkFolderSweepStamp).c_str(), aged, 0), 0);
    EXPECT_NE(Get("job=getwebpage&pagename=about").body.find("Release Date: "), std::string::npos);
    EXPECT_EQ(EngineFiles(work_), std::vector<std::string>{}) << signal;
  }
#endif
}

}  // namespace

