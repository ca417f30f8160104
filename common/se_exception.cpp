/*
 * Carries a fault from SeTranslator, which throws it, to the catcher as readable text. The
 * constructor keeps the code and a copy of the record. FormatMessage later looks the code up in a
 * fixed table and builds the text that Message returns and ReportError prints.
 */
#include "common/se_exception.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

struct CodeName {
  std::uint32_t code;
  const char* name;
};

// CodeName scans this table from the top and stops at the first match, so the order is free but a
// repeated code would hide its later entry.
constexpr CodeName kCodeNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

const char* CodeName(std::uint32_t code) {
  for (const auto& entry : kCodeNames) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

}  // namespace

// A null record is replaced by a default FaultRecord, so FormatMessage can read the address
// unchecked.
CSeException::CSeException(unsigned code, const platform::FaultRecord* record)
    : m_nSeCode(code), m_record(record ? *record : platform::FaultRecord{}) {}

bool CSeException::FormatMessage(std::string* text, unsigned* helpContext) const {
  if (helpContext) *helpContext = 0;
  // The longest text, with NONCONTINUABLE_EXCEPTION and a 16-digit address, has 78 characters, so
  // nothing is cut.
  char buffer[128];
  const char* name = CodeName(m_nSeCode);
  bool known = name != nullptr;
  if (known) {
    std::snprintf(buffer, sizeof buffer, "Exception %s (0x%.8x) at address 0x%08" PRIxPTR ".", name,
                  m_nSeCode, m_record.address);
  } else {
    // The cast decides how the number looks: 0xC0000001, which the table lacks, prints as
    // -1073741823.
    std::snprintf(buffer, sizeof buffer, "Unknown Se exception.Code: %d", static_cast<int>(m_nSeCode));
  }
  if (text) *text = buffer;
  return known;
}

bool CSeException::GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext) const {
  if (helpContext) *helpContext = 0;
  return GetErrorMessage(buffer, size);
}

std::string CSeException::Message() const {
  std::string text;
  FormatMessage(&text);
  return text;
}

int CSeException::ReportError(unsigned, unsigned) const {
  std::fprintf(stderr, "%s\n", Message().c_str());
  return 1;
}

void SeTranslator(unsigned code, const platform::FaultRecord* record) { throw CSeException(code, record); }
