// Stand-ins for engine operations that are not built yet. Each section goes away when the real
// operations land in their own file: the whole section at once, so that no operation is defined twice.
#include "layout/convert_engine.h"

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
