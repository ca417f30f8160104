/*
 * Offers the text of Message() as a bounded buffer copy and as the what() pointer.
 */
#include "platform/framework_exception.h"

#include <cstring>

namespace platform {

bool FrameworkException::GetErrorMessage(char* buffer, unsigned size) const {
  if (buffer == nullptr || size == 0) return false;
  const std::string text = Message();
  if (text.size() < size) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
  }
  buffer[0] = '\0';
  return false;
}

const char* FrameworkException::what() const noexcept {
  try {
    // Kept in the object so the pointer outlives the call.
    what_ = Message();
  } catch (...) {
    return "exception";
  }
  return what_.c_str();
}

}  // namespace platform
