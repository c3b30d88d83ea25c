// RBExtTextOut: glyph references through the font's cache and the page's
// glyph sets, clipped and large glyphs as images, memory bitmaps, bars; the
// sine table, glyph scaling and turning, and the three glyph caches.
#include "record/ext_text_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "record/glyph_cache.h"
#include "record/glyph_set_batch.h"
#include "record/realize.h"
#include "record/record_fixture.h"

using recordtest::RecordedPage;

namespace {

// The page is 96 x 64 pixels in bands of 16 rows, so rows 16, 32 and 48 each start a new band.
// Tests pick their y positions with these boundaries in mind.
constexpr WORD kW = 96, kH = 64, kBand = 16;

// Glyphs drawn as pictures: '#' ink. Origin: x 1 right of the pen, top 6
// above the baseline; the font's ascent is 8, so the glyph's top is 2 below
// the cell's top.
struct Picture {
  // One string per pixel row, top first. There must be at least one row and the rows must be
  // equally long, since the glyph's width is taken from the first.
  std::vector<std::string> rows;
  SHORT originX = 1, originY = 6;
};
class PictureSource final : public RBGlyphSource {
 public:
  std::map<DWORD, Picture> glyphs;
  // Counts the calls to Rows. It rises when a glyph's bits are made, so tests can tell a reused
  // cache entry from a glyph drawn afresh.
  int rowsAsked = 0;
  bool Metrics(DWORD code, RBGlyphMetrics* out) override {
    // Looks up with find, not operator[], so asking for an unknown code adds no empty picture to
    // the map.
    auto it = glyphs.find(code);
    if (it == glyphs.end()) return false;
    const Picture& p = it->second;
    *out = RBGlyphMetrics{static_cast<WORD>(p.rows[0].size()), static_cast<WORD>(p.rows.size()), p.originX, p.originY};
    return true;
  }
  // Ink is ORed in and blank pixels are not written, so the buffer must arrive zeroed. Pixel x = 9
  // sets bit 0x40 of byte 1 in its row. A code without a picture throws from at(), so Metrics has
  // to have succeeded first.
  void Rows(DWORD code, BYTE* bits, DWORD rowBytes) override {
    ++rowsAsked;
    const Picture& p = glyphs.at(code);
    for (size_t y = 0; y < p.rows.size(); ++y)
      for (size_t x = 0; x < p.rows[y].size(); ++x)
        if (p.rows[y][x] == '#') bits[y * rowBytes + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
  }
};

// A is 5 x 5, B 3 x 3 and C 8 x 4 pixels. The space has no picture, so Metrics would answer false
// for it.
PictureSource pictures() {
  PictureSource s;
  s.glyphs['A'] = {{"#####", "#...#", "#####", "#...#", "#...#"}};
  s.glyphs['B'] = {{"###", "###", "###"}};
  s.glyphs['C'] = {{"#......#", ".#....#.", "..#..#..", "...##..."}};
  return s;
}

// Everything not set here is zero: codes are single bytes, glyphs are not turned and the cache is
// null until the first draw. The font only borrows the source, which must outlive it, and a test
// that draws with the font frees the cache through RBFreeFontCache.
RBRealizedFont fontOf(RBGlyphSource* source) {
  RBRealizedFont f{};
  f.ascent = 8;
  f.pixelHeight = 10;
  f.firstChar = 32;
  f.lastChar = 126;
  f.underlineOffset = 9;
  f.underlineThickness = 1;
  f.source = source;
  return f;
}

// Rop2 13 is the copy pen. Background mode 1 is transparent and 2 opaque, so by default the white
// bkColor fills no text box.
DRAWMODE drawModeOf(COLORREF text, WORD bkMode = 1) {
  DRAWMODE d{};
  d.Rop2 = 13;
  d.bkMode = bkMode;
  d.TextColor = text;
  d.bkColor = 0xFFFFFF;
  return d;
}

// The expected page: pictures at (x + pen + originX, y + ascent - originY).
struct Expect {
  std::vector<COLORREF> pixels = std::vector<COLORREF>(static_cast<size_t>(kW) * kH, 0xFFFFFF);
  // left and top are the glyph's own corner, with pen, ascent and origin already added in by the
  // caller. Ink off the page is dropped, and the clip's right and bottom edges are exclusive.
  void glyph(const Picture& p, int left, int top, COLORREF c, const QMRECT* clip = nullptr) {
    for (size_t y = 0; y < p.rows.size(); ++y)
      for (size_t x = 0; x < p.rows[y].size(); ++x) {
        const int px = left + static_cast<int>(x), py = top + static_cast<int>(y);
        if (p.rows[y][x] != '#' || px < 0 || py < 0 || px >= kW || py >= kH) continue;
        if (clip != nullptr && (px < clip->left || px >= clip->right || py < clip->top || py >= clip->bottom)) continue;
        pixels[static_cast<size_t>(py) * kW + px] = c;
      }
  }
  // Right and bottom are exclusive. There is no bounds check, so the rectangle has to lie on the
  // page.
  void fill(int l, int t, int r, int b, COLORREF c) {
    for (int y = t; y < b; ++y)
      for (int x = l; x < r; ++x) pixels[static_cast<size_t>(y) * kW + x] = c;
  }
};

DWORD textOut(RecordedPage& p, SHORT x, SHORT y, const std::string& text, RBRealizedFont& font, const DRAWMODE& dm,
              const QMRECT* clip = nullptr, std::vector<SHORT> widths = {}, const RBTextTransform* transform = nullptr,
              const QMRECT* opaque = nullptr, WORD options = 0) {
  // Without widths each character advances 7 pixels. With pixelHeight 10, a string of n characters
  // then returns (10 << 16) | 7n.
  if (widths.empty()) widths.assign(text.size(), 7);
  return RBExtTextOut(&p.handle, p.host.context(), x, y, clip, reinterpret_cast<const BYTE*>(text.data()),
                      static_cast<SHORT>(text.size()), &font, &dm, transform, widths.data(), opaque, options, 0,
                      nullptr, 0);
}

// The pixels that differ, as "x,y:played/expected" (empty when none).
std::string differences(const std::vector<COLORREF>& played, const std::vector<COLORREF>& expected, int width) {
  std::string out;
  // Stops adding entries once the text reaches 400 characters, so a page that is wrong throughout
  // still gives a readable message. expected must hold at least as many pixels as played.
  for (size_t i = 0; i < played.size() && out.size() < 400; ++i)
    if (played[i] != expected[i])
      out += std::to_string(i % width) + "," + std::to_string(i / width) + ":" + std::to_string(played[i]) + "/" +
             std::to_string(expected[i]) + " ";
  return out;
}

// Walks the spool's index entries and counts the records whose 16-bit type, 4 bytes in, is a glyph
// set. glyphs, if given, is reset and then receives the sum of the sets' glyph counts.
size_t glyphSetCount(const std::vector<uint8_t>& spool, size_t* glyphs = nullptr) {
  size_t n = 0;
  if (glyphs != nullptr) *glyphs = 0;
  for (const auto& [at, id] : recordtest::indexEntries(spool)) {
    if (vel::loadLE16(&spool[at + 4]) != kRplGlyphSet) continue;
    ++n;
    if (glyphs != nullptr) *glyphs += vel::loadLE16(&spool[at + kRplGlyphSetCountOffset]);
  }
  return n;
}

}  // namespace

TEST(ExtTextOut, SineTable) {
  const struct {
    SHORT angle, sine, cosine;
  } cases[] = {{0, 0, 1000}, {300, 500, 866}, {2100, -500, -866}, {905, 1000, -9}, {900, 1000, 0},
               {-900, -1000, 0}, {3900, 500, 866}, {1800, 0, -1000}};
  // The angles also cover negative values and more than a full turn: 3900 is 390 degrees and gives
  // the values of 30. Results are rounded to nearest: at 90.5 degrees, 1000 x cos is about -8.7
  // and -9 is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.angle);
    EXPECT_EQ(RBScaleBySin(1000, c.angle), c.sine);
    EXPECT_EQ(RBScaleByCos(1000, c.angle), c.cosine);
  }
}

