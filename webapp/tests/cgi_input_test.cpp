/*
 * Checks how CgiInputWeb turns an environment block and a request body into name/value pairs,
 * uploaded files and hidden file paths. A request is parsed with GetInput first; pairs, lookups,
 * the foreign-parameter rewrite and the hidden URL calls all work on what that call produced. A
 * refused request is recognised by its error text, usually through its numeric code. The upload
 * and hidden path tests run in a fixture with its own settings root and work folder, since they
 * depend on stored settings.
 */
#include "webapp/cgi_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/tests/temp_settings_fixture.h"
#include "platform/tests/test_files.h"
#include "webapp/tests/cgi_request_support.h"

namespace {

using webapp_test::EnvironmentBlock;
using webapp_test::MultipartBody;
using webapp_test::MultipartField;

using test_support::ReadFile;

// A request whose environment and body live as long as the input.
struct Request {
  explicit Request(std::initializer_list<std::pair<std::string, std::string>> variables, std::string body = "")
      : environment(EnvironmentBlock(variables)), content(std::move(body)),
        input(environment.c_str(), content.data(), static_cast<int64_t>(content.size())) {}
  // Both strings must stay declared before input: members are initialised in declaration order,
  // and input's constructor receives pointers into them.
  std::string environment;
  std::string content;
  CgiInputWeb input;
};

// Builds the complete message, so Error(2006, "x") gives "(ErrorCode 2006) x". Tests that care
// about the code alone compare just the part up to the closing bracket.
std::string Error(int code, const char* text) { return "(ErrorCode " + std::to_string(code) + ") " + text; }

// Empty pieces between '&' are skipped, but one piece without '=' fails the whole query, even
// after a good pair. A piece is split at its first '=', so "v=a=b" has the value "a=b". A '+'
// becomes a space only when it arrives raw: %2b and %2B both decode to a plus that stays.
TEST(CgiInputTest, QueryParsingTable) {
  struct Case {
    std::string query;
    bool ok;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string error;
  } cases[] = {
      {"a=1&&b=2", true, {{"a", "1"}, {"b", "2"}}, ""},
      {"&a=1&", true, {{"a", "1"}}, ""},
      {"a=1&b", false, {}, Error(2003, "Failed to analyze your URL, please contact support@example.com.")},
      {"a=", true, {{"a", ""}}, ""},
      {"v=%41%2b%2B", true, {{"v", "A++"}}, ""},
      {"v=x+y", true, {{"v", "x y"}}, ""},
      {"v=%4&w=%zz1", true, {{"v", "%4"}, {"w", "%zz1"}}, ""},  // a broken escape stays as it came
      {"a%20b=1", true, {{"a%20b", "1"}}, ""},                  // names are not decoded
      {"v=a=b", true, {{"v", "a=b"}}, ""},
  };
  for (const Case& c : cases) {
    Request request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
    ASSERT_EQ(request.input.GetInput(nullptr, 0, nullptr), c.ok) << c.query;
    if (!c.ok) {
      EXPECT_EQ(request.input.error_text(), c.error) << c.query;
      continue;
    }
    // This has to be an ASSERT, because the loop below indexes the input by the expected count and
    // must not run past the parsed pairs.
    ASSERT_EQ(request.input.pair_count(), static_cast<int>(c.pairs.size())) << c.query;
    for (size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(request.input.name(static_cast<int>(i)), c.pairs[i].first) << c.query;
      EXPECT_EQ(request.input.value(static_cast<int>(i)), c.pairs[i].second) << c.query;
    }
  }
}

TEST(CgiInputTest, ParameterCountEmptyQueriesAndLookups) {
  // The first pair has no leading '&', and the loop adds p1 to p127, which makes exactly 128
  // pairs, the largest number accepted. Appending p128 makes 129 and the whole query is refused.
  std::string query = "p0=0";
  for (int i = 1; i < 128; ++i) query += "&p" + std::to_string(i) + "=" + std::to_string(i);
  Request full({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
  EXPECT_TRUE(full.input.GetInput(nullptr, 0, nullptr));
  EXPECT_EQ(full.input.pair_count(), 128);
  Request over({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query + "&p128=x"}});
  EXPECT_FALSE(over.input.GetInput(nullptr, 0, nullptr));
  EXPECT_EQ(over.input.error_text(), Error(2006, "Failed to analyze your URL"));

  Request empty({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}});
  EXPECT_FALSE(empty.input.GetInput(nullptr, 0, nullptr));
  EXPECT_TRUE(empty.input.no_params());
  EXPECT_EQ(empty.input.error_text(), Error(2004, "You did not input any parameter in the URL"));

  // Parameter names ignore case too, and the first of two equal names wins, so "JOB" finds
  // "first". The prefix "jo" finds nothing.
  Request repeated({{"request_method", "GET"}, {"QUERY_STRING", "Job=first&job=second"}});
  EXPECT_TRUE(repeated.input.GetInput(nullptr, 0, nullptr));  // the variable's name ignores case
  EXPECT_STREQ(repeated.input.GetParam("JOB"), "first");
  EXPECT_EQ(repeated.input.GetParam("jo"), nullptr);
  EXPECT_EQ(repeated.input.GetEnv("QUERY"), nullptr);  // names match over their whole length
  EXPECT_STREQ(repeated.input.GetEnv("query_string"), "Job=first&job=second");

  Request noMethod({{"QUERY_STRING", "a=1"}});
  EXPECT_FALSE(noMethod.input.GetInput(nullptr, 0, nullptr));
  EXPECT_STREQ(noMethod.input.error_text(), "Fail to get 'Method' !");
}

TEST(CgiInputTest, PostedFormsTrustTheBodyNotTheDeclaredLength) {
  // The body has 20 bytes and 18 are declared: "filepath=a+b&" takes 13, "job=" four more, and the
  // last one is the "x".
  Request form({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "18"}}, "filepath=a+b&job=xyz");
  ASSERT_TRUE(form.input.GetInput(nullptr, 0, nullptr));
  EXPECT_STREQ(form.input.GetParam("filepath"), "a b");
  EXPECT_STREQ(form.input.GetParam("job"), "x");  // only the declared 18 bytes are read

