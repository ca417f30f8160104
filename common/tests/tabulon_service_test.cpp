/*
 * Checks how the service is installed, enabled, queried and removed when its state is a small text
 * record in a home folder. Each fixture test has its own temporary home, and the tests compare the
 * record byte for byte after a call. They also write records by hand to show which ones
 * InstallService changes and which it leaves. Within a test the record carries over from one step
 * to the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/tabulon_service.h"
#include "platform/program_folder.h"
#include "platform/tests/test_files.h"

namespace {

using test_support::ReadFile;

class TabulonServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/tabulon-home-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    home_ = dir;
    // A set home also keeps systemd out of these tests.
    ::setenv("TABULON_SERVER_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TABULON_SERVER_HOME");
    // The overload with an error code reports a failed removal there instead of throwing out of
    // TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  std::string Record() const { return ReadFile(home_ + "/tabulon-server.svc"); }
  std::string home_;
};

TEST_F(TabulonServiceTest, InstallCreatesEnablesAndOtherwiseLeavesTheRecord) {
  EXPECT_FALSE(ServiceUsesSystemd());
  EXPECT_EQ(ServerHome(), home_);
  EXPECT_FALSE(IsServiceEnabled(home_));
  char err[512] = {};
  ASSERT_TRUE(InstallService(home_, kServiceName, "-startserver", err, sizeof err)) << err;
  EXPECT_EQ(err[0], '\0');
  // The recorded path is that of the running program, here the test binary, so the expected text
  // is built at run time.
  const std::string created = "name=Tabulon Server\nstart=auto\ncmdline=\"" + platform::ProgramPath() +
                              "\" -startserver\n";
  EXPECT_EQ(Record(), created);
  EXPECT_TRUE(IsServiceEnabled(home_));
  // Installing enables the service but does not start it.
  EXPECT_FALSE(IsServiceRunning(home_));

  // An enabled service is left exactly as it is, its command line included.
  std::ofstream(home_ + "/tabulon-server.svc") << "name=Tabulon Server\nstart=auto\ncmdline=\"/elsewhere/TabulonSvr\" -startserver\n";
  // The temporary stream above is destroyed at the end of its statement, so the record is flushed
  // and closed before this call reads it.
  ASSERT_TRUE(InstallService(home_, kServiceName, "-startserver", err, sizeof err));
  EXPECT_EQ(Record(), "name=Tabulon Server\nstart=auto\ncmdline=\"/elsewhere/TabulonSvr\" -startserver\n");
  // The program comes from the record, while the recorded argument gives way to the one passed in;
  // the fallback stays unused.
  EXPECT_EQ(ServiceProgramCommand(home_, "/fallback", "-svcstop"),
            (std::vector<std::string>{"/elsewhere/TabulonSvr", "-svcstop"}));

  // A disabled one only becomes automatic.
  std::ofstream(home_ + "/tabulon-server.svc") << "name=Tabulon Server\nstart=disabled\ncmdline=\"/elsewhere/TabulonSvr\" -startserver\n";
  EXPECT_FALSE(IsServiceEnabled(home_));
  ASSERT_TRUE(InstallService(home_, kServiceName, "-startserver", err, sizeof err));
  // Only the start value changes: the command line still names the other program, not this one.
  EXPECT_EQ(Record(), "name=Tabulon Server\nstart=auto\ncmdline=\"/elsewhere/TabulonSvr\" -startserver\n");

  // A record that cannot be trusted counts as enabled and is not touched.
  ::chmod((home_ + "/tabulon-server.svc").c_str(), 0666);
  EXPECT_TRUE(IsServiceEnabled(home_));
  ASSERT_TRUE(InstallService(home_, kServiceName, "-startserver", err, sizeof err));
  // The text still names a program, but with mode 0666 anyone could have written it, so the
  // fallback is used.
  EXPECT_EQ(ServiceProgramCommand(home_, "/fallback", "-svcstop"), (std::vector<std::string>{"/fallback", "-svcstop"}));
}

TEST_F(TabulonServiceTest, RemoveReportsAMissingServiceAndAFailedRemoval) {
  char err[512] = {};
  EXPECT_FALSE(RemoveService(home_, err, sizeof err));
  EXPECT_STREQ(err, "Error (1060): The specified service does not exist as an installed service.\r\n");

  // Cleared so that the check after both calls shows that neither wrote a message.
  err[0] = '\0';
  ASSERT_TRUE(InstallService(home_, kServiceName, "-startserver", err, sizeof err));
  ASSERT_TRUE(RemoveService(home_, err, sizeof err));
  EXPECT_EQ(err[0], '\0');
  EXPECT_FALSE(std::filesystem::exists(home_ + "/tabulon-server.svc"));
  EXPECT_FALSE(IsServiceEnabled(home_));

  // A state folder the installer cannot write.
  const std::string blocked = home_ + "/file-not-folder";
  // A plain file in the folder's place makes the write fail even for root, which permission bits
  // would not.
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(InstallService(blocked, kServiceName, "-startserver", err, sizeof err));
  EXPECT_EQ(std::string(err).rfind("Error (", 0), 0u) << err;
}

TEST(ServiceErrorText, ServiceCodesAndSystemCodes) {
  char text[256];
  // Service codes have their own texts; other codes, such as ENOENT, get the system's text in the
  // same form.
  GetServiceErrorText(text, sizeof text, kErrorServiceSpecificError);
  EXPECT_STREQ(text, "Error (1066): The service has returned a service-specific error code.\r\n");
  GetServiceErrorText(text, sizeof text, ENOENT);
  EXPECT_STREQ(text, "Error (2): No such file or directory\r\n");
  // The program is quoted and the plain argument is not, as in the record's cmdline value.
  EXPECT_EQ(CommandLineText({"/opt/tabulon/TabulonSvr", "-svcstop"}), "\"/opt/tabulon/TabulonSvr\" -svcstop");
}

}  // namespace
