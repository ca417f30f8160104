#include "platform/system_error.h"

#include <cstring>

namespace platform {

std::string ErrnoMessage(int error) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

std::string SystemErrorText(int error) {
  return "Error (" + std::to_string(error) + "): " + ErrnoMessage(error) + "\r\n";
}

}  // namespace platform
