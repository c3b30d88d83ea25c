/*
 * Checks size texts against pixels, UI paper indices against devmode papers, and whole page
 * records against a devmode. The record tests start from a default devmode, read it into records
 * with NTDMToUIValues and write them back with NTDMFromUIValues. Some expected values pin
 * conversions that do not return their input, such as paper 20 coming back as 275.
 */
#include "ui/velsheets.h"

#include "printer_settings/ntdevmode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string text(DWORD pixels, int units) {
  WCHAR out[32] = {};
  return ConvertPixelsToIM(pixels, out, units);
}

NTDEVMODE defaultDevMode() {
  NTDEVMODE dm{};
  SetDefaultDevMode(&dm, u"Desk", 0);
  return dm;
}

} // namespace

TEST(UIValues, CustomSizesReadAndConvertBackInBothUnits) {
  const struct {
    DWORD pixels;
    int units;
    const char16_t* text;
    uint64_t back;
  } cases[] = {
      {2550, 1, u"8.500", 2550}, {2415, 1, u"8.050", 2415}, {2400, 1, u"8", 2400},
      {3000, 0, u"255", 3011},   {0, 0, u"1", 11},
  };
  // The inch rows return exactly because their pixel counts are multiples of 3; 3000 pixels show
  // as 255 mm, and 255 * 3000 / 254 gives 3011.
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.pixels, c.units), c.text) << c.pixels;
    EXPECT_EQ(ConvertIMToPixels(c.text, c.units), c.back) << c.pixels;
  }
  // Cut at the first blank; up to three decimals; millimetres cut at '.'.
  EXPECT_EQ(ConvertIMToPixels(u"8.5 in", 1), 2550u);
  EXPECT_EQ(ConvertIMToPixels(u"8.05", 1), 2415u);
  EXPECT_EQ(ConvertIMToPixels(u"216.9", 0), 216u * 3000 / 254);
  // Long texts cannot overflow the products.
  EXPECT_LT(ConvertIMToPixels(u"99999999999999999999", 1), uint64_t(1) << 50);
  EXPECT_EQ(ConvertIMToPixels(u"", 1), 0u);
}

// Paper 20 takes the switch, 276 and 274 the table scan; 19 is the first index past the table's
// end.
TEST(UIValues, PaperIndicesMapBothWays) {
  EXPECT_EQ(ConvertDriverPaperSizeToUIPaperSize(20), 6);
  EXPECT_EQ(ConvertUIPaperSizeToDriverPaperSize(6), 275);
  EXPECT_EQ(ConvertDriverPaperSizeToUIPaperSize(276), 8);
  EXPECT_EQ(ConvertDriverPaperSizeToUIPaperSize(274), 18);
  EXPECT_EQ(ConvertDriverPaperSizeToUIPaperSize(9999), 0);
  EXPECT_EQ(ConvertUIPaperSizeToDriverPaperSize(19), 1);
  EXPECT_EQ(ConvertUIPaperSizeToDriverPaperSize(-1), 1);
}

TEST(UIValues, RecordsRoundTripThroughTheDevmode) {
  NTDEVMODE dm = defaultDevMode();
  dm.dmPublic.dmPaperSize = 20;
  // Must pass through record value 1 and return as 3.
  dm.dmPublic.dmDuplex = 3;
  dm.Quality = 2;
  dm.ColorControl = 1;
  dm.CustomWidth = 2550;
  dm.CustomLength = 3300;
  dm.Units = 1;
  SETUPUI setup{};
  PAPERUI paper{};
  COLORUI colour{};
  CUSTOMUI custom{};
  NTDMToUIValues(&dm, &setup, &paper, nullptr, &colour, &custom, nullptr);
  EXPECT_EQ(setup.paper, 6);
  EXPECT_EQ(setup.quality, 2);
  EXPECT_EQ(paper.duplex, 1);
  EXPECT_EQ(colour.colourOption, 0);
  EXPECT_EQ(custom.width, 2550);
  NTDMFromUIValues(&dm, &setup, &paper, nullptr, &colour, &custom, nullptr);
  EXPECT_EQ(dm.dmPublic.dmPaperSize, 275);
  EXPECT_EQ(dm.dmPublic.dmDuplex, 3);
  EXPECT_EQ(dm.ColorControl, 1);
  EXPECT_EQ(dm.dmPublic.dmPaperWidth, 2550 * 254 / 300);
  EXPECT_NE(dm.dmPublic.dmFields & DM_PAPERWIDTH, 0u);
}

// The row {1, 1, 0, 1} is the special one: public collate stays off, yet the tick is read back
// through ReverseOrder.
TEST(UIValues, CollateFollowsTheCopiesAndKeepsItsTickForOneCopy) {
  const struct {
    int32_t collate, copies;
    SHORT dmCollate;
    int32_t readBack;
  } cases[] = {{1, 3, 1, 1}, {1, 1, 0, 1}, {0, 3, 0, 0}, {0, 1, 0, 0}};
  for (const auto& c : cases) {
    NTDEVMODE dm = defaultDevMode();
    SETUPUI setup{};
    PAPERUI paper{};
    COLORUI colour{};
    CUSTOMUI custom{};
    // Fills the records from the defaults first, so the write-back below differs in collate and
    // copies alone.
    NTDMToUIValues(&dm, &setup, &paper, nullptr, &colour, &custom, nullptr);
    paper.collate = c.collate;
    paper.copies = c.copies;
    NTDMFromUIValues(&dm, &setup, &paper, nullptr, &colour, &custom, nullptr);
    EXPECT_EQ(dm.dmPublic.dmCollate, c.dmCollate) << c.collate << "/" << c.copies;
    // A fresh record, so the tick read back can come only from the devmode.
    PAPERUI again{};
    NTDMToUIValues(&dm, &setup, &again, nullptr, &colour, &custom, nullptr);
    EXPECT_EQ(again.collate, c.readBack) << c.collate << "/" << c.copies;
  }
}
