// Tests of the scan pass: what each kind of drawing call registers with the
// page-scan information (read back through area queries), the simple-page
// flag, the rectangles of the calls, and the palette state the calls change.
#include "scan_pass.h"

#include "band_state.h"
#include "spoolside/drawing_target.h"
#include "base/mem_block.h"
#include "core/page_scan_info.h"
#include "driver_block.h"
#include "page_object.h"
#include "page_palette.h"
#include "text_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace vel::spool {
namespace {

// Six kinds as the area query reports them.
struct Kinds {
  // The order is that of the ScanKind positions, because under() fills the struct from kind[0] to
  // kind[5]. The braced rows below rely on it: {0, 1, 1, 1, 0, 0} means chromatic, grey and
  // graphics.
  DWORD blackOrWhite, chromatic, grey, graphics, blackText, complexRop;
  bool operator==(const Kinds&) const = default;
};
// Lives in the namespace of Kinds so that gtest finds it by argument-dependent lookup and prints
// names instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Kinds& k) {
  return os << "{bw " << k.blackOrWhite << ", chromatic " << k.chromatic << ", grey " << k.grey << ", graphics "
            << k.graphics << ", blackText " << k.blackText << ", complexRop " << k.complexRop << "}";
}

// Holds a device context with its driver block and pool, and two pages: the seed, which carries
// the page format, and the page under test, built from it. Tests draw by calling the page's
// members directly and read the result back with under().
class ScanPage : public ::testing::Test {
protected:
  void SetUp() override {
    // The context has no initializer, and SetUp also runs again in the middle of a test, so stale
    // pointers must go before the fields are filled in. The block and pool pointers are set before
    // the pages are constructed on this context.
    std::memset(&dc, 0, sizeof dc);
    dc.Size = kDeviceContextSize;
    dc.DriverBlock = &block;
    dc.Pool4 = &pool;
    dc.OSMajor = 4;
    LONG err = 0;
    seed = std::make_unique<DDIPage>(&dc, 0, nullptr, &err);
    // The seed's format and flag are filled in before the second page is constructed from it.
    seed->pageData.Format3.width = 800;
    seed->pageData.Format3.length = 800;
    seed->pageData.SimplePage = 1;
    page = new DDIPage(&dc, 1, seed.get(), &err);
    ASSERT_EQ(err, 0);
    // For a page without scan information, registering and asking both return without doing
    // anything, so there would be nothing to test.
    ASSERT_NE(page->pageScan, nullptr);
    makeCurrent(&dc, page);
    // The palette tests need collection switched on, since the scan pass enters colours only while
    // paletteCollection is set.
    ResetPageData(&dc);
    block.scanPass = 1;
  }
  // Also called from a test body to start over. It must then be followed by SetUp, so that the
  // framework's own final call again finds a page to destroy.
  void TearDown() override { DestroyJobPages(&dc); }

  Kinds under(SHORT left, SHORT top, SHORT right, SHORT bottom) {
    // The kinds start at 9, a value no expectation uses, so a query that left the record untouched
    // would fail instead of passing for an empty area.
    PSObject a{left, top, right, bottom, {9, 9, 9, 9, 9, 9}};
    AskScanArea(&dc, &page->pageData, &a);
    return Kinds{a.kind[0], a.kind[1], a.kind[2], a.kind[3], a.kind[4], a.kind[5]};
  }

  // The context, block and pool are declared before the seed page, so they are still there when
  // the seed is destroyed.
  DeviceContext dc;
  DriverBlock block;
  CSMemCollection pool;
  std::unique_ptr<DDIPage> seed;
  // A plain pointer to a page made with new: the fixture does not delete it itself but leaves it
  // to DestroyJobPages.
  DDIPage* page = nullptr;
};

