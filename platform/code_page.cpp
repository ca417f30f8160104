#include "platform/code_page.h"

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

struct CodePageName {
  unsigned codePage;
  const char* iconvName;
};

// Every code page of the charset table that glibc's iconv serves, and a few more that requests may
// name by number. The charset table's code pages missing here have no converter in glibc; ICU serves
// some of them (kIcuCodePageNames).
constexpr CodePageName kCodePageNames[] = {
    {37, "IBM037"},        {437, "CP437"},         {708, "ASMO-708"},      {737, "CP737"},
    {775, "CP775"},        {850, "CP850"},         {852, "CP852"},         {855, "CP855"},
    {857, "CP857"},        {858, "CP858"},         {860, "CP860"},         {861, "CP861"},
    {862, "CP862"},        {863, "CP863"},         {864, "CP864"},         {865, "CP865"},
    {866, "CP866"},        {869, "CP869"},         {870, "IBM870"},        {874, "CP874"},
    {875, "IBM875"},       {932, "CP932"},         {936, "CP936"},         {949, "CP949"},
    {950, "CP950"},        {1026, "IBM1026"},      {1047, "IBM1047"},      {1140, "IBM1140"},
    {1141, "IBM1141"},     {1142, "IBM1142"},      {1143, "IBM1143"},      {1144, "IBM1144"},
    {1145, "IBM1145"},     {1146, "IBM1146"},      {1147, "IBM1147"},      {1148, "IBM1148"},
    {1149, "IBM1149"},     {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {1250, "CP1250"},
    {1251, "CP1251"},      {1252, "CP1252"},       {1253, "CP1253"},       {1254, "CP1254"},
    {1255, "CP1255"},      {1256, "CP1256"},       {1257, "CP1257"},       {1258, "CP1258"},
    {1361, "JOHAB"},       {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},     {20105, "ISO_646.IRV:1991"}, {20106, "ISO646-DE"}, {20107, "ISO646-SE"},
    {20108, "ISO646-NO"},  {20127, "US-ASCII"},    {20273, "IBM273"},      {20277, "IBM277"},
    {20278, "IBM278"},     {20280, "IBM280"},      {20284, "IBM284"},      {20285, "IBM285"},
    {20290, "IBM290"},     {20420, "IBM420"},      {20423, "IBM423"},      {20424, "IBM424"},
    {20866, "KOI8-R"},     {20871, "IBM871"},      {20880, "IBM880"},      {20905, "IBM905"},
    {21025, "IBM1025"},    {21866, "KOI8-U"},      {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"}, {50220, "ISO-2022-JP"},
    // csISO2022JP also allows half-width katakana; plain ISO-2022-JP is the nearest glibc has.
    {50221, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {50930, "IBM930"},     {50933, "IBM933"},
    {50935, "IBM935"},     {50937, "IBM937"},      {50939, "IBM939"},      {51932, "EUC-JP"},
    {51936, "EUC-CN"},     {51949, "EUC-KR"},      {54936, "GB18030"},     {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// The code pages of the charset table that glibc's iconv lacks and ICU has. Still without a converter:
// the Mac code pages 10001-10005 and 10008, 20000 (CNS), 20002 (Eten), 20833 (EBCDIC Korean
// extended), 29001 (Europa) and 50931 (EBCDIC Japanese and US-Canada).
constexpr CodePageName kIcuCodePageNames[] = {
    {720, "windows-720"},     {10006, "windows-10006"}, {10081, "windows-10081"}, {20838, "ibm-838"},
    {52936, "HZ"},            {57002, "windows-57002"}, {57003, "windows-57003"}, {57004, "windows-57004"},
    {57005, "windows-57005"}, {57006, "windows-57006"}, {57007, "windows-57007"}, {57008, "windows-57008"},
    {57009, "windows-57009"}, {57010, "windows-57010"}, {57011, "windows-57011"},
};

std::atomic<unsigned> g_systemCodePage{1252};

unsigned Resolve(unsigned codePage) {
  switch (codePage) {
    case 0:  // the system code page
    case 3:  // the thread's code page
      return g_systemCodePage.load();
    case 1:  // the OEM code page
      return 437;
    case 2:  // the Macintosh code page
      return 10000;
    default:
      return codePage;
  }
}

// One open converter per thread, kept for the next call with the same code page: reports convert
// many short texts in one code page, and opening a converter costs far more than using it.
class CachedConverter {
 public:
  // `toCodePage`: from UTF-32LE into the code page; otherwise from the code page into UTF-16LE.
  explicit CachedConverter(bool toCodePage = false) : toCodePage_(toCodePage) {}
  ~CachedConverter() { Close(); }
  iconv_t Get(unsigned codePage, const char* name) {
    if (cd_ != reinterpret_cast<iconv_t>(-1) && codePage_ == codePage) {
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
      return cd_;
    }
    Close();
    cd_ = toCodePage_ ? iconv_open(name, "UTF-32LE") : iconv_open("UTF-16LE", name);
    codePage_ = codePage;
    return cd_;
  }

 private:
  void Close() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    cd_ = reinterpret_cast<iconv_t>(-1);
  }
  bool toCodePage_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  unsigned codePage_ = 0;
};

const char* IcuNameOfCodePage(unsigned resolved) {
  for (const CodePageName& entry : kIcuCodePageNames) {
    if (entry.codePage == resolved) return entry.iconvName;
  }
  return nullptr;
}

// Every byte sequence that stands for no character becomes U+FFFD, as on the iconv road (ICU would
// give U+001A for the unassigned bytes of some code pages).
void ReplaceWithFffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                     UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *status = U_ZERO_ERROR;
  static const UChar kReplacement = kReplacementCharacter;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// One open ICU converter per thread, as CachedConverter keeps an iconv one.
class CachedIcuConverter {
 public:
  explicit CachedIcuConverter(bool toCodePage = false) : toCodePage_(toCodePage) {}
  ~CachedIcuConverter() { Close(); }
  UConverter* Get(unsigned codePage, const char* name) {
    if (converter_ != nullptr && codePage_ == codePage) {
      ucnv_reset(converter_);
      return converter_;
    }
    Close();
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(name, &status);
    if (U_SUCCESS(status)) {
      if (toCodePage_) {
        ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      } else {
        ucnv_setToUCallBack(converter_, ReplaceWithFffd, nullptr, nullptr, nullptr, &status);
      }
    }
    if (U_FAILURE(status)) Close();
    codePage_ = codePage;
    return converter_;
  }

 private:
  void Close() {
    if (converter_ != nullptr) ucnv_close(converter_);
    converter_ = nullptr;
  }
  bool toCodePage_;
  UConverter* converter_ = nullptr;
  unsigned codePage_ = 0;
};

bool IcuToUtf16(UConverter* converter, const char* text, size_t length, std::u16string* out) {
  const char* source = text;
  const char* end = text != nullptr ? text + length : text;
  UChar buffer[2048];
  for (;;) {
    UChar* target = buffer;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, buffer + 2048, &source, end, nullptr, true, &status);
    out->append(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(target - buffer));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    // Any other failure loses the rest, as a failing iconv does.
    if (U_FAILURE(status)) out->push_back(kReplacementCharacter);
    return true;
  }
}

std::u16string IcuDecode(unsigned codePage, const char* name, const std::string& bytes) {
  thread_local CachedIcuConverter decoder;
  std::u16string text;
  if (UConverter* converter = decoder.Get(codePage, name)) IcuToUtf16(converter, bytes.data(), bytes.size(), &text);
  return text;
}

// The bytes of one character in an ICU code page, self-contained: whatever follows them reads as it
// would alone. ICU ends a stateful code page (HZ, ISCII) in the state of the last character, so the
// character is encoded with a blank after it, which takes the code page back to its first state, and
// the blank's byte is taken off again. The result is read back before a probe text to be sure; a
// character that cannot be written so (one of another ISCII script, whose switch stays) is refused.
bool IcuCodePointToCodePage(unsigned codePage, char32_t codePoint, std::string* out) {
  const char* name = IcuNameOfCodePage(codePage);
  thread_local CachedIcuConverter encoder(true);
  UConverter* converter = name != nullptr ? encoder.Get(codePage, name) : nullptr;
  if (converter == nullptr) return false;
  UChar units[3];
  int32_t count = 0;
  U16_APPEND_UNSAFE(units, count, static_cast<UChar32>(codePoint));
  units[count++] = u' ';
  char buffer[32];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t written = ucnv_fromUChars(converter, buffer, sizeof buffer, units, count, &status);
  if (U_FAILURE(status) || written < 2) return false;
  const std::string bytes(buffer, static_cast<size_t>(written - 1));
  static const std::string kProbe = "Az~\xA1\xA4\xB3\xC1\xE8";
  std::u16string expected(units, units + count - 1);
  expected += IcuDecode(codePage, name, kProbe);
  if (IcuDecode(codePage, name, bytes + kProbe) != expected) return false;
  out->append(bytes);
  return true;
}

// Ends a conversion whose input is used up: the converters of windows-1255 and windows-1258 (and
// other pages with combining marks) hold the last character back in case a mark follows, and give
// it only here. Hands what comes out to `sink`; false when the converter fails.
bool FlushIconv(iconv_t cd, const std::function<void(const char* bytes, size_t count)>& sink) {
  char buffer[64];
  for (;;) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t result = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    const int failure = result == static_cast<size_t>(-1) ? errno : 0;
    sink(buffer, sizeof buffer - outLeft);
    if (failure != E2BIG) return failure == 0;
  }
}

void AppendUtf16Le(const char* bytes, size_t count, std::u16string* out) {
  for (size_t i = 0; i + 1 < count; i += 2) {
    out->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
}

}  // namespace

unsigned GetSystemCodePage() { return g_systemCodePage.load(); }

void SetSystemCodePage(unsigned codePage) {
  if (codePage > 3) g_systemCodePage.store(codePage);
}

const char* IconvNameOfCodePage(unsigned codePage) {
  codePage = Resolve(codePage);
  for (const CodePageName& entry : kCodePageNames) {
    if (entry.codePage == codePage) return entry.iconvName;
  }
  return nullptr;
}

bool IsCodePageSupported(unsigned codePage) {
  if (const char* name = IconvNameOfCodePage(codePage)) {
    const iconv_t cd = iconv_open("UTF-16LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
  }
  const char* name = IcuNameOfCodePage(Resolve(codePage));
  if (name == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &status);
  if (converter != nullptr) ucnv_close(converter);
  return U_SUCCESS(status);
}

namespace {

// Code pages whose bytes 0 to 127 are the ASCII characters themselves: single-byte Windows and ISO
// pages, US-ASCII and UTF-8.
bool KeepsAscii(unsigned codePage) {
  return codePage == 874 || (codePage >= 1250 && codePage <= 1258) || (codePage >= 28591 && codePage <= 28605) ||
         codePage == 20127 || codePage == 65001;
}

}  // namespace

bool IsAsciiText(const char* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16)
    if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i))) != 0) return false;
