// Escaping of outside values where they enter a page, an attribute or a script string. Every value
// that did not come from the system's own fixed texts (request parameters, paths, URLs, host names,
// cookie names, texts of other programs) goes through one of these where it is written; fixed texts
// keep their own markup. Form encoding for URLs is UrlEncode (common/system_utils.h).
//
// All work on bytes: bytes >= 0x80 pass unchanged (the pages are 8-bit), except in JsStringEscape,
// which also escapes the UTF-8 forms of U+2028 and U+2029, the line terminators of script text.
#pragma once

#include <string>

// Text between tags: & < > " ' become entities.
std::string HtmlEscape(const std::string& text);
// A value inside a quoted attribute (either quote): every ASCII byte but letters, digits and
// , - . _ / : becomes a numeric entity, so that no quote, blank, '=', '<', '`' or control byte
// can end the value or start another attribute.
std::string HtmlAttrEscape(const std::string& text);
// The inside of a script string in either quote: \ " ' < > & and every control byte become \xNN,
// U+2028 and U+2029 become \u2028 and \u2029. The result can neither end the string nor close the
// script element.
std::string JsStringEscape(const std::string& text);
