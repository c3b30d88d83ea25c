// Render: a page recorded through velraster is played back band by band;
// drawn bands go to the virtual printer as bitmaps, empty ones as blank
// advances, a landscape page turned by 270 degrees goes from the last band to
// the first, and a cancelled hand-over leaves the job error alone.
#include "page_object.h"

#include "base/mem_block.h"
#include "driver_block.h"
#include "job_pages.h"
#include "page_test_context.h"
#include "printer_settings/bitmap_obj.h"
#include "raster/draw_mode.h"
#include "raster/spool_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

struct RBPageHandle;

namespace vel::spool {
namespace {

using RBOutputFn = SHORT (*)(RBPageHandle*, void*, WORD, WORD, QMPOINT*, void*, void*, const DRAWMODE*,
                             const QMRECT*, const void*, const void*, HDC);
using RBRealizeFn = DWORD (*)(RBPageHandle*, void*, SHORT, const void*, void*, const void*);

// What the virtual printer was handed.
struct Handed {
  std::string kind; // "bitmaps" or "blank"
  int top = 0;      // black band top row, or the blank distance
  int rows = 0;
  int inkRows = 0;  // rows of the black band holding a black pixel
};

struct FakePrinter {
  static inline std::vector<Handed> log;
  static inline int32_t failBitmapsWith = 0;
  static inline int started = 0, ended = 0;

  static PagePrinterCalls calls() {
    return {
        [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, WORD, int32_t, WORD, WORD, WORD) -> int32_t {
          ++started;
          return 0;
        },
        [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*) -> int32_t { return 0; },
        [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, BITMAP_OBJ*, WORD, WORD, BITMAP_OBJ*, WORD,
           WORD) -> int32_t { return 0; },
        [](VirtualPrinter*, DeviceContext*, PUBLICPAGEDATA*, SHORT, SHORT, BITMAP_OBJ*, WORD, WORD, SHORT,
           SHORT blackTop, BITMAP_OBJ* black, WORD, WORD, SHORT* a, SHORT* b) -> int32_t {
          if (failBitmapsWith != 0) {
            return failBitmapsWith;
          }
          const QMBITMAP* h = black->Bitmap();
          Handed e{"bitmaps", blackTop, h->bmHeight, 0};
          for (WORD r = 0; r < h->bmHeight; ++r) {
            const BYTE* row = h->bmBits + size_t{r} * h->bmWidthBytes;
            for (WORD x = 0; x < (h->bmWidth + 7) / 8; ++x) {
              if (row[x] != 0xFF) {
                ++e.inkRows;
                break;
              }
            }
          }
          log.push_back(e);
          *a = *b = static_cast<SHORT>(blackTop + h->bmHeight);
          return 0;
        },
        [](VirtualPrinter*, DeviceContext*, int32_t distance) -> int32_t {
          log.push_back({"blank", distance, 0, 0});
          return 0;
        },
        [](VirtualPrinter*, DeviceContext*, int32_t* saved, DWORD*) -> int32_t {
          ++ended;
          *saved = 0;
          return 0;
        },
        [](VirtualPrinter*, DeviceContext*, WORD) -> int32_t { return 0; },
        [](VirtualPrinter*, DeviceContext*, WORD) -> int32_t { return 0; },
    };
  }
};

// A page of 64 x 100 pixels at 300 dpi: four bands of 32 rows, the last 4.
class Playback : public ::testing::Test, protected PageTestContext {
protected:
  void SetUp() override {
    ASSERT_EQ(LoadAndSetupRBPA(&dc), 0);
    FakePrinter::log.clear();
    FakePrinter::failBitmapsWith = 0;
    FakePrinter::started = FakePrinter::ended = 0;
    calls = FakePrinter::calls();
    SetPagePrinterCalls(&calls);
  }
  void TearDown() override {
    SetPagePrinterCalls(nullptr);
    page.DestroyPage(&dc, 1);
    CloseJobSpoolFolder(&dc);
  }

  // A black list of the page, rotated 180 degrees for landscape pages that
  // print upside down.
  void setUpBlackList(bool upsideDown) {
    page.pageData.Orientation = upsideDown ? 2 : 1;
    page.pageData.Format3.angleLandscape = upsideDown ? 270 : 0;
    ListGeometry g;
    g.xResolution = g.yResolution = 300;
    g.printableWidth = 64;
    g.printableHeight = 100;
    g.selector = static_cast<DWORD>(kRBPASelectorBlack);
    ASSERT_TRUE(computeDirectGeometry(&g, 4));
    ASSERT_EQ(g.bandCount, 4);
    ASSERT_EQ(g.bandHeight, 32);
    ASSERT_EQ(g.lastBandHeight, 4);
    fillPageStuff(g, &page.blackPage);
    page.bandCount = g.bandCount;
    page.blackKind = kListBlack;
    page.blackPlanes = page.blackBitsPerPixel = 1;
    page.blackRenderType = 0;
    ASSERT_EQ(OpenPageSpoolFile(&dc), 0);
    ASSERT_EQ(page.NBOpenRBPage(&dc, &page.blackPage, &page.blackRecording, 0), 0);
  }

