/*
 * Turns one web request into a list of name and value pairs, and rewrites the pair called filepath
 * for the callers that need it. GetInput picks the source: a query given by the caller, the query
 * string, a form body or a multipart upload. The first three are cut up in place by ParsePairs; an
 * upload is saved to disk first, and its pairs are then built in the same buffer.
 * AppendForeignParams, BuildHiddenPathUrl and DecodeHiddenFilePath work on those pairs, so they
 * come after a successful GetInput. Pairs hold bare pointers into buffer_ or kept_, so buffer_
 * must not grow or be refilled once they exist. The free functions at the end supply the key
 * behind the hidden-path tag and the reference text of a preview.
 */
#include "webapp/cgi_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "build_config.h"
#include "common/base64.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_scan.h"
#include "common/work_files.h"
#include "common/work_space.h"
#include "platform/ascii_text.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/system_error.h"
#include "webapp/cgi_diagnostics.h"

namespace {

constexpr char kAllocFailed[] = "Fail to alloc memory !";
constexpr char kInvalidFilePath[] = "Invalid File Path.";
constexpr char kHiddenPrefix[] = "HIDDENNAME";
// The array size counts the closing NUL, so one is taken off: 10 characters.
constexpr size_t kHiddenPrefixLength = sizeof kHiddenPrefix - 1;
constexpr size_t kTraceQueryLength = 300;
constexpr size_t kMaxBoundary = 99;
// The tag is the first 16 bytes of the HMAC, written as 32 hex digits.
constexpr size_t kTagBytes = 16;
// A hidden URL longer than this is not made: the path then travels as it is.
constexpr size_t kMaxHiddenUrl = 8192;
constexpr size_t kHiddenKeySize = 32;
constexpr char kHiddenKeyName[] = "hidepathkey";
constexpr char kUploadExtension[] = "tmp.html";

// The pairs that end the gathering of a report URL's split-off parameters.
constexpr const char* kKnownOptions[] = {
    "job",     "pagefrom", "pageto",    "fileformat", "disposition", "enablecolor", "enablefont",
    "ignnum",  "engine",   "maxrow",    "showparaform", "basedir",   "showimg",     "pagebreak",
    "spaishnumfmt", "mailto", "bodyonly", "useie",      "saveasfile"};

// The fixed text of a code. FormatRequestError handles the codes that need a value filled in
// before it gets here, which is why two of them are empty.
const char* ErrorCodeText(RequestError code) {
  switch (code) {
    case RequestError::kBadParameter: return "";  // formatted with the support address by the caller
    case RequestError::kNoParameters: return "You did not input any parameter in the URL";
    case RequestError::kNotReportFile:
      return "Only support convert .html or .htm file to excel, Please rename the file to be converted";
    case RequestError::kUnparsable: return "Failed to analyze your URL";
    case RequestError::kPageNotInteger: return "Page num you input is not integer";
    case RequestError::kMaxrowNotInteger: return "Maxrow num you input is not integer";
    case RequestError::kUploadTooLarge: return "";  // formatted with the size by the caller
    case RequestError::kUnreadable: return "Fail to read input content";
    case RequestError::kNoWorkDirectory:
      return "You have not set the 'basedir', please click <a "
             "href=tabulon.exe?job=getwebpage&pagename=basedir>here</a>";
    case RequestError::kBlankUpload:
    case RequestError::kEmptyUpload: return "You have not upload any file";
    case RequestError::kNoMemory: return "Failed to alloc memery";
    case RequestError::kPathNotAllowed:
      return "The filepath is invalid. The filepath should start with predefined string, please click <a "
             "href=tabulon.exe?job=getwebpage&pagename=setfilepathprefix>here</a> to learn more";
    case RequestError::kSaveAsExtension:
      return "Save as excel file with extension name .xlsx or .xls only, Please check the saveasfile parameter";
    case RequestError::kSaveAsPath:
      return "The saveasfile parameter contains path of file. You should specify the file name only";
    default: return "Unknow reason";
  }
}

using platform::HexValue;
using platform::IsHexDigit;

// Form decoding in place: '+' is a blank, "%XX" one byte. A '%' without two hex digits stays.
// Returns the new end.
char* DecodeInPlace(char* text) {
  // The write position never passes the read position, because each step writes one byte for the
  // one or three it reads: "a%2Fb+c" becomes "a/b c". The digit tests run left to right, so a '%'
  // at the end stops at the NUL and nothing beyond it is read.
  char* out = text;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '+') {
      *out++ = ' ';
    } else if (*p == '%' && IsHexDigit(p[1]) && IsHexDigit(p[2])) {
      *out++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
      // The loop's own step skips the third character of the escape.
      p += 2;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  // A "%00" puts a NUL inside the text, so this end can lie beyond the place where strlen would
  // stop.
  return out;
}

// The first `limit` characters of a query with the values of secret parameters replaced by "***",
// and a value that carries a URL's secrets (a report URL with its user-info or its own secret
// parameters) shown decoded with those masked.
std::string MaskedQuery(const char* query, size_t limit) {
  // The limit is tested between pairs, so the last pair is added whole and the text is cut
  // afterwards. Masking therefore happens before cutting, and a secret is not left half visible at
  // the edge.
  std::string out;
  const char* p = query;
  while (*p != '\0' && out.size() < limit) {
    const char* end = std::strchr(p, '&');
    if (end == nullptr) end = p + std::strlen(p);
    const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    std::string value = equals != nullptr ? std::string(equals + 1, end) : std::string();
    DecodeInPlace(value.data());
    // Decoding shortens the characters but not the string's own size, so the size is brought back
    // to the terminator before the value is examined.
    value.resize(std::strlen(value.c_str()));
    bool masked = false;
    const std::string shown = MaskConnectInfo(value, &masked);
    if (equals != nullptr && IsSecretParameterName(std::string(p, equals))) {
      out.append(p, equals + 1);
      out += "***";
    } else if (masked) {
      out.append(p, equals + 1);
      out += shown;
    } else {
      // A pair with nothing to mask is copied as it came, still encoded; the decoded value served
      // for the test alone.
      out.append(p, end);
    }
    if (*end == '&') out += '&';
    p = *end == '&' ? end + 1 : end;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Check characters of a hidden path: two running sums over the escaped Base64 text, as letters and
// digits. They catch a mistyped value; the tag is what refuses a forged one.
std::string CheckCharacters(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned sum = 0;
  unsigned sumOfSums = 0;
  for (const char c : text) {
    // 3844 is 62 times 62, so each sum fits exactly two characters of the alphabet.
    sum = (sum + static_cast<unsigned char>(c)) % 3844;
    // Adding up the running sums makes the order of characters count: "AB" ends with the sums 131
    // and 196, "BA" with 131 and 197.
    sumOfSums = (sumOfSums + sum) % 3844;
  }
  // The low digit comes first. For "AB", 131 is 2 * 62 + 7 and gives "HC", and 196 is 3 * 62 + 10
  // and gives "KD", so the result is "HCKD". The hidden form puts the first two before the text
  // and the last two after it.
  return {kAlphabet[sum % 62], kAlphabet[sum / 62 % 62], kAlphabet[sumOfSums % 62], kAlphabet[sumOfSums / 62 % 62]};
}

// The tag of a hidden value: HMAC-SHA256 of the escaped Base64 text under the install's key, cut to
// kTagBytes, in lower-case hex. Empty when there is no key.
std::string HiddenPathTag(const std::string& escaped) {
  std::string key;
  // Both callers take an empty tag as a failure, so without a key no hidden path is made and none
  // is accepted.
  if (!HiddenPathKey(&key)) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(escaped.data()),
           escaped.size(), digest, &length) == nullptr ||
      length < kTagBytes) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string tag;
  for (size_t i = 0; i < kTagBytes; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 0x0F];
  }
  return tag;
}

