// The size of a picture file, read from its header: PNG, JPEG, GIF and BMP, the formats a workbook
// can carry. Nothing else is decoded.
#pragma once

#include <string>

namespace platform {

struct ImageInfo {
  enum Type { kNone, kPng, kJpeg, kGif, kBmp } type = kNone;
  int width = 0;    // pixels
  int height = 0;   // pixels
  double dpiX = 96; // the resolution the file states, 96 when it states none
  double dpiY = 96;
};

// False when the file cannot be read or is not one of the four formats with a sound size.
bool ReadImageInfo(const std::string& path, ImageInfo* info);

}  // namespace platform
