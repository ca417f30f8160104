/*
 * Reads a set of image files and checks the success flag, the pixel size and the horizontal
 * resolution for each.
 */
#include "platform/image_info.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageInfo, FormatsAndResolutions) {
  struct Case {
    const char* file;
    bool ok;
    int width, height;
    double dpi;
  } cases[] = {
      // The plain PNG (no resolution chunk) is the spreadsheet stand-in's fixture.
      {"../../office/tests/fixtures/red40x20.png", true, 40, 20, 96},
      {"fixtures/red40x20_192dpi.png", true, 40, 20, 192},
      {"fixtures/header64x48.jpg", true, 64, 48, 300},
      {"fixtures/tiny3x2.gif", true, 3, 2, 96},
      {"fixtures/tiny4x3.bmp", true, 4, 3, 96},
      {"fixtures/not_an_image.png", false, 0, 0, 0},
      {"fixtures/missing.png", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    platform::ImageInfo info;
    EXPECT_EQ(platform::ReadImageInfo(c.file, &info), c.ok);
    // After a failed read the contents of info are left unchecked, so the zeros in those rows are
    // only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    // PNG stores resolution as whole pixels per metre: 192 dpi becomes 7559, which reads back as
    // about 191.9986.
    EXPECT_NEAR(info.dpiX, c.dpi, 0.5);
  }
}

}  // namespace
