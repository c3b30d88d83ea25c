// The raster renderer driven through the virtual printer, with the package's
// halftoning engine and the recording encapsulator.
#include "core/raster_renderer.h"

#include "base/mem_object.h"
#include "printer_settings/bitmap_obj.h"
#include "vp_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vptest::CoreFixture;

struct RowRecord {
  int planes = 0;
  int firstColour = 0;
  int last = 0;
  std::vector<int> ink; // per plane sent
};

std::vector<RowRecord> rowsOf(const std::string& log) {
  std::vector<RowRecord> rows;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "Row") {
      RowRecord r;
      words >> r.planes >> r.firstColour >> r.last;
      rows.push_back(r);
    } else if (kind == "Plane" && !rows.empty()) {
      int index = 0, width = 0, dirty = 0, ink = 0;
      words >> index >> width >> dirty >> ink;
      rows.back().ink.push_back(ink);
    }
  }
  return rows;
}

struct RendererFixture : CoreFixture {
  void SetUp() override {
    CoreFixture::SetUp();
    vel::core::setRendererFactory(vel::core::makeRasterRenderer);
    ASSERT_EQ(VPCreate(u"LPT1:", u"LPT1:", u"M", nullptr, &vp, 0), 0);
    dc.JobState = &state;
    dc.PrinterClass = 9;
    ASSERT_EQ(VPOpenJob(vp, &dc, &job), 0);
  }
  void TearDown() override {
    if (vp != nullptr) {
      EXPECT_EQ(VPCloseJob(vp, &dc, job), 0);
      EXPECT_EQ(VPDestroy(vp), 0);
    }
    vel::core::setRendererFactory(vel::core::makeFrameRenderer);
    CoreFixture::TearDown();
  }
  // The model's mode for a colour page (plain paper, normal quality).
  PrintMode colourMode(int quality = 1, int pens = 0, int grey = 0) {
    GetPrintModeParams p;
    p.setMediaType(0);
    p.setPageColorMetric(5);
    p.setAvailablePens(pens);
    p.setOutputQuality(quality);
    p.setGreyScale(grey);
    PrintMode mode{};
    EXPECT_EQ(vp->Capabilities()->GetPrintMode(&mode, p), 0);
    return mode;
  }
  void preparePage(const PrintMode& mode) {
    page = PUBLICPAGEDATA{};
    page.PaperBits[0] = 1;
    page.Orientation = 1;
    page.Intensity = 2;
    std::memcpy(page.PrintMode, mode.bytes, sizeof page.PrintMode);
    page.Resolution1[0] = mode.Resolution1().x;
    page.Resolution1[1] = mode.Resolution1().y;
    page.Resolution2[0] = mode.Resolution2().x;
    page.Resolution2[1] = mode.Resolution2().y;
  }

  using CoreFixture::encap;
  VirtualPrinter* vp = nullptr;
  DeviceContext dc{};
  void* job = nullptr;
  PUBLICPAGEDATA page{};
};