#endif
  for (; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) > 0x7F) return false;
  return true;
}

bool CodePageToUtf16(unsigned codePage, const char* text, size_t length, std::u16string* out,
                     std::string* error) {
  const unsigned resolved = Resolve(codePage);
  if (KeepsAscii(resolved) && IsAsciiText(text, length)) {
    // Most texts are plain ASCII: no converter needed.
    out->append(text, text + length);
    return true;
  }
  const char* name = IconvNameOfCodePage(resolved);
  if (name == nullptr) {
    if (const char* icuName = IcuNameOfCodePage(resolved)) {
      thread_local CachedIcuConverter icu;
      if (UConverter* converter = icu.Get(resolved, icuName)) return IcuToUtf16(converter, text, length, out);
    }
  }
  thread_local CachedConverter converter;
  const iconv_t cd = name != nullptr ? converter.Get(resolved, name) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (error != nullptr) {
      char message[64];
      std::snprintf(message, sizeof message, "Code page %u is not supported", codePage);
      *error = message;
    }
    return false;
  }
  char* in = const_cast<char*>(text);
  size_t inLeft = text != nullptr ? length : 0;
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    const int failure = result == static_cast<size_t>(-1) ? errno : 0;
    AppendUtf16Le(buffer, sizeof buffer - outLeft, out);
    if (failure == E2BIG) continue;
    if (failure == EILSEQ) {
      // One byte that starts no valid sequence: replace it and go on after it.
      out->push_back(kReplacementCharacter);
      ++in;
      --inLeft;
      continue;
    }
    if (failure != 0) {
      // A sequence cut off by the end of the text (EINVAL), or a converter failure: the rest is lost.
      out->push_back(kReplacementCharacter);
      inLeft = 0;
    }
  }
  FlushIconv(cd, [out](const char* bytes, size_t count) { AppendUtf16Le(bytes, count, out); });
  return true;
}

