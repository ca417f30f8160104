// The conversion driver: Convert2xls runs one conversion of a report that the reader has opened and
// indexed, from the page range to the written output, and its test seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "output/console_writer.h"
#include "output/convert_switches.h"
#include "reader/report_failure.h"

class CConvertEngine;
class CReportBook;
struct tagConvertChunkArgs;

// The arguments of one conversion, by name. Every field is read by Convert2xls; `maxrow` and
// `outputPath` may also be changed by it, and `newFormat` is only written. The pointers are borrowed
// for the call.
struct Convert2xlsArgs {
  bool consoleProgress = false;  // print the progress ruler and its dots through `console`
  int firstPage = 1;             // first report page to convert, from 1
  int lastPage = 1;              // last report page to convert
  FileFormat fileformat = FileFormat::kAuto;  // the kind of output file; any other number is taken as kAuto
  // Rows per sheet of a native workbook; 0 (or less) means the limit. The native road lowers it to
  // the limit of the workbook format it settled.
  int maxrow = 0;
  bool enablecolor = false;      // keep font colours (native workbook)
  bool enablefont = false;       // keep font names and bold (native workbook)
  bool ignnum = false;           // every number stays a text
  // The output file. A native workbook saved in the new format turns an ".xls" ending into ".xlsx".
  std::string outputPath;
  // The decimal separator of the report's numbers.
  DecimalSeparator spaishnumfmt = DecimalSeparator::kDetect;
  bool formatdetect = false;     // type the texts that are not numbers (dates)
  bool pagebreak = false;        // mark the report's pages in the output
  const std::atomic<int32_t>* cancelFlag = nullptr;  // non-zero: stop; read, never written
  std::atomic<int32_t>* progress = nullptr;          // receives the per cent done, 2..100
  char* traceBuffer = nullptr;   // receives the step being run (may be null)
  int traceSize = 0;             // bytes of traceBuffer
  bool showimg = false;          // keep images
  bool bodyonly = false;         // remove each page's repeated header and footer rows
  bool merge = false;            // merge cells that span rows or columns (native workbook)
  std::atomic<int32_t>* heartbeat = nullptr;  // receives the time now and then, as a sign of life
  int delheadrows = 0;           // rows deleted at the top of every page but the first (native workbook)
  int delfootrows = 0;           // rows deleted at the bottom of every page (native workbook)
  bool onepageeachtask = false;  // one page a chunk, and no first-page or last-page grouping
  // Written by the native road only: whether the workbook was saved in the new (xlsx) format.
  bool newFormat = false;
  const char* pwdtoopen = nullptr;  // password of the written workbook, UTF-8 as the user typed it
  bool detectcolwidth = false;   // chunk by the column widths of the pages
  ConsoleWriter console{false};  // sink of the progress; the server's is disabled
  // The text direction of the sheets when the report states none.
  TextDirection dir = TextDirection::kDecide;
};

// Converts pages args.firstPage..args.lastPage of the report that `reader` holds (Init must have
// succeeded) into args.outputPath, which appears whole or not at all. Any failure is thrown as a
// ReportFailure (reader/report_failure.h) carrying its code and the text to show.
void Convert2xls(CReportBook& reader, Convert2xlsArgs& args);

// Called on the file road around each engine call, with the engine, the call's arguments and the
// chunk's number (from 0): `before` right before the call (tests raise the cancel flag or make the
// engine fail there), `after` once it returned (tests collect what the engine produced). Install
// only while no conversion runs; empty functions remove them.
struct ConvertDriverHooks {
  std::function<void(CConvertEngine& engine, tagConvertChunkArgs& args, int chunk)> before;
  std::function<void(CConvertEngine& engine, tagConvertChunkArgs& args, int chunk)> after;
};
void SetConvertDriverHooks(ConvertDriverHooks hooks);
