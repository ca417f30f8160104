#include "server/cgi_env_list.h"

#include <gtest/gtest.h>

namespace {

TEST(CgiEnvListTest, CaseInsensitiveStableOrderAndExactBlock) {
  CCgiEnvList env;
  env.AddVar("b", "1");
  env.AddVar("A", "2");
  env.AddVar("a", "3");
  env.AddVar("C", "4");
  EXPECT_EQ(env.byte_count(), 2u + 4 * 4);
  EXPECT_EQ(env.MakeEnvBlock(), std::string("A=2\0a=3\0b=1\0C=4\0\0\0", 18));
  EXPECT_EQ(CCgiEnvList().MakeEnvBlock(), std::string("\0\0", 2));
  EXPECT_EQ(HeaderToCgiVar("user-agent"), "HTTP_USER_AGENT");
  EXPECT_EQ(HeaderToCgiVar("x-forwarded-for"), "HTTP_X_FORWARDED_FOR");
}

TEST(TaskMarkerTest, Table) {
  const std::string key(32, 'a');
  struct Case {
    std::string query;
    bool usable;
    uint16_t id;
    std::string passed_on;
    std::string key;
  };
  const Case cases[] = {
      {"f=x&qzxtskid=42END", true, 42, "f=x", ""},
      {"f=x&qzxtskid=-1END", false, 0, "f=x", ""},
      {"f=x&qzxtskid=70000END", true, 4464, "f=x", ""},
      {"qzxtskid=5END", false, 0, "qzxtskid=5END", ""},
      {"f=x&qzxtskid=5", false, 0, "f=x&qzxtskid=5", ""},
      {"f=x&qzxtskid=99999999999999999999END&g=1", false, 0, "f=x&g=1", ""},
      {"f=x&qzxtskid=abcEND", false, 0, "f=x", ""},
      {"f=x&qzxtskid=7." + key + "END&g=1", true, 7, "f=x&g=1", key},
      {"f=x&qzxtskid=7.nothexEND", true, 7, "f=x", ""},
  };
  for (const Case& c : cases) {
    std::string query = c.query;
    uint16_t id = 0;
    std::string found_key;
    EXPECT_EQ(TakeTaskMarker(&query, &id, &found_key), c.usable) << c.query;
    if (c.usable) {
      EXPECT_EQ(id, c.id) << c.query;
    }
    EXPECT_EQ(query, c.passed_on) << c.query;
    EXPECT_EQ(found_key, c.key) << c.query;
  }
}

TEST(TaskStatusTest, TimeTextsQueriesAndKeys) {
  EXPECT_EQ(FormatTaskSeconds(-1), "NOT FOUND");
  EXPECT_EQ(FormatTaskSeconds(0), "0 seconds");
  EXPECT_EQ(FormatTaskSeconds(119), "119 seconds");
  EXPECT_EQ(FormatTaskSeconds(120), "2 minutes");
  EXPECT_EQ(FormatTaskSeconds(130), "2 minutes");
  EXPECT_EQ(TaskStatusXml(130, 40),
            "<response>\r\n<seconds>2 minutes</seconds>\r\n<percends>40</percends>\r\n</response>\r\n");
  // The state element carries its text as XML that any parser reads: markup escaped, control bytes
  // dropped, bytes outside UTF-8 (a report's 8-bit text) as '?'.
  struct Case {
    std::string text;
    std::string element;
  } cases[] = {
      {"", "<state value=\"finished\"></state>"},
      {"(ErrorCode 2024) a<b & \"c\"", "<state value=\"finished\">(ErrorCode 2024) a&lt;b &amp; &quot;c&quot;</state>"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "<state value=\"finished\">caf\xC3\xA9 \xE2\x82\xAC</state>"},
      {"caf\xE9\x01 \xC3 \xED\xA0\x80 \xC0\xAF", "<state value=\"finished\">caf? ? ??? ??</state>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskStatusXml(3, 100, "finished", c.text),
              "<response>\r\n<seconds>3 seconds</seconds>\r\n<percends>100</percends>\r\n" + c.element +
                  "\r\n</response>\r\n")
        << c.text;
  }

  uint16_t id = 0;
  std::string key;
  EXPECT_TRUE(ParseTaskQuery("7&k=abc", &id, &key));
  EXPECT_EQ(id, 7);
  EXPECT_EQ(key, "abc");
  EXPECT_TRUE(ParseTaskQuery("70000", &id, &key));
  EXPECT_EQ(id, 4464);
  EXPECT_EQ(key, "");
  EXPECT_FALSE(ParseTaskQuery("99999999999999999999", &id, &key));
  EXPECT_FALSE(ParseTaskQuery("x", &id, &key));

  const std::string a = NewTaskKey(), b = NewTaskKey();
  EXPECT_TRUE(IsTaskKey(a));
  EXPECT_NE(a, b);
  EXPECT_FALSE(IsTaskKey(std::string(32, 'A')));
}

}  // namespace