bool NamedCharsetToUtf8(const char* charset, const char* text, size_t length, std::string* utf8) {
  const iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out;
  auto append = [&out](const char* bytes, size_t count) { out.append(bytes, count); };
  char* in = const_cast<char*>(text);
  size_t inLeft = text != nullptr ? length : 0;
  char buffer[4096];
  bool ok = true;
  while (ok && inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    const size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    append(buffer, sizeof buffer - outLeft);
    ok = result != static_cast<size_t>(-1) || errno == E2BIG;
  }
  ok = ok && FlushIconv(cd, append);
  iconv_close(cd);
  if (ok) *utf8 = std::move(out);
  return ok;
}

bool CodePointToCodePage(unsigned codePage, char32_t codePoint, std::string* out) {
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
  const unsigned resolved = Resolve(codePage);
  const char* name = IconvNameOfCodePage(resolved);
  if (name == nullptr) return IcuCodePointToCodePage(resolved, codePoint, out);
  thread_local CachedConverter converter(true);
  const iconv_t cd = name != nullptr ? converter.Get(resolved, name) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char input[4] = {static_cast<char>(codePoint & 0xFF), static_cast<char>((codePoint >> 8) & 0xFF),
                   static_cast<char>((codePoint >> 16) & 0xFF), 0};
  char buffer[32];
  char* in = input;
  size_t inLeft = sizeof input;
  char* outPtr = buffer;
  size_t outLeft = sizeof buffer;
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) return false;
  // The shift back to the initial state, for stateful code pages.
  if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) return false;
  out->append(buffer, sizeof buffer - outLeft);
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

bool IsValidUtf8(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  while (p < end) {
    const unsigned char lead = *p;
    size_t count = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      ++p;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      count = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      count = 2, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      count = 3, code = lead & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= count) return false;
    for (size_t i = 1; i <= count; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if ((count == 2 && code < 0x800) || (count == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    p += count + 1;
  }
  return true;
}

}  // namespace platform
