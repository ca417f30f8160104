// Reading an http or https URL the way the download library will read it, so that a check made on a
// URL and the fetch that follows agree on its host, port and path.
#pragma once

#include <string>

namespace platform {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address without its brackets
  int port = 0;        // the default port of the scheme when the URL names none
  std::string path;    // from the first '/', without query or fragment, dot segments removed, still encoded
};

// False for anything but a well-formed http or https URL with a host (blanks are accepted).
bool ParseWebUrl(const std::string& url, WebUrl* out);

}  // namespace platform