TEST_F(RendererFixture, RgbPageGivesInkWhereDarkAndNoneWhereWhite) {
  const PrintMode mode = colourMode();
  ASSERT_EQ(mode.ColorBandFormat(), 64);
  preparePage(mode);
  const Res_2d c = mode.Resolution2();
  constexpr WORD kWidth = 64;
  constexpr WORD kBandRows = 16;
  constexpr int kBands = 4;
  long rc = 0;
  const Res_2d k = mode.Resolution1();
  ASSERT_EQ(k.y, 2 * c.y);
  BITMAP_OBJ band(vp->Capabilities(), kWidth, kBandRows, 3, 8, 0, &rc, 0xFF, 1);
  ASSERT_EQ(rc, 0);
  // The 1-bit black band at the black resolution, white = 1.
  BITMAP_OBJ black(vp->Capabilities(), kWidth * 2, kBandRows * 2, 1, 1, 0, &rc, 0xFF, 1);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, c.y, c.x, c.y), 0);
  ASSERT_EQ(VPSetGraphicsMode(vp, &dc, &page, &band, c.x, c.y, &black, k.x, k.y), 0);
  encap.reset();
  // Bands 0 and 1: the left half dark grey, the right half white; bands 2
  // and 3 all white.
  for (int b = 0; b < kBands; ++b) {
    band.FillBitmap(0xFF);
    if (b < 2) {
      for (WORD r = 0; r < kBandRows; ++r) {
        ASSERT_EQ(band.GotoScan(r), 0);
        for (WORD p = 0; p < 3; ++p) {
          std::memset(band.GetScanlinePtr(p), 0x30, kWidth / 2);
        }
      }
    }
    // Band 0 also has solid black text over the right quarter.
    black.FillBitmap(0xFF);
    if (b == 0) {
      for (WORD r = 0; r < 2 * kBandRows; ++r) {
        ASSERT_EQ(black.GotoScan(r), 0);
        std::memset(black.GetScanlinePtr(0) + kWidth * 2 / 8 * 3 / 4, 0x00, kWidth * 2 / 8 / 4);
      }
    }
    SHORT q = 0, r = 0;
    ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, SHORT(b * kBandRows), &band, c.x, c.y, 0,
                               SHORT(2 * b * kBandRows), &black, k.x, k.y, &q, &r), 0);
    if (b > 0) {
      // An all-white black band is left as it was (white = 1), not inverted.
      const QMBITMAP* h = black.Bitmap();
      EXPECT_EQ(CSIsAllFFs(h->bmBits, h->bmPlaneSize), 0u);
    }
    EXPECT_EQ(q, (b + 1) * kBandRows);
    EXPECT_EQ(r, q);
  }
  int32_t saved = 0;
  DWORD value = 0;
  ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);

  const std::vector<RowRecord> rows = rowsOf(encap.text());
  ASSERT_EQ(rows.size(), size_t(kBands * kBandRows)) << encap.text();
  int inkRows = 0;
  int blackInk[2] = {0, 0};  // K planes of bands 0 and 1
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const RowRecord& r = rows[i];
    EXPECT_EQ(r.planes, 5);  // K at twice the colour rows, then C, M, Y
    EXPECT_EQ(r.firstColour, 2);
    int ink = 0;
    for (int v : r.ink) {
      ink += v;
    }
    if (i >= size_t(2 * kBandRows)) {
      EXPECT_EQ(r.last, -1);
      EXPECT_TRUE(r.ink.empty());
    } else {
      inkRows += ink > 0 ? 1 : 0;
      ASSERT_EQ(r.ink.size(), 5u);
      // Each K plane is one 600 dpi row of the band's 128 pixels.
      blackInk[i / kBandRows] += r.ink[0] + r.ink[1];
    }
  }
  // The dark half carries ink on (nearly) every row.
  EXPECT_GE(inkRows, 2 * kBandRows - 2);
  // The black text adds its 32 pixels to both K rows of every output row
  // (the filter's underlay goes to the colour planes only).
  EXPECT_EQ(blackInk[0] - blackInk[1], kBandRows * 2 * 32);
}

TEST_F(RendererFixture, BlankBandSkipsRowsAtTheFirstResolution) {
  const PrintMode mode = colourMode();
  preparePage(mode);
  page.Resolution1[1] = 600;
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, 300, 300, 300), 0);
  encap.reset();
  ASSERT_EQ(VPReceiveBlankBand(vp, &dc, 2400), 0);
  EXPECT_NE(encap.text().find("MoveVertical 2400"), std::string::npos);
  int32_t saved = 0;
  DWORD value = 0;
  EXPECT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
}

} // namespace