  Request noLength({{"REQUEST_METHOD", "POST"}}, "a=1");
  EXPECT_FALSE(noLength.input.GetInput(nullptr, 0, nullptr));
  EXPECT_STREQ(noLength.input.error_text(), "Fail to receive data from client .");
  // A declared length beyond the body is an error; the three bytes present are not parsed as a
  // shorter form.
  Request shortBody({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5000"}}, "a=1");
  EXPECT_FALSE(shortBody.input.GetInput(nullptr, 0, nullptr));
  EXPECT_STREQ(shortBody.input.error_text(), "Fail to receive data from client .");
}

// A report URL given unescaped loses its own parameters when the query is split at '&'. The
// rewrite moves the pairs after filepath back into it and stops at a parameter such as job, so d=4
// behind job stays a pair. Values were decoded by then and are escaped again: "50%25+%26%2B" was
// parsed to "50% &+" and returns as "50%25 %26%2B", its space left raw.
TEST(CgiInputTest, ForeignParamsGoBackIntoTheReportUrl) {
  struct Case {
    std::string query;
    std::string filepath;
    std::vector<std::string> others;  // names of the pairs after the rewrite
  } cases[] = {
      {"filepath=/r/x.htm?a=1&b=2&c=3&job=gethtml&d=4", "/r/x.htm?a=1&b=2&c=3", {"job", "d"}},
      {"filepath=http://h/r?x=1&p=a=b&q=1", "http://h/r?x=1&p=a%3Db&q=1", {}},  // a raw '=' grows the value
      {"filepath=https://h/r?x=1&p=50%25+%26%2B", "https://h/r?x=1&p=50%25 %26%2B", {}},
      {"filepath=file:/srv/r.htm&a=1", "file:/srv/r.htm", {"a"}},  // a local file takes nothing
      {"x=1&filepath=http://h/r", "http://h/r", {"x"}},
  };
  for (const Case& c : cases) {
    Request request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", c.query}});
    ASSERT_TRUE(request.input.GetInput(nullptr, 0, nullptr)) << c.query;
    // Null unless x is a pair of its own, as in the last row. In the rows with "?x=1", x is part
    // of the filepath value.
    const char* before = request.input.GetParam("x");
    request.input.AppendForeignParams();
    EXPECT_STREQ(request.input.GetParam("filepath"), c.filepath.c_str()) << c.query;
    std::vector<std::string> others;
    // Collects the remaining names in order, so the comparison catches a pair that was left
    // behind, lost or reordered.
    for (int i = 0; i < request.input.pair_count(); ++i) {
      if (std::string(request.input.name(i)) != "filepath") others.push_back(request.input.name(i));
    }
    EXPECT_EQ(others, c.others) << c.query;
    // Both sides are char pointers, so this compares addresses, not text: a pointer obtained
    // before the rewrite must remain usable after it.
    if (before != nullptr) EXPECT_EQ(request.input.GetParam("x"), before);  // other values never move
  }
}

using CgiInputSettingsTest = webapp_test::WorkFolderTest;

// --- Uploads -------------------------------------------------------------------------------------

Request* Upload(std::unique_ptr<Request>& holder, const std::string& body, const std::string& type) {
  // The declared length is taken from the body, so a refusal is never due to a mismatch between
  // the two. Resetting the holder destroys the previous request, and with it any pointer returned
  // by an earlier call.
  holder.reset(new Request(
      {{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", type}, {"CONTENT_LENGTH", std::to_string(body.size())}}, body));
  return holder.get();
}

// Has to name the boundary that MultipartBody uses by default; the delimiter lines in the body put
// two more hyphens before it.
const std::string kMultipart = std::string("multipart/form-data; boundary=") + webapp_test::kBoundary;

TEST_F(CgiInputSettingsTest, AnUploadIsSavedPrivatelyAndTheOtherFieldsBecomePairs) {
  const std::string report = "<html><body><table><tr><td>1</td></tr></table></body></html>\r\n";
  const std::string body = MultipartBody({{"job", "getexcel", ""},
                                          {"UploadFile", report, "r.htm"},
                                          {"fileformat", "xml\r\n", ""}});
  std::unique_ptr<Request> holder;
  Request* request = Upload(holder, body, kMultipart);
  ASSERT_TRUE(request->input.GetInput(nullptr, 0, nullptr)) << request->input.error_text();
  EXPECT_TRUE(request->input.uploaded());
  const std::string path = request->input.uploaded_file();
  EXPECT_EQ(std::string(request->input.GetParam("filepath")), "file:" + path);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(path.rfind(work_ + "/rep", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 9), ".tmp.html");
  // The report's own final line end must survive. Only the line end that belongs to the following
  // delimiter is removed, unlike in the plain field fileformat below.
  EXPECT_EQ(ReadFile(path), report);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_STREQ(request->input.GetParam("job"), "getexcel");
  EXPECT_STREQ(request->input.GetParam("fileformat"), "xml");  // line ends at the value's end go
  // filepath is the first pair although job came first in the body.
  EXPECT_STREQ(request->input.name(0), "filepath");
}

// Upload declares the length of the truncated body as it is, so that row tests a form cut off
// inside its first part's headers, not a short read.
TEST_F(CgiInputSettingsTest, MalformedUploadsTable) {
  const std::string report = "<html>r</html>";
  const std::string good = MultipartBody({{"UploadFile", report, "r.htm"}});
  std::string parts;
  // 129 parts are one more than the 128 parameters a query may have. They include no file field
  // either, yet the expected code is 2006 and not 2017, so the count is reported first.
  for (int i = 0; i < 129; ++i) parts += "--" + std::string(webapp_test::kBoundary) + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    int code;
  } cases[] = {
      {"no file field", MultipartBody({{"job", "getexcel", ""}}), kMultipart, 2017},
      {"empty file", MultipartBody({{"UploadFile", "", "r.htm"}}), kMultipart, 2022},
      {"line ends only", MultipartBody({{"UploadFile", "\r\n\r\n", "r.htm"}}), kMultipart, 2012},
      {"missing boundary", good, "multipart/form-data", 2013},
      {"truncated body", good.substr(0, good.size() / 2), kMultipart, 2018},
      {"part without a blank line", "--" + std::string(webapp_test::kBoundary) + "\r\nContent-Disposition: x\r\n--" +
                                        webapp_test::kBoundary + "--\r\n",
       kMultipart, 2016},
      {"too many parts", parts + "--" + webapp_test::kBoundary + "--\r\n", kMultipart, 2006},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Request> holder;
    Request* request = Upload(holder, c.body, c.type);
    EXPECT_FALSE(request->input.GetInput(nullptr, 0, nullptr)) << c.what;
    EXPECT_EQ(std::string(request->input.error_text()).rfind("(ErrorCode " + std::to_string(c.code) + ")", 0), 0u)
        << c.what << ": " << request->input.error_text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(work_));  // no refused upload leaves a file
}

TEST_F(CgiInputSettingsTest, UploadSizeLimitAndWorkFolder) {
  std::string body = MultipartBody({{"UploadFile", "<html>r</html>", "r.htm"}});
  // The limit applies to the whole request body, not just to the file inside it. Exactly
  // kMaxUploadSize bytes pass, and the single space added further down is refused.
  body.resize(CgiInput::kMaxUploadSize, ' ');  // padding after the closing delimiter is ignored
  std::unique_ptr<Request> holder;
  ASSERT_TRUE(Upload(holder, body, kMultipart)->input.GetInput(nullptr, 0, nullptr)) << holder->input.error_text();
  // The path must be read here, because the next Upload call replaces the request that holds it.
  std::filesystem::remove(holder->input.uploaded_file());

  body += ' ';
  EXPECT_FALSE(Upload(holder, body, kMultipart)->input.GetInput(nullptr, 0, nullptr));
  EXPECT_EQ(holder->input.error_text(), Error(2009, "The file to be uploaded should not larger than 16M"));

  ClearRegistryRoot();  // no settings, so no work directory
  // A small, well-formed body again, so the missing setting is the one thing left that can cause
  // the refusal.
  EXPECT_FALSE(Upload(holder, MultipartBody({{"UploadFile", "<html>r</html>", "r.htm"}}), kMultipart)
                   ->input.GetInput(nullptr, 0, nullptr));
  EXPECT_EQ(std::string(holder->input.error_text()).rfind("(ErrorCode 2011) You have not set the 'basedir'", 0), 0u);
}

// --- Hidden file paths --------------------------------------------------------------------------

// The hidden URL that a request for `path` is redirected to.
std::string HiddenUrl(const std::string& path) {
  // The path is put into the query unescaped, so a caller must escape characters that the query
  // parser would change, such as '&', '+' or '%'.
  Request request({{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/tabulon.exe"},
                   {"QUERY_STRING", "filepath=" + path + "&fileformat=xml"}});
  EXPECT_TRUE(request.input.GetInput(nullptr, 0, nullptr));
  std::string url;
  EXPECT_TRUE(request.input.BuildHiddenPathUrl(&url)) << path;
  return url;
}

// Decodes the query of a hidden URL: the path, or "refused: <error>".
std::string Unhide(const std::string& url) {
  // Without a '?', find returns npos, and adding one wraps to 0, so the whole string is taken as
  // the query.
  Request request({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", url.substr(url.find('?') + 1)}});
  EXPECT_TRUE(request.input.GetInput(nullptr, 0, nullptr));
  char* path = nullptr;
  char error[256] = {};
  if (!request.input.DecodeHiddenFilePath(&path, error, sizeof error)) return std::string("refused: ") + error;
  // An address comparison: the decoded path has to be the filepath parameter's own value. The
  // return statement copies it into a string before the request goes away.
  EXPECT_EQ(path, request.input.GetParam("filepath"));
  return path;
}

TEST_F(CgiInputSettingsTest, HiddenPathsRoundTripAndRefuseAlteredOrForgedValues) {
  const std::string path = "file:/srv/ab>>>???.htm";  // its Base64 holds '+', '/' and '='
  const std::string url = HiddenUrl("file%3A%2Fsrv%2Fab%3E%3E%3E%3F%3F%3F.htm");
  EXPECT_EQ(url.rfind("/tabulon.exe?filepath=HIDDENNAME0", 0), 0u) << url;
  for (const char* escape : {".J", ".X", ".D"}) EXPECT_NE(url.find(escape), std::string::npos) << url;
  EXPECT_NE(url.find(".HTM&filepathtag="), std::string::npos) << url;
  EXPECT_NE(url.find("&fileformat=xml"), std::string::npos) << url;
  EXPECT_EQ(Unhide(url), path);

  // One Base64 character changed.
  std::string altered = url;
  // HIDDENNAME0 has 11 characters, so adding 16 reaches the sixth character after it.
  const size_t at = altered.find("HIDDENNAME0") + 16;
  // Choosing between 'A' and 'B' guarantees a real change and keeps the text within the Base64
  // alphabet.
  altered[at] = altered[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Unhide(altered), "refused: Invalid File Path.");
  // Another path's tag, and no tag at all.
  const std::string other = HiddenUrl("file:/etc/passwd.htm");
  // "filepathtag=" is 12 characters long and the tag 32. This tag is genuine but was made for
  // another path, so its refusal shows that a tag is valid for one path only.
  const std::string otherTag = other.substr(other.find("filepathtag=") + 12, 32);
  std::string swapped = url;
  swapped.replace(swapped.find("filepathtag=") + 12, 32, otherTag);
  EXPECT_EQ(Unhide(swapped), "refused: Invalid File Path.");
  std::string untagged = url;
  // Removes the whole pair: 13 characters for "&filepathtag=" and 32 for the tag.
  untagged.erase(untagged.find("&filepathtag="), 13 + 32);
  EXPECT_EQ(Unhide(untagged), "refused: Invalid File Path.");

  // A path too long to hide stays as it is.
  Request longPath({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "filepath=file:/" + std::string(800, 'x') + ".htm"}});
  ASSERT_TRUE(longPath.input.GetInput(nullptr, 0, nullptr));
  std::string unused;
  EXPECT_FALSE(longPath.input.BuildHiddenPathUrl(&unused));
}

TEST_F(CgiInputSettingsTest, TheHiddenPathKeyIsMadeOnceAndAgreedOnByConcurrentFirstUses) {
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread writes its own element, which needs no lock.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::string& key : keys) threads.emplace_back([&key] { EXPECT_TRUE(HiddenPathKey(&key)); });
  // All threads must be joined before the keys are read, or the comparison would race with their
  // writes.
  for (std::thread& t : threads) t.join();
  for (const std::string& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(keys[0].size(), 32u);
  std::string again;
  ASSERT_TRUE(HiddenPathKey(&again));
  EXPECT_EQ(again, keys[0]);
}

}  // namespace
