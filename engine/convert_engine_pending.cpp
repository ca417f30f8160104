// Stand-ins for engine operations that are not built yet. Each section goes away when the real
// operations land in their own file: the whole section at once, so that no operation is defined twice.
#include <string>

#include "engine/convert_engine.h"

namespace {
[[noreturn]] void NotBuilt(CConvertEngine* engine, const char* name) {
  const std::string text = std::string("This operation of the conversion engine is not built yet: ") + name;
  throw engine->SetErrorText(text.c_str());
}
}  // namespace

// ---- Table-layout parsing: replaced by engine/convert_engine_table.cpp ----------------------------

bool CConvertEngine::ParseHtmlReport() { NotBuilt(this, "ParseHtmlReport"); }
bool CConvertEngine::GetTableWidth(char*, char*, int*) { NotBuilt(this, "GetTableWidth"); }
void CConvertEngine::ParsePageColumns(char*, char*) { NotBuilt(this, "ParsePageColumns"); }
void CConvertEngine::ReadFirstRowWidths(char*, char*) { NotBuilt(this, "ReadFirstRowWidths"); }
void CConvertEngine::RenameThCells(char*, char*) { NotBuilt(this, "RenameThCells"); }
char* CConvertEngine::FindTagOpen(char*, char*, const char*) { NotBuilt(this, "FindTagOpen"); }
char* CConvertEngine::FindTagNext(char*, char*, const char*) { NotBuilt(this, "FindTagNext"); }
bool CConvertEngine::GetTdWidth(char*, char*, int*) { NotBuilt(this, "GetTdWidth"); }
bool CConvertEngine::ParseCellAttributes(char*, char*, int*, int*, int*) {
  NotBuilt(this, "ParseCellAttributes");
}
bool CConvertEngine::ParseFontTags(char*, char*, COLORREF*, char**, bool*, int16_t*) {
  NotBuilt(this, "ParseFontTags");
}
char* CConvertEngine::GetCellText(char*, char*, int*, char**, bool*) { NotBuilt(this, "GetCellText"); }
char* CConvertEngine::GetCellContent(char*, char*, int*, char**, int*, int*, int*) {
  NotBuilt(this, "GetCellContent");
}
char* CConvertEngine::ParseImage(char*, char*, int*, int*, int*) { NotBuilt(this, "ParseImage"); }
char* CConvertEngine::InternFontName(char*) { NotBuilt(this, "InternFontName"); }
void CConvertEngine::TallyFontSize(int16_t) { NotBuilt(this, "TallyFontSize"); }
void CConvertEngine::SetDominantFont(tagOutChunkInfo*) { NotBuilt(this, "SetDominantFont"); }
void CConvertEngine::FillTableRowSpans() { NotBuilt(this, "FillTableRowSpans"); }

// ---- Positioned layout: a later piece of work ------------------------------------------------------

// Until the style sheet is read, the built-in class is the only one.
void CConvertEngine::ParseStyleSheet(char*, int) {
  static char kPredefinedName[] = "PreDefined";
  static char kPredefinedFamily[] = "Arial";
  predefinedClass = tagStyleClassInfo{};
  predefinedClass.fontSize = 10;
  predefinedClass.fontFamily = kPredefinedFamily;
  predefinedClass.className = kPredefinedName;
  styleClasses = &predefinedClass;
  styleClassCount = 1;
}