// The comparison takes the same time wherever the first difference lies, so its duration does not
// tell how much of a guessed tag was right. A missing tag field arrives as null and does not
// match.
bool SameText(const std::string& a, const char* b) {
  return b != nullptr && a.size() == std::strlen(b) && CRYPTO_memcmp(a.data(), b, a.size()) == 0;
}

const char* FindNoCase(const char* start, const char* end, const char* needle) {
  // The search is handed the last character of the range rather than the position after it, so an
  // empty range has to be caught here.
  return end > start ? FindTextNoCase(start, end - 1, needle) : nullptr;
}
const char* FindExact(const char* start, const char* end, const std::string& needle) {
  // This also covers a request without a body, where both ends are null.
  if (end <= start) return nullptr;
  const char* found = std::search(start, end, needle.begin(), needle.end());
  return found == end ? nullptr : found;
}

// Creates "rep<random>-<pid>.tmp.html" in `dir` (ending with '/') exclusively, mode 0600, never through
// a link, and opens it for writing. The descriptor, or -1 with errno set.
int CreateUploadFile(const std::string& dir, std::string* path) {
  // The file already exists under its unique name when it is opened here. If the opening fails it
  // is removed again, so a failed call leaves no empty file behind.
  char name[kMaxPath];
  if (MakeUniqueFile(dir.c_str(), kUploadExtension, name, sizeof name) == 0) return -1;
  *path = name;
  const int fd = ::open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Removing the file may change errno, and the caller reports the reason for the failed open.
    const int error = errno;
    ::unlink(name);
    errno = error;
  }
  return fd;
}

}  // namespace

