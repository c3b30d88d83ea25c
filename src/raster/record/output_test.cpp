// Output calls recorded, played back through the renderer and compared with
// drawings computed here; the same calls drawn at once into a memory bitmap.
#include "record/output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "record/direct_band_device.h"
#include "record/record_fixture.h"

using recordtest::Expected;
using recordtest::RecordedPage;

namespace {

constexpr WORD kW = 48;
constexpr WORD kH = 40;
constexpr WORD kBand = 16;  // bands 0-15, 16-31, 32-39

DRAWMODE drawMode(WORD rop2, COLORREF text = 0, COLORREF back = 0xFFFFFF, WORD mode = 2) {
  DRAWMODE d{};
  d.Rop2 = rop2;
  d.bkMode = mode;
  d.bkColor = back;
  d.TextColor = text;
  return d;
}

RBRealizedPen pen(DWORD style, COLORREF colour) {
  RBRealizedPen p{};
  vel::storeLE32(p.description, style);
  vel::storeLE32(p.description + 4, 1);
  vel::storeLE32(p.description + 8, 1);
  vel::storeLE32(p.description + 12, colour);
  vel::storeLE16(p.brush.part, 0);
  vel::storeLE32(p.brush.part + 2, colour);
  return p;
}

RBRealizedBrush solid(COLORREF colour) {
  RBRealizedBrush b{};
  vel::storeLE16(b.part, 0);
  vel::storeLE32(b.part + 2, colour);
  return b;
}

// Pixels of a page as COLORREF, white where nothing is drawn.
struct Canvas {
  WORD w, h;
  std::vector<COLORREF> px;
  Canvas(WORD width, WORD height) : w(width), h(height), px(static_cast<size_t>(width) * height, 0xFFFFFF) {}
  void rect(int l, int t, int r, int b, COLORREF c) {
    for (int y = std::max(t, 0); y < std::min<int>(b, h); ++y)
      for (int x = std::max(l, 0); x < std::min<int>(r, w); ++x) px[static_cast<size_t>(y) * w + x] = c;
  }
  void set(int x, int y, COLORREF c) { rect(x, y, x + 1, y + 1, c); }
};

std::string diff(const std::vector<COLORREF>& got, const Canvas& want) {
  std::string out;
  int shown = 0;
  for (int y = 0; y < want.h; ++y)
    for (int x = 0; x < want.w; ++x)
      if (got[static_cast<size_t>(y) * want.w + x] != want.px[static_cast<size_t>(y) * want.w + x] && shown++ < 8)
        out += "(" + std::to_string(x) + "," + std::to_string(y) + ") ";
  return out;
}

// A memory bitmap of 3 planes of 8 bits, white, and its pixels.
struct MemoryBitmap {
  rastertest::BandBitmap bits;
  explicit MemoryBitmap(WORD w, WORD h) : bits(w, h, 3, 8, 0xFF) {}
  std::vector<COLORREF> pixels() {
    std::vector<COLORREF> out;
    for (int y = 0; y < bits.header.bmHeight; ++y)
      for (int x = 0; x < bits.header.bmWidth; ++x)
        out.push_back(bits.row(y, 0)[x] | bits.row(y, 1)[x] << 8 | static_cast<COLORREF>(bits.row(y, 2)[x]) << 16);
    return out;
  }
};

}  // namespace

TEST(Output, ClipLine) {
  struct Case {
    SHORT x0, y0, x1, y1;
    QMRECT r;
    int result;
    SHORT ex0, ey0, ex1, ey1;
  } cases[] = {
      {-10, 5, 20, 5, {0, 0, 10, 10}, 0, 0, 5, 9, 5},
      {0, 0, 10, 10, {0, 0, 5, 20}, 0, 0, 0, 4, 4},
      {20, 20, 30, 30, {0, 0, 10, 10}, 1, 0, 0, 0, 0},
      // Products beyond 16 bits: -30000 .. 30000 across a small box.
      {-30000, -30000, 30000, 30000, {0, 0, 100, 100}, 0, 0, 0, 99, 99},
  };
  for (const Case& c : cases) {
    SHORT x0 = c.x0, y0 = c.y0, x1 = c.x1, y1 = c.y1;
    EXPECT_EQ(RBClipLine(&x0, &y0, &x1, &y1, &c.r), c.result) << c.x0 << "," << c.y0;
    if (c.result == 0) {
      EXPECT_EQ((std::vector<SHORT>{x0, y0, x1, y1}), (std::vector<SHORT>{c.ex0, c.ey0, c.ex1, c.ey1}));
    }
  }
}

