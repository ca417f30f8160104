#include "common/admin_password.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "common/password_scrambler.h"
#include "common/tests/temp_settings_fixture.h"

namespace {

using AdminPasswordTest = TempSettingsTest;

TEST_F(AdminPasswordTest, HashIsSaltedAndChecks) {
  const std::string one = MakeAdminPasswordHash("s3cret");
  const std::string two = MakeAdminPasswordHash("s3cret");
  ASSERT_EQ(one.rfind("$y$", 0), 0u) << one;
  EXPECT_NE(one, two);  // fresh salt each time
  EXPECT_EQ(one.find("s3cret"), std::string::npos);
  EXPECT_TRUE(CheckAdminPassword("s3cret", one.c_str()));
  EXPECT_TRUE(CheckAdminPassword("s3cret", two.c_str()));
  EXPECT_FALSE(CheckAdminPassword("s3cret ", one.c_str()));
  EXPECT_FALSE(CheckAdminPassword("", one.c_str()));
}

TEST_F(AdminPasswordTest, OlderScrambledValuesStillCheck) {
  std::string stored = "old pass";
  ScramblePassword(stored.data());
  EXPECT_TRUE(CheckAdminPassword("old pass", stored.c_str()));
  EXPECT_FALSE(CheckAdminPassword("old pas", stored.c_str()));
  EXPECT_FALSE(CheckAdminPassword("old pass", "old pass"));
}

TEST_F(AdminPasswordTest, StoreAndVerifyThroughTheSettings) {
  EXPECT_TRUE(VerifyAdminPassword(build_config::kDefaultAdminPassword));  // nothing stored yet
  EXPECT_FALSE(VerifyAdminPassword("guess"));
  char err[260] = "";
  ASSERT_TRUE(StoreAdminPassword("n3w", err, sizeof err)) << err;
  EXPECT_TRUE(VerifyAdminPassword("n3w"));
  EXPECT_FALSE(VerifyAdminPassword(build_config::kDefaultAdminPassword));
  char stored[512];
  ASSERT_TRUE(ReadRegString("adinpwd", stored, sizeof stored));
  EXPECT_EQ(std::string(stored).rfind("$y$", 0), 0u);
  ClearRegistryRoot();
  EXPECT_FALSE(StoreAdminPassword("x", err, sizeof err));
}

}  // namespace
