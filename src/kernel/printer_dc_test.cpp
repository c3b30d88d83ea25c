// Applications' drawing on a printer DC, through the engine and velkgraph
// to the packet blocks of the job.
#include "block_reader_test_util.h"
#include "engine/engine.h"
#include "platform/gdi.h"
#include "printer_settings/ntdevmode.h"

#include <gtest/gtest.h>

#include <map>

namespace vel::kernel {
namespace {

using testing::readStream;
using testing::ReadStream;

// Drives a printer DC with the GDI calls an application would make, then judges the job by the
// packet blocks it produced. SetUp installs a provider that hands the engine one recording channel
// whatever name it asks for, so a DC has to be created after it. The job tests draw, end or abort
// the document, and then callCounts parses the recorded writes into calls, counted by the id of
// their first block. A page is played in two passes, so one shape drawn once on each of two pages
// is expected four times.
class PrinterDc : public ::testing::Test {
protected:
  void SetUp() override {
    channel = std::make_shared<engine::RecordingChannel>();
    engine::setJobChannelProvider([this](std::u16string_view) { return channel; });
    SetDefaultDevMode(&devmode, u"vel", 1, DevModeBuilder::UserMode);
    devmode.UserModeText = 1;
  }
  // The provider's lambda captures the fixture, so it is removed before the fixture goes away; a
  // later job would otherwise call into a destroyed object.
  void TearDown() override { engine::setJobChannelProvider(nullptr); }
  std::map<uint32_t, int> callCounts() {
    std::map<uint32_t, int> n;
    for (const auto& c : readStream(channel->writes()).calls) {
      ++n[c.blocks[0].id];
    }
    return n;
  }

  // The fixture keeps its own reference, so the writes can still be read after the DC is deleted.
  std::shared_ptr<engine::RecordingChannel> channel;
  NTDEVMODE devmode;
};

TEST_F(PrinterDc, OnlyWinspoolOpensAPrinter) {
  EXPECT_EQ(CreateDCW(u"DISPLAY", u"vel", nullptr, nullptr), nullptr);
  HDC dc = CreateDCW(u"WINSPOOL", u"vel", nullptr, &devmode.dmPublic);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), DT_RASPRINTER);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 2400);
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 300);
  EXPECT_EQ(StartPage(dc), SP_ERROR) << "no document yet";
  DeleteDC(dc);
}

