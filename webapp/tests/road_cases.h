// What both roads of the request engine, TabulonSvr and tabulon-cgi, must answer alike: each kind of
// failure with its status, and markup carried by every input a page may show (parameters of every job
// and page, file names, URLs, texts of a report, of a report server and of a mail server) reaching no
// page as markup. Each road's test sends these requests its own way.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "common/system_utils.h"
#include "common/tests/local_http_server.h"
#include "console/tests/program_runner.h"
#include "mail/tests/fake_smtp_peer.h"

namespace webapp_test {

// The markup of the attack: in a page it would run script as the console's own.
inline const std::string kMarkup = "<svg onload=alert(document.domain)>";

// A request as a road sends it.
struct RoadRequest {
  std::string what;
  std::string method;       // "GET" (the text is the query) or "POST" (the text is the body)
  std::string text;
  std::string contentType;  // POST: empty for a form
};

// The places a road's fixture gives the cases: an admitted folder, a folder no prefix admits, and a
// report server (ReportServer below) that an http prefix admits.
struct RoadPlaces {
  std::string reports;
  std::string outside;
  std::string reportServer;  // "http://127.0.0.1:<port>"
};

// The report server of the cases: a failure (500) for /broken.htm, the text of a failed logon (not a
// page) for /auth.htm, 404 for anything else.
inline LocalHttpServer::Handler ReportServer() {
  return [](const std::string& request) {
    if (request.find(" /broken.htm") != std::string::npos) return HttpResponse("500 Internal Server Error", "text/html", "x");
    if (request.find(" /auth.htm") != std::string::npos) {
      return HttpResponse("200 OK", "text/plain", "Authentication failed for this user\n");
    }
    return HttpResponse("404 Not Found", "text/html", "gone");
  };
}

// A mail server whose refusal carries markup (its words reach the page of a failed send).
inline std::vector<FakeSmtpPeer::Step> MarkupSmtpScript() {
  return {{"", {"220 ready\r\n"}}, {"EHLO ", {"250-mail\r\n250 STARTTLS\r\n"}}, {"STARTTLS", {"454 " + kMarkup + "\r\n"}}};
}

// The prefixes the cases need (the value of `filepathprefix`).
inline std::string RoadPrefixes(const RoadPlaces& places) {
  return "file:" + places.reports + "\r\n" + places.reportServer + "/\r\n";
}

// The files of the cases, in the admitted folder: a report, a file that is no report, a file that is no
// report named with markup, and a report whose style names an id with markup.
inline void MakeRoadFiles(const RoadPlaces& places) {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  std::filesystem::copy_file(std::string(source != nullptr ? source : "../..") + "/examples/sales_by_region.htm",
                             places.reports + "/sales.htm", std::filesystem::copy_options::overwrite_existing);
  console_test::WriteFile(places.reports + "/notes.htm", "just some notes, no page at all\n");
  console_test::WriteFile(places.reports + "/" + kMarkup + ".htm", "notes named with markup\n");
  console_test::WriteFile(places.reports + "/style.htm",
                          "<html><head><style>#tx {font: 9pt \"Arial\"; color:#000000}</style></head><body>\n"
                          "<div class=page style=\"position:absolute; top:0pt; left:0pt\">\n"
                          "<!--9876543210_PageMark_Head-->\n"
                          "<div id=tx style=\"position:absolute; top:36pt; left:36pt\">Ormand</div>\n"
                          "<div id=\"x<svg/onload=alert(document.domain)\" style=\"position:absolute; top:50pt; "
                          "left:36pt\">b</div>\n"
                          "<!--9876543210_PageMark_Foot-->\n</div>\n</body></html>\n");
}

struct FailureCase {
  RoadRequest request;
  int status;
  std::string text;  // a part of the error page's message, as the page writes it
};

// Each kind of failure of a conversion, and the status that answers it (but no room, which needs a
// full disk: see the roads' tests).
inline std::vector<FailureCase> FailureCases(const RoadPlaces& places) {
  const std::string file = "filepath=file:" + places.reports;
  return {
      {{"a page number that is no number", "GET", file + "/sales.htm&pagefrom=3x&fileformat=xml", ""}, 400,
       "(ErrorCode 2007)"},
      {{"an upload without a boundary", "POST", "--x\r\n\r\n", "multipart/form-data"}, 400, "(ErrorCode 2013)"},
      {{"a report it cannot read", "GET", file + "/notes.htm&fileformat=xml", ""}, 400,
       "The file is not a html/web page!"},
      {{"a file that does not exist", "GET", file + "/missing.htm&fileformat=xml", ""}, 404,
       "The file missing.htm does not exist"},
      {{"a place the prefixes do not admit", "GET", "filepath=file:" + places.outside + "/secret.htm", ""}, 403,
       "(ErrorCode 2024)"},
      {{"a report server that failed", "GET", "filepath=" + places.reportServer + "/broken.htm&fileformat=xml", ""}, 502,
       "500"},
      {{"a report server's form that failed", "POST",
        "originaction=" + UrlEncode(places.reportServer + "/broken.htm") + "&job=getexcel&fileformat=xml", ""},
       502, "Fail to get valid output from report server"},
  };
}

// The names of the parameters the engine reads, every one of which a request may fill with markup.
inline const std::vector<std::string> kParameterNames = {
    "filepath", "pagefrom", "pageto",   "maxrow",    "fileformat", "disposition", "mailto",   "mailsubj",
    "subject",  "mailbody", "nextpage", "basedir",   "filename",   "hidepath",    "prefix1",  "prefix2",
    "emailaddr", "smtpsvr", "username", "password",  "password2",  "oldpwd",      "port",     "saveasfile",
    "httppath", "charset",  "dir",      "showparaform", "authen",  "mailtodomains", "engine", "delheadrows"};

// Every job and console page with markup in every parameter (as a query and as a posted form), the
// unknown job and page, file names, URLs and texts of a report and of a report server carrying
// markup. `extra` is appended to each job's fields (a form token of a logon).
inline std::vector<RoadRequest> MarkupRequests(const RoadPlaces& places, const std::string& extra = "") {
  const std::string markup = UrlEncode(kMarkup);
  std::string fields;
  for (const std::string& name : kParameterNames) fields += "&" + name + "=" + markup;
  fields += extra;
  std::vector<RoadRequest> requests;
  for (const char* job : {"gethtml", "setcookie", "preview", "setbasedir", "getexcel", "getgraph", "setdfltvalue",
                          "deactivatedfltvalue", "setfilepathprefix", "activatedfltvalue", "delcltsetting", "setupemail",
                          "testemail", "logon", "changepwd", "changeport", "sendemail", "analysebookmark", "chglink"}) {
    requests.push_back({std::string("job ") + job, "GET", std::string("job=") + job + fields, ""});
    requests.push_back({std::string("job ") + job + ", posted", "POST", std::string("job=") + job + fields, ""});
  }
  for (const char* page : {"index", "emailsetup", "testemail", "setup", "setcookie", "basedir", "previewheader1",
                           "getuserinfo", "previewheader2", "about", "upload", "setdfltvalue", "changepwd",
                           "setfilepathprefix", "changeport", "iplist"}) {
    requests.push_back({std::string("page ") + page, "GET", std::string("job=getwebpage&pagename=") + page + fields, ""});
  }
  const std::string file = "filepath=file:" + places.reports + "/";
  requests.insert(requests.end(), {
      {"an unknown job", "GET", "job=" + markup, ""},
      {"an unknown page", "GET", "job=getwebpage&pagename=" + markup, ""},
      {"a missing file's name", "GET", file + markup + "-missing.htm&fileformat=xml", ""},
      {"the name of a file that is no report", "GET", file + markup + ".htm&fileformat=xml", ""},
      {"the name of a file that is no report, as a page", "GET", "job=gethtml&" + file + markup + ".htm", ""},
      {"a text of the report", "GET", file + "style.htm&fileformat=xml", ""},
      {"a URL of a report server", "GET", "filepath=" + places.reportServer + "/none/" + markup + ".htm", ""},
      {"a report server's logon text with the URL", "GET",
       "filepath=" + UrlEncode(places.reportServer + "/auth.htm?x=" + kMarkup) + "&fileformat=xml", ""},
      {"a report server's form", "POST", "originaction=" + UrlEncode(places.reportServer + "/none/" + kMarkup) + fields,
       ""},
      {"an address the prefixes do not admit", "GET", "filepath=" + UrlEncode("http://192.0.2.1/" + kMarkup), ""},
      // Last: it ends a logon.
      {"job logoff", "GET", "job=logoff" + fields, ""},
  });
  return requests;
}

// Whether an answer lets kMarkup (or any "<svg" tag) act as markup: a page a browser reads as HTML that
// holds it unescaped. Report content served in its sandbox (an opaque origin, never the console's)
// and text that may not be sniffed are no page of the console.
inline bool ShowsMarkup(const std::string& head, const std::string& body) {
  std::string lowerHead = head;
  std::string lowerBody = body;
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lowerBody) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowerHead.find("content-security-policy: sandbox") != std::string::npos) return false;
  if (lowerHead.find("x-content-type-options: nosniff") != std::string::npos &&
      lowerHead.find("text/html") == std::string::npos) {
    return false;
  }
  return lowerBody.find("<svg") != std::string::npos;
}

}  // namespace webapp_test
