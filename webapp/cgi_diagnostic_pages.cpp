// The diagnostic requests of the console: the parameter dump, the accounts the server runs as, and the
// download of the console converter that the server carries.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/system_utils.h"
#include "common/text_escape.h"
#include "webapp/cgi_engine.h"
#include "webapp/html_resources.h"
#include "webapp/page_text.h"

namespace {

constexpr int kConsoleConverterResource = 24898;

// The DNS domain of this machine: the NIS domain when one is set, else what follows the first '.' of
// the host's name. Empty when neither names one.
std::string DnsDomain() {
  char domain[256] = {};
  if (::getdomainname(domain, sizeof domain - 1) == 0 && domain[0] != '\0' && std::strcmp(domain, "(none)") != 0) {
    return domain;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::string();
  const char* dot = std::strchr(host, '.');
  return dot != nullptr && dot[1] != '\0' ? dot + 1 : std::string();
}

}  // namespace

void CgiEngine::JobShowParams() {
  const char* query = Env("QUERY_STRING");
  if (query == nullptr || query[0] == '\0') {
    output_.Write("Location:tabulon.exe?job=getwebpage&pagename=index\r\n\r\n");
    return;
  }
  // The requester's own input, echoed as text: a browser must not take it for a page.
  output_.Write("Content-Type: text/plain\n").Write("X-Content-Type-Options: nosniff\n\n");
  output_.Write("QUERY_STRING").Write("\r\n").Write(query).Write("\r\n");
  output_.Write("\r\n").Write("\r\n").Write("** ** ** ** ** ** ** ** ** **").Write("\r\n");
  output_.Write("All parameters (For advanced user)\n-----------------\n");
  options_->DumpParams(output_);
  output_.Write("\r\n").Write("\r\n").Write("** ** ** ** ** ** ** ** ** **").Write("\r\n");
  output_.Write("-----------------").Write("\r\n");
  output_.Write("[filepath] (Specify the location of the report to be processed)").Write("\r\n");
  options_->AppendForeignParams();
  output_.Write(options_->filepath != nullptr ? options_->filepath : "<NULL>").Write("\r\n");
}

void CgiEngine::PageUserInfo() { ShowUserInfoPage(); }

void CgiEngine::ShowUserInfoPage() {
  output_.WriteString(NoScriptPolicyLine())
      .Write("Content-Type: text/html\n\n")
      .Write("<html>\r\n")
      .Write("<head></head><body bgcolor=\"#C0C0C0\">\r\n")
      .Write("<pre>\r\n");
  if (!logged_on_) {
    output_.Write("Please log on as the administrator to see the accounts of the server.\r\n")
        .Write("</pre>\r\n")
        .Write("</body></html>\r\n");
    return;
  }
  const std::string user = GetCurrentUserName();
  char host[256] = {};
  const bool haveHost = ::gethostname(host, sizeof host - 1) == 0;
  const std::string domain = DnsDomain();
  const auto failed = [&](const char* format, int code) {
    output_.Write("Failed   GetUserNameExW ").Write(format).Write("\n").WriteInt(code).Write("\r\n");
  };
  if (!user.empty() && haveHost) {
    output_.Write("NameSamCompatible :").WriteString(HtmlEscape(std::string(host) + "\\" + user)).Write("\r\n");
  } else {
    failed("NameSamCompatible", ENOENT);
  }
  if (!user.empty() && !domain.empty()) {
    output_.Write("NameUserPrincipal:").WriteString(HtmlEscape(user + "@" + domain)).Write("\r\n");
  } else {
    output_.Write("Failed   GetUserNameExW NameUserPrincipal\n").WriteInt(ENOENT).Write(" size=0\r\n");
  }
  // This system keeps no directory-service forms of an account name.
  failed("NameFullyQualifiedDN", ENOTSUP);
  failed("NameCanonical", ENOTSUP);
  if (!domain.empty()) {
    output_.Write("NameDnsDomain   :").WriteString(HtmlEscape(domain)).Write("\r\n");
  } else {
    failed("NameDnsDomain", ENOENT);
  }
  output_.Write("</pre>\r\n").Write("</body></html>\r\n");
}

void CgiEngine::JobGetClientSite() {
  const std::string_view program = FindProgramResource(kConsoleConverterResource);
  if (program.empty()) {
    ShowErrorPage(FailureStatus::kNotFound,
                  "The console converter could not be read: this program does not carry it (not found).");
    return;
  }
  output_.Write("Content-Type: application/octet-stream\n")
      .Write("Content-disposition:attachment;filename=tabulon\n")
      .Write("\n")
      .Write(program.data(), program.size());
}
