/*
 * Exercises a record of conversion options in two ways: packing it to and parsing it from a
 * compact text of letter:number entries, and overlaying it with defaults kept in the user settings
 * store. The fixture points the store at a fresh temporary directory, so a test sees only the
 * values it writes itself. Tests that need stored values write them before LoadStoredDefaults,
 * because a record takes them in on its first load only. Results are mostly compared as packed
 * text, which shows a change in any packed entry at once.
 */
#include "output/convert_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/registry_settings.h"
#include "platform/settings_store.h"

namespace {

// The packed form runs from A to N in order and ends each entry with a comma, the last one too.
// Expected texts must match it character for character.
constexpr char kDefaults[] = "A:0,B:0,C:0,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:1,";

// Every test gets an empty user settings root of its own.
class ConvertOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tabulon-options-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("TABULON_USER_SETTINGS_DIR", root_.c_str(), 1);
    SetRegistryRoot(platform::SettingsRoot::kUser);
  }
  // StoredDefaultsMatrix also calls this by hand between its cases, so it must leave a state from
  // which SetUp can run again.
  void TearDown() override {
    ClearRegistryRoot();
    unsetenv("TABULON_USER_SETTINGS_DIR");
    std::filesystem::remove_all(root_);
  }
  // A failed ASSERT leaves only this helper, not the calling test, which carries on with the value
  // unstored. The size is in bytes; the string callers pass it without the terminating NUL.
  void Store(const char* name, platform::SettingType type, const void* data, uint32_t size) {
    platform::SettingsKey key;
    ASSERT_EQ(OpenRegistryKey(key, platform::SettingsKey::kSet, true), platform::SettingsResult::kOk);
    ASSERT_EQ(key.SetValue(name, type, data, size), platform::SettingsResult::kOk);
  }
  void StoreDword(const char* name, uint32_t value) {
    Store(name, platform::SettingType::kDword, &value, 4);
  }
  static std::string Packed(const ConvertOptions& options) {
    char buffer[ConvertOptions::kStyleStringSize];
    options.ToStyleString(buffer);
    return buffer;
  }
  std::string root_;
};

TEST_F(ConvertOptionsTest, DefaultsPackAndParseBack) {
  ConvertOptions options;
  options.LoadStoredDefaults();
  EXPECT_EQ(Packed(options), kDefaults);
  EXPECT_EQ(options.basedir, nullptr);
  EXPECT_EQ(options.detectcolwidth, 1);
  EXPECT_EQ(options.noparams, 0);

  ConvertOptions parsed;
  // FromStyleString is given a writable copy, as kDefaults is const; sizeof counts the NUL, so the
  // copy stays terminated.
  char text[sizeof kDefaults];
  std::memcpy(text, kDefaults, sizeof kDefaults);
  EXPECT_TRUE(parsed.FromStyleString(text));
  EXPECT_EQ(Packed(parsed), kDefaults);
}

