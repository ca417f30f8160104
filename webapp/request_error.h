// The parameter errors of the request engine (CgiInput::SetError, ConvertOptions::GetErrorText): each
// is written as "(ErrorCode %d) <text>" on the error page, and answered with the status of
// StatusOfRequestError (webapp/failure_status.h). A space of its own, scoped so that the compiler
// keeps it apart from the reader's and the layout engine's codes.
#pragma once

enum class RequestError : int {
  kBadParameter = 2003,  // a parameter without '='
  kNoParameters = 2004,
  kNotReportFile = 2005,  // a local file path that does not end in .html, .htm or .gif
  kUnparsable = 2006,     // more than 128 parameters or parts, or a path that does not fit
  kPageNotInteger = 2007,
  kMaxrowNotInteger = 2008,
  kUploadTooLarge = 2009,
  kUnreadable = 2010,
  kNoWorkDirectory = 2011,
  kBlankUpload = 2012,  // an upload of CR and LF bytes only
  // A malformed multipart body: 2013 to 2018.
  kNoBoundary = 2013,
  kMultipartFirst = kNoBoundary,
  kNoPartHeaderEnd = 2016,
  kNoFilePart = 2017,
  kPartNeverEnds = 2018,
  kMultipartLast = kPartNeverEnds,
  kEmptyUpload = 2022,
  kNoMemory = 2023,
  kPathNotAllowed = 2024,
  kSaveAsExtension = 2025,
  kSaveAsPath = 2026,
  // A local file named in a folder the prefixes admit that does not exist. Its text names the file
  // and carries no number ("The file <name> does not exist").
  kFileMissing = 2027,
};