TEST(Output, Rop2Mapping) {
  const BYTE want[16] = {0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                         0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};
  for (WORD r = 1; r <= 16; ++r) EXPECT_EQ(RBRop2ToRop3(r), want[r - 1]) << r;
}

TEST(Output, RectanglesRoundTrip) {
  // Rectangles at band boundaries and page edges, clipped, with a colour
  // brush, ROP2 black without a brush, zero width, and a pen outline.
  const COLORREF red = 0x0000FF, blue = 0xFF0000, green = 0x00FF00;
  struct Case {
    const char* name;
    QMRECT rect;
    const QMRECT* clip;
    bool brush, black, outline;
  };
  const QMRECT clip{10, 10, 30, 30};
  const Case cases[] = {
      {"band boundary", {2, 14, 20, 18}, nullptr, true, false, false},
      {"page edges", {-5, 30, 60, 45}, nullptr, true, false, false},
      {"clipped, no border on the clip", {5, 5, 20, 20}, &clip, true, false, true},
      {"black without brush", {3, 3, 8, 33}, nullptr, false, true, false},
      {"zero width", {7, 7, 7, 20}, nullptr, true, false, false},
      {"outline only", {20, 12, 40, 36}, nullptr, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPage p(kW, kH, kBand);
    RBRealizedBrush b = solid(red);
    RBRealizedPen pn = pen(c.outline ? 0 : kRBPenNull, blue);
    const DRAWMODE dm = drawMode(c.black ? 1 : 13, green);
    QMPOINT pts[2] = {{c.rect.left, c.rect.top}, {c.rect.right, c.rect.bottom}};
    EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputRectangle, 2, pts, &pn, c.brush ? &b : nullptr, &dm, c.clip,
                       nullptr, nullptr, nullptr),
              1);
    ASSERT_EQ(p.close(), 0);
    Canvas e(kW, kH);
    const QMRECT k = c.clip != nullptr ? *c.clip : QMRECT{0, 0, static_cast<SHORT>(kW), static_cast<SHORT>(kH)};
    const int l = std::max(c.rect.left, k.left), t = std::max(c.rect.top, k.top);
    const int r = std::min(c.rect.right, k.right), bo = std::min(c.rect.bottom, k.bottom);
    if (c.brush || c.black) e.rect(l, t, r, bo, c.black ? 0 : red);
    if (c.outline && l < r && t < bo) {
      auto plot = [&](int x, int y) {
        if (x >= k.left && x < k.right && y >= k.top && y < k.bottom) e.set(x, y, blue);
      };
      for (int x = c.rect.left; x < c.rect.right; ++x) {
        plot(x, c.rect.top);
        plot(x, c.rect.bottom - 1);
      }
      for (int y = c.rect.top; y < c.rect.bottom; ++y) {
        plot(c.rect.left, y);
        plot(c.rect.right - 1, y);
      }
    }
    const auto got = p.playPixels();
    EXPECT_EQ(got, e.px) << diff(got, e);
  }
}