// --- Errors and trace -------------------------------------------------------------------------------

std::string FormatRequestError(RequestError code) {
  char text[CgiInput::kErrorTextSize];
  const bool badParameter = code == RequestError::kBadParameter;
  if (badParameter || (code >= RequestError::kMultipartFirst && code <= RequestError::kMultipartLast)) {
    // The two families share one format: the bad-parameter text closes with a full stop after the
    // address, the multipart texts do not.
    std::snprintf(text, sizeof text, "%s%s%s", badParameter ? "Failed to analyze your URL, please contact "
                                                            : "Fail to analyse input content, please contact ",
                  build_config::kSupportEmail, badParameter ? "." : "");
  } else if (code == RequestError::kUploadTooLarge) {
    std::snprintf(text, sizeof text, "The file to be uploaded should not larger than %dM", 16);
  } else {
    std::snprintf(text, sizeof text, "%s", ErrorCodeText(code));
  }
  return "(ErrorCode " + std::to_string(static_cast<int>(code)) + ") " + text;
}

// Sets the text and the status together, so that they describe the same failure. The two flags let
// a caller recognise these cases without reading the text; they are not cleared by a later error.
void CgiInput::SetError(RequestError code) {
  std::snprintf(error_text_, sizeof error_text_, "%s", FormatRequestError(code).c_str());
  error_status_ = StatusOfRequestError(code);
  if (code == RequestError::kNoParameters) no_params_ = true;
  if (code == RequestError::kUploadTooLarge) body_too_large_ = true;
}

void CgiInput::SetPlainError(const char* text, FailureStatus status) {
  std::snprintf(error_text_, sizeof error_text_, "%s", text);
  error_status_ = status;
}

// Each step replaces the one before it, so after a failure the buffer tells how far reading had
// come.
void CgiInput::Trace(char* trace, int traceSize, const char* text) const {
  if (trace != nullptr && traceSize > 0) std::snprintf(trace, static_cast<size_t>(traceSize), "%s", text);
}

// A short string keeps its characters inside the string object, so a container that moves its
// elements would break the pointer returned here. Adding at the end of a deque leaves the existing
// elements where they are.
char* CgiInput::Keep(std::string text) {
  kept_.push_back(std::move(text));
  return kept_.back().data();
}

// --- Reading ----------------------------------------------------------------------------------------

bool CgiInput::GetInput(char* trace, int traceSize, const char* query) {
  Trace(trace, traceSize, "CgiInput_GetInput_Bf_Init");
  BeginInput();
  // A query handed in by the caller is read as GET, whatever the environment says about the
  // method.
  const char* method = "GET";
  if (query == nullptr) {
    Trace(trace, traceSize, "CgiInput_GetInput_Bf_GetEnvironment_Method");
    method = GetEnv("REQUEST_METHOD");
    if (method == nullptr) {
      SetPlainError("Fail to get 'Method' !", FailureStatus::kRefused);
      return false;
    }
  }

  if (StartsWithNoCase(method, "POST")) {
    Trace(trace, traceSize, "CgiInput_GetInput_Method_Is_Post");
    const char* declared = GetEnv("CONTENT_LENGTH");
    if (declared == nullptr) {
      SetPlainError("Fail to receive data from client .", FailureStatus::kRefused);
      return false;
    }
    // The declared length is the client's word; what is read is bounded by the body actually held.
    int64_t n = std::strtoll(declared, nullptr, 10);
    // A negative or unreadable length counts as zero.
    if (n < 0) n = 0;
    const char* body = nullptr;
    int64_t bodyLength = 0;
    GetBody(&body, &bodyLength);
    const char* type = GetEnv("CONTENT_TYPE");
    if (type != nullptr && FindNoCase(type, type + std::strlen(type), "multipart/form-data") != nullptr) {
      // Both lengths are tested, because either may be the larger one: the header can understate
      // the body, and the body held can be shorter than declared.
      if (n > kMaxUploadSize || bodyLength > kMaxUploadSize) {
        SetError(RequestError::kUploadTooLarge);
        return false;
      }
      // Surplus bytes beyond the declared length are ignored. A body shorter than declared is not
      // refused here; it shows up later as a part without its closing delimiter.
      return ReadMultipartUpload(std::min(n, bodyLength));
    }
    if (n > kMaxUploadSize) {  // a body that the server did not take (or would not)
      SetError(RequestError::kUploadTooLarge);
      return false;
    }
    // A form body has no closing mark that would reveal a cut, so a short one is refused before it
    // is parsed.
    if (n > bodyLength) {
      SetPlainError("Fail to receive data from client .", FailureStatus::kRefused);  // the body is shorter than it said
      return false;
    }
    // The buffer must hold n bytes and a NUL before parsing, since ParsePairs writes a terminator
    // at text[n].
    if (!ReadBody(n)) return false;
    if (n == 0) {
      SetError(RequestError::kNoParameters);
      return false;
    }
    return ParsePairs(buffer_.data(), static_cast<size_t>(n));
  }

  // Any method that does not begin with POST is served from the query string.
  Trace(trace, traceSize, "CgiInput_GetInput_Method_Not_Post");
  const char* text = query;
  if (text == nullptr) {
    Trace(trace, traceSize, "CgiInput_GetInput_Bf_GetEnvironment_QUERY");
    text = GetEnv("QUERY_STRING");
    Trace(trace, traceSize, "CgiInput_GetInput_Af_GetEnvironment_QUERY");
  }
  if (text == nullptr || text[0] == '\0') {
    SetError(RequestError::kNoParameters);
    return false;
  }
  const size_t length = std::strlen(text);
  if (trace != nullptr && traceSize > 0) {
    std::snprintf(trace, static_cast<size_t>(traceSize), "CgiInput_GetInput_Bf_A_QUERY_%zu_%s", length,
                  MaskedQuery(text, kTraceQueryLength).c_str());
  }
  Trace(trace, traceSize, "CgiInput_GetInput_Bf_A_QUERY4");
  // The text is copied because parsing writes terminators and decoded bytes into it, and the
  // source is read-only. The extra NUL gives ParsePairs the byte it writes at the end.
  buffer_.assign(text, text + length);
  buffer_.push_back('\0');
  return ParsePairs(buffer_.data(), length);
}