namespace {

// The model's three-colour set (a colour cartridge alone) is kept under a
// pens class of its own, which page selection never asks for.
PrintMode tricolourMode(int quality) {
  CapabilityFile file(u"velrv310.qmc");
  const int32_t key[4] = {0, 2, quality, 3};
  PrintMode mode{};
  bool found = false;
  EXPECT_EQ(ReadCapTableCell(file, kCapRecordPrintModes, key, mode.bytes, kPrintModeSize, &found), 0);
  EXPECT_TRUE(found);
  return mode;
}

TEST_F(RendererFixture, TricolourBandsGoDirectlyWithCompositeBlackThinned) {
  const PrintMode mode = tricolourMode(1);
  ASSERT_EQ(mode.ColorBandFormat(), 1);
  ASSERT_EQ(mode.getDyeInfoKBitDepth(), 0);
  preparePage(mode);
  const Res_2d c = mode.Resolution2();
  constexpr WORD kWidth = 64;
  constexpr WORD kRows = 8;
  long rc = 0;
  BITMAP_OBJ band(vp->Capabilities(), kWidth, kRows, 3, 1, 0, &rc, 0xFF, 1);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, c.y, c.x, c.y), 0);
  ASSERT_EQ(VPSetGraphicsMode(vp, &dc, &page, &band, c.x, c.y, nullptr, 0, 0), 0);
  // No black: cyan, magenta and yellow are the mode record's entries 1 to 3
  // (entry 0 is black's).
  const std::string cmy = std::to_string(c.x) + "x" + std::to_string(c.y) + "/1";
  EXPECT_NE(encap.text().find("Mode 3 0x0/0 " + cmy + " " + cmy + " " + cmy + " 0x0/0 0x0/0\n"),
            std::string::npos)
      << encap.text();
  encap.reset();
  // Rows 0..3 black over the left half (0 in all three planes); 4..7 white.
  for (WORD r = 0; r < 4; ++r) {
    ASSERT_EQ(band.GotoScan(r), 0);
    for (WORD plane = 0; plane < 3; ++plane) {
      std::memset(band.GetScanlinePtr(plane), 0x00, kWidth / 16);
    }
  }
  SHORT q = 0, r = 0;
  ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, &band, c.x, c.y, 0, 0, nullptr, 0, 0, &q, &r),
            0);
  const std::vector<RowRecord> rows = rowsOf(encap.text());
  ASSERT_EQ(rows.size(), size_t(kRows)) << encap.text();
  ASSERT_EQ(mode.CompositeBlack(), 1);
  int thinned = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].planes, 3);
    EXPECT_EQ(rows[i].firstColour, 0);
    if (i < 4) {
      ASSERT_EQ(rows[i].ink.size(), 3u);
      // Composite black under the thinning mask loses a few dots, never all.
      EXPECT_LE(rows[i].ink[0], kWidth / 2);
      EXPECT_GT(rows[i].ink[0], kWidth / 4);
      EXPECT_EQ(rows[i].ink[0], rows[i].ink[1]);
      EXPECT_EQ(rows[i].ink[1], rows[i].ink[2]);
      thinned += kWidth / 2 - rows[i].ink[0];
    } else {
      EXPECT_EQ(rows[i].last, -1);
      EXPECT_TRUE(rows[i].ink.empty());
    }
  }
  EXPECT_GT(thinned, 0);
  int32_t saved = 0;
  DWORD value = 0;
  EXPECT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
}

} // namespace

namespace {

// Black 600 dpi and colour 300 dpi, both at depth code 2, colour band of
// 8-bit indexes: the bands already hold the device's rows.
PrintMode deviceDepthMode() {
  PrintMode mode{};
  mode.SetDyeCount(4);
  mode.SetResolution1({600, 600});
  mode.SetResolution2({300, 300});
  mode.setU16(14, 2);
  mode.SetDye(0, 0, 600, 600, 2);
  for (WORD i = 1; i < 4; ++i) {
    mode.SetDye(i, i, 300, 300, 2);
  }
  return mode;
}

TEST_F(RendererFixture, DeviceDepthBandsGoDirectlyAsTwoBlackRowsAndTheColourRow) {
  preparePage(deviceDepthMode());
  long rc = 0;
  BITMAP_OBJ colour(vp->Capabilities(), 16, 4, 1, 8, 0, &rc, 0xFF, 1);
  ASSERT_EQ(rc, 0);
  BITMAP_OBJ black(vp->Capabilities(), 32, 8, 1, 1, 0, &rc, 0x00, 1);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, 300, 300, 300), 0);
  ASSERT_EQ(VPSetGraphicsMode(vp, &dc, &page, &colour, 300, 300, &black, 600, 600), 0);
  ASSERT_EQ(colour.GotoScan(0), 0);
  colour.GetScanlinePtr(0)[3] = 7;  // colour row 0
  ASSERT_EQ(black.GotoScan(3), 0);
  black.GetScanlinePtr(0)[0] = 0xF0;  // second black row of colour row 1
  encap.reset();
  SHORT q = 0, r = 0;
  ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, &colour, 300, 300, 0, 0, &black, 600, 600, &q, &r),
            0);
  const std::vector<RowRecord> rows = rowsOf(encap.text());
  ASSERT_EQ(rows.size(), 4u) << encap.text();
  for (const RowRecord& row : rows) {
    EXPECT_EQ(row.planes, 3);
    EXPECT_EQ(row.firstColour, 2);
  }
  EXPECT_EQ(rows[0].last, 2);
  EXPECT_EQ(rows[1].last, 2);
  ASSERT_EQ(rows[1].ink.size(), 3u);
  EXPECT_EQ(rows[1].ink[0], 0);
  EXPECT_EQ(rows[1].ink[1], 4);
  EXPECT_EQ(rows[2].last, -1);
  EXPECT_EQ(rows[3].last, -1);
  int32_t saved = 0;
  DWORD value = 0;
  EXPECT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
}

} // namespace