TEST(Output, ScanlinesAndPolygons) {
  RecordedPage p(kW, kH, kBand);
  RBRealizedBrush b = solid(0x00FF00);
  const DRAWMODE dm = drawMode(13);
  // Scanlines on row 15 (last of band 0): a reversed segment is skipped, one
  // reaching past the clip is cut to it.
  const QMRECT clip{0, 0, 40, 40};
  QMPOINT scan[] = {{0, 15}, {2, 6}, {12, 9}, {30, 60}};
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputScanlines, 4, scan, nullptr, &b, &dm, &clip, nullptr, nullptr,
                     nullptr),
            1);
  // The five-point polygon (0,30) .. (10,40) is a rectangle: rows 30..39.
  QMPOINT square[] = {{0, 30}, {10, 30}, {10, 40}, {0, 40}, {0, 30}};
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputAlternatePolygon, 5, square, nullptr, &b, &dm, nullptr, nullptr,
                     nullptr, nullptr),
            1);
  // A triangle across the band boundary at 16 with its outline.
  RBRealizedPen pn = pen(0, 0xFF0000);
  QMPOINT tri[] = {{20, 12}, {30, 22}, {20, 22}, {20, 12}};
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputWindingPolygon, 4, tri, &pn, &b, &dm, nullptr, nullptr, nullptr,
                     nullptr),
            1);
  // Points of the caller stay as they were.
  EXPECT_EQ(tri[1].x, 30);
  ASSERT_EQ(p.close(), 0);
  Canvas e(kW, kH);
  e.rect(2, 15, 6, 16, 0x00FF00);
  e.rect(30, 15, 40, 16, 0x00FF00);
  e.rect(0, 30, 10, 40, 0x00FF00);
  const auto got = p.playPixels();
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      if (x >= 19 && x <= 31 && y >= 11 && y <= 23) continue;  // the triangle, checked below
      EXPECT_EQ(got[static_cast<size_t>(y) * kW + x], e.px[static_cast<size_t>(y) * kW + x]) << x << "," << y;
    }
  }
  // The triangle's outline: its legs along x = 20 and y = 22 in the pen.
  for (int y = 12; y < 22; ++y) EXPECT_EQ(got[static_cast<size_t>(y) * kW + 20], 0xFF0000u) << y;
  for (int x = 21; x < 30; ++x) EXPECT_EQ(got[static_cast<size_t>(22) * kW + x], 0xFF0000u) << x;
  // Inside it the brush.
  EXPECT_EQ(got[static_cast<size_t>(20) * kW + 23], 0x00FF00u);
}

TEST(Output, Failures) {
  RecordedPage p(kW, kH, kBand);
  const DRAWMODE dm = drawMode(13);
  RBRealizedBrush b = solid(0);
  // More chains than the table holds: not recorded, the caller must draw it.
  std::vector<QMPOINT> zigzag;
  for (int i = 0; i < 2200; ++i) zigzag.push_back(QMPOINT{static_cast<SHORT>(i % 40), static_cast<SHORT>(i % 2 * 7)});
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputAlternatePolygon, static_cast<WORD>(zigzag.size()), zigzag.data(),
                     nullptr, &b, &dm, nullptr, nullptr, nullptr, nullptr),
            -1);
  QMPOINT two[] = {{0, 0}, {5, 5}};
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), 7, 2, two, nullptr, &b, &dm, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputPenPolygonSet, 2, two, nullptr, nullptr, &dm, nullptr, nullptr,
                     nullptr, nullptr),
            0);
  // A 1-plane 8-bit bitmap is no target.
  rastertest::BandBitmap gray(8, 8, 1, 8);
  EXPECT_EQ(RBOutput(&p.handle, &gray.header, kRBOutputRectangle, 2, two, nullptr, &b, &dm, nullptr, nullptr, nullptr,
                     nullptr),
            0);
  EXPECT_EQ(RBPixel(&p.handle, p.host.context(), -1, 3, 0, &dm), 1u);
  EXPECT_EQ(RBPixel(&p.handle, p.host.context(), 3, 3, 0, nullptr), 1u);
}

namespace {

// Polylines: diagonal across three bands, along band boundaries, dotted.
void drawLines(RBPageHandle* handle, void* target, DWORD penStyle, const _tagQMPENSTYLE* dash) {
  RBRealizedPen pn = pen(penStyle, 0x0000FF);
  const DRAWMODE dm = drawMode(13, 0, 0xFFFFFF, 1);
  QMPOINT zig[] = {{1, 1}, {40, 38}, {44, 3}, {3, 15}, {46, 15}, {46, 16}, {2, 16}, {10, 39}};
  EXPECT_EQ(RBOutput(handle, target, kRBOutputPolyline, 8, zig, &pn, nullptr, &dm, nullptr, dash, nullptr, nullptr), 1);
  const QMRECT clip{5, 5, 35, 35};
  QMPOINT cut[] = {{0, 30}, {47, 2}};
  EXPECT_EQ(RBOutput(handle, target, kRBOutputPolyline, 2, cut, &pn, nullptr, &dm, &clip, dash, nullptr, nullptr), 1);
}

}  // namespace