TEST(ExtTextOut, GlyphScalingAndTurning) {
  // 0xA5 = #.#..#.# doubles to ##..##....##..##; 0xC3 0x81 halves (a pair
  // is ink when either pixel is) to 1001 1001.
  BYTE doubled[8] = {};
  const BYTE row[4] = {0xA5, 0, 0, 0};
  RBScaleGlyphBits(doubled, row, 8, 1, 4, 4, 1, 1);
  EXPECT_EQ(doubled[0], 0xCC);
  EXPECT_EQ(doubled[1], 0x33);
  EXPECT_EQ(doubled[4], 0xCC) << "the row is written twice";
  BYTE halved[4] = {};
  // The second row is solid ink, yet the halved row is 0x99. Halving in y thus keeps the first row
  // of a pair and does not merge the second into it, unlike the pixel pairs in x.
  const BYTE two[8] = {0xC3, 0x81, 0, 0, 0xFF, 0xFF, 0, 0};
  RBScaleGlyphBits(halved, two, 16, 2, 4, 4, -1, -1);
  EXPECT_EQ(halved[0], 0x99);
  BYTE kept[4] = {};
  RBScaleGlyphBits(kept, row, 8, 1, 4, 4, 0, 0);
  EXPECT_EQ(kept[0], 0xA5);

  // An L of 3 x 2 (#.. / ###) turned a quarter counter-clockwise is 2 x 3:
  // ## / #. / #. read from the top; three quarters back gives the L again.
  const BYTE l[8] = {0x80, 0, 0, 0, 0xE0, 0, 0, 0};
  BYTE quarter[12] = {}, back[8] = {}, half[8] = {};
  // Each source column becomes a row, the last column first. In memory the result reads .#, .#,
  // ##, which is 0x40, 0x40 and 0xC0 at rows 4 bytes apart.
  RBRotateGlyph90(quarter, l, 3, 2, 4, 4);
  EXPECT_EQ(quarter[0], 0x40);
  EXPECT_EQ(quarter[4], 0x40);
  EXPECT_EQ(quarter[8], 0xC0);
  // Width and height are swapped because the source is now the turned glyph, 2 x 3. Comparing all
  // 8 bytes also checks that the row padding stays zero.
  RBRotateGlyph270(back, quarter, 2, 3, 4, 4);
  EXPECT_EQ(std::memcmp(back, l, 8), 0);
  // A half turn reverses the row order and mirrors each row within its 3 columns: ### comes first,
  // then #.. becomes ..#, or 0x20.
  RBRotateGlyph180(half, l, 3, 2, 4, 4);
  EXPECT_EQ(half[0], 0xE0);
  EXPECT_EQ(half[4], 0x20);
}

