// A recorded band with every kind of drawing (brush fills, lines, blits,
// stretches, glyphs) played whole and played cut into two bands at every
// row: the two parts together draw the same pixels, in every output type
// and through the plug-in.
#include <gtest/gtest.h>

#include <vector>

#include "render/playback_page.h"
#include "testing/bitmap_fixture.h"
#include "testing/context_fixture.h"
#include "testing/spool_builder.h"

using rastertest::colourOf;
using rastertest::ListBuilder;

namespace {

// Builds a one-band page in a test host's spool, with brushes, bitmaps, stretches, a glyph set and
// a display list that uses them, then renders line ranges of it into separate bitmaps. Page opens
// the render context in its constructor and closes it in its destructor; play can be called
// repeatedly in between. The test first checks that the full band differs from an untouched bitmap
// in every row, then compares the two parts of each cut with it row by row.
constexpr WORD kWidth = 40;
constexpr WORD kLines = 12;

std::vector<uint8_t> glyphSet(uint32_t id) {
  // One 10 x 4 glyph of alternating rows.
  std::vector<uint8_t> set(14 + 2 + 4 + 4 * 4, 0);
  ListBuilder::header(set.data(), id, kRplGlyphSet, 1, static_cast<uint32_t>(set.size()));
  vel::storeLE16(&set[12], 1);
  vel::storeLE16(&set[16], 4);
  vel::storeLE16(&set[18], 10);
  const uint8_t rows[4][2] = {{0xFF, 0xC0}, {0xAA, 0x80}, {0x55, 0x40}, {0xF0, 0xC0}};
  // Rows start at byte 20 and are 4 bytes apart, although 10 pixels need only 2; the rest stays
  // zero. In the second byte only the top two bits belong to the glyph.
  for (int r = 0; r < 4; ++r) {
    set[20 + 4 * r] = rows[r][0];
    set[21 + 4 * r] = rows[r][1];
  }
  return set;
}

// type is what RLOpenPage receives, while layout sets the planes and depth of the bitmaps. They
// are separate because the plug-in's type is a cast pointer to a name and does not describe a
// bitmap.
struct Page {
  TestHost host;
  RLPageContext page{};
  std::vector<DWORD> palette = std::vector<DWORD>(256);
  RenderType type;
  RenderType layout;

  explicit Page(RenderType t, RenderType bandLayout) : type(t), layout(bandLayout) {
    // The low byte is 5 x i modulo 256, which differs for each i, so no two palette entries are
    // equal.
    for (int i = 0; i < 256; ++i) palette[i] = static_cast<DWORD>((i * 0x0B0705) & 0xFFFFFF);
    rastertest::SpoolWriter w(host);
    const std::vector<COLORREF> colours = {colourOf(255, 0, 0), colourOf(0, 200, 30), colourOf(10, 20, 250),
                                           colourOf(128, 128, 128)};
    w.add(rastertest::brushRecord(70, 2, colourOf(0, 0, 160), 5));  // diagonal cross
    w.add(rastertest::brushRecord(71, 3, 60));
    w.add(rastertest::brushRecord(72, 3, 61));
    w.add(rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0x96));
    w.add(rastertest::bitmapOf(61, {3, 8, 2, 2, 0, {}, {colourOf(200, 100, 0), 0xFFFFFF, 0x102030, 0x808080}}));
    std::vector<uint32_t> values;
    // The values run 0, 3, 2, 1 and repeat, so they stay within the four palette colours.
    for (int i = 0; i < 9 * 7; ++i) values.push_back(static_cast<uint32_t>((i * 7) % 4));
    w.add(rastertest::bitmapOf(62, {1, 4, 9, 7, 1, colours, values}));
    std::vector<uint32_t> pixels;
    // The components stay in byte range: red and green reach 200, and blue falls from 200 to 26 at
    // the last pixel.
    for (int i = 0; i < 6 * 5; ++i) pixels.push_back(colourOf(40 * (i % 6), 50 * (i / 6), 200 - 6 * i));
    w.add(rastertest::bitmapOf(63, {3, 8, 6, 5, 0, {}, pixels}));
    // 24-bit 5 x 4 up to 13 x 9 at (20, 2), and 8-bit 12 x 10 down to 7 x 6.
    std::vector<uint8_t> rgb(5 * 4 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13);
    w.add(rastertest::stretchOf(80, {0, 0, 5, 4}, {20, 2, 33, 11}, {0, 0, 5, 4}, {20, 2, 33, 11}, 24, 5, 4, rgb, {}));
    std::vector<uint8_t> gray(12 * 10);
    for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(i % 4);
    w.add(rastertest::stretchOf(81, {0, 0, 12, 10}, {32, 5, 39, 11}, {0, 0, 12, 10}, {32, 5, 39, 11}, 8, 12, 10, gray,
                                colours));
    w.add(glyphSet(90));
    ListBuilder l;
    l.op(0x1B).w(2).d(colourOf(90, 160, 220)).d(0xFFFFFF);
    // Twelve rows high from row 0, so this fill crosses every cut. The next fill sets no row and
    // therefore starts at row 0 too.
    l.op(0x15).b(0xF0).op(0x10).d(0xFF808080).op(0x00).w(0).op(0x02).w(1).op(0x40).b(12).b(9);  // gray
    l.op(0x12).b(70).op(0x02).w(10).op(0x40).b(11).b(9);                                       // hatched
    l.op(0x1B).w(1).d(colourOf(200, 0, 90)).d(0xFFFFFF);
    l.op(0x12).b(71).op(0x00).w(1).op(0x02).w(2).op(0x41).w(10).w(16);                          // pattern
    l.op(0x12).b(72).op(0x15).b(0x5A).op(0x00).w(3).op(0x02).w(30).op(0x40).b(8).b(9);          // colour pattern
    l.op(0x1B).w(2).d(colourOf(0, 90, 0)).d(colourOf(250, 250, 200));
    // Runs from the top left to row 11, column 39, so a cut has to resume both the line's stepping
    // and its dash pattern in the middle.
    l.op(0x16).b(3).op(0x1A).w(0).op(0x00).w(0).op(0x02).w(0).op(0x20).w(11).w(39);             // dash-dot
    l.op(0x16).b(0).op(0x00).w(11).op(0x02).w(3).op(0x20).w(1).w(15);
    l.op(0x15).b(0xCC).op(0x00).w(-2).op(0x02).w(3).op(0x12).b(62).op(0x51);                     // cut above
    l.op(0x15).b(0xB8).op(0x12).b(70).op(0x00).w(6).op(0x02).w(12).op(0x12).b(63).op(0x51);
    l.op(0x15).b(0xCC).op(0x00).w(2).op(0x02).w(20).op(0x12).b(80).op(0x54);
    l.op(0x15).b(0x66).op(0x00).w(5).op(0x02).w(32).op(0x12).b(81).op(0x54);
    l.op(0x1B).w(1).d(colourOf(140, 140, 140)).d(0xFFFFFF);
    l.op(0x12).b(90).op(0x00).w(-1).op(0x02).w(14).op(0x60).b(0);
    // Each offset counts from the previous glyph: from row -1, column 14, the run places glyphs at
    // row 4, column 20 and at row 8, column 32.
    l.op(0x64).b(2).s(5).s(6).b(0).s(4).s(12).b(0);
    w.add(l.op(0x14).chunk(1, 0, kLines - 1));
    const PAGESTUFFtag stuff = rastertest::pageStuff(kWidth, kLines, kLines);
    // A fatal assertion cannot be used in a constructor, so the test itself checks renderContext
    // before it plays anything.
    EXPECT_EQ(RLOpenPage(&page, &stuff, type, palette.data(), host.callbacks(), host.context(), host.spoolFile(),
                         w.flushIndex()),
              0);
  }
  // The members are destroyed after this body, so the host and the palette still exist while the
  // page closes.
  ~Page() { RLClosePage(&page); }