// The brush's own class flags stay 0. For style 0 the scan derives the classes from lbColor, so
// the flags matter only to patterns.
GOPBRUSH solidBrush(COLORREF c) {
  GOPBRUSH b{};
  b.logBrush.lbStyle = 0;
  b.logBrush.lbColor = c;
  return b;
}
// Pens work the other way round from solid brushes: the scan takes these three flags as they are
// and does not look at the pen's colour.
GOPPEN pen(BOOL neutral, BOOL grey, BOOL chromatic) {
  GOPPEN p{};
  p.neutral = neutral;
  p.grey = grey;
  p.chromatic = chromatic;
  return p;
}
// The two colours matter only for hatches and monochrome patterns, which paint in them; for a
// solid brush the scan ignores them.
DRAWMODE drawMode(WORD rop2, COLORREF text = 0, COLORREF background = 0xFFFFFF) {
  DRAWMODE dm{};
  dm.Rop2 = rop2;
  dm.bkMode = 2;
  dm.LTextColor = text;
  dm.LbkColor = background;
  return dm;
}

// A DIB header with its colour table (blue, green, red, reserved).
struct Dib {
  // The table follows the 40-byte header directly, because the scan looks for it at header +
  // biSize. It reads no more than biClrUsed entries, so a short table for 8 bits is valid.
  Dib(WORD bpp, std::vector<COLORREF> colours) : bytes(40 + 4 * colours.size()) {
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 8;
    h.biHeight = 8;
    h.biPlanes = 1;
    h.biBitCount = bpp;
    h.biClrUsed = static_cast<DWORD>(colours.size());
    std::memcpy(bytes.data(), &h, 40);
    for (size_t i = 0; i < colours.size(); ++i) {
      const COLORREF c = colours[i];
      // A COLORREF keeps red in its low byte while the table starts with blue: 0x0000FF becomes
      // the bytes 00 00 FF 00.
      const BYTE e[4] = {BYTE(c >> 16), BYTE(c >> 8), BYTE(c), 0};
      std::memcpy(bytes.data() + 40 + 4 * i, e, 4);
    }
  }
  // Points into bytes, so it is valid only while this Dib exists.
  const BITMAPINFOHEADER* header() const { return reinterpret_cast<const BITMAPINFOHEADER*>(bytes.data()); }
  std::vector<BYTE> bytes;
};

// Builds a text packet with one glyph. Foreground, opaque flag and background rectangle are what
// the tests vary.
TextPacket textPacket(COLORREF foreground, DWORD opaque, RECTL background) {
  TextPacket p;
  const size_t n = 2, c = 1;
  // Sized and zeroed before the header is filled in, so the bytes after the name and the string
  // stay zero.
  p.bytes.assign(packet::textOutSize(n, c), 0);
  auto* h = p.header();
  h->id = packet::kTextOut;
  h->totalSize = static_cast<DWORD>(p.bytes.size());
  h->hasOpaque = opaque;
  h->background = packet::WireRect{background.left, background.top, background.right, background.bottom};
  h->glyphCount = c;
  h->foreground = foreground;
  h->opaqueColor = opaque ? 0xFFFFFF : 0;
  h->faceNameOffset = 136;
  // With n = 2 and c = 1 the string begins at 140 and the positions at 144, which leaves four
  // bytes each for the name at 136 and for the string.
  h->stringOffset = static_cast<DWORD>(138 + n);
  h->positionsOffset = static_cast<DWORD>(140 + n + 2 * c);
  p.bytes[136] = 'A';
  p.bytes[138 + n] = 'x';
  return p;
}

