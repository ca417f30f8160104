/*
 * Checks locale names against Windows language ids: an encoding suffix is tolerated, while "C", an
 * unknown name and null yield 0x0409.
 */
#include <gtest/gtest.h>

#include "platform/locale.h"

namespace {

TEST(PlatformLocale, LanguageIds) {
  EXPECT_EQ(platform::LangIdFromLocaleName("es_ES.UTF-8"), 0x0C0A);
  EXPECT_EQ(platform::LangIdFromLocaleName("it_IT"), 0x0410);
  EXPECT_EQ(platform::LangIdFromLocaleName("C"), 0x0409);
  EXPECT_EQ(platform::LangIdFromLocaleName("esperanto"), 0x0409);
  EXPECT_EQ(platform::LangIdFromLocaleName(nullptr), 0x0409);
}

}  // namespace
