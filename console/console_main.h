// The command handling of the console converter: the settings commands, the conversion switches,
// input resolution (file, split path, folder or wildcard batch, http/https URL) and the conversion of
// each input file, with its exact console output.
//
// Paths take their Linux form: absolute means a leading '/', a relative "-i:"/"-o:" path is taken
// relative to the folder of the program (not the current folder), and the folder wildcard is "/*".
// Every path the command line fills is bounded by kConsolePathSize and refused with a message when
// longer.
#pragma once

#include <string>
#include <vector>

#include "output/console_writer.h"
#include "output/convert_switches.h"
#include "platform/framework_exception.h"

class CReportBook;

// Bytes of a path field, its NUL included.
inline constexpr unsigned kConsolePathSize = 260;

// Runs the command on the main console writer and the start block's heartbeat; the exit code.
int ConsoleMain(int argc, char** argv, char** envp);

// The usage text; 0.
int PrintUsage(ConsoleWriter& out);
// "Error message:" + the message + the About block; 1.
int PrintErrorAndAbout(ConsoleWriter& out, const std::string& message);
// The one-line product banner and "     Release Date: yyyy-mm-dd" (without the line end).
std::string ProductBanner();
std::string ReleaseDateText();

// Settings commands; each prints its result and returns the exit code: 0, or 1 when it was refused or
// could not store the value (the reason is printed).
int SaveBaseDir(ConsoleWriter& out, const char* folder);
int SaveStyle(ConsoleWriter& out, const char* style);
int SetStyleEnabled(ConsoleWriter& out, bool on);
// Like "TabulonSvr -resetpwd": the administrator types a new password at the terminal; without a
// terminal the stored one is removed, unless a password waits on standard input (then nothing changes).
int ResetAdminPassword(ConsoleWriter& out);
// `password` null: read it from the terminal without echo, typed twice (or one line of standard input
// when it is not a terminal), so it needs to appear neither in the process list nor in the shell
// history.
int SetAdminPassword(ConsoleWriter& out, const char* password);
// The account names of the user running the program.
void PrintUserInfo(ConsoleWriter& out);

// The path of a "-i:" or "-o:" argument (the text after its first three characters, unquoted when the
// fourth character is '"'), made absolute against the program's folder: a leading "./" is dropped, a
// leading "../" goes up one level. False when the result does not fit `size` bytes.
bool ResolveArgPath(const char* arg, char* out, unsigned size);
// True when `text` ends with `suffix`, ignoring ASCII case.
bool EndsWith(const char* text, const char* suffix);
// True when the file or folder exists.
bool PathExists(const char* path);
// "Exception(0):" + the exception's message, cut to `size` bytes.
void FormatExceptionMessage(const platform::FrameworkException& exception, char* out, unsigned size);
// Initialises `book` on a local report; a failure is thrown as the reader's ReportFailure.
void OpenReport(CReportBook& book, const char* sourcePath, const char* location, char* trace, int traceSize,
                const int* codePage);

// One entry of the input's listing.
struct InputEntry {
  std::string path;  // full path
  std::string name;  // the last component
  bool folder = false;
};
// Lists the input: a plain path gives itself; a last component with '*' or '?' gives the matching
// entries of its folder, sorted by name (names beginning with '.' only for a pattern that does).
// The list is complete before anything is converted, so outputs written during the run never join
// it. False with errno set when nothing matches or the folder cannot be read.
bool ListInputEntries(const std::string& input, std::vector<InputEntry>* entries);
// Whether `name` matches `pattern`, where '*' is any run of bytes and '?' one byte.
bool MatchWildcard(const char* pattern, const char* name);

// The output name of one input file (the extension ".xml" for fileformat 4, ".xls" otherwise):
// batch with an output path: that path up to its first '*' + the file's name; no output path: the
// file's path; a single file with an output folder (ending in '/'): the folder + the file's name; in
// these cases the extension is replaced (or appended). A single file with any other output path: that
// path unchanged. False when the name cannot be made ("Fail to get output file path").
bool MakeOutputName(bool batch, const std::string& outputPath, const std::string& filePath, FileFormat fileformat,
                    std::string* outputName);
// What `path` is when it is a workbook of a kind this program writes, told by its first bytes: "an
// XML Spreadsheet workbook" (the XML declaration and the spreadsheet namespace), "an MHT workbook"
// (a MIME header naming the document type Workbook), "a native workbook (.xlsx)" (a ZIP package),
// "an encrypted workbook" (a compound file, as an encrypted .xlsx is), or "delimited text (tab-separated
// rows without HTML markup)". Delimited text is the report's own cell texts, so only its form tells it:
// in the first 64 KiB at least one tab, every line ended by CR LF, and none of the markup that every
// report of either layout has (its tables, divs or page marks): no '<' followed by a letter, '!', '/'
// or '?'. (A report of a single column converted to delimited text has no tab and is not told.) Null
// for anything else, and for files that cannot be read, are empty or begin with a UTF-16 byte-order
// mark, which the reader reports itself.
const char* WrittenWorkbookKind(const std::string& path);
// True when both paths name the same existing file.
bool IsSameFile(const std::string& a, const std::string& b);
