// The settings of one conversion, their defaults, and their packed form.
//
// ConvertOptions is a plain record that owns nothing. A new record holds the hard-coded defaults;
// LoadStoredDefaults lays the administrator's stored defaults over them; then come the overlays of
// the caller (switches, request parameters, a packed text). Text fields are borrowed: they point
// into the request's parameter storage, into pathbuf or into the caller's arguments, and live as
// long as those.
//
// The packed form (the "style string") is fourteen entries "A:%d," .. "N:%d,"; it is stored as the
// settings value `style`, switched on by `enablestyle`, and also travels as the web console's
// client cookie, so every value read from it is untrusted and range-checked by its consumers.
#pragma once

#include <cstdint>
#include <string>

#include "output/convert_switches.h"

class CgiInput;
class CgiOutput;
struct Convert2xlsArgs;
// The request engine's parameter errors (webapp/request_error.h), which the request side below
// takes.
enum class RequestError : int;

struct ConvertOptions {
  // Room that ToStyleString needs: 14 entries of at most 14 characters, and the NUL.
  static constexpr unsigned kStyleStringSize = 200;
  // The stored `style` value is read through a buffer of this size, its NUL included.
  static constexpr unsigned kStoredStyleSize = 300;

  // The request side's last parameter error, as shown to the user (written by GetErrorText and the
  // checks of Analize). Empty until then.
  char errortext[300] = {};
  // The HTTP status that answers the request side's failure in errortext (a FailureStatus of
  // webapp/failure_status.h: 400, 403, 404, 413, 500 or 507); set with the text. 0 until then.
  int32_t errorstatus = 0;
  // The request parameter `basedir`, the folder that `filename` is in. Default: none.
  char* basedir = nullptr;
  // The report's path or URL. Default: none.
  char* filepath = nullptr;
  // The request parameter `filename`, joined to `basedir` in pathbuf. Default: none.
  char* filename = nullptr;
  // The first page to convert, from 1; 0 = the first page. Default: 0.
  int32_t pagefrom = 0;
  // The last page to convert; 0 = the last page. Default: 0.
  int32_t pageto = 0;
  // Rows per sheet on the native road; 0 = the workbook's limit (may be negative: untrusted).
  // Default: 0.
  int32_t maxrow = 0;
  // The kind of output file (any number may arrive; see FileFormat). Default: kAuto.
  FileFormat fileformat = FileFormat::kAuto;
  // How a conversion job delivers the workbook: 0 inline, 1 attachment. Default: 1.
  int32_t disposition = 1;
  // The request carried no parameters at all (set by Analize). Default: off.
  uint8_t noparams = 0;
  // The engine variant of the packed form and the request parameter `engine`; carried, never acted
  // on. Default: 0.
  int32_t engine = 0;
  // Keep the report's colours. Default: on.
  uint8_t enablecolor = 1;
  // Keep the report's font names and bold. Default: on.
  uint8_t enablefont = 1;
  // Every number stays a text. Default: off.
  uint8_t ignnum = 0;
  // Type the texts that are not numbers (dates). Default: off.
  uint8_t formatdetect = 0;
  // The report is the request's upload, removed when the request ends (set by Analize). Default: off.
  uint8_t uploaded = 0;
  // The decimal separator of the report's numbers (any number may arrive; see DecimalSeparator).
  // Default: kDetect.
  DecimalSeparator spaishnumfmt = DecimalSeparator::kDetect;
  // The stored `style` was parsed into this record (set by LoadStoredDefaults). Default: off.
  uint8_t styleapplied = 0;
  // The stored `enablestyle` was read and is non-zero (set by LoadStoredDefaults). Default: off.
  uint8_t styleenabled = 0;
  // Mark the report's pages in the output. Default: on.
  uint8_t pagebreak = 1;
  // Keep the report's images. Default: on.
  uint8_t showimg = 1;
  // Remove each page's repeated header and footer rows. Default: off.
  uint8_t bodyonly = 0;
  // The password to open the written workbook, as the user typed it. Default: none.
  char* pwdtoopen = nullptr;
  // The download route of http:// reports: on the library's session, off the plain socket.
  // Default: on.
  uint8_t useie = 1;
  // The name the workbook is saved under in the work folder (request side). Default: none.
  char* saveasfile = nullptr;
  // Chunk the report by the column widths of its pages. Default: on.
  uint8_t detectcolwidth = 1;
  // The Windows code page of the report; 0 = from the report (any integer: untrusted). Default: 0.
  int32_t charset = 0;
  // The request input the request side reads its parameters from; null for the console converter
  // and the setup dialog. Default: none.
  CgiInput* input = nullptr;
  // `basedir` and `filename` joined into a "file:" path (request side). Empty until then.
  char pathbuf[512] = {};
  // LoadStoredDefaults has run: a second call changes nothing. Default: off.
  bool storedDefaultsLoaded = false;

  // Lays the administrator's stored defaults over this record when `enablestyle` is on, and sets
  // styleenabled and styleapplied to say what it found. Only the first call reads them: later ones
  // change nothing, so an overlay made in between (a client's settings cookie) is never undone. Call
  // it before any overlay. Nothing is reported: whatever cannot be read leaves the record as it was.
  void LoadStoredDefaults();
  // Writes the packed form of the current values into `buffer` (at least kStyleStringSize bytes).
  void ToStyleString(char* buffer) const;
  // Overlays the entries of `text`, which it changes in place (never pass a literal or a shared
  // text). Malformed entries are skipped; always returns true.
  bool FromStyleString(char* text);

  // --- The request side, built with the request engine (webapp/convert_options_request.cpp) ---
  // Reads the request through `input` and fills the record: LoadStoredDefaults, the input, the
  // file-path checks (allowed prefixes, report extension, saveasfile), then ParseParams. False with
  // errortext set (and noparams when the request had no parameters at all).
  bool Analize(char* trace, int traceSize, const char* query);
  // Reads every option the request carries; an absent one keeps its value. False with 2007 for a
  // page number that is not all digits.
  bool ParseParams();
  // errortext := "(ErrorCode %d) <text>"; 2004 also sets noparams. Always false.
  bool GetErrorText(RequestError code);
  // The parameter `name` of `input`, or null.
  const char* GetParam(const char* name) const;
  // Whether the allowed path prefixes admit `filepath` (common/file_path_prefix.h).
  bool CheckFilePathPrefix();
  // The refusal of a `filepath` the prefixes do not admit: "The file <name> does not exist" for a
  // misspelt name in an admitted folder, else kPathNotAllowed. Always false.
  bool RefuseFilePath();
  // Each pair as name, CR LF, value, CR LF, CR LF.
  void DumpParams(CgiOutput& out) const;
  // The pairs as name=value joined by '&', values form-encoded, names as they came.
  void BuildQueryString(std::string* out) const;
  // The input's AppendForeignParams; `filepath` follows the rewritten value.
  void AppendForeignParams();
};

// Copies the switches of `options` into `args`: the output kind, maxrow, colours, fonts, numbers,
// the decimal separator, dates (formatdetect), page breaks, images, header and footer removal
// (bodyonly) and column widths. The page range, the paths, the password, the switches that are not
// options (merge, the rows to delete, onepageeachtask, the text direction) and the run's pointers
// are the caller's.
void SetConvertArgs(const ConvertOptions& options, Convert2xlsArgs& args);
