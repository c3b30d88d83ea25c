// Tests of the blit slots of the own output types against a reference
// drawing written here, pixel by pixel, and of the colour order through
// every output type and the plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/playback_page.h"
#include "testing/bitmap_fixture.h"
#include "testing/context_fixture.h"

using rastertest::colourOf;
using rastertest::ContextFixture;
using rastertest::SourcePixels;
using rastertest::unitAt;

namespace {

constexpr WORD kWidth = 24, kHeight = 6;
constexpr SHORT kTop = 16;  // the band holds page lines 16 to 21

const COLORREF kRed = colourOf(255, 0, 0), kGreen = colourOf(0, 255, 0), kBlue = colourOf(0, 0, 255);
const COLORREF kWhite = 0xFFFFFF, kBlack = 0;
// The colours the sources use; the type-10 palette holds each of them.
const std::vector<COLORREF> kColours = {kRed,  kGreen, kBlue, kWhite, kBlack, colourOf(0x33, 0x66, 0x99),
                                        colourOf(128, 128, 128), colourOf(200, 10, 90)};

// Puts kColours at entries 1 to 8 in their order, so red is index 1, green 2 and blue 3, numbers
// the later colour order test relies on. White fills entries 9 to 255 as well as entry 4.
std::vector<DWORD> pagePalette() {
  std::vector<DWORD> p(256, 0x00FFFFFF);
  for (size_t i = 0; i < kColours.size(); ++i) {
    const COLORREF c = kColours[i];
    // A COLORREF keeps red in its low byte, while a palette entry keeps it in bits 16 to 23, so
    // the two outer bytes swap: 0x0000FF for red becomes 0xFF0000.
    p[i + 1] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);  // 0x00RRGGBB
  }
  // No source pixel has this colour, so index 0 is never the exact match of a drawn colour.
  p[0] = 0x00010203;
  return p;
}

// Repeatable noise: the same seed gives the same pixels on every run. The state wraps modulo 2^32,
// and its lowest bit merely alternates, so callers shift the low bits away before using a value.
struct Lcg {
  uint32_t state;
  uint32_t next() { return state = state * 1664525u + 1013904223u; }
};

SourcePixels source(int kind, uint32_t seed) {
  Lcg rng{seed};
  SourcePixels s{};
  s.width = 10;
  s.height = 5;
  // Each case replaces the whole struct, sizes included. The loop below reads the sizes
  // afterwards, so the last kind gets 20 x 5 pixels and the others 10 x 5.
  switch (kind) {
    case 0: s = {1, 1, 10, 5, 3, {}, {}}; break;                                    // 1x1, no palette
    case 1: s = {1, 1, 10, 5, 0, {kRed, kBlue}, {}}; break;                         // 1x1, palette
    case 2: s = {1, 4, 10, 5, 1, {kColours.begin(), kColours.end()}, {}}; break;    // 1x4
    case 3: s = {1, 8, 10, 5, 0, {kGreen, kWhite, kBlue, kRed, kBlack}, {}}; break;  // 1x8, values past the palette
    case 4: s = {1, 8, 10, 5, 2, {}, {}}; break;                                    // 1x8 gray levels
    default: s = {3, 8, 20, 5, 0, {}, {}}; break;                                   // 3x8, whole bytes
  }
  for (int i = 0; i < s.width * s.height; ++i) {
    const uint32_t r = rng.next() >> 8;
    switch (kind) {
      case 0: case 1: s.pixels.push_back(r & 1); break;
      // The palette has 8 entries, so value 8 lies one past its end and must come out black.
      case 2: s.pixels.push_back(r % 9); break;
      case 3: s.pixels.push_back(r % 7); break;
      // About a quarter of the pixels become 255, which is white and equals the test's background,
      // so transparent draws have pixels to leave out.
      case 4: s.pixels.push_back(r % 4 == 0 ? 255 : r & 0xFF); break;
      default: s.pixels.push_back(kColours[r % kColours.size()]); break;
    }
  }
  return s;
}