bool CgiInput::ParsePairs(char* text, size_t length) {
  // The count is of segments, not of finished pairs, so empty ones use up the allowance:
  // "a=1&&b=2" counts as three although it gives two pairs. 128 segments pass and 129 are refused.
  if (std::count(text, text + length, '&') + 1 > kMaxPairs) {
    SetError(RequestError::kUnparsable);
    return false;
  }
  char* end = text + length;
  *end = '\0';
  // Separators are found before anything is decoded, so an escaped '&' stays inside its value:
  // "filepath=x%26y&job=a" gives "x&y" and "a". Empty segments are skipped.
  for (char* segment = text; segment < end;) {
    char* amp = static_cast<char*>(std::memchr(segment, '&', static_cast<size_t>(end - segment)));
    char* segmentEnd = amp != nullptr ? amp : end;
    *segmentEnd = '\0';
    if (segmentEnd > segment) {
      // The first '=' divides the pair, so "a=b=c" gives the name "a" and the value "b=c". A
      // segment without one refuses the whole request, and the pairs before it stay in the list.
      char* equals = std::strchr(segment, '=');
      if (equals == nullptr) {
        SetError(RequestError::kBadParameter);
        return false;
      }
      *equals = '\0';
      // The decoded value is never longer than the encoded one, so it cannot run into the next
      // segment.
      DecodeInPlace(equals + 1);
      pairs_.push_back({segment, equals + 1});
    }
    // After the last segment this lies one past the terminator, which ends the loop.
    segment = segmentEnd + 1;
  }
  return true;
}

const char* CgiInput::GetParam(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const Pair& pair : pairs_) {
    // When a name is repeated, the earliest pair wins.
    if (strcasecmp(pair.name, name) == 0) return pair.value;
  }
  return nullptr;
}

