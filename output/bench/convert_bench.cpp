// Conversion throughput benchmark: generates two table-layout reports (a realistic one, as report
// servers write them, and a plain one), each also four times larger, and a positioned-layout report;
// converts each of them through Convert2xls into every output kind (delimited text, XML
// Spreadsheet, MHT and native workbook), each conversion in a child process, and prints the fastest
// of several runs: time, MB of report per second, its share of the read limit (one plain read of the
// report, cat > /dev/null, fastest of the same runs) and the child's peak memory (maximum resident set).
//
//   build/output/convert_bench [pages] [rows per page] [runs] [folder] [realistic|plain|table|positioned|all]
//   build/output/convert_bench --report FILE [pages] [rows per page]   (writes the plain table report only)
//   build/output/convert_bench --realistic FILE [pages]                (writes the realistic report only)
//   build/output/convert_bench --convert REPORT OUTPUT KIND            (one conversion in this process,
//                                                                        for profilers; KIND 1, 2, 3 or 4)
//
// Defaults: 2000 pages of 140 rows for the plain report (about 40 MB; the larger report 8000 pages,
// about 160 MB), 3 runs, every report ("table" is both table reports, "both" is all), in a temporary
// folder that is removed afterwards. The realistic report has two fifths as many pages, of 40 to 140
// rows of nine cells each (about 40 MB): font tags in every cell, bold header cells with background
// colours and the widths, entities, a link in every eighth row, red negative amounts, a page total
// and a footer spanning the columns; its widths change every three pages. The plain pages have four
// cells a row, each with its width and the text only, and change their column widths every one or
// two pages (so consecutive pages fall into about 1,300 chunks); its last page is a one-cell summary
// that fits every chunk's columns, so it is appended to every chunk. The positioned report has four
// thirds as many pages as the plain report, of 40 rows each (a positioned page is 792 points high, so
// its rows do not follow the table report's count), about 42 MB.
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
#include <vector>

#include "reader/report_book.h"
#include "output/convert_driver.h"

namespace {

// Column widths of a page: pages alternate between two splits of the same 640 pixels whose first rows
// do not agree, one or two pages at a time.
void PageWidths(int page, int widths[4]) {
  const int group = 2 * (page - 1) / 3;
  static constexpr int kSplits[2][4] = {{160, 160, 160, 160}, {160, 160, 200, 120}};
  std::copy(kSplits[group % 2], kSplits[group % 2] + 4, widths);
}

void WriteReport(const std::string& path, int pages, int rows) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fputs("<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
             "</HEAD>\n<BODY>\n", f);
  for (int p = 1; p < pages; ++p) {
    int w[4];
    PageWidths(p, w);
    std::fputs("<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=640>\n", f);
    std::fprintf(f, "<TR><TD width=%d colspan=2><B>Sales ledger, page %d</B></TD><TD width=%d>Date</TD>"
                    "<TD width=%d align=right>Amount</TD></TR>\n", w[0] + w[1], p, w[2], w[3]);
    for (int r = 1; r <= rows; ++r) {
      std::fprintf(f, "<TR><TD width=%d>Customer %05d</TD><TD width=%d>Item %d</TD><TD width=%d>%02d/%02d/2024</TD>"
                      "<TD width=%d align=right>%d,%03d.%02d</TD></TR>\n",
                   w[0], (p * 37 + r) % 99991, w[1], r, w[2], 1 + r % 28, 1 + p % 12, w[3], (p + r) % 900 + 1,
                   (p * r) % 1000, r % 100);
    }
    std::fprintf(f, "<TR><TD width=640 colspan=4>Page %d of %d</TD></TR>\n", p, pages);
    std::fputs("</TABLE>\n<!--9876543210_PageMark_Foot-->\n", f);
  }
  std::fputs("<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=640>\n", f);
  std::fprintf(f, "<TR><TD width=640><B>End of report: %d pages</B></TD></TR>\n", pages);
  std::fputs("</TABLE>\n<!--9876543210_PageMark_Foot-->\n</BODY>\n</HTML>\n", f);
  std::fclose(f);
}

