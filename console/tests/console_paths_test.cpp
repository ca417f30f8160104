/*
 * Checks how the console turns arguments into paths, matches wildcards, names outputs and lists
 * input folders, by calling those functions inside the test process. The fixture fixes
 * TABULON_PROGRAM_DIR at /opt/tabulon/bin, so relative arguments resolve to strings known in
 * advance. Only the listing test works on real files, which it creates below the fixture's private
 * folder.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console_main.h"
#include "console/tests/program_runner.h"

namespace {

using console_test::WriteFile;

class PathsTest : public console_test::TabulonFixture {
 protected:
  void SetUp() override {
    TabulonFixture::SetUp();
    ::setenv("TABULON_PROGRAM_DIR", "/opt/tabulon/bin", 1);
  }
  // The variable belongs to the whole process, so it is removed here lest it reach later tests.
  void TearDown() override {
    ::unsetenv("TABULON_PROGRAM_DIR");
    TabulonFixture::TearDown();
  }
};

TEST_F(PathsTest, ResolveArgPath) {
  // The three-character switch and the surrounding quotes do not count as part of the path. For
  // ../rep.htm the last folder, bin, is taken off; a second .. stays in the text.
  const struct {
    std::string arg;
    std::string expected;
  } cases[] = {
      {"-i:/data/rep.htm", "/data/rep.htm"},
      {"-i:rep.htm", "/opt/tabulon/bin/rep.htm"},
      {"-i:./rep.htm", "/opt/tabulon/bin/rep.htm"},
      {"-i:../rep.htm", "/opt/tabulon/rep.htm"},
      {"-i:../../rep.htm", "/opt/tabulon/../rep.htm"},  // one level only
      {"-o:sub/out.xls", "/opt/tabulon/bin/sub/out.xls"},
      {"-i:\"/data/my rep.htm\"", "/data/my rep.htm"},
      {"-i:\"rep.htm\"", "/opt/tabulon/bin/rep.htm"},
      {"-i://server/share/r.htm", "//server/share/r.htm"},
  };
  for (const auto& c : cases) {
    char out[kConsolePathSize];
    ASSERT_TRUE(ResolveArgPath(c.arg.c_str(), out, sizeof out)) << c.arg;
    EXPECT_EQ(std::string(out), c.expected) << c.arg;
  }
  // 259 characters fit; 260 do not, and the buffer is left empty.
  char out[kConsolePathSize];
  // The limit counts the path without its switch: a slash and 258 letters make 259 characters.
  EXPECT_TRUE(ResolveArgPath(("-i:/" + std::string(258, 'a')).c_str(), out, sizeof out));
  EXPECT_FALSE(ResolveArgPath(("-i:/" + std::string(259, 'a')).c_str(), out, sizeof out));
  EXPECT_EQ(out[0], '\0');
  // 250 letters would fit alone, but the 17 characters of /opt/tabulon/bin/ bring the joined path
  // to 267.
  EXPECT_FALSE(ResolveArgPath(("-i:" + std::string(250, 'a')).c_str(), out, sizeof out));
}

TEST_F(PathsTest, EndsWithAndWildcards) {
  EXPECT_TRUE(EndsWith("/a/REP.HTM", ".htm"));
  EXPECT_FALSE(EndsWith("htm", ".htm"));
  EXPECT_TRUE(MatchWildcard("*.htm", "a.htm"));
  EXPECT_FALSE(MatchWildcard("*.htm", "a.html"));
  EXPECT_TRUE(MatchWildcard("r?p*.h*", "rep1.htm"));
  EXPECT_TRUE(MatchWildcard("*", ""));
  EXPECT_TRUE(MatchWildcard("*a*b", "xxaxxb"));
  EXPECT_FALSE(MatchWildcard("*a*b", "xxaxxbc"));
  EXPECT_FALSE(MatchWildcard("[ab].htm", "a.htm"));  // only '*' and '?' are wildcards
  EXPECT_TRUE(MatchWildcard("[ab].htm", "[ab].htm"));
}

TEST_F(PathsTest, OutputNames) {
  // With no output given the result lands beside the input, and a trailing slash names a folder.
  // In batch mode a star stands for the input's base name, and other text is a prefix to it; for a
  // single file such text is the whole name.
  const struct {
    bool batch;
    std::string output;
    std::string file;
    FileFormat format;
    std::string expected;
  } cases[] = {
      {false, "", "/r/a.htm", FileFormat::kXml, "/r/a.xml"},
      {false, "", "/r/a.htm", FileFormat::kDelimited, "/r/a.xls"},
      {false, "", "/r/a.htm", FileFormat::kMht, "/r/a.xls"},
      {false, "", "/r.d/noext", FileFormat::kAuto, "/r.d/noext.xls"},
      {false, "/out/", "/r/a.b.htm", FileFormat::kXml, "/out/a.b.xml"},
      {false, "/out/result.dat", "/r/a.htm", FileFormat::kXml, "/out/result.dat"},
      {true, "", "/r/a.htm", FileFormat::kXml, "/r/a.xml"},
      {true, "/out/", "/r/a.htm", FileFormat::kAuto, "/out/a.xls"},
      {true, "/out/*.xml", "/r/a.htm", FileFormat::kXml, "/out/a.xml"},
      {true, "/out/pre_", "/r/a.htm", FileFormat::kXml, "/out/pre_a.xml"},
  };
  for (const auto& c : cases) {
    std::string name;
    ASSERT_TRUE(MakeOutputName(c.batch, c.output, c.file, c.format, &name)) << c.file;
    EXPECT_EQ(name, c.expected) << c.output << " " << c.file;
  }
  std::string name;
  EXPECT_FALSE(MakeOutputName(false, "/out/", "a.htm", FileFormat::kXml, &name));
}

TEST_F(PathsTest, ListingIsSortedAndComplete) {
  const std::string dir = root_ + "/rep";
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/sub.htm").c_str(), 0755);
  for (const char* name : {"b.htm", "a.htm", "c.html", ".hidden.htm", "x.xls"}) WriteFile(dir + "/" + name, "");
  std::vector<InputEntry> entries;
  ASSERT_TRUE(ListInputEntries(dir + "/*.htm", &entries));
  // a.htm, b.htm and the folder sub.htm remain: c.html fails the pattern, and the hidden file is
  // left out although the star would cover it.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, dir + "/a.htm");
  EXPECT_EQ(entries[1].name, "b.htm");
  EXPECT_TRUE(entries[2].folder);
  ASSERT_TRUE(ListInputEntries(dir + "/*", &entries));
  // The vector still held three entries, so a count of five shows that each call replaces the old
  // contents.
  EXPECT_EQ(entries.size(), 5u);
  ASSERT_TRUE(ListInputEntries(dir + "/a.htm", &entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_FALSE(ListInputEntries(dir + "/*.txt", &entries));
  EXPECT_FALSE(ListInputEntries(root_ + "/none/*", &entries));
}

}  // namespace
