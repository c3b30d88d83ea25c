// Tests of glyph drawing in the own output types.
#include <gtest/gtest.h>

#include <vector>

#include "testing/context_fixture.h"

using rastertest::ContextFixture;

namespace {

// A glyph set of one 8 x 3 glyph: a full row, then columns 3 to 7, then the
// last column.
std::vector<uint8_t> glyphSet() {
  std::vector<uint8_t> set(14 + 2 + 4 + 12, 0);
  rastertest::ListBuilder::header(set.data(), 90, kRplGlyphSet, 1, static_cast<uint32_t>(set.size()));
  vel::storeLE16(&set[12], 1);
  vel::storeLE16(&set[16], 3);
  vel::storeLE16(&set[18], 8);
  set[20] = 0xFF;
  set[24] = 0x1F;
  set[28] = 0x01;
  return set;
}

struct GlyphFixture : ContextFixture {
  std::vector<uint8_t> set = glyphSet();
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> words;
  GlyphFixture(RenderType type, WORD width, WORD height, SHORT top = 0, BYTE fill = 0)
      : ContextFixture(type, width, height, top, nullptr, fill) {
    context->glyphSetId = 90;
    context->glyphSet = set.data();
    context->glyphSetSize = static_cast<DWORD>(set.size());
  }
  SHORT draw(WORD opcode, std::vector<uint8_t> operandBytes, SHORT x, SHORT y) {
    bytes = std::move(operandBytes);
    context->bytes = {bytes.data(), bytes.data() + bytes.size()};
    context->words = {};
    context->x = x;
    context->y = y;
    return context->glyphsSlot(context, opcode);
  }
};

}  // namespace

TEST(Glyphs, RunMovesBeforeEachGlyph) {
  GlyphFixture f(kRenderPlanar8, 40, 10);
  f.colours(0x0000FF, 0xFFFFFF);
  EXPECT_EQ(f.draw(0x64, {3, 0, 0, 0, 1, 10, 0, 2, 10, 0}, 0, 0), 0);
  EXPECT_EQ(f.context->x, 20);
  EXPECT_EQ(f.context->y, 3);
  const std::pair<int, int> positions[] = {{0, 0}, {10, 1}, {20, 3}};
  for (const auto& [x0, y0] : positions) {
    EXPECT_EQ(f.band.row(y0, 0)[x0], 0xFF) << x0;
    EXPECT_EQ(f.band.row(y0 + 1, 0)[x0 + 2], 0x00) << x0;
    EXPECT_EQ(f.band.row(y0 + 1, 0)[x0 + 3], 0xFF) << x0;
  }
  EXPECT_EQ(f.context->bytes.left(), 0u);
}

TEST(Glyphs, CutOnEverySide) {
  // Band lines 10 to 17, 24 pixels wide. Ink as (x, band row).
  using Ink = std::vector<std::pair<int, int>>;
  auto span = [](int x0, int x1, int row) {
    Ink ink;
    for (int x = x0; x <= x1; ++x) ink.emplace_back(x, row);
    return ink;
  };
  auto join = [](std::vector<Ink> parts) {
    Ink all;
    for (const Ink& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    SHORT x, y;
    Ink ink;
  } cases[] = {
      {"left: from the fourth column", -3, 10, join({span(0, 4, 0), span(0, 4, 1), span(4, 4, 2)})},
      {"top: from the third row", 10, 8, span(17, 17, 0)},
      {"right: cut at the clip", 20, 14, join({span(20, 23, 4), span(23, 23, 5)})},
      {"wholly right", 24, 12, {}},
      {"wholly below", 0, 18, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlyphFixture f(kRenderPlanar8, 24, 8, /*top=*/10);
    f.colours(0x0000FF, 0);
    EXPECT_EQ(f.draw(0x60, {0}, c.x, c.y), 0);
    Ink ink;
    for (int r = 0; r < 8; ++r) {
      for (int x = 0; x < 24; ++x) {
        if (f.band.row(r, 0)[x] != 0) ink.emplace_back(x, r);
      }
    }
    EXPECT_EQ(ink, c.ink);
  }
}

TEST(Glyphs, MonoLevelsAndTheClipRightWithinAByte) {
  // Band 12 pixels wide: a glyph at x = 8 covers 8..15 but only 8..11 may be
  // written, also in the shared last byte.
  GlyphFixture f(kRenderMono, 12, 3);
  f.colours(0xFFFFFF, 0);
  f.draw(0x60, {0}, 8, 0);
  EXPECT_EQ(f.band.row(0)[1], 0xF0);
  f.colours(0x000000, 0);
  f.band.bits.assign(f.band.bits.size(), 0xFF);
  f.draw(0x60, {0}, 8, 0);
  EXPECT_EQ(f.band.row(0)[1], 0x0F);
  // Level 128: the matrix pattern of the page position, whatever ROP3 and
  // background mode say.
  GlyphFixture g(kRenderMono, 16, 3);
  g.colours(0x808080, 0xFFFFFF, kRLBackgroundOpaque);
  g.context->rop3 = 0x00;
  g.draw(0x60, {0}, 0, 0);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(g.band.bit(x, 0), kRLBuiltinThreshold[0][x] <= 128 ? 1 : 0) << x;
  EXPECT_EQ(g.band.row(0)[1], 0);
}

TEST(Glyphs, Planar8WritesTheColourBytes) {
  GlyphFixture f(kRenderPlanar8, 16, 3, 0, 0x77);
  f.colours(0x123456, 0);
  f.draw(0x60, {0}, 0, 0);
  EXPECT_EQ(f.band.row(0, 0)[5], 0x56);
  EXPECT_EQ(f.band.row(0, 1)[5], 0x34);
  EXPECT_EQ(f.band.row(0, 2)[5], 0x12);
  EXPECT_EQ(f.band.row(1, 0)[2], 0x77);  // clear glyph pixels keep their bytes
  EXPECT_EQ(f.band.row(0, 0)[8], 0x77);
}

TEST(Glyphs, MissingGlyphsDrawNothing) {
  GlyphFixture f(kRenderIndexed8, 16, 3);
  f.colours(0x000005, 0);
  // An index beyond the set, or no set: nothing drawn, and the error value
  // ends the list of a damaged spool file.
  EXPECT_EQ(static_cast<WORD>(f.draw(0x60, {7}, 0, 0)), kRLListError);
  f.context->glyphSet = nullptr;
  EXPECT_EQ(static_cast<WORD>(f.draw(0x60, {0}, 0, 0)), kRLListError);
  for (uint8_t b : f.band.bits) EXPECT_EQ(b, 0);
  EXPECT_EQ(static_cast<WORD>(f.draw(0x64, {2, 0, 0}, 0, 0)), kRLListError);  // operands run out
}