// A table-layout report as report servers write it: every page a row of bold header cells with
// background colours and the column widths, then 40 to 140 data rows whose cells carry no width, each
// text inside a font tag; entities in some texts, a link in every eighth row, red negative amounts, a
// page total and a footer spanning the columns. The widths change every few pages.
void WriteRealisticReport(const std::string& path, int pages) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static constexpr const char* kHeadings[9] = {"Customer", "Invoice", "Date", "Region", "Item",
                                               "Qty",      "Price",   "Tax",  "Amount"};
  static constexpr int kWidths[3][9] = {{150, 90, 80, 90, 150, 50, 80, 70, 100},
                                        {170, 90, 80, 80, 140, 50, 80, 60, 110},
                                        {150, 100, 80, 90, 150, 40, 80, 70, 100}};
  static constexpr const char* kCustomers[] = {"Smith &amp; Sons", "Ormand Supplies", "Baltic Trading",
                                               "O&#39;Neill Hardware", "Delta Tools", "Fjord &amp; Gulf Ltd."};
  static constexpr const char* kRegions[] = {"North", "South&nbsp;East", "West", "Central"};
  std::fputs("<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
             "<TITLE>Sales ledger</TITLE>\n</HEAD>\n<BODY bgcolor=\"#FFFFFF\">\n", f);
  long long invoice = 100000;
  for (int p = 1; p < pages; ++p) {
    const int* w = kWidths[(p - 1) / 3 % 3];
    int total = 0;
    for (int c = 0; c < 9; ++c) total += w[c];
    const int rows = 40 + (p * 37) % 101;
    std::fprintf(f, "<!--9876543210_PageMark_Head-->\n<table border=0 cellspacing=0 cellpadding=2 width=%d>\n", total);
    std::fputs("<tr>", f);
    for (int c = 0; c < 9; ++c)
      std::fprintf(f, "<td width=%d bgcolor=\"#C0C0C0\" align=%s><font face=\"Arial\" size=2><b>%s</b></font></td>",
                   w[c], c >= 5 ? "right" : "left", kHeadings[c]);
    std::fputs("</tr>\n", f);
    long long pageCents = 0;
    for (int r = 1; r <= rows; ++r) {
      const int qty = 1 + (p * 7 + r * 13) % 250;
      const int price = 100 + (p * 31 + r * 17) % 99000;
      const long long cents = static_cast<long long>(qty) * price * ((p + r) % 23 == 0 ? -1 : 1);
      const long long tax = cents / 5;
      pageCents += cents + tax;
      ++invoice;
      std::fprintf(f, "<tr><td><font face=\"Arial\" size=2>%s %04d</font></td>", kCustomers[(p + r) % 6],
                   (p * 37 + r) % 9973);
      if (r % 8 == 0)
        std::fprintf(f, "<td><font face=\"Arial\" size=2><a href=\"https://erp.example.com/invoice?id=%lld&amp;"
                        "view=1\">INV-%lld</a></font></td>", invoice, invoice);
      else
        std::fprintf(f, "<td><font face=\"Arial\" size=2>INV-%lld</font></td>", invoice);
      std::fprintf(f, "<td align=center><font face=\"Arial\" size=2>%02d/%02d/2024</font></td>"
                      "<td><font face=\"Arial\" size=2>%s</font></td><td><font face=\"Arial\" size=2>Item %d</font></td>"
                      "<td align=right><font face=\"Arial\" size=2>%d</font></td>"
                      "<td align=right><font face=\"Arial\" size=2>%d.%02d</font></td>"
                      "<td align=right><font face=\"Arial\" size=2>%lld.%02lld</font></td>",
                   1 + r % 28, 1 + p % 12, kRegions[r % 4], 1 + (p + r * 3) % 500, qty, price / 100, price % 100,
                   tax / 100, (tax < 0 ? -tax : tax) % 100);
      const long long amount = cents + tax;
      const long long whole = (amount < 0 ? -amount : amount) / 100;
      std::fprintf(f, "<td align=right><font face=\"Arial\" size=2%s>%s", amount < 0 ? " color=\"#CC0000\"" : "",
                   amount < 0 ? "-" : "");
      if (whole >= 1000)
        std::fprintf(f, "%lld,%03lld", whole / 1000, whole % 1000);
      else
        std::fprintf(f, "%lld", whole);
      std::fprintf(f, ".%02lld</font></td></tr>\n", (amount < 0 ? -amount : amount) % 100);
    }
    std::fprintf(f, "<tr><td colspan=8 align=right bgcolor=\"#E0E0E0\"><font face=\"Arial\" size=2><b>Page total"
                    "</b></font></td><td align=right bgcolor=\"#E0E0E0\"><font face=\"Arial\" size=2><b>%lld.%02lld"
                    "</b></font></td></tr>\n", pageCents / 100, (pageCents < 0 ? -pageCents : pageCents) % 100);
    std::fprintf(f, "<tr><td colspan=9><font face=\"Arial\" size=1>Ormand Supplies Ltd. &mdash; Sales ledger "
                    "&middot; Page %d of %d &middot; Confidential</font></td></tr>\n</table>\n"
                    "<!--9876543210_PageMark_Foot-->\n", p, pages);
  }
  std::fputs("<!--9876543210_PageMark_Head-->\n<table border=0 cellspacing=0 cellpadding=2 width=860>\n", f);
  std::fprintf(f, "<tr><td width=860><font face=\"Arial\" size=2><b>End of report: %d pages</b></font></td></tr>\n",
               pages);
  std::fputs("</table>\n<!--9876543210_PageMark_Foot-->\n</BODY>\n</HTML>\n", f);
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

