// One drawing of every call kind recorded for every output type (black list,
// three 1-bit planes, palette indices, three 8-bit planes and a render
// plug-in), played back and compared pixel by pixel, every plane, with the
// drawing computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/byte_order.h"
#include "raster/qm_bitmap.h"
#include "record/bitmap_record.h"
#include "record/output.h"
#include "record/record_fixture.h"

using recordtest::RecordedPage;

namespace {

constexpr WORD kW = 48;
constexpr WORD kH = 40;
// The page height is not a multiple of this: bands start at rows 0, 16 and 32, and the last holds
// only 8 rows, so a short final band is exercised too.
constexpr WORD kBand = 16;

// A COLORREF keeps red in its low byte, the reverse of the palette entries below, which have red
// in the high byte.
constexpr COLORREF kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kYellow = 0x00FFFF, kMagenta = 0xFF00FF,
                   kCyan = 0xFFFF00, kBlack = 0, kWhite = 0xFFFFFF;

using Tone = std::function<COLORREF(COLORREF)>;

// The page palette of a list of palette indices: complementary pairs (entry
// i and 255 - i), 0x00RRGGBB entries; black, the primaries and greys.
std::vector<DWORD> pagePalette() {
  std::vector<DWORD> p(256);
  for (int i = 0; i < 256; ++i) p[i] = static_cast<DWORD>(i) * 0x010101u;
  const DWORD firsts[3] = {0xFF0000, 0x00FF00, 0x0000FF};  // red, green, blue
  // Replaces greys 1 to 3 and 254 to 252 together, which keeps the pairs complementary: red at 1
  // faces cyan, 0x00FFFF, at 254.
  for (int i = 0; i < 3; ++i) {
    p[1 + i] = firsts[i];
    p[254 - i] = 0xFFFFFF ^ firsts[i];
  }
  return p;
}

// Swaps red and blue before searching: kYellow, 0x00FFFF, becomes 0xFFFF00 and is found at 252. A
// colour missing from the palette would give 256, which the cast cuts to 0, the index of black, so
// the colours drawn here must all be palette entries.
BYTE indexOf(const std::vector<DWORD>& palette, COLORREF c) {
  const DWORD e = (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
  return static_cast<BYTE>(std::find(palette.begin(), palette.end(), e) - palette.begin());
}

// The expected page, one colour per pixel in row order. It starts white, so a pixel that no call
// touches must play back as white.
struct Canvas {
  std::vector<COLORREF> px = std::vector<COLORREF>(static_cast<size_t>(kW) * kH, kWhite);
  // Right and bottom are exclusive and anything outside the page is clipped. Later rectangles
  // replace earlier ones, so they must be drawn here in the order in which the calls are recorded.
  void rect(int l, int t, int r, int b, COLORREF c) {
    for (int y = std::max(t, 0); y < std::min<int>(b, kH); ++y)
      for (int x = std::max(l, 0); x < std::min<int>(r, kW); ++x) px[static_cast<size_t>(y) * kW + x] = c;
  }
};

// The two colours matter to the 1-bit blit in draw: clear bits take the text colour and set bits
// the background colour.
DRAWMODE drawMode(COLORREF text = kBlack, COLORREF back = kWhite) {
  DRAWMODE d{};
  d.Rop2 = 13;
  d.bkMode = 2;
  d.bkColor = back;
  d.TextColor = text;
  return d;
}

RBRealizedBrush solid(COLORREF c) {
  RBRealizedBrush b{};
  vel::storeLE32(b.part + 2, c);
  return b;
}

// The colour is written both to the description and to the embedded brush, so the two places
// agree.
RBRealizedPen pen(COLORREF c) {
  RBRealizedPen p{};
  vel::storeLE32(p.description + 12, c);
  vel::storeLE32(p.brush.part + 2, c);
  return p;
}

// Records the drawing with colours passed through tone; draws the same into
// the canvas.
void draw(RecordedPage& page, Canvas& e, const Tone& tone) {
  RBPageHandle* h = &page.handle;
  void* dev = page.host.context();
  const DRAWMODE dm = drawMode();
  // Rectangles across the band boundary at 16, one outlined.
  RBRealizedBrush red = solid(tone(kRed)), blue = solid(tone(kBlue)), yellow = solid(tone(kYellow));
  RBRealizedPen green = pen(tone(kGreen)), black = pen(tone(kBlack));
  // Without a pen the fill covers the whole rectangle up to its exclusive corner: columns 2 to 19,
  // rows 10 to 21.
  QMPOINT a[2] = {{2, 10}, {20, 22}};
  EXPECT_EQ(RBOutput(h, dev, kRBOutputRectangle, 2, a, nullptr, &red, &dm, nullptr, nullptr, nullptr, nullptr), 1);
  e.rect(2, 10, 20, 22, tone(kRed));
  // The one-pixel outline lies inside the rectangle, so the fill loses one pixel on each side and
  // starts at 25, 13.
  QMPOINT b[2] = {{24, 12}, {46, 35}};
  EXPECT_EQ(RBOutput(h, dev, kRBOutputRectangle, 2, b, &green, &blue, &dm, nullptr, nullptr, nullptr, nullptr), 1);
  e.rect(24, 12, 46, 35, tone(kGreen));
  e.rect(25, 13, 45, 34, tone(kBlue));
  // Scanlines on row 31, a polyline along row 38 and down column 40.
  QMPOINT scan[] = {{0, 31}, {0, 6}, {10, 40}};
  // The first point gives the row in its y; each later one holds a start column and an exclusive
  // end column. Three points therefore make two runs, columns 0 to 5 and 10 to 39.
  EXPECT_EQ(RBOutput(h, dev, kRBOutputScanlines, 3, scan, nullptr, &yellow, &dm, nullptr, nullptr, nullptr, nullptr), 1);
  e.rect(0, 31, 6, 32, tone(kYellow));
  e.rect(10, 31, 40, 32, tone(kYellow));
  // The end point of a polyline is not drawn: this one stops at column 46 and the next at row 19.
  QMPOINT line[] = {{1, 38}, {47, 38}};
  EXPECT_EQ(RBOutput(h, dev, kRBOutputPolyline, 2, line, &black, nullptr, &dm, nullptr, nullptr, nullptr, nullptr), 1);
  e.rect(1, 38, 47, 39, tone(kBlack));
  QMPOINT down[] = {{40, 1}, {40, 20}};
  EXPECT_EQ(RBOutput(h, dev, kRBOutputPolyline, 2, down, &black, nullptr, &dm, nullptr, nullptr, nullptr, nullptr), 1);
  e.rect(40, 1, 41, 20, tone(kBlack));

  // A 24-bit DIB of 4 x 3 enlarged twice across the band boundary at 32,
  // and an 8-bit one with its palette at 1:1. (Photographs hold no pure
  // black: the colour lists keep it for the black list.) The result counts
  // source rows along the bands.
  const COLORREF photo[3][4] = {{kRed, kGreen, kBlue, kYellow}, {kMagenta, kCyan, kRed, kWhite},
                                {kBlue, kRed, kCyan, kGreen}};
  std::vector<BYTE> info24(sizeof(SpoolBitmapInfoHeader)), bits24(3 * 16);
  auto* i24 = reinterpret_cast<SpoolBitmapInfoHeader*>(info24.data());
  *i24 = SpoolBitmapInfoHeader{40, 4, 3, 1, 24, 0, 0, 0, 0, 0, 0};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const COLORREF c = tone(photo[y][x]);
      // The positive height means rows are stored bottom-up, so y = 0 goes to offset 24. A row is
      // 4 x 3 = 12 bytes, already a multiple of four, and needs no padding; the bytes run blue,
      // green, red.
      BYTE* px = &bits24[static_cast<size_t>(2 - y) * 12 + 3 * x];
      px[0] = static_cast<BYTE>(c >> 16);
      px[1] = static_cast<BYTE>(c >> 8);
      px[2] = static_cast<BYTE>(c);
      // Each source pixel becomes a 2 x 2 block. Source rows 0 and 1 fill rows 28 to 31 and source
      // row 2 fills 32 and 33; the blocks also cover part of the yellow runs on row 31.
      e.rect(4 + 2 * x, 28 + 2 * y, 6 + 2 * x, 30 + 2 * y, c);
    }
  EXPECT_EQ(RBStretchDIBits(h, dev, 0, 4, 28, 8, 6, 0, 0, 4, 3, bits24.data(), i24, nullptr, 0xCC0020, nullptr, &dm,
                            nullptr, 60000, 0, nullptr),
            page.rotated ? 4 : 3);
  const COLORREF table[3] = {tone(kMagenta), tone(kCyan), tone(kGreen)};
  // Three 4-byte entries follow the header, matching the colour count of 3 in it, and their fourth
  // bytes stay zero. Each row of 3 indices is padded to 4 bytes.
  std::vector<BYTE> info8(sizeof(SpoolBitmapInfoHeader) + 4 * 3), bits8(2 * 4);
  auto* i8 = reinterpret_cast<SpoolBitmapInfoHeader*>(info8.data());
  *i8 = SpoolBitmapInfoHeader{40, 3, 2, 1, 8, 0, 0, 0, 0, 3, 0};
  for (int i = 0; i < 3; ++i) {
    BYTE* q = info8.data() + sizeof(SpoolBitmapInfoHeader) + 4 * i;
    q[0] = static_cast<BYTE>(table[i] >> 16);
    q[1] = static_cast<BYTE>(table[i] >> 8);
    q[2] = static_cast<BYTE>(table[i]);
  }
  const BYTE indices[2][3] = {{0, 1, 2}, {2, 0, 1}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      bits8[static_cast<size_t>(1 - y) * 4 + x] = indices[y][x];
      e.rect(30 + x, y, 31 + x, y + 1, table[indices[y][x]]);
    }
  EXPECT_EQ(RBStretchDIBits(h, dev, 0, 30, 0, 3, 2, 0, 0, 3, 2, bits8.data(), i8, nullptr, 0xCC0020, nullptr, &dm,
                            nullptr, 60000, 0, nullptr),
            page.rotated ? 3 : 2);

  // Blits from memory bitmaps: 3 x 8 across the band boundary at 16, and
  // 1 bit in the draw mode's colours.
  rastertest::BandBitmap colour(5, 4, 3, 8, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const COLORREF c = tone(photo[(x + y) % 3][(x * 3 + y) % 4]);
      // Plane 0 takes red, plane 1 green and plane 2 blue, following the byte order of a COLORREF
      // from the low end.
      for (int p = 0; p < 3; ++p) colour.row(y, p)[x] = static_cast<BYTE>(c >> (8 * p));
      e.rect(12 + x, 14 + y, 13 + x, 15 + y, c);
    }
  EXPECT_EQ(RBBitBlt(h, dev, 12, 14, &colour.header, 0, 0, 5, 4, 0xCC0020, nullptr, &dm), 1);
  rastertest::BandBitmap mono(10, 4, 1, 1, 0);
  // For the black list both inks become black, so there the whole 10 x 4 block is expected black.
  const DRAWMODE inks = drawMode(tone(kMagenta), tone(kCyan));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) {
      const bool set = (x + y) % 3 == 0;
      // The leftmost pixel is the top bit of its byte: x = 9 sets 0x40 in the second byte of the
      // row.
      if (set) mono.row(y)[x / 8] = static_cast<BYTE>(mono.row(y)[x / 8] | (0x80 >> (x % 8)));
      e.rect(x, 2 + y, x + 1, 3 + y, set ? tone(kCyan) : tone(kMagenta));
    }
  EXPECT_EQ(RBBitBlt(h, dev, 0, 2, &mono.header, 0, 0, 10, 4, 0xCC0020, nullptr, &inks), 1);
}

