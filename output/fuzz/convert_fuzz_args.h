// The conversion that the whole-report fuzz target (convert_xml_fuzz.cpp) runs on an input, chosen by
// the input's first byte; the conversion guard replays stored inputs through the same choice.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "output/convert_driver.h"

// The record of the conversion, and the values its pointers point at. The switches and counts come
// from the bits of `options`; the last page is the caller's to set once the report is open.
struct FuzzConversion {
  FuzzConversion(uint8_t options, const std::string& outputPath) {
    args.fileformat = FileFormat::kXml;
    args.maxrow = (options & 1) ? 7 : 0;
    args.enablecolor = (options & 2) != 0;
    args.enablefont = (options & 4) != 0;
    args.ignnum = (options & 8) != 0;
    args.formatdetect = (options & 16) != 0;
    args.pagebreak = (options & 32) != 0;
    args.bodyonly = (options & 64) != 0;
    args.merge = (options & 128) != 0;
    args.delheadrows = options & 3;
    args.delfootrows = (options >> 2) & 3;
    args.onepageeachtask = (options & 1) != 0;
    args.detectcolwidth = true;
    args.console = ConsoleWriter(false, -1);
    args.outputPath = outputPath;
    args.cancelFlag = &cancel;
    args.progress = &progress;
    args.traceBuffer = trace;
    args.traceSize = sizeof trace;
    args.heartbeat = &heartbeat;
  }
  FuzzConversion(const FuzzConversion&) = delete;
  FuzzConversion& operator=(const FuzzConversion&) = delete;

  std::atomic<int32_t> cancel{0}, progress{0}, heartbeat{0};
  char trace[256] = {};
  Convert2xlsArgs args;
};
