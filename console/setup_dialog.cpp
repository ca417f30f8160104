#include "console/setup_dialog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/console_main.h"
#include "output/convert_options.h"

CSetupDlg::CSetupDlg() = default;
CSetupDlg::~CSetupDlg() = default;

bool CSetupDlg::OnInitDialog() {
  m_pOptions = std::make_unique<ConvertOptions>();
  m_pOptions->Attach(nullptr);
  m_pOptions->LoadDefaults();
  const ConvertOptions& o = *m_pOptions;
  m_nFileFormat = o.fileformat >= 0 && o.fileformat <= 3 ? o.fileformat : -1;
  // A negative stored row count shows as the unsigned number it is, and fails validation until fixed.
  m_nRows = static_cast<uint32_t>(o.maxrow);
  m_strRows = std::to_string(m_nRows);
  m_nPageBreak = o.pagebreak ? 0 : 1;
  m_nNumberDetection = o.ignnum ? 0 : 1;
  m_nNumberFormat = o.spaishnumfmt >= 0 && o.spaishnumfmt <= 2 ? o.spaishnumfmt : -1;
  m_nStringDetection = o.formatdetect ? 1 : 0;
  m_nUseIE = o.useie ? 0 : 1;
  OnNumberDetectionChanged();
  return true;
}

void CSetupDlg::OnNumberDetectionChanged() { m_bNumberFormatEnabled = m_nNumberDetection == 1; }

bool CSetupDlg::ExchangeRows(std::string* message) {
  // Blanks around the number are allowed; anything else that is not a digit is not.
  const size_t first = m_strRows.find_first_not_of(" \t");
  const size_t last = m_strRows.find_last_not_of(" \t");
  const std::string digits = first == std::string::npos ? "" : m_strRows.substr(first, last - first + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    *message = "Please enter a positive integer.";
    return false;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || value > kMaxRows) {
    *message = "Please enter an integer between 0 and 1048575.";
    return false;
  }
  m_nRows = static_cast<uint32_t>(value);
  return true;
}

bool CSetupDlg::OnOK(std::string* style, std::string* message) {
  if (!ExchangeRows(message)) return false;
  ConvertOptions& o = *m_pOptions;
  o.fileformat = m_nFileFormat;
  o.maxrow = static_cast<int32_t>(m_nRows);
  o.pagebreak = m_nPageBreak == 0;
  o.ignnum = m_nNumberDetection == 0;
  o.spaishnumfmt = m_nNumberFormat;
  o.formatdetect = m_nStringDetection != 0;
  o.useie = m_nUseIE == 0;
  char packed[ConvertOptions::kStyleStringSize];
  o.ToStyleString(packed);
  *style = packed;
  return true;
}

namespace {

enum class Answer { kLine, kEnd };

// One answer line without its line end; kEnd at the end of the input. Bytes beyond the buffer of an
// over-long line are read and dropped.
Answer ReadAnswer(std::FILE* in, std::string* line) {
  line->clear();
  char buffer[256];
  bool any = false;
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    any = true;
    const size_t length = std::strlen(buffer);
    if (line->size() < 1024) line->append(buffer, length);
    if (length > 0 && buffer[length - 1] == '\n') break;
  }
  if (!any) return Answer::kEnd;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Answer::kLine;
}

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
    if (answer.empty()) return true;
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

  const bool answered =
      AskChoice(in, out, "Output File Format", {"Auto Select", "Delimited", "Native Excel", "Excel compatible"},
                &dialog.m_nFileFormat) &&
      AskRows(in, out, dialog) &&
      AskChoice(in, out, "Number Format Detection",
                {"All number will be treated as normal string", "Enable Number Detection"},
                &dialog.m_nNumberDetection) &&
      [&] {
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
