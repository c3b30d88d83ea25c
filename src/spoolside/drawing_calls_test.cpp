// The conversions of the drawing handlers: raster operations and mixes,
// surfaces prepared for DIB calls, dash descriptions, and the handler rules
// that a kernel stream does not reach.
#include "drawing_calls.h"
#include "stream_builder_test_util.h"

#include <gtest/gtest.h>

namespace vel::spool::testing {
namespace {

// These tests pin down the drawing conversions with fixed inputs and exact results. The
// raster-operation, surface and dash tests call the conversion functions directly. The bit-block
// tests instead hand a whole block, as bytes, to a Job and look at what its recording target
// received. A test surface owns its pixels in ownBits while bits points at them, and FixSurf
// returns either that surface or the 24-bit one held by copy, so both must outlive the result.
TEST(DrawingCalls, RasterOperationsAndMixes) {
  EXPECT_EQ(Rop3Code(0x00), 0x00000042u);
  EXPECT_EQ(Rop3Code(0xCC), 0x00CC0020u);
  EXPECT_EQ(Rop3Code(0xF0), 0x00F00021u);
  EXPECT_EQ(Rop3Code(0xFF), 0x00FF0062u);
  // The background code comes from the high byte, AA; the low byte CC is the foreground's.
  EXPECT_EQ(dwROP4toROP3_BG(0xAACC), 0x00AA0029u);
  EXPECT_EQ(Rop2FromRop3(0xF0), 13); // pattern copy: copy pen
  // Bits 5, 4, 1 and 0 of the ternary code, read as one number plus 1, give the binary one: 5A
  // yields 0110, which is 6, so 7.
  EXPECT_EQ(Rop2FromRop3(0x5A), 7);  // pattern invert: xor pen
  EXPECT_EQ(Rop2FromRop3(0x00), 1);
  DRAWMODE dm{};
  // The low byte 0D is the foreground mix, 13. The high byte 0B, 11, leaves the destination alone,
  // hence the transparent background.
  GetRop2AndBKModeFromMix(0x0B0D, &dm);
  EXPECT_EQ(dm.Rop2, 13);
  EXPECT_EQ(dm.bkMode, kBkTransparent);
  GetRop2AndBKModeFromMix(0x0D0D, &dm);
  EXPECT_EQ(dm.bkMode, kBkOpaque);
}

OURSURFOBJ surface16(std::vector<WORD> pixels, std::vector<DWORD> masks = {}, WORD flags = 0) {
  OURSURFOBJ s;
  s.width = static_cast<DWORD>(pixels.size());
  s.height = 1;
  s.format = 4;
  // Rows are padded to four bytes: three pixels take 6 bytes and get a stride of 8.
  s.stride = ((s.width * 2 + 3) / 4) * 4;
  s.ownBits.assign(s.stride, 0);
  std::memcpy(s.ownBits.data(), pixels.data(), 2 * pixels.size());
  // This points into the vector's own buffer, so the surface has to be returned by elision or
  // move; a copied one would still point at the old buffer.
  s.bits = s.ownBits.data();
  s.byteCount = s.stride;
  s.palette = masks;
  s.paletteCount = static_cast<WORD>(masks.size());
  s.flags = flags;
  return s;
}

TEST(DrawingCalls, SixteenBitSurfacesStateTheirMasks) {
  {
    OURSURFOBJ s = surface16({0x7FFF, 0x001F});
    std::unique_ptr<OURSURFOBJ> copy;
    const OURSURFOBJ* out = FixSurf(&s, &copy);
    ASSERT_EQ(out->format, 5u);
    // Without masks the pixels count as 5-5-5. Bytes come out blue first, so 0x001F gives 255, 0,
    // 0, with 31 widened to 255.
    EXPECT_EQ(Bytes(out->bits, out->bits + 6), (Bytes{255, 255, 255, 255, 0, 0}));
  }
  {
    // 5-6-5: green 0x07E0 is full green, not green and one bit of red.
    OURSURFOBJ s = surface16({0x07E0, 0xF800}, {0xF800, 0x07E0, 0x001F});
    std::unique_ptr<OURSURFOBJ> copy;
    const OURSURFOBJ* out = FixSurf(&s, &copy);
    EXPECT_EQ(Bytes(out->bits, out->bits + 6), (Bytes{0, 255, 0, 0, 0, 255}));
    EXPECT_EQ(out->paletteCount, 0);
  }
}

TEST(DrawingCalls, ThirtyTwoBitAndTopDownSurfacesAreDrawable) {
  OURSURFOBJ s;
  s.width = 1;
  s.height = 2;
  s.format = 6;
  s.stride = 4;
  s.ownBits = {1, 2, 3, 4, 5, 6, 7, 8};
  s.bits = s.ownBits.data();
  s.byteCount = 8;
  s.flags = 1; // top-down
  s.swapRedBlue = 1;
  std::unique_ptr<OURSURFOBJ> copy;
  const OURSURFOBJ* out = FixSurf(&s, &copy);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(BMFtoBPP(out->format), 24);
  // One 24-bit pixel takes 3 bytes, padded to 4, so every fourth byte compared below is padding.
  EXPECT_EQ(out->stride, 4u);
  // Rows reversed, red and blue exchanged, the fourth byte dropped.
  EXPECT_EQ(Bytes(out->bits, out->bits + 8), (Bytes{7, 6, 5, 0, 3, 2, 1, 0}));
  // The top-down bit must go along with the flip, or the reversed rows would be read upside down.
  EXPECT_EQ(out->flags & 1, 0);
}

TEST(DrawingCalls, DashDescriptions) {
  auto la = [](DWORD flags, std::vector<LONG> styles) {
    LineAttributesHeader h{kLineAttributes, flags, static_cast<DWORD>(styles.size()), 0};
    Bytes b = bytesOf(h);
    for (LONG s : styles) {
      b.insert(b.end(), reinterpret_cast<BYTE*>(&s), reinterpret_cast<BYTE*>(&s) + 4);
    }
    return b;
  };
  auto entries = [](const Bytes& b) {
    std::vector<DWORD> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
  };
  // Flag 4 starts the line with a gap: a zero dash comes first and a zero gap evens the count.
  // Lengths are scaled by 5, so 2 and 3 become 10 and 15, 25 in total over 4 entries.
  const Bytes gap = la(4, {2, 3});
  EXPECT_EQ(entries(GetPenStyleFromLineAttributes(gap.data(), static_cast<DWORD>(gap.size()))),
            (std::vector<DWORD>{25 | (4u << 16), 0, 10, 15, 0}));
  // An odd list is written twice so that dashes and gaps pair up: 5, 10, 15 doubled is 6 entries
  // with a total of 60.
  const Bytes odd = la(0, {1, 2, 3});
  EXPECT_EQ(entries(GetPenStyleFromLineAttributes(odd.data(), static_cast<DWORD>(odd.size()))),
            (std::vector<DWORD>{60 | (6u << 16), 5, 10, 15, 5, 10, 15}));
  const Bytes solid = la(0, {});
  EXPECT_TRUE(GetPenStyleFromLineAttributes(solid.data(), static_cast<DWORD>(solid.size())).empty());
}

TEST(DrawingCalls, BitBltNeedsWhatItsRasterOperationUses) {
  struct Case {
    const char* name;
    DWORD rop4;
    bool brush, sourcePoint, target;
    bool ok;
  } cases[] = {
      {"source copy without a source point", 0xCCCC, false, false, true, false},
      {"pattern copy without a brush", 0xF0F0, false, true, true, false},
      {"pattern copy without a target", 0xF0F0, true, true, false, false},
      {"destination invert needs nothing but the target", 0x5555, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitBltBlock b{};
    b.id = kBitBlt | kLastBlockBit;
    b.hasTarget = c.target;
    b.target = {0, 0, 4, 4};
    b.hasSourcePoint = c.sourcePoint;
    b.brushKind = c.brush ? kBrushSolid : kBrushNone;
    b.rop4 = c.rop4;
    Job job;
    EXPECT_EQ(job.write(bytesOf(b)), c.ok);
    // A refused block must leave no partial drawing behind.
    EXPECT_EQ(job.target.calls.size(), c.ok ? 1u : 0u);
    if (c.ok) {
      EXPECT_EQ(job.target.calls[0].drawMode.Rop2, 6); // R2_NOT
      EXPECT_FALSE(job.target.calls[0].hasBrush);
    }
  }
}

TEST(DrawingCalls, StretchBltWithoutSourceDrawsNothingAndSucceeds) {
  StretchBltBlock b{};
  b.id = kStretchBlt | kLastBlockBit;
  b.hasDestination = b.hasSourceRect = 1;
  Job job;
  EXPECT_TRUE(job.write(bytesOf(b)));
  EXPECT_TRUE(job.target.calls.empty());
}

} // namespace
} // namespace vel::spool::testing

namespace vel::spool::testing {
namespace {

// Run-length bits have no rows: a top-down run-length source with a stride
// far beyond its bytes is passed on as it is, never flipped.
TEST(DrawingCalls, RunLengthSourcesAreNotFlipped) {
  OURSURFOBJ s;
  s.width = 100;
  s.height = 100;
  s.format = 8; // BMF_8RLE
  // At this stride 100 rows would span 6,553,600 bytes, while the source holds 4; flipping by rows
  // would read far outside it.
  s.stride = 0x10000;
  s.ownBits = {1, 2, 3, 4};
  s.bits = s.ownBits.data();
  s.byteCount = 4;
  s.flags = 1;
  s.swapRedBlue = 1;
  s.palette = {0x00010203};
  s.paletteCount = 1;
  std::unique_ptr<OURSURFOBJ> copy;
  OURSURFOBJ* out = FixSurf(&s, &copy);
  EXPECT_EQ(out, &s);
  EXPECT_EQ(s.ownBits, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(s.palette[0], 0x00030201u) << "the palette is put in order";
}

} // namespace
} // namespace vel::spool::testing