TEST(Output, LinesCutAtBandsDrawTheUncutLine) {
  // The same polylines on a page of bands and on a page of one band: every
  // band plays exactly its pixels of the lines, dashes keep their phase.
  struct {
    BYTE bytes[4 + 4 * 4];
  } dots{};
  vel::storeLE16(dots.bytes, 9);
  vel::storeLE16(dots.bytes + 2, 4);
  const DWORD entries[4] = {3, 2, 1, 3};
  for (int i = 0; i < 4; ++i) vel::storeLE32(dots.bytes + 4 + 4 * i, entries[i]);
  const auto* dash = reinterpret_cast<const _tagQMPENSTYLE*>(dots.bytes);
  for (int styled = 0; styled < 2; ++styled) {
    SCOPED_TRACE(styled ? "dotted" : "solid");
    RecordedPage banded(kW, kH, kBand), whole(kW, kH, kH);
    drawLines(&banded.handle, banded.host.context(), styled ? 2 : 0, styled ? dash : nullptr);
    drawLines(&whole.handle, whole.host.context(), styled ? 2 : 0, styled ? dash : nullptr);
    ASSERT_EQ(banded.close(), 0);
    ASSERT_EQ(whole.close(), 0);
    const auto a = banded.play(), b = whole.play();
    EXPECT_EQ(a, b);
    if (!styled) {
      // Rows 15 and 16 lie on both sides of the boundary at 16; the segment
      // back along row 16 draws its start, not its end.
      EXPECT_EQ(a[15].substr(3, 43), std::string(43, '#'));
      EXPECT_EQ(a[16].substr(3, 44), std::string(44, '#'));
    }
    int drawn = 0;
    for (const auto& row : a) drawn += static_cast<int>(std::count(row.begin(), row.end(), '#'));
    EXPECT_GT(drawn, 100);
  }
}

