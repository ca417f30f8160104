#include "webapp/page_text.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "build_config.h"
#include "common/text_escape.h"
#include "platform/random.h"
#include "webapp/failure_status.h"

namespace {

// The system's own markup in its texts, as written there.
constexpr const char* kFixedMarkup[] = {
    "<br>",
    "<font color=\"#FF0000\">",
    "</font>",
    "<a href=tabulon.exe?job=getwebpage&pagename=basedir>",
    "<a href=tabulon.exe?job=getwebpage&pagename=setfilepathprefix>",
    "<a href=tabulon.exe?job=getwebpage&pagename=setup>",
    "<a href=\"tabulon.exe?job=getwebpage&pagename=basedir\">",
    "</a>",
};

constexpr char kExceptionStart[] = "Sorry, Encounter runtime exception while processing your request!<br>";
// The exception page holds at most this much after its head.
constexpr size_t kExceptionPageLimit = 519;

// A byte that may stand right before a '/' inside a word that is no absolute path ("text/html",
// "HTTP/1.1", "12/05", "a.b/c", "</font>", the second '/' of "//").
bool JoinsPath(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(".-~%+/<", c) != nullptr;
}

// A byte that ends a path in a message.
bool EndsPath(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || std::strchr("\"'<>()[]{},;|`", c) != nullptr;
}

}  // namespace

std::string MessageHtml(const std::string& text) {
  static const auto escaped = [] {
    std::vector<std::pair<std::string, const char*>> pieces;
    for (const char* piece : kFixedMarkup) pieces.emplace_back(HtmlEscape(piece), piece);
    return pieces;
  }();
  const std::string html = HtmlEscape(text);
  std::string out;
  out.reserve(html.size());
  for (size_t at = 0; at < html.size();) {
    bool restored = false;
    if (html.compare(at, 4, "&lt;") == 0) {
      for (const auto& [spelled, piece] : escaped) {
        if (html.compare(at, spelled.size(), spelled) == 0) {
          out += piece;
          at += spelled.size();
          restored = true;
          break;
        }
      }
    }
    if (!restored) out += html[at++];
  }
  return out;
}

std::string HideFolders(const std::string& text, const std::vector<std::string>& folders) {
  std::string shown = text;
  for (std::string folder : folders) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() < 2 || folder[0] != '/') continue;
    folder += '/';
    for (size_t at = shown.find(folder); at != std::string::npos; at = shown.find(folder, at)) {
      shown.erase(at, folder.size());
    }
  }
  std::string out;
  out.reserve(shown.size());
  for (size_t at = 0; at < shown.size();) {
    const bool starts = shown[at] == '/' && (at == 0 || !JoinsPath(shown[at - 1])) && at + 1 < shown.size() &&
                        shown[at + 1] != '/' && !EndsPath(shown[at + 1]);
    if (!starts) {
      out += shown[at++];
      continue;
    }
    size_t end = at;
    while (end < shown.size() && !EndsPath(shown[end])) ++end;
    // Punctuation of the sentence after the path is not part of it.
    while (end > at + 1 && std::strchr(".:", shown[end - 1]) != nullptr) --end;
    const std::string path = shown.substr(at, end - at);
    // A path whose first folder this machine does not have names no folder of it (a path of a
    // report server's URL, a page of the web root as the request named it).
    struct stat info {};
    const std::string top = path.substr(0, path.find('/', 1));
    if (top.size() < 2 || ::lstat(top.c_str(), &info) != 0) {
      out += path;
    } else {
      const std::string name = path.substr(path.rfind('/') + 1);
      out += name.empty() ? "[folder]" : name;
    }
    at = end;
  }
  return out;
}

std::string NoScriptPolicyLine() { return std::string("Content-Security-Policy: ") + kNoScriptPolicy + "\n"; }

std::string NoncePolicyLine(const std::string& nonce) {
  const std::string scripts = nonce.empty() ? "'none'" : "'nonce-" + nonce + "'";
  return "Content-Security-Policy: script-src " + scripts + "; object-src 'none'; base-uri 'none'\n";
}

std::string NewScriptNonce() {
  unsigned char bytes[16] = {};
  if (!platform::RandomBytes(bytes, sizeof bytes)) return std::string();
  std::string nonce;
  for (const unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    nonce += digits;
  }
  return nonce;
}

std::string ExceptionMessage(const std::string& details) {
  const std::string end = std::string("<br>Please contact ") + build_config::kSupportEmail + " for more information";
  const size_t fixed = std::strlen(kExceptionStart) + end.size();
  const size_t room = kExceptionPageLimit > fixed ? kExceptionPageLimit - fixed : 0;
  return kExceptionStart + HideFolders(details.substr(0, room)) + end;
}

std::string ExceptionPageText(const std::string& details) {
  return FailureStatusLine(FailureStatus::kInternal) + NoScriptPolicyLine() + "Content-Type: text/html\n\n" +
         MessageHtml(ExceptionMessage(details));
}
