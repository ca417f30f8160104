/*
 * Edits stored conversion defaults through a series of text questions. RunSetupDialog has
 * CSetupDlg load the options into plain fields, lets the questions change those fields, then asks
 * for a final confirmation. Confirming copies the fields into the options record, packs it as text
 * and passes it to SaveStyle; before that, nothing is stored. OnInitDialog has to run first, since
 * it creates the record that OnOK fills.
 */
#include "console/setup_dialog.h"

#include <vector>

#include "common/terminal_form.h"
#include "console/console_main.h"
#include "output/convert_options.h"

CSetupDlg::CSetupDlg() = default;
CSetupDlg::~CSetupDlg() = default;

bool CSetupDlg::OnInitDialog() {
  m_pOptions = std::make_unique<ConvertOptions>();
  m_pOptions->LoadStoredDefaults();
  const ConvertOptions& o = *m_pOptions;
  // The dialog's radio indexes are the stored numbers; a number it does not list selects none (-1).
  const int fileformat = static_cast<int>(o.fileformat);
  m_nFileFormat = fileformat >= 0 && fileformat <= 3 ? fileformat : -1;
  // A negative stored row count shows as the unsigned number it is, and fails validation until fixed.
  m_nRows = static_cast<uint32_t>(o.maxrow);
  m_strRows = std::to_string(m_nRows);
  // An index is a button's position, not a truth value: this group lists ON first, so true becomes
  // 0, while string detection lists OFF first, so true becomes 1. OnOK has to mirror each mapping.
  m_nPageBreak = o.pagebreak ? 0 : 1;
  m_nNumberDetection = o.ignnum ? 0 : 1;
  const int separator = static_cast<int>(o.spaishnumfmt);
  m_nNumberFormat = separator >= 0 && separator <= 2 ? separator : -1;
  m_nStringDetection = o.formatdetect ? 1 : 0;
  m_nUseIE = o.useie ? 0 : 1;
  OnNumberDetectionChanged();
  return true;
}

void CSetupDlg::OnNumberDetectionChanged() { m_bNumberFormatEnabled = m_nNumberDetection == 1; }

bool CSetupDlg::ExchangeRows(std::string* message) {
  uint64_t rows = 0;
  if (ExchangeUnsigned(m_strRows, 0, kMaxRows, &rows, message) != NumberExchange::kOk) return false;
  // Reached only for an accepted number, so a rejected text leaves the previous m_nRows in place.
  m_nRows = static_cast<uint32_t>(rows);
  return true;
}

bool CSetupDlg::OnOK(std::string* style, std::string* message) {
  // Validation comes before the first assignment, so a failure leaves both the options record and
  // *style untouched.
  if (!ExchangeRows(message)) return false;
  ConvertOptions& o = *m_pOptions;
  o.fileformat = static_cast<FileFormat>(m_nFileFormat);
  o.maxrow = static_cast<int32_t>(m_nRows);
  o.pagebreak = m_nPageBreak == 0;
  o.ignnum = m_nNumberDetection == 0;
  o.spaishnumfmt = static_cast<DecimalSeparator>(m_nNumberFormat);
  o.formatdetect = m_nStringDetection != 0;
  o.useie = m_nUseIE == 0;
  char packed[ConvertOptions::kStyleStringSize];
  o.ToStyleString(packed);
  *style = packed;
  return true;
}

