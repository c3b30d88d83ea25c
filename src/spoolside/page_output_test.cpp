// The record pass of a page: which list or lists each call goes to by what
// the scan found under it, the white-out that keeps black out from under
// colour, scaling to the list's resolution, and the colour tables of images
// on a palette list and on the others. velraster's entry points are stood
// in for by recorders of their calls.
#include "page_object.h"

#include "base/mem_block.h"
#include "core/page_scan_info.h"
#include "band_state.h"
#include "driver_block.h"
#include "page_palette.h"
#include "page_test_context.h"
#include "raster/draw_mode.h"
#include "scan_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

struct RBPageHandle;
struct ReplicationInfo;

namespace vel::spool {
namespace {

// One call velraster received.
struct Received {
  // A made-up handle from black() or colour(): compare it, but do not follow it.
  RBPageHandle* list = nullptr;
  WORD style = 0;
  std::vector<QMPOINT> points;
  QMRECT clip{};
  DWORD textColour = 0;
  WORD rop2 = 0;
  std::vector<BYTE> table; // a bitmap's colour table
  SHORT dx = 0, dy = 0, dw = 0, dh = 0;
};
// The recorders are reached through plain function pointers and get no fixture, so they share this
// global list. Calls are appended in the order they arrive, which is how the tests check which
// list came first.
std::vector<Received> g_calls;

// Copies the points and the clip by value, because the caller's arrays may be gone or changed once
// the call returns. A missing clip or draw mode is recorded as zeros, so a zero there does not
// prove that one was passed.
SHORT fakeOutput(RBPageHandle* h, void*, WORD style, WORD count, QMPOINT* points, void*, void*, const DRAWMODE* dm,
                 const QMRECT* clip, const void*, const void*, HDC) {
  Received r;
  r.list = h;
  r.style = style;
  r.points.assign(points, points + count);
  r.clip = clip ? *clip : QMRECT{};
  r.textColour = dm ? dm->TextColor : 0;
  r.rop2 = dm ? dm->Rop2 : 0;
  g_calls.push_back(r);
  return 1;
}

// Keeps the destination rectangle and the colour table, and returns the source height as the count
// of rows handled, so an image one row high gives 1.
SHORT fakeStretch(RBPageHandle* h, void*, WORD, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT, SHORT, SHORT, SHORT sh,
                  const BYTE*, const BITMAPINFOHEADER* info, const void*, DWORD, void*, const DRAWMODE*, const QMRECT*,
                  DWORD, DWORD, ReplicationInfo*) {
  Received r;
  r.list = h;
  r.style = 0xB17;
  r.dx = dx;
  r.dy = dy;
  r.dw = dw;
  r.dh = dh;
  const BYTE* table = reinterpret_cast<const BYTE*>(info) + info->biSize;
  // The table starts biSize bytes after the header and has 4 bytes an entry: 1 bit a pixel gives 2
  // entries, 8 bytes. The size follows from biBitCount alone, so this recorder suits palette
  // images, not 24-bit ones.
  r.table.assign(table, table + 4 * (1u << info->biBitCount));
  g_calls.push_back(r);
  return sh;
}

// Answers 16 whether or not there is a buffer, so a caller may ask for the size with a null out
// first and then pass a block of at least that size.
DWORD fakeRealize(RBPageHandle*, void*, SHORT, const void*, void* out, const void*) {
  if (out) {
    std::memset(out, 0, 16);
  }
  return 16;
}

class RecordPass : public ::testing::Test, protected PageTestContext {
protected:
  // All resolutions start equal, which makes the scaling factor 1 and lets a test raise one of
  // them alone. Both lists are present at first; a test that wants a single list sets the other
  // kind to kListNone.
  void SetUp() override {
    block.entries[kEntryRBOutput] = reinterpret_cast<void*>(&fakeOutput);
    block.entries[kEntryRBStretchDIBits] = reinterpret_cast<void*>(&fakeStretch);
    block.entries[kEntryRBRealizeObject] = reinterpret_cast<void*>(&fakeRealize);
    g_calls.clear();
    for (WORD* r : {page.pageData.Resolution1, page.pageData.Resolution2, page.pageData.Resolution3}) {
      r[0] = r[1] = 300;
    }
    dc.CurrentPageData = &page.pageData;
    page.blackKind = kListBlack;
    page.colourKind = kListPlanes;
    page.blackRecording = black();
    page.colourRecording = colour();
    block.blackImagingMode = kImagingBlack;
    block.colourImagingMode = kImagingPlanes;
  }
  // The recording handles are invented numbers, so they are cleared before the page is destroyed.
  // The preset scan points into this fixture and is withdrawn for the same reason.
  void TearDown() override {
    page.blackRecording = page.colourRecording = nullptr;
    block.presetScan = nullptr;
  }
  // Stand-ins for the two recording handles (never dereferenced here).
  static RBPageHandle* black() { return reinterpret_cast<RBPageHandle*>(uintptr_t{0xB1AC}); }
  static RBPageHandle* colour() { return reinterpret_cast<RBPageHandle*>(uintptr_t{0xC010}); }