namespace {

// Black and three 1-bit colour planes at 300 dpi, bands as the device's
// planes (white = 1), with the given black-filter mode.
PrintMode threePlaneMode(DWORD filterMode) {
  PrintMode mode{};
  mode.SetDyeCount(4);
  mode.SetResolution1({300, 300});
  mode.SetResolution2({300, 300});
  mode.setU16(14, 1);
  mode.SetBlackFilterMode(filterMode);
  for (WORD i = 0; i < 4; ++i) {
    mode.SetDye(i, i, 300, 300, 1);
  }
  return mode;
}

// A started page of that mode with 32-pixel white bands of `rows` rows.
struct ThreePlaneBands {
  ThreePlaneBands(RendererFixture& f, DWORD filterMode, WORD rows)
      : colour(f.vp->Capabilities(), 32, rows, 3, 1, 0, &rc, 0xFF, 1),
        black(f.vp->Capabilities(), 32, rows, 1, 1, 0, &rc2, 0xFF, 1) {
    f.preparePage(threePlaneMode(filterMode));
    started = rc == 0 && rc2 == 0 &&
              VPStartPage(f.vp, &f.dc, &f.page, 1, 1, 300, 300, 300) == 0 &&
              VPSetGraphicsMode(f.vp, &f.dc, &f.page, &colour, 300, 300, &black, 300, 300) == 0;
  }
  long rc = 0;
  long rc2 = 0;
  BITMAP_OBJ colour;
  BITMAP_OBJ black;
  bool started = false;
};

TEST_F(RendererFixture, ThreePlaneRowsGoThroughTheBlackFilterWithTheUnderlay) {
  constexpr WORD kRows = 8;
  ThreePlaneBands bands(*this, 4, kRows);  // black rows merged before the filter
  ASSERT_TRUE(bands.started);
  BITMAP_OBJ& colour = bands.colour;
  BITMAP_OBJ& black = bands.black;
  // Solid black over rows 1..6, pixels 8..23; the colour band stays white.
  for (WORD r = 1; r <= 6; ++r) {
    ASSERT_EQ(black.GotoScan(r), 0);
    std::memset(black.GetScanlinePtr(0) + 1, 0x00, 2);
  }
  encap.reset();
  SHORT q = 0, r = 0;
  ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, &colour, 300, 300, 0, 0, &black, 300, 300, &q, &r),
            0);
  // The filter holds the band's last row back until the page ends.
  EXPECT_EQ(rowsOf(encap.text()).size(), size_t(kRows - 1)) << encap.text();
  int32_t saved = 0;
  DWORD value = 0;
  ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
  const std::vector<RowRecord> rows = rowsOf(encap.text());
  ASSERT_EQ(rows.size(), size_t(kRows)) << encap.text();
  int underlay = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].planes, 4);
    EXPECT_EQ(rows[i].firstColour, 1);
    if (i == 0 || i == kRows - 1) {
      EXPECT_EQ(rows[i].last, -1);
      continue;
    }
    ASSERT_EQ(rows[i].ink.size(), 4u);
    EXPECT_EQ(rows[i].ink[0], 16);
    EXPECT_EQ(rows[i].ink[3], 0);  // no yellow
    const int cm = rows[i].ink[1] + rows[i].ink[2];
    if (i == 1) {
      EXPECT_EQ(cm, 0);  // the top edge of the black area
    } else if (i < kRows - 2) {
      // Every other one of the 14 interior pixels; pixels 8 and 23 are edges.
      EXPECT_EQ(cm, 7);
      underlay += cm;
    }
  }
  EXPECT_GT(underlay, 0);
}

TEST_F(RendererFixture, MergeAfterTheFilterTakesABandsFirstBlackRowFromTheLookBehindRows) {
  // Modes 2 and 3 merge the black band after the filter, one row behind:
  // the row the second band sends first is the first band's last row, and
  // its black comes from the look-behind rows.
  for (DWORD filterMode : {2u, 3u}) {
    SCOPED_TRACE(filterMode);
    constexpr WORD kRows = 4;
    ThreePlaneBands page2(*this, filterMode, kRows);
    ASSERT_TRUE(page2.started);
    BITMAP_OBJ& colour = page2.colour;
    BITMAP_OBJ& black = page2.black;
    encap.reset();
    // Band 1: black in its last row (4 dots). Band 2: black in its first
    // row (8 dots) and its last row (2 dots).
    const std::vector<std::pair<WORD, BYTE>> bands[2] = {{{3, 0xF0}}, {{0, 0x00}, {3, 0x3F}}};
    SHORT q = 0, r = 0;
    for (int b = 0; b < 2; ++b) {
      black.FillBitmap(0xFF);
      colour.FillBitmap(0xFF);
      for (const auto& [row, byte] : bands[b]) {
        ASSERT_EQ(black.GotoScan(row), 0);
        black.GetScanlinePtr(0)[1] = byte;
      }
      ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, SHORT(b * kRows), &colour, 300, 300, 0,
                                 SHORT(b * kRows), &black, 300, 300, &q, &r),
                0);
    }
    int32_t saved = 0;
    DWORD value = 0;
    ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
    const std::vector<RowRecord> rows = rowsOf(encap.text());
    ASSERT_EQ(rows.size(), size_t(2 * kRows)) << encap.text();
    const int expected[2 * kRows] = {0, 0, 0, 4, 8, 0, 0, 2};
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      if (expected[i] == 0) {
        EXPECT_EQ(rows[i].last, -1);
      } else {
        ASSERT_EQ(rows[i].ink.size(), 4u);
        EXPECT_EQ(rows[i].ink[0], expected[i]);
        EXPECT_EQ(rows[i].ink[1] + rows[i].ink[2] + rows[i].ink[3], 0);
      }
    }
  }
}

} // namespace

