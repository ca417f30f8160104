// Feeds the Excel road (the native workbook writer over the spreadsheet stand-in) engine output
// records built from arbitrary bytes (fuzz_chunk.h) over several chunks, then saves the workbook.
// Cells outside their page, any spans, kinds, fonts and texts must give a workbook or a clean
// failure (an int raised with the reader's error text), never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "office/spreadsheet_app.h"
#include "output/excel_process_state.h"
#include "output/excel_workbook_writer.h"
#include "output/fuzz/fuzz_chunk.h"
#include "platform/text_measurer.h"
#include "reader/report_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  const uint8_t switches = in.Byte();
  const uint8_t rows = in.Byte();
  ResetExcelProcessState();
  CReportBook reader;
  ExcelWorkbookWriter::Options options;
  options.lastPage = 8;
  options.pagebreak = switches & 1;
  options.enablecolor = switches & 2;
  options.enablefont = switches & 4;
  options.typing.ignnum = switches & 8;
  options.typing.formatdetect = switches & 16;
  options.merge = switches & 32;
  options.typing.numberStyle = 1 + (switches >> 6) % 3;
  options.typing.dateOrder = 1 + (rows >> 7);
  options.delheadrows = rows % 3;
  options.delfootrows = (rows >> 2) % 3;
  static const std::string sinkPath = [] {
    std::string path = "/tmp/excel_writer_fuzz." + std::to_string(getpid()) + ".xlsx";
    std::atexit([] { unlink(("/tmp/excel_writer_fuzz." + std::to_string(getpid()) + ".xlsx").c_str()); });
    return path;
  }();
  // Fixed text metrics: the fonts of the machine are not what this target explores (fontconfig keeps
  // caches that a leak check in the middle of a run cannot see the owners of).
  platform::excel::StandInOptions standIn;
  standIn.textMeasurer = [] { return platform::NewFixedMeasurer(); };
  ExcelWorkbookWriter writer(reader, platform::excel::CreateStandInApplication(std::move(standIn)), options,
                             [](const char*) {}, nullptr);
  try {
    std::string path = sinkPath;
    int maxrow = rows >> 4;  // small sheets split often
    bool xlsx = false;
    writer.SetUp(path, &maxrow, &xlsx);
    for (int chunk = 0; chunk < 4 && !in.empty(); ++chunk) {
      FuzzChunk c;
      c.Read(in);
      c.descriptor.analysed = switches & 1;
      ExcelWorkbookWriter::Chunk excel;
      excel.chunkFirstPage = 1 + chunk * 2;
      excel.frontPage = c.frontPage;
      excel.lastPageAppended = c.appendedPage;
      excel.pageCount = c.pages;
      excel.columnCount = c.cols;
      excel.descriptor = &c.descriptor;
      excel.cellCount = c.cellCount;
      excel.colorSwitch = options.enablecolor;
      excel.tableLayout = (switches >> 3) & 1;
      writer.WriteChunk(excel);
    }
    writer.Finish(sinkPath, switches & 2);
  } catch (const ReportFailure&) {
    // A failure the road reports, with its text.
  } catch (const platform::FrameworkException&) {
    // An automation failure outside the road's own steps: the driver closes and reports it.
    writer.CloseAndQuit();
  }
  return 0;
}
