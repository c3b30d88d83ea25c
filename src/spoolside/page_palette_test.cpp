// Tests of the page palette: complementary pairs, the answers naming the
// colour asked, the full palette, used-colour lookups and colour classes.
#include "page_palette.h"

#include "band_state.h"
#include "driver_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vel::spool {
namespace {

struct PaletteJob {
  PaletteJob() {
    dc.DriverBlock = &block;
    dc.CurrentPageData = &page;
    ResetPageData(&dc);
  }
  DWORD entry(LONG mark) const { return page.Palette[mark & 0xFF]; }
  DeviceContext dc{};
  DriverBlock block{};
  PUBLICPAGEDATA page{};
};

// A canonical colour (smaller than its inverse) for n = 0, 1, 2, ...
COLORREF canonical(int n) { return 0x000100u * static_cast<COLORREF>(n + 2) + 0x20; }

TEST(PagePalette, AColourAndItsInverseShareAPair) {
  PaletteJob j;
  EXPECT_EQ(GetPaletteIndex(&j.dc, 0x00FF0000), LONG(kPaletteMark | 253));
  EXPECT_EQ(j.page.Palette[2], 0x0000FFFFu); // the canonical colour of the pair
  EXPECT_EQ(j.page.Palette[253], 0x00FF0000u);
  EXPECT_EQ(GetPaletteIndex(&j.dc, 0x0000FFFF), LONG(kPaletteMark | 2));
  EXPECT_EQ(GetUsedPaletteIndex(&j.dc, 0x00FF0000), LONG(kPaletteMark | 253));
  EXPECT_EQ(j.block.highestLowerIndex, 2);
  EXPECT_EQ(j.block.colourPairs, 3);
}

TEST(PagePalette, BlackWhiteAndAMissingJobLeaveThePaletteAlone) {
  PaletteJob j;
  const PUBLICPAGEDATA before = j.page;
  EXPECT_EQ(GetPaletteIndex(&j.dc, 0x00000000), 0);
  EXPECT_EQ(GetPaletteIndex(&j.dc, 0xAB000000), 0); // only the low 24 bits count
  EXPECT_EQ(GetPaletteIndex(&j.dc, 0x00FFFFFF), 0xFFFFFF);
  EXPECT_EQ(GetPaletteIndex(nullptr, 0x00123456), 0xFFFFFF);
  EXPECT_EQ(GetUsedPaletteIndex(nullptr, 0x00123456), 0xFFFFFF);
  EXPECT_EQ(std::memcmp(before.Palette, j.page.Palette, sizeof before.Palette), 0);
  EXPECT_EQ(j.block.colourPairs, 2);
}

// Every answer names the colour it was asked for, also for colours kept as
// the inverse of their pair's canonical colour, and the recent answers that
// later lookups try first name their colours too (the index was once kept
// before its inversion, naming the inverse).
TEST(PagePalette, AnswersAndRecentAnswersNameTheColourAsked) {
  PaletteJob j;
  std::vector<COLORREF> colours;
  for (int n = 0; n < 60; ++n) {
    const COLORREF c = (n * 0x35A7E3u + 0x0F0F01u) & 0xFFFFFF;
    colours.push_back(c);
    const LONG mark = GetPaletteIndex(&j.dc, c);
    ASSERT_EQ(DWORD(mark) & 0xFF000000u, kPaletteMark) << n;
    EXPECT_EQ(j.entry(mark), c) << n;
    EXPECT_EQ(j.page.Palette[j.block.recentColours[0] & 0xFF], c) << n;
  }
  // Asked again in another order, each gives the same mark, found or used.
  for (size_t i = colours.size(); i-- > 0;) {
    const LONG mark = GetPaletteIndex(&j.dc, colours[i]);
    EXPECT_EQ(j.entry(mark), colours[i]);
    EXPECT_EQ(GetUsedPaletteIndex(&j.dc, colours[i]), mark);
    EXPECT_EQ(GetUsedPaletteIndex(&j.dc, ~colours[i] & 0xFFFFFF), LONG(kPaletteMark | (255 - (mark & 0xFF))));
  }
  // The sorted list holds the lower half in ascending order of colours.
  const WORD n = j.block.highestLowerIndex;
  for (WORD i = 1; i < n; ++i) {
    EXPECT_LT(j.page.Palette[j.block.sortedIndex[i - 1]], j.page.Palette[j.block.sortedIndex[i]]);
  }
}

TEST(PagePalette, TheHundredAndTwentySeventhNewColourFindsThePaletteFull) {
  PaletteJob j;
  for (int n = 0; n < 126; ++n) {
    ASSERT_EQ(GetPaletteIndex(&j.dc, canonical(n)) & 0xFF, n + 2) << n;
  }
  EXPECT_EQ(j.block.paletteCollection, 1u);
  EXPECT_EQ(GetPaletteIndex(&j.dc, 0x00405060), -1);
  EXPECT_EQ(j.block.paletteCollection, 0u);
  EXPECT_EQ(GetUsedPaletteIndex(&j.dc, 0x00405060), 0);
  // Known colours are still found, from either half.
  EXPECT_EQ(GetPaletteIndex(&j.dc, canonical(40)), LONG(kPaletteMark | 42));
  EXPECT_EQ(GetPaletteIndex(&j.dc, ~canonical(7) & 0xFFFFFF), LONG(kPaletteMark | (255 - 9)));
}

TEST(PagePalette, UsedColoursAreOnlyLookedUp) {
  PaletteJob j;
  EXPECT_EQ(GetUsedPaletteIndex(&j.dc, 0x00336699), 0);
  EXPECT_EQ(j.block.colourPairs, 2);
  EXPECT_EQ(GetUsedPaletteIndex(&j.dc, 0x00010000), LONG(kPaletteMark | 1)); // the near-black twin
  EXPECT_EQ(GetUsedPaletteIndex(&j.dc, 0x00FEFFFF), LONG(kPaletteMark | 254));
  GetPaletteIndex(&j.dc, 0x00336699);
  EXPECT_EQ(GetUsedPaletteIndex(&j.dc, 0x00336699), LONG(kPaletteMark | 2));
}

TEST(PagePalette, ColourClassesAccumulate) {
  struct Row {
    COLORREF colour;
    BYTE blackOrWhite, grey, chromatic;
  };
  const Row rows[] = {
      {0x000000, 1, 0, 0}, {0xFFFFFF, 1, 0, 0}, {0xFF000000, 1, 0, 0}, // the high byte is ignored
      {0x808080, 0, 1, 0}, {0x010101, 0, 1, 0}, {0xFEFEFE, 0, 1, 0},
      {0x010000, 0, 0, 1}, {0x0000FF, 0, 0, 1}, {0xFFFFFE, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.colour);
    BYTE b = 0, g = 0, c = 0;
    AnalyzeColor(r.colour, &b, &g, &c);
    EXPECT_EQ(b, r.blackOrWhite);
    EXPECT_EQ(g, r.grey);
    EXPECT_EQ(c, r.chromatic);
  }
  BYTE b = 0, g = 0, c = 0;
  AnalyzeColor(0x808080, &b, &g, &c);
  AnalyzeColor(0x0000FF, &b, &g, &c);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(g, 1);
  EXPECT_EQ(c, 1);
}

} // namespace
} // namespace vel::spool