namespace {

TEST_F(RendererFixture, GreyPageIsHalftonedToBlackOnly) {
  const PrintMode mode = colourMode(1, 0, 1);
  ASSERT_EQ(mode.DyeCount(), 1);
  ASSERT_EQ(mode.ColorBandFormat(), 64);
  preparePage(mode);
  page.GrayScale = 1;
  const Res_2d c = mode.Resolution2();
  constexpr WORD kWidth = 64;
  constexpr WORD kRows = 16;
  long rc = 0;
  BITMAP_OBJ band(vp->Capabilities(), kWidth, kRows, 3, 8, 0, &rc, 0xFF, 1);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, c.y, c.x, c.y), 0);
  ASSERT_EQ(VPSetGraphicsMode(vp, &dc, &page, &band, c.x, c.y, nullptr, 0, 0), 0);
  // The first half of the rows dark grey over the right half; the rest white.
  for (WORD r = 0; r < kRows / 2; ++r) {
    ASSERT_EQ(band.GotoScan(r), 0);
    for (WORD plane = 0; plane < 3; ++plane) {
      std::memset(band.GetScanlinePtr(plane) + kWidth / 2, 0x30, kWidth / 2);
    }
  }
  encap.reset();
  SHORT q = 0, r = 0;
  ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, &band, c.x, c.y, 0, 0, nullptr, 0, 0, &q, &r),
            0);
  int32_t saved = 0;
  DWORD value = 0;
  ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
  // One 600 dpi black plane of 128 pixels, two rows per colour row; the
  // dark right half arrives whole, the white rows carry nothing.
  const std::vector<RowRecord> rows = rowsOf(encap.text());
  ASSERT_EQ(rows.size(), size_t(2 * kRows)) << encap.text();
  ASSERT_EQ(mode.Resolution1().x, 2 * c.x);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].planes, 1);
    EXPECT_EQ(rows[i].firstColour, 1);  // no colour plane
    if (i < size_t(kRows)) {
      ASSERT_EQ(rows[i].ink.size(), 1u);
      EXPECT_GT(rows[i].ink[0], 0);
    } else {
      EXPECT_EQ(rows[i].last, -1);
    }
  }
  const std::string log = encap.text();
  EXPECT_NE(log.find("Plane 0 16 16 "), std::string::npos) << log;
}

} // namespace

namespace {

TEST_F(RendererFixture, ABlankBandSendsTheRowTheFilterHeldWithItsLookBehindBlack) {
  constexpr WORD kRows = 4;
  ThreePlaneBands bands(*this, 2, kRows);  // black merged after the filter
  ASSERT_TRUE(bands.started);
  ASSERT_EQ(bands.black.GotoScan(kRows - 1), 0);
  bands.black.GetScanlinePtr(0)[1] = 0xF0;  // 4 dots in the band's last row
  encap.reset();
  SHORT q = 0, r = 0;
  ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, &bands.colour, 300, 300, 0, 0, &bands.black,
                             300, 300, &q, &r),
            0);
  EXPECT_EQ(rowsOf(encap.text()).size(), size_t(kRows - 1));
  ASSERT_EQ(VPReceiveBlankBand(vp, &dc, 2400), 0);
  int32_t saved = 0;
  DWORD value = 0;
  ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
  const std::string log = encap.text();
  const std::vector<RowRecord> rows = rowsOf(log);
  ASSERT_EQ(rows.size(), size_t(kRows)) << log;  // nothing left for the page end
  ASSERT_EQ(rows.back().ink.size(), 4u) << log;
  EXPECT_EQ(rows.back().ink[0], 4);
  EXPECT_LT(log.rfind("Plane 0 4 2 4"), log.find("MoveVertical")) << log;
}

} // namespace

