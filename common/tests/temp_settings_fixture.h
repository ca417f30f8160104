// A fixture that points both settings roots at a fresh temporary folder and selects the user root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/registry_settings.h"

class TempSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-engine-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    setenv("TABULON_SYSTEM_SETTINGS_DIR", (root_ + "/system").c_str(), 1);
    setenv("TABULON_USER_SETTINGS_DIR", (root_ + "/user").c_str(), 1);
    SetRegistryRoot(platform::SettingsRoot::kUser);
  }
  void TearDown() override {
    ClearRegistryRoot();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    unsetenv("TABULON_SYSTEM_SETTINGS_DIR");
    unsetenv("TABULON_USER_SETTINGS_DIR");
  }
  // Writes one raw value into the product key of the user root.
  void PutString(const char* name, const std::string& text) {
    platform::SettingsKey key;
    ASSERT_EQ(OpenRegistryKey(key, platform::SettingsKey::kSet), platform::SettingsResult::kOk);
    ASSERT_EQ(key.SetValue(name, platform::SettingType::kString, text.data(), text.size()),
              platform::SettingsResult::kOk);
  }
  void PutDword(const char* name, uint32_t value) {
    platform::SettingsKey key;
    ASSERT_EQ(OpenRegistryKey(key, platform::SettingsKey::kSet), platform::SettingsResult::kOk);
    ASSERT_EQ(platform::SetDword(key, name, value), platform::SettingsResult::kOk);
  }
  std::string root_;
};
