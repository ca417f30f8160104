#include "server/client_list.h"

#include <gtest/gtest.h>

#include "server/tests/server_test_support.h"

namespace {

using server_test::FakeClock;
using server_test::ReadFile;
using server_test::TempDir;
using server_test::WriteFile;

constexpr int64_t kNow = 1700000000;

std::string StubResolver(const std::string& address) {
  if (address == "10.0.0.5") return "host5.example";
  if (address == "10.0.0.6" || address == "10.0.0.7") return "shared.example";
  if (address == "10.0.0.8") return "evil\tname<script>";
  return "";
}

class ClientListTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_{kNow};
  ClientList list_{dir_.path(), clock_, &StubResolver};
};

TEST_F(ClientListTest, NewClientIsSavedAKnownOneOnlyRefreshed) {
  bool saved = true;
  EXPECT_TRUE(list_.AddClient(list_.GetClientHostName("10.0.0.5"), true, 0, &saved));
  EXPECT_TRUE(list_.AddClient(list_.GetClientHostName("10.0.0.9"), true, 0, &saved));
  const std::string nul(1, '\0');
  const std::string expected = "host5.example\t1700000000" + nul + "10.0.0.9\t1700000000" + nul;
  EXPECT_EQ(ReadFile(dir_.path() + "/userip.txt"), expected);
  clock_.Advance(60);
  EXPECT_TRUE(list_.AddClient("host5.example", true, 0, &saved));
  EXPECT_TRUE(saved);
  EXPECT_EQ(ReadFile(dir_.path() + "/userip.txt"), expected);  // unchanged on disk
  EXPECT_EQ(list_.GetClientVisitMap().at("host5.example"), kNow + 60);
  EXPECT_TRUE(list_.client_list_changed());

  // Names that are not plain host names are not believed (they would break the files and the page).
  EXPECT_EQ(list_.GetClientHostName("10.0.0.8"), "10.0.0.8");
}

TEST_F(ClientListTest, UnwritableHomeReportsFailureAndKeepsTheClient) {
  ClientList nowhere(dir_.path() + "/missing", clock_, &StubResolver);  // no folder to write into, even as root
  bool saved = true;
  EXPECT_FALSE(nowhere.AddClient("a.example", true, 0, &saved));
  EXPECT_FALSE(saved);
  EXPECT_TRUE(nowhere.client_list_changed());
  EXPECT_EQ(nowhere.GetClientList().size(), 1u);
  // Known now: a second visit is only a refresh, and reports no failure.
  saved = true;
  EXPECT_TRUE(nowhere.AddClient("a.example", true, 0, &saved));
  EXPECT_TRUE(saved);
}

TEST_F(ClientListTest, LoadTable) {
  const std::string old_time = std::to_string(kNow - 101 * 86400);
  WriteFile(dir_.path() + "/userip.txt",
            std::string("zero\t0\0", 7) + "old\t" + old_time + std::string("\0", 1) + "future\t" +
                std::to_string(kNow + 10) + std::string("\0", 1) + "recent\t" + std::to_string(kNow - 5) +
                std::string("\0", 1) + "10.0.0.5" + std::string("\0", 1) + "trailing\t5");
  list_.LoadClientList();
  const auto visits = list_.GetClientVisitMap();
  EXPECT_EQ(list_.GetClientList(),
            (std::vector<std::string>{"zero", "old", "future", "recent", "host5.example"}));
  EXPECT_EQ(visits.at("zero"), kNow);
  EXPECT_EQ(visits.at("old"), kNow);
  EXPECT_EQ(visits.at("future"), kNow);
  EXPECT_EQ(visits.at("recent"), kNow - 5);
  EXPECT_TRUE(list_.client_list_changed());
}

TEST_F(ClientListTest, HostNamesRoundTripPruneAndAge) {
  list_.GetClientHostName("10.0.0.5");
  list_.GetClientHostName("10.0.0.9");  // unresolved: cached as itself, unmarked, but written with the rest
  list_.SaveHostNames();
  EXPECT_EQ(ReadFile(dir_.path() + "/ipmap.txt"), "1700000000\r\n10.0.0.5\thost5.example\r\n10.0.0.9\t10.0.0.9\r\n");

  // Two addresses with one name: both go, a unique one stays.
  list_.GetClientHostName("10.0.0.6");
  list_.GetClientHostName("10.0.0.7");
  list_.PruneHostNames();
  const auto names = list_.GetHostNames();
  EXPECT_EQ(names.count("10.0.0.6") + names.count("10.0.0.7"), 0u);
  EXPECT_EQ(names.count("10.0.0.5"), 1u);

  // A cache saved 25 hours ago is not loaded; one saved an hour ago is.
  FakeClock later{kNow + 25 * 3600};
  ClientList stale(dir_.path(), later, nullptr);
  stale.LoadHostNames();
  EXPECT_TRUE(stale.GetHostNames().empty());
  FakeClock soon{kNow + 3600};
  ClientList fresh(dir_.path(), soon, nullptr);
  fresh.LoadHostNames();
  EXPECT_EQ(fresh.GetHostNames().at("10.0.0.5"), "host5.example");
}

TEST_F(ClientListTest, UnchangedEmptyCacheLeavesIpmapAlone) {
  WriteFile(dir_.path() + "/ipmap.txt", "keep");
  list_.SaveHostNames();
  list_.GetClientHostName("10.0.0.9");  // cached as itself: the cache is not marked changed
  list_.SaveHostNames();
  EXPECT_EQ(ReadFile(dir_.path() + "/ipmap.txt"), "keep");
}

}  // namespace