  // Plays lines first..last into a band bitmap of their own.
  rastertest::BandBitmap play(int first, int last) {
    // The bitmap has full height for any range, and line first lands in its row 0. The fixed fill
    // gives ROPs that read the destination, such as 0x5A and 0x66, the same starting pixels in the
    // whole and the cut bands.
    rastertest::BandBitmap band(kWidth, kLines, rastertest::planesFor(layout), rastertest::bitsFor(layout), 0x3C);
    EXPECT_EQ(RLRenderRPL(&page, 1, &band.header, static_cast<WORD>(first), static_cast<WORD>(last)), 0);
    return band;
  }
};

}  // namespace

TEST(BandCut, EveryRowCutDrawsWhatOneBandDraws) {
  struct Output {
    const char* name;
    RenderType type, layout;
  } outputs[] = {{"type 0", kRenderMono, kRenderMono},
                 {"type 4", kRenderPlanar1, kRenderPlanar1},
                 {"type 10", kRenderIndexed8, kRenderIndexed8},
                 {"type 15", kRenderPlanar8, kRenderPlanar8},
                 {"plug-in", reinterpret_cast<RenderType>(u"veldeep.DLL"), kRenderPlanar8}};
  for (const Output& out : outputs) {
    SCOPED_TRACE(out.name);
    Page p(out.type, out.layout);
    ASSERT_NE(p.page.renderContext, nullptr);
    rastertest::BandBitmap whole = p.play(0, kLines - 1);
    // The list drew something in every row.
    rastertest::BandBitmap blank(kWidth, kLines, rastertest::planesFor(out.layout), rastertest::bitsFor(out.layout), 0x3C);
    // Counts the bytes of all planes of a row, so the comparisons cover each colour plane.
    const size_t rowBytes = static_cast<size_t>(whole.header.bmPlanes) * whole.header.bmWidthBytes;
    // Without this check, a renderer that draws nothing would pass the comparisons below.
    for (int r = 0; r < kLines; ++r) {
      EXPECT_NE(std::vector<uint8_t>(whole.row(r), whole.row(r) + rowBytes),
                std::vector<uint8_t>(blank.row(r), blank.row(r) + rowBytes))
          << "row " << r;
    }
    // Cuts run from 1 to 11, so neither part is ever empty.
    for (int cut = 1; cut < kLines; ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut);
      rastertest::BandBitmap upper = p.play(0, cut - 1);
      rastertest::BandBitmap lower = p.play(cut, kLines - 1);
      for (int r = 0; r < kLines; ++r) {
        const uint8_t* got = r < cut ? upper.row(r) : lower.row(r - cut);
        ASSERT_EQ(std::vector<uint8_t>(got, got + rowBytes), std::vector<uint8_t>(whole.row(r), whole.row(r) + rowBytes))
            << "row " << r;
      }
    }
  }
}
