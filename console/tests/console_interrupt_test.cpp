// An encrypted save of the built tabulon caught in the middle and ended by a signal: no file, at any
// moment, holds the report's text unencrypted, and the ending leaves nothing beside the earlier output.
// The program is stopped once the plain package is complete and before it is encrypted (the preloaded
// shim test_shim.c stops it when libxlsxwriter closes the package), so the test does not depend
// on how fast the machine saves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/local_http_server.h"
#include "console/tests/program_runner.h"
#include "office/tests/xlsx_read_back.h"

namespace console_test {
namespace {

constexpr char kSecret[] = "Zephyrine sprocket 4417";

std::string Report() {
  return std::string("<HTML><BODY>\n<!--9876543210_PageMark_Head-->\n<TABLE>\n") +
         "<TR><TD width=160>Item</TD><TD width=80 align=right>Qty</TD></TR>\n"
         "<TR><TD width=160>" + kSecret + "</TD><TD width=80 align=right>12</TD></TR>\n"
         "</TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY></HTML>\n";
}

class InterruptTest : public TabulonFixture {
 protected:
  void SetUp() override {
    TabulonFixture::SetUp();
    out_ = root_ + "/out";
    ::mkdir(out_.c_str(), 0755);
    work_ = root_ + "/work";
    ::mkdir(work_.c_str(), 0700);
    report_ = root_ + "/secret.htm";
    WriteFile(report_, Report());
    WriteFile(out_ + "/secret.xlsx", "earlier output");
  }

  // Starts tabulon on an encrypted save of `input` (the report by default) with the shim preloaded;
  // the child stops itself once the plain package is complete. Its work folder is work_.
  pid_t Start(bool unnamedFiles, std::string input = "") const {
    if (input.empty()) input = report_;
    std::map<std::string, std::string> env = Env();
    env["TMP"] = work_;
    for (const auto& [name, value] : WithShim({{"TABULON_SHIM_STOP_AFTER_PACKAGE", "1"},
                                               {"TABULON_SHIM_NO_UNNAMED_FILES", unnamedFiles ? "" : "1"}})) {
      env[name] = value;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      for (const auto& [name, value] : env) value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
      const std::string inputSwitch = "-i:" + input, output = "-o:" + out_ + "/secret.xlsx";
      ::execl(TABULON_BINARY, TABULON_BINARY, inputSwitch.c_str(), output.c_str(), "-f:excel", "-pwdtoopen:pw12345",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  }

  // The files among `paths` that hold the report's text, plainly or inside a zip package.
  static std::vector<std::string> Holding(const std::vector<std::string>& paths) {
    std::string command = xlsx_test::Python() + " " + xlsx_test::Quoted(xlsx_test::SourceDir() + "/console/tests/find_text.py") + " " + xlsx_test::Quoted(kSecret);
    for (const std::string& path : paths) command += " " + xlsx_test::Quoted(path);
    std::string out;
    EXPECT_EQ(xlsx_test::Run(command + " 2>&1", &out), 0) << out;
    std::vector<std::string> hits;
    for (size_t at = out.find("HIT "); at != std::string::npos; at = out.find("HIT ", at + 4)) {
      hits.push_back(out.substr(at + 4, out.find('\n', at) - at - 4));
    }
    return hits;
  }

  // Every name in the test's folders, hidden ones included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) names.push_back(entry.path().string());
    }
    return names;
  }

  // The descriptors of `pid` on files of the output folder (named or not), as /proc/<pid>/fd/<n>.
  std::vector<std::string> DescriptorsInOutputFolder(pid_t pid) const {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.rfind(out_ + "/", 0) == 0) paths.push_back(entry.path().string());
    }
    return paths;
  }

  // The names in the work folder.
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work_)) names.push_back(entry.path().filename());
    return names;
  }

  std::string out_;
  std::string work_;
  std::string report_;
};

TEST_F(InterruptTest, NoSignalLeavesTheReportReadableOnDisk) {
  struct Case {
    int signal;
    bool unnamedFiles;  // false: the file system makes no unnamed files (O_TMPFILE refused)
  };
  for (const Case& c : {Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGKILL, true}, Case{SIGINT, false},
                        Case{SIGHUP, false}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.unnamedFiles ? "" : ", no unnamed files"));
    const pid_t child = Start(c.unnamedFiles);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "no package was saved (status " << status << ")";

    // Mid-save: the plain package is whole and open, yet no name on disk leads to it.
    EXPECT_EQ(Holding(Names()), std::vector<std::string>{report_});
    EXPECT_FALSE(Holding(DescriptorsInOutputFolder(child)).empty()) << "the stop came before the package was saved";

    ASSERT_EQ(::kill(child, c.signal), 0);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;

    EXPECT_EQ(Holding(Names()), std::vector<std::string>{report_});
    EXPECT_EQ(ReadFile(out_ + "/secret.xlsx"), "earlier output");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) left.push_back(entry.path().filename());
    if (c.signal != SIGKILL || c.unnamedFiles) {
      EXPECT_EQ(left, std::vector<std::string>{"secret.xlsx"});
    } else {
      // Nothing can act on SIGKILL: the named output temporary stays, holding no more than the
      // encrypted bytes it was about to receive.
      EXPECT_EQ(left.size(), 2u);
      for (const std::string& name : left) {
        if (name != "secret.xlsx") std::filesystem::remove(out_ + "/" + name);
      }
    }
  }
}

// A report converted from an address is downloaded into the work folder first; a signal during the
// conversion removes that copy too.
TEST_F(InterruptTest, SignalRemovesTheDownloadedCopy) {
  const std::string report = Report();
  LocalHttpServer server([&report](const std::string&) { return HttpResponse("200 OK", "text/html", report); });
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/secret.htm";
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const pid_t child = Start(true, address);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "no package was saved (status " << status << ")";
    EXPECT_EQ(WorkFiles().size(), 1u) << "the report was not downloaded into the work folder";

    ASSERT_EQ(::kill(child, signal), 0);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(out_ + "/secret.xlsx"), "earlier output");
  }
}

}  // namespace
}  // namespace console_test
