// Realized pens and brushes of the recorder, and the colour and font queries.
#include "record/realize.h"

#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "record/bitmap_objects.h"
#include "record/output.h"
#include "record/record_fixture.h"

using recordtest::RecordedPage;

namespace {

std::vector<BYTE> brushDescription(WORD style, COLORREF colour, WORD hatch = 0, COLORREF back = 0xFFFFFF) {
  std::vector<BYTE> d(16, 0);
  vel::storeLE16(d.data(), style);
  vel::storeLE32(d.data() + 2, colour);
  vel::storeLE16(d.data() + 6, hatch);
  vel::storeLE32(d.data() + 8, back);
  return d;
}

// Copy pen, opaque, black on white.
DRAWMODE copyMode() {
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 2;
  dm.TextColor = 0x000000;
  dm.bkColor = 0xFFFFFF;
  return dm;
}

}  // namespace

TEST(Realize, SizesPensAndHatches) {
  RecordedPage p(32, 32, 8);
  void* dev = p.host.context();
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectPen, nullptr, nullptr, nullptr), sizeof(RBRealizedPen));
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectBrush, nullptr, nullptr, nullptr), sizeof(RBRealizedBrush));
  BYTE penIn[16] = {};
  vel::storeLE32(penIn + 12, 0x112233);
  RBRealizedPen pen{};
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectPen, penIn, &pen, nullptr), sizeof pen);
  EXPECT_EQ(vel::loadLE32(pen.brush.part + 2), 0x112233u);
  EXPECT_EQ(pen.brush.objectId, 0u);
  RBRealizedBrush brush{};
  const auto hatched = brushDescription(2, 0xFF, 7);
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectBrush, hatched.data(), &brush, nullptr), sizeof brush);
  EXPECT_EQ(vel::loadLE16(brush.part + 6), 4);
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectFont, hatched.data(), &brush, nullptr), 0u);
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, 9, hatched.data(), &brush, nullptr), 0u);
  // On a rotated page hatch 0 becomes 1 (a square page keeps its geometry).
  RecordedPage r(32, 32, 8);
  r.close();
  r.stuff.bytes[raster::kPsRotated] = 1;
  ASSERT_EQ(RBOpenPage(&r.handle, &r.stuff, kRenderPlanar8, nullptr, r.host.callbacks(), r.host.context(), 500000), 0);
  const auto horizontal = brushDescription(2, 0xFF, 0);
  EXPECT_EQ(RBRealizeObject(&r.handle, r.host.context(), kRBObjectBrush, horizontal.data(), &brush, nullptr),
            sizeof brush);
  EXPECT_EQ(vel::loadLE16(brush.part + 6), 1);
}

TEST(Realize, PatternBrushRoundTrip) {
  // A 1-bit pattern whose first row is 0xF0 gives the pattern row 0x0F; the
  // pattern brush fills a rectangle on a recording page with its bits.
  rastertest::BandBitmap pattern(8, 8, 1, 1, 0);
  for (int y = 0; y < 8; ++y) pattern.row(y)[0] = y == 0 ? 0xF0 : 0xAA;
  RecordedPage p(16, 16, 8);
  void* dev = p.host.context();
  RBRealizedBrush brush{};
  const auto desc = brushDescription(3, 0);
  ASSERT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectBrush, desc.data(), &brush, &pattern.header), sizeof brush);
  ASSERT_NE(brush.pattern, nullptr);
  EXPECT_EQ(brush.pattern->Bits()[0], 0x0F);
  // No usable pattern: not realized.
  rastertest::BandBitmap small(4, 4, 1, 1, 0);
  RBRealizedBrush none{};
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, kRBObjectBrush, desc.data(), &none, &small.header), 0u);
  const DRAWMODE dm = copyMode();
  QMPOINT r[2] = {{0, 0}, {16, 16}};
  EXPECT_EQ(RBOutput(&p.handle, dev, kRBOutputRectangle, 2, r, nullptr, &brush, &dm, nullptr, nullptr, nullptr, nullptr),
            1);
  ASSERT_EQ(p.close(), 0);
  const auto rows = p.play();
  // Two colours come out (the pattern's set and clear bits), in an 8-pixel
  // period on both axes.
  int drawn = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      drawn += rows[y][x] == '#';
      EXPECT_EQ(rows[y][x], rows[y % 8][x % 8]) << x << "," << y;
    }
  EXPECT_GT(drawn, 0);
  EXPECT_LT(drawn, 256);
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, -kRBObjectBrush, &brush, nullptr, nullptr), sizeof brush);
  EXPECT_EQ(brush.pattern, nullptr);
}

TEST(Realize, ColourInfoAndFonts) {
  RecordedPage p(16, 16, 8);
  DWORD out = 0;
  EXPECT_EQ(RBColorInfo(&p.handle, p.host.context(), 0x123456, &out), 0x123456u);
  EXPECT_EQ(out, 0x123456u);
  rastertest::BandBitmap gray(8, 8, 1, 8);
  EXPECT_EQ(RBColorInfo(&p.handle, &gray.header, 0x123456, &out), 0u);
  EXPECT_EQ(RBEnumDFonts(&p.handle, &gray.header), 0);
  EXPECT_EQ(RBEnumDFonts(&p.handle, p.host.context()), 1);
  rastertest::BandBitmap mono(8, 8, 1, 1);
  EXPECT_EQ(RBColorInfo(&p.handle, &mono.header, 7, nullptr), 7u);
}

TEST(Realize, PatternBrushOutlivesTheMemoryBitmapPage) {
  // A pattern brush realized while a memory bitmap was the target, used
  // there, then on the recording page after that bitmap's page is gone: the
  // pattern is spooled under the recording page's id and plays.
  rastertest::BandBitmap pattern(8, 8, 1, 1, 0);
  for (int y = 0; y < 8; ++y) pattern.row(y)[0] = 0xF0;
  RecordedPage p(16, 16, 8);
  void* dev = p.host.context();
  rastertest::BandBitmap mono(16, 16, 1, 1, 0xFF);
  mono.header.bmDC = static_cast<DeviceContext*>(dev);
  RBRealizedBrush brush{};
  const auto desc = brushDescription(3, 0);
  ASSERT_EQ(RBRealizeObject(&p.handle, &mono.header, kRBObjectBrush, desc.data(), &brush, &pattern.header), sizeof brush);
  const DRAWMODE dm = copyMode();
  QMPOINT r[2] = {{0, 0}, {16, 16}};
  EXPECT_EQ(RBOutput(&p.handle, &mono.header, kRBOutputRectangle, 2, r, nullptr, &brush, &dm, nullptr, nullptr, nullptr,
                     nullptr),
            1);
  // A bitmap of the other kind replaces the memory-bitmap page.
  rastertest::BandBitmap colour(4, 4, 3, 8, 0xFF);
  colour.header.bmDC = mono.header.bmDC;
  ASSERT_EQ(RBSelectTarget(&p.handle, &colour.header), 1);
  EXPECT_EQ(RBOutput(&p.handle, dev, kRBOutputRectangle, 2, r, nullptr, &brush, &dm, nullptr, nullptr, nullptr, nullptr),
            1);
  ASSERT_EQ(p.close(), 0);
  const auto rows = p.play();
  int drawn = 0;
  for (const auto& row : rows) drawn += static_cast<int>(std::count(row.begin(), row.end(), '#'));
  EXPECT_EQ(drawn, 16 * 16 / 2);
  EXPECT_EQ(RBRealizeObject(&p.handle, dev, -kRBObjectBrush, &brush, nullptr, nullptr), sizeof brush);
}
