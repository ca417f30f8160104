/*
 * Rotates each byte of a text inside its band, in place, and undoes that by rotating through the
 * rest of the band's width. Both public functions share one loop and one table, so the two
 * directions stay matched.
 */
#include "common/password_scrambler.h"

namespace {

struct Band {
  unsigned first;
  unsigned width;
  unsigned amount;  // 0 < amount < width
};

// Control bytes, printable ASCII, and the upper half. Together they cover 1..255 exactly once.
constexpr Band kBands[] = {
    {1, 31, 11},
    {32, 95, 47},
    {127, 129, 83},
};

static_assert(kBands[0].first == 1 && kBands[2].first + kBands[2].width == 256);
static_assert(kBands[0].first + kBands[0].width == kBands[1].first);
static_assert(kBands[1].first + kBands[1].width == kBands[2].first);

void Rotate(char* text, bool forward) {
  if (text == nullptr) return;
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p != 0; ++p) {
    for (const Band& band : kBands) {
      const unsigned value = *p;
      if (value < band.first || value >= band.first + band.width) continue;
      // 'A' (65) has offset 33 in the band at 32: 33 + 47 = 80 gives byte 112. Back, 80 + 48 =
      // 128, and 128 % 95 = 33.
      const unsigned amount = forward ? band.amount : band.width - band.amount;
      *p = static_cast<unsigned char>(band.first + (value - band.first + amount) % band.width);
      break;
    }
  }
}

}  // namespace

void ScramblePassword(char* text) { Rotate(text, true); }

void UnscramblePassword(char* text) { Rotate(text, false); }
