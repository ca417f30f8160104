// Texts of operating-system error codes, in the system's "Error (%d): " form.
#pragma once

#include <string>

namespace platform {

// The system's message for an errno value, without any prefix or line end.
std::string ErrnoMessage(int error);

// "Error (%d): " followed by the system's message for `error` and "\r\n" (the message as the system
// gives it carries its line end).
std::string SystemErrorText(int error);

}  // namespace platform