// The realistic report's pages for a plain report of `pages` pages: about the same size.
int RealisticPages(int pages) { return std::max(2, pages * 2 / 5); }

struct OutputKind {
  FileFormat fileformat;
  const char* name;
  const char* extension;
};

// Every output kind the file road writes. A native workbook's name gains an "x" (.xlsx).
constexpr OutputKind kKinds[] = {
    {FileFormat::kDelimited, "delimited", ".txt"},
    {FileFormat::kXml, "XML", ".xml"},
    {FileFormat::kMht, "MHT", ".mht"},
    {FileFormat::kExcel, "native workbook", ".xls"}};

struct Measurement {
  double seconds = 0;
  double peakMegabytes = 0;
};

// One whole conversion of `report` into `output`, in this process. False (with the reason on stderr)
// on failure.
bool ConvertHere(const std::string& report, const std::string& output, FileFormat fileformat) {
  CReportBook book;
  try {
    book.Init(report.c_str(), nullptr, false, nullptr, 0, nullptr, nullptr, 0);
    std::atomic<int32_t> cancel{0}, progress{0}, heartbeat{0};
    Convert2xlsArgs args;
    args.lastPage = book.GetPageCount();
    args.fileformat = fileformat;
    args.enablecolor = true;
    args.enablefont = true;
    args.outputPath = output;
    args.formatdetect = true;
    args.pagebreak = true;
    args.cancelFlag = &cancel;
    args.progress = &progress;
    args.showimg = true;
    args.merge = true;
    args.heartbeat = &heartbeat;
    args.detectcolwidth = true;
    Convert2xls(book, args);
  } catch (const ReportFailure& failure) {
    std::fprintf(stderr, "conversion failed: %s\n", failure.text().c_str());
    return false;
  }
  return true;
}