  // A black rectangle over rows top .. bottom - 1.
  void drawRows(SHORT top, SHORT bottom) {
    auto realize = rasterEntry<RBRealizeFn>(&dc, kEntryRBRealizeObject);
    auto output = rasterEntry<RBOutputFn>(&dc, kEntryRBOutput);
    std::vector<BYTE> brush(realize(page.blackRecording, &dc, 2, nullptr, nullptr, nullptr));
    BYTE solid[16] = {}; // style 0, colour 0 (black)
    ASSERT_NE(realize(page.blackRecording, &dc, 2, solid, brush.data(), nullptr), 0u);
    DRAWMODE mode{};
    mode.Rop2 = 13;
    mode.bkMode = 1;
    QMPOINT points[2] = {{8, top}, {40, bottom}};
    QMRECT clip{0, 0, 64, 100};
    ASSERT_EQ(output(page.blackRecording, &dc, 6, 2, points, nullptr, brush.data(), &mode, &clip, nullptr, nullptr,
                     nullptr),
              1);
  }

  PagePrinterCalls calls{};
  LONG err = 0;
  DDIPage page{nullptr, 0, nullptr, &err}; // page 0: no scan information
};

TEST_F(Playback, DrawnBandsGoAsBitmapsAndEmptyOnesAsBlankAdvances) {
  setUpBlackList(false);
  drawRows(70, 80); // in band 3 only
  ASSERT_EQ(page.CloseRecordingPages(&dc), 0);
  const std::string spoolFile = dc.SpoolFileName;
  EXPECT_EQ(page.Render(&dc, 1, 1), 0);
  ASSERT_EQ(FakePrinter::log.size(), 4u);
  struct Row {
    const char* kind;
    int top, rows, inkRows;
  } expected[] = {
      {"bitmaps", 0, 32, 0},    // band 1 always as bitmaps, even empty
      {"blank", 32 * 2400 / 300, 0, 0},
      {"bitmaps", 64, 32, 10},  // rows 70 .. 79
      {"blank", 4 * 2400 / 300, 0, 0}, // the last band's own height
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FakePrinter::log[i].kind, expected[i].kind);
    EXPECT_EQ(FakePrinter::log[i].top, expected[i].top);
    EXPECT_EQ(FakePrinter::log[i].rows, expected[i].rows);
    EXPECT_EQ(FakePrinter::log[i].inkRows, expected[i].inkRows);
  }
  EXPECT_EQ(FakePrinter::ended, 1);
  EXPECT_EQ(page.keep, 0);
  EXPECT_EQ(dc.BandBitmap1, nullptr) << "a destroying render deletes the band bitmaps";
  EXPECT_EQ(page.blackPlayback, nullptr);
  OFSTRUCT of{};
  EXPECT_EQ(OpenFile(spoolFile.c_str(), &of, OF_EXIST), HFILE_ERROR) << "the page's spool file is gone";
}

TEST_F(Playback, AnUpsideDownPageGoesFromTheLastBandToTheFirst) {
  setUpBlackList(true);
  drawRows(96, 100); // the last band
  ASSERT_EQ(page.CloseRecordingPages(&dc), 0);
  EXPECT_EQ(page.Render(&dc, 1, 1), 0);
  ASSERT_EQ(FakePrinter::log.size(), 4u);
  // Turned by half a turn, the last band (4 rows) is the top of the sheet.
  EXPECT_EQ(FakePrinter::log[0].kind, "bitmaps");
  EXPECT_EQ(FakePrinter::log[0].top, 0);
  EXPECT_EQ(FakePrinter::log[0].rows, 4);
  EXPECT_EQ(FakePrinter::log[0].inkRows, 4);
  EXPECT_EQ(FakePrinter::log[1].kind, "blank");
  EXPECT_EQ(FakePrinter::log[2].kind, "blank");
  EXPECT_EQ(FakePrinter::log[3].kind, "bitmaps") << "band 1 always as bitmaps";
  EXPECT_EQ(FakePrinter::log[3].top, 4 + 2 * 32);
}

TEST_F(Playback, ACancelledHandOverIsNotAJobError) {
  setUpBlackList(false);
  drawRows(0, 10);
  ASSERT_EQ(page.CloseRecordingPages(&dc), 0);
  struct Row {
    int32_t handOver;
    int32_t jobError;
  } rows[] = {{-6, 0}, {-1108, -1108}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.handOver);
    dc.JobError = 0;
    FakePrinter::failBitmapsWith = row.handOver;
    EXPECT_EQ(page.Render(&dc, 1, 0), row.handOver);
    EXPECT_EQ(dc.JobError, row.jobError);
    EXPECT_EQ(FakePrinter::ended, 0) << "no end of page after a failure";
    EXPECT_EQ(page.blackPlayback, nullptr) << "the playback page is closed also after a failure";
  }
  // Not destroyed: bitmaps and spool file stay for a further copy, which
  // prints.
  dc.JobError = 0;
  FakePrinter::failBitmapsWith = 0;
  EXPECT_NE(dc.BandBitmap1, nullptr);
  EXPECT_EQ(page.Render(&dc, 1, 1), 0);
  ASSERT_FALSE(FakePrinter::log.empty());
  EXPECT_EQ(FakePrinter::log[0].inkRows, 10);
}

} // namespace
} // namespace vel::spool
