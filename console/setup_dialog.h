// The default-settings dialog: edits seven of the stored default conversion options (`style`,
// switched on by `enablestyle`) and keeps the other seven as stored.
//
// CSetupDlg holds the dialog's logic apart from its drawing: the fields (one radio index per group,
// -1 when no button of the group is chosen, and the text of the rows box), data exchange with the
// options record, validation of the rows and the enabling of the number-format group. RunSetupDialog
// draws it as a line-oriented terminal form whose answers come from a stream, so a person can use it
// on a terminal and tests can pipe the answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "output/console_writer.h"

struct ConvertOptions;

class CSetupDlg {
 public:
  static constexpr uint32_t kMaxRows = 0xFFFFF;  // 1,048,575

  CSetupDlg();
  ~CSetupDlg();
  CSetupDlg(const CSetupDlg&) = delete;
  CSetupDlg& operator=(const CSetupDlg&) = delete;

  // Loads the stored defaults into a fresh options record and sets the fields and the rows text from
  // them, then the enabling of the number-format group.
  bool OnInitDialog();
  // The number-format group is enabled only while "Enable Number Detection" (index 1) is chosen. Its
  // value is exchanged even while disabled: it is kept, never cleared.
  void OnNumberDetectionChanged();
  bool NumberFormatEnabled() const { return m_bNumberFormatEnabled; }

  // Data exchange of the rows box: true when `m_strRows` is an unsigned number within 0..kMaxRows
  // (and m_nRows takes it); otherwise false with the standard validation message in *message.
  bool ExchangeRows(std::string* message);

  // OK: fields into the options, the packed text of all fourteen options into *style (the caller
  // stores it). False when the rows do not validate (the dialog stays open), with the message.
  bool OnOK(std::string* style, std::string* message);

  const ConvertOptions& Options() const { return *m_pOptions; }

  // Radio indexes (-1: none chosen).
  int m_nFileFormat = -1;        // 0 Auto Select, 1 Delimited, 2 Native Excel, 3 Excel compatible
  int m_nPageBreak = -1;         // 0 ON, 1 OFF
  int m_nNumberDetection = -1;   // 0 all numbers are strings, 1 detect numbers
  int m_nNumberFormat = -1;      // 0 auto, 1 decimal comma (1.234,56), 2 decimal point (1,234.56)
  int m_nStringDetection = -1;   // 0 OFF, 1 ON
  int m_nUseIE = -1;             // 0 YES, 1 NO
  uint32_t m_nRows = 0;
  std::string m_strRows;  // the text of the rows box

 private:
  std::unique_ptr<ConvertOptions> m_pOptions;
  bool m_bNumberFormatEnabled = false;
};

// The terminal form: asks the questions in tab order on `out`, reads one answer a line from `in`
// (an empty answer keeps the marked choice), and on OK stores the options through SaveStyle, which
// prints "Done successful" or "Failed to save to registry". Cancel, or the end of the answers at any
// point, stores nothing. Returns 0 either way.
int RunSetupDialog(std::FILE* in, ConsoleWriter& out);
