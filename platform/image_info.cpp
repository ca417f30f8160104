/*
 * Finds an image's type, pixel size and, for PNG and JPEG, resolution from its header, without
 * decoding pixels. ReadImageInfo reads at most 1 MiB, picks the format by the leading bytes and
 * applies one size check to all formats. A parser may have set a resolution before it fails, so
 * the record is reset before false is returned.
 */
#include "platform/image_info.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace platform {

namespace {

// The bytes 01 F4 are 500 here and 62465 in Le16.
uint32_t Be16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const unsigned char* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le16(const unsigned char* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }
uint32_t Le32(const unsigned char* p) { return Le16(p + 2) << 16 | Le16(p); }

// The largest header read: a JPEG's frame header may follow long metadata segments.
constexpr size_t kHeaderLimit = 1 << 20;

bool Png(const std::vector<unsigned char>& d, ImageInfo* info) {
  // After the 8-byte signature, each chunk starts with a 4-byte length and a 4-byte type, so the
  // first type is at 12 and its data at 16.
  if (d.size() < 24 || Be32(&d[12]) != 0x49484452) return false;  // IHDR first
  info->width = static_cast<int>(Be32(&d[16]));
  info->height = static_cast<int>(Be32(&d[20]));
  // The physical size chunk, when it comes before the image data, gives the resolution.
  for (size_t at = 8; at + 8 <= d.size();) {
    const uint32_t length = Be32(&d[at]);
    const uint32_t type = Be32(&d[at + 4]);
    if (type == 0x49444154 || length > d.size()) break;  // IDAT
    if (type == 0x70485973 && length >= 9 && at + 17 <= d.size() && d[at + 16] == 1) {  // pHYs, per metre
      // Dots per metre become dots per inch: 2835 gives about 72.
      const double x = Be32(&d[at + 8]) * 0.0254, y = Be32(&d[at + 12]) * 0.0254;
      if (x > 0) info->dpiX = x;
      if (y > 0) info->dpiY = y;
    }
    // The 12 covers the length, type and checksum, 4 bytes each, which the chunk's length leaves
    // out.
    at += 12 + static_cast<size_t>(length);
  }
  info->type = ImageInfo::kPng;
  return true;
}

bool Jpeg(const std::vector<unsigned char>& d, ImageInfo* info) {
  for (size_t at = 2; at + 4 <= d.size();) {
    if (d[at] != 0xFF) return false;
    const unsigned marker = d[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const size_t length = Be16(&d[at + 2]);
    // The length counts its own two bytes but not the marker's. A segment at 2 with length 16
    // therefore puts the next one at 20.
    if (length < 2) return false;
    if (marker == 0xE0 && at + 16 <= d.size() && d[at + 4] == 'J' && d[at + 5] == 'F' && d[at + 6] == 'I' &&
        d[at + 7] == 'F') {
      const unsigned units = d[at + 11];
      const double x = Be16(&d[at + 12]), y = Be16(&d[at + 14]);
      // Unit 2 is dots per centimetre: 118 becomes 299.72 per inch. Unit 0 gives only an aspect
      // ratio, so the resolution stays unset.
      const double scale = units == 1 ? 1.0 : units == 2 ? 2.54 : 0.0;
      if (scale > 0 && x > 0) info->dpiX = x * scale;
      if (scale > 0 && y > 0) info->dpiY = y * scale;
    }
    // Start of frame (every SOFn but the DHT, JPG and DAC markers that share the range).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (at + 9 > d.size()) return false;
      // Marker, length and a precision byte take the first five bytes; height comes before width.
      info->height = static_cast<int>(Be16(&d[at + 5]));
      info->width = static_cast<int>(Be16(&d[at + 7]));
      info->type = ImageInfo::kJpeg;
      return true;
    }
    at += 2 + length;
  }
  return false;
}

}  // namespace

bool ReadImageInfo(const std::string& path, ImageInfo* info) {
  *info = ImageInfo{};
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  std::vector<unsigned char> d(kHeaderLimit);
  d.resize(std::fread(d.data(), 1, d.size(), file.get()));
  bool ok = false;
  if (d.size() >= 8 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G') {
    ok = Png(d, info);
  } else if (d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
    ok = Jpeg(d, info);
  } else if (d.size() >= 10 && d[0] == 'G' && d[1] == 'I' && d[2] == 'F' && d[3] == '8') {
    info->width = static_cast<int>(Le16(&d[6]));
    info->height = static_cast<int>(Le16(&d[8]));
    info->type = ImageInfo::kGif;
    ok = true;
  } else if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M') {
    info->width = static_cast<int>(Le32(&d[18]));
    const int32_t height = static_cast<int32_t>(Le32(&d[22]));
    info->height = height < 0 ? -height : height;  // a top-down bitmap stores its height negative
    info->type = ImageInfo::kBmp;
    ok = true;
  }
  // A PNG dimension too large for int has turned negative in the cast and is refused here too.
  if (!ok || info->width <= 0 || info->height <= 0 || info->width > 65535 || info->height > 65535) {
    *info = ImageInfo{};
    return false;
  }
  return true;
}

}  // namespace platform
