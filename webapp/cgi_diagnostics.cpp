#include "webapp/cgi_diagnostics.h"

#include <strings.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "platform/ascii_text.h"

std::string MaskParamValue(const std::string& text, const char* name, bool* masked) {
  const size_t length = std::strlen(name);
  for (size_t at = 1; at + length <= text.size(); ++at) {
    const char before = text[at - 1];
    if ((before != ' ' && before != '&' && before != '+' && before != '?') ||
        strncasecmp(text.c_str() + at, name, length) != 0) {
      continue;
    }
    const char stop = before == '?' ? '&' : before;
    const size_t start = at + length;
    size_t end = text.find(stop, start);
    if (end == std::string::npos) end = text.size();
    if (masked != nullptr) *masked = true;
    return text.substr(0, start) + "[HIDDEN]" + text.substr(end);
  }
  return text;
}

bool IsSecretParameterName(const std::string& name) {
  const std::string lower = platform::Lower(name);
  for (const char* part : {"password", "passwd", "pwd", "token", "secret", "auth", "session"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return lower == "key" || lower == "apikey" || lower == "server" || lower == "userid";
}

std::string MaskConnectInfo(const std::string& text, bool* masked) {
  bool any = false;
  std::string out = text;
  // The user-info of a URL ("scheme://user:password@host").
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    size_t end = out.find_first_of("/?# ", start);
    if (end == std::string::npos) end = out.size();
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      out.replace(start, at - start, "[HIDDEN]");
      any = true;
    }
  }
  // Every parameter with a secret's name, wherever a parameter may begin (as MaskParamValue reads it).
  for (size_t at = 1; at < out.size(); ++at) {
    const char before = out[at - 1];
    if (before != ' ' && before != '&' && before != '+' && before != '?') continue;
    const size_t equals = out.find_first_of("=&?# +", at);
    if (equals == std::string::npos || out[equals] != '=' || equals == at) continue;
    if (!IsSecretParameterName(out.substr(at, equals - at))) continue;
    const char stop = before == '?' ? '&' : before;
    size_t end = out.find(stop, equals + 1);
    if (end == std::string::npos) end = out.size();
    out.replace(equals + 1, end - equals - 1, "[HIDDEN]");
    any = true;
    at = equals + 1 + 8;
  }
  if (masked != nullptr) *masked = any;
  return out;
}

std::string FormatTraceTime(time_t now, int millis) {
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "[%02d:%02d:%02d:%03d]\t%d\t", local.tm_hour, local.tm_min, local.tm_sec, millis,
                local.tm_min * 60000 + local.tm_sec * 1000 + millis);
  return text;
}

std::string FormatTraceTime() {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  return FormatTraceTime(now.tv_sec, static_cast<int>(now.tv_usec / 1000));
}
