// Resources named by a report: resolution against a local or remote base, the download cache, and
// the limits on where a report may reach.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