TEST(Output, DirectDeviceDrawsWhatPlaybackDraws) {
  // The same calls into a memory bitmap of the page's size, drawn at once,
  // and recorded and played back.
  RecordedPage recorded(kW, kH, kBand);
  MemoryBitmap bitmap(kW, kH);
  RecordedPage host(kW, kH, kBand);  // a handle whose page the bitmap calls start from
  auto draw = [](RBPageHandle* handle, void* target) {
    const DRAWMODE dm = drawMode(13, 0x00FF00);
    RBRealizedBrush b = solid(0x0000FF);
    RBRealizedPen pn = pen(0, 0xFF0000);
    QMPOINT r[2] = {{3, 5}, {30, 25}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputRectangle, 2, r, &pn, &b, &dm, nullptr, nullptr, nullptr, nullptr), 1);
    QMPOINT tri[] = {{20, 2}, {45, 30}, {10, 38}, {20, 2}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputWindingPolygon, 4, tri, &pn, &b, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    drawLines(handle, target, 0, nullptr);
    const DRAWMODE inv = drawMode(6);
    QMPOINT band[2] = {{0, 14}, {48, 18}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputRectangle, 2, band, nullptr, nullptr, &inv, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    EXPECT_EQ(RBPixel(handle, target, 47, 39, 0x123456, &dm), 1u);
  };
  draw(&recorded.handle, recorded.host.context());
  bitmap.bits.header.bmDC = static_cast<DeviceContext*>(host.host.context());
  draw(&host.handle, &bitmap.bits.header);
  ASSERT_NE(host.handle.memoryBitmapPage, nullptr);
  EXPECT_EQ(host.handle.status, 0);
  ASSERT_EQ(recorded.close(), 0);
  ASSERT_EQ(host.close(), 0);
  const auto played = recorded.playPixels();
  const auto direct = bitmap.pixels();
  int differ = 0;
  for (size_t i = 0; i < played.size(); ++i) differ += played[i] != direct[i];
  EXPECT_EQ(differ, 0);
  // A direct page writes nothing to the spool file.
  EXPECT_TRUE(host.host.spool().empty());
}

TEST(DirectBandDevice, ColoursLinesAndTargets) {
  RecordedPage host(kW, kH, kBand);
  rastertest::BandBitmap mono(32, 8, 1, 1, 0xFF);
  mono.header.bmDC = static_cast<DeviceContext*>(host.host.context());
  ASSERT_EQ(RBSelectTarget(&host.handle, &mono.header), 1);
  RBPage* page = host.handle.memoryBitmapPage;
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->IsDirect());
  auto* d = static_cast<DirectBandDevice*>(page->GetBandDevice(0));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->lastLine(), 7);
  d->SetColors(2, 0xFFFFFF, 0);
  EXPECT_EQ(d->context()->foregroundValue, 255);
  EXPECT_EQ(d->context()->backgroundValue, 0);
  d->SetColors(2, 0x646464, 0);
  EXPECT_EQ(d->context()->foregroundValue, 100);
  // A line wholly outside draws nothing and leaves the position.
  d->SetX(3);
  d->SetY(4);
  d->Line(40, 20, 60, 30);
  EXPECT_EQ(d->context()->x, 3);
  EXPECT_EQ(d->context()->y, 4);
  // A bitmap of the same kind reuses the page; the other kind replaces it.
  rastertest::BandBitmap mono2(16, 4, 1, 1, 0xFF);
  mono2.header.bmDC = mono.header.bmDC;
  EXPECT_EQ(RBSelectTarget(&host.handle, &mono2.header), 1);
  EXPECT_EQ(host.handle.memoryBitmapPage, page);
  EXPECT_EQ(d->lastLine(), 3);
  rastertest::BandBitmap colour(16, 4, 3, 8, 0xFF);
  colour.header.bmDC = mono.header.bmDC;
  EXPECT_EQ(RBSelectTarget(&host.handle, &colour.header), 1);
  EXPECT_NE(host.handle.memoryBitmapPage, nullptr);
  EXPECT_EQ(host.handle.memoryBitmapPage->Type(), kRenderPlanar8);
  rastertest::BandBitmap gray(16, 4, 1, 8, 0xFF);
  EXPECT_EQ(RBSelectTarget(&host.handle, &gray.header), -1);
  EXPECT_EQ(RBSelectTarget(&host.handle, host.host.context()), 0);
}

TEST(DirectBandDevice, BrushesAreObjectsOfThePageById) {
  // A hatched brush realized on a direct page is found by its id (never an
  // address); looked up twice it stays until both pins are gone.
  RecordedPage host(kW, kH, kBand);
  MemoryBitmap bitmap(16, 16);
  bitmap.bits.header.bmDC = static_cast<DeviceContext*>(host.host.context());
  ASSERT_EQ(RBSelectTarget(&host.handle, &bitmap.bits.header), 1);
  RBPage* page = host.handle.memoryBitmapPage;
  RBRealizedBrush hatched{};
  vel::storeLE16(hatched.part, 2);
  vel::storeLE32(hatched.part + 2, 0x0000FF);
  vel::storeLE16(hatched.part + 6, 1);
  const DWORD id = page->RealizeBrush(&hatched);
  ASSERT_NE(id, 0u);
  EXPECT_LT(id, 0xFF000000u);
  EXPECT_EQ(page->RealizeBrush(&hatched), id);
  DWORD size = 0;
  BYTE* record = page->LookupDirectObject(id, &size);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(size, raster::kBrushRecordSize);
  EXPECT_EQ(vel::loadLE32(record), id);
  EXPECT_EQ(page->LookupDirectObject(id, &size), record);
  page->RemoveDirectObject(id);
  page->ReleaseDirectObject(id);
  EXPECT_EQ(page->DirectObjectCount(), 1u);  // still pinned once
  page->ReleaseDirectObject(id);
  EXPECT_EQ(page->DirectObjectCount(), 0u);
  // Drawn with it: the hatch comes out in the brush's colour.
  const DRAWMODE dm = drawMode(13, 0, 0xFFFFFF, 1);
  QMPOINT r[2] = {{0, 0}, {16, 16}};
  RBRealizedBrush again{};
  std::memcpy(again.part, hatched.part, sizeof again.part);
  EXPECT_EQ(RBOutput(&host.handle, &bitmap.bits.header, kRBOutputRectangle, 2, r, nullptr, &again, &dm, nullptr,
                     nullptr, nullptr, nullptr),
            1);
  const auto px = bitmap.pixels();
  EXPECT_GT(std::count(px.begin(), px.end(), 0x0000FFu), 0);
}

