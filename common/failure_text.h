// The text of a failure told by a numbered code, as the reader, the conversion and the layout engine
// show it.
#pragma once

#include <cstddef>
#include <string>

// `message`, then `detail` when there is one (after a blank unless the message ends with a blank or a
// line break), then "(Error Code:<code>)". The detail is cut so that the text still ends with the
// code; the whole is at most `maxLength` bytes.
std::string CodedFailureText(std::string message, const std::string& detail, int code, size_t maxLength);
