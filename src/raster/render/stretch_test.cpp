// Tests of the stretch slot: scaling up and down against a reference scaler
// written here, pieces cut with the recorder's ratio maps that tile their
// destination band by band, the colour order of 24-bit pieces through every
// output type, and the synthesis slot with a stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "record/ratio_map.h"
#include "render/synthesis.h"
#include "testing/bitmap_fixture.h"
#include "testing/context_fixture.h"

using rastertest::colourOf;
using rastertest::ContextFixture;
using rastertest::Rect16;

namespace {

struct Lcg {
  uint32_t state;
  uint32_t next() { return state = state * 1664525u + 1013904223u; }
};

// A whole source image of w x h pixels: values (1, 4, 8 bits) or colours.
struct Image {
  int bitsPixel, width, height;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Image image(int bitsPixel, int width, int height, uint32_t seed) {
  Image im{bitsPixel, width, height, {}};
  Lcg rng{seed};
  for (int i = 0; i < width * height; ++i) {
    const uint32_t r = rng.next() >> 8;
    im.pixels.push_back(bitsPixel == 24 ? (r & 0xFFFFFF) : r % (1u << std::min(bitsPixel, 3)));
  }
  return im;
}

const std::vector<COLORREF> kPalette = {colourOf(255, 0, 0),   colourOf(0, 255, 0), colourOf(0, 0, 255),
                                        colourOf(10, 20, 30),  colourOf(250, 250, 0), colourOf(0, 90, 90),
                                        colourOf(77, 77, 77),  colourOf(1, 2, 3)};

// Rows top..bottom - 1 of the image, as the object's rows of a piece.
std::vector<uint8_t> rowsOf(const Image& im, int top, int bottom, int pixelOffset = 0) {
  const int rowBytes = ((pixelOffset + im.width) * im.bitsPixel + 7) / 8;
  std::vector<uint8_t> out(static_cast<size_t>(bottom - top) * rowBytes, 0);
  for (int y = top; y < bottom; ++y) {
    uint8_t* row = &out[static_cast<size_t>(y - top) * rowBytes];
    for (int x = 0; x < im.width; ++x) {
      const uint32_t v = im.at(x, y);
      const int p = pixelOffset + x;
      switch (im.bitsPixel) {
        case 1: if (v != 0) row[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8)); break;
        case 4: row[p / 2] |= static_cast<uint8_t>(p % 2 == 0 ? v << 4 : v); break;
        case 8: row[p] = static_cast<uint8_t>(v); break;
        default:
          row[3 * x] = static_cast<uint8_t>(v >> 16);  // blue, green, red
          row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
          row[3 * x + 2] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

// The reference: destination pixel t of an axis of s source and d
// destination units. Upscaled, the source unit whose span
// [floor(d n / s), floor(d (n + 1) / s)) holds t; downscaled, the group
// [floor(s t / d), floor(s (t + 1) / d)).
int coveringUnit(int s, int d, int t) {
  for (int n = 0; n < s; ++n) {
    if (static_cast<long long>(d) * (n + 1) / s > t) return n;
  }
  return s - 1;
}
std::pair<int, int> group(int s, int d, int t) {
  return {static_cast<int>(static_cast<long long>(s) * t / d), static_cast<int>(static_cast<long long>(s) * (t + 1) / d)};
}

COLORREF colourOfValue(const Image& im, uint32_t v) { return im.bitsPixel == 24 ? v : kPalette[v]; }

// The colour of destination pixel (x, y) of a stretch of im to dw x dh.
COLORREF referencePixel(const Image& im, int dw, int dh, int x, int y) {
  const bool downX = dw < im.width, downY = dh < im.height;
  auto [x0, x1] = downX ? group(im.width, dw, x) : std::pair<int, int>{coveringUnit(im.width, dw, x), 0};
  // Rows: combined only when both axes shrink; otherwise the first row of a
  // group or the covering row.
  const bool combine = downX && downY;
  auto [y0, y1] = downY ? group(im.height, dh, y) : std::pair<int, int>{coveringUnit(im.height, dh, y), 0};
  if (!downX) x1 = x0 + 1;
  if (!combine) y1 = y0 + 1;
  if (im.bitsPixel == 4 || im.bitsPixel == 8) return colourOfValue(im, im.at(x0, y0));
  if (im.bitsPixel == 1) {
    int ones = 0, count = 0;
    for (int yy = y0; yy < y1; ++yy)
      for (int xx = x0; xx < x1; ++xx, ++count) ones += im.at(xx, yy) != 0;
    return kPalette[2 * ones >= count ? 1 : 0];
  }
  unsigned long long r = 0, g = 0, b = 0, n = 0;
  for (int yy = y0; yy < y1; ++yy)
    for (int xx = x0; xx < x1; ++xx, ++n) {
      const COLORREF c = im.at(xx, yy);
      r += c & 0xFF;
      g += (c >> 8) & 0xFF;
      b += (c >> 16) & 0xFF;
    }
  COLORREF c = colourOf(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
  if (c == 0) c = colourOf(0, 0, 1);
  return c;
}

std::vector<COLORREF> paletteFor(const Image& im) {
  if (im.bitsPixel == 24) return {};
  return std::vector<COLORREF>(kPalette.begin(), kPalette.begin() + (im.bitsPixel == 1 ? 2 : 8));
}

// Draws the piece stretch record at (X, Y) into the fixture's band.
SHORT drawStretch(ContextFixture& f, std::vector<uint8_t>& record, SHORT x, SHORT y) {
  f.context->stretch = record.data();
  f.context->stretchSize = static_cast<DWORD>(record.size());
  f.context->x = x;
  f.context->y = y;
  const SHORT result = f.context->stretchSlot(f.context);
  f.context->stretch = nullptr;
  return result;
}

COLORREF bandColour(rastertest::BandBitmap& b, int x, int row) {
  return colourOf(b.row(row, 0)[x], b.row(row, 1)[x], b.row(row, 2)[x]);
}

}  // namespace

TEST(Stretch, ThreeSourcePixelsToSevenAreWrittenTwoTwoAndThreeTimes) {
  ContextFixture f(kRenderPlanar8, 8, 1);
  f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
  const Image im{8, 3, 1, {0, 1, 2}};
  auto record = rastertest::stretchOf(80, {0, 0, 3, 1}, {0, 0, 7, 1}, {0, 0, 3, 1}, {0, 0, 7, 1}, 8, 3, 1,
                                      rowsOf(im, 0, 1), paletteFor(im));
  ASSERT_EQ(drawStretch(f, record, 0, 0), 0);
  const COLORREF want[7] = {kPalette[0], kPalette[0], kPalette[1], kPalette[1], kPalette[2], kPalette[2], kPalette[2]};
  for (int x = 0; x < 7; ++x) EXPECT_EQ(bandColour(f.band, x, 0), want[x]) << x;
  EXPECT_EQ(bandColour(f.band, 7, 0), 0u);
}

TEST(Stretch, PiecesCutByTheRatioMapsTileTheDestination) {
  // A whole image stretched onto a destination of a page of bands of 5
  // lines: the recorder's maps cut one piece per band, and the pieces drawn
  // band by band equal the reference scaler's image of the whole.
  constexpr int kBand = 5;
  struct Case {
    int bitsPixel, sw, sh, dw, dh;
  } cases[] = {
      {8, 7, 5, 19, 17},  {8, 19, 17, 7, 5},  {24, 6, 9, 17, 4},  {24, 17, 11, 5, 23},
      {24, 20, 20, 3, 7}, {4, 9, 4, 10, 12},  {1, 21, 13, 6, 4},  {1, 5, 5, 11, 13},
      {24, 4, 4, 4, 4},   {4, 7, 3, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bitsPixel << " bits " << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    const Image im = image(c.bitsPixel, c.sw, c.sh, static_cast<uint32_t>(c.sw * 131 + c.dh));
    const SHORT dx = 3, dy = 2;
    const QMRECT source{0, 0, static_cast<SHORT>(c.sw), static_cast<SHORT>(c.sh)};
    const QMRECT dest{dx, dy, static_cast<SHORT>(dx + c.dw), static_cast<SHORT>(dy + c.dh)};
    QMRECT whole{};
    const RatioMap map(source, dest, &whole, dest);
    const int pageHeight = dy + c.dh + 3, width = dx + c.dw + 2;
    std::vector<std::vector<COLORREF>> page(pageHeight, std::vector<COLORREF>(width, 0));
    for (int top = 0; top < pageHeight; top += kBand) {
      const int bandTop = std::max<int>(top, dest.top), bandBottom = std::min<int>(top + kBand, dest.bottom);
      if (bandTop >= bandBottom) continue;
      const int first = map.DestToSourceStart(bandTop), last = map.DestToSourceEnd(bandBottom - 1);
      auto record = rastertest::stretchOf(
          80, {0, 0, static_cast<int16_t>(c.sw), static_cast<int16_t>(c.sh)}, {dest.left, dest.top, dest.right, dest.bottom},
          {0, static_cast<int16_t>(first), static_cast<int16_t>(c.sw), static_cast<int16_t>(last + 1)},
          {dest.left, static_cast<int16_t>(bandTop), dest.right, static_cast<int16_t>(bandBottom)}, c.bitsPixel, c.sw,
          last + 1 - first, rowsOf(im, first, last + 1), paletteFor(im));
      ContextFixture f(kRenderPlanar8, static_cast<WORD>(width), kBand, static_cast<SHORT>(top));
      f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
      ASSERT_EQ(drawStretch(f, record, dest.left, static_cast<SHORT>(bandTop)), 0);
      for (int row = 0; row < kBand && top + row < pageHeight; ++row)
        for (int x = 0; x < width; ++x) page[top + row][x] = bandColour(f.band, x, row);
    }
    int wrong = 0;
    for (int y = 0; y < pageHeight; ++y) {
      for (int x = 0; x < width; ++x) {
        const bool inside = x >= dest.left && x < dest.right && y >= dest.top && y < dest.bottom;
        const COLORREF want = inside ? referencePixel(im, c.dw, c.dh, x - dest.left, y - dest.top) : 0;
        if (page[y][x] != want && ++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
    ASSERT_EQ(wrong, 0);
  }
}

TEST(Stretch, EdgeCasesOfTheScalers) {
  ContextFixture f(kRenderPlanar8, 8, 4);
  f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
  // 24-bit 20 x 20 into one pixel: exact channel means, no wrap of the sums.
  Image big{24, 20, 20, {}};
  for (int i = 0; i < 400; ++i) big.pixels.push_back(i < 200 ? colourOf(255, 254, 1) : colourOf(254, 255, 0));
  auto one = rastertest::stretchOf(80, {0, 0, 20, 20}, {0, 0, 1, 1}, {0, 0, 20, 20}, {0, 0, 1, 1}, 24, 20, 20,
                                   rowsOf(big, 0, 20), {});
  ASSERT_EQ(drawStretch(f, one, 0, 0), 0);
  EXPECT_EQ(bandColour(f.band, 0, 0), colourOf(254, 254, 0));
  // 1-bit groups of 4 pixels with exactly 2 ones give 1.
  const Image half{1, 8, 1, {1, 0, 1, 0, 0, 0, 0, 1}};
  auto ones = rastertest::stretchOf(81, {0, 0, 8, 1}, {0, 0, 2, 1}, {0, 0, 8, 1}, {0, 1, 2, 2}, 1, 8, 1,
                                    rowsOf(half, 0, 1), paletteFor(half));
  ASSERT_EQ(drawStretch(f, ones, 0, 1), 0);
  EXPECT_EQ(bandColour(f.band, 0, 1), kPalette[1]);
  EXPECT_EQ(bandColour(f.band, 1, 1), kPalette[0]);
  // Unscaled 24-bit black becomes red 0, green 0, blue 1.
  const Image black{24, 1, 1, {0}};
  auto dark = rastertest::stretchOf(82, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 2, 1, 3}, 24, 1, 1,
                                    rowsOf(black, 0, 1), {});
  ASSERT_EQ(drawStretch(f, dark, 0, 2), 0);
  EXPECT_EQ(bandColour(f.band, 0, 2), colourOf(0, 0, 1));
  // Same size at 8 bits: no buffer, the bitmap is blitted as it is (its
  // pixel offset too).
  const Image same{8, 3, 1, {2, 1, 0}};
  auto plain = rastertest::stretchOf(83, {0, 0, 3, 1}, {0, 0, 3, 1}, {0, 0, 3, 1}, {0, 3, 3, 4}, 8, 3, 1,
                                     rowsOf(same, 0, 1), paletteFor(same));
  const int before = f.host.allocations();
  ASSERT_EQ(drawStretch(f, plain, 4, 3), 0);
  EXPECT_EQ(f.host.allocations(), before);
  EXPECT_EQ(bandColour(f.band, 4, 3), kPalette[2]);
  EXPECT_EQ(bandColour(f.band, 6, 3), kPalette[0]);
  // A 1-bit piece with a pixel offset (its first column at bit 5), doubled.
  const Image offset{1, 3, 1, {1, 0, 1}};
  auto shifted = rastertest::stretchOf(84, {0, 0, 3, 1}, {0, 0, 6, 1}, {0, 0, 3, 1}, {0, 0, 6, 1}, 1, 3, 1,
                                       rowsOf(offset, 0, 1, 5), paletteFor(offset), 0, 5);
  ASSERT_EQ(drawStretch(f, shifted, 0, 0), 0);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(bandColour(f.band, x, 0), kPalette[(x / 2) % 2 == 0 ? 1 : 0]) << x;
}

TEST(Stretch, TwentyFourBitPiecesThroughEveryOutputType) {
  // Red, green, blue pixels stored blue, green, red in the piece, doubled.
  const Image im{24, 3, 1, {colourOf(255, 0, 0), colourOf(0, 255, 0), colourOf(0, 0, 255)}};
  std::vector<DWORD> palette(256, 0);
  palette[5] = 0x00FF0000;  // red, as 0x00RRGGBB
  palette[6] = 0x0000FF00;
  palette[7] = 0x000000FF;
  const RenderType types[] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  for (RenderType type : types) {
    SCOPED_TRACE(type);
    ContextFixture f(type, 8, 1, 0, type == kRenderIndexed8 ? palette.data() : nullptr);
    f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
    auto record = rastertest::stretchOf(80, {0, 0, 3, 1}, {0, 0, 6, 1}, {0, 0, 3, 1}, {0, 0, 6, 1}, 24, 3, 1,
                                        rowsOf(im, 0, 1), {});
    ASSERT_EQ(drawStretch(f, record, 0, 0), 0);
    for (int x = 0; x < 6; ++x) {
      const int k = x / 2;  // 0 red, 1 green, 2 blue
      if (type == kRenderPlanar8) {
        for (int p = 0; p < 3; ++p) EXPECT_EQ(f.band.row(0, p)[x], p == k ? 0xFF : 0x00) << x;
      } else if (type == kRenderPlanar1) {
        for (int p = 0; p < 3; ++p) EXPECT_EQ(f.band.bit(x, 0, p), p == k ? 1 : 0) << x;
      } else if (type == kRenderIndexed8) {
        EXPECT_EQ(f.band.row(0)[x], 5 + k) << x;
      } else {
        // Gray 76, 150, 29 (blue 255 with the black guard's byte) against row 0 of the matrix.
        const int gray[3] = {76, 150, 28};
        EXPECT_EQ(f.band.bit(x, 0), kRLBuiltinThreshold[0][x] <= gray[k] ? 1 : 0) << x;
      }
    }
  }
  // Without a palette, type 10 refuses 3 x 8-bit pixels.
  ContextFixture f(kRenderIndexed8, 8, 1);
  auto record = rastertest::stretchOf(80, {0, 0, 3, 1}, {0, 0, 6, 1}, {0, 0, 3, 1}, {0, 0, 6, 1}, 24, 3, 1,
                                      rowsOf(im, 0, 1), {});
  EXPECT_EQ(drawStretch(f, record, 0, 0), -1);
}

TEST(Stretch, DamagedPiecesAndMemoryFailures) {
  const Image im{8, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}};
  struct Case {
    const char* name;
    Rect16 a, b, c, d;
    int rows;
    SHORT result;
  } cases[] = {
      {"mirrored source", {4, 0, 0, 2}, {0, 0, 8, 4}, {0, 0, 4, 2}, {0, 0, 8, 4}, 2, -1},
      {"empty destination", {0, 0, 4, 2}, {0, 0, 0, 4}, {0, 0, 4, 2}, {0, 0, 8, 4}, 2, -1},
      {"empty piece", {0, 0, 4, 2}, {0, 0, 8, 4}, {0, 0, 4, 2}, {0, 2, 8, 2}, 2, -1},
      // Piece rectangles that point outside the object's rows are held to them.
      {"piece below its rows", {0, 0, 4, 2}, {0, 0, 8, 4}, {0, 5, 4, 9}, {0, 0, 8, 4}, 2, 0},
      {"one row for two", {0, 0, 4, 2}, {0, 0, 8, 4}, {0, 0, 4, 2}, {0, 0, 8, 4}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextFixture f(kRenderPlanar8, 8, 4);
    auto record = rastertest::stretchOf(80, c.a, c.b, c.c, c.d, 8, 4, c.rows, rowsOf(im, 0, c.rows), paletteFor(im));
    EXPECT_EQ(drawStretch(f, record, 0, 0), c.result);
  }
  ContextFixture f(kRenderPlanar8, 8, 4);
  EXPECT_EQ(f.context->stretchSlot(f.context), -1);  // no current stretch bitmap
  auto record = rastertest::stretchOf(80, {0, 0, 4, 2}, {0, 0, 8, 4}, {0, 0, 4, 2}, {0, 0, 8, 4}, 8, 4, 2,
                                      rowsOf(im, 0, 2), paletteFor(im));
  f.host.failAllocationsAfter(0);
  EXPECT_EQ(drawStretch(f, record, 0, 0), -2);
  f.host.failAllocationsAfter(-1);
  for (uint8_t b : f.band.bits) EXPECT_EQ(b, 0);
}

namespace {

// A stand-in synthesis engine with the library's contract: it fills the
// (2w - 8) x (2h - 8) output with each input pixel doubled, its red byte
// raised by 1 so that synthesized pixels are told apart.
struct Engine {
  int binds = 0, runs = 0, ends = 0;
  bool failRuns = false;
  RECT lastIn{};
} g_engine;

int engineInit(void** engine) {
  ++g_engine.binds;
  *engine = &g_engine;
  return 0;
}
int engineRun(void*, RECT* in, BYTE* bits, RECT* out, BYTE** destination) {
  ++g_engine.runs;
  g_engine.lastIn = *in;
  if (g_engine.failRuns) return 5;
  const int columns = in->right - in->left, rows = in->bottom - in->top;
  const int outColumns = 2 * columns - 8, outRows = 2 * rows - 8;
  for (int i = 0; i < outRows; ++i)
    for (int j = 0; j < outColumns; ++j) {
      const BYTE* src = bits + (static_cast<ptrdiff_t>(2 + i / 2) * columns + 2 + j / 2) * 3;
      BYTE* dst = *destination + (static_cast<ptrdiff_t>(i) * outColumns + j) * 3;
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = static_cast<BYTE>(src[2] + 1);
    }
  *out = RECT{in->left, in->top, in->left + outColumns, in->top + outRows};
  return 0;
}
int engineEnd(void*) {
  ++g_engine.ends;
  return 0;
}

}  // namespace

TEST(Stretch, SynthesisSlotBindsOnceAndKeepsThePieceRows) {
  // A bordered 24-bit source of 8 columns whose doubled rows 3..8 (odd top)
  // are drawn 1:1: the object holds the undoubled rows with two margin rows
  // above and below, the first synthesized row is dropped and the piece
  // keeps exactly its 5 rows.
  const RLSynthesisBinding binding{engineInit, engineRun, engineEnd};
  RLSetSynthesisBinding(&binding);
  g_engine = Engine{};
  Image src{24, 8, 7, {}};
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 8; ++x) src.pixels.push_back(colourOf(10 * y, 20 + x, 50));
  // A: columns of the bordered source (8), rows of the doubled image (0..10).
  // Piece C rows 3..8: n = 5, input rows (5 + 1) / 2 + 4 = 7.
  const Rect16 a{0, 0, 8, 10}, b{0, 0, 8, 10}, c{0, 3, 8, 8}, d{0, 3, 8, 8};
  {
    ContextFixture f(kRenderPlanar8, 8, 10);
    f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
    auto record = rastertest::stretchOf(80, a, b, c, d, 24, 8, 7, rowsOf(src, 0, 7), {}, 1);
    ASSERT_EQ(drawStretch(f, record, 0, 3), 0);
    auto second = rastertest::stretchOf(81, a, b, c, d, 24, 8, 7, rowsOf(src, 0, 7), {}, 1);
    ASSERT_EQ(drawStretch(f, second, 0, 3), 0);
    EXPECT_EQ(g_engine.binds, 1);
    EXPECT_EQ(g_engine.runs, 2);
    EXPECT_EQ(g_engine.lastIn.top, 1);
    EXPECT_EQ(g_engine.lastIn.bottom, 8);  // C.top + (n + 1) / 2 + 2
    // Output 8 x 6 from 8 x 7 input; the first row dropped: band rows 3..7
    // hold synthesis rows 1..5, each input row 2 + i / 2. The whole source
    // became 8 columns wide (2 x 8 - 8), drawn 1:1.
    for (int row = 3; row < 8; ++row) {
      const int i = row - 3 + 1, y = 2 + i / 2;
      for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(bandColour(f.band, x, row), colourOf(10 * y + 1, 20 + 2 + x / 2, 50)) << x << "," << row;
      }
    }
    for (int x = 0; x < 8; ++x) EXPECT_EQ(bandColour(f.band, x, 8), 0u);
    EXPECT_EQ(vel::loadLE16(&record[16]), 8);  // A.right = A.left - 8 + 2 x 8
  }
  EXPECT_EQ(g_engine.ends, 1);  // with the context
  // A failing engine: the piece is doubled pixel by pixel in its place.
  g_engine = Engine{};
  g_engine.failRuns = true;
  {
    ContextFixture f(kRenderPlanar8, 8, 10);
    f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
    auto record = rastertest::stretchOf(80, a, b, c, d, 24, 8, 7, rowsOf(src, 0, 7), {}, 1);
    ASSERT_EQ(drawStretch(f, record, 0, 3), 0);
    for (int row = 3; row < 8; ++row) {
      const int y = 2 + (row - 3 + 1) / 2;
      EXPECT_EQ(bandColour(f.band, 5, row), colourOf(10 * y, 20 + 2 + 5 / 2, 50)) << row;
    }
  }
  // No engine at all: the same doubling.
  const RLSynthesisBinding none{};
  RLSetSynthesisBinding(&none);
  {
    ContextFixture f(kRenderPlanar8, 8, 10);
    f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
    auto record = rastertest::stretchOf(80, a, b, c, d, 24, 8, 7, rowsOf(src, 0, 7), {}, 1);
    ASSERT_EQ(drawStretch(f, record, 0, 3), 0);
    EXPECT_EQ(bandColour(f.band, 0, 3), colourOf(20, 22, 50));
  }
  // The default binding is the synthesis library's engine: it synthesizes
  // (its rows are not the pixel-doubled ones) and keeps the piece's place.
  RLSetSynthesisBinding(nullptr);
  ContextFixture f(kRenderPlanar8, 8, 10);
  f.colours(0, 0xFFFFFF, kRLBackgroundOpaque);
  auto record = rastertest::stretchOf(80, a, b, c, d, 24, 8, 7, rowsOf(src, 0, 7), {}, 1);
  ASSERT_EQ(drawStretch(f, record, 0, 3), 0);
  int doubled = 0;
  for (int row = 3; row < 8; ++row) {
    const int y = 2 + (row - 3 + 1) / 2;
    for (int x = 0; x < 8; ++x) doubled += bandColour(f.band, x, row) == colourOf(10 * y, 20 + 2 + x / 2, 50);
  }
  EXPECT_LT(doubled, 40);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(bandColour(f.band, x, 8), 0u);
  // A marked piece without the rows its synthesis needs is refused.
  auto shortPiece = rastertest::stretchOf(81, a, b, c, d, 24, 8, 6, rowsOf(src, 0, 6), {}, 1);
  EXPECT_EQ(drawStretch(f, shortPiece, 0, 3), -1);
}