// Names at most eight mismatches by column and row. The loop is bounded by got alone, so want must
// be at least as long.
std::string firstDifferences(const std::vector<DWORD>& got, const std::vector<DWORD>& want) {
  std::string out;
  for (size_t i = 0, shown = 0; i < got.size() && shown < 8; ++i)
    if (got[i] != want[i]) {
      out += "(" + std::to_string(i % kW) + "," + std::to_string(i / kW) + " got " + std::to_string(got[i]) + " want " +
             std::to_string(want[i]) + ") ";
      ++shown;
    }
  return out;
}

}  // namespace

TEST(OutputTypes, EveryCallKindRoundTripsInEveryOutputType) {
  const std::vector<DWORD> palette = pagePalette();
  const Tone asIs = [](COLORREF c) { return c; };
  // Used for the recorded colours and the canvas alike, so the black list case draws nothing but
  // pure black and white.
  const Tone blackOrWhite = [](COLORREF c) { return c == kWhite ? kWhite : kBlack; };
  struct Case {
    const char* name;
    RenderType type;
    const Tone* tone;
    // Turns a canvas colour into the number playback gives for that pixel. With three 1-bit planes
    // red is bit 0, green bit 1 and blue bit 2, so yellow gives 3. The plug-in case carries a
    // pointer to a UTF-16 name in type instead of an enumerator.
    std::function<DWORD(COLORREF)> value;
  } cases[] = {
      {"black list", kRenderMono, &blackOrWhite, [](COLORREF c) -> DWORD { return c == kWhite ? 1 : 0; }},
      {"three 1-bit planes", kRenderPlanar1, &asIs,
       [](COLORREF c) -> DWORD { return ((c & 0xFF) != 0 ? 1 : 0) | ((c & 0xFF00) != 0 ? 2 : 0) | ((c >> 16) != 0 ? 4 : 0); }},
      {"palette indices", kRenderIndexed8, &asIs, [&](COLORREF c) -> DWORD { return indexOf(palette, c); }},
      {"three 8-bit planes", kRenderPlanar8, &asIs, [](COLORREF c) -> DWORD { return c; }},
      {"render plug-in", reinterpret_cast<RenderType>(u"veldeep.DLL"), &asIs, [](COLORREF c) -> DWORD { return c; }},
  };
  for (const Case& c : cases) {
    for (bool rotated : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (rotated ? ", rotated" : ""));
      RecordedPage page(kW, kH, kBand, 500000, c.type, rotated);
      ASSERT_EQ(page.openResult, 0);
      Canvas e;
      draw(page, e, *c.tone);
      // The page must be closed before it is played back.
      ASSERT_EQ(page.close(), 0);
      std::vector<DWORD> want;
      // The expected values do not depend on rotated: playback has to return the same upright page
      // either way.
      for (COLORREF px : e.px) want.push_back(c.value(px));
      const std::vector<DWORD> got = page.playValues(c.type, c.type == kRenderIndexed8 ? palette.data() : nullptr);
      EXPECT_EQ(got, want) << firstDifferences(got, want);
    }
  }
}
