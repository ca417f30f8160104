// The road of texts into pages: the one escaper of messages, the folders a stranger may not read, and
// the status that answers each kind of failure.
#include "webapp/page_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system_error.h"
#include "reader/report_error.h"
#include "webapp/failure_status.h"
#include "webapp/request_error.h"

namespace {

// Markup passes only when it matches a known tag exactly: <br> stays and <BR> is escaped. Text
// between two kept tags is still escaped, as /r/a<b>.htm shows. A kept link also keeps its bare
// ampersand, which becomes &amp; elsewhere. A closing </a> passes by itself, even after an opening
// tag that was escaped.
TEST(MessageHtmlTest, EverythingIsEscapedButTheSystemsOwnFixedMarkup) {
  struct Case {
    std::string text;
    std::string html;
  } cases[] = {
      {"The file <svg onload=alert(document.domain)>.htm does not exist",
       "The file &lt;svg onload=alert(document.domain)&gt;.htm does not exist"},
      {"a \"quoted\" & 'single' value", "a &quot;quoted&quot; &amp; &#39;single&#39; value"},
      // The reader's and the converter's own tags.
      {"bug.<br>Please send the file to x :<font color=\"#FF0000\">/r/a<b>.htm</font>",
       "bug.<br>Please send the file to x :<font color=\"#FF0000\">/r/a&lt;b&gt;.htm</font>"},
      // The request errors' links to the console's own pages.
      {"(ErrorCode 2024) please click <a href=tabulon.exe?job=getwebpage&pagename=setfilepathprefix>here</a> to learn",
       "(ErrorCode 2024) please click <a href=tabulon.exe?job=getwebpage&pagename=setfilepathprefix>here</a> to learn"},
      // Anything near them is not: other attributes, other links, other tags.
      {"<font color=\"#FF0000\" onmouseover=x>", "&lt;font color=&quot;#FF0000&quot; onmouseover=x&gt;"},
      {"<a href=javascript:alert(1)>here</a>", "&lt;a href=javascript:alert(1)&gt;here</a>"},
      {"<a href=tabulon.exe?job=getwebpage&pagename=setup onclick=x>", "&lt;a href=tabulon.exe?job=getwebpage&amp;pagename=setup onclick=x&gt;"},
      {"<BR><script>", "&lt;BR&gt;&lt;script&gt;"},
  };
  // The input is printed on a mismatch, which tells the cases of the table apart.
  for (const Case& c : cases) EXPECT_EQ(MessageHtml(c.text), c.html) << c.text;
}

// A path is cut down to its last part, so /etc/tabulon/r.htm is shown as r.htm and /tmp as tmp.
// When the path ends in a slash no name is left, and [folder] takes its place. The cases with /etc
// and /usr count on those folders being present on the test machine.
TEST(HideFoldersTest, NoFolderOfTheMachineIsNamed) {
  // A folder of this machine whose name holds a blank, and one that does not exist here.
  char made[] = "/tmp/tabulon work XXXXXX";
  // mkdtemp writes the final name over the six X characters, so the template must be a writable
  // array and is copied to a string only afterwards.
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string work = made;
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Failed to write file " + work + "/rep0a1b.htm. More info: No space left on device",
       "Failed to write file rep0a1b.htm. More info: No space left on device"},
      {"Cannot create a temporary file in /tmp: Permission denied",
       "Cannot create a temporary file in tmp: Permission denied"},
      {"Runtime exception[RBC][InitOp2]:Cannot open /etc/tabulon/r.htm (x)",
       "Runtime exception[RBC][InitOp2]:Cannot open r.htm (x)"},
      {"Before_RepB_Init_/usr/share/r.htm", "Before_RepB_Init_r.htm"},
      {"file:/usr/local/reports/a.htm", "file:a.htm"},
      {"Please send the file to x :<font color=\"#FF0000\">/usr/r.htm</font>",
       "Please send the file to x :<font color=\"#FF0000\">r.htm</font>"},
      {"in /usr/lib/", "in [folder]"},
      // URLs, paths of report servers, and words with a slash keep what they say.
      {"The address is not allowed: http://127.0.0.1:8080/usr/x.htm", "The address is not allowed: http://127.0.0.1:8080/usr/x.htm"},
      {"Fail to get valid output from report server (/no-such-top-folder/run?x=1).",
       "Fail to get valid output from report server (/no-such-top-folder/run?x=1)."},
      {"text/html and/or HTTP/1.1 on 12/05", "text/html and/or HTTP/1.1 on 12/05"},
  };
  // The work folder is handed over by name because its blanks would make the end of the path
  // unclear in running text. EXPECT does not stop the test, so the folder is removed below even
  // after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(HideFolders(c.text, {work}), c.shown) << c.text;
  ::rmdir(made);
}

