// The request side of ConvertOptions: reading a request's parameters into the record and checking
// the file parameters before anything is opened or fetched.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/charset_table.h"
#include "common/file_path_prefix.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_scan.h"
#include "output/convert_options.h"
#include "platform/ascii_text.h"
#include "webapp/cgi_input.h"
#include "webapp/cgi_output.h"
#include "webapp/failure_status.h"
#include "webapp/request_error.h"

namespace {

constexpr char kHiddenPrefix[] = "HIDDENNAME";

// Each call replaces the text before it, so the buffer names the last step reached. A null buffer
// or a size of zero turns tracing off.
void Trace(char* trace, int traceSize, const char* text) {
  if (trace != nullptr && traceSize > 0) std::snprintf(trace, static_cast<size_t>(traceSize), "%s", text);
}

// atoi without overflow: saturates at the 32-bit limits.
int32_t ParseInt(const char* text) {
  errno = 0;
  // strtoll stops at the first character that is no digit and itself saturates on overflow, so the
  // two tests below cover longer numbers too: 12abc gives 12, abc gives 0 and 99999999999 gives
  // 2147483647.
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The text from the last '.' on, or null.
const char* Extension(const char* path) { return std::strrchr(path, '.'); }

// Sets *field from the first word `value` begins with (ASCII case ignored), trying them in order;
// a value that begins with none leaves the field.
template <class T>
void MatchWords(const char* value, T* field, std::initializer_list<std::pair<const char*, int>> words) {
  // Only the beginning is compared, so a word that starts with another must stand before it;
  // otherwise the shorter one would match first and the longer one never be reached.
  for (const auto& [word, result] : words) {
    if (StartsWithNoCase(value, word)) {
      *field = static_cast<T>(result);
      return;
    }
  }
}

using platform::HasControlBytes;

}  // namespace

// Records text and status and returns false, so a failing check can end with `return
// GetErrorText(...)`. `noparams` is only set here, never cleared.
bool ConvertOptions::GetErrorText(RequestError code) {
  std::snprintf(errortext, sizeof errortext, "%s", FormatRequestError(code).c_str());
  errorstatus = StatusCode(StatusOfRequestError(code));
  if (code == RequestError::kNoParameters) noparams = 1;
  return false;
}

// Null covers both a record without input and a parameter that was not sent; callers need not tell
// them apart.
const char* ConvertOptions::GetParam(const char* name) const {
  return input != nullptr ? input->GetParam(name) : nullptr;
}

// True when there is no path, as nothing needs testing. A work directory that cannot be read
// counts as empty.
bool ConvertOptions::CheckFilePathPrefix() {
  if (filepath == nullptr) return true;
  char workDir[kMaxPath] = {};
  if (!GetBaseDirFromReg(workDir, sizeof workDir)) workDir[0] = '\0';
  // The request's own upload is the one engine file it may name.
  return IsRequestPathAllowed(ReadAllowedPrefixes(), filepath, workDir, nullptr,
                              input != nullptr ? input->uploaded_file() : std::string());
}

bool ConvertOptions::RefuseFilePath() {
  char workDir[kMaxPath] = {};
  if (!GetBaseDirFromReg(workDir, sizeof workDir)) workDir[0] = '\0';
  // The answer says that a file is missing only if it would lie in an allowed folder. Elsewhere
  // the refusal is the same whether the file exists or not.
  if (filepath == nullptr || !IsMissingFileInAllowedFolder(ReadAllowedPrefixes(), filepath, workDir)) {
    return GetErrorText(RequestError::kPathNotAllowed);
  }
  // Only the last part of the path is named, cut at 200 bytes: file:/reports/a/x.rpt is reported
  // as x.rpt, without its folders.
  const char* slash = std::strrchr(filepath, '/');
  std::snprintf(errortext, sizeof errortext, "The file %.200s does not exist", slash != nullptr ? slash + 1 : filepath);
  errorstatus = StatusCode(StatusOfRequestError(RequestError::kFileMissing));
  return false;
}

// Fills the record in a fixed order: stored defaults, request input, file parameters, then the
// remaining options. The file checks come before ParseParams, so a refused path is reported ahead
// of a bad page number.
bool ConvertOptions::Analize(char* trace, int traceSize, const char* query) {
  Trace(trace, traceSize, "Analize_Bf_Init");
  // Must come first, because ParseParams changes only fields the request gives a usable value for.
  // Loaded later, the defaults would overwrite the request's choices.
  LoadStoredDefaults();
  if (input == nullptr) return false;

  Trace(trace, traceSize, "Analize_Bf_GetInput");
  const bool read = input->GetInput(trace, traceSize, query);
  Trace(trace, traceSize, "Analize_Af_GetInput");
  // Copied before `read` is tested, so the caller can also tell an empty request apart when
  // reading failed.
  noparams = input->no_params() ? 1 : 0;
  if (!read) {
    std::snprintf(errortext, sizeof errortext, "%s", input->error_text());
    errorstatus = StatusCode(input->error_status());
    return false;
  }

  uploaded = input->uploaded() ? 1 : 0;
  filepath = const_cast<char*>(GetParam("filepath"));
  saveasfile = const_cast<char*>(GetParam("saveasfile"));
  basedir = const_cast<char*>(GetParam("basedir"));
  filename = const_cast<char*>(GetParam("filename"));
  // An explicit `filepath` wins; folder and name are used only when both are present. The joined
  // path then passes the same checks as one sent whole.
  if (filepath == nullptr && basedir != nullptr && filename != nullptr) {
    // The folder and name join into a local file path in the "file:" form.
    const bool named = StartsWithNoCase(basedir, "file:");
    const size_t length = std::strlen(basedir);
    const bool separator = length > 0 && basedir[length - 1] == '/';
    // Both /reports with a.rpt and file:/reports/ with a.rpt give file:/reports/a.rpt. A result
    // that does not fit is refused, since a cut path would name another file.
    const int written = std::snprintf(pathbuf, sizeof pathbuf, "%s%s%s%s", named ? "" : "file:", basedir,
                                      separator ? "" : "/", filename);
    if (written < 0 || static_cast<size_t>(written) >= sizeof pathbuf) return GetErrorText(RequestError::kUnparsable);
    filepath = pathbuf;
  }

  // A hidden path is tested once it is decoded (the dispatcher does that), not as it arrived; a
  // preview's reference names a file the engine kept itself.
  if (filepath != nullptr && !StartsWithNoCase(filepath, kHiddenPrefix) && !ParsePreviewReference(filepath, nullptr)) {
    // Permission is tested before the extension, so a path outside the allowed prefixes gets the
    // path refusal whatever its ending. The extension rule holds for local files only.
    if (!CheckFilePathPrefix()) return RefuseFilePath();
    if (ClassifyRequestPath(filepath, nullptr) == RequestPathKind::kLocalFile && !HasReportExtension(filepath)) {
      return GetErrorText(RequestError::kNotReportFile);
    }
  }

  if (saveasfile != nullptr) {
    // The last dot decides, so report.xls.txt is refused. A bare .xlsx passes here but fails the
    // leading-dot test below.
    const char* dot = Extension(saveasfile);
    if (dot == nullptr || (strcasecmp(dot, ".xlsx") != 0 && strcasecmp(dot, ".xls") != 0)) {
      return GetErrorText(RequestError::kSaveAsExtension);
    }
    // A bare name of a new file in the work directory: no folder, no hidden name, no control bytes.
    if (std::strpbrk(saveasfile, ":/\\") != nullptr || saveasfile[0] == '.' || HasControlBytes(saveasfile)) {
      return GetErrorText(RequestError::kSaveAsPath);
    }
  }

  Trace(trace, traceSize, "Analize_Bf_AfterAnalize");
  return ParseParams();
}

bool ConvertOptions::ParseParams() {
  // The fifth letter tells the two names apart: 'f' in pagefrom, 't' in pageto. A page that is not
  // a number ends the request with an error, while an unknown word in the options below just
  // leaves the field alone.
  for (const char* name : {"pagefrom", "pageto"}) {
    const char* value = GetParam(name);
    if (value == nullptr) continue;
    if (!IsDigitString(value)) return GetErrorText(RequestError::kPageNotInteger);
    (name[4] == 'f' ? pagefrom : pageto) = ParseInt(value);
  }
  // Negative values become 0, and so does text without a leading number.
  if (const char* value = GetParam("maxrow")) maxrow = std::max(ParseInt(value), 0);
  if (const char* value = GetParam("fileformat")) {
    MatchWords(value, &fileformat, {{"auto", 0}, {"excel2000", 2}, {"excel", 2}, {"delimited", 1}, {"mht", 3}, {"xml", 4}});
  }
  if (const char* value = GetParam("disposition")) MatchWords(value, &disposition, {{"inline", 0}, {"attachment", 1}});
  if (const char* value = GetParam("engine")) engine = ParseInt(value);
  if (const char* value = GetParam("enablecolor")) MatchWords(value, &enablecolor, {{"yes", 1}, {"no", 0}});
  if (const char* value = GetParam("enablefont")) MatchWords(value, &enablefont, {{"yes", 1}, {"no", 0}});
  // Unlike the switches around it, a value that does not begin with "on" sets this one to 0
  // instead of keeping the default.
  if (const char* value = GetParam("ignnum")) ignnum = StartsWithNoCase(value, "on") ? 1 : 0;
  if (const char* value = GetParam("formatdetect")) MatchWords(value, &formatdetect, {{"off", 0}, {"on", 1}});
  if (const char* value = GetParam("spaishnumfmt")) {
    // Three states, with 0 for auto, so "no" has to be 2 here and not 0 as in the other switches.
    MatchWords(value, &spaishnumfmt, {{"yes", 1}, {"no", 2}, {"auto", 0}});
  }
  if (const char* value = GetParam("pagebreak")) {
    MatchWords(value, &pagebreak, {{"on", 1}, {"yes", 1}, {"off", 0}, {"no", 0}});
  }
  if (const char* value = GetParam("showimg")) MatchWords(value, &showimg, {{"yes", 1}, {"no", 0}});
  if (const char* value = GetParam("bodyonly")) {
    MatchWords(value, &bodyonly, {{"yes", 1}, {"on", 1}, {"no", 0}, {"off", 0}});
  }
  // A form may send the field empty; that counts as no password, and `pwdtoopen` stays as it was.
  if (const char* value = GetParam("pwdtoopen"); value != nullptr && value[0] != '\0') {
    pwdtoopen = const_cast<char*>(value);
  }
  if (const char* value = GetParam("useie")) MatchWords(value, &useie, {{"yes", 1}, {"no", 0}});
  if (const char* value = GetParam("detectcolwidth")) {
    MatchWords(value, &detectcolwidth, {{"yes", 1}, {"on", 1}, {"no", 0}, {"off", 0}});
  }
  if (const char* value = GetParam("charset")) {
    // A number is taken as the code page itself, so 1252 is used directly; other text is looked up
    // as a charset name.
    charset = IsDigitString(value) ? ParseInt(value) : GetCodePageFromCharset(value);
  }
  return true;
}

void ConvertOptions::DumpParams(CgiOutput& out) const {
  if (input == nullptr) return;
  // Goes by index instead of by name, so the pairs come out in the order the input holds them.
  for (int i = 0; i < input->pair_count(); ++i) {
    out.Write(input->name(i)).Write("\r\n").Write(input->value(i)).Write("\r\n").Write("\r\n");
  }
}

// Replaces what *out held, and leaves it empty when there is no input. Values are encoded so that
// an '&' or '=' inside one does not split the pair.
void ConvertOptions::BuildQueryString(std::string* out) const {
  out->clear();
  if (input == nullptr) return;
  for (int i = 0; i < input->pair_count(); ++i) {
    if (i > 0) *out += '&';
    *out += input->name(i);
    *out += '=';
    *out += UrlEncode(std::string(input->value(i)));
  }
}

void ConvertOptions::AppendForeignParams() {
  if (input == nullptr) return;
  // Compares addresses, not text, to learn whether `filepath` points at the input's own value or
  // elsewhere, such as at `pathbuf`. This must happen before the call below, which may change what
  // the input holds.
  const bool fromInput = filepath != nullptr && filepath == GetParam("filepath");
  input->AppendForeignParams();
  // Only a path that came from the input is fetched again. Doing so for a path joined in `pathbuf`
  // would lose it, as such a request sent no `filepath`.
  if (fromInput) filepath = const_cast<char*>(GetParam("filepath"));
}