TEST(ExtTextOut, GlyphCaches) {
  SbcsGlyphCache sbcs;
  DWORD index = 0;
  // The single-byte cache has a place for the code without any Add, and the index is the code
  // itself.
  EXPECT_EQ(sbcs.Find('x', &index), 1);
  EXPECT_EQ(index, DWORD{'x'});
  EXPECT_FALSE(sbcs.ValidFor(index, 1)) << "a fresh entry is valid nowhere";
  EXPECT_EQ(sbcs.IsBlank(32, 0), 1);
  EXPECT_EQ(sbcs.IsBlank(10, 0), 1);
  EXPECT_EQ(sbcs.IsBlank('a', 0), 0);

  DbcsGlyphCache dbcs(128);
  // Double-byte codes must be added before they are found. Their places start at 256, after the
  // range of single-byte codes.
  EXPECT_EQ(dbcs.Find(0x8260, &index), 0);
  EXPECT_EQ(dbcs.Add(0x8260, &index), 1);
  EXPECT_EQ(index, 256u);
  EXPECT_EQ(dbcs.Find(0x8260, &index), 1);
  EXPECT_EQ(index, 256u);
  // These 255 codes and 0x8260 take all 256 extra places. This cache then refuses a new code,
  // whereas the wide cache below replaces an entry.
  for (DWORD c = 1; c < 256; ++c) EXPECT_EQ(dbcs.Add(0x8260 + c, &index), 1);
  EXPECT_EQ(dbcs.Add(0x9999, &index), 0) << "the 257th extra code has no place";
  // Which double-byte code counts as blank depends on the second argument: 0x8140 is blank for 128
  // but not for 136, where 0xA140 is.
  EXPECT_EQ(dbcs.IsBlank(0x8140, 128), 1);
  EXPECT_EQ(dbcs.IsBlank(0x8140, 136), 0);
  EXPECT_EQ(dbcs.IsBlank(0xA140, 136), 1);
  EXPECT_EQ(dbcs.IsBlank(0xA1A1, 129), 1);
  EXPECT_EQ(dbcs.IsLeadByte(0x82), 1);
  EXPECT_EQ(dbcs.IsLeadByte(0x41), 0);
  EXPECT_EQ(DbcsGlyphCache(0).IsLeadByte(0x82), 0) << "the system's code page has no lead bytes";

  WideGlyphCache wide;
  for (DWORD c = 0; c < 128; ++c) {
    ASSERT_EQ(wide.Add(1000 + c, &index), 1);
    EXPECT_EQ(index, c);
  }
  // Gives place 0 a glyph number that is not zero, so that the check after the replacement can
  // tell a cleared entry from one that kept its old content.
  wide.SetGlyphNumber(0, 5);
  EXPECT_EQ(wide.Add(5000, &index), 1);
  EXPECT_EQ(index, 0u) << "the 129th code replaces place 0";
  EXPECT_EQ(wide.GlyphNumber(0), 0) << "with an empty entry";
  EXPECT_EQ(wide.Find(1000, &index), 0);
  EXPECT_EQ(wide.Find(1001, &index), 1);
  EXPECT_EQ(index, 1u);
  // A space is not blank to the wide cache, unlike in the single-byte cache above.
  EXPECT_EQ(wide.IsBlank(32, 0), 0);
}