TEST_F(PrinterDc, PagesOfShapesTextAndPicturesReachTheDriver) {
  HDC dc = CreateDCW(u"WINSPOOL", u"vel", nullptr, &devmode.dmPublic);
  ASSERT_NE(dc, nullptr);
  DOCINFOW doc{sizeof(DOCINFOW), u"shapes", nullptr, nullptr, 0};
  ASSERT_GT(StartDocW(dc, &doc), 0);
  // Brush and pen are created outside the page loop, so both pages select the same hatch brush and
  // the single realization checked below can hold.
  HBRUSH hatch = CreateHatchBrush(HS_DIAGCROSS, RGB(0, 0, 255));
  LOGBRUSH lb{BS_SOLID, RGB(255, 0, 0), 0};
  const DWORD dashes[] = {30, 10};
  HPEN dashed = ExtCreatePen(PS_GEOMETRIC | PS_USERSTYLE, 6, &lb, 2, dashes);
  for (int page = 0; page < 2; ++page) {
    ASSERT_GT(StartPage(dc), 0);
    SelectObject(dc, hatch);
    Rectangle(dc, 100, 100, 500, 400);           // stroke and fill, hatched
    SelectObject(dc, dashed);
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    Ellipse(dc, 600, 100, 900, 300);             // wide dashed stroke of curves
    SelectObject(dc, GetStockObject(BLACK_PEN));
    MoveToEx(dc, 10, 10, nullptr);
    LineTo(dc, 2000, 10);                        // a cosmetic line
    SetPolyFillMode(dc, WINDING);
    // Until EndPath the polygon and the curve are collected, not drawn. FillPath then gets one
    // path whose figures do not join: the star closes at (1000, 1000) and the curve starts at
    // (1300, 1000).
    BeginPath(dc);
    const POINT star[] = {{1000, 1000}, {1100, 1300}, {850, 1100}, {1150, 1100}, {900, 1300}};
    Polygon(dc, star, 5);
    const POINT curve[] = {{1300, 1000}, {1400, 900}, {1500, 1100}, {1600, 1000}};
    PolyBezier(dc, curve, 4);
    EndPath(dc);
    SelectObject(dc, GetStockObject(GRAY_BRUSH));
    FillPath(dc);                                // two figures: refused, then a region
    HFONT serif = CreateFontW(-60, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, u"DejaVu Serif");
    SelectObject(dc, serif);
    ExtTextOutW(dc, 100, 600, 0, nullptr, u"Serif", 5, nullptr);
    DeleteObject(serif);
    // A clipped 24-bit picture.
    HRGN a = CreateRectRgn(100, 700, 200, 800), b = CreateRectRgn(300, 700, 400, 800);
    // The rectangles leave a gap from x 200 to 300, so their union cannot be described by a single
    // bounding rectangle.
    CombineRgn(a, a, b, RGN_OR);
    SelectClipRgn(dc, a);
    // A row of 4 pixels takes 12 bytes, already a multiple of 4, so 48 bytes hold the picture
    // without row padding.
    std::vector<uint8_t> bits(4 * 4 * 3, 0x80);
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, 4, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_EQ(StretchDIBits(dc, 100, 700, 400, 100, 0, 0, 4, 4, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY), 4);
    // The clip ends at y 800; left in place, it would swallow the PatBlt at y 2000.
    SelectClipRgn(dc, nullptr);
    DeleteObject(a);
    DeleteObject(b);
    PatBlt(dc, 0, 2000, 100, 100, PATINVERT);
    ASSERT_GT(EndPage(dc), 0);
  }
  ASSERT_GT(EndDoc(dc), 0);
  DeleteDC(dc);
  DeleteObject(hatch);
  DeleteObject(dashed);

  // Looking up an id that was never recorded inserts it with 0, so an absent call simply compares
  // equal to 0.
  auto n = callCounts();
  EXPECT_EQ(n[0x4000], 1) << "StartDoc";
  EXPECT_EQ(n[0x8000], 2) << "StartPage";
  EXPECT_EQ(n[0x20000], 4) << "two NextBand a page";
  EXPECT_EQ(n[0x200], 1) << "the hatch brush is realized once for both pages";
  EXPECT_EQ(n[0x2], 4) << "the rectangle, each pass of each page";
  EXPECT_EQ(n[0x1000], 4) << "the line";
  // The driver draws no wide lines itself: the engine hands it the outline
  // of the dashed ellipse's stroke to fill, never the stroke.
  EXPECT_EQ(n[0x4], 0) << "no wide stroke reaches the driver";
  // Two shapes, 2 pages and 2 passes give 8. Both ids are added because a fill the driver refuses
  // comes back as a region.
  EXPECT_GE(n[0x8] + n[0x800], 8) << "the ellipse's outline and the star, filled";
  EXPECT_EQ(n[0x200000], 4) << "TrueType text goes to the spooler side";
  EXPECT_EQ(n[0x400], 4) << "the stretched picture";
  EXPECT_GE(n[0x800], 4) << "the refused fill as a region, and the pattern copy";
  EXPECT_EQ(n[0x1], 4) << "PATINVERT is a BitBlt without source";
  // The picture is clipped by two rectangles.
  for (const auto& c : readStream(channel->writes()).calls) {
    if (c.blocks[0].id == 0x400) {
      EXPECT_EQ(c.ids(), (std::vector<uint32_t>{0x400, 0x10, 0x80}));
      EXPECT_EQ(c.blocks[1].u32(13), 2u);
      EXPECT_EQ(c.blocks[2].u32(24), 5u) << "24 bits per pixel";
    }
  }
}

// Coordinates far off the page are held near it: a huge figure whose fill
// the driver refuses is still scanned only over the page.
TEST_F(PrinterDc, HugeCoordinatesStayNearThePage) {
  HDC dc = CreateDCW(u"WINSPOOL", u"vel", nullptr, &devmode.dmPublic);
  ASSERT_NE(dc, nullptr);
  DOCINFOW doc{sizeof(DOCINFOW), u"huge", nullptr, nullptr, 0};
  ASSERT_GT(StartDocW(dc, &doc), 0);
  ASSERT_GT(StartPage(dc), 0);
  SelectObject(dc, GetStockObject(GRAY_BRUSH));
  SelectObject(dc, GetStockObject(NULL_PEN));
  BeginPath(dc);
  // In the engine's 28.4 fixed point, 2000000000 times 16 does not fit in 32 bits, so the corners
  // must be limited before they become path points. The small rectangle after it adds the second
  // figure that makes the driver refuse the fill.
  Rectangle(dc, -2000000000, -2000000000, 2000000000, 2000000000);
  Rectangle(dc, 10, 10, 20, 20);
  EndPath(dc);
  FillPath(dc);
  ASSERT_GT(EndPage(dc), 0);
  EndDoc(dc);
  DeleteDC(dc);
  EXPECT_EQ(callCounts()[0x800], 2) << "the refused fill painted as a region in both passes";
}

TEST_F(PrinterDc, AbortDocEndsTheJob) {
  HDC dc = CreateDCW(u"WINSPOOL", u"vel", nullptr, &devmode.dmPublic);
  ASSERT_NE(dc, nullptr);
  DOCINFOW doc{sizeof(DOCINFOW), u"x", nullptr, nullptr, 0};
  ASSERT_GT(StartDocW(dc, &doc), 0);
  ASSERT_GT(StartPage(dc), 0);
  Rectangle(dc, 0, 0, 10, 10);
  // The abort comes before EndPage, when the rectangle has been drawn on the DC but the page has
  // not yet been played to the driver.
  EXPECT_EQ(AbortDoc(dc), 1);
  EXPECT_EQ(EndPage(dc), SP_ERROR);
  EXPECT_EQ(callCounts()[0x8000], 0) << "the aborted page was never played";
  DeleteDC(dc);
}

} // namespace
} // namespace vel::kernel
