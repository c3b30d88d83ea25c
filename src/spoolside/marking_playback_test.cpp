// Marking into a real page: drawing calls go through Output and
// StretchDIBitsWin16 (with the job's bitmap and object caches) into a page
// recorded by velraster, which is played back into a stand-in for the
// virtual printer. An image sent as strips that the cache merges prints
// exactly as the same image sent whole, and a brush made and deleted for
// every call prints the same each time it comes from the object cache.
#include "marking.h"

#include "base/mem_block.h"
#include "base/os_services.h"
#include "driver_block.h"
#include "job_pages.h"
#include "object_cache.h"
#include "page_object.h"
#include "page_test_context.h"
#include "printer_settings/bitmap_obj.h"
#include "raster/spool_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vel::spool {
namespace {

// The black band rows the virtual printer was handed, page rows in order
// (blank bands as white rows).
std::vector<std::vector<BYTE>> g_rows;

PagePrinterCalls capturingPrinter() {
  return {
      [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, WORD, int32_t, WORD, WORD, WORD) -> int32_t { return 0; },
      [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*) -> int32_t { return 0; },
      [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, BITMAP_OBJ*, WORD, WORD, BITMAP_OBJ*, WORD,
         WORD) -> int32_t { return 0; },
      [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, SHORT, SHORT, BITMAP_OBJ*, WORD, WORD, SHORT,
         SHORT blackTop, BITMAP_OBJ* black, WORD, WORD, SHORT* a, SHORT* b) -> int32_t {
        const QMBITMAP* h = black->Bitmap();
        for (WORD r = 0; r < h->bmHeight; ++r) {
          const BYTE* row = h->bmBits + size_t{r} * h->bmWidthBytes;
          g_rows.emplace_back(row, row + (h->bmWidth + 7) / 8);
        }
        *a = *b = static_cast<SHORT>(blackTop + h->bmHeight);
        return 0;
      },
      [](VirtualPrinter*, DeviceContext*, int32_t distance) -> int32_t {
        for (int32_t r = 0; r < distance * 300 / 2400; ++r) {
          g_rows.emplace_back(8, BYTE{0xFF});
        }
        return 0;
      },
      [](VirtualPrinter*, DeviceContext*, int32_t* saved, DWORD*) -> int32_t {
        *saved = 0;
        return 0;
      },
      [](VirtualPrinter*, DeviceContext*, WORD) -> int32_t { return 0; },
      [](VirtualPrinter*, DeviceContext*, WORD) -> int32_t { return 0; },
  };
}

enum class Send { Whole, StripsCached, StripsUncached };

// A black list of 64 x 100 pixels at 300 dpi in four bands; the record pass
// of page 1 is running.
class MarkedPage : public PageTestContext {
public:
  MarkedPage() {
    dc.PageCounter = 1;
    ok = LoadAndSetupRBPA(&dc) == 0;
    for (WORD* r : {page.pageData.Resolution1, page.pageData.Resolution2, page.pageData.Resolution3}) {
      r[0] = r[1] = 300;
    }
    makeCurrent(&dc, &page);
    ListGeometry g;
    g.xResolution = g.yResolution = 300;
    g.printableWidth = 64;
    g.printableHeight = 100;
    g.selector = static_cast<DWORD>(kRBPASelectorBlack);
    ok = ok && computeDirectGeometry(&g, 4);
    fillPageStuff(g, &page.blackPage);
    page.bandCount = g.bandCount;
    page.blackKind = kListBlack;
    page.blackPlanes = page.blackBitsPerPixel = 1;
    block.blackImagingMode = kImagingBlack;
    ok = ok && OpenPageSpoolFile(&dc) == 0 && page.NBOpenRBPage(&dc, &page.blackPage, &page.blackRecording, 0) == 0;
    block.bandState = 2;
  }
  ~MarkedPage() {
    SetPagePrinterCalls(nullptr);
    DeleteJobCaches(&dc, &block);
    page.DestroyPage(&dc, 1);
    makeCurrent(&dc, nullptr);
    CloseJobSpoolFolder(&dc);
    if (block.rasterModule) {
      CSFreeLibrary(block.rasterModule);
    }
  }
  MarkedPage(const MarkedPage&) = delete;
  MarkedPage& operator=(const MarkedPage&) = delete;

  // The page's rows as printed.
  std::vector<std::vector<BYTE>> print() {
    EXPECT_EQ(FlushBitmapCache(&dc), 0);
    EXPECT_EQ(page.CloseRecordingPages(&dc), 0);
    g_rows.clear();
    const PagePrinterCalls calls = capturingPrinter();
    SetPagePrinterCalls(&calls);
    EXPECT_EQ(page.Render(&dc, 1, 1), 0);
    SetPagePrinterCalls(nullptr);
    return g_rows;
  }

