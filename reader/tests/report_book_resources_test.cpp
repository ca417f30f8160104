// Resources named by a report: resolution against a local or remote base, the download cache, and
// the limits on where a report may reach.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reader/report_book.h"
#include "reader/tests/fixtures/readerstyles/report_fixtures.h"

namespace {

std::string Resolve(CReportBook& book, const std::string& reference) {
  char out[1024];
  const bool found = book.GetResourceFile(reference.data(), static_cast<int>(reference.size()), out, sizeof out);
  EXPECT_EQ(found, out[0] != '\0');
  return out;
}

TEST(GetResourceFile, RemoteBaseDownloadsOnceAndRemembersFailures) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path());
  downloader.bodies["http://server/rep/img/a.gif"] = "GIF89a";
  std::string first;
  {
    CReportBook book;
    book.SetDownloader(&downloader);
    book.SetDefaultBaseDir("http://server/rep/report.htm", true);

    first = Resolve(book, "img/a.gif");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_EQ(Resolve(book, "img/a.gif"), first);
    // The same resource named another way is the same download.
    EXPECT_EQ(Resolve(book, "img/./x/../a.gif"), first);
    EXPECT_EQ(downloader.requests.size(), 1u);

    EXPECT_EQ(Resolve(book, "img/missing.gif"), "");
    EXPECT_EQ(Resolve(book, "img/missing.gif"), "");
    EXPECT_EQ(downloader.requests.size(), 2u);
  }
  // The downloads are the reader's: they go with it.
  EXPECT_FALSE(std::filesystem::exists(first));
}

TEST(GetResourceFile, RemoteOutsideAllowedPrefixesIsNotFetched) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path());
  downloader.bodies["http://server/rep/a.gif"] = "x";
  downloader.bodies["http://server/private/a.gif"] = "x";
  CReportBook book;
  book.SetDownloader(&downloader);
  book.SetAllowedPrefixes({"http://SERVER/rep/"});
  book.SetDefaultBaseDir("http://server/rep/report.htm", true);
  EXPECT_NE(Resolve(book, "a.gif"), "");
  EXPECT_EQ(Resolve(book, "../private/a.gif"), "");
  ASSERT_EQ(downloader.requests.size(), 1u);
}

// A reference is read as the report writes it: character references decoded as in links, an absolute
// address used as it is (under the prefixes), a path from the site's root, or a path after the base.
TEST(GetResourceFile, AbsoluteAddressesAndCharacterReferences) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path());
  for (const char* url : {"http://host/pics/a.png?x=1&y=2", "http://host/pics/b.png", "http://host/reports/c.gif?a=1&b=2",
                          "http://cdn.example/d.png", "http://elsewhere/e.png"}) {
    downloader.bodies[url] = "image";
  }
  CReportBook book;
  book.SetDownloader(&downloader);
  book.SetAllowedPrefixes({"http://host/", "http://cdn.example/"});
  book.SetDefaultBaseDir("http://host/reports/r.htm", true);
  EXPECT_NE(Resolve(book, "http://host/pics/a.png?x=1&amp;y=2"), "");
  EXPECT_NE(Resolve(book, "/pics/b.png"), "");
  EXPECT_NE(Resolve(book, "c.gif?a=1&#38;b=2"), "");
  EXPECT_NE(Resolve(book, "//cdn.example/d.png"), "");
  EXPECT_EQ(Resolve(book, "http://elsewhere/e.png"), "");  // no prefix admits it: never requested
  EXPECT_EQ(downloader.requests, (std::vector<std::string>{"http://host/pics/a.png?x=1&y=2", "http://host/pics/b.png",
                                                           "http://host/reports/c.gif?a=1&b=2",
                                                           "http://cdn.example/d.png"}));

  // A report read from a file may name an image by its address too; its relative names stay in its folder.
  const std::string local = folder.Write("r.htm", "<html></html>");
  CReportBook file;
  file.SetDownloader(&downloader);
  file.SetAllowedPrefixes({"http://host/"});
  file.SetDefaultBaseDir(local.c_str(), true);
  EXPECT_NE(Resolve(file, "http://host/pics/b.png"), "");
  EXPECT_EQ(Resolve(file, "/pics/b.png"), "");
  EXPECT_EQ(downloader.requests.size(), 5u);
}

TEST(GetResourceFile, LocalBaseStaysInsideItsFolder) {
  fixtures::TempFolder outer;
  outer.Write("secret.txt", "s");
  const std::string base = outer.path() + "/rep";
  std::filesystem::create_directories(base + "/img");
  fixtures::TempFolder other;
  other.Write("b.gif", "b");
  std::filesystem::create_symlink(other.path() + "/b.gif", base + "/img/link.gif");
  {
    std::ofstream(base + "/img/a.gif") << "a";
  }
  CReportBook book;
  book.SetDefaultBaseDir((base + "/report.htm").c_str(), true);

  EXPECT_EQ(Resolve(book, "img/a.gif"), base + "/img/a.gif");
  EXPECT_EQ(Resolve(book, "img\\a.gif"), base + "/img/a.gif");
  EXPECT_EQ(Resolve(book, "img/../img/a.gif"), base + "/img/a.gif");
  EXPECT_EQ(Resolve(book, "../secret.txt"), "");
  EXPECT_EQ(Resolve(book, "img/../../secret.txt"), "");
  EXPECT_EQ(Resolve(book, outer.path() + "/secret.txt"), "");
  EXPECT_EQ(Resolve(book, "img/link.gif"), "");
  EXPECT_EQ(Resolve(book, "img/none.gif"), "");
}

TEST(GetResourceFile, ResultLongerThanTheBufferIsEmpty) {
  fixtures::TempFolder folder;
  fixtures::FakeDownloader downloader(folder.path(), std::string(300, 'n'));
  downloader.bodies["http://server/rep/a.gif"] = "x";
  CReportBook book;
  book.SetDownloader(&downloader);
  book.SetDefaultBaseDir("http://server/rep/report.htm", true);
  char out[64];
  EXPECT_FALSE(book.GetResourceFile("a.gif", 5, out, sizeof out));
  EXPECT_STREQ(out, "");
}

}  // namespace
