// Configuration filling and the row's plane layout.
#include "core/colour_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A print mode with `count` dyes: K (type 0, depth kDepth) then colour dyes.
PrintMode modeWith(WORD count, WORD kDepth, WORD cDepth, Res_2d k, Res_2d c) {
  PrintMode m{};
  m.SetDyeCount(count);
  m.SetResolution1(k);
  m.SetResolution2(c);
  for (WORD i = 0; i < count; ++i) {
    m.SetDye(i, i == 0 ? 0 : i, i == 0 ? k.x : c.x, i == 0 ? k.y : c.y, i == 0 ? kDepth : cDepth);
  }
  return m;
}

TEST(ColourPlanes, SliderProductAndAlgorithm) {
  EXPECT_EQ(sliderForIntensity(0), 4u);
  EXPECT_EQ(sliderForIntensity(4), 0u);
  // Beyond 4 the result is the middle position, not a further step down the scale.
  EXPECT_EQ(sliderForIntensity(7), 2u);
  struct Case {
    DWORD product, algorithm, photoPen, wantProduct, wantAlgorithm;
  } cases[] = {{17, 2, 0, 17, 7}, {17, 0, 0, 17, 0}, {17, 2, 1, 12, 7}, {16, 2, 0, 16, 2}};
  // The third case shows the order of the two rules: product 17 first turns algorithm 2 into 7,
  // then the photo pen changes the product to 12 and leaves the 7 in place.
  for (const Case& c : cases) {
    // The label packs the inputs into one number, so 17, 2 and 1 read as 1721.
    SCOPED_TRACE(c.product * 100 + c.algorithm * 10 + c.photoPen);
    ConfigurationInputs in;
    in.mode = modeWith(4, 1, 1, {300, 300}, {300, 300});
    in.printerClass = c.product;
    in.halftoning = c.algorithm;
    in.photoPen = c.photoPen;
    HalftoneSetup s;
    fillConfiguration(in, s);
    EXPECT_EQ(s.configuration.product, c.wantProduct);
    EXPECT_EQ(s.configuration.algorithm, c.wantAlgorithm);
  }
}

TEST(ColourPlanes, DyesByPensInUse) {
  // One setup serves all three modes in turn, so dyes or indexes left over from an earlier fill
  // would show up in the later checks.
  HalftoneSetup s;
  ConfigurationInputs in;
  // Six dyes select the table with high and low cyan and magenta. Colour depth 16 has to come out
  // as 3 levels, and black depth 1 as 2.
  in.mode = modeWith(6, 1, 16, {600, 600}, {300, 300});
  in.colourBand = true;
  in.colourBandWidth = 100;
  in.colourBitsPerPixel = 8;
  in.resolution2 = {300, 300};
  fillConfiguration(in, s);
  const uint32_t six[6] = {kDyeKHigh, kDyeCHigh, kDyeCLow, kDyeMHigh, kDyeMLow, kDyeYHigh};
  ASSERT_EQ(s.configuration.dyeCount, 6);
  for (int i = 0; i < 6; ++i) {
    const uint32_t type = s.dyes[i].dyeType;  // a packed field: read it, do not bind it
    EXPECT_EQ(type, six[i]) << i;
  }
  // The unary plus makes a temporary copy, because the macro takes references and a packed field
  // cannot be bound to one.
  EXPECT_EQ(+s.dyes[0].levels, 2);
  EXPECT_EQ(+s.dyes[1].levels, 3);
  EXPECT_EQ(s.blackDye, 0);
  EXPECT_EQ(s.firstColourDye, 1);
  EXPECT_EQ(s.blackPlanesPerRow, 2);  // colour y below black y
  EXPECT_EQ(s.configuration.maxInputRasterWidth, 100);
  // The configuration must point at the dyes of this very setup.
  EXPECT_EQ(s.configuration.dyes, s.dyes);

  // A single dye means no colour pens: black alone, at the mode's first resolution, with no first
  // colour dye.
  in.mode = modeWith(1, 1, 0, {600, 600}, {0, 0});
  fillConfiguration(in, s);
  EXPECT_EQ(s.configuration.dyeCount, 1);
  EXPECT_EQ(+s.dyes[0].xResolution, 600);
  EXPECT_EQ(s.firstColourDye, -1);

  // Four dyes without black depth: the three colour dyes only.
  in.mode = modeWith(4, 0, 1, {300, 300}, {300, 300});
  fillConfiguration(in, s);
  EXPECT_EQ(s.configuration.dyeCount, 3);
  EXPECT_EQ(+s.dyes[0].dyeType, uint32_t(kDyeCHigh));
  EXPECT_EQ(s.blackDye, -1);
  EXPECT_EQ(s.firstColourDye, 0);
}

