// The ramp report draws what the engine converts: white at the left of every
// strip, the ramp's colour at the right, and the mono ramp in black only.
#include "ramp_report.h"

#include "platform/folders.h"

#include <gtest/gtest.h>

using namespace vel::halftone_tables;

namespace {

// Checks the rendered report by sampling single pixels at mid-height of each strip, placed with
// the header's layout constants and two columns per step. The test renders three products, checks
// both ends of selected ramps and the course of the mono one, then sends the picture through a PNG
// file and back. Last it asks for a configuration that must be refused.
uint32_t stripPixel(const vel::platform::Image& image, int ramp, int step) {
  return image.at(kReportMargin + 2 * step, kReportMargin + ramp * kReportSection + kReportStrip / 2);
}
int red(uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
int green(uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
int blue(uint32_t c) { return static_cast<int>(c & 0xFF); }

} // namespace

TEST(RampReport, ShowsTheRampsOfTheConfiguredMap) {
  for (uint32_t product : {8u, 12u, 18u}) {
    SCOPED_TRACE(product);
    std::string error;
    ReportSettings settings;
    settings.product = product;
    vel::platform::Image image = renderRampReport(settings, &error);
    // Stops the test here, since the pixel reads below need a real image.
    ASSERT_GT(image.width, 0) << error;
    EXPECT_EQ(image.height, 2 * kReportMargin + kReportRamps * kReportSection - kReportGap);
    for (int ramp = 0; ramp < kReportRamps; ++ramp) {
      EXPECT_EQ(stripPixel(image, ramp, 0), 0xFFFFFFu) << "white takes no ink, ramp " << ramp;
    }
    uint32_t cyan = stripPixel(image, 0, 255);
    // The limits are loose because the engine's map decides the ink amounts.
    EXPECT_LT(red(cyan), 100);
    EXPECT_GT(blue(cyan), 150);
    uint32_t redRamp = stripPixel(image, 3, 255);
    EXPECT_GT(red(redRamp), 150);
    EXPECT_LT(green(redRamp), 100);
    uint32_t mono = stripPixel(image, 7, 255);
    EXPECT_LT(red(mono) + green(mono) + blue(mono), 60) << "the mono ramp ends black";
    for (int step = 32; step < 256; step += 32) {
      uint32_t c = stripPixel(image, 7, step);
      // Black absorbs all three channels equally while each colour ink takes unequal shares of red
      // and blue, so a trace of colour would show here.
      EXPECT_EQ(red(c), blue(c)) << "the mono ramp is neutral";
      // The first pass, at step 32, compares with the white of step 0.
      EXPECT_LT(red(c), red(stripPixel(image, 7, step - 32))) << "and darkens";
    }
    // Written and read back.
    auto path = vel::platform::stateFolder() / "ramps.png";
    ASSERT_TRUE(vel::platform::writePng(image, path));
    vel::platform::Image back = vel::platform::readPng(path);
    EXPECT_EQ(back.pixels, image.pixels);
  }
  std::string error;
  ReportSettings refused;
  refused.media = 7; // Ovlin has no Dunmar header
  EXPECT_EQ(renderRampReport(refused, &error).width, 0);
  EXPECT_FALSE(error.empty());
}