TEST(Output, BlackListRoundTripAndDirect) {
  // A black list (output type 0): black rectangles across the band boundary,
  // a black polygon and lines, recorded and played back, compared with the
  // drawing computed here and with the same calls drawn at once into a 1-bit
  // memory bitmap.
  auto draw = [](RBPageHandle* handle, void* target) {
    const DRAWMODE dm = drawMode(13, 0, 0xFFFFFF, 1);
    RBRealizedBrush black = solid(0);
    RBRealizedPen pn = pen(0, 0);
    QMPOINT r[2] = {{2, 10}, {20, 22}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputRectangle, 2, r, nullptr, &black, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    QMPOINT square[] = {{30, 2}, {44, 2}, {44, 38}, {30, 38}, {30, 2}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputAlternatePolygon, 5, square, nullptr, &black, &dm, nullptr, nullptr,
                       nullptr, nullptr),
              1);
    QMPOINT line[] = {{0, 15}, {47, 15}, {47, 16}, {0, 16}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputPolyline, 4, line, &pn, nullptr, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
  };
  RecordedPage p(kW, kH, kBand, 500000, kRenderMono);
  ASSERT_EQ(p.openResult, 0);
  draw(&p.handle, p.host.context());
  ASSERT_EQ(p.close(), 0);
  const auto rows = p.playBlack();
  Expected e(kW, kH);
  for (int y = 10; y < 22; ++y) e.span(y, 2, 20);
  for (int y = 2; y < 38; ++y) e.span(y, 30, 44);
  e.span(15, 0, 48);  // the vertical step at x = 47 draws (47, 15)
  e.span(16, 1, 48);
  EXPECT_EQ(rows, e.rows);
  RecordedPage host(kW, kH, kBand, 500000, kRenderMono);
  rastertest::BandBitmap bitmap(kW, kH, 1, 1, 0xFF);
  bitmap.header.bmDC = static_cast<DeviceContext*>(host.host.context());
  draw(&host.handle, &bitmap.header);
  std::vector<std::string> direct(kH, std::string(kW, '.'));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (bitmap.bit(x, y) == 0) direct[y][x] = '#';
  EXPECT_EQ(direct, rows);
}

TEST(Output, ThreePlaneOneBitRoundTrip) {
  // Output type 4: pure colours come out as exact plane bits (red plane 0,
  // green 1, blue 2) across the band boundaries, with a colour pen outline.
  RecordedPage p(kW, kH, kBand, 500000, kRenderPlanar1);
  ASSERT_EQ(p.openResult, 0);
  const DRAWMODE dm = drawMode(13, 0, 0xFFFFFF, 1);
  RBRealizedBrush red = solid(0x0000FF), blue = solid(0xFF0000);
  RBRealizedPen green = pen(0, 0x00FF00);
  QMPOINT a[2] = {{1, 12}, {25, 34}};
  QMPOINT b[2] = {{20, 5}, {46, 20}};
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputRectangle, 2, a, nullptr, &red, &dm, nullptr, nullptr,
                     nullptr, nullptr),
            1);
  EXPECT_EQ(RBOutput(&p.handle, p.host.context(), kRBOutputRectangle, 2, b, &green, &blue, &dm, nullptr, nullptr,
                     nullptr, nullptr),
            1);
  ASSERT_EQ(p.close(), 0);
  std::vector<std::vector<int>> want(kH, std::vector<int>(kW, 7));
  for (int y = 12; y < 34; ++y)
    for (int x = 1; x < 25; ++x) want[y][x] = 1;  // red only
  for (int y = 5; y < 20; ++y)
    for (int x = 20; x < 46; ++x) want[y][x] = (x == 20 || x == 45 || y == 5 || y == 19) ? 2 : 4;
  EXPECT_EQ(p.playBits(kRenderPlanar1), want);
}

