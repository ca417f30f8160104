// Conversion throughput benchmark: generates a large table-layout report and a large positioned-layout
// report, converts each into delimited text, an XML Spreadsheet workbook, an MHT workbook and a native
// workbook (.xlsx) through CReportBook::Convert2xls, each conversion in a child process, and prints MB
// of report per second and the child's peak memory.
//
//   build/output/convert_bench [pages] [rows per page] [folder] [table|positioned|both]
//
// Defaults: 8000 pages of 40 rows (about 46 MB) in the table layout and a third as many pages of the
// same rows (about 43 MB) in the positioned layout, in a temporary folder that is removed afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A positioned-layout report with page marks: every page a wrapper div holding a header, a framed
// and ruled table of `rows` invoices with right-aligned amounts, a page total and a footer; the page
// tops advance by 792 points.
void WritePositionedReport(const std::string& path, int pages, int rows) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fputs("<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
             "<style>#co {font: bold 10pt \"Arial\"; color:#003366}</style>\n"
             "<style>#lb {font: bold 9pt \"Arial\"}</style>\n<style>#tx {font: 9pt \"Arial\"}</style>\n"
             "</head>\n<body>\n", f);
  for (int p = 1; p <= pages; ++p) {
    const int t = (p - 1) * 792;
    const int height = 20 + 14 * rows;
    std::fprintf(f, "<div class=page style=\"position:absolute; top:%dpt; left:0pt\">\n<!--9876543210_PageMark_Head-->\n", t);
    std::fprintf(f, "<div id=co style=\"position:absolute; top:%dpt; left:36pt\">Sales ledger</div>\n", t + 36);
    std::fprintf(f, "<span id=tx style=\"position:absolute; top:%dpt; left:436pt; width:140pt; text-align:right\">"
                    "Run date: 03/10/2026</span>\n", t + 36);
    std::fprintf(f, "<div style=\"position:absolute; top:%dpt; left:36pt; width:540pt; height:%dpt; "
                    "border-style:solid; border-width:1pt\"></div>\n", t + 60, height);
    std::fprintf(f, "<div style=\"position:absolute; top:%dpt; left:36pt; width:540pt; height:16pt; "
                    "background-color:#C0C0C0; border-style:none\"></div>\n", t + 62);
    for (int x : {140, 300, 420})
      std::fprintf(f, "<div style=\"position:absolute; top:%dpt; left:%dpt; width:0.5pt; height:%dpt; "
                      "border-style:solid\"></div>\n", t + 60, x, height);
    std::fprintf(f, "<div id=lb style=\"position:absolute; top:%dpt; left:40pt\">Customer</div>\n"
                    "<div id=lb style=\"position:absolute; top:%dpt; left:144pt\">Item</div>\n"
                    "<div id=lb style=\"position:absolute; top:%dpt; left:304pt\">Date</div>\n"
                    "<span id=lb style=\"position:absolute; top:%dpt; left:424pt; width:148pt; text-align:right\">"
                    "Amount</span>\n", t + 64, t + 64, t + 64, t + 64);
    for (int r = 1; r <= rows; ++r) {
      const int y = t + 66 + 14 * r;
      std::fprintf(f, "<div id=tx style=\"position:absolute; top:%dpt; left:40pt\">Customer %05d</div>\n"
                      "<div id=tx style=\"position:absolute; top:%dpt; left:144pt\">Item %d</div>\n"
                      "<div id=tx style=\"position:absolute; top:%dpt; left:304pt\">%02d/%02d/2024</div>\n"
                      "<span id=tx style=\"position:absolute; top:%dpt; left:424pt; width:148pt; text-align:right\">"
                      "%d,%03d.%02d</span>\n",
                   y, (p * 37 + r) % 99991, y, r, y, 1 + r % 28, 1 + p % 12, y, (p + r) % 900 + 1, (p * r) % 1000,
                   r % 100);
    }
    std::fprintf(f, "<div id=lb style=\"position:absolute; top:%dpt; left:304pt\">Page total</div>\n"
                    "<span id=lb style=\"position:absolute; top:%dpt; left:424pt; width:148pt; text-align:right\">"
                    "%d,%03d.00</span>\n", t + 70 + height, t + 70 + height, p % 900 + 1, p % 1000);
    std::fprintf(f, "<div id=tx style=\"position:absolute; top:%dpt; left:36pt\">Page %d</div>\n"
                    "<!--9876543210_PageMark_Foot-->\n</div>\n", t + 740, p);
  }
  std::fputs("</body>\n</html>\n", f);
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
  const std::string written = fileformat == 2 ? output + "x" : output;  // a native workbook's name gains "x"
  const char* kind = fileformat == 1 ? "delimited" : fileformat == 3 ? "MHT" : fileformat == 2 ? "native workbook" : "XML";
  std::printf("%-16s %8.2f s  %8.1f MB/s  peak memory %7.1f MB  output %8.1f MB\n", kind, seconds, megabytes / seconds,
              usage.ru_maxrss / 1024.0, std::filesystem::file_size(written) / 1e6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 8000;
  int rows = argc > 2 ? std::atoi(argv[2]) : 40;
  bool own_folder = argc <= 3;
  std::string folder = own_folder ? (std::filesystem::temp_directory_path() / ("tabulon-bench-" + std::to_string(getpid()))).string()
                                  : std::string(argv[3]);
  const std::string layouts = argc > 4 ? argv[4] : "both";
  std::filesystem::create_directories(folder);
  bool ok = true;
  if (layouts == "table" || layouts == "both") {
    std::string report = folder + "/bench_report.htm";
    WriteReport(report, pages, rows);
    double megabytes = std::filesystem::file_size(report) / 1e6;
    std::printf("table layout report: %d pages of %d rows, %.1f MB\n", pages, rows, megabytes);
    ok = ok && Convert(report, folder + "/bench.txt", 1, megabytes) && Convert(report, folder + "/bench.xml", 4, megabytes) &&
         Convert(report, folder + "/bench.mht", 3, megabytes) && Convert(report, folder + "/bench.xls", 2, megabytes);
    std::filesystem::remove(report);
  }
  if (layouts == "positioned" || layouts == "both") {
    const int positionedPages = std::max(1, pages / 3);
    std::string report = folder + "/bench_positioned.htm";
    WritePositionedReport(report, positionedPages, rows);
    double megabytes = std::filesystem::file_size(report) / 1e6;
    std::printf("positioned layout report: %d pages of %d rows, %.1f MB\n", positionedPages, rows, megabytes);
    ok = ok && Convert(report, folder + "/bench_positioned.txt", 1, megabytes) &&
         Convert(report, folder + "/bench_positioned.xml", 4, megabytes) &&
         Convert(report, folder + "/bench_positioned.mht", 3, megabytes) &&
         Convert(report, folder + "/bench_positioned.xls", 2, megabytes);
  }
  if (own_folder) std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
