// Fills with solid, hatched and pattern brushes, and glyphs, in every own
// output type, compared pixel by pixel with a reference drawing written
// here: the brush tile as the brush records describe it, the fill and glyph
// rules, the output type's units.
#include <gtest/gtest.h>

#include <vector>

#include "testing/bitmap_fixture.h"
#include "testing/context_fixture.h"

using rastertest::colourOf;
using rastertest::ContextFixture;
using rastertest::unitAt;

namespace {

// Band row 0 is page row 13, so it takes tile row 13 % 8 = 5; tile rows counted from the band's
// top instead of the page would fail here.
constexpr WORD kWidth = 24, kHeight = 6;
constexpr SHORT kTop = 13;

const COLORREF kBrush = colourOf(0x33, 0x66, 0x99), kForeground = colourOf(200, 10, 90);
const COLORREF kBackground = colourOf(250, 250, 200);
// Row by row, two pixels each. The second is the background colour, so the top right quarter of
// the tile has no ink and shows the band through in transparent mode.
const std::vector<COLORREF> kPatternPixels = {colourOf(255, 0, 0), kBackground, colourOf(0, 0, 255),
                                              colourOf(128, 128, 128)};

std::vector<DWORD> pagePalette() {
  // Index 0 keeps the filler, which equals none of the test colours. An exact look-up that finds
  // nothing returns 0, so a miss cannot pass for a hit at 1 to 8.
  std::vector<DWORD> p(256, 0x00010101);
  const COLORREF colours[] = {kBrush, kForeground, kBackground, colourOf(255, 0, 0), colourOf(0, 0, 255),
                              colourOf(128, 128, 128), 0xFFFFFF, 0};
  int i = 1;
  // A COLORREF has red in its low byte, a palette entry has it in bits 16 to 23: kBrush 0x996633
  // becomes 0x336699.
  for (COLORREF c : colours) p[i++] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
  return p;
}

// The six built-in hatches, 64 x 64, lines 4 pixels wide.
bool hatchPixel(int hatch, int x, int y) {
  const bool horizontal = y >= 30 && y <= 33, vertical = x >= 30 && x <= 33;
  // % keeps the sign of a negative operand, so 64 is added and the remainder taken again: at (0,
  // 0), -30 becomes 34, which is not on a line.
  const bool forward = ((x - 30 - y) % 64 + 64) % 64 < 4, backward = ((x - 30 + y) % 64 + 64) % 64 < 4;
  switch (hatch) {
    case 0: return horizontal;
    case 1: return vertical;
    case 2: return forward;
    case 3: return backward;
    case 4: return horizontal || vertical;
    default: return forward || backward;
  }
}

struct Brush {
  const char* name;
  // Value 4 exists only in this test. Both pattern kinds carry style 3 in the brush record, and
  // the bitmap behind the id tells them apart.
  int style;    // 0 solid, 2 hatched, 3 mono pattern, 4 colour pattern
  int hatch;
};

// Tile pixel of an 8 x 8 tile at page (x, y) (dither origin 0): its colour
// and whether it is a foreground pixel of the brush (the mask).
COLORREF tilePixel(const Brush& b, int x, int y, bool* ink) {
  const int c = x % 8, r = y % 8;
  *ink = true;
  switch (b.style) {
    case 0: return kBrush;
    // Of the line at 30 to 33 only sample 32 is hit, so a vertical hatch leaves just tile column
    // 4, and a forward one the pixels where c - r is 4 modulo 8.
    case 2:  // 64 x 64 source by cells of 8: every 8th pixel and row
      *ink = hatchPixel(b.hatch, 8 * c, 8 * r);
      return *ink ? kBrush : kBackground;
    case 3:  // 8 x 8, bytes 0x96 in every row
      // 0x96 is 10010110, top bit leftmost, so columns 0, 3, 5 and 6 are foreground. Ink stays
      // true for the others as well: the realizer sets the whole mask for a 1-bit pattern, and its
      // background pixels are drawn even in transparent mode.
      return ((0x96 >> (7 - c)) & 1) != 0 ? kForeground : kBackground;
    default: {  // 2 x 2 colour pattern, each pixel 4 x 4 tile pixels
      // Page (5, 13) gives c = 5 and r = 5, hence index 1 * 2 + 1 = 3, the grey pixel.
      const COLORREF p = kPatternPixels[(r / 4) * 2 + c / 4];
      *ink = p != kBackground;
      return p;
    }
  }
}

}  // namespace

