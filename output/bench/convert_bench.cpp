// Conversion throughput benchmark: generates a large table-layout report and converts it into
// delimited text, an XML Spreadsheet workbook and an MHT workbook through CReportBook::Convert2xls,
// each in a child process, and prints MB of report per second and the child's peak memory.
//
//   build/output/convert_bench [pages] [rows per page] [folder]
//
// Defaults: 8000 pages of 40 rows (about 40 MB) in a temporary folder that is removed afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "reader/report_book.h"
#include "output/console_writer.h"

namespace {

void WriteReport(const std::string& path, int pages, int rows) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fputs("<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
             "</HEAD>\n<BODY>\n", f);
  for (int p = 1; p <= pages; ++p) {
    std::fputs("<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=640>\n", f);
    std::fprintf(f, "<TR><TD width=320 colspan=2><B>Sales ledger, page %d</B></TD><TD width=160>Date</TD>"
                    "<TD width=160 align=right>Amount</TD></TR>\n", p);
    for (int r = 1; r <= rows; ++r) {
      std::fprintf(f, "<TR><TD width=160>Customer %05d</TD><TD width=160>Item %d</TD><TD width=160>%02d/%02d/2024</TD>"
                      "<TD width=160 align=right>%d,%03d.%02d</TD></TR>\n",
                   (p * 37 + r) % 99991, r, 1 + r % 28, 1 + p % 12, (p + r) % 900 + 1, (p * r) % 1000, r % 100);
    }
    std::fputs("</TABLE>\n<!--9876543210_PageMark_Foot-->\n", f);
  }
  std::fputs("</BODY>\n</HTML>\n", f);
  std::fclose(f);
}

// Converts in a child process so that its peak memory is its own. Returns false on failure.
bool Convert(const std::string& report, const std::string& output, int fileformat, double megabytes) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    CReportBook book;
    try {
      book.Init(report.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
      std::atomic<int32_t> cancel{0}, progress{0}, heartbeat{0};
      int maxrow = 0;
      bool newFormat = false;
      std::string out = output;
      book.Convert2xls(false, nullptr, 1, book.GetPageCount(), fileformat, &maxrow, 0, true, true, false, 0, out, 0,
                       true, true, &cancel, &progress, nullptr, 0, true, 0, false, true, &heartbeat, 0, 0, false,
                       &newFormat, nullptr, true, ConsoleWriter(false), 0);
    } catch (int code) {
      char text[1024];
      book.GetErrorText(text, sizeof text);
      std::fprintf(stderr, "conversion failed: %s\n", text);
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::printf("%-12s %8.2f s  %8.1f MB/s  peak memory %7.1f MB  output %8.1f MB\n",
              fileformat == 1 ? "delimited" : fileformat == 3 ? "MHT" : "XML", seconds, megabytes / seconds, usage.ru_maxrss / 1024.0,
              std::filesystem::file_size(output) / 1e6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 8000;
  int rows = argc > 2 ? std::atoi(argv[2]) : 40;
  bool own_folder = argc <= 3;
  std::string folder = own_folder ? (std::filesystem::temp_directory_path() / ("tabulon-bench-" + std::to_string(getpid()))).string()
                                  : std::string(argv[3]);
  std::filesystem::create_directories(folder);
  std::string report = folder + "/bench_report.htm";
  WriteReport(report, pages, rows);
  double megabytes = std::filesystem::file_size(report) / 1e6;
  std::printf("report: %d pages of %d rows, %.1f MB\n", pages, rows, megabytes);
  bool ok = Convert(report, folder + "/bench.txt", 1, megabytes) && Convert(report, folder + "/bench.xml", 4, megabytes) &&
            Convert(report, folder + "/bench.mht", 3, megabytes);
  if (own_folder) std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
