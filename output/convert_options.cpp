#include "output/convert_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/registry_settings.h"
#include "output/convert_driver.h"
#include "platform/settings_store.h"

namespace {

// atoi with the same result for every in-range value, saturating instead of overflowing.
int32_t ParseInt(const char* text) {
  errno = 0;
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A flag entry: '0' or '1' as the first character, anything else leaves the field.
void ParseFlag(const char* value, uint8_t* field) {
  if (value[0] == '0' || value[0] == '1') *field = static_cast<uint8_t>(value[0] - '0');
}

// Overlays the administrator's stored defaults: `style` applies only while `enablestyle` is
// non-zero. A missing key or value, or a value too large for its buffer, leaves the defaults.
void ApplyStoredDefaults(ConvertOptions& options) {
  platform::SettingsKey key;
  if (OpenRegistryKey(key, platform::SettingsKey::kQuery, true) != platform::SettingsResult::kOk) return;

  // The raw bytes are taken whatever the stored type, as a 32-bit little-endian number.
  unsigned char enable[4] = {};
  uint32_t size = sizeof enable;
  platform::SettingType type;
  if (key.QueryValue("enablestyle", &type, enable, &size) != platform::SettingsResult::kOk) return;
  uint32_t enabled = enable[0] | enable[1] << 8 | enable[2] << 16 | static_cast<uint32_t>(enable[3]) << 24;
  if (enabled == 0) return;
  options.styleenabled = 1;

  char style[ConvertOptions::kStoredStyleSize + 1] = {};
  size = ConvertOptions::kStoredStyleSize;
  if (key.QueryValue("style", &type, style, &size) != platform::SettingsResult::kOk) return;
  style[size < ConvertOptions::kStoredStyleSize ? size : ConvertOptions::kStoredStyleSize] = '\0';
  options.styleapplied = 1;
  options.FromStyleString(style);
}

}  // namespace

void ConvertOptions::LoadStoredDefaults() {
  if (storedDefaultsLoaded) return;
  storedDefaultsLoaded = true;
  ApplyStoredDefaults(*this);
}

void ConvertOptions::ToStyleString(char* buffer) const {
  std::snprintf(buffer, kStyleStringSize, "A:%d,B:%d,C:%d,D:%d,E:%d,F:%d,G:%d,H:%d,I:%d,J:%d,K:%d,L:%d,M:%d,N:%d,",
                engine, static_cast<int>(fileformat), maxrow, disposition, enablecolor ? 1 : 0, enablefont ? 1 : 0,
                ignnum ? 1 : 0, static_cast<int>(spaishnumfmt), formatdetect ? 1 : 0, pagebreak ? 1 : 0,
                showimg ? 1 : 0, bodyonly ? 1 : 0, charset, useie ? 1 : 0);
}

bool ConvertOptions::FromStyleString(char* text) {
  if (text == nullptr) return true;
  char* end = text + std::strlen(text);
  char* entry = text;
  while (entry < end) {
    // The colon is looked for up to the end of the whole text, across commas: "A,B:1," gives
    // both A and B the value 1.
    char* colon = std::strchr(entry, ':');
    if (colon == nullptr || colon >= end) break;
    char* comma = std::strchr(entry, ',');
    char* entry_end = end;
    if (comma != nullptr && comma < end) {
      *comma = '\0';
      entry_end = comma;
    }
    const char* value = colon + 1;
    switch (entry[0]) {
      case 'A': engine = ParseInt(value); break;
      case 'B':
        if (value[0] >= '0' && value[0] <= '4') fileformat = static_cast<FileFormat>(value[0] - '0');
        break;
      case 'C': maxrow = ParseInt(value); break;
      case 'D':
        if (value[0] == '0' || value[0] == '1') disposition = value[0] - '0';
        break;
      case 'E': ParseFlag(value, &enablecolor); break;
      case 'F': ParseFlag(value, &enablefont); break;
      case 'G': ParseFlag(value, &ignnum); break;
      case 'H':
        spaishnumfmt = value[0] == '2'   ? DecimalSeparator::kPoint
                       : value[0] == '1' ? DecimalSeparator::kComma
                                         : DecimalSeparator::kDetect;
        break;
      case 'I': ParseFlag(value, &formatdetect); break;
      case 'J': ParseFlag(value, &pagebreak); break;
      case 'K': ParseFlag(value, &showimg); break;
      case 'L': ParseFlag(value, &bodyonly); break;
      case 'M': charset = ParseInt(value); break;
      case 'N': ParseFlag(value, &useie); break;
      default: break;
    }
    entry = entry_end + 1;
  }
  return true;
}

void SetConvertArgs(const ConvertOptions& options, Convert2xlsArgs& args) {
  args.fileformat = options.fileformat;
  args.maxrow = options.maxrow;
  args.enablecolor = options.enablecolor != 0;
  args.enablefont = options.enablefont != 0;
  args.ignnum = options.ignnum != 0;
  args.spaishnumfmt = options.spaishnumfmt;
  args.formatdetect = options.formatdetect != 0;
  args.pagebreak = options.pagebreak != 0;
  args.showimg = options.showimg != 0;
  args.bodyonly = options.bodyonly != 0;
  args.detectcolwidth = options.detectcolwidth != 0;
}