// A multipart body: "--B" CR LF headers CR LF CR LF content, then CR LF "--B" for each further part,
// and CR LF "--B--" at the end (B the boundary). A part's content ends where the CR LF before the
// next delimiter begins.
bool CgiInput::ReadMultipartUpload(int64_t contentLength) {
  // GetInput comes here after it has found this variable, so it is not null.
  const char* type = GetEnv("CONTENT_TYPE");
  const char* typeEnd = type + std::strlen(type);
  const char* marker = FindNoCase(type, typeEnd, "boundary=");
  std::string boundary;
  if (marker != nullptr) {
    const char* b = marker + 9;
    // A quoted boundary may contain blanks and semicolons. If the closing quote is missing the
    // boundary stays empty and the request is refused below.
    if (*b == '"') {
      const char* close = std::strchr(b + 1, '"');
      if (close != nullptr) boundary.assign(b + 1, close);
    } else {
      const char* e = b;
      while (*e != '\0' && *e != ';' && *e != ' ' && *e != '\t') ++e;
      boundary.assign(b, e);
    }
  }
  // A missing or oversized boundary leaves nothing to read the body by.
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    SetError(RequestError::kNoBoundary);
    return false;
  }

  const char* body = nullptr;
  int64_t held = 0;
  GetBody(&body, &held);
  if (body == nullptr) held = 0;
  // Every search in the body stops here, so neither a wrong length nor a missing delimiter leads
  // beyond the bytes held.
  const char* end = body + std::min(contentLength, held);
  // The first delimiter may stand at the very start of the body, so it is searched without the
  // line break that precedes the later ones. Text before it is skipped.
  const std::string first = "--" + boundary;
  const std::string delimiter = "\r\n--" + boundary;

  struct Part {
    const char* headers;
    const char* headersEnd;
    const char* content;
    const char* contentEnd;
  };
  std::vector<Part> parts;
  const char* at = FindExact(body, end, first);
  if (at == nullptr) {
    SetError(RequestError::kPartNeverEnds);
    return false;
  }
  at += first.size();
  // At the top of each pass `at` stands just behind a delimiter. A pass ends the loop, fails, or
  // moves past the next delimiter.
  for (;;) {
    if (end - at >= 2 && at[0] == '-' && at[1] == '-') break;  // the closing delimiter
    if (static_cast<int>(parts.size()) >= kMaxPairs) {
      SetError(RequestError::kUnparsable);
      return false;
    }
    const char* headers = end - at >= 2 && at[0] == '\r' && at[1] == '\n' ? at + 2 : at;
    const char* next = FindExact(headers, end, delimiter);
    if (next == nullptr) {
      SetError(RequestError::kPartNeverEnds);  // a part that never ends: the body was cut short
      return false;
    }
    // The search reaches two bytes into the delimiter, because its line break can also be the
    // second half of the blank line when a part has no content. In "H\r\n\r\n--B" the delimiter
    // begins at the second line break, and the blank line would otherwise be missed.
    const char* blank = FindExact(headers, next + 2, "\r\n\r\n");
    if (blank == nullptr) {
      SetError(RequestError::kNoPartHeaderEnd);
      return false;
    }
    // In that shared case blank + 4 lies two bytes behind `next`; taking the smaller keeps the
    // content empty instead of negative in length.
    parts.push_back({headers, blank, std::min(blank + 4, next), next});
    at = next + delimiter.size();
  }

  const Part* file = nullptr;
  for (const Part& part : parts) {
    // The leading blank keeps "filename=" from matching, and the closing semicolon asks for a
    // further parameter after the name, as a file part has. The first match is the upload.
    if (FindNoCase(part.headers, part.headersEnd, " name=\"UploadFile\";") != nullptr) {
      file = &part;
      break;
    }
  }
  if (file == nullptr) {
    SetError(RequestError::kNoFilePart);
    return false;
  }
  if (file->contentEnd <= file->content) {
    SetError(RequestError::kEmptyUpload);
    return false;
  }
  if (std::all_of(file->content, file->contentEnd, [](char c) { return c == '\r' || c == '\n'; })) {
    SetError(RequestError::kBlankUpload);
    return false;
  }

  char dir[kMaxPath];
  if (!GetBaseDir(dir, sizeof dir)) {
    SetError(RequestError::kNoWorkDirectory);
    return false;
  }
  std::string folder = dir;
  // The file name is appended straight to the folder, so the separator must be there.
  if (folder.back() != '/') folder += '/';
  SweepKeptPreviews(folder, std::time(nullptr));
  const size_t size = static_cast<size_t>(file->contentEnd - file->content);
  // The file's room: claimed with the body that holds it, or here.
  WorkSpaceClaim ownRoom;
  WorkSpaceClaim* room = upload_room_;
  std::string full;
  bool roomy = true;
  if (room == nullptr) {
    // The claim is declared outside this block so that it lasts until the method returns, past the
    // writing of the file.
    room = &ownRoom;
    roomy = ownRoom.Claim(folder, size, &full);
  }
  if (!roomy || !room->Use(size, &full)) {
    SetPlainError(full.c_str(), FailureStatus::kNoRoom);
    return false;
  }
  std::string path;
  const int fd = CreateUploadFile(folder, &path);
  if (fd < 0) {
    const int error = errno;
    SetPlainError(("Failed to save the uploaded file: " + platform::ErrnoMessage(error)).c_str(), StatusOfWriteFailure(error));
    return false;
  }
  const bool written = platform::WriteAllToFd(fd, file->content, size);
  // Closing the file can overwrite errno, so the reason for a failed write is kept first.
  const int writeError = errno;
  // The close stands first so that the descriptor is released even after a failed write. A failed
  // close counts as a failed save, since some write errors are reported only then.
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    const int error = written ? errno : writeError;
    SetPlainError(("Failed to save the uploaded file: " + platform::ErrnoMessage(error)).c_str(), StatusOfWriteFailure(error));
    return false;
  }
  // Set once the file is complete. The failures before this point leave no file for the caller to
  // remove.
  uploaded_ = true;
  uploaded_file_ = path;

  // One buffer holds the path and every other part's name and value, each NUL-terminated.
  buffer_.clear();
  buffer_.reserve(static_cast<size_t>(end - body) + path.size() + 32);
  const std::string filepath = "file:" + path;
  // Appends one text and its terminator. Values are stored as sent, without form decoding, so
  // "a+b" stays "a+b" here while ParsePairs would turn it into "a b".
  auto put = [this](const char* from, const char* to) {
    buffer_.insert(buffer_.end(), from, to);
    buffer_.push_back('\0');
  };
  static const char kFilepathName[] = "filepath";
  put(kFilepathName, kFilepathName + 8);
  put(filepath.data(), filepath.data() + filepath.size());
  // Positions are collected instead of pointers, because the buffer may still move while it grows.
  // The first pair is "filepath": 8 letters and a NUL, so its value begins at 9.
  std::vector<std::pair<size_t, size_t>> offsets{{0, 9}};
  for (const Part& part : parts) {
    // Compared by address, so a second part of the same name is kept as an ordinary pair.
    if (&part == file) continue;
    const char* name = FindNoCase(part.headers, part.headersEnd, " name=");
    // A part whose headers give no name is left out without failing the request.
    if (name == nullptr) continue;
    name += 6;
    if (name < part.headersEnd && *name == '"') ++name;
    const char* nameEnd = name;
    while (nameEnd < part.headersEnd && *nameEnd != '"' && *nameEnd != '\r' && *nameEnd != '\n' && *nameEnd != ' ') {
      ++nameEnd;
    }
    // Line breaks at the end of a value are dropped: "abc\r\n" is stored as "abc".
    const char* valueEnd = part.contentEnd;
    while (valueEnd > part.content && (valueEnd[-1] == '\r' || valueEnd[-1] == '\n')) --valueEnd;
    const size_t nameOffset = buffer_.size();
    put(name, nameEnd);
    const size_t valueOffset = buffer_.size();
    put(part.content, valueEnd);
    offsets.emplace_back(nameOffset, valueOffset);
  }
  // The buffer has its final size now, so the positions can become pointers.
  pairs_.clear();
  for (const auto& [nameOffset, valueOffset] : offsets) {
    pairs_.push_back({buffer_.data() + nameOffset, buffer_.data() + valueOffset});
  }
  // The parts point into the body, so it is given back after the last of them has been copied.
  ReleaseBody(body);
  return true;
}

