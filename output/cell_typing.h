// How the workbook writers of one conversion type cell texts, and how the conventions they type by are
// decided once for the whole report.
//
// A report writes its numbers with one decimal separator and its numeric dates in one order, but a
// chunk of pages may hold nothing that tells which (1.234 and 05/06/2024 read either way). So before
// the first chunk the driver scans the text between the tags of the pages being converted
// (ConventionScan): the first text that is a number settling the separators, and the first '/' date
// whose first or second number is above 12, decide for the whole report and for every writer
// (CellTyping). Every writer then types with the one detector (CellTypeDetector), preset with those
// conventions, so a cell comes out the same in every kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/cell_type_detector.h"
#include "output/convert_switches.h"

// The conventions and switches the writers type cells by.
struct CellTyping {
  // CellTypeDetector's number styles: 1 decimal comma with '.' grouping, 2 decimal point with ','
  // grouping, 3 decimal comma with blank grouping.
  int32_t numberStyle = 2;
  // 1 month first, 2 day first.
  int32_t dateOrder = 1;
  // The currency signs amounts may begin with, as the report's code page writes them.
  CurrencySigns currencySigns{};
  bool ignnum = false;       // numbers stay texts
  bool formatdetect = true;  // dates are typed (with it off they stay texts)

  // True when the report's decimal separator is the comma.
  bool DecimalComma() const { return numberStyle == 1 || numberStyle == 3; }
};

// Types one cell text under `typing` with `detector` (preset with the typing's conventions; see
// PresetDetector): the result is a number or a date with its value and format, or a string (type 0,
// done set) for everything else, a number with `ignnum` and a date without `formatdetect` included.
void TypeCell(CellTypeDetector& detector, const CellTyping& typing, const char* text, size_t length,
              CellTypeResult* result);
inline void PresetDetector(CellTypeDetector& detector, const CellTyping& typing) {
  detector.Preset(typing.numberStyle, typing.dateOrder);
  detector.currencySigns = typing.currencySigns;
}

// Reads report text in pieces of any size and finds what settles the conventions: the text between
// two tags (blanks and "&nbsp;" around it left out) that is a number settling the separators, and a
// '/' date, wherever it stands in such a text, whose first or second number is above 12 (and the
// other not). The first of each counts. Texts inside tags (attribute values, comments) do not count,
// nor texts of more than 255 bytes.
class ConventionScan {
 public:
  // `signs`: the currency signs a number may begin with (see CurrencySigns).
  explicit ConventionScan(const CurrencySigns& signs = CurrencySigns()) : signs_(signs) {}

  void Feed(const char* data, size_t length);
  // Ends the text being read (a page that ends outside a tag) and starts afresh outside any tag: the
  // next Feed begins a new page.
  void Finish();
  // 0 while nothing settled it; else the detector's number style (1..3).
  int32_t numberStyle() const { return numberStyle_; }
  // 0 while nothing settled it; 1 month first, 2 day first.
  int32_t dateOrder() const { return dateOrder_; }
  const CurrencySigns& currencySigns() const { return signs_; }

 private:
  // Texts between tags longer than this (the detector's limit) are passed over; a date is a run of
  // digits and '/' of at most kMaxWord bytes.
  static constexpr size_t kMaxText = 255;
  static constexpr size_t kMaxWord = 15;

  void EndText();

  CurrencySigns signs_;
  bool inTag_ = false;
  char text_[kMaxText + 1];
  size_t textLength_ = 0;
  bool textTooLong_ = false;
  int32_t numberStyle_ = 0;
  int32_t dateOrder_ = 0;
};

// The conventions of a report: the number style from `spaishnumfmt` (the decimal comma or the decimal
// point) or else the scan's, else the decimal point; the date order from the scan, else month first;
// the currency signs the scan looked for. Only the report decides: never the language of the machine
// or of the process, which the report's author did not choose, so one date is one date in every kind.
CellTyping DecideCellTyping(DecimalSeparator spaishnumfmt, const ConventionScan& scan, bool ignnum, bool formatdetect);
