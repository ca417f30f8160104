/*
 * Checks how ConvertOptions::Analize turns a GET query into typed options, and which file paths
 * and save names it refuses. The fixture's helper, also named Analize, rebuilds the environment
 * block, the CgiInputWeb and the options for every query, so no value carries over from one call
 * to the next. Tests then read options_ or compare the start of the error text with an error code.
 * The fixture's work folder is stored as basedir, which decides the local paths that are accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/tests/temp_settings_fixture.h"
#include "output/convert_options.h"
#include "webapp/cgi_input.h"
#include "webapp/tests/cgi_request_support.h"

namespace {

class RequestOptionsTest : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    work_ = root_ + "/work";
    std::filesystem::create_directories(work_ + "/sub");
    // The files with refused names exist as well, so code 2005 for "r" and "r.html.bak" comes from
    // their extension and not from a missing file.
    for (const char* name : {"/r.HTML", "/r.html.bak", "/r", "/sub/a.htm"}) std::ofstream(work_ + name) << "<html>";
    PutString("basedir", work_);
  }
  // Analize of a GET query; false with the error text in *error.
  bool Analize(const std::string& query, std::string* error = nullptr) {
    // Kept in a member because the input is given a pointer into this string, which must outlive
    // the local scope.
    environment_ = webapp_test::EnvironmentBlock({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    input_ = std::make_unique<CgiInputWeb>(environment_.c_str(), nullptr, 0);
    options_ = ConvertOptions{};
    // Has to follow the reset above, which would clear the pointer, and precede Analize, which
    // reads the query through it.
    options_.input = input_.get();
    const bool ok = options_.Analize(nullptr, 0, nullptr);
    if (error != nullptr) *error = ok ? "" : options_.errortext;
    return ok;
  }
  std::string work_;
  std::string environment_;
  std::unique_ptr<CgiInputWeb> input_;
  ConvertOptions options_{};
};

TEST_F(RequestOptionsTest, ParseParamsTable) {
  std::string error;
  // Page numbers must be integers throughout: "3x" and an empty value fail the request, whereas
  // maxrow further down takes the leading 12 of "12abc".
  EXPECT_FALSE(Analize("pagefrom=3x", &error));
  EXPECT_EQ(error, "(ErrorCode 2007) Page num you input is not integer");
  EXPECT_FALSE(Analize("pageto=", &error));
  EXPECT_EQ(error, "(ErrorCode 2007) Page num you input is not integer");

  // 99999999999 does not fit in 32 bits and ends up as 2147483647, while the negative maxrow
  // becomes 0. "XMLfile" still selects XML despite its extra letters.
  ASSERT_TRUE(Analize("pagefrom=2&pageto=99999999999&maxrow=-5&fileformat=XMLfile&disposition=inline&engine=7"));
  EXPECT_EQ(options_.pagefrom, 2);
  EXPECT_EQ(options_.pageto, INT32_MAX);  // saturated, never wrapped
  EXPECT_EQ(options_.maxrow, 0);
  EXPECT_EQ(options_.fileformat, FileFormat::kXml);
  EXPECT_EQ(options_.disposition, 0);
  EXPECT_EQ(options_.engine, 7);

  ASSERT_TRUE(Analize("maxrow=12abc&fileformat=csv&disposition=in&enablecolor=Yesterday&enablefont=no&ignnum=x"));
  EXPECT_EQ(options_.maxrow, 12);
  EXPECT_EQ(options_.fileformat, FileFormat::kAuto);  // unknown: the default stays
  EXPECT_EQ(options_.disposition, 1);   // "in" is no word: the default stays
  EXPECT_EQ(options_.enablecolor, 1);   // begins with "yes"
  EXPECT_EQ(options_.enablefont, 0);
  EXPECT_EQ(options_.ignnum, 0);

  ASSERT_TRUE(Analize("fileformat=excelX&ignnum=on&spaishnumfmt=no&pagebreak=off&bodyonly=on&detectcolwidth=no"
                      "&useie=no&showimg=no&formatdetect=on&pwdtoopen=s3cret"));
  EXPECT_EQ(options_.fileformat, FileFormat::kExcel);
  EXPECT_EQ(options_.ignnum, 1);
  EXPECT_EQ(options_.spaishnumfmt, DecimalSeparator::kPoint);
  EXPECT_EQ(options_.pagebreak, 0);
  EXPECT_EQ(options_.bodyonly, 1);
  EXPECT_EQ(options_.detectcolwidth, 0);
  EXPECT_EQ(options_.useie, 0);
  EXPECT_EQ(options_.showimg, 0);
  EXPECT_EQ(options_.formatdetect, 1);
  EXPECT_STREQ(options_.pwdtoopen, "s3cret");

  // A charset can be given by name or by code page number: "utf-8" gives 65001 and "936" gives
  // itself. An unknown name gives 0 without failing the request.
  for (const auto& [charset, codePage] : {std::pair<const char*, int>{"utf-8", 65001}, {"936", 936}, {"latin1", 0}}) {
    ASSERT_TRUE(Analize(std::string("charset=") + charset));
    EXPECT_EQ(options_.charset, codePage) << charset;
  }
}

// The path through ".." starts with the work folder's text and is still refused, so a plain prefix
// comparison would not be enough. "/etc/passwd" has no extension either but yields 2024, not 2005:
// the folder counts before the extension. A save name needs a known extension in either case of
// letters, and no folder, leading dot or control character; %0D is judged after decoding.
TEST_F(RequestOptionsTest, FilePathAndSaveAsFileTable) {
  struct Case {
    std::string query;
    int code;  // 0: accepted
  } cases[] = {
      {"filepath=file:" + work_ + "/r.HTML", 0},
      {"filepath=file:" + work_ + "/r.html.bak", 2005},
      {"filepath=file:" + work_ + "/r", 2005},
      {"filepath=/reports/r.pdf", 0},  // a page of this server: no extension test
      {"filepath=file:" + work_ + "/../outside.htm", 2024},
      {"filepath=file:/etc/passwd", 2024},
      {"filepath=C:\\reports\\r.htm", 2024},
      {"filepath=HIDDENNAME0abcdef.HTM", 0},  // tested once decoded
      {"filepath=http://h/r.htm&saveasfile=out.XLSX", 0},
      {"filepath=http://h/r.htm&saveasfile=out.csv", 2025},
      {"filepath=http://h/r.htm&saveasfile=C:\\out.xls", 2026},
      {"filepath=http://h/r.htm&saveasfile=..\\out.xls", 2026},
      {"filepath=http://h/r.htm&saveasfile=sub/out.xls", 2026},
      {"filepath=http://h/r.htm&saveasfile=.hidden.xls", 2026},
      {"filepath=http://h/r.htm&saveasfile=a%0Db.xls", 2026},
  };
  for (const Case& c : cases) {
    std::string error;
    const bool ok = Analize(c.query, &error);
    if (c.code == 0) {
      EXPECT_TRUE(ok) << c.query << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.query;
      // Compares the start of the message up to the closing bracket, which leaves the wording free
      // to change.
      EXPECT_EQ(error.rfind("(ErrorCode " + std::to_string(c.code) + ")", 0), 0u) << c.query << ": " << error;
    }
  }
}

TEST_F(RequestOptionsTest, FolderAndFileNameJoinIntoALocalPath) {
  // The separator is added only when the folder lacks one, so both spellings give the same path.
  ASSERT_TRUE(Analize("basedir=" + work_ + "/sub&filename=a.htm"));
  EXPECT_EQ(std::string(options_.filepath), "file:" + work_ + "/sub/a.htm");
  ASSERT_TRUE(Analize("basedir=" + work_ + "/sub/&filename=a.htm"));
  EXPECT_EQ(std::string(options_.filepath), "file:" + work_ + "/sub/a.htm");
  std::string error;
  EXPECT_FALSE(Analize("basedir=/etc&filename=passwd.htm", &error));
  EXPECT_EQ(error.rfind("(ErrorCode 2024)", 0), 0u) << error;
  // This folder also lies outside the work folder, yet the code is 2006: the length is checked
  // before the location.
  EXPECT_FALSE(Analize("basedir=" + std::string(600, 'd') + "&filename=a.htm", &error));
  EXPECT_EQ(error.rfind("(ErrorCode 2006)", 0), 0u) << error;
}

// The query is rebuilt from decoded values, so its spelling can differ from the request: the raw
// "://" comes back as "%3A%2F%2F" and even the dot as "%2E". The space decoded from "a+b" is
// written as '+' again.
TEST_F(RequestOptionsTest, QueryStringReencodesTheValues) {
  ASSERT_TRUE(Analize("filepath=http://h/r.htm%3Fa%3D1&title=a+b"));
  std::string query;
  options_.BuildQueryString(&query);
  EXPECT_EQ(query, "filepath=http%3A%2F%2Fh%2Fr%2Ehtm%3Fa%3D1&title=a+b");
}

}  // namespace