// --- Rewriting filepath -------------------------------------------------------------------------

// A report URL's own parameters arrive as pairs of their own when the browser did not encode the
// URL: "filepath=http://h/r?a=1&b=2&job=x" gives filepath "http://h/r?a=1" and a pair b. The pairs
// right after `filepath`, up to the first option of the system's own, go back into it.
void CgiInput::AppendForeignParams() {
  size_t index = 0;
  while (index < pairs_.size() && strcasecmp(pairs_[index].name, "filepath") != 0) ++index;
  if (index >= pairs_.size()) return;
  const char* value = pairs_[index].value;
  // Other values, such as the "file:" form of an upload, are not URLs that a browser could have
  // split.
  if (!StartsWithNoCase(value, "http://") && !StartsWithNoCase(value, "https://") && value[0] != '/') return;
  if (index + 1 >= pairs_.size()) return;

  std::string joined = value;
  while (index + 1 < pairs_.size()) {
    const Pair& next = pairs_[index + 1];
    const bool known = std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                                   [&](const char* option) { return strcasecmp(next.name, option) == 0; });
    // The gathering stops at the first known option, so foreign pairs behind it stay separate.
    // Pairs that stand before filepath are not looked at either.
    if (known) break;
    joined += '&';
    joined += next.name;
    joined += '=';
    // Bytes that would change how the report server splits or decodes the value keep their escape.
    for (const char* p = next.value; *p != '\0'; ++p) {
      // The values were decoded when the pairs were cut. A parameter b sent as "x%26y" now reads
      // "x&y", and joined without its escape it would turn into two parameters.
      if (*p == '%' || *p == '&' || *p == '=' || *p == '+' || *p == '#') {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(*p));
        joined += escape;
      } else {
        joined += *p;
      }
    }
    // Removing the pair brings the following one to the same place, so the index stays as it is.
    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  }
  pairs_[index].value = Keep(std::move(joined));
}

