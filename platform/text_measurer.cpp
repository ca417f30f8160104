// Text measurers: FreeType with fontconfig, and the fixed metrics of the tests.
#include "platform/text_measurer.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_DRIVER_H
#include FT_MODULE_H
#include FT_SIZES_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"

namespace platform {
namespace {

// Em sizes beyond this are measured at this size: no report text is that large, and FreeType's work
// per glyph grows with the size.
constexpr int kMaxPixels = 1000;

// The first name of a family list, without quotes and surrounding blanks.
std::string FirstFamily(const char* family) {
  std::string name;
  if (family != nullptr) {
    const char* p = family;
    while (*p != '\0' && *p != ',') name += *p++;
  }
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\''; };
  size_t first = 0;
  while (first < name.size() && strip(name[first])) ++first;
  size_t last = name.size();
  while (last > first && strip(name[last - 1])) --last;
  name = name.substr(first, last - first);
  return name.empty() ? std::string("sans-serif") : name;
}

// One face file as fontconfig names it.
struct FaceFile {
  std::string path;
  int index = 0;
};

// fontconfig's configuration is process-wide: every query goes through this lock, and the answers
// are kept for the life of the process (a report names a handful of families). The configuration
// and fontconfig's caches are released when the process ends, so that leak checkers see no leak.
std::mutex& FontconfigLock() {
  static std::mutex lock;
  return lock;
}

struct FontconfigLife {
  FontconfigLife() { FcInit(); }
  ~FontconfigLife() { FcFini(); }
};

bool ResolveFamily(const std::string& family, bool bold, FaceFile* out) {
  std::lock_guard<std::mutex> hold(FontconfigLock());
  static FontconfigLife life;
  static std::map<std::pair<std::string, bool>, FaceFile> resolved;
  const std::string key = Lower(family);
  auto found = resolved.find({key, bold});
  if (found != resolved.end()) {
    *out = found->second;
    return !out->path.empty();
  }
  FaceFile file;
  FcPattern* pattern = FcPatternCreate();
  if (pattern != nullptr) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // A family this machine lacks falls back to the Arial-compatible face, as the screen fonts of
    // the report's own platform would, rather than to whatever sans face happens to be the default.
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Liberation Sans"));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match != nullptr) {
      FcChar8* path = nullptr;
      int index = 0;
      if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path != nullptr) {
        file.path = reinterpret_cast<const char*>(path);
        if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) file.index = index;
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  resolved[{key, bold}] = file;
  *out = file;
  return !file.path.empty();
}

class FontMeasurer : public TextMeasurer {
 public:
  FontMeasurer() {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    // The classic TrueType interpreter hints advance widths as a Windows screen does.
    FT_UInt version = TT_INTERPRETER_VERSION_35;
    FT_Property_Set(library_, "truetype", "interpreter-version", &version);
  }
  ~FontMeasurer() override {
    for (Face& face : faces_) FT_Done_Face(face.face);  // frees its sizes too
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }

  FontId CreateFont(const char* family, int pixels, bool bold) override {
    if (library_ == nullptr) return kNoFont;
    pixels = std::clamp(pixels, 1, kMaxPixels);
    FaceFile file;
    if (!ResolveFamily(FirstFamily(family), bold, &file)) return kNoFont;
    const int face = FaceOf(file);
    if (face < 0) return kNoFont;
    auto known = fontOf_.find({face, pixels});
    if (known != fontOf_.end()) return known->second;

    FT_Face ftFace = faces_[face].face;
    FT_Size size = nullptr;
    if (FT_New_Size(ftFace, &size) != 0 || FT_Activate_Size(size) != 0 ||
        FT_Set_Pixel_Sizes(ftFace, 0, static_cast<FT_UInt>(pixels)) != 0)
      return kNoFont;
    faces_[face].active = size;
    Font font;
    font.face = face;
    font.size = size;
    font.height = CellHeight(ftFace, pixels);
    font.latin.fill(-1);
    fonts_.push_back(std::move(font));
    const FontId id = static_cast<FontId>(fonts_.size() - 1);
    fontOf_[{face, pixels}] = id;
    return id;
  }

