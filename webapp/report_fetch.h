// Forwarding a report server's parameter form: the pieces of CgiEngine::PostReportForm that need no
// request.
#pragma once

#include <string>

// `data` (name=value pairs joined by '&') without its first field named exactly `name`: the field and
// the '&' after it are removed, or, when it is the last field, the '&' before it. A name is matched
// only at the start of the data or after '&', so "p_job=" is not the field "job". Unchanged when
// there is no such field.
std::string RemoveFormField(const std::string& data, const char* name);

// Posts `data` with `contentType` to `url` ("http://" is put in front of a URL without scheme; https
// is posted as such) and stores the answer in a new file of the work directory named after its
// Content-Type. True with the file's path in `buffer` (cut to `size`); false with an error text there:
//   "Invalid Redirect URL :<url>"  (no '/' after the host)
//   "Fail to connect to report server. Please make sure target server (<host>:<port>) is running. Error message:..."
//   "Fail to get valid output from report server (<path>). Error Message: HTTP Status Code: <code>"
//   "Runtime exception:..."  (the file)
//   the text of the thread's URL or connection check that refused the URL, a redirect or an address
// The browser's cookies (`cookie`, the Cookie header) go along only when the URL's host is
// `cookieHost` (the host the request came to), never the system's own two, and after a redirect
// only within the URL's folder; see ForwardCookies. Redirects are followed (at most 5; a POST turns
// into a GET except on 307 and 308). Connecting must succeed within 10 s, and the answer may pause at
// most 40 minutes; a transfer stops when the thread's cancel word is set (platform::ScopedHttpCancel).
// A file left half written by a failure is removed.
bool FetchFromReportServer(char* buffer, unsigned size, const char* url, const std::string& data,
                           const char* contentType, const char* cookie, const char* cookieHost);