// The fields of one drawing setup: rop is the ternary raster operation's index byte, mode the
// background mode.
struct Draw {
  const char* name;
  BYTE rop;
  DWORD mode;
  int brush;  // 0 none, 1 solid, 2 hatched (forward diagonal)
};

// The reference: what one band pixel becomes.
struct Reference {
  // Holds references to the source and the draw, so both must outlive it. The test builds one for
  // each combination, inside the loops that own them.
  RenderType type;
  bool withPalette;
  const SourcePixels& s;
  const Draw& draw;
  COLORREF foreground, background, brushColour;
  std::vector<DWORD> palette;

  int typeIndex() const { return RLTypeIndex(type); }
  // One value for each plane. A gray source on the indexed type passes its raw value as the index
  // and skips the colour conversion. The position goes along because a converted value may depend
  // on it, as with the mono matrix.
  std::vector<int> units(COLORREF c, int x, int y, bool isIndexValue = false, int indexValue = 0) const {
    if (isIndexValue) return {indexValue};
    return rastertest::unitsOf(type, c, x, y, withPalette ? palette.data() : nullptr);
  }
  BYTE indexOf(COLORREF c) const {
    return static_cast<BYTE>(rastertest::exactIndex(withPalette ? palette.data() : nullptr, c));
  }

  // Band pixel (x, page line y) of plane p before: d. Returns after.
  void apply(int x, int y, int sx, int sy, std::vector<int>* d) const {
    // The order matters: first the source colour, then the transparent skip, then the hatch mask,
    // and the raster operation last. An early return leaves d as it was, which means the band
    // pixel must stay unchanged.
    const uint32_t v = s.at(sx, sy);
    COLORREF colour;
    bool indexValue = false;
    if (s.planes == 3) {
      colour = v;
    } else if (!s.palette.empty()) {
      // A value past the palette draws black: with the five entries of kind 3, values 5 and 6 do.
      colour = v < s.palette.size() ? s.palette[v] : kBlack;
    } else if (s.bitsPixel == 1) {
      // Without a palette a 1-bit source takes the context's colours: a set bit the foreground, a
      // clear bit the background.
      colour = v != 0 ? foreground : background;
    } else {
      colour = colourOf(v, v, v);
      // Here the gray value itself is the index, even when the page has a palette; colour is then
      // needed just for the transparent comparison.
      indexValue = typeIndex() == 2;
    }
    const bool transparentMode = draw.mode == kRLBackgroundTransparent;
    if (transparentMode) {
      // Without a palette the background is taken as an index in its low byte: white, 0xFFFFFF,
      // gives 255, so a gray value of 255 is skipped. Otherwise whole colours are compared.
      if (typeIndex() == 2 && !withPalette) {
        if ((indexValue ? static_cast<BYTE>(v) : indexOf(colour)) == (background & 0xFF)) return;
      } else if (colour == background) {
        return;
      }
    }
    // The high half of the code holds the results for pattern bit 1, the low half those for 0.
    // Equal halves mean the pattern has no effect: 0xCC and 0x66 ignore the brush, 0xB8 and 0xF0
    // use it.
    const bool usesPattern = ((draw.rop >> 4) & 0xF) != (draw.rop & 0xF);
    COLORREF patternColour = 0;
    bool havePattern = false;
    if (usesPattern && draw.brush != 0) {
      havePattern = true;
      patternColour = brushColour;
      if (draw.brush == 2) {
        const bool line = (((x % 8) - (y % 8)) + 8) % 8 == 4;
        if (!line) return;  // the mask keeps the band
      }
    }
    const std::vector<int> src = units(colour, x, y, indexValue, static_cast<int>(v));
    // Without a brush in use the pattern is zero in each plane, so ropUnits still gets a value
    // there.
    const std::vector<int> pat = havePattern ? units(patternColour, x, y) : std::vector<int>(src.size(), 0);
    for (size_t p = 0; p < d->size(); ++p) (*d)[p] = rastertest::ropUnits(type, draw.rop, (*d)[p], src[p], pat[p]);
  }
};

}  // namespace