TEST(BrushReference, FillsWithEveryBrushInEveryOutputType) {
  const RenderType types[] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  const Brush brushes[] = {{"solid", 0, 0},      {"horizontal", 2, 0}, {"vertical", 2, 1},
                           {"forward", 2, 2},    {"backward", 2, 3},   {"cross", 2, 4},
                           {"diagonal cross", 2, 5}, {"mono pattern", 3, 0}, {"colour pattern", 4, 0}};
  // Pattern copy, pattern XOR destination, and pattern AND destination. None of them reads a
  // source, which is why the reference passes 0 for it.
  const BYTE rops[] = {0xF0, 0x5A, 0xA0};
  const std::vector<DWORD> palette = pagePalette();
  for (RenderType type : types) {
    const DWORD* pal = type == kRenderIndexed8 ? palette.data() : nullptr;
    for (const Brush& b : brushes) {
      for (BYTE rop : rops) {
        for (DWORD mode : {kRLBackgroundTransparent, kRLBackgroundOpaque}) {
          SCOPED_TRACE(testing::Message() << "type " << type << ", " << b.name << ", rop " << int{rop} << ", mode "
                                          << mode);
          ContextFixture f(type, kWidth, kHeight, kTop, pal);
          uint32_t seed = 77;
          // A fixed seed makes a failure repeatable, and uneven band contents show whether the ROP
          // really reads the destination. The top byte is used because the low bits of such a
          // generator repeat quickly.
          for (uint8_t& v : f.band.bits) v = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
          // Taken after the noise and before the fill, since the expected pixels are worked out
          // from it.
          rastertest::BandBitmap before = f.band;
          // Set before the brush is selected: realizing a tile reads both colours, and the cache
          // slot is keyed on them along with the brush id.
          f.colours(kForeground, kBackground, mode);
          f.context->rop3 = rop;
          std::vector<uint8_t> record;
          std::vector<uint8_t> mono = rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0x96);
          std::vector<uint8_t> colour =
              rastertest::bitmapOf(61, {3, 8, 2, 2, 0, {}, {kPatternPixels.begin(), kPatternPixels.end()}});
          if (b.style == 0) {
            f.solidBrush(kBrush);
          } else {
            // Pattern bitmaps come by id through the context's object source.
            struct Objects {
              std::vector<uint8_t>* mono;
              std::vector<uint8_t>* colour;
            } static objects;
            // The callbacks capture nothing and reach the bitmaps through this static. It is set
            // again on each pass because the vectors it points to live for one pass only.
            objects = {&mono, &colour};
            f.context->objects = {[](void*, DWORD id) -> RLObject {
                                    std::vector<uint8_t>* r = id == 60 ? objects.mono : objects.colour;
                                    return {r->data(), static_cast<DWORD>(r->size())};
                                  },
                                  [](void*, DWORD) {}};
            record = rastertest::brushRecord(70, static_cast<uint16_t>(b.style == 4 ? 3 : b.style), kBrush,
                                             static_cast<uint16_t>(b.hatch));
            // In a pattern brush the colour field holds the id of the bitmap, so kBrush is
            // overwritten with the id the realizer looks up.
            if (b.style == 3) vel::storeLE32(&record[raster::kBrushColourOffset], 60);
            if (b.style == 4) vel::storeLE32(&record[raster::kBrushColourOffset], 61);
            f.context->brushId = 70;
            f.context->brushRecord = record.data();
            f.context->brushSelectSlot(f.context);
          }
          // The fill covers columns 3 to 19 and page rows 12 to 19, so it is cut at the top and
          // the bottom of the band. Both side edges fall inside a byte in the 1-bit types, and the
          // columns beyond them must stay unchanged.
          const SHORT x0 = 3, y0 = 12;  // 17 x 8 from (3, 12): above the band's top
          ASSERT_EQ(f.fill(x0, y0, 17, 8), 0);
          // A solid brush must not depend on the mask, as its realizer leaves the mask tile as it
          // was.
          const bool opaque = b.style == 0 || mode != kRLBackgroundTransparent;
          const int planes = rastertest::planesFor(type);
          int wrong = 0;
          for (int row = 0; row < kHeight; ++row) {
            const int y = kTop + row;
            for (int x = 0; x < kWidth; ++x) {
              std::vector<int> d(planes);
              for (int p = 0; p < planes; ++p) d[p] = unitAt(before, type, x, row, p);
              if (x >= x0 && x < x0 + 17 && y >= y0 && y < y0 + 8) {
                bool ink;
                const COLORREF c = tilePixel(b, x, y, &ink);
                if (opaque || ink) {
                  const std::vector<int> pat = rastertest::unitsOf(type, c, x, y, pal);
                  for (int p = 0; p < planes; ++p) d[p] = rastertest::ropUnits(type, rop, d[p], 0, pat[p]);
                }
              }
              for (int p = 0; p < planes; ++p) {
                // The count goes up only on a mismatch. Three are printed at most, but all are
                // counted for the assertion below.
                if (unitAt(f.band, type, x, row, p) != d[p] && ++wrong <= 3) {
                  ADD_FAILURE() << "pixel " << x << "," << row << " plane " << p;
                }
              }
            }
          }
          ASSERT_EQ(wrong, 0);
          // The bitmaps are destroyed before the fixture, which was declared earlier, so the
          // callbacks are taken out while their data still exists.
          f.context->objects = {};
        }
      }
    }
  }
}