TEST(Output, RotatedPageRoundTrip) {
  // The same calls on a page recorded turned (bands along the caller's x
  // axis) and on an upright page: played back and turned back, every pixel
  // is the same. Rectangles cross band boundaries and page edges, one is
  // clipped and outlined, scanlines run along the band axis with a brush and
  // with a pen, polylines are axis-parallel and cross bands.
  auto draw = [](RBPageHandle* handle, void* target) {
    const DRAWMODE dm = drawMode(13, 0x00FF00, 0xFFFFFF, 1);
    RBRealizedBrush red = solid(0x0000FF), blue = solid(0xFF0000);
    RBRealizedPen pn = pen(0, 0x00FFFF);
    const QMRECT clip{4, 3, 40, 36};
    QMPOINT a[2] = {{-3, 2}, {20, 30}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputRectangle, 2, a, nullptr, &red, &dm, nullptr, nullptr, nullptr, nullptr),
              1);
    QMPOINT b[2] = {{14, 20}, {52, 44}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputRectangle, 2, b, &pn, &blue, &dm, &clip, nullptr, nullptr, nullptr), 1);
    QMPOINT scan[] = {{0, 5}, {1, 47}, {30, 20}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputScanlines, 3, scan, nullptr, &blue, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    QMPOINT penScan[] = {{0, 38}, {2, 33}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputScanlines, 2, penScan, &pn, nullptr, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    QMPOINT line[] = {{2, 12}, {45, 12}, {45, 35}, {30, 35}, {30, 1}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputPolyline, 5, line, &pn, nullptr, &dm, nullptr, nullptr, nullptr, nullptr),
              1);
    QMPOINT square[] = {{33, 25}, {43, 25}, {43, 33}, {33, 33}, {33, 25}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputAlternatePolygon, 5, square, nullptr, &red, &dm, nullptr, nullptr,
                       nullptr, nullptr),
              1);
    EXPECT_EQ(square[1].x, 43);
    // An L-shaped polygon with its outline: the fill covers the same pixels
    // as upright (it came out one row lower before).
    QMPOINT ell[] = {{5, 20}, {12, 20}, {12, 26}, {9, 26}, {9, 38}, {5, 38}, {5, 20}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputWindingPolygon, 7, ell, nullptr, &red, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    QMPOINT ell2[] = {{36, 2}, {46, 2}, {46, 8}, {40, 8}, {40, 11}, {36, 11}, {36, 2}};
    EXPECT_EQ(RBOutput(handle, target, kRBOutputAlternatePolygon, 7, ell2, &pn, &blue, &dm, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    EXPECT_EQ(ell2[3].x, 40);
    EXPECT_EQ(RBPixel(handle, target, 47, 0, 0x123456, &dm), 1u);
    EXPECT_EQ(RBPixel(handle, target, 0, 39, 0x654321, &dm), 1u);
  };
  RecordedPage upright(kW, kH, kBand), turned(kW, kH, kBand, 500000, kRenderPlanar8, true);
  ASSERT_EQ(turned.openResult, 0);
  draw(&upright.handle, upright.host.context());
  draw(&turned.handle, turned.host.context());
  ASSERT_EQ(upright.close(), 0);
  ASSERT_EQ(turned.close(), 0);
  const auto want = upright.playPixels(), got = turned.playPixels();
  Canvas e(kW, kH);
  e.px = want;
  EXPECT_EQ(got, want) << diff(got, e);
  EXPECT_EQ(want[47], 0x123456u);
}
