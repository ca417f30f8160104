#include "platform/text_measurer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool LiberationInstalled() {
  return std::system("fc-list 2>/dev/null | grep -q 'Liberation Sans'") == 0;
}

// Pixels of the em of a font of `points` at 96 dots per inch, rounded as the screen does.
int Em(int points) { return (points * 96 + 36) / 72; }

TEST(TextMeasurer, LiberationSansMatchesTheScreenMetricsOfArial) {
  if (!LiberationInstalled()) GTEST_SKIP() << "the Liberation fonts are not installed";
  auto measurer = platform::NewFontMeasurer();
  // Arial at 10 points on a 96 dpi screen (an em of 13 pixels): "0" is 7 pixels wide in both weights,
  // and the cell 15 or 16 pixels high, depending on how the screen rounds the ascent.
  struct Case {
    const char* family;
    bool bold;
    int width;
    int height;
  } cases[] = {{"Arial", false, 7, 15}, {"\"Arial\"", true, 7, 15}, {"Arial, Helvetica, sans-serif", false, 7, 15}};
  for (const Case& c : cases) {
    const platform::FontId font = measurer->CreateFont(c.family, Em(10), c.bold);
    ASSERT_NE(font, platform::kNoFont) << c.family;
    int width = 0, height = 0;
    ASSERT_TRUE(measurer->Measure(font, u"0", 1, &width, &height));
    EXPECT_NEAR(width, c.width, 1) << c.family;
    EXPECT_NEAR(height, c.height, 1) << c.family;
  }
  // Widths add up without kerning, so a text is its characters' advances.
  const platform::FontId font = measurer->CreateFont("Arial", Em(10), false);
  int one = 0, ten = 0, height = 0;
  ASSERT_TRUE(measurer->Measure(font, u"0", 1, &one, &height));
  ASSERT_TRUE(measurer->Measure(font, u"0000000000", 10, &ten, &height));
  EXPECT_EQ(ten, 10 * one);
  // The same family and size is one font; the monospaced face measures every character alike.
  EXPECT_EQ(measurer->CreateFont("arial", Em(10), false), font);
  const platform::FontId mono = measurer->CreateFont("Courier New", Em(10), false);
  int w1 = 0, w2 = 0;
  ASSERT_TRUE(measurer->Measure(mono, u"iiii", 4, &w1, &height));
  ASSERT_TRUE(measurer->Measure(mono, u"MMMM", 4, &w2, &height));
  EXPECT_EQ(w1, w2);
  // A family the machine lacks is substituted, never refused; an unknown handle is.
  EXPECT_NE(measurer->CreateFont("No Such Family 1234", Em(10), false), platform::kNoFont);
  EXPECT_FALSE(measurer->Measure(99, u"0", 1, &w1, &height));
}

TEST(TextMeasurer, MeasurersRunOnSeveralThreadsAtOnce) {
  std::vector<int> widths(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &widths] {
      auto measurer = platform::NewFontMeasurer();
      const platform::FontId font = measurer->CreateFont("Times New Roman", 16, t % 2);
      int width = 0, height = 0;
      for (int i = 0; i < 200; ++i) measurer->Measure(font, u"Quarterly total \u00e9\u4e2d", 17, &width, &height);
      widths[t] = width;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(widths[0], widths[2]);
  EXPECT_EQ(widths[1], widths[3]);
}

TEST(TextMeasurer, FixedMetricsScaleWithTheEm) {
  auto measurer = platform::NewFixedMeasurer(50, 115);
  const platform::FontId font = measurer->CreateFont("anything", 16, false);
  int width = 0, height = 0;
  ASSERT_TRUE(measurer->Measure(font, u"abcde", 5, &width, &height));
  EXPECT_EQ(width, 40);
  EXPECT_EQ(height, 18);
  ASSERT_TRUE(measurer->Measure(measurer->CreateFont(nullptr, 1, true), u"", 0, &width, &height));
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 1);
}

}  // namespace