TEST(GlyphReference, GlyphsInEveryOutputType) {
  // One 10 x 4 glyph, drawn cut on the left, the top, the right and inside,
  // in the foreground: set pixels take it (dithered from page position
  // (0, 0) in types 0 and 4), clear pixels keep the band; the ROP3 code and
  // background mode do not apply.
  const uint8_t rows[4][2] = {{0xFF, 0xC0}, {0xA5, 0x80}, {0x5A, 0x40}, {0x81, 0xC0}};
  std::vector<uint8_t> set(14 + 2 + 4 + 16, 0);
  rastertest::ListBuilder::header(set.data(), 90, kRplGlyphSet, 1, static_cast<uint32_t>(set.size()));
  vel::storeLE16(&set[12], 1);
  vel::storeLE16(&set[16], 4);
  vel::storeLE16(&set[18], 10);
  for (int r = 0; r < 4; ++r) {
    // Rows start at byte 20 and are 4 bytes apart: 10 pixels fill two bytes and the other two stay
    // zero.
    set[20 + 4 * r] = rows[r][0];
    set[21 + 4 * r] = rows[r][1];
  }
  // The top bit is the leftmost pixel. For (9, 0), 0xC0 >> 6 is 3, so the pixel is set; for (9,
  // 1), 0x80 >> 6 is 2, so it is clear.
  auto glyphBit = [&](int c, int r) { return ((rows[r][c / 8] >> (7 - c % 8)) & 1) != 0; };
  const RenderType types[] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  const COLORREF foregrounds[] = {0, 0xFFFFFF, colourOf(128, 128, 128), kForeground};
  // At (5, 11) glyph rows 0 and 1 lie above the band; at (18, 16) columns 6 to 9 and row 3 fall
  // outside it.
  const std::pair<SHORT, SHORT> places[] = {{-3, 14}, {5, 11}, {18, 16}, {2, 15}};
  const std::vector<DWORD> palette = pagePalette();
  for (RenderType type : types) {
    const DWORD* pal = type == kRenderIndexed8 ? palette.data() : nullptr;
    for (COLORREF fg : foregrounds) {
      for (const auto& [gx, gy] : places) {
        SCOPED_TRACE(testing::Message() << "type " << type << ", foreground " << fg << ", at " << gx << "," << gy);
        ContextFixture f(type, kWidth, kHeight, kTop, pal);
        uint32_t seed = 5;
        for (uint8_t& v : f.band.bits) v = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
        rastertest::BandBitmap before = f.band;
        f.colours(fg, kBackground, kRLBackgroundOpaque);
        // XOR with an opaque background would alter both set and clear pixels if glyph drawing
        // obeyed either setting.
        f.context->rop3 = 0x66;
        f.context->glyphSetId = 90;
        f.context->glyphSet = set.data();
        f.context->glyphSetSize = static_cast<DWORD>(set.size());
        std::vector<uint8_t> operands = {0};
        f.context->bytes = {operands.data(), operands.data() + 1};
        f.context->x = gx;
        f.context->y = gy;
        ASSERT_EQ(f.context->glyphsSlot(f.context, 0x60), 0);
        const int planes = rastertest::planesFor(type);
        for (int row = 0; row < kHeight; ++row) {
          const int y = kTop + row;
          for (int x = 0; x < kWidth; ++x) {
            const int c = x - gx, r = y - gy;
            // The bounds are tested first, so glyphBit never indexes outside rows. This set hides
            // the glyph set record of the same name.
            const bool set = c >= 0 && c < 10 && r >= 0 && r < 4 && glyphBit(c, r);
            std::vector<int> want(planes);
            for (int p = 0; p < planes; ++p) want[p] = unitAt(before, type, x, row, p);
            if (set) {
              if (type == kRenderIndexed8) {
                want[0] = rastertest::exactIndex(pal, fg);
              } else {
                want = rastertest::unitsOf(type, fg, x, y, pal);
                if (type == kRenderMono || type == kRenderPlanar1) {
                  // Levels 0 and 255 do not use the matrix.
                  for (int p = 0; p < planes; ++p) {
                    // The planar type judges each channel by itself, red in plane 0, while mono
                    // has a single grey level.
                    const int level = type == kRenderMono ? rastertest::grayOf(fg) : (fg >> (8 * p)) & 0xFF;
                    if (level == 0) want[p] = 0;
                    if (level == 255) want[p] = 1;
                  }
                }
              }
            }
            for (int p = 0; p < planes; ++p) ASSERT_EQ(unitAt(f.band, type, x, row, p), want[p]) << x << "," << row;
          }
        }
      }
    }
  }
}