// Blits onto a band of noise and compares every band pixel with the reference, also those beside
// the bitmap, which must keep their noise.
TEST(Blit, EveryOutputTypeAndSourceKindMatchesTheReference) {
  struct Output {
    RenderType type;
    bool palette;
  } outputs[] = {{kRenderMono, false}, {kRenderPlanar1, false}, {kRenderIndexed8, true}, {kRenderIndexed8, false},
                 {kRenderPlanar8, false}};
  // The xor case selects a solid brush although its code ignores the pattern, so a brush leaking
  // into the result would show.
  const Draw draws[] = {
      {"copy, opaque", 0xCC, kRLBackgroundOpaque, 0},   {"copy, transparent", 0xCC, kRLBackgroundTransparent, 0},
      {"source xor dest", 0x66, kRLBackgroundOpaque, 1}, {"source and dest", 0x88, kRLBackgroundTransparent, 0},
      {"PSDPxax, solid", 0xB8, kRLBackgroundOpaque, 1},  {"DSPDxax, hatched", 0xE2, kRLBackgroundOpaque, 2},
      {"pattern copy, hatched", 0xF0, kRLBackgroundTransparent, 2},
  };
  // Cut above the band, at its right and bottom, and left of column 0.
  const std::pair<SHORT, SHORT> places[] = {{2, 14}, {18, 19}, {-3, 17}};
  const std::vector<DWORD> palette = pagePalette();
  for (const Output& out : outputs) {
    for (int kind = 0; kind < 6; ++kind) {
      if (out.type == kRenderIndexed8 && !out.palette && kind == 5) continue;  // refused, below
      const SourcePixels s = source(kind, 7u + static_cast<uint32_t>(kind));
      std::vector<uint8_t> record = rastertest::bitmapOf(60, s);
      for (const Draw& draw : draws) {
        for (const auto& [px, py] : places) {
          SCOPED_TRACE(testing::Message() << "type " << out.type << (out.palette ? " with palette" : "") << ", kind "
                                          << kind << ", " << draw.name << ", at " << px << "," << py);
          ContextFixture f(out.type, kWidth, kHeight, kTop, out.palette ? palette.data() : nullptr);
          // The seed depends on the place alone, so different draws at one place start from the
          // same noise. A negative sum, such as -76 for (-3, 17), wraps to a valid unsigned seed.
          Lcg rng{static_cast<uint32_t>(px * 31 + py)};
          for (uint8_t& b : f.band.bits) b = static_cast<uint8_t>(rng.next() >> 24);
          // Taken after the noise and before the blit, since the reference computes each result
          // from the old band value.
          rastertest::BandBitmap before = f.band;
          const COLORREF foreground = kRed, background = kWhite, brush = colourOf(0x33, 0x66, 0x99);
          f.colours(foreground, background, draw.mode);
          // Declared outside the if because the context keeps a bare pointer to these bytes, which
          // must stay valid until the blit.
          std::vector<uint8_t> hatched = rastertest::brushRecord(70, 2, brush, 2);
          if (draw.brush == 1) f.solidBrush(brush);
          if (draw.brush == 2) {
            // The id and the record have to be in place before the select slot runs, as it
            // receives nothing but the context.
            f.context->brushId = 70;
            f.context->brushRecord = hatched.data();
            f.context->brushSelectSlot(f.context);
          }
          f.context->rop3 = draw.rop;
          RLSetCurrentBitmap(f.context, 60, {record.data(), static_cast<DWORD>(record.size())});
          f.context->x = px;
          f.context->y = py;
          ASSERT_EQ(f.context->blitSlot(f.context), 0);
          const Reference ref{out.type, out.palette, s, draw, foreground, background, brush, palette};
          const int planes = rastertest::planesFor(out.type);
          // Counts each differing plane value but reports just the first three, to keep a broken
          // slot's output readable.
          int wrong = 0;
          for (int row = 0; row < kHeight; ++row) {
            const int y = kTop + row;
            for (int x = 0; x < kWidth; ++x) {
              std::vector<int> d(planes);
              for (int p = 0; p < planes; ++p) d[p] = unitAt(before, out.type, x, row, p);
              // Page position back to source position; pixels outside the bitmap skip the
              // reference and so expect their old value.
              const int sx = x - px, sy = y - py;
              if (sx >= 0 && sx < s.width && sy >= 0 && sy < s.height) ref.apply(x, y, sx, sy, &d);
              for (int p = 0; p < planes; ++p) {
                if (unitAt(f.band, out.type, x, row, p) != d[p] && ++wrong <= 3) {
                  ADD_FAILURE() << "pixel " << x << "," << row << " plane " << p << ": "
                                << unitAt(f.band, out.type, x, row, p) << " != " << d[p];
                }
              }
            }
          }
          ASSERT_EQ(wrong, 0);
        }
      }
    }
  }
}

