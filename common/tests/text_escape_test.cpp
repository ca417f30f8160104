/*
 * Checks the escapers for HTML text, attribute values and script strings: bytes that carry meaning
 * in the target context must be gone from the result, and ordinary text must come through
 * unchanged.
 */
#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextEscapeTest, HtmlEscapeTurnsMarkupIntoText) {
  EXPECT_EQ(HtmlEscape("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&#39;d&#39;");
  EXPECT_EQ(HtmlEscape("plain text 123"), "plain text 123");
  EXPECT_EQ(HtmlEscape(std::string("\xE9t\xE9")), std::string("\xE9t\xE9"));  // 8-bit text passes
}

TEST(TextEscapeTest, AttributeValueCannotEndItsQuotesOrStartAnotherAttribute) {
  const std::string escaped = HtmlAttrEscape("x\" onmouseover='alert(1)' y=`z`\r\n");
  for (const char c : std::string("\"' =`<>\r\n")) {
    EXPECT_EQ(escaped.find(c), std::string::npos) << "byte " << static_cast<int>(c) << " in " << escaped;
  }
  EXPECT_EQ(HtmlAttrEscape("/srv/reports/a-b_c.htm"), "/srv/reports/a-b_c.htm");
  // Attribute values get hexadecimal references, where HtmlEscape writes the named "&amp;".
  EXPECT_EQ(HtmlAttrEscape("a&b"), "a&#x26;b");
}

TEST(TextEscapeTest, ScriptStringCannotEndTheStringOrTheScript) {
  const std::string escaped = JsStringEscape("x\"</script><script>alert(1)//\\'\r\n");
  for (const char c : std::string("\"'<>\r\n")) EXPECT_EQ(escaped.find(c), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find("\\\\"), std::string::npos);  // a backslash of the text is \x5C, never a bare one
  EXPECT_EQ(JsStringEscape("C:\\work"), "C:\\x5Cwork");
  // These are the UTF-8 bytes of U+2028 and U+2029, line ends in older JavaScript strings. The
  // literal is split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(JsStringEscape("a\xE2\x80\xA8" "b\xE2\x80\xA9"), "a\\u2028b\\u2029");
  EXPECT_EQ(JsStringEscape("Tabulon 2.0"), "Tabulon 2.0");
}

}  // namespace