namespace {

// The encapsulator may ask for the first blank row of a run as data (seed-row
// compression): the black-only direct path then sends it, as a zero row, so
// the rows after it stay where they belong.
TEST_F(RendererFixture, BlackOnlyRowsSendTheBlankRowTheEncapsulatorAsksFor) {
  for (WORD depth : {WORD(1), WORD(2)}) {
    SCOPED_TRACE(depth);
    PrintMode mode{};
    mode.SetDyeCount(1);
    mode.SetResolution1({300, 300});
    mode.SetDye(0, 0, 300, 300, depth);
    preparePage(mode);
    // Depth 1 holds white as 1, depth 2 ink as 1.
    const BYTE white = depth == 1 ? 0xFF : 0x00;
    long rc = 0;
    BITMAP_OBJ black(vp->Capabilities(), 32, 5, 1, 1, 0, &rc, white, 1);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, 300, 300, 300), 0);
    ASSERT_EQ(VPSetGraphicsMode(vp, &dc, &page, nullptr, 300, 300, &black, 300, 300), 0);
    for (WORD r : {WORD(0), WORD(4)}) {  // ink, blank x 3, ink
      ASSERT_EQ(black.GotoScan(r), 0);
      black.GetScanlinePtr(0)[1] = BYTE(~white);
    }
    encap.reset();
    encap.set("BlankRunAsData", 1);
    SHORT q = 0, r = 0;
    ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, nullptr, 300, 300, 0, 0, &black, 300, 300,
                               &q, &r),
              0);
    const std::vector<RowRecord> rows = rowsOf(encap.text());
    ASSERT_EQ(rows.size(), 5u) << encap.text();
    const std::vector<int> ink[5] = {{8}, {0}, {}, {}, {8}};  // row 1 asked for as data
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].ink, ink[i]);
    }
    EXPECT_NE(encap.text().find("Row 1 1 -1\nPlane 0 4 0 0\n"), std::string::npos) << encap.text();
    int32_t saved = 0;
    DWORD value = 0;
    ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
  }
}

// Device-depth black rows of any width go out whole; a black row past the
// band's end is a zero row of the band's width.
TEST_F(RendererFixture, DeviceDepthBlackRowsWiderThanFiveHundredBytesKeepTheirInk) {
  preparePage(deviceDepthMode());
  constexpr WORD kBlackWidth = 4800 + 800;  // 700 bytes a row
  long rc = 0;
  BITMAP_OBJ colour(vp->Capabilities(), kBlackWidth / 2, 2, 1, 8, 0, &rc, 0xFF, 1);
  ASSERT_EQ(rc, 0);
  BITMAP_OBJ black(vp->Capabilities(), kBlackWidth, 2, 1, 1, 0, &rc, 0xFF, 1);  // solid ink
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, 300, 300, 300), 0);
  ASSERT_EQ(VPSetGraphicsMode(vp, &dc, &page, &colour, 300, 300, &black, 600, 600), 0);
  encap.reset();
  SHORT q = 0, r = 0;
  ASSERT_EQ(VPReceiveBitmaps(vp, &dc, &page, 0, 0, &colour, 300, 300, 0, 0, &black, 600, 600, &q,
                             &r),
            0);
  const std::string log = encap.text();
  const std::vector<RowRecord> rows = rowsOf(log);
  ASSERT_EQ(rows.size(), 2u) << log;
  ASSERT_EQ(rows[0].ink.size(), 3u);
  EXPECT_EQ(rows[0].ink[0], kBlackWidth);
  EXPECT_EQ(rows[0].ink[1], kBlackWidth);
  // Colour row 1 has no black rows left in the band: blank, nothing read.
  EXPECT_EQ(rows[1].last, -1);
  EXPECT_NE(log.find("Plane 0 700 700 5600\nPlane 1 700 700 5600\n"), std::string::npos) << log;
  int32_t saved = 0;
  DWORD value = 0;
  ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
}