TEST_F(ScanPage, EachKindOfCallRegistersItsColourClasses) {
  const QMPOINT box[2] = {{100, 100}, {140, 140}};
  struct Row {
    const char* name;
    // Page and context are passed at call time, because each row runs on a page that did not exist
    // when the table was built.
    std::function<void(DDIPage*, DeviceContext*)> call;
    Kinds expected;
  };
  const Row rows[] = {
      {"black rectangle",
       [&](DDIPage* p, DeviceContext* d) {
         const GOPBRUSH b = solidBrush(0);
         const DRAWMODE dm = drawMode(13);
         p->PSOutput(d, kOutputRectangle, 2, box, nullptr, &b, &dm, nullptr, nullptr, nullptr, nullptr);
       },
       {1, 0, 0, 1, 0, 0}},
      {"red rectangle with a grey pen",
       [&](DDIPage* p, DeviceContext* d) {
         const GOPBRUSH b = solidBrush(0x0000FF);
         // The colour gives the brush's class and the flag gives the pen's; the call registers the
         // union of both, so chromatic and grey are set together.
         const GOPPEN g = pen(0, 1, 0);
         const DRAWMODE dm = drawMode(13);
         p->PSOutput(d, kOutputRectangle, 2, box, &g, &b, &dm, nullptr, nullptr, nullptr, nullptr);
       },
       {0, 1, 1, 1, 0, 0}},
      {"hatch in the draw mode's colours (red on white)",
       [&](DDIPage* p, DeviceContext* d) {
         GOPBRUSH b = solidBrush(0x00FF00);
         b.logBrush.lbStyle = 2;
         // The brush itself is green, so black-or-white can come only from the white background of
         // the draw mode.
         const DRAWMODE dm = drawMode(13, 0x0000FF, 0xFFFFFF);
         p->PSOutput(d, kOutputRectangle, 2, box, nullptr, &b, &dm, nullptr, nullptr, nullptr, nullptr);
       },
       {1, 1, 0, 1, 0, 0}},
      {"pattern brush: its own classes",
       [&](DDIPage* p, DeviceContext* d) {
         GOPBRUSH b = solidBrush(0);
         b.logBrush.lbStyle = 3;
         // Without a pattern bitmap the brush does not count as monochrome, so its flags are used.
         // The draw mode's black and white must not appear in the result.
         b.grey = 1;
         const DRAWMODE dm = drawMode(13);
         p->PSOutput(d, kOutputRectangle, 2, box, nullptr, &b, &dm, nullptr, nullptr, nullptr, nullptr);
       },
       {0, 0, 1, 1, 0, 0}},
      {"unknown brush style: every class",
       [&](DDIPage* p, DeviceContext* d) {
         GOPBRUSH b = solidBrush(0);
         b.logBrush.lbStyle = 7;
         // The draw mode may be null: the raster operation check is then skipped.
         p->PSOutput(d, kOutputRectangle, 2, box, nullptr, &b, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       {1, 1, 1, 1, 0, 0}},
      {"black with ROP2 6: complex, marked as colour",
       [&](DDIPage* p, DeviceContext* d) {
         const GOPBRUSH b = solidBrush(0);
         // The scan stores black-or-white for this brush together with the complex flag. The query
         // answers chromatic instead, so that change is made by the core's scan information and
         // not by PSOutput.
         const DRAWMODE dm = drawMode(6);
         p->PSOutput(d, kOutputRectangle, 2, box, nullptr, &b, &dm, nullptr, nullptr, nullptr, nullptr);
       },
       {0, 1, 0, 1, 0, 1}},
      {"24-bit image",
       [&](DDIPage* p, DeviceContext* d) {
         const Dib dib(24, {});
         // The bits may be null, since the scan judges an image by its header and colour table and
         // does not read pixels.
         p->PSStretchDIBits(d, 0, 100, 100, 40, 40, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xCC0020, nullptr,
                            nullptr, nullptr, 0, nullptr);
       },
       {1, 1, 1, 1, 0, 0}},
      {"1-bit black and white image",
       [&](DDIPage* p, DeviceContext* d) {
         const Dib dib(1, {0x000000, 0xFFFFFF});
         p->PSStretchDIBits(d, 0, 100, 100, 40, 40, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xCC0020, nullptr,
                            nullptr, nullptr, 0, nullptr);
       },
       {1, 0, 0, 1, 0, 0}},
      {"8-bit grey ramp",
       [&](DDIPage* p, DeviceContext* d) {
         // Three of 256 possible entries are stated, and just those are classified. Counting the
         // unused rest as black would set black-or-white here.
         const Dib dib(8, {0x101010, 0x808080, 0xC0C0C0});
         p->PSStretchDIBits(d, 0, 100, 100, 40, 40, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xCC0020, nullptr,
                            nullptr, nullptr, 0, nullptr);
       },
       {0, 0, 1, 1, 0, 0}},
      {"kernel-drawn black text (1-bit, 0xB8074A, black brush)",
       [&](DDIPage* p, DeviceContext* d) {
         const Dib dib(1, {0x000000, 0xFFFFFF});
         const GOPBRUSH b = solidBrush(0);
         // Operation 0xB8 stays simple for a single-plane 1-bit image. The text flag together with
         // a solid black brush sets blackText.
         p->PSStretchDIBits(d, 0, 100, 100, 40, 40, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xB8074A, &b,
                            nullptr, nullptr, 1, nullptr);
       },
       {1, 0, 0, 1, 1, 0}},
      {"kernel-drawn text as the handlers pass it (index byte only, 0xB80000)",
       [&](DDIPage* p, DeviceContext* d) {
         const Dib dib(1, {0x000000, 0xFFFFFF});
         const GOPBRUSH b = solidBrush(0);
         p->PSStretchDIBits(d, 0, 100, 100, 40, 40, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xB80000, &b,
                            nullptr, nullptr, 1, nullptr);
         // Only bits 16 to 23 of the code are examined, so a zero low word must not send the call
         // to the default case, which sets fullColour. The 9 makes a missing driver block fail as
         // well.
         EXPECT_EQ(d->DriverBlock ? static_cast<DriverBlock*>(d->DriverBlock)->fullColour : 9u, 0u);
       },
       {1, 0, 0, 1, 1, 0}},
      {"4-bit image with 0xB8074A: complex",
       [&](DDIPage* p, DeviceContext* d) {
         // The exemption for 0xB8 covers 1-bit images only, so the same operation at 4 bits is
         // complex.
         const Dib dib(4, {0x000000, 0xFFFFFF});
         p->PSStretchDIBits(d, 0, 100, 100, 40, 40, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xB8074A, nullptr,
                            nullptr, nullptr, 0, nullptr);
       },
       {0, 1, 0, 1, 0, 1}},
      {"transparent black text",
       [&](DDIPage* p, DeviceContext* d) {
         TextPacket t = textPacket(0x000000, 0, {100, 100, 140, 140});
         t.header()->opaqueColor = t.header()->foreground;
         p->PSNTTextOut(d, &t, nullptr, nullptr);
       },
       {1, 0, 0, 0, 1, 0}},
      {"red text on an opaque white box",
       [&](DDIPage* p, DeviceContext* d) {
         TextPacket t = textPacket(0x0000FF, 1, {100, 100, 140, 140});
         p->PSNTTextOut(d, &t, nullptr, nullptr);
       },
       {1, 1, 0, 0, 0, 0}},
      {"white text: also grey",
       [&](DDIPage* p, DeviceContext* d) {
         TextPacket t = textPacket(0xFFFFFF, 0, {100, 100, 140, 140});
         // textPacket leaves opaqueColor at 0 for text that is not opaque, which would differ from
         // this white foreground.
         t.header()->opaqueColor = t.header()->foreground;
         p->PSNTTextOut(d, &t, nullptr, nullptr);
       },
       {1, 0, 1, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows draw in the same box, so on a shared page a query would also report what earlier
    // rows registered.
    TearDown();
    SetUp();
    row.call(page, &dc);
    // Lies ten units inside the 100 to 140 box on each side.
    EXPECT_EQ(under(110, 110, 130, 130), row.expected);
    EXPECT_EQ(under(300, 300, 320, 320), (Kinds{0, 0, 0, 0, 0, 0})) << "nothing far from the call";
  }
}

TEST_F(ScanPage, AreaRecordsGetTheCallsRectangleAndWhatLiesUnderIt) {
  const GOPBRUSH red = solidBrush(0x0000FF);
  const DRAWMODE dm = drawMode(13);
  const QMPOINT box[2] = {{200, 200}, {260, 260}};
  // The one call of this test that registers anything. The later calls pass an area record and so
  // only ask what lies under their rectangle.
  page->PSOutput(&dc, kOutputRectangle, 2, box, nullptr, &red, &dm, nullptr, nullptr, nullptr, nullptr);

  // Scanlines: the first point's y is the row, the later points x pairs.
  const QMPOINT scan[3] = {{3, 40}, {10, 20}, {30, 35}};
  PSObject area{};
  // Left is the smallest x of the later points, 10, and right their largest y, 35. Top and bottom
  // are both 40, and the 3 in the first point is not used.
  EXPECT_EQ(page->PSOutput(&dc, 4, 3, scan, nullptr, &red, &dm, nullptr, nullptr, nullptr, &area), 1);
  EXPECT_EQ((std::vector<SHORT>{area.left, area.top, area.right, area.bottom}),
            (std::vector<SHORT>{10, 40, 35, 40}));
  // Row 40 is far above the red box at 200, and the red brush passed with the query must not
  // count.
  EXPECT_EQ(area.kind[kScanChromatic], 0u);

  // A polygon set's points counted by its count array; clipped by the clip.
  const QMPOINT poly[5] = {{190, 190}, {250, 190}, {250, 250}, {0, 0}, {600, 600}};
  // The context reports version 4, so the counts are read as DWORDs. The count of 3 keeps the last
  // two points out, which would otherwise stretch the rectangle from 0 to 600.
  const DWORD counts[1] = {3};
  const QMRECT clip{195, 0, 800, 800};
  // The points span 190 to 250 and the clip moves the left edge to 195. The result overlaps the
  // red box from 200 on, so its classes show up below.
  EXPECT_EQ(page->PSOutput(&dc, 999, 1, poly, nullptr, nullptr, &dm, &clip, nullptr, counts, &area), 1);
  EXPECT_EQ((std::vector<SHORT>{area.left, area.top, area.right, area.bottom}),
            (std::vector<SHORT>{195, 190, 250, 250}));
  EXPECT_EQ(area.kind[kScanChromatic], 1u);
  EXPECT_EQ(area.kind[kScanGraphics], 1u);

  // Text: its background rectangle, intersected with the clip.
  TextPacket t = textPacket(0, 0, {-50, 180, 230, 300});
  const QMRECT textClip{0, 0, 210, 800};
  EXPECT_EQ(page->PSNTTextOut(&dc, &t, &area, &textClip), 1);
  EXPECT_EQ((std::vector<SHORT>{area.left, area.top, area.right, area.bottom}),
            (std::vector<SHORT>{0, 180, 210, 300}));
  // Does not touch the text's rectangle. A plain intersection would give a left edge of 500 and a
  // right edge of 230; the record must come back as all zeros.
  const QMRECT away{500, 500, 600, 600};
  page->PSNTTextOut(&dc, &t, &area, &away);
  EXPECT_EQ((std::vector<SHORT>{area.left, area.top, area.right, area.bottom}), (std::vector<SHORT>{0, 0, 0, 0}));

  // No points: nothing at all.
  EXPECT_EQ(page->PSOutput(&dc, kOutputRectangle, 0, nullptr, nullptr, &red, &dm, nullptr, nullptr, nullptr,
                           nullptr),
            1);
}

TEST_F(ScanPage, FilledAreasAndImagesMakeThePageMoreThanSimple) {
  const GOPBRUSH b = solidBrush(0);
  const GOPPEN p = pen(1, 0, 0);
  const DRAWMODE dm = drawMode(13);
  const QMPOINT pts[3] = {{0, 0}, {10, 0}, {10, 10}};
  struct Row {
    WORD style;
    DWORD simpleAfter;
  } rows[] = {{kOutputPolyline, 1}, {kOutputWindingPolygon, 0}, {kOutputAlternatePolygon, 0},
              {kOutputRectangle, 0}, {4, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.style);
    // Drawing calls only ever clear the flag, so it is set again for each row.
    page->pageData.SimplePage = 1;
    page->PSOutput(&dc, r.style, r.style == kOutputRectangle ? 2 : 3, pts, &p, r.style == kOutputPolyline ? nullptr : &b,
                   &dm, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(page->pageData.SimplePage, r.simpleAfter);
  }
  page->pageData.SimplePage = 1;
  const Dib dib(1, {0, 0xFFFFFF});
  PSObject area{};
  // The flag is cleared before the function looks at the area record, so a query changes it just
  // as a drawing call does.
  page->PSStretchDIBits(&dc, 0, 0, 0, 8, 8, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xCC0020, nullptr, nullptr,
                        nullptr, 0, &area);
  EXPECT_EQ(page->pageData.SimplePage, 0u) << "also an image's area query";
}

TEST_F(ScanPage, RasterOperationsAndDeepImagesDecideThePageColourTreatment) {
  const GOPBRUSH grey = solidBrush(0x808080);
  const QMPOINT box[2] = {{10, 10}, {20, 20}};
  struct Row {
    // The rows share one page and one box, so the plain operations come before the complex ones; a
    // plain row after them could still read their flag.
    WORD rop2;
    DWORD complex, fullColour;
  } rows[] = {{13, 0, 0}, {1, 0, 0}, {16, 0, 0}, {6, 1, 0}, {7, 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rop2);
    ResetPageData(&dc);
    const DRAWMODE dm = drawMode(r.rop2);
    PSObject area{};
    page->PSOutput(&dc, kOutputRectangle, 2, box, nullptr, &grey, &dm, nullptr, nullptr, nullptr, nullptr);
    area = PSObject{10, 10, 20, 20, {}};
    AskScanArea(&dc, &page->pageData, &area);
    EXPECT_EQ(area.kind[kScanComplexRop], r.complex);
    EXPECT_EQ(block.fullColour, r.fullColour);
    // Operation 7 marks the page as full colour but leaves collection running, unlike the images
    // below, which stop it.
    EXPECT_EQ(block.paletteCollection, 1u);
  }
  // An image deeper than 8 bits, or a ROP3 outside the plain set, ends the
  // palette: the page is recorded in full colour.
  for (DWORD rop3 : {DWORD{0xCC0020}, DWORD{0x990066}, DWORD{0x990000}}) {
    ResetPageData(&dc);
    // For the plain copy the depth of 24 bits ends the palette. The other two codes use a 1-bit
    // image, so that the operation alone, index byte 0x99, is the cause.
    const Dib dib(rop3 == 0xCC0020 ? 24 : 1, rop3 == 0xCC0020 ? std::vector<COLORREF>{} : std::vector<COLORREF>{0, 0xFFFFFF});
    page->PSStretchDIBits(&dc, 0, 0, 0, 8, 8, 0, 0, 8, 8, nullptr, dib.header(), nullptr, rop3, nullptr, nullptr,
                          nullptr, 0, nullptr);
    EXPECT_EQ(block.paletteCollection, 0u);
    EXPECT_EQ(block.fullColour, 1u);
    EXPECT_EQ(block.colourPairs, kPalettePairs);
  }
}

TEST_F(ScanPage, ImagesAndPatternsEnterTheirColoursAndARepeatedTableIsNotLookedUpAgain) {
  const Dib dib(8, {0x0000FF, 0x00FF00, 0x808080});
  page->PSStretchDIBits(&dc, 0, 0, 0, 8, 8, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xCC0020, nullptr, nullptr,
                        nullptr, 0, nullptr);
  EXPECT_NE(GetUsedPaletteIndex(&dc, 0x00FF00), 0);
  EXPECT_NE(GetUsedPaletteIndex(&dc, 0x808080), 0);
  // Taken after the first image, so the final count also shows that the repeated image added
  // nothing.
  const WORD pairs = block.colourPairs;
  // Cleared so that a colour lookup during the next call would leave a trace.
  std::memset(block.recentColours, 0, sizeof block.recentColours);

  // The same table bytes at 8 bits take the cached branch. The new position keeps the query at 201
  // clear of the first image.
  page->PSStretchDIBits(&dc, 0, 200, 200, 8, 8, 0, 0, 8, 8, nullptr, dib.header(), nullptr, 0xCC0020, nullptr,
                        nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(block.recentColours[0], 0u) << "the cached table's classes, no lookups";
  // Red and green give chromatic and 0x808080 gives grey, now taken from the classes stored with
  // the cached table.
  EXPECT_EQ(under(201, 201, 205, 205), (Kinds{0, 1, 1, 1, 0, 0}));

  // A hatch enters the draw mode's colours (pens and solid brushes enter
  // theirs when they are realized).
  GOPBRUSH hatch = solidBrush(0);
  hatch.logBrush.lbStyle = 2;
  const DRAWMODE dm = drawMode(13, 0x123456, 0x654321);
  const QMPOINT box[2] = {{0, 0}, {4, 4}};
  page->PSOutput(&dc, kOutputRectangle, 2, box, nullptr, &hatch, &dm, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(GetUsedPaletteIndex(&dc, 0x123456), 0);
  EXPECT_NE(GetUsedPaletteIndex(&dc, 0x654321), 0);
  // Both draw mode colours are new to the palette, so exactly two pairs are added; the brush's own
  // black is not entered.
  EXPECT_EQ(block.colourPairs, pairs + 2);
}

// What the band state machine reads after the scan: a page of black text
// and black lines is monochrome and has no colour; one red line changes that.
TEST_F(ScanPage, APageOfBlackTextAndLinesScansAsMonochrome) {
  TextPacket t = textPacket(0x000000, 0, {100, 100, 300, 140});
  t.header()->opaqueColor = 0;
  page->PSNTTextOut(&dc, &t, nullptr, nullptr);
  const GOPPEN black = pen(1, 0, 0);
  const DRAWMODE dm = drawMode(13);
  // The line is horizontal, so its registered rectangle has equal top and bottom, 200, and must
  // still count for the page.
  const QMPOINT line[2] = {{100, 200}, {300, 200}};
  page->PSOutput(&dc, kOutputPolyline, 2, line, &black, nullptr, &dm, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(PSIIsColorOnPage(page->pageScan), 0u);
  EXPECT_NE(PSIIsMonochromePage(page->pageScan), 0u);
  // Neither text nor a polyline fills an area in the sense of the scan, so the page stays simple.
  EXPECT_EQ(page->pageData.SimplePage, 1u);

  const GOPPEN red = pen(0, 0, 1);
  // Drawn over the same line as before: what the page has registered adds up, and one chromatic
  // object is enough to change both answers.
  page->PSOutput(&dc, kOutputPolyline, 2, line, &red, nullptr, &dm, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(PSIIsColorOnPage(page->pageScan), 0u);
  EXPECT_EQ(PSIIsMonochromePage(page->pageScan), 0u);
}

// The marking entries reach the scan pass of the job's page.
TEST_F(ScanPage, MarkingCallsOfTheScanPassRegisterWithThePage) {
  // Output and StretchDIBitsWin16 take only the context, so the band state has to say that a scan
  // is running and makeCurrent has to have named the page.
  block.bandState = kBandScanPass;
  GOPBRUSH red = solidBrush(0x0000FF);
  red.chromatic = 1;
  DRAWMODE dm = drawMode(13);
  const QMPOINT box[2] = {{100, 100}, {140, 140}};
  EXPECT_EQ(Output(&dc, kOutputRectangle, 2, box, nullptr, &red, &dm, nullptr, nullptr), 1);
  const Dib dib(8, {0x808080});
  // 64 bytes hold 8 x 8 pixels at one byte each. The temporary vector lives until the call has
  // returned.
  EXPECT_NE(StretchDIBitsWin16(&dc, 0, 300, 300, 20, 20, 0, 0, 8, 8, std::vector<BYTE>(64).data(), dib.header(),
                               nullptr, 0xCC0020, nullptr, &dm, nullptr, 0),
            0);
  // The two calls lie apart, so each query must report its own call's class: chromatic for the red
  // rectangle, grey for the image.
  EXPECT_EQ(under(110, 110, 120, 120), (Kinds{0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(under(305, 305, 310, 310), (Kinds{0, 0, 1, 1, 0, 0}));
}

} // namespace
} // namespace vel::spool
