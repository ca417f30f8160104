// ConsoleMain: the settings commands, the conversion switches and the conversion run.
#include "console/console_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "console/console_startup.h"
#include "console/setup_dialog.h"
#include "reader/report_book.h"
#include "common/password_text.h"
#include "common/report_download.h"
#include "common/se_exception.h"
#include "common/system_utils.h"
#include "common/text_scan.h"
#include "output/convert_driver.h"
#include "output/convert_options.h"
#include "platform/process.h"

namespace {

constexpr char kPathTooLong[] = "The file path is longer than 259 characters: ";
constexpr char kUrlTooLong[] = "The URL is longer than 1023 characters: ";
constexpr char kNotEncryptedText[] =
    "Warning: the output file is NOT encrypted: only a native workbook (.xlsx) can require the password to "
    "open, and this file opens without it.";
// The longest row count text that "-delheadrows:" and "-delfootrows:" take.
constexpr size_t kMaxRowCountText = 31;
constexpr int kTraceSize = 1024;
constexpr unsigned kDownloadPathSize = 512;

// State of one conversion run.
struct ConsoleRun {
  ConvertOptions options{};
  std::string input;
  std::string output;
  bool urlInput = false;
  bool mergedInput = false;
  bool openResult = false;
  bool merge = true;
  int delheadrows = 0;
  int delfootrows = 0;
  bool onepageeachtask = false;
  bool useLibrary = true;
  bool haveCodePage = false;
  int codePage = 0;
  TextDirection dir = TextDirection::kDecide;
  std::string password;  // -pwdtoopen: in UTF-8; the options point to it
};

int ParseInt(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// "-delheadrows[:n]" and "-delfootrows[:n]": 1, or n when the colon and a value follow. False when the
// value is longer than kMaxRowCountText.
bool ParseRowCount(const char* arg, int* rows) {
  *rows = 1;
  if (std::strlen(arg) > 13 && arg[12] == ':') {
    if (std::strlen(arg + 13) > kMaxRowCountText) return false;
    *rows = ParseInt(arg + 13);
  }
  return true;
}

int BlankAfterSwitch(ConsoleWriter& out, const char* which, const char* what, const char* shown) {
  char text[1024];
  std::snprintf(text, sizeof text, "There is blank space between '%s' and %s %s, please remove the blank space", which,
                what, shown);
  return PrintErrorAndAbout(out, text);
}

// Opens the result for the user: xdg-open where a display exists; otherwise the path is printed. A
// failure to start it is silent, as a failed "open" of the desktop is.
void OpenResult(ConsoleWriter& out, const std::string& path) {
  if (!platform::HasDisplay()) {
    out << path << "\r\n";
    return;
  }
  platform::OpenWithDesktop(path);
}

// Converts one input file into `outputName`; prints the result or the failure. True on success, with
// the path the driver left in *written.
bool ConvertOneFile(ConsoleWriter& out, ConsoleRun& run, const std::string& sourcePath, const char* location,
                    const std::string& outputName, std::string* written) {
  CReportBook book;
  char trace[kTraceSize] = "Try_Start";
  const ConvertOptions& o = run.options;
  std::atomic<int32_t> cancel{0};
  std::atomic<int32_t> progress{0};
  Convert2xlsArgs args;
  SetConvertArgs(o, args);
  args.consoleProgress = true;
  args.outputPath = outputName;
  args.cancelFlag = &cancel;
  args.progress = &progress;
  args.traceBuffer = trace;
  args.traceSize = kTraceSize;
  args.merge = run.merge;
  args.heartbeat = &GetStartBlock().heartbeat;
  args.delheadrows = run.delheadrows;
  args.delfootrows = run.delfootrows;
  args.onepageeachtask = run.onepageeachtask;
  args.pwdtoopen = o.pwdtoopen;
  args.dir = run.dir;
  try {
    SeGuardedCall([&] {
      OpenReport(book, sourcePath.c_str(), location, trace, kTraceSize, run.haveCodePage ? &run.codePage : nullptr);
      args.firstPage = 1;
      args.lastPage = book.GetPageCount();
      args.console = out;
      Convert2xls(book, args);
    });
    out << "Finish succefully!" << "\r\n" << "Output file: " << args.outputPath << "\r\n";
    // Only a native workbook is written with its password to open.
    if (o.pwdtoopen != nullptr && !args.newFormat) out << kNotEncryptedText << "\r\n";
    if (!book.warning_text().empty()) out << "Warning: " << book.warning_text() << "\r\n";
    *written = args.outputPath;
    return true;
  } catch (const ReportFailure& failure) {
    PrintErrorAndAbout(out, failure.text());
    out << "\r\nInformation for vender: " << trace << "\r\n";
  } catch (const platform::FrameworkException& exception) {
    char text[1024];
    FormatExceptionMessage(exception, text, sizeof text);
    PrintErrorAndAbout(out, text);
    out << "Information for vender: " << trace << "\r\n";
  } catch (...) {
    out << "Sorry, Encounter runtime exception while processing your request!" << "\r\n"
        << "Information for vender: " << trace << "\r\n"
        << "Please contact " << build_config::kSupportEmail << " for more information" << "\r\n";
  }
  return false;
}

// The single-argument settings commands; -1 when `arg` is none of them.
int RunSettingsCommand(ConsoleWriter& out, const char* arg) {
  if (StartsWithNoCase(arg, "--help") || StartsWithNoCase(arg, "-help")) return PrintUsage(out);
  if (StartsWithNoCase(arg, "--setbasedir:")) return SaveBaseDir(out, arg + 13);
  if (StartsWithNoCase(arg, "--setstyle:")) return SaveStyle(out, arg + 11);
  if (StartsWithNoCase(arg, "--job:deactivatedfltvalue")) return SetStyleEnabled(out, false);
  if (StartsWithNoCase(arg, "--job:activatedfltvalue")) return SetStyleEnabled(out, true);
  if (StartsWithNoCase(arg, "--setupstyle") || StartsWithNoCase(arg, "-setupstyle")) {
    return RunSetupDialog(stdin, out);
  }
  if (StartsWithNoCase(arg, "-resetpwd") || StartsWithNoCase(arg, "--resetpwd")) return ResetAdminPassword(out);
  const char* password = nullptr;
  if (StartsWithNoCase(arg, "-setpwd:")) {
    password = arg + 8;
  } else if (StartsWithNoCase(arg, "--setpwd:")) {
    password = arg + 9;
  } else {
    return -1;
  }
  // No value, or "-": the password is read from the terminal, out of the process list.
  const bool prompt = password[0] == '\0' || std::strcmp(password, "-") == 0;
  return SetAdminPassword(out, prompt ? nullptr : password);
}

// The "-i:" argument at argv[i] (5 characters or more). 0, or the exit code of a refusal.
int TakeInput(ConsoleWriter& out, ConsoleRun& run, int argc, char** argv, int i) {
  const char* arg = argv[i];
  const size_t length = std::strlen(arg);
  run.urlInput = false;
  run.mergedInput = false;
  if (length > 10 && (StartsWithNoCase(arg + 3, "http://") || StartsWithNoCase(arg + 3, "https://"))) {
    // Report-server URLs carry their parameters: they may be as long as the download takes.
    if (length - 3 > kMaxUrlLength) return PrintErrorAndAbout(out, std::string(kUrlTooLong) + (arg + 3));
    run.input = arg + 3;
    run.urlInput = true;
    return 0;
  }
  if (length > 10 && arg[3] == '/' && !EndsWith(arg, ".htm") && !EndsWith(arg, ".html")) {
    // A path with blanks that the shell split: join the pieces up to the one that ends the file name.
    for (int j = i + 1; j < argc && argv[j][0] != '-'; ++j) {
      if (!EndsWith(argv[j], ".htm") && !EndsWith(argv[j], ".html")) continue;
      std::string joined = arg + 3;
      for (int k = i + 1; k <= j; ++k) joined.append(" ").append(argv[k]);
      out << "Merged Path: " << joined << "\r\n";
      if (PathExists(joined.c_str())) {
        if (joined.size() >= kConsolePathSize) return PrintErrorAndAbout(out, kPathTooLong + joined);
        run.input = joined;
        run.mergedInput = true;
      }
      break;
    }
  }
  if (!run.mergedInput) {
    char path[kConsolePathSize];
    if (!ResolveArgPath(arg, path, sizeof path)) return PrintErrorAndAbout(out, std::string(kPathTooLong) + (arg + 3));
    run.input = path;
  }
  return 0;
}

// The "-o:" argument at argv[i] (5 characters or more). A path with blanks that the shell split is
// joined again: the words that follow it up to the next switch can be nothing but its pieces, and
// taking the first piece alone would write somewhere the user never named. 0, or the exit code of a
// refusal.
int TakeOutput(ConsoleWriter& out, ConsoleRun& run, int argc, char** argv, int i) {
  std::string arg = argv[i];
  if (i + 1 < argc && argv[i + 1][0] != '-') {
    for (int j = i + 1; j < argc && argv[j][0] != '-'; ++j) arg.append(" ").append(argv[j]);
    out << "Merged Path: " << (arg.c_str() + 3) << "\r\n";
  }
  char path[kConsolePathSize];
  if (!ResolveArgPath(arg.c_str(), path, sizeof path)) {
    return PrintErrorAndAbout(out, std::string(kPathTooLong) + (arg.c_str() + 3));
  }
  run.output = path;
  return 0;
}

// Reads the conversion switches into `run`. -1 to go on converting; otherwise the exit code.
int ReadSwitches(ConsoleWriter& out, ConsoleRun& run, int argc, char** argv) {
  ConvertOptions& o = run.options;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const size_t length = std::strlen(arg);
    const bool followed = i + 1 < argc;
    if (StartsWithNoCase(arg, "-i:")) {
      if (length == 3 && followed) return BlankAfterSwitch(out, "-i:", "file path", argv[i + 1]);
      if (length >= 5) {
        const int refused = TakeInput(out, run, argc, argv, i);
        if (refused != 0) return refused;
      }
    } else if (StartsWithNoCase(arg, "-o:")) {
      if (length == 3 && followed) return BlankAfterSwitch(out, "-o:", "file path", argv[i + 1]);
      if (length >= 5) {
        const int refused = TakeOutput(out, run, argc, argv, i);
        if (refused != 0) return refused;
      }
    } else if (StartsWithNoCase(arg, "-open")) {
      run.openResult = true;
    } else if (StartsWithNoCase(arg, "-ignnum")) {
      o.ignnum = 1;
    } else if (StartsWithNoCase(arg, "-f:delimited")) {
      o.fileformat = FileFormat::kDelimited;
    } else if (StartsWithNoCase(arg, "-f:office") || StartsWithNoCase(arg, "-f:excel")) {
      o.fileformat = FileFormat::kExcel;
    } else if (StartsWithNoCase(arg, "-f:xml")) {
      o.fileformat = FileFormat::kXml;
    } else if (StartsWithNoCase(arg, "-f:mht")) {
      o.fileformat = FileFormat::kMht;
    } else if (StartsWithNoCase(arg, "-f:")) {
      // A kind nobody knows would otherwise leave the stored default in force: another kind of file,
      // under another name, while the run says it succeeded.
      return PrintErrorAndAbout(out, std::string("Unknown output kind ") + arg +
                                         ": the kinds are -f:xml, -f:mht, -f:delimited and -f:excel (or -f:office); "
                                         "nothing was converted");
    } else if (StartsWithNoCase(arg, "-formatdtt:on")) {
      o.formatdetect = 1;
    } else if (StartsWithNoCase(arg, "-spaishnum")) {
      o.spaishnumfmt = DecimalSeparator::kComma;
    } else if (StartsWithNoCase(arg, "-bodyonly")) {
      o.bodyonly = 1;
    } else if (StartsWithNoCase(arg, "-nomerge")) {
      run.merge = false;
    } else if (StartsWithNoCase(arg, "-delheadrows")) {
      if (!ParseRowCount(arg, &run.delheadrows)) {
        return PrintErrorAndAbout(out, "The row count of -delheadrows is longer than 31 characters");
      }
    } else if (StartsWithNoCase(arg, "-delfootrows")) {
      if (!ParseRowCount(arg, &run.delfootrows)) {
        return PrintErrorAndAbout(out, "The row count of -delfootrows is longer than 31 characters");
      }
    } else if (StartsWithNoCase(arg, "-nopagebreak")) {
      o.pagebreak = 0;
    } else if (StartsWithNoCase(arg, "-onepageeachtask")) {
      run.onepageeachtask = true;
    } else if (StartsWithNoCase(arg, "-rmimg")) {
      o.showimg = 0;
    } else if (StartsWithNoCase(arg, "-pwdtoopen:")) {
      // The password is never shown, not even in the message about the blank.
      if (length == 11 && followed) return BlankAfterSwitch(out, "-pwdtoopen:", "password", "");
      // Nothing after the colon (the last argument, or an empty one from the shell): the workbook
      // would be written unprotected without a word.
      if (length == 11) {
        return PrintErrorAndAbout(out, "No password was given after -pwdtoopen: (write it right after the colon, as "
                                       "-pwdtoopen:secret); nothing was converted");
      }
      if (length >= 12) {
        if (!ConsolePasswordToUtf8(argv[i] + 11, &run.password)) {
          return PrintErrorAndAbout(out, "The password of -pwdtoopen: is neither UTF-8 text nor text of the "
                                         "terminal's character set");
        }
        o.pwdtoopen = run.password.data();
      }
    } else if (StartsWithNoCase(arg, "-getuserinfo")) {
      PrintUserInfo(out);
      return 0;
    } else if (StartsWithNoCase(arg, "-detectcolwidth:no")) {
      o.detectcolwidth = 0;
    } else if (StartsWithNoCase(arg, "-useie:no")) {
      run.useLibrary = false;
    } else if (StartsWithNoCase(arg, "-codepage:ansi")) {
      run.haveCodePage = true;
      run.codePage = 0;
    } else if (StartsWithNoCase(arg, "-codepage:utf8")) {
      run.haveCodePage = true;
      run.codePage = 65001;
    } else if (StartsWithNoCase(arg, "-codepage:")) {
      run.haveCodePage = true;
      run.codePage = ParseInt(arg + 10);
    } else if (std::strcmp(arg, "-dir:rtl") == 0) {
      run.dir = TextDirection::kRightToLeft;
    } else if (std::strcmp(arg, "-dir:ltr") == 0) {
      run.dir = TextDirection::kLeftToRight;
    }
  }
  return -1;
}

// The output names claimed in one run, each with the input that claimed it. A path is found by its
// name or, when it exists, as the same file under another spelling; each look-up costs one stat,
// whatever the size of the batch.
class ClaimedOutputs {
 public:
  void Claim(const std::string& output, const std::string& input) {
    by_name_[output] = input;
    struct stat info {};
    if (::stat(output.c_str(), &info) == 0) by_file_[{info.st_dev, info.st_ino}] = input;
  }
  // The input that claimed `path`, or null.
  const std::string* Find(const std::string& path) const {
    const auto named = by_name_.find(path);
    if (named != by_name_.end()) return &named->second;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return nullptr;
    const auto same = by_file_.find({info.st_dev, info.st_ino});
    return same != by_file_.end() ? &same->second : nullptr;
  }