TEST(ColourPlanes, LayoutReplicationLevelsAndEvenWidths) {
  // Black is twice as fine vertically as the rest, so it alone is replicated. The level counts 2,
  // 4, 8 and 2 then give 2, 2, 3 and 1 planes, which puts the last dye at plane 7 of 8.
  THTDye dyes[4] = {{kDyeKHigh, 2, 600, 600}, {kDyeCHigh, 4, 300, 300}, {kDyeMHigh, 8, 300, 300},
                    {kDyeYHigh, 2, 300, 300}};
  const uint16_t widths[4] = {10, 5, 5, 6};
  PlaneLayout l;
  ASSERT_EQ(layoutPlanes(dyes, 4, widths, l), 0);
  EXPECT_EQ(l.dye[0].replication, 2);
  EXPECT_EQ(l.dye[0].planesPerRow, 2);
  EXPECT_EQ(l.dye[1].planesPerLevel, 2);
  EXPECT_EQ(l.dye[2].planesPerLevel, 3);
  EXPECT_EQ(l.dye[3].firstPlane, 7);
  EXPECT_EQ(l.planeCount, 8);
  EXPECT_EQ(l.baseXResolution, 300);
  EXPECT_EQ(l.baseYResolution, 300);
  // That is 20 + 12 + 18 + 6 = 56 bytes, with the widths of 5 counted as 6.
  EXPECT_EQ(l.bufferSize, 2u * 10 + 2 * 6 + 3 * 6 + 6);

  // Widths 5, 5 and 6 take 18 bytes once each row is even.
  const THTDye three[3] = {{kDyeCHigh, 2, 300, 300}, {kDyeMHigh, 2, 300, 300}, {kDyeYHigh, 2, 300, 300}};
  // Skipping the first width leaves 5, 5 and 6 for the three colour dyes. The same layout object
  // is reused, and success overwrites it completely.
  ASSERT_EQ(layoutPlanes(three, 3, widths + 1, l), 0);
  EXPECT_EQ(l.bufferSize, 18u);
  // The 0xEE fill makes uncleared bytes visible: lendRaster has to zero the buffer up to its last
  // byte, 17.
  std::vector<BYTE> buffer(l.bufferSize, 0xEE);
  THTPlane planes[kMaxPlanes];
  THTRaster raster;
  THTDye copy[3] = {three[0], three[1], three[2]};
  lendRaster(l, copy, buffer.data(), planes, raster);
  // The first plane is 5 bytes wide, yet the second starts at 6 because of the even step.
  EXPECT_EQ(planes[1].data, buffer.data() + 6);
  EXPECT_EQ(planes[2].data, buffer.data() + 12);
  EXPECT_EQ(buffer[17], 0);
  EXPECT_EQ(raster.planeCount, 3);
  EXPECT_TRUE(allPlanesBlank(raster));
  planes[2].dirtyLength = 1;
  EXPECT_FALSE(allPlanesBlank(raster));
  exchangePlanes(raster, 0, 2);
  // The data pointer and the dirty length travel together, so the marked plane is now first.
  EXPECT_EQ(planes[0].data, buffer.data() + 12);
  EXPECT_EQ(planes[0].dirtyLength, 1);
}