bool CgiInput::BuildHiddenPathUrl(std::string* url) {
  const char* path = GetParam("filepath");
  if (path == nullptr || path[0] == '\0') return false;
  CBase64 base64;
  std::string encoded;
  base64.Encode(&encoded, path, static_cast<int>(std::strlen(path)));
  std::string escaped;
  // These three characters have a meaning of their own in a URL. A full stop does not occur in
  // Base64, so the two-character forms can be undone without doubt: "YQ==" becomes "YQ.D.D".
  for (const char c : encoded) {
    if (c == '+') {
      escaped += ".J";
    } else if (c == '/') {
      escaped += ".X";
    } else if (c == '=') {
      escaped += ".D";
    } else {
      escaped += c;
    }
  }
  // Measured after the replacement, so each replaced character counts twice.
  if (escaped.size() > kMaxHiddenBase64) return false;
  const std::string tag = HiddenPathTag(escaped);
  if (tag.empty()) return false;
  const std::string checks = CheckCharacters(escaped);
  // The text "AB" with the check characters "HCKD" gives "HIDDENNAME0HCABKD.HTM".
  const std::string hidden = std::string(kHiddenPrefix) + '0' + checks.substr(0, 2) + escaped + checks.substr(2) + ".HTM";

  const char* script = GetEnv("SCRIPT_NAME");
  std::string result = script != nullptr ? script : "";
  result += '?';
  bool first = true;
  for (const Pair& pair : pairs_) {
    if (strcasecmp(pair.name, kHiddenPathTagName) == 0) continue;  // a stale tag never travels on
    if (!first) result += '&';
    first = false;
    result += pair.name;
    result += '=';
    // This compares pointers, not text, so exactly the pair that GetParam returned is hidden.
    // Another pair of equal text takes the ordinary encoding below.
    if (pair.value == path) {
      result += hidden;
      result += '&';
      result += kHiddenPathTagName;
      result += '=';
      result += tag;
    } else {
      result += UrlEncode(std::string(pair.value));
    }
  }
  if (result.size() > kMaxHiddenUrl) return false;
  *url = std::move(result);
  return true;
}

bool CgiInput::DecodeHiddenFilePath(char** filePath, char* error, unsigned errorSize) {
  auto refuse = [&] {
    if (error != nullptr && errorSize > 0) std::snprintf(error, errorSize, "%s", kInvalidFilePath);
    return false;
  };
  size_t index = 0;
  while (index < pairs_.size() && strcasecmp(pairs_[index].name, "filepath") != 0) ++index;
  if (index >= pairs_.size()) return refuse();
  char* value = pairs_[index].value;
  const size_t length = std::strlen(value);
  // HIDDENNAME, the flag, 2 check characters, at least one Base64 character, 2 check characters, ".HTM".
  if (length < kHiddenPrefixLength + 1 + 2 + 1 + 6 || !StartsWithNoCase(value, kHiddenPrefix)) return refuse();
  // Three characters after the prefix are the flag and the first checks; the last six are the
  // other checks and the ending. A value of 20 characters leaves one character here.
  const std::string escaped(value + kHiddenPrefixLength + 3, value + length - 6);
  const std::string checks = CheckCharacters(escaped);
  const std::string found = std::string(value + kHiddenPrefixLength + 1, 2) + std::string(value + length - 6, 2);
  // The prefix and the ending may differ in case, but the checks and the text between them must
  // match exactly.
  if (found != checks || strcasecmp(value + length - 4, ".HTM") != 0) return refuse();
  const std::string tag = HiddenPathTag(escaped);
  // The tag covers the escaped text, so it is compared before any decoding, and a value without
  // the right tag does not reach the codec.
  if (tag.empty() || !SameText(tag, GetParam(kHiddenPathTagName))) return refuse();

  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    // A full stop that starts none of the three forms is kept as it is.
    if (escaped[i] == '.' && i + 1 < escaped.size()) {
      const char next = escaped[i + 1];
      if (next == 'J' || next == 'X' || next == 'D') {
        text += next == 'J' ? '+' : next == 'X' ? '/' : '=';
        ++i;
        continue;
      }
    }
    text += escaped[i];
  }
  // Decoded into a buffer of its own: the codec clears its output before it reads its input.
  std::vector<char> decoded(text.size() + 1, '\0');
  CBase64 base64;
  const int size = base64.Decode(text.c_str(), decoded.data());
  if (size <= 0) return refuse();
  // The path ends at the first NUL in the decoded bytes, if there is one.
  const size_t pathLength = strnlen(decoded.data(), static_cast<size_t>(size));
  // The pair's own text is overwritten, so a later GetParam for filepath returns the decoded path.
  // Each refusal happens before this, with the pair unchanged.
  std::memcpy(value, decoded.data(), pathLength);  // always shorter than the hidden form
  value[pathLength] = '\0';
  *filePath = value;
  return true;
}

