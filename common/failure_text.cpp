/*
 * Assembles one length-limited failure message, giving up detail text before the code.
 */
#include "common/failure_text.h"

#include <string>

std::string CodedFailureText(std::string message, const std::string& detail, int code, size_t maxLength) {
  const std::string suffix = "(Error Code:" + std::to_string(code) + ")";
  if (!detail.empty()) {
    if (!message.empty() && message.back() != ' ' && message.back() != '\n') message += ' ';
    if (message.size() + suffix.size() < maxLength) message += detail.substr(0, maxLength - message.size() - suffix.size());
  }
  message += suffix;
  // Reached when message and suffix alone exceed the limit; the code is then cut too.
  if (message.size() > maxLength) message.resize(maxLength);
  return message;
}
