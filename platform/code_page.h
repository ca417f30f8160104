// Text of a Windows code page to UTF-16.
//
// Windows code-page numbers stay the system's currency (a report's META charset, the request's
// `charset`, the options record); this converter maps each to an iconv name, or to an ICU converter
// for the code pages glibc's iconv lacks, and produces UTF-16 as char16_t. Invalid or truncated byte
// sequences become U+FFFD and never stop the conversion. A code page that neither can serve here
// fails like an unknown one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned kCodePageUtf8 = 65001;
inline constexpr char16_t kReplacementCharacter = 0xFFFD;

// The code page that 0 (and 3, the thread's code page) stand for: 1252 unless set. Set it at start-up,
// before other threads run.
unsigned GetSystemCodePage();
void SetSystemCodePage(unsigned codePage);

// The iconv name for `codePage` (after resolving 0..3), or null when iconv has no converter for it
// (ICU may still have one).
const char* IconvNameOfCodePage(unsigned codePage);

// True when text of `codePage` can be converted on this machine.
bool IsCodePageSupported(unsigned codePage);

// Appends the UTF-16 form of `length` bytes at `text` in `codePage` to `*out`. False, with
// "Code page %u is not supported" in `*error` (when given) and `*out` unchanged, when the code page
// cannot be served. Safe to call from any thread.
bool CodePageToUtf16(unsigned codePage, const char* text, size_t length, std::u16string* out,
                     std::string* error = nullptr);

// The `length` bytes at `text` in the character set an iconv name such as a locale's codeset
// ("ISO-8859-1") names, as UTF-8 in `*utf8`. False, with `*utf8` unchanged, when iconv does not know
// the name or the text is not valid in it. Safe from any thread.
bool NamedCharsetToUtf8(const char* charset, const char* text, size_t length, std::string* utf8);

// The bytes of one Unicode character (`codePoint`) in `codePage`, appended to `*out`: false, with
// `*out` unchanged, when the code page has no such character or cannot be served. A stateful code
// page gets a self-contained sequence (it returns to its initial state). Safe from any thread.
bool CodePointToCodePage(unsigned codePage, char32_t codePoint, std::string* out);

// True when no byte of the `length` bytes at `text` is above 0x7F.
bool IsAsciiText(const char* text, size_t length);

// True when the `length` bytes at `text` are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const char* text, size_t length);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace platform