namespace {

// Asks one radio group; false at the end of the input.
bool AskChoice(std::FILE* in, ConsoleWriter& out, const char* title, const std::vector<const char*>& labels,
               int* index) {
  for (;;) {
    out << title << "\r\n";
    for (size_t i = 0; i < labels.size(); ++i) {
      out << (static_cast<int>(i) == *index ? "  * " : "    ") << std::to_string(i) << " " << labels[i] << "\r\n";
    }
    if (*index < 0) out << "    (none selected)\r\n";
    out << "Choose 0-" << std::to_string(labels.size() - 1) << " (Enter keeps the current choice): ";
    std::string answer;
    if (ReadAnswer(in, &answer) == Answer::kEnd) return false;
    // Enter is accepted even when nothing is marked, in which case the index stays -1.
    if (answer.empty()) return true;
    // Exactly one digit is accepted: with three labels "2" passes, while "3" and "02" ask again. A
    // group can therefore offer at most ten choices.
    if (answer.size() == 1 && answer[0] >= '0' && answer[0] < static_cast<char>('0' + labels.size())) {
      *index = answer[0] - '0';
      return true;
    }
    out << "Please choose one of the numbers shown.\r\n";
  }
}

bool AskRows(std::FILE* in, ConsoleWriter& out, CSetupDlg& dialog) {
  for (;;) {
    out << "Up to " << dialog.m_strRows << " rows each sheet\r\n";
    out << "Rows (Enter keeps " << dialog.m_strRows << "): ";
    std::string answer;
    if (ReadAnswer(in, &answer) == Answer::kEnd) return false;
    // ExchangeRows reads m_strRows, so the answer must be placed there before it is checked. The
    // old text is put back after a rejection: typing "abc" over "5000" prints the message and
    // offers 5000 again. Enter on a stored -1, shown as 4294967295, also fails the range check, so
    // the question repeats until a valid number is typed.
    const std::string previous = dialog.m_strRows;
    if (!answer.empty()) dialog.m_strRows = answer;
    std::string message;
    if (dialog.ExchangeRows(&message)) return true;
    out << message << "\r\n";
    if (!answer.empty()) dialog.m_strRows = previous;
  }
}

}  // namespace

int RunSetupDialog(std::FILE* in, ConsoleWriter& out) {
  CSetupDlg dialog;
  dialog.OnInitDialog();
  out << "Setting Default Parameter Values " << "\r\n" << "\r\n";

  // The && chain asks in order and stops at the first question that meets the end of the input, so
  // the later ones are never printed.
  const bool answered =
      AskChoice(in, out, "Output File Format", {"Auto Select", "Delimited", "Native Excel", "Excel compatible"},
                &dialog.m_nFileFormat) &&
      AskRows(in, out, dialog) &&
      AskChoice(in, out, "Number Format Detection",
                {"All number will be treated as normal string", "Enable Number Detection"},
                &dialog.m_nNumberDetection) &&
      [&] {
        // AskChoice wrote the detection index directly, so the enabled state has to be refreshed
        // before it is tested. Returning true for a disabled group continues the chain and leaves
        // its number format as loaded.
        dialog.OnNumberDetectionChanged();
        if (!dialog.NumberFormatEnabled()) return true;
        return AskChoice(in, out, "Number Format",
                         {"Auto Detect", "Decimal separator: , Thousands separator: . (e.g. 1.234,56)",
                          "Decimal separator: . Thousands separator: , (e.g. 1,234.56)"},
                         &dialog.m_nNumberFormat);
      }() &&
      AskChoice(in, out, "Non-number String Format Detection", {"OFF", "ON"}, &dialog.m_nStringDetection) &&
      AskChoice(in, out, "Display Page Break", {"ON", "OFF"}, &dialog.m_nPageBreak) &&
      AskChoice(in, out, "Use IE", {"YES", "NO"}, &dialog.m_nUseIE);
  if (!answered) {
    out << "\r\n";
    return 0;
  }

  // Any other answer, an empty line included, asks again, so Enter alone never saves.
  for (;;) {
    out << "OK or Cancel [o/c]: ";
    std::string answer;
    if (ReadAnswer(in, &answer) == Answer::kEnd) {
      out << "\r\n";
      return 0;
    }
    if (answer == "c" || answer == "C") return 0;
    if (answer == "o" || answer == "O") break;
  }
  std::string style;
  std::string message;
  if (!dialog.OnOK(&style, &message)) {  // cannot happen: the rows were validated when asked
    out << message << "\r\n";
    return 0;
  }
  return SaveStyle(out, style.c_str());
}
