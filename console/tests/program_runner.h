// Runs the built tabulon as a child process for black-box tests (platform/tests/program_runner.h).
// Each fixture gets a private folder with its own settings roots and program folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/program_runner.h"

namespace console_test {

using test_support::Exists;
using test_support::ProgramResult;
using test_support::ReadFile;
using test_support::RunProgram;
using test_support::WriteFile;

// A private folder per test: settings roots, a program folder and room for reports and outputs.
class TabulonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabulon-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    program_dir_ = root_ + "/program";
    ::mkdir(program_dir_.c_str(), 0755);
    ::mkdir((root_ + "/system").c_str(), 0700);
    ::mkdir((root_ + "/user").c_str(), 0700);
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::map<std::string, std::string> Env() const {
    return {{"TABULON_SYSTEM_SETTINGS_DIR", root_ + "/system"},
            {"TABULON_USER_SETTINGS_DIR", root_ + "/user"},
            {"TABULON_PROGRAM_DIR", program_dir_},
            {"REQUEST_METHOD", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "",
                    std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = Env();
    for (auto& [name, value] : extra) env[name] = value;
    return RunProgram(TABULON_BINARY, args, env, input);
  }

  // The stored value file of the settings root this process chooses (system when running as root).
  std::string StoredValue(const std::string& name) const {
    const std::string base = ::geteuid() == 0 ? root_ + "/system" : root_ + "/user";
    return ReadFile(base + "/software/ormand.kest/tabulon/" + name);
  }
  bool HasStoredValue(const std::string& name) const {
    const std::string base = ::geteuid() == 0 ? root_ + "/system" : root_ + "/user";
    return Exists(base + "/software/ormand.kest/tabulon/" + name);
  }

  // The environment that preloads the test shim (test_shim.c) with `settings`.
  static std::map<std::string, std::string> WithShim(std::map<std::string, std::string> settings) {
#ifdef TEST_SHIM
    settings["LD_PRELOAD"] = TEST_SHIM;
#endif
    // The sanitizers' runtime lives in the program: it need not come first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return settings;
  }

  std::string root_;
  std::string program_dir_;
};

}  // namespace console_test