// The pass-through forms: ready planes of any width (absent ones as zero
// rows of that width, two black rows to a row) and text moved by the page's
// printable offsets.
TEST_F(RendererFixture, PassThroughRasterAndTextKeepTheirWidthAndPlace) {
  const PrintMode mode = colourMode();
  preparePage(mode);
  ASSERT_EQ(VPStartPage(vp, &dc, &page, 1, 1, 300, 300, 300), 0);
  dc.CurrentPageData = &page;
  page.Format3.length = 3000;
  constexpr WORD kLength = 700;
  std::vector<BYTE> black(size_t(kLength) * 4, 0xFF);
  std::vector<BYTE> cyan(size_t(kLength) * 2, 0x0F);
  encap.reset();
  ASSERT_EQ(VPReceiveRaster(vp, &dc, 0, 4, black.data(), cyan.data(), nullptr, nullptr, kLength, 4,
                            0, 2),
            0);
  const std::string log = encap.text();
  const std::vector<RowRecord> rows = rowsOf(log);
  ASSERT_EQ(rows.size(), 2u) << log;
  for (const RowRecord& row : rows) {
    EXPECT_EQ(row.ink, (std::vector<int>{kLength * 8, kLength * 8, kLength * 4, 0, 0}));
  }
  EXPECT_NE(log.find("Plane 4 700 700 0\n"), std::string::npos) << log;

  // Text: a renderer of its own, on a page whose printable area starts 40
  // and 25 dots inside its minimum margins.
  int32_t made = 0;
  RasterRenderer renderer(vp->Capabilities(), &dc, &made);
  ASSERT_EQ(made, 0);
  PAPERFORMAT format{};
  format.left = 340;
  format.minLeft = 300;
  format.top = 265;
  format.minTop = 240;
  ASSERT_EQ(renderer.StartPage(vp->Encapsulator(), &dc, &page, format, 1, 1, 300, 300, 300), 0);
  TEXTLISTELM text{10, 20, u"abc", 3};
  ASSERT_EQ(renderer.ReceiveText(vp->Encapsulator(), &text, 0), 0);
  EXPECT_NE(encap.text().find("Text 50 45\n"), std::string::npos) << encap.text();
  EXPECT_EQ(text.x, 10);  // the caller's element is left as it was
  int32_t saved = 0;
  DWORD value = 0;
  ASSERT_EQ(VPEndPage(vp, &dc, &saved, &value), 0);
}

} // namespace

