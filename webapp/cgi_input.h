// CgiInput: the request engine's model of one CGI request (environment, query string, posted form,
// multipart upload), and CgiInputWeb, the input made from an environment block and a body in memory.
//
// Reading: GetInput runs once, reads the method and the query or body, and cuts the text into at
// most kMaxPairs name=value pairs, decoded in place inside one buffer that the input owns (names are
// kept as they came; values lose their form encoding). Every name and value pointer handed out lives
// as long as the input, and stays valid across AppendForeignParams and DecodeHiddenFilePath, which
// may point a pair at new text but never move or free the old.
//
// Uploads: a multipart/form-data POST saves the part named "UploadFile" into a new file of the work
// directory ("rep<random>-<pid>.tmp.html", created exclusively with mode 0600) and makes `filepath` name
// it in the "file:" form; the other parts become pairs. The caller removes the file when the request
// is done (uploaded_file()). The file claims its room in the work folder first (WorkSpaceClaim), or
// writes within the room claimed with the body (SetUploadRoom); an upload that the folder has no room
// for is refused with NoRoomText (FailureStatus::kNoRoom).
//
// Hidden file paths: BuildHiddenPathUrl and DecodeHiddenFilePath carry the `filepath` value through
// the browser's address bar as "HIDDENNAME" + flag + 2 check characters + the Base64 of the path
// (with '+', '/' and '=' written ".J", ".X", ".D") + 2 check characters + ".HTM", and add the field
// kHiddenPathTagName holding an HMAC-SHA256 tag (128 bits, hex) of that value keyed by the install's
// secret (HiddenPathKey). The check characters catch typing slips; the tag is what refuses a forged
// value. A decoded path is only the request's claim: the caller still tests it like any path.
//
// Errors: a failing call returns false and leaves a text in error_text(), either
// "(ErrorCode %d) <text>" (SetError) or a plain text, and the status that answers it in
// error_status(). Texts are fixed strings of the system (some carry links) or the system's reasons; no
// request value ever enters them.
//
// One object per request, used by one thread. CgiInputWeb does not copy the environment block or the
// body; both must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "webapp/failure_status.h"
#include "webapp/request_error.h"

class WorkSpaceClaim;

class CgiInput {
 public:
  static constexpr int kMaxPairs = 128;
  static constexpr size_t kErrorTextSize = 300;
  // The largest multipart body (16 MiB plus 16 KiB) that an upload may have.
  static constexpr int64_t kMaxUploadSize = 16793600;
  // The longest Base64 text of a hidden path; a longer path is not hidden.
  static constexpr size_t kMaxHiddenBase64 = 1023;
  // The field that carries a hidden path's tag.
  static constexpr const char kHiddenPathTagName[] = "filepathtag";

  CgiInput() = default;
  virtual ~CgiInput() = default;
  CgiInput(const CgiInput&) = delete;
  CgiInput& operator=(const CgiInput&) = delete;

  // --- What a concrete input supplies ---
  // The value of an environment variable (exact name, ASCII case ignored), or null.
  virtual const char* GetEnv(const char* name) = 0;
  // Makes the input buffer hold the first `n` bytes of the body followed by a NUL (fewer when the
  // body is shorter). False with "Fail to alloc memory !" when no buffer can be had.
  virtual bool ReadBody(int64_t n) = 0;
  // The body and its length.
  virtual bool GetBody(const char** body, int64_t* length) = 0;
  // Called once an upload has been read from the body.
  virtual void ReleaseBody(const char* body) = 0;
  // Called first by GetInput.
  virtual void BeginInput() = 0;
  // The work directory (the stored `basedir`); false when none is stored.
  virtual bool GetBaseDir(char* buffer, unsigned size) = 0;

  // --- Reading ---
  // Reads and parses the request; `query`, when given, is parsed as a GET query and the environment
  // is not asked for the method or the query. `trace` (may be null) receives the steps.
  bool GetInput(char* trace, int traceSize, const char* query);
  // The value of the first pair named `name` (ASCII case ignored), or null.
  const char* GetParam(const char* name) const;
  // error_text() := "(ErrorCode %d) %s" with the code's text; kNoParameters also sets the
  // no-parameters flag.
  void SetError(RequestError code);