  // The scan's answer under the next call.
  void under(std::initializer_list<int> kinds) {
    // Starts from an empty answer, or the kinds set for the previous row would still count.
    scan = PSObject{};
    for (int k : kinds) {
      scan.kind[k] = 1;
    }
    block.presetScan = &scan;
  }
  // Colours are COLORREFs with red in the low byte: 0xFF0000 is blue and 0x0000FF is red.
  static GOPBRUSH solid(DWORD colour) {
    GOPBRUSH b{};
    b.logBrush.lbStyle = 0;
    b.logBrush.lbColor = colour;
    return b;
  }
  static GOPPEN penOf(DWORD colour) {
    GOPPEN p{};
    p.colour = colour;
    return p;
  }

  // Declared before page, whose constructor takes its address: members are initialised in order of
  // declaration, so a later err would wipe a code stored by the constructor.
  LONG err = 0;
  DDIPage page{nullptr, 0, nullptr, &err};
  PSObject scan{};
};

TEST_F(RecordPass, EachCallGoesToTheListsThatMustShowIt) {
  struct Row {
    const char* name;
    WORD style;
    DWORD brushColour; // 0xFFFFFFFF: no brush
    DWORD penColour;   // 0xFFFFFFFF: no pen
    std::initializer_list<int> under;
    DWORD printModeFlag;
    std::vector<RBPageHandle*> lists; // in the order they receive it
    // The last call, the one to the black list, must carry white text and the copy-pen mode.
    bool blackWhiteOut;
  } rows[] = {
      {"blue fill over colour", 6, 0xFF0000, 0xFFFFFFFF, {kScanChromatic}, 0, {colour()}, false},
      {"black fill over black", 6, 0x000000, 0xFFFFFFFF, {kScanBlackOrWhite}, 0, {black()}, false},
      {"grey counts as colour", 20, 0x808080, 0xFFFFFFFF, {kScanGrey}, 0, {colour()}, false},
      {"white fill goes to both lists", 6, 0xFFFFFF, 0xFFFFFFFF, {kScanBlackOrWhite}, 0, {colour(), black()}, false},
      {"white polyline to both", 18, 0xFFFFFFFF, 0xFFFFFF, {kScanChromatic}, 0, {colour(), black()}, false},
      {"colour over black text: white-out in the black list", 6, 0x00FF00, 0xFFFFFFFF,
       {kScanChromatic, kScanBlackText}, 1, {colour(), black()}, true},
      {"print-mode flag 0: no white-out", 6, 0x00FF00, 0xFFFFFFFF, {kScanChromatic, kScanBlackText}, 0, {colour()},
       false},
      {"begin of scanlines to both", 80, 0xFFFFFFFF, 0xFFFFFFFF, {}, 0, {colour(), black()}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_calls.clear();
    under(row.under);
    page.printModeFlag = row.printModeFlag;
    // Pen and brush are built for each row, but the call below passes null in place of one whose
    // colour is 0xFFFFFFFF.
    GOPBRUSH brush = solid(row.brushColour);
    GOPPEN pen = penOf(row.penColour);
    DRAWMODE mode{};
    mode.Rop2 = 7;
    mode.TextColor = mode.LTextColor = 0x123456;
    QMPOINT points[2] = {{10, 10}, {20, 20}};
    QMRECT clip{0, 0, 100, 100};
    EXPECT_EQ(page.DDIOutput(&dc, row.style, 2, points, row.penColour == 0xFFFFFFFF ? nullptr : &pen,
                             row.brushColour == 0xFFFFFFFF ? nullptr : &brush, &mode, &clip, nullptr, nullptr),
              1);
    // Stops here on a wrong count, since the loop below indexes g_calls by the expected lists.
    ASSERT_EQ(g_calls.size(), row.lists.size());
    for (size_t i = 0; i < row.lists.size(); ++i) {
      EXPECT_EQ(g_calls[i].list, row.lists[i]) << i;
    }
    if (row.blackWhiteOut) {
      EXPECT_EQ(g_calls.back().textColour, 0xFFFFFFu);
      EXPECT_EQ(g_calls.back().rop2, kRop2CopyPen);
    }
    EXPECT_EQ(mode.Rop2, 7) << "the caller's draw mode is put back";
    EXPECT_EQ(mode.TextColor, 0x123456u);
  }

  // One list alone takes every call; a page without lists refuses it.
  page.colourKind = kListNone;
  // With no colour list left, even a blue fill must land in the black list.
  g_calls.clear();
  GOPBRUSH blue = solid(0xFF0000);
  QMPOINT points[2] = {{1, 1}, {2, 2}};
  EXPECT_EQ(page.DDIOutput(&dc, 6, 2, points, nullptr, &blue, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].list, black());
  // Now neither list exists, and the call must fail with -1 instead of being dropped quietly.
  page.blackKind = kListNone;
  EXPECT_EQ(page.DDIOutput(&dc, 6, 2, points, nullptr, &blue, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(RecordPass, CoordinatesAreScaledToTheListAndScanlinesCoverTheirRows) {
  page.colourKind = kListNone;
  page.pageData.Resolution1[0] = page.pageData.Resolution1[1] = 600;
  page.pageData.Resolution3[0] = page.pageData.Resolution3[1] = 200; // a factor of 3
  GOPBRUSH brush = solid(0);
  QMPOINT rect[2] = {{10, 20}, {30, 40}};
  // The right edge is chosen to overflow: 12000 * 3 = 36000 does not fit a SHORT, while the
  // bottom, 200 * 3 = 600, does.
  QMRECT clip{0, 0, 12000, 200};
  ASSERT_EQ(page.DDIOutput(&dc, 6, 2, rect, nullptr, &brush, nullptr, &clip, nullptr, nullptr), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].points[0].x, 30);
  EXPECT_EQ(g_calls[0].points[1].y, 120);
  EXPECT_EQ(g_calls[0].clip.right, 32767) << "saturated, not wrapped";
  EXPECT_EQ(g_calls[0].clip.bottom, 600);
  EXPECT_EQ(rect[0].x, 10) << "the caller's points are left alone";

  // A scanline set: row 5, spans 1-4 and 7-9, recorded three times.
  g_calls.clear();
  // The first point carries the row in y; each later point holds the first and last column of a
  // span in x and y, so both of its members scale horizontally.
  QMPOINT scan[3] = {{0, 5}, {1, 4}, {7, 9}};
  ASSERT_EQ(page.DDIOutput(&dc, 4, 3, scan, nullptr, &brush, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(g_calls.size(), 3u);
  for (SHORT i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // At a factor of 3, row 5 covers device rows 15, 16 and 17. Without the repeats, two of every
    // three rows would stay empty.
    EXPECT_EQ(g_calls[i].points[0].y, 15 + i) << "each one row lower";
    EXPECT_EQ(g_calls[i].points[1].x, 3);
    EXPECT_EQ(g_calls[i].points[1].y, 12);
    EXPECT_EQ(g_calls[i].points[2].x, 21);
  }
}

TEST_F(RecordPass, ImageTablesCarryPaletteIndicesOrNearBlack) {
  page.colourKind = kListNone;
  // The table must follow the header directly, because it is looked for at biSize bytes from the
  // header's start.
  struct Image {
    BITMAPINFOHEADER header;
    BYTE table[2][4];
  } image{};
  image.header.biSize = sizeof(BITMAPINFOHEADER);
  image.header.biWidth = 8;
  image.header.biHeight = 1;
  image.header.biPlanes = 1;
  image.header.biBitCount = 1;
  // Entry 0 pure black, entry 1 red (blue, green, red, reserved).
  const BYTE red[4] = {0, 0, 0xFF, 0};
  std::memcpy(image.table[1], red, 4);
  const BYTE bits[4] = {0x0F};
  ASSERT_GT(page.DDIStretchDIBits(&dc, 0, 0, 0, 8, 1, 0, 0, 8, 1, 0, bits, &image.header, nullptr, 0xCC0020,
                                  nullptr, nullptr, nullptr, 0),
            0);
  ASSERT_EQ(g_calls.size(), 1u);
  // The bytes run blue, green, red, reserved, so this is the COLORREF 0x010000, the near-black
  // twin held at index 1 of the page palette.
  const std::vector<BYTE> nearBlack = {1, 0, 0, 0};
  EXPECT_EQ(std::vector<BYTE>(g_calls[0].table.begin(), g_calls[0].table.begin() + 4), nearBlack);
  // Byte 6 is the red byte of entry 1: 4 * 1 + 2.
  EXPECT_EQ(g_calls[0].table[6], 0xFF) << "red stays";

  // The same image on a list of palette indices: indices in the red bytes.
  g_calls.clear();
  page.blackKind = kListNone;
  page.colourKind = kListPalette;
  block.colourImagingMode = kImagingPalette;
  ResetPageData(&dc); // the page palette from its start, collecting
  // Enters red before the image is drawn. It is smaller than its inverse 0xFFFF00, so it takes the
  // first free lower index, 2.
  const LONG mark = GetPaletteIndex(&dc, 0x0000FF);
  // Index 0 is black and 1 its near-black twin, so a larger one shows that red got an entry of its
  // own.
  ASSERT_GT(mark & 0xFF, 1);
  ASSERT_GT(page.DDIStretchDIBits(&dc, 0, 0, 0, 8, 1, 0, 0, 8, 1, 0, bits, &image.header, nullptr, 0xCC0020,
                                  nullptr, nullptr, nullptr, 0),
            0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].table[2], 0) << "black is index 0";
  EXPECT_EQ(g_calls[0].table[6], static_cast<BYTE>(mark));
  EXPECT_EQ(image.table[0][0], 0) << "the caller's table is left alone";
}

} // namespace
} // namespace vel::spool