// --- CgiInputWeb ------------------------------------------------------------------------------------

const char* CgiInputWeb::GetEnv(const char* name) {
  if (environment_ == nullptr || name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  // Each step jumps over one string and its terminator; the empty string at the end of the block
  // stops the walk.
  for (const char* entry = environment_; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const char* equals = std::strchr(entry, '=');
    if (equals == nullptr) continue;
    // The lengths are compared first, so "CONTENT" does not match "CONTENT_LENGTH".
    if (static_cast<size_t>(equals - entry) == length && strncasecmp(entry, name, length) == 0) return equals + 1;
  }
  return nullptr;
}

bool CgiInputWeb::ReadBody(int64_t n) {
  if (n < 0) n = 0;
  n = std::min(n, body_ != nullptr ? body_length_ : int64_t{0});
  std::vector<char>& buffer = input_buffer();
  try {
    // One byte more than the body, zeroed, provides the terminator that parsing relies on.
    buffer.assign(static_cast<size_t>(n) + 1, '\0');
  } catch (const std::bad_alloc&) {
    SetPlainError(kAllocFailed, FailureStatus::kInternal);
    return false;
  }
  if (n > 0) std::memcpy(buffer.data(), body_, static_cast<size_t>(n));
  return true;
}

bool CgiInputWeb::GetBody(const char** body, int64_t* length) {
  *body = body_;
  *length = body_ != nullptr ? body_length_ : 0;
  return true;
}

bool CgiInputWeb::GetBaseDir(char* buffer, unsigned size) { return GetBaseDirFromReg(buffer, size); }

// --- The hidden-path key ------------------------------------------------------------------------

bool HiddenPathKey(std::string* key) {
  platform::SettingsKey settings;
  if (OpenRegistryKey(settings, platform::SettingsKey::kQuery, false) == platform::SettingsResult::kOk) {
    unsigned char stored[kHiddenKeySize];
    uint32_t size = sizeof stored;
    platform::SettingType type;
    // A stored value of another type or length is not used as a key.
    if (settings.QueryValue(kHiddenKeyName, &type, stored, &size) == platform::SettingsResult::kOk &&
        type == platform::SettingType::kBinary && size == kHiddenKeySize) {
      key->assign(reinterpret_cast<char*>(stored), size);
      return true;
    }
  }
  // First use: a fresh key is offered; whichever process stored one first wins, and all read that.
  unsigned char fresh[kHiddenKeySize];
  // Without random bytes there is no key, and hiding fails instead of going on with a weak one.
  if (!platform::RandomBytes(fresh, sizeof fresh)) return false;
  platform::SettingsKey writer;
  if (OpenRegistryKey(writer, platform::SettingsKey::kSet, true) != platform::SettingsResult::kOk) return false;
  if (writer.CreateValue(kHiddenKeyName, platform::SettingType::kBinary, fresh, sizeof fresh, nullptr) !=
      platform::SettingsResult::kOk) {
    return false;
  }
  unsigned char stored[kHiddenKeySize];
  uint32_t size = sizeof stored;
  platform::SettingType type;
  // The key returned is the one read back from the settings, not the fresh bytes, because another
  // process may have stored its own in between. Tags made by one process then match in the others.
  if (writer.QueryValue(kHiddenKeyName, &type, stored, &size) != platform::SettingsResult::kOk ||
      type != platform::SettingType::kBinary || size != kHiddenKeySize) {
    return false;
  }
  key->assign(reinterpret_cast<char*>(stored), size);
  return true;
}

namespace {
constexpr char kPreviewReferenceStart[] = "PREVIEWID";
constexpr char kPreviewReferenceEnd[] = ".HTM";
}  // namespace

std::string PreviewReference(const std::string& id) { return kPreviewReferenceStart + id + kPreviewReferenceEnd; }

// The prefix and the ending must match in case here, unlike those of a hidden path. The id is
// written on success alone, and a caller that only wants the test may pass null.
bool ParsePreviewReference(const char* value, std::string* id) {
  if (value == nullptr) return false;
  const std::string text = value;
  const size_t start = sizeof kPreviewReferenceStart - 1;
  const size_t end = sizeof kPreviewReferenceEnd - 1;
  // The frame takes 9 and 4 characters, so 13 or fewer leave no room for an id. The size is tested
  // first because the comparison of the ending counts back from the end.
  if (text.size() <= start + end || text.compare(0, start, kPreviewReferenceStart) != 0 ||
      text.compare(text.size() - end, end, kPreviewReferenceEnd) != 0) {
    return false;
  }
  const std::string digits = text.substr(start, text.size() - start - end);
  if (!IsPreviewId(digits)) return false;
  if (id != nullptr) *id = digits;
  return true;
}