TEST(ColourPlanes, MoreThanEighteenPlanesAreRefused) {
  // Six dyes of 8 levels: 18 planes fit; doubling one dye's rows does not.
  THTDye dyes[6];
  for (int i = 0; i < 6; ++i) {
    dyes[i] = {uint32_t(i), 8, 300, 300};
  }
  const uint16_t widths[6] = {4, 4, 4, 4, 4, 4};
  PlaneLayout l;
  ASSERT_EQ(layoutPlanes(dyes, 6, widths, l), 0);
  EXPECT_EQ(l.planeCount, 18);
  // The base stays at 300, so dye 0 now needs 6 planes. The first five dyes fill all 18, and the
  // last one's 3 no longer fit.
  dyes[0].yResolution = 600;
  PlaneLayout refused;
  EXPECT_EQ(layoutPlanes(dyes, 6, widths, refused), kRRErrTooManyPlanes);
  // The refused layout still has its initial count, so no half-built result reached the caller.
  EXPECT_EQ(refused.planeCount, 0);
}

} // namespace

namespace {

// The dirty lengths serve as labels that travel with the descriptors, which lets the final order
// be read back without looking at any row bytes.
TEST(ColourPlanes, SixPlanesGoOutKThenHighThenLow) {
  BYTE bytes[6] = {};
  THTPlane planes[6];
  for (int i = 0; i < 6; ++i) {
    planes[i] = THTPlane{&bytes[i], 1, 0, uint16_t(i), 0};  // dirty length = original index
  }
  THTRaster raster{nullptr, planes, 6, 6, 300, 300};
  sendOrder(raster);
  // K, C high, C low, M high, M low, Y high -> K, C high, M high, Y high, C low, M low.
  const uint16_t expected[6] = {0, 1, 3, 5, 2, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(planes[i].dirtyLength, expected[i]) << i;
  }
  // With any count other than six nothing moves, so position 2 keeps label 3 from the first call.
  raster.planeCount = 5;
  sendOrder(raster);
  EXPECT_EQ(planes[2].dirtyLength, 3);
}

TEST(ColourPlanes, BlackRowsMergeIntoTheBlackDye) {
  struct Case {
    const char* name;
    THTDye dye;
    uint16_t replication;
    Res_2d source;
    bool withB;
    BYTE want[2][4];  // the two planes' bytes
  } cases[] = {
      {"same resolution, one row per plane", {0, 2, 600, 600}, 2, {600, 600}, true,
       {{0x81, 0, 0, 0}, {0x0F, 0, 0, 0}}},
      {"source twice as tall: a | b", {0, 2, 600, 300}, 1, {600, 600}, true,
       {{0x8F, 0, 0, 0}, {0, 0, 0, 0}}},
      {"dye twice as wide: bits doubled", {0, 2, 600, 300}, 1, {300, 300}, false,
       {{0xC0, 0x03, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both planes start at zero, so the expected bytes are exactly what the merge put there.
    BYTE data[2][4] = {};
    THTPlane planes[2] = {{data[0], 4, 0, 0, 0}, {data[1], 4, 0, 0, 0}};
    THTRaster raster{nullptr, planes, 2, 1, 300, 300};
    // With one plane per level, the planes per row equal the replication: 2 sends b to the second
    // plane, 1 leaves that plane out.
    const PlaneLayout::Dye at{1, c.replication, c.replication, 0};
    const BYTE a[2] = {0x81, 0};
    const BYTE b[2] = {0x0F, 0};
    mergeBlackRows(raster, at, c.dye, a, c.withB ? b : nullptr, 2, c.source);
    EXPECT_EQ(std::memcmp(data, c.want, sizeof data), 0)
        << std::hex << int(data[0][0]) << " " << int(data[0][1]) << " " << int(data[1][0]);
    EXPECT_EQ(planes[0].dirtyLength, 4);
    // A plane outside the dye's row keeps dirty length 0, while a merged one is marked across all
    // 4 bytes although only 2 came from the source.
    EXPECT_EQ(planes[1].dirtyLength, c.replication == 2 ? 4 : 0);
  }
}

TEST(ColourPlanes, BlankBandRows) {
  // The first resolution wins when it is not zero: 2400 * 600 / 2400 = 600. The next call has 0
  // there and falls back to 300.
  EXPECT_EQ(blankBandRows(2400, 600, 300), 600u);
  EXPECT_EQ(blankBandRows(2400, 0, 300), 300u);
  EXPECT_EQ(blankBandRows(1200, 300, 0), 150u);
  // A negative distance must not turn into a huge unsigned count.
  EXPECT_EQ(blankBandRows(-5, 600, 300), 0u);
}

} // namespace
