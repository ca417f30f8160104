// The road of every text into a page. A page writer writes markup it spells itself; any other text
// (a message, a file name, a URL, a parameter, a text of the reader, the layout engine, the network or
// the system) goes through MessageHtml between tags, or through HtmlAttrEscape or JsStringEscape
// (common/text_escape.h) inside an attribute or a script string, at the place where it is written.
// Callers hand texts over as they are, never escaped already.
//
// Pages that show such texts and need no script of their own also send NoScriptPolicyLine(), so that
// even a text that got through as markup could run nothing; a page with its own inline script (the
// task page) allows only the script that carries its nonce.
#pragma once

#include <string>
#include <vector>

// `text` as HTML between tags: every byte escaped (HtmlEscape), then exactly the system's own fixed
// markup put back: the tags of the reader's, the converter's and the server's texts (<br>,
// <font color="#FF0000">, </font>) and the openings of the request errors' links to the console's
// own pages (with </a>). None of them can run script or lead away from the console; an outside text
// that spells one of them shows it as that markup, nothing more.
std::string MessageHtml(const std::string& text);

// `text` as a client that is not a logged-on administrator may read it: no folder of the machine is
// named. Each of `folders` (absolute paths, such as the work directory, which may hold blanks) is
// dropped where it leads to a name; then every other absolute path (a '/' that begins a word, not
// one of "//" or "</") whose first folder exists on this machine is cut to its last name, and one
// ending in '/' becomes "[folder]". URLs, and paths that lead nowhere on this machine (a report
// server's path), keep their paths.
std::string HideFolders(const std::string& text, const std::vector<std::string>& folders = {});

// The Content-Security-Policy of a page that shows outside texts and runs no script.
inline constexpr char kNoScriptPolicy[] = "script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'self'";
// Its line of the CGI head: "Content-Security-Policy: " + kNoScriptPolicy + "\n".
std::string NoScriptPolicyLine();

// The head line of a page whose only scripts are its own, each carrying `nonce`; inline event
// attributes and any other script are refused. An empty nonce refuses every script.
std::string NoncePolicyLine(const std::string& nonce);

// A fresh nonce for a page's scripts: 128 bits of the system's random source, as 32 hexadecimal
// digits; empty when the source fails (the page then runs no script).
std::string NewScriptNonce();

// The message of an engine that ended by an exception (TabulonSvr's worker and tabulon-cgi): "Sorry,
// Encounter runtime exception while processing your request!<br>" + `details` + "<br>Please contact
// <support> for more information", `details` cut so that the message takes at most 519 characters.
// `details` holds the system's fixed tags and outside texts (the trace, an exception's message); the
// answer may reach anybody, so the machine's folders are hidden (HideFolders).
std::string ExceptionMessage(const std::string& details);

// The whole CGI answer that shows ExceptionMessage(details): status 500, NoScriptPolicyLine(), and the
// message through MessageHtml.
std::string ExceptionPageText(const std::string& details);