TEST_F(ConvertOptionsTest, PackedEntriesTable) {
  struct Case {
    const char* text;
    const char* packed;  // after parsing into a new record
  } cases[] = {
      {"B:7,E:yes,", kDefaults},                                                   // unchanged
      {"H:x,", kDefaults},                                                         // 0
      {"H:2,c:5,", "A:0,B:0,C:0,D:1,E:1,F:1,G:0,H:2,I:0,J:1,K:1,L:0,M:0,N:1,"},   // lower case ignored
      {"C:-5,", "A:0,B:0,C:-5,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:1,"},     // not clamped
      {"A,B:1,", "A:1,B:1,C:0,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:1,"},     // colon across the comma
      {"B:4,A:12", "A:12,B:4,C:0,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:1,"},  // last entry without comma
      {"", kDefaults},
      {"E:10,D:0,N:0,", "A:0,B:0,C:0,D:0,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:0,"},
      {"M:99999999999,C:-99999999999,",
       "A:0,B:0,C:-2147483648,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:2147483647,N:1,"},  // saturated
      {"no colon at all", kDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new record for each case keeps entries from adding up across rows. The parse is expected
    // to return true even for an empty text or one with no usable entry.
    ConvertOptions options;
    std::string text = c.text;
    EXPECT_TRUE(options.FromStyleString(text.data()));
    EXPECT_EQ(Packed(options), c.packed);
  }

  // Two texts applied one after the other add up: the defaults are not brought back.
  ConvertOptions options;
  std::string first = "B:4,";
  std::string second = "G:1,";
  options.FromStyleString(first.data());
  options.FromStyleString(second.data());
  EXPECT_EQ(options.fileformat, FileFormat::kXml);
  EXPECT_EQ(options.ignnum, 1);
}

TEST_F(ConvertOptionsTest, StoredDefaultsMatrix) {
  const std::string style = "B:4,G:1,";
  const std::string oversized(ConvertOptions::kStoredStyleSize, 'B');  // 300 bytes + NUL: too large
  enum Enable { kMissing, kZero, kOne, kWide };
  // styleenabled follows the enablestyle value alone, while styleapplied also needs a style text
  // that could be read: a missing or oversized text gives 1 and 0.
  struct Case {
    const char* name;
    Enable enable;
    const std::string* stored;
    uint8_t styleenabled;
    uint8_t styleapplied;
    FileFormat fileformat;
  } cases[] = {
      {"enablestyle missing", kMissing, &style, 0, 0, FileFormat::kAuto},
      {"enablestyle 0", kZero, &style, 0, 0, FileFormat::kAuto},
      {"enablestyle 1", kOne, &style, 1, 1, FileFormat::kXml},
      {"style missing", kOne, nullptr, 1, 0, FileFormat::kAuto},
      {"style too large", kOne, &oversized, 1, 0, FileFormat::kAuto},
      {"enablestyle of 8 bytes", kWide, &style, 0, 0, FileFormat::kAuto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store. Otherwise the text written for "enablestyle 1" would
    // still be there for "style missing" and would be applied.
    TearDown();
    SetUp();
    if (c.enable == kZero) StoreDword("enablestyle", 0);
    if (c.enable == kOne) StoreDword("enablestyle", 1);
    if (c.enable == kWide) {
      // On a little-endian machine the first four bytes read as 1, so a reader that ignored the
      // type and size would wrongly switch the style on.
      const unsigned char wide[8] = {1, 0, 0, 0, 0, 0, 0, 0};
      Store("enablestyle", platform::SettingType::kBinary, wide, 8);
    }
    if (c.stored != nullptr) {
      Store("style", platform::SettingType::kString, c.stored->data(), static_cast<uint32_t>(c.stored->size()));
    }
    ConvertOptions options;
    EXPECT_EQ(Packed(options), kDefaults);  // a new record holds the hard-coded defaults, whatever is stored
    options.LoadStoredDefaults();
    EXPECT_EQ(options.styleenabled, c.styleenabled);
    EXPECT_EQ(options.styleapplied, c.styleapplied);
    EXPECT_EQ(options.fileformat, c.fileformat);
    // Both fields come from the one text "B:4,G:1,", so ignnum is 1 exactly when the format became
    // XML.
    EXPECT_EQ(options.ignnum, c.fileformat == FileFormat::kXml ? 1 : 0);
  }
}

// The request engine loads the stored defaults where it reads the settings cookie and again where it
// reads the parameters: the second load must not undo the cookie's overlay.
TEST_F(ConvertOptionsTest, StoredDefaultsAreLoadedOnce) {
  StoreDword("enablestyle", 1);
  const std::string style = "B:4,";
  Store("style", platform::SettingType::kString, style.data(), static_cast<uint32_t>(style.size()));
  ConvertOptions options;
  options.LoadStoredDefaults();
  EXPECT_EQ(options.fileformat, FileFormat::kXml);
  // Differs from the stored B:4, so a second read of the store would show up as kXml.
  options.fileformat = FileFormat::kMht;
  options.LoadStoredDefaults();  // nothing: the stored defaults were read
  EXPECT_EQ(options.fileformat, FileFormat::kMht);
}

}  // namespace