  LONG err = 0;
  DDIPage page{nullptr, 0, nullptr, &err}; // made before the context is cleared
  bool ok = false;
};

// A 24-bit picture of 48 x 40 pixels: black and white checks of 3 x 2
// pixels, rows bottom-up.
std::vector<BYTE> picture() {
  std::vector<BYTE> bits(48 * 3 * 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 48; ++x) {
      const BYTE v = ((x / 3) + (y / 2)) % 2 ? 0xFF : 0x00;
      std::memset(&bits[(size_t(y) * 48 + x) * 3], v, 3);
    }
  }
  return bits;
}

std::vector<std::vector<BYTE>> drawAndPrint(Send send) {
  MarkedPage p;
  EXPECT_TRUE(p.ok);
  DeviceContext* dc = &p.dc;
  if (send == Send::StripsCached) {
    EXPECT_EQ(CreateBitmapCache(dc), 0);
  }
  const std::vector<BYTE> bits = picture();
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 2;
  dm.bkColor = dm.LbkColor = 0xFFFFFF;
  const int strips = send == Send::Whole ? 1 : 10;
  const int rows = 40 / strips;
  for (int s = 0; s < strips; ++s) {
    // Strip s from the top holds the picture's rows (bottom-up) from
    // 40 - (s + 1) * rows on.
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = 48;
    h.biHeight = rows;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biSizeImage = 48 * 3 * rows;
    const BYTE* stripBits = bits.data() + size_t(40 - (s + 1) * rows) * 48 * 3;
    EXPECT_EQ(StretchDIBitsWin16(dc, 0, 8, static_cast<SHORT>(20 + s * rows), 48, static_cast<SHORT>(rows), 0, 0, 48,
                                 static_cast<SHORT>(rows), stripBits, &h, nullptr, 0x00CC0020, nullptr, &dm, nullptr,
                                 0),
              rows);
  }
  // Three rectangles with a hatched brush made and deleted for each call,
  // as the packet handlers do.
  for (SHORT top : {70, 78, 86}) {
    BYTE logical[16] = {};
    const _tagLogBrush16 hatch{2, 0x000000, 3, 0xFFFFFF};
    std::memcpy(logical, &hatch, sizeof hatch);
    GOPBRUSH brush{};
    EXPECT_EQ(RealizeObject(dc, kObjBrush, logical, &brush), kBrushRealized);
    const QMPOINT corners[2] = {{4, top}, {60, static_cast<SHORT>(top + 6)}};
    DRAWMODE fill = dm;
    fill.bkMode = 1;
    EXPECT_EQ(Output(dc, kOutputRectangle, 2, corners, nullptr, &brush, &fill, nullptr, nullptr), 1);
    RealizeObject(dc, kObjFreeBrush, nullptr, &brush);
  }
  EXPECT_EQ(dc->JobError, 0);
  return p.print();
}

TEST(MarkedPage, StripsMergedByTheCachePrintAsTheWholeImage) {
  const auto whole = drawAndPrint(Send::Whole);
  ASSERT_EQ(whole.size(), 100u);
  // The picture is there: rows 20 .. 59 hold black and white.
  int inked = 0;
  for (int r = 20; r < 60; ++r) {
    inked += whole[r][2] != 0xFF ? 1 : 0;
  }
  EXPECT_GT(inked, 10);
  EXPECT_EQ(drawAndPrint(Send::StripsCached), whole);
  EXPECT_EQ(drawAndPrint(Send::StripsUncached), whole);
}

// A one-bit pattern brush prints its clear bits in the draw mode's text
// colour and its set bits in the background colour, as Win16 patterns do.
TEST(MarkedPage, AOneBitPatternPrintsItsBitsInTheDrawModesColours) {
  MarkedPage p;
  ASSERT_TRUE(p.ok);
  DeviceContext* dc = &p.dc;
  PatternBitmap8x8 pattern;
  pattern.planes = 1;
  pattern.bitsPerPixel = 1;
  std::fill(std::begin(pattern.bits[0]), std::begin(pattern.bits[0]) + 8, BYTE{0xF0});
  BYTE logical[16] = {};
  const _tagLogBrush16 lb{3, 0, 0, 0};
  std::memcpy(logical, &lb, sizeof lb);
  GOPBRUSH brush{};
  ASSERT_EQ(RealizeObject(dc, kObjBrush, logical, &brush, &pattern), kBrushRealized);
  DRAWMODE dm{};
  dm.Rop2 = 13;
  dm.bkMode = 2;
  dm.TextColor = dm.LTextColor = 0x000000;
  dm.bkColor = dm.LbkColor = 0xFFFFFF;
  const QMPOINT corners[2] = {{0, 8}, {64, 16}};
  EXPECT_EQ(Output(dc, kOutputRectangle, 2, corners, nullptr, &brush, &dm, nullptr, nullptr), 1);
  RealizeObject(dc, kObjFreeBrush, nullptr, &brush);
  const auto rows = p.print();
  ASSERT_EQ(rows.size(), 100u);
  for (int r = 8; r < 16; ++r) {
    SCOPED_TRACE(r);
    // A set bit of a band is light: the pattern's set bits (left half) white.
    EXPECT_EQ(rows[r][0], 0xF0);
    EXPECT_EQ(rows[r][7], 0xF0);
  }
}

} // namespace
} // namespace vel::spool