TEST(ExtTextOut, RepeatedCharactersAreStoredOnceAndReferenced) {
  PictureSource source = pictures();
  RBRealizedFont font = fontOf(&source);
  const DRAWMODE dm = drawModeOf(0x0000FF);
  Expect e;
  RecordedPage p(kW, kH, kBand);
  // "ABA A" at (4, 10): A, B, A, a blank, A; then C across a band boundary.
  EXPECT_EQ(textOut(p, 4, 10, "ABA A", font, dm), (10u << 16) | 35u);
  // The A's are characters 0, 2 and 4, with left edges at 5, 19 and 33. The blank at 3 draws
  // nothing but still advances the pen, so the returned width is 5 x 7 = 35.
  for (int i : {0, 2, 4}) e.glyph(source.glyphs['A'], 4 + 7 * i + 1, 10 + 8 - 6, 0x0000FF);
  e.glyph(source.glyphs['B'], 4 + 7 + 1, 12, 0x0000FF);
  // C's top is 11 + 8 - 6 = 13 and it has 4 rows, so its last row, 16, falls in the second band.
  EXPECT_EQ(textOut(p, 40, 11, "C", font, dm), (10u << 16) | 7u);
  e.glyph(source.glyphs['C'], 41, 13, 0x0000FF);
  EXPECT_EQ(source.rowsAsked, 3) << "A's bits are made once";
  ASSERT_EQ(p.close(), 0);
  size_t glyphs = 0;
  EXPECT_EQ(glyphSetCount(p.host.spool(), &glyphs), 1u);
  EXPECT_EQ(glyphs, 3u);
  EXPECT_EQ(differences(p.playPixels(), e.pixels, kW), "");

  // The next page stores the glyphs again.
  RecordedPage next(kW, kH, kBand);
  // The font and its cache outlive the first page, but the entry for A refers to a glyph set of
  // that page. A is therefore made once more, for both characters together, and rowsAsked goes
  // from 3 to 4.
  EXPECT_NE(textOut(next, 4, 10, "AA", font, dm), kRBTextFailed);
  ASSERT_EQ(next.close(), 0);
  EXPECT_EQ(glyphSetCount(next.host.spool(), &glyphs), 1u);
  EXPECT_EQ(glyphs, 1u);
  EXPECT_EQ(source.rowsAsked, 4);
  RBFreeFontCache(&font);
}