// The status is found by three routes: from a request error's code, from the errno of a failed
// write, and from a report failure, which may carry a code or nothing but text.
TEST(FailureStatusTest, EachKindOfFailureHasItsStatus) {
  // The line carries its own LF, so it can be put straight in front of the other header lines.
  EXPECT_EQ(FailureStatusLine(FailureStatus::kNoRoom), "Status: 507 Insufficient Storage\n");
  EXPECT_EQ(FailureStatusLine(FailureStatus::kBadGateway), "Status: 502 Bad Gateway\n");
  EXPECT_EQ(StatusOfRequestError(RequestError::kPageNotInteger), FailureStatus::kRefused);
  EXPECT_EQ(StatusOfRequestError(RequestError::kNoBoundary), FailureStatus::kRefused);
  EXPECT_EQ(StatusOfRequestError(RequestError::kPathNotAllowed), FailureStatus::kForbidden);
  EXPECT_EQ(StatusOfRequestError(RequestError::kFileMissing), FailureStatus::kNotFound);
  EXPECT_EQ(StatusOfRequestError(RequestError::kUploadTooLarge), FailureStatus::kTooLarge);
  EXPECT_EQ(StatusOfRequestError(RequestError::kNoWorkDirectory), FailureStatus::kInternal);
  // A full disk has a status of its own; another write error such as EACCES counts as internal.
  EXPECT_EQ(StatusOfWriteFailure(ENOSPC), FailureStatus::kNoRoom);
  EXPECT_EQ(StatusOfWriteFailure(EACCES), FailureStatus::kInternal);

  // Failures made from a code and from text stand in one table, as StatusOfReportFailure takes
  // both. For text the wording decides: a message with the system's text for ENOENT gives not
  // found, for ENOSPC no room, and for ENOMEM internal. Those texts come from ErrnoMessage, so the
  // cases follow the wording of the platform they run on.
  struct Case {
    ReportFailure failure;
    FailureStatus status;
  } cases[] = {
      {ReportFailure(ReportError::kNotHtml), FailureStatus::kRefused},
      {ReportFailure(ReportError::kLonePageMark), FailureStatus::kRefused},
      {ReportFailure(ReportError::kNotInitialised), FailureStatus::kInternal},
      {ReportFailure(ReportError::kCancelled), FailureStatus::kInternal},
      {ReportFailure(ReportError::kReadPastEnd), FailureStatus::kInternal},
      {ReportFailure::OfText("Fail to recognize the style ID : x"), FailureStatus::kRefused},
      {ReportFailure::OfText("The disk is full: there is no room to write /w/r.xml (No space left on device)."),
       FailureStatus::kNoRoom},
      {ReportFailure::OfText("Error [M:RBC] :Error (12): " + platform::ErrnoMessage(ENOMEM)), FailureStatus::kInternal},
      {ReportFailure::OfText("Runtime exception[RBC][InitOp2]:Cannot open /r.htm: " + platform::ErrnoMessage(ENOENT)),
       FailureStatus::kNotFound},
      {ReportFailure::OfText("Error [M:MEC]: Error (28): " + platform::ErrnoMessage(ENOSPC)), FailureStatus::kNoRoom},
      {ReportFailure::OfText("Tabulon failed to convert your report because of a bug (#2) of conversion engine.<br>"
                             "Please send the file"),
       FailureStatus::kInternal},
  };
  // The failure's text is printed on a mismatch, so a case built from a code can be recognised
  // too.
  for (const Case& c : cases) EXPECT_EQ(StatusOfReportFailure(c.failure), c.status) << c.failure.text();
}

}  // namespace