TEST(Blit, RefusedSourcesAndNothingOutsideTheBand) {
  ContextFixture f(kRenderPlanar8, kWidth, kHeight, kTop);
  EXPECT_EQ(f.context->blitSlot(f.context), -1);  // no current bitmap
  struct Case {
    const char* name;
    RenderType type;
    SourcePixels s;
  } cases[] = {
      {"1x4 without palette", kRenderPlanar8, {1, 4, 4, 2, 0, {}, std::vector<uint32_t>(8, 1)}},
      {"1x24", kRenderPlanar8, {1, 24, 4, 2, 0, {}, std::vector<uint32_t>(8, 1)}},
      {"3x8 on type 10 without a palette", kRenderIndexed8, {3, 8, 4, 2, 0, {}, std::vector<uint32_t>(8, 1)}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case leaves the band of f untouched for the checks that follow.
    ContextFixture g(c.type, kWidth, kHeight, kTop);
    std::vector<uint8_t> record = rastertest::bitmapOf(60, c.s);
    RLSetCurrentBitmap(g.context, 60, {record.data(), static_cast<DWORD>(record.size())});
    EXPECT_EQ(g.context->blitSlot(g.context), -1);
  }
  // Wholly above, below, left or right of the band: 0 and nothing drawn.
  SourcePixels s{3, 8, 4, 2, 0, {}, std::vector<uint32_t>(8, kRed)};
  std::vector<uint8_t> record = rastertest::bitmapOf(60, s);
  RLSetCurrentBitmap(f.context, 60, {record.data(), static_cast<DWORD>(record.size())});
  for (auto [x, y] : {std::pair<int, int>{0, kTop - 2}, {0, kTop + kHeight}, {-4, kTop}, {kWidth, kTop}}) {
    f.context->x = static_cast<SHORT>(x);
    f.context->y = static_cast<SHORT>(y);
    EXPECT_EQ(f.context->blitSlot(f.context), 0);
  }
  for (uint8_t b : f.band.bits) ASSERT_EQ(b, 0);
}

TEST(Blit, RedGreenBlueThroughEveryOutputType) {
  // One red, one green and one blue pixel, from a palette packed blue,
  // green, red and from 3 x 8 planes red, green, blue.
  const SourcePixels paletted{1, 8, 3, 1, 0, {kRed, kGreen, kBlue}, {0, 1, 2}};
  const SourcePixels planes{3, 8, 3, 1, 0, {}, {kRed, kGreen, kBlue}};
  const std::vector<DWORD> palette = pagePalette();  // red 1, green 2, blue 3 (0x00RRGGBB entries)
  for (const SourcePixels* s : {&paletted, &planes}) {
    std::vector<uint8_t> record = rastertest::bitmapOf(60, *s);
    auto drawOn = [&](ContextFixture& f) {
      // In opaque mode no pixel is skipped, so all three colours must arrive.
      f.colours(0, kWhite, kRLBackgroundOpaque);
      RLSetCurrentBitmap(f.context, 60, {record.data(), static_cast<DWORD>(record.size())});
      f.context->x = 0;
      f.context->y = 0;
      return f.context->blitSlot(f.context);
    };
    ContextFixture t15(kRenderPlanar8, 8, 1);
    ASSERT_EQ(drawOn(t15), 0);
    // Pixel x carries the colour of plane x, so just the diagonal is full: red in plane 0, green
    // in plane 1, blue in plane 2.
    for (int x = 0; x < 3; ++x)
      for (int p = 0; p < 3; ++p) EXPECT_EQ(t15.band.row(0, p)[x], p == x ? 0xFF : 0x00) << x << " plane " << p;
    ContextFixture t4(kRenderPlanar1, 8, 1);
    ASSERT_EQ(drawOn(t4), 0);
    for (int x = 0; x < 3; ++x)
      for (int p = 0; p < 3; ++p) EXPECT_EQ(t4.band.bit(x, 0, p), p == x ? 1 : 0) << x << " plane " << p;
    ContextFixture t10(kRenderIndexed8, 8, 1, 0, palette.data());
    ASSERT_EQ(drawOn(t10), 0);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(t10.band.row(0)[x], x + 1) << x;
    // A dot is set where the gray exceeds its threshold: 76 over 7 sets one, 150 under 236 and 28
    // under 63 do not.
    ContextFixture t0(kRenderMono, 8, 1);
    ASSERT_EQ(drawOn(t0), 0);
    // Gray 76, 150 and 28 against the matrix's first row (7, 236, 63).
    EXPECT_EQ(t0.band.bit(0, 0), 1);
    EXPECT_EQ(t0.band.bit(1, 0), 0);
    EXPECT_EQ(t0.band.bit(2, 0), 0);
  }
}

TEST(Blit, RedGreenBlueThroughThePlugin) {
  // veldeep draws three 8-bit planes; the adapter hands it the bitmap with
  // its palette (blue, green, red entries) and its bits.
  TestHost host;
  rastertest::SpoolWriter writer(host);
  writer.add(rastertest::bitmapOf(60, {1, 8, 3, 1, 0, {kRed, kGreen, kBlue}, {0, 1, 2}}));
  writer.add(rastertest::bitmapOf(61, {3, 8, 3, 1, 0, {}, {kRed, kGreen, kBlue}}));
  writer.add(rastertest::bitmapOf(62, {1, 4, 3, 1, 1, {kRed, kGreen, kBlue}, {0, 1, 2}}));
  // A 24-bit stretch piece: pixels stored blue, green, red, doubled.
  const std::vector<uint8_t> bgr = {0, 0, 255, 0, 255, 0, 255, 0, 0};
  writer.add(rastertest::stretchOf(80, {0, 0, 3, 1}, {0, 3, 6, 4}, {0, 0, 3, 1}, {0, 3, 6, 4}, 24, 3, 1, bgr, {}));
  rastertest::ListBuilder l;
  for (int id = 60; id <= 62; ++id) l.op(0x00).w(id - 60).op(0x12).b(static_cast<uint8_t>(id)).op(0x51);
  l.op(0x00).w(3).op(0x12).b(80).op(0x54);
  writer.add(l.op(0x14).chunk(1, 0, 7));
  const PAGESTUFFtag stuff = rastertest::pageStuff(8, 8, 8);
  RLPageContext page{};
  // The type argument carries the address of the plug-in's file name instead of a type number. The
  // index is flushed here, after the last record was added.
  ASSERT_EQ(RLOpenPage(&page, &stuff, reinterpret_cast<RenderType>(u"veldeep.DLL"), nullptr, host.callbacks(),
                       host.context(), host.spoolFile(), writer.flushIndex()),
            0);
  rastertest::BandBitmap band(8, 8, 3, 8);
  ASSERT_EQ(RLRenderRPL(&page, 1, &band.header, 0, 7), 0);
  for (int row = 0; row < 3; ++row)
    for (int x = 0; x < 3; ++x)
      for (int p = 0; p < 3; ++p) EXPECT_EQ(band.row(row, p)[x], p == x ? 0xFF : 0x00) << row << "," << x << "/" << p;
  // Halving the column undoes the stretch: columns 0 and 1 are red, 2 and 3 green, 4 and 5 blue.
  for (int x = 0; x < 6; ++x)
    for (int p = 0; p < 3; ++p) EXPECT_EQ(band.row(3, p)[x], p == x / 2 ? 0xFF : 0x00) << x << "/" << p;
  RLClosePage(&page);
}