TEST(ExtTextOut, GlyphsCrossingTheClipAreRecordedAsClippedImages) {
  // A's set is written (a full batch) before A is drawn again across the
  // clip's edge: it is made again and recorded clipped; its cache entry
  // stays the reference of the first A.
  PictureSource source = pictures();
  RBRealizedFont font = fontOf(&source);
  const DRAWMODE dm = drawModeOf(0x00C000);
  RecordedPage p(kW, kH, kBand);
  Expect e;
  ASSERT_NE(textOut(p, 4, 10, "A", font, dm), kRBTextFailed);
  e.glyph(source.glyphs['A'], 5, 12, 0x00C000);
  DWORD index = 0;
  // The cache pointer is set only by the first draw, so this lookup has to follow it.
  ASSERT_EQ(font.cache->Find('A', &index), 1);
  const DWORD firstSet = font.cache->GlyphSetId(index);
  GlyphSetBatch* batch = p.page()->GlyphSetBatch();
  // With A already in the batch, 255 fillers bring it to 256 glyphs. Each is a blank 1 x 1 glyph:
  // one row of 4 bytes, or 2 bytes with 2-byte rows.
  for (int i = 0; i < 255; ++i) {
    RBPAHandle h = 0;
    BYTE* bits = nullptr;
    ASSERT_EQ(RBAllocGlyphBits(&p.handle, p.host.context(), &h, &bits, 4, 2), 1u);
    batch->AddGlyph(h, bits, {1, 1});
  }
  ASSERT_NE(batch->Id(), firstSet) << "the first set is written";
  // A covers rows 12 to 16 and columns 41 to 45, so only its rows 12 and 13 survive. B starts at
  // column 48 and loses column 50 as well as row 14.
  const QMRECT clip{0, 0, 50, 14};
  ASSERT_NE(textOut(p, 40, 10, "AB", font, dm, &clip), kRBTextFailed);
  e.glyph(source.glyphs['A'], 41, 12, 0x00C000, &clip);
  e.glyph(source.glyphs['B'], 48, 12, 0x00C000, &clip);
  EXPECT_EQ(source.rowsAsked, 3) << "A made again, B made";
  EXPECT_EQ(font.cache->GlyphSetId(index), firstSet);
  // No clip is passed here, so A can be drawn from its cached reference and its bits are not asked
  // for again.
  ASSERT_NE(textOut(p, 4, 40, "A", font, dm), kRBTextFailed) << "inside the clip: the first reference again";
  e.glyph(source.glyphs['A'], 5, 42, 0x00C000);
  EXPECT_EQ(source.rowsAsked, 3);
  ASSERT_EQ(p.close(), 0);
  EXPECT_EQ(differences(p.playPixels(), e.pixels, kW), "");
  RBFreeFontCache(&font);
}

TEST(ExtTextOut, LargeGlyphsAndMemoryBitmapsGoAsImages) {
  PictureSource source = pictures();
  // 320 x 64 pixels of 40-byte rows: 2560 bytes; 20480 needs 512 rows.
  Picture big;
  // 512 rows of 40 bytes are exactly kRBLargeGlyphBytes, the smallest size that is not referenced.
  big.rows.assign(512, std::string(320, '.'));
  // One ink pixel on every third row, at a column that moves with y (row 3 has it at 21), so a
  // shifted or repeated row would show.
  for (int y = 0; y < 512; y += 3) big.rows[y][(y * 7) % 320] = '#';
  big.originX = 0;
  // Equal to the font's ascent, which puts the glyph's top row on the y passed in. Drawn at (0,
  // 0), picture and page coordinates coincide.
  big.originY = 8;
  source.glyphs['L'] = big;
  RBRealizedFont font = fontOf(&source);
  const DRAWMODE dm = drawModeOf(0x000000);
  {
    RecordedPage p(400, 520, 128);
    ASSERT_NE(textOut(p, 0, 0, "L", font, dm), kRBTextFailed);
    ASSERT_EQ(p.close(), 0);
    EXPECT_EQ(glyphSetCount(p.host.spool()), 0u) << "not referenced";
    const auto played = p.playPixels();
    // Mismatches are summed and checked once, so a failure reports one number instead of a message
    // per pixel.
    size_t wrong = 0;
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 320; ++x)
        wrong += (played[static_cast<size_t>(y) * 400 + x] == 0) != (big.rows[y][x] == '#');
    EXPECT_EQ(wrong, 0u);
  }
  {
    // A 1-bit memory bitmap: drawn at once, nothing spooled.
    RecordedPage p(kW, kH, kBand);
    // Filled with 0xFF, the bitmap starts with all bits set, so black ink shows as cleared bits.
    rastertest::BandBitmap bitmap(32, 16, 1, 1, 0xFF);
    bitmap.header.bmDC = static_cast<DeviceContext*>(p.host.context());
    std::vector<SHORT> widths{7};
    const BYTE a = 'A';
    ASSERT_NE(RBExtTextOut(&p.handle, &bitmap.header, 2, 0, nullptr, &a, 1, &font, &dm, nullptr, widths.data(), nullptr, 0, 0,
                           nullptr, 0),
              kRBTextFailed);
    const Picture& glyph = source.glyphs['A'];
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        // The glyph's corner is at x = 2 + 1 = 3 and y = 0 + 8 - 6 = 2.
        const int gx = x - 3, gy = y - 2;
        const bool ink = gx >= 0 && gy >= 0 && gy < 5 && gx < 5 && glyph.rows[gy][gx] == '#';
        EXPECT_EQ(bitmap.bit(x, y) == 0, ink) << x << "," << y;
      }
    ASSERT_EQ(p.close(), 0);
    EXPECT_EQ(glyphSetCount(p.host.spool()), 0u);
  }
  RBFreeFontCache(&font);
}

