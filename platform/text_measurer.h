// Text measurement: the width and height of a text in a named font at a size, in pixels of a 96
// dots-per-inch screen. It stands in for the screen device and its fonts that the positioned layout
// measures every text element with.
//
// Contract of every measurer:
// - CreateFont never fails for an unknown family: a substitute face is used, as a screen device
//   would. It gives kNoFont only when no font at all can be had (no font files on the machine).
// - Measure returns the width as the sum of the hinted advance widths of the characters, without
//   kerning, and the height as the font's cell height (ascent + descent), both in whole pixels.
// - A measurer is used by one thread at a time (one per engine); separate measurers may run at once.
//   Font handles are valid for the measurer that made them, for its whole life.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

using FontId = int;
inline constexpr FontId kNoFont = -1;

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // A font of `family` (a face name, or a comma list whose first name counts; quotes are dropped;
  // null or empty: the default sans-serif face) whose em is `pixels` pixels high, bold or regular.
  virtual FontId CreateFont(const char* family, int pixels, bool bold) = 0;
  // Measures `length` UTF-16 units. False (outputs unchanged) for a font this measurer did not make.
  virtual bool Measure(FontId font, const char16_t* text, size_t length, int* width, int* height) = 0;
};

// The real measurer: fontconfig resolves the family (the Liberation fonts stand in for the usual
// Arial, Times New Roman and Courier New families with the same metrics) and FreeType measures with
// the hinted advances of the TrueType instructions, the way a Windows screen measures. Never null;
// without any usable font file every CreateFont answers kNoFont.
std::unique_ptr<TextMeasurer> NewFontMeasurer();

// Deterministic metrics for tests: every character is max(1, pixels * advancePercent / 100) pixels
// wide and the cell max(1, pixels * heightPercent / 100) pixels high, whatever the family.
std::unique_ptr<TextMeasurer> NewFixedMeasurer(int advancePercent = 50, int heightPercent = 115);

}  // namespace platform