// Converts in a child process so that its peak memory is its own. False on failure.
bool Convert(const std::string& report, const std::string& output, FileFormat fileformat, Measurement* result) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) _exit(ConvertHere(report, output, fileformat) ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result->peakMegabytes = usage.ru_maxrss / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The throughput of one plain read of `report` (cat > /dev/null), the fastest of `runs`: the limit
// that no conversion of it on this machine can pass, measured beside the conversions so that their
// shares of it can be compared on a machine whose absolute figures drift.
double ReadLimit(const std::string& report, int runs) {
  double best = 1e300;
  for (int run = 0; run < std::max(runs, 3); ++run) {
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
      if (!std::freopen("/dev/null", "wb", stdout)) _exit(1);
      execlp("cat", "cat", report.c_str(), static_cast<char*>(nullptr));
      _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return std::filesystem::file_size(report) / 1e6 / best;
}

// Converts `report` into every kind `runs` times; prints the fastest time, its throughput and its
// share of the read limit, and the highest peak.
bool Measure(const std::string& report, const std::string& folder, int runs) {
  const double megabytes = std::filesystem::file_size(report) / 1e6;
  const double limit = ReadLimit(report, runs);
  std::printf("  %-16s %8s  %8.1f MB/s\n", "read limit (cat)", "", limit);
  for (const OutputKind& kind : kKinds) {
    const std::string output = folder + "/bench" + kind.extension;
    Measurement best{1e300, 0};
    for (int run = 0; run < runs; ++run) {
      Measurement m;
      if (!Convert(report, output, kind.fileformat, &m)) return false;
      best.seconds = std::min(best.seconds, m.seconds);
      best.peakMegabytes = std::max(best.peakMegabytes, m.peakMegabytes);
    }
    const std::string written = kind.fileformat == FileFormat::kExcel ? output + "x" : output;
    const double throughput = megabytes / best.seconds;
    std::printf("  %-16s %8.2f s  %8.1f MB/s  %5.1f%% of the read limit  peak memory %7.1f MB  output %8.1f MB\n",
                kind.name, best.seconds, throughput, limit > 0 ? 100 * throughput / limit : 0.0, best.peakMegabytes,
                std::filesystem::file_size(written) / 1e6);
    std::fflush(stdout);
    std::filesystem::remove(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--convert") {
    return ConvertHere(argv[2], argv[3], static_cast<FileFormat>(std::atoi(argv[4]))) ? 0 : 1;
  }
  if (argc >= 3 && std::string(argv[1]) == "--report") {
    WriteReport(argv[2], argc > 3 ? std::max(std::atoi(argv[3]), 2) : 2000, argc > 4 ? std::max(std::atoi(argv[4]), 1) : 140);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "--realistic") {
    WriteRealisticReport(argv[2], argc > 3 ? std::max(std::atoi(argv[3]), 2) : RealisticPages(2000));
    return 0;
  }
  const int pages = argc > 1 ? std::max(std::atoi(argv[1]), 2) : 2000;
  const int rows = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 140;
  const int runs = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 3;
  const bool ownFolder = argc <= 4;
  const std::string folder =
      ownFolder ? (std::filesystem::temp_directory_path() / ("tabulon-bench-" + std::to_string(getpid()))).string()
                : std::string(argv[4]);
  std::string reports = argc > 5 ? argv[5] : "all";
  if (reports == "both") reports = "all";
  auto wanted = [&](const char* name) {
    return reports == "all" || reports == name || (reports == "table" && std::string(name) != "positioned");
  };
  std::filesystem::create_directories(folder);
  // Writes one report, measures it and removes it.
  auto bench = [&](const std::string& name, const std::string& shape, auto write) {
    std::string file = name;
    std::replace(file.begin(), file.end(), ' ', '_');
    const std::string report = folder + "/bench_" + file + ".htm";
    write(report);
    std::printf("%s: %s, %.1f MB (fastest of %d runs)\n", name.c_str(), shape.c_str(),
                std::filesystem::file_size(report) / 1e6, runs);
    std::fflush(stdout);
    const bool measured = Measure(report, folder, runs);
    std::filesystem::remove(report);
    return measured;
  };
  bool ok = true;
  for (const int size : {RealisticPages(pages), 4 * RealisticPages(pages)})
    if (ok && wanted("realistic"))
      ok = bench("realistic table report", std::to_string(size) + " pages of 40 to 140 rows",
                 [&](const std::string& path) { WriteRealisticReport(path, size); });
  for (const int size : {pages, 4 * pages})
    if (ok && wanted("plain"))
      ok = bench("plain table report", std::to_string(size) + " pages of " + std::to_string(rows) + " rows",
                 [&](const std::string& path) { WriteReport(path, size, rows); });
  const int positionedPages = std::max(1, pages * 4 / 3);
  if (ok && wanted("positioned"))
    ok = bench("positioned layout report", std::to_string(positionedPages) + " pages of 40 rows",
               [&](const std::string& path) { WritePositionedReport(path, positionedPages, 40); });
  if (ownFolder) std::filesystem::remove_all(folder);
  return ok ? 0 : 1;
}
