// The HTML templates of the web console, carried inside the program: the bytes of each file under
// webapp/templates/ as it stands, found by the number its file name begins with.
#pragma once

#include <string_view>

// The bytes of template `id`; empty when the program carries no such template.
std::string_view FindHtmlResource(int id);