  // --- Rewriting `filepath` ---
  // Moves the pairs that a browser split off a report URL back into it (see the .cpp).
  void AppendForeignParams();
  // SCRIPT_NAME + "?" + every pair, values form-encoded, with `filepath` in the hidden form (flag
  // '0') followed by its tag field. False, with *url untouched, when there is no `filepath` or its
  // path is too long to hide (more than kMaxHiddenBase64 Base64 characters): the caller then goes on
  // with the plain path.
  bool BuildHiddenPathUrl(std::string* url);
  // Replaces the hidden `filepath` value (beginning "HIDDENNAME") by the path it carries and stores
  // it in *filePath. False with "Invalid File Path." in `error` when the check characters or the tag
  // do not match (or the tag field is missing).
  bool DecodeHiddenFilePath(char** filePath, char* error, unsigned errorSize);

  // --- State ---
  int pair_count() const { return static_cast<int>(pairs_.size()); }
  const char* name(int i) const { return pairs_[static_cast<size_t>(i)].name; }
  const char* value(int i) const { return pairs_[static_cast<size_t>(i)].value; }
  const char* error_text() const { return error_text_; }
  // The HTTP status that answers the failure in error_text().
  FailureStatus error_status() const { return error_status_; }
  bool no_params() const { return no_params_; }
  // The body was larger than an upload may be (error 2009).
  bool body_too_large() const { return body_too_large_; }
  // The room that the upload's file may take was claimed already, with the body that holds it (the
  // server claims it as the body arrives); the claim must outlive the input. Null: the upload claims
  // its own.
  void SetUploadRoom(WorkSpaceClaim* room) { upload_room_ = room; }
  bool uploaded() const { return uploaded_; }
  // The saved upload's path (empty when there was none); the file is the caller's to remove.
  const std::string& uploaded_file() const { return uploaded_file_; }

 protected:
  // The buffer that ReadBody fills; the concrete input sizes it.
  std::vector<char>& input_buffer() { return buffer_; }
  void SetPlainError(const char* text, FailureStatus status);

 private:
  struct Pair {
    char* name;
    char* value;
  };

  void Trace(char* trace, int traceSize, const char* text) const;
  bool ReadMultipartUpload(int64_t contentLength);
  // Cuts text[0..length) (NUL-terminated in the buffer) into pairs.
  bool ParsePairs(char* text, size_t length);
  // Text owned by the input for rewritten values; a deque never moves what it holds.
  char* Keep(std::string text);

  char error_text_[kErrorTextSize] = {};
  FailureStatus error_status_ = FailureStatus::kRefused;
  std::vector<Pair> pairs_;
  bool no_params_ = false;
  bool body_too_large_ = false;
  bool uploaded_ = false;
  WorkSpaceClaim* upload_room_ = nullptr;
  std::vector<char> buffer_;
  std::deque<std::string> kept_;
  std::string uploaded_file_;
};

// The input of the HTTP server's worker and of tabulon-cgi: an environment block of NUL-terminated
// "NAME=value" strings ending with an empty string, and the posted body.
class CgiInputWeb : public CgiInput {
 public:
  CgiInputWeb(const char* environment, const char* body, int64_t bodyLength)
      : environment_(environment), body_(body), body_length_(bodyLength) {}

  const char* GetEnv(const char* name) override;
  bool ReadBody(int64_t n) override;
  bool GetBody(const char** body, int64_t* length) override;
  void ReleaseBody(const char*) override {}
  void BeginInput() override {}
  // The stored `basedir` (GetBaseDirFromReg).
  bool GetBaseDir(char* buffer, unsigned size) override;

 private:
  const char* environment_;
  const char* body_;
  int64_t body_length_;
};

// "(ErrorCode %d) <text>" for a request error code (2003-2026; "Unknow reason" for any other). Some
// texts end with the support address, two carry a link; none holds a request value.
std::string FormatRequestError(RequestError code);

// The install's 32-byte secret that keys the hidden-path tags: the binary settings value
// `hidepathkey`, made from the system's random source on first use (created exclusively and read
// back, so concurrent first uses in any process agree). False when it can be neither read nor made.
bool HiddenPathKey(std::string* key);

// A preview's reference to the source it kept (common/work_files.h), as its frames and navigator put
// it into `filepath`: "PREVIEWID" + the preview id + ".HTM" (the ending passes the report-name test
// before the reference is resolved, as a hidden path's does). The path of the kept file never
// reaches a page.
std::string PreviewReference(const std::string& id);
// The preview id of a reference; false when `value` is not exactly one.
bool ParsePreviewReference(const char* value, std::string* id);