 private:
  std::map<std::string, std::string> by_name_;
  std::map<std::pair<dev_t, ino_t>, std::string> by_file_;
};

// Whether the last component of `path` holds a wildcard, as the input listing reads it.
bool HasWildcard(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.find_first_of("*?", slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The conversion of every input file. The exit code: 0, or 1 when any file failed.
int RunConversion(ConsoleWriter& out, ConsoleRun& run) {
  if (run.input.empty()) return PrintErrorAndAbout(out, "Fail to get input file path");
  if (run.urlInput && (run.output.empty() || run.output.back() == '/')) {
    return PrintErrorAndAbout(out, "Fail to get output file path");
  }

  std::string location;
  bool downloaded = false;
  if (run.urlInput) {
    out << "Input file : " << run.input << "\r\n";
    location = run.input;
    char path[kDownloadPathSize] = {};
    if (!GetHttpFile(path, sizeof path, run.input.c_str(), nullptr, run.useLibrary ? 1 : 0)) {
      return PrintErrorAndAbout(out, path);
    }
    run.input = path;
    downloaded = true;
  }

  // A batch is any input whose listing can hold several files: a wildcard ('*' or '?') in its last
  // component, or a folder. A single-file run writes its one output to "-o:" unchanged.
  bool batch = false;
  if (!run.urlInput && HasWildcard(run.input)) {
    batch = true;
  } else if (!run.urlInput) {
    if (run.input.size() > 1 && run.input.back() == '/') run.input.pop_back();
    if (IsDirectory(run.input)) {
      run.input += run.input == "/" ? "*" : "/*";
      batch = true;
    }
  }
  if (batch && !run.output.empty() && run.output.back() != '/' && run.output.find('*') == std::string::npos &&
      IsDirectory(run.output)) {
    run.output += '/';
  }

  // The whole listing is taken before the first conversion: outputs of this run never join it.
  std::vector<InputEntry> entries;
  if (!ListInputEntries(run.input, &entries)) {
    char text[512];
    GetSystemErrorText(text, sizeof text, errno);
    PrintErrorAndAbout(out, text);
    out << "[Info] Call FindFile Failed." << "\r\n" << "[Info] What you input:" << run.input << "\r\n";
    if (downloaded) ::unlink(run.input.c_str());
    return 1;
  }

  // An output folder named with a trailing '/' is made when it is missing (one level, as mkdir
  // does), so that the outputs go into it and never beside it under a prefix.
  if (!run.output.empty() && run.output.back() == '/' && !IsDirectory(run.output)) {
    const int made = ::mkdir(run.output.c_str(), 0777) == 0 ? 0 : errno;
    if (made != 0 || !IsDirectory(run.output)) {
      char text[512];
      GetSystemErrorText(text, sizeof text, made == EEXIST || made == 0 ? ENOTDIR : made);
      if (downloaded) ::unlink(run.input.c_str());
      return PrintErrorAndAbout(out, "The output folder " + run.output + " does not exist and cannot be made: " + text);
    }
  }

  int result = 0;
  int counter = 1;
  // An output is never written twice in one run (two inputs may map to one name, as a.htm and a.html
  // do), and never taken as an input.
  ClaimedOutputs claimed;
  for (size_t index = 0; index < entries.size(); ++index) {
    const InputEntry& entry = entries[index];
    // Workbooks, earlier outputs among them, are never inputs.
    if (entry.folder || EndsWith(entry.name.c_str(), ".xls") || EndsWith(entry.name.c_str(), ".xlsx")) continue;
    if (claimed.Find(entry.path) != nullptr) continue;
    // Workbooks of an earlier run lie beside their reports under other names (.xml, a chosen
    // name): a batch tells them by their contents and says so.
    if (batch) {
      if (const char* kind = WrittenWorkbookKind(entry.path)) {
        out << "Skipped " << entry.path << ": " << kind << ", not a report" << "\r\n";
        continue;
      }
    }

    if (batch) {
      char line[64];
      std::snprintf(line, sizeof line, "------ #%d\n", counter);
      out << line;
    }
    if (!run.urlInput) out << "Input file : " << entry.path << "\r\n";

    std::string outputName;
    if (!MakeOutputName(batch, run.output, entry.path, run.options.fileformat, &outputName)) {
      if (downloaded) ::unlink(entry.path.c_str());
      return PrintErrorAndAbout(out, "Fail to get output file path");
    }
    if (outputName.size() >= kConsolePathSize) {
      PrintErrorAndAbout(out, kPathTooLong + outputName);
      result = 1;
    } else if (outputName == entry.path || IsSameFile(outputName, entry.path)) {
      PrintErrorAndAbout(out, "The output file is the input file itself; choose another output path: " + outputName);
      result = 1;
    } else if (const std::string* first = claimed.Find(outputName)) {
      PrintErrorAndAbout(out, "The output file " + outputName + " is already the output of " + *first +
                                  " in this run; " + entry.path + " is not converted");
      result = 1;
    } else {
      std::string done;
      // Claimed before the conversion, so that a failed one still keeps its name from later inputs.
      claimed.Claim(outputName, entry.path);
      if (ConvertOneFile(out, run, entry.path, downloaded ? location.c_str() : nullptr, outputName, &done)) {
        claimed.Claim(done, entry.path);  // the new file, under the name the driver left
        if (run.openResult && counter == 1 && index + 1 == entries.size()) OpenResult(out, done);
      } else {
        result = 1;
      }
    }
    if (downloaded) ::unlink(entry.path.c_str());
    ++counter;
  }
  return result;
}

}  // namespace

void FormatExceptionMessage(const platform::FrameworkException& exception, char* out, unsigned size) {
  if (size == 0) return;
  std::snprintf(out, size, "Exception(0):%s", exception.Message().c_str());
}

void OpenReport(CReportBook& book, const char* sourcePath, const char* location, char* trace, int traceSize,
                const int* codePage) {
  book.Init(sourcePath, location, false, trace, traceSize, codePage, nullptr, 0);
}

int ConsoleMain(int argc, char** argv, char** envp) {
  ConsoleWriter& out = MainConsole();
  if (argc == 2) {
    const int done = RunSettingsCommand(out, argv[1]);
    if (done >= 0) return done;
  }

  ConsoleRun run;
  run.options.LoadStoredDefaults();
  // Only the switch removes the headers and footers here: the stored default is the web console's.
  run.options.bodyonly = 0;
  const int ended = ReadSwitches(out, run, argc, argv);
  if (ended >= 0) return ended;
  return RunConversion(out, run);
}
