// Texts the engine writes about a request for its administrator: report URLs with their connection
// values masked, and the time stamp of a log line.
#pragma once

#include <ctime>
#include <string>

// `text` with the value of the first parameter `name` (which ends with '=', ASCII case ignored) that
// stands after a blank, '&', '+' or '?' replaced by "[HIDDEN]". The value runs to the next character
// equal to the one before the name ('&' after '?'), or to the end. *masked is set when a value was
// replaced (left alone otherwise).
std::string MaskParamValue(const std::string& text, const char* name, bool* masked);
// Whether a parameter's value is a secret that no log, trace or page may show: its name (ASCII case
// ignored) contains password, passwd, pwd, token, secret, auth or session, or is key, apikey, or the
// report server's connection, server or userid.
bool IsSecretParameterName(const std::string& name);
// `text` (a report URL, or a text that quotes one) with the user-info of a URL ("user:password@")
// and the value of every parameter with a secret's name replaced by "[HIDDEN]"; a parameter is found
// and its value ends as MaskParamValue finds and ends them. *masked (may be null) tells whether
// anything was replaced.
std::string MaskConnectInfo(const std::string& text, bool* masked);
// "[hh:mm:ss:mmm]\t<milliseconds since the start of the hour>\t" for the local time `now` + `millis`.
std::string FormatTraceTime(time_t now, int millis);
std::string FormatTraceTime();
