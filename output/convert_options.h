// The settings of one conversion, their defaults, and their packed form.
//
// ConvertOptions is a plain record: no constructor, nothing owned. Callers place it in their own
// frame and call Attach before anything else, then LoadDefaults (directly, or through
// FromStyleString or the request-side analysis), then any overlays. Text fields are borrowed: they
// point into the request's parameter storage, into pathbuf or into the caller's arguments, and live
// as long as those.
//
// The packed form (the "style string") is fourteen entries "A:%d," .. "N:%d,"; it is stored as the
// settings value `style`, switched on by `enablestyle`, and also travels as the web console's
// client cookie, so every value read from it is untrusted and range-checked by its consumers.
#pragma once

#include <cstdint>
#include <string>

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

  char errortext[300];
  // The HTTP status that answers the request side's failure in errortext (a FailureStatus of
  // webapp/failure_status.h: 400, 403, 404, 413, 500 or 507); set with the text.
  int32_t errorstatus;
  char* basedir;
  char* filepath;
  char* filename;
  int32_t pagefrom;     // 0 = the first page
  int32_t pageto;       // 0 = the last page
  int32_t maxrow;       // rows per sheet on the Excel road; 0 = the limit (may be negative: untrusted)
  int32_t fileformat;   // 0 auto, 1 delimited, 2 Excel, 3 MHT, 4 XML Spreadsheet
  int32_t disposition;  // 0 inline, 1 attachment
  uint8_t noparams;
  int32_t engine;  // carried, never acted on
  uint8_t enablecolor;
  uint8_t enablefont;
  uint8_t ignnum;
  uint8_t formatdetect;
  uint8_t uploaded;
  int32_t spaishnumfmt;  // 0 detect, 1 decimal comma, 2 decimal point
  uint8_t styleapplied;  // the stored `style` was parsed into this record
  uint8_t styleenabled;  // the stored `enablestyle` was read and is non-zero
  uint8_t pagebreak;
  uint8_t showimg;
  uint8_t bodyonly;
  char* pwdtoopen;
  uint8_t useie;
  char* saveasfile;
  uint8_t detectcolwidth;
  int32_t charset;  // Windows code page of the report; 0 = from the report (any integer: untrusted)
  CgiInput* input;
  char pathbuf[512];
  uint8_t defaultspending;

  ConvertOptions& Attach(CgiInput* requestInput);
  // Once per Attach: the hard-coded defaults, then the stored ones when `enablestyle` says so.
  void LoadDefaults();
  // Writes the packed form of the current values into `buffer` (at least kStyleStringSize bytes).
  void ToStyleString(char* buffer) const;
  // Runs LoadDefaults, then overlays the entries of `text`, which it changes in place (never pass a
  // literal or a shared text). Malformed entries are skipped; always returns true.
  bool FromStyleString(char* text);

  // --- The request side, built with the request engine (webapp/convert_options_request.cpp) ---
  // Reads the request through the bound input and fills the record: LoadDefaults, the input, the
  // file-path checks (allowed prefixes, report extension, saveasfile), then ParseParams. False with
  // errortext set (and noparams when the request had no parameters at all).
  bool Analize(char* trace, int traceSize, const char* query);
  // Reads every option the request carries; an absent one keeps its value. False with 2007 for a
  // page number that is not all digits.
  bool ParseParams();
  // errortext := "(ErrorCode %d) <text>"; 2004 also sets noparams. Always false.
  bool GetErrorText(RequestError code);
  // The bound input's parameter, or null.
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

// Copies the switches of `options` that every program passes to the conversion as they stand (the
// output kind, maxrow, colours, fonts, numbers, the decimal comma, page breaks, images and column
// widths) into `args`; the page range, the paths, the password and the run's pointers are the
// caller's.
void SetConvertArgs(const ConvertOptions& options, Convert2xlsArgs& args);