  bool Measure(FontId id, const char16_t* text, size_t length, int* width, int* height) override {
    if (id < 0 || static_cast<size_t>(id) >= fonts_.size()) return false;
    Font& font = fonts_[static_cast<size_t>(id)];
    int64_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
      char32_t c = text[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
      sum += Advance(font, c);
    }
    *width = static_cast<int>(std::min<int64_t>(sum, INT32_MAX));
    *height = font.height;
    return true;
  }

 private:
  struct Face {
    FT_Face face = nullptr;
    FT_Size active = nullptr;
  };
  struct Font {
    int face = 0;
    FT_Size size = nullptr;
    int height = 0;
    std::array<int16_t, 256> latin{};              // advances of U+0000..U+00FF, -1 = not yet loaded
    std::unordered_map<char32_t, int> others;      // advances of the rest, as they are met
  };

  int FaceOf(const FaceFile& file) {
    auto known = faceOf_.find({file.path, file.index});
    if (known != faceOf_.end()) return known->second;
    FT_Face face = nullptr;
    int id = -1;
    if (FT_New_Face(library_, file.path.c_str(), file.index, &face) == 0) {
      faces_.push_back(Face{face, face->size});
      id = static_cast<int>(faces_.size() - 1);
    }
    faceOf_[{file.path, file.index}] = id;
    return id;
  }

  // Ascent + descent as a Windows screen font reports them: the OS/2 table's Windows metrics scaled to
  // the em, each rounded; the face's own metrics when it has no such table.
  static int CellHeight(FT_Face face, int pixels) {
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 != nullptr && face->units_per_EM > 0 && os2->usWinAscent + os2->usWinDescent > 0) {
      const double scale = static_cast<double>(pixels) / face->units_per_EM;
      return static_cast<int>(std::lround(os2->usWinAscent * scale) + std::lround(os2->usWinDescent * scale));
    }
    return static_cast<int>((face->size->metrics.ascender - face->size->metrics.descender + 63) >> 6);
  }

  int Advance(Font& font, char32_t c) {
    if (c < 256 && font.latin[c] >= 0) return font.latin[c];
    if (c >= 256) {
      auto known = font.others.find(c);
      if (known != font.others.end()) return known->second;
    }
    Face& face = faces_[static_cast<size_t>(font.face)];
    if (face.active != font.size) {
      FT_Activate_Size(font.size);
      face.active = font.size;
    }
    int advance = 0;
    if (FT_Load_Char(face.face, c, FT_LOAD_DEFAULT) == 0)
      advance = static_cast<int>((face.face->glyph->advance.x + 32) >> 6);
    advance = std::clamp(advance, 0, 32767);
    if (c < 256)
      font.latin[c] = static_cast<int16_t>(advance);
    else
      font.others[c] = advance;
    return advance;
  }

  FT_Library library_ = nullptr;
  std::vector<Face> faces_;
  std::vector<Font> fonts_;
  std::map<std::pair<std::string, int>, int> faceOf_;
  std::map<std::pair<int, int>, FontId> fontOf_;
};

class FixedMeasurer : public TextMeasurer {
 public:
  FixedMeasurer(int advancePercent, int heightPercent)
      : advancePercent_(advancePercent), heightPercent_(heightPercent) {}

  FontId CreateFont(const char*, int pixels, bool) override {
    pixels_.push_back(std::clamp(pixels, 1, kMaxPixels));
    return static_cast<FontId>(pixels_.size() - 1);
  }

  bool Measure(FontId font, const char16_t*, size_t length, int* width, int* height) override {
    if (font < 0 || static_cast<size_t>(font) >= pixels_.size()) return false;
    const int64_t pixels = pixels_[static_cast<size_t>(font)];
    const int64_t advance = std::max<int64_t>(1, pixels * advancePercent_ / 100);
    *width = static_cast<int>(std::min<int64_t>(advance * static_cast<int64_t>(length), INT32_MAX));
    *height = static_cast<int>(std::max<int64_t>(1, pixels * heightPercent_ / 100));
    return true;
  }

 private:
  int advancePercent_;
  int heightPercent_;
  std::vector<int> pixels_;
};

}  // namespace

std::unique_ptr<TextMeasurer> NewFontMeasurer() { return std::make_unique<FontMeasurer>(); }

std::unique_ptr<TextMeasurer> NewFixedMeasurer(int advancePercent, int heightPercent) {
  return std::make_unique<FixedMeasurer>(advancePercent, heightPercent);
}

}  // namespace platform