TEST(ExtTextOut, OpaqueBackgroundsUnderlinesAndEmptyStrings) {
  PictureSource source = pictures();
  RBRealizedFont font = fontOf(&source);
  RecordedPage p(kW, kH, kBand);
  Expect e;
  const DRAWMODE transparent = drawModeOf(0xFF0000);
  DRAWMODE grey = transparent;
  grey.bkColor = 0x808080;
  // Filled because of the kRBTextOpaque option, in bkColor, although the background mode is
  // transparent. With no characters the call returns 1 instead of a box size.
  const QMRECT opaque{60, 40, 80, 50};
  EXPECT_EQ(textOut(p, 0, 0, "", font, grey, nullptr, {}, nullptr, &opaque, kRBTextOpaque), 1u)
      << "an empty string still fills its opaque rectangle";
  e.fill(60, 40, 80, 50, 0x808080);
  // Opaque background mode fills the text box; underline below it.
  DRAWMODE boxed = drawModeOf(0xFF0000, 2);
  boxed.bkColor = 0x00FFFF;
  const RBTextTransform underline{1, 0};
  EXPECT_EQ(textOut(p, 10, 20, "BB", font, boxed, nullptr, {}, &underline), (10u << 16) | 14u);
  // Expect overwrites pixels, so these calls follow the painting order: box, glyphs, then
  // underline. The box is 2 x 7 wide and 10 high.
  e.fill(10, 20, 24, 30, 0x00FFFF);
  e.glyph(source.glyphs['B'], 11, 22, 0xFF0000);
  e.glyph(source.glyphs['B'], 18, 22, 0xFF0000);
  // The bar's top is 20 + 9: for unturned text the underline offset counts from the top of the
  // text box. The bar takes the box's last row, in the text colour.
  e.fill(10, 29, 24, 30, 0xFF0000);
  ASSERT_EQ(p.close(), 0);
  EXPECT_EQ(differences(p.playPixels(), e.pixels, kW), "");
  RBFreeFontCache(&font);
}

TEST(ExtTextOut, StringsEndAtTheCoordinateRangeAndBadTargetsFail) {
  PictureSource source = pictures();
  RBRealizedFont font = fontOf(&source);
  const DRAWMODE dm = drawModeOf(0);
  RecordedPage p(kW, kH, kBand);
  // Advances of 20000: the second character's box would pass 32767.
  EXPECT_NE(textOut(p, 10, 10, "AAA", font, dm, nullptr, {20000, 20000, 20000}), kRBTextFailed);
  // One plane of 8 bits per pixel is refused as a target, while the 1-bit bitmap of the earlier
  // test is drawn into.
  QMBITMAP eightBit{};
  eightBit.bmWidth = 8;
  eightBit.bmHeight = 8;
  eightBit.bmPlanes = 1;
  eightBit.bmBitsPixel = 8;
  const SHORT w = 7;
  const BYTE a = 'A';
  EXPECT_EQ(RBExtTextOut(&p.handle, &eightBit, 0, 0, nullptr, &a, 1, &font, &dm, nullptr, &w, nullptr, 0, 0, nullptr, 0),
            kRBTextFailed);
  // From here the host's allocations fail. The text is C because it has not been drawn yet and
  // needs memory for its bits; A may already be in the cache.
  p.host.failAllocationsAfter(0);
  EXPECT_EQ(textOut(p, 10, 40, "C", font, dm), kRBTextFailed) << "no memory for the glyph";
  EXPECT_EQ(p.page()->status(), kRBStatusNoMemory);
  p.host.failAllocationsAfter(-1);
  RBFreeFontCache(&font);
}

