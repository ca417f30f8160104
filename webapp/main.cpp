// tabulon-cgi: the request engine as a CGI program. The request comes from the environment
// (REQUEST_METHOD, QUERY_STRING, CONTENT_TYPE, CONTENT_LENGTH, HTTP_COOKIE, HTTP_HOST, SCRIPT_NAME,
// SERVER_PORT, REMOTE_ADDR, ...) and the body from standard input; the CGI response goes to standard
// output. The response is gathered in an unlinked temporary file first, so that a failure that ends
// the engine half way is answered by a whole error page, never by the start of a workbook.
//
// A web server ends a CGI program that takes too long, or whose client went away, with SIGTERM (or
// SIGKILL): the program removes its files from the work folder on SIGTERM, SIGINT and SIGHUP, and
// every start sweeps the files of programs that ended without doing so (at most once a minute). The
// room that running requests have claimed in the work folder is shared with the other tabulon-cgi
// processes through the folder's ledger (common/work_space.h).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/registry_settings.h"
#include "common/se_exception.h"
#include "common/system_utils.h"
#include "common/termination_signals.h"
#include "common/work_files.h"
#include "common/work_space.h"
#include "net/http_client.h"
#include "webapp/cgi_engine.h"
#include "webapp/cgi_input.h"
#include "webapp/cgi_output.h"
#include "webapp/failure_status.h"
#include "webapp/page_text.h"

extern char** environ;

namespace {

constexpr int kTraceSize = 1024;

// The environment as the engine's block: "NAME=value" strings, each NUL-terminated, then an empty one.
std::string EnvironmentBlock() {
  std::string block;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strchr(*entry, '=') == nullptr) continue;
    block += *entry;
    block += '\0';
  }
  block += '\0';
  return block;
}

// The body: CONTENT_LENGTH bytes of standard input, never more than an upload may have (a larger
// request is read no further; the engine refuses it by its declared length).
std::vector<char> ReadBody() {
  std::vector<char> body;
  const char* declared = std::getenv("CONTENT_LENGTH");
  if (declared == nullptr) return body;
  const long long length = std::strtoll(declared, nullptr, 10);
  if (length <= 0 || length > CgiInput::kMaxUploadSize) return body;
  body.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::read(STDIN_FILENO, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  body.resize(got);
  return body;
}

// The answer when the engine itself failed: whatever it wrote is replaced.
void WriteExceptionPage(TempFileOutputSink& sink, const std::string& details) {
  const std::string page = ExceptionPageText(details);
  sink.ReplaceContent(page.data(), page.size());
}

bool CopyToStandardOutput(const TempFileOutputSink& sink) {
  char block[65536];
  for (int64_t offset = 0;;) {
    const ssize_t n = sink.ReadAt(offset, block, sizeof block);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!StandardOutputSink().Write(block, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

}  // namespace

int main() {
  StartTerminationSignalHandling();
  std::signal(SIGPIPE, SIG_IGN);  // the web server may stop reading; the write then fails quietly
  platform::HttpGlobalInit();
  SelectRegistryRoot();
  // Settings that another account could change are never used. The reason names folders of this
  // machine: it goes to the web server's log, and the client learns only that nothing can be served.
  if (const std::string refused = SettingsRootProblem(); !refused.empty()) {
    std::fprintf(stderr, "tabulon-cgi: %s\n", refused.c_str());
    const std::string page = "Status: 500 Internal Server Error\nContent-Type: text/plain\n\n"
                             "The settings of this program cannot be used; the web server's log says why.\n";
    StandardOutputSink().Write(page.data(), page.size());
    return 1;
  }
  // Programs that answer requests at once on one work folder share its room (common/work_space.h).
  ShareWorkSpaceClaims();
  char workDir[kMaxPath] = {};
  if (GetWorkDir(workDir, sizeof workDir) && workDir[0] != '\0') SweepWorkFolderNowAndThen(workDir, std::time(nullptr));

  TempFileOutputSink sink;
  std::string error;
  if (!sink.Open("", &error)) {
    // Read by anybody: the reason names no folder of the machine.
    const std::string page = FailureStatusLine(FailureStatus::kInternal) + "Content-Type: text/plain\n" +
                             "X-Content-Type-Options: nosniff\n\n" + HideFolders(error, {}) + "\n";
    StandardOutputSink().Write(page.data(), page.size());
    return 1;
  }
  const std::string environment = EnvironmentBlock();
  const std::vector<char> body = ReadBody();
  CgiInputWeb input(environment.c_str(), body.empty() ? nullptr : body.data(), static_cast<int64_t>(body.size()));

  std::atomic<int32_t> cancel{0};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> timeStamp{0};
  char trace[kTraceSize] = "DoConvert()";
  try {
    SeGuardedCall([&] {
      CgiEngine engine;
      engine.DoConvert(false, &sink, &input, &cancel, &progress, trace, kTraceSize, 1, 0, 0, &timeStamp, 0);
    });
  } catch (const platform::FrameworkException& exception) {
    WriteExceptionPage(sink, "Exception Message:" + exception.Message() + "<br><br>Information for vender: " + trace);
  } catch (const std::bad_alloc&) {
    WriteExceptionPage(sink, std::string("Exception Message:Out of memory<br><br>Information for vender: ") + trace);
  } catch (...) {
    WriteExceptionPage(sink, std::string("Information for vender: <font color=\"#FF0000\">") + trace + "</font> .<br><br>");
  }
  // An answer that could not be stored whole (its folder full) is never sent as if it were: the error
  // page says why, written straight to the web server.
  if (const int error = sink.write_error(); error != 0) {
    const std::string page = FailureStatusLine(FailureStatus::kInternal) + NoScriptPolicyLine() +
                             "Content-Type: text/html\n\n" + MessageHtml(AnswerNotStoredText(error));
    StandardOutputSink().Write(page.data(), page.size());
    return 1;
  }
  return CopyToStandardOutput(sink) ? 0 : 1;
}
