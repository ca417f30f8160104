// The parameter errors of the request engine (CgiInput::SetError, ConvertOptions::GetErrorText): each
// is written as "(ErrorCode %d) <text>" on the error page, and answered with the status of
// StatusOfRequestError (webapp/failure_status.h).
#pragma once

enum RequestError : int {
  kRequestBadParameter = 2003,  // a parameter without '='
  kRequestNoParameters = 2004,
  kRequestNotReportFile = 2005,  // a local file path that does not end in .html, .htm or .gif
  kRequestUnparsable = 2006,     // more than 128 parameters or parts, or a path that does not fit
  kRequestPageNotInteger = 2007,
  kRequestMaxrowNotInteger = 2008,
  kRequestUploadTooLarge = 2009,
  kRequestUnreadable = 2010,
  kRequestNoWorkDirectory = 2011,
  kRequestBlankUpload = 2012,  // an upload of CR and LF bytes only
  // A malformed multipart body: 2013 to 2018.
  kRequestNoBoundary = 2013,
  kRequestMultipartFirst = kRequestNoBoundary,
  kRequestNoPartHeaderEnd = 2016,
  kRequestNoFilePart = 2017,
  kRequestPartNeverEnds = 2018,
  kRequestMultipartLast = kRequestPartNeverEnds,
  kRequestEmptyUpload = 2022,
  kRequestNoMemory = 2023,
  kRequestPathNotAllowed = 2024,
  kRequestSaveAsExtension = 2025,
  kRequestSaveAsPath = 2026,
  // A local file named in a folder the prefixes admit that does not exist. Its text names the file
  // and carries no number ("The file <name> does not exist").
  kRequestFileMissing = 2027,
};