namespace {

// The ink of each sent plane: "K", "C", "c" (a dye's later planes), ... in
// the order the row sends them, from the mode's dyes: a dye has one plane a
// level bit (1 for two levels, 2 for up to four, 3 for eight) and twice as
// many when it is taller than the lowest vertical resolution.
std::vector<std::string> sentPlanes(const PrintMode& mode) {
  static const char* kInk[] = {"K", "K", "C", "C", "M", "M", "Y"};
  const WORD count = std::min<WORD>(mode.DyeCount(), 6);
  WORD lowest = 0xFFFF;
  for (WORD d = 0; d < count; ++d) {
    lowest = std::min(lowest, mode.DyeYRes(d));
  }
  std::vector<std::string> planes;
  for (WORD d = 0; d < count; ++d) {
    const int32_t levels = PrintModeTypeMapper::levelsPerPixel(mode.DyeDepth(d));
    const int bits = levels <= 2 ? 1 : levels <= 4 ? 2 : levels == 8 ? 3 : 1;
    const int n = bits * (mode.DyeYRes(d) > lowest ? 2 : 1);
    // Six dyes are K, C, C light, M, M light, Y; four K, C, M, Y.
    const DWORD type = count == 6 ? DWORD(std::array<int, 6>{0, 2, 3, 4, 5, 6}[d]) : mode.DyeType(d);
    for (int p = 0; p < n; ++p) {
      std::string ink = kInk[std::min<DWORD>(type, 6)];
      planes.push_back(p == 0 || ink == "K" ? ink : std::string(1, char(ink[0] + 32)));
    }
  }
  if (planes.size() == 6) {  // sent as K, C, M, Y, then the second C and M planes
    std::swap(planes[2], planes[3]);
    std::swap(planes[4], planes[5]);
    std::swap(planes[3], planes[4]);
  }
  return planes;
}

// The dots each ink of `mode` gets (keys as sentPlanes) for a page of one
// 64 x 16 band with pixels 8..55 of rows 2..13 pure black and a white black band.
std::map<std::string, int> blackSquareInk(RendererFixture& f, const PrintMode& mode) {
  std::map<std::string, int> ink;
  const WORD format = mode.ColorBandFormat();
  EXPECT_TRUE(format == 64 || format == 1) << format;
  f.preparePage(mode);
  const Res_2d c = mode.Resolution2(), k = mode.Resolution1();
  constexpr WORD kWidth = 64, kRows = 16;
  const WORD kw = WORD(kWidth * k.x / c.x), kh = WORD(kRows * k.y / c.y);
  const WORD bits = format == 64 ? 8 : 1;
  long made = 0, madeBlack = 0;
  BITMAP_OBJ band(f.vp->Capabilities(), kWidth, kRows, 3, bits, 0, &made, 0xFF, 1);
  BITMAP_OBJ black(f.vp->Capabilities(), kw, kh, 1, 1, 0, &madeBlack, 0xFF, 1);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(madeBlack, 0);
  for (WORD r = 2; r < kRows - 2; ++r) {
    EXPECT_EQ(band.GotoScan(r), 0);
    for (WORD plane = 0; plane < 3; ++plane) {
      std::memset(band.GetScanlinePtr(plane) + 8 * bits / 8, 0x00, 48 * bits / 8);
    }
  }
  EXPECT_EQ(VPStartPage(f.vp, &f.dc, &f.page, 1, 1, c.y, c.x, c.y), 0);
  EXPECT_EQ(VPSetGraphicsMode(f.vp, &f.dc, &f.page, &band, c.x, c.y, &black, k.x, k.y), 0);
  f.encap.reset();
  SHORT q = 0, r = 0;
  EXPECT_EQ(VPReceiveBitmaps(f.vp, &f.dc, &f.page, 0, 0, &band, c.x, c.y, 0, 0, &black, k.x, k.y,
                             &q, &r),
            0);
  int32_t saved = 0;
  DWORD value = 0;
  EXPECT_EQ(VPEndPage(f.vp, &f.dc, &saved, &value), 0);
  const std::vector<std::string> planes = sentPlanes(mode);
  for (const RowRecord& row : rowsOf(f.encap.text())) {
    EXPECT_EQ(size_t(row.planes), planes.size());
    for (size_t i = 0; i < row.ink.size() && i < planes.size(); ++i) {
      ink[planes[i]] += row.ink[i];
    }
  }
  return ink;
}

// Every print mode of every model that filters black: a black square, with
// and without the filter. The filter adds dots to cyan's and magenta's
// first planes and changes no other plane.
// (Guards the Normal modes' one-plane dyes, whose magenta once went to yellow.)
// Every distinct print mode a model's capability file answers, over the
// qualities, pens, media, page kinds and grey pages.
std::vector<PrintMode> allPrintModes(const char16_t* file) {
  int32_t rc = 0;
  VPCapabilities caps(u"LPT1:", u"M", file, &rc);
  EXPECT_EQ(rc, 0);
  std::vector<PrintMode> modes;
  for (int quality = 0; quality <= 2; ++quality) {
    for (int pens = 0; pens <= 3; ++pens) {
      for (int media = 0; media <= 8; ++media) {
        for (int metric = 1; metric <= 5; ++metric) {
          for (int grey = 0; grey <= 1; ++grey) {
            GetPrintModeParams p;
            p.setMediaType(media);
            p.setPageColorMetric(metric);
            p.setAvailablePens(pens);
            p.setOutputQuality(quality);
            p.setGreyScale(grey);
            PrintMode mode{};
            // The bytes from 110 on record the question, not the mode.
            auto same = [&](const PrintMode& m) { return std::memcmp(m.bytes, mode.bytes, 110) == 0; };
            if (caps.GetPrintMode(&mode, p) == 0 && std::none_of(modes.begin(), modes.end(), same)) {
              modes.push_back(mode);
            }
          }
        }
      }
    }
  }
  return modes;
}

TEST_F(RendererFixture, TheBlackUnderlayLandsInCyanAndMagentaForEveryModelAndMode) {
  int filtered = 0;
  for (const char16_t* file : {u"velrv310.qmc", u"velrv320.qmc", u"velrv330.qmc"}) {
    const std::vector<PrintMode> modes = allPrintModes(file);
    for (size_t i = 0; i < modes.size(); ++i) {
      const PrintMode& mode = modes[i];
      const DWORD filter = mode.BlackFilterMode();
      if (mode.getDyeInfoKBitDepth() == 0 || mode.getDyeInfoCMYBitDepth() == 0 || filter < 2 ||
          filter > 5) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << "mode " << i << " of " << std::string(file, file + 8)
                                      << ": quality " << int(mode.bytes[110]) << ", "
                                      << mode.DyeCount() << " dyes");
      ++filtered;
      PrintMode unfiltered = mode;
      unfiltered.SetBlackFilterMode(0);
      std::map<std::string, int> with = blackSquareInk(*this, mode);
      std::map<std::string, int> without = blackSquareInk(*this, unfiltered);
      EXPECT_GT(with["K"], 0);
      // (Where the halftoned colour already holds a dot the underlay adds none.)
      EXPECT_GT(with["C"] + with["M"], without["C"] + without["M"]);
      for (const auto& [plane, dots] : with) {
        SCOPED_TRACE(plane);
        if (plane == "C" || plane == "M") {
          EXPECT_GE(dots, without[plane]);
        } else {
          EXPECT_EQ(dots, without[plane]);
        }
      }
    }
  }
  EXPECT_GT(filtered, 0);
}

} // namespace