TEST(ExtTextOut, FaceGlyphsComeFromTheInstalledFace) {
  LOGFONTW lf{};
  // sizeof counts the terminating zero, so the whole name is copied with its end.
  std::memcpy(lf.lfFaceName, u"DejaVu Sans", sizeof u"DejaVu Sans");
  auto source = RBMakeFaceGlyphSource(lf, 24);
  ASSERT_NE(source, nullptr);
  RBGlyphMetrics m{};
  ASSERT_TRUE(source->Metrics('H', &m));
  EXPECT_GT(m.width, 8);
  EXPECT_GT(m.height, 12);
  EXPECT_GT(m.originY, 12) << "its top well above the baseline";
  // The vector starts zeroed and is sized for rows padded to 4 bytes, the same spacing that is
  // passed to Rows.
  std::vector<BYTE> bits(RBGlyphBitBytes(m.width, m.height));
  source->Rows('H', bits.data(), RBGlyphRowBytes(m.width));
  const DWORD rb = RBGlyphRowBytes(m.width);
  const int mid = m.height / 2;
  int inked = 0;
  // The leftmost pixel is the top bit of its byte, hence the shift by 7 - x % 8.
  for (int x = 0; x < m.width; ++x) inked += (bits[mid * rb + x / 8] >> (7 - x % 8)) & 1;
  EXPECT_EQ(inked, m.width) << "the bar of the H spans it";
}

TEST(ExtTextOut, OnATurnedPageReferencesAndClippedImagesAgree) {
  // A turned page takes glyph bitmaps in its band frame: bit (column c,
  // row r) of a glyph shows at (box left + r, box bottom - 1 - c) of the
  // caller's frame, the box's width the glyph's rows. The same glyph drawn
  // whole (a reference) and cut by the clip (an image) shows the same
  // pixels inside the clip.
  PictureSource source = pictures();
  RBRealizedFont font = fontOf(&source);
  const DRAWMODE dm = drawModeOf(0x0000FF);
  RecordedPage p(kW, kH, kBand, 500000, kRenderPlanar8, true);
  ASSERT_EQ(p.openResult, 0);
  // Only the bottom edge cuts anything: the second box covers rows 35 to 42, so rows 40 to 42 are
  // lost.
  const QMRECT clip{0, 0, 96, 40};
  ASSERT_NE(textOut(p, 20, 10, "C", font, dm), kRBTextFailed);
  ASSERT_NE(textOut(p, 50, 36, "C", font, dm, &clip), kRBTextFailed);
  ASSERT_EQ(p.close(), 0);
  size_t glyphs = 0;
  EXPECT_EQ(glyphSetCount(p.host.spool(), &glyphs), 1u);
  EXPECT_EQ(glyphs, 1u) << "the clipped one is an image";
  const Picture& c = source.glyphs['C'];
  const int w = static_cast<int>(c.rows[0].size()), h = static_cast<int>(c.rows.size());
  Expect e;
  for (const auto& [x, y, cut] : {std::tuple{20, 10, false}, std::tuple{50, 36, true}}) {
    // Box: left x - originY (pen 0, no escapement), top y + ascent - originX - width.
    const int left = x - c.originY, top = y + 8 - c.originX - w, bottom = top + w;
    for (int r = 0; r < h; ++r)
      for (int col = 0; col < w; ++col) {
        // Glyph rows run to the right and glyph columns upwards, so column 0 lands on the box's
        // bottom row. In the second box the clip therefore removes columns 0 to 2.
        const int px = left + r, py = bottom - 1 - col;
        if (c.rows[r][col] != '#' || (cut && py >= clip.bottom)) continue;
        e.pixels[static_cast<size_t>(py) * kW + px] = 0x0000FF;
      }
  }
  EXPECT_EQ(differences(p.playPixels(), e.pixels, kW), "");
  RBFreeFontCache(&font);
}
