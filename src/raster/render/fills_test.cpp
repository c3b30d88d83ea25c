// Tests of the fill slots of the four own output types and the span list.
#include <gtest/gtest.h>

#include <vector>

#include "render/rop3.h"
#include "testing/context_fixture.h"

using rastertest::ContextFixture;

namespace {

struct TypeCase {
  const char* name;
  RenderType type;
};
const TypeCase kTypes[] = {{"mono", kRenderMono}, {"planar1", kRenderPlanar1}, {"indexed8", kRenderIndexed8},
                           {"planar8", kRenderPlanar8}};

// Value of pixel (x, row) in plane p: the bit for 1-bit types, the byte else.
int pixel(ContextFixture& f, int x, int row, int p = 0) {
  if (f.band.header.bmBitsPixel == 1) return f.band.bit(x, row, p);
  return f.band.row(row, p)[x];
}

int planes(const ContextFixture& f) { return f.band.header.bmPlanes; }
int fullValue(const ContextFixture& f) { return f.band.header.bmBitsPixel == 1 ? 1 : 0xFF; }

// True when exactly the pixels of [x0, x1) x [y0, y1) hold `inside` in every
// plane and all others hold `outside`.
::testing::AssertionResult covers(ContextFixture& f, int x0, int x1, int y0, int y1, int inside, int outside) {
  for (int y = 0; y < f.band.header.bmHeight; ++y) {
    for (int x = 0; x < f.band.header.bmWidth; ++x) {
      for (int p = 0; p < planes(f); ++p) {
        const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
        const int v = pixel(f, x, y, p);
        if (v != (in ? inside : outside)) {
          return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") plane " << p << " is " << v;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Fill, ConstantCodesInEveryOutputType) {
  for (const TypeCase& t : kTypes) {
    SCOPED_TRACE(t.name);
    {
      ContextFixture f(t.type, 40, 6);
      f.context->rop3 = 0xFF;
      EXPECT_EQ(f.fill(3, 1, 20, 3), 0);
      EXPECT_TRUE(covers(f, 3, 23, 1, 4, fullValue(f), 0));
      // 0x55 inverts every covered bit of every plane.
      f.context->rop3 = 0x55;
      f.fill(10, 2, 30, 4);
      for (int p = 0; p < planes(f); ++p) {
        EXPECT_EQ(pixel(f, 5, 2, p), fullValue(f));   // set, not covered
        EXPECT_EQ(pixel(f, 12, 2, p), 0);             // set, inverted
        EXPECT_EQ(pixel(f, 30, 5, p), fullValue(f));  // clear, inverted
      }
    }
    {
      // 0xCC needs a source, which fills have not: it fills like 0x00.
      ContextFixture f(t.type, 40, 6, 0, nullptr, 0xFF);
      f.context->rop3 = 0xCC;
      f.fill(0, 0, 8, 2);
      EXPECT_TRUE(covers(f, 0, 8, 0, 2, 0, fullValue(f)));
      // 0xAA changes nothing.
      f.context->rop3 = 0xAA;
      f.fill(0, 0, 40, 6);
      EXPECT_TRUE(covers(f, 0, 8, 0, 2, 0, fullValue(f)));
    }
  }
}

TEST(Fill, SolidBrushInEveryOutputType) {
  // White and black brushes give all-ones and all-zeros in every type; a
  // colour gives its own bytes in the 8-bit types.
  for (const TypeCase& t : kTypes) {
    SCOPED_TRACE(t.name);
    ContextFixture f(t.type, 48, 8);
    f.context->rop3 = 0xF0;
    f.solidBrush(0xFFFFFF);
    f.fill(5, 0, 30, 4);
    EXPECT_TRUE(covers(f, 5, 35, 0, 4, fullValue(f), 0));
    f.solidBrush(0x000000);
    f.fill(5, 0, 10, 4);
    EXPECT_TRUE(covers(f, 15, 35, 0, 4, fullValue(f), 0));
  }
  ContextFixture deep(kRenderPlanar8, 16, 2);
  deep.context->rop3 = 0xF0;
  deep.solidBrush(0x123456);
  deep.fill(2, 1, 3, 1);
  EXPECT_EQ(deep.band.row(1, 0)[2], 0x56);
  EXPECT_EQ(deep.band.row(1, 1)[3], 0x34);
  EXPECT_EQ(deep.band.row(1, 2)[4], 0x12);
  EXPECT_EQ(deep.band.row(1, 0)[5], 0);
  ContextFixture indexed(kRenderIndexed8, 16, 2);
  indexed.context->rop3 = 0xF0;
  indexed.solidBrush(0x000042);  // without a palette: the red byte
  indexed.fill(0, 0, 4, 1);
  EXPECT_EQ(indexed.band.row(0)[3], 0x42);
}

TEST(Fill, PaletteWhiteAndBlackForConstantCodes) {
  std::vector<DWORD> palette(256, 0x00808080);
  palette[7] = 0x00FFFFFF;
  palette[9] = 0x00000000;
  ContextFixture f(kRenderIndexed8, 16, 2, 0, palette.data());
  f.context->rop3 = 0xFF;
  f.fill(0, 0, 4, 1);
  f.context->rop3 = 0x00;
  f.fill(4, 0, 4, 1);
  EXPECT_EQ(f.band.row(0)[0], 7);
  EXPECT_EQ(f.band.row(0)[4], 9);
}

TEST(Fill, MonoEdgeBytes) {
  ContextFixture f(kRenderMono, 32, 3);
  f.context->rop3 = 0xFF;
  f.fill(7, 0, 1, 3);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(f.band.row(r)[0], 0x01);
    EXPECT_EQ(f.band.row(r)[1], 0x00);
  }
  ContextFixture g(kRenderMono, 32, 1);
  g.context->rop3 = 0xFF;
  g.fill(3, 0, 2, 1);
  EXPECT_EQ(g.band.row(0)[0], 0x18);
  g.fill(13, 0, 12, 1);  // right edge inside byte 3
  EXPECT_EQ(g.band.row(0)[1], 0x07);
  EXPECT_EQ(g.band.row(0)[2], 0xFF);
  EXPECT_EQ(g.band.row(0)[3], 0x80);
}

TEST(Fill, ClippedToTheBand) {
  // Rows above and below the band and columns outside it are cut, whatever
  // the clip flag says; nothing outside the band bitmap is written.
  ContextFixture f(kRenderPlanar8, 20, 4, /*top=*/100);
  f.context->rop3 = 0xFF;
  f.context->bandClip = 1;
  f.fill(0, 90, 20, 5);  // wholly above
  f.fill(0, 104, 20, 5);  // starts at the end line
  f.fill(0, 0, 0, 200);  // width 0
  EXPECT_TRUE(covers(f, 0, 0, 0, 0, 0xFF, 0));
  f.fill(-5, 98, 10, 3);  // crosses the top and the left edge
  EXPECT_TRUE(covers(f, 0, 5, 0, 1, 0xFF, 0));
  f.context->bandClip = 0;
  f.fill(15, 103, 60000, 40);  // columns and rows far past the band
  EXPECT_EQ(f.band.row(3, 2)[19], 0xFF);
  EXPECT_EQ(f.band.row(3, 2)[14], 0x00);
}

TEST(Fill, PatternAnchoredToThePage) {
  // A gray brush in type 0 is the dithered tile; a fill at (13, 5) takes
  // pattern column 5 and row 5 for its first pixel.
  ContextFixture f(kRenderMono, 64, 16);
  f.context->rop3 = 0xF0;
  f.solidBrush(0x808080);
  f.fill(13, 5, 11, 9);
  const BYTE* tile = f.context->realizedPattern;
  for (int y = 5; y < 14; ++y) {
    for (int x = 13; x < 24; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      EXPECT_EQ(f.band.bit(x, y), (tile[y % 8] >> (7 - x % 8)) & 1);
    }
  }
  // Gray 128 sets the 32 pixels of each 8 x 8 cell whose threshold is at
  // most 128.
  int set = 0;
  for (int r = 0; r < 8; ++r) set += __builtin_popcount(tile[r]);
  EXPECT_EQ(set, 32);
}

TEST(Fill, HatchedBrushTransparentOnlyUnderTheMask) {
  for (const TypeCase& t : kTypes) {
    SCOPED_TRACE(t.name);
    ContextFixture f(t.type, 32, 8, 0, nullptr, 0x00);
    f.context->rop3 = 0xF0;
    f.solidBrush(0xFFFFFF);
    // Stand in for a hatched brush: a white tile whose mask holds one
    // vertical line at pattern column 2.
    vel::storeLE16(f.context->inlineBrush + raster::kBrushStyleOffset, raster::kBrushHatched);
    for (int r = 0; r < 8; ++r) f.context->realizedMask[r] = 0x20;
    f.colours(0, 0xFFFFFF, kRLBackgroundTransparent);
    f.fill(0, 0, 32, 8);
    for (int x = 0; x < 32; ++x) EXPECT_EQ(pixel(f, x, 3, planes(f) - 1) != 0, x % 8 == 2) << x;
    f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
    f.fill(0, 0, 32, 8);
    EXPECT_TRUE(covers(f, 0, 32, 0, 8, fullValue(f), 0));
  }
}

TEST(Fill, SpanListKeepsThePosition) {
  ContextFixture f(kRenderMono, 32, 8);
  f.context->rop3 = 0xFF;
  f.context->x = 3;
  f.context->y = 4;
  f.context->x2 = 5;
  // n = 3 spans (y, x, x2).
  const std::vector<BYTE> words = {3, 0, 1, 0, 0, 0, 8, 0, 2, 0, 4, 0, 6, 0, 3, 0, 9, 0, 1, 0};
  f.context->words = {words.data(), words.data() + words.size()};
  EXPECT_EQ(RLFillSpanList(f.context), 0);
  EXPECT_EQ(f.context->x, 3);
  EXPECT_EQ(f.context->y, 4);
  EXPECT_EQ(f.context->x2, 5);
  EXPECT_EQ(f.band.row(1)[0], 0xFF);
  EXPECT_EQ(f.band.row(2)[0], 0x0C);
  EXPECT_EQ(f.band.row(3)[0], 0x00);  // x2 below x: empty
  // A count beyond the stream is an error and reads nothing past it.
  const std::vector<BYTE> shortList = {2, 0, 1, 0, 0, 0, 8, 0};
  f.context->words = {shortList.data(), shortList.data() + shortList.size()};
  EXPECT_EQ(RLFillSpanList(f.context), kRLListError);
}
