// The base of the exceptions that the platform layer throws (file failures, allocation failures,
// translated hardware faults). Callers that turn them into error texts ask GetErrorMessage, as the
// reader does for its "Runtime exception" texts.
#pragma once

#include <exception>
#include <string>

namespace platform {

class FrameworkException : public std::exception {
 public:
  // Copies the message into `buffer` when it is shorter than `size` and returns true; otherwise
  // leaves an empty string (when size > 0) and returns false.
  virtual bool GetErrorMessage(char* buffer, unsigned size) const;
  // The whole message.
  virtual std::string Message() const = 0;
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

// Memory for a block could not be had.
class MemoryException : public FrameworkException {
 public:
  std::string Message() const override { return "Out of memory."; }
};

}  // namespace platform
