/*
 * Drives the scan through its exported functions on small synthetic pages. Most cases build a
 * Scan, register rectangles with chosen kinds and compare flags, area kinds or the black lines
 * found. Expected numbers include the 4 dots added on each side at registration and the rounding
 * to whole cells.
 */
#include "core/page_scan_info.h"

#include <gtest/gtest.h>

namespace {

// A page whose printable area is width x height dots (no margins).
PUBLICPAGEDATA page(WORD width, WORD height, WORD orientation = 1) {
  PUBLICPAGEDATA p{};
  p.Format3.width = width;
  p.Format3.length = height;
  p.Orientation = orientation;
  return p;
}

PSObject object(SHORT l, SHORT t, SHORT r, SHORT b, std::initializer_list<int> kinds) {
  PSObject o{};
  o.left = l;
  o.top = t;
  o.right = r;
  o.bottom = b;
  for (int k : kinds) {
    o.kind[k] = 1;
  }
  return o;
}

// Owns one scan object for the length of a test and keeps the page data that each call needs
// alongside it.
struct Scan {
  PUBLICPAGEDATA data;
  PageScanInfo* psi = nullptr;
  DeviceContext dc{};
  explicit Scan(PUBLICPAGEDATA d) : data(d) {
    // EXPECT is used since a fatal assertion returns from its function, which a constructor does
    // not allow.
    EXPECT_EQ(PSICreate(&dc, &data, &psi), 0);
  }
  ~Scan() { PSIDestroy(&dc, psi); }
  // Takes a copy, so the rectangle written back by registration does not alter the caller's
  // object.
  void add(PSObject o) { ASSERT_EQ(PSIRegisterObject(psi, &o, nullptr, &data), 0); }
  std::pair<WORD, WORD> next(WORD from) {
    WORD first = 0, last = 0;
    EXPECT_EQ(PSIGetNextKArea(psi, &data, from, &first, &last), 0);
    return {first, last};
  }
};

} // namespace

TEST(PageScanInfo, RegisteringGrowsAndClipsTheRectangle) {
  Scan s(page(800, 1000));
  PSObject o = object(2, 10, 796, 20, {0});
  ASSERT_EQ(PSIRegisterObject(s.psi, &o, nullptr, &s.data), 0);
  EXPECT_EQ(o.left, 0);  // 2 - 4 clipped
  EXPECT_EQ(o.top, 6);
  EXPECT_EQ(o.right, 800);  // 796 + 4 clipped to the width
  EXPECT_EQ(o.bottom, 24);
}

TEST(PageScanInfo, ColourAndMonochromeFlagsByKind) {
  struct Row {
    std::initializer_list<int> kinds;
    DWORD colour;
    DWORD mono;
  };
  const Row rows[] = {
      {{0}, 0, 1}, {{1}, 1, 0}, {{2}, 0, 0}, {{0, 5}, 0, 1}, {{3, 4}, 0, 1},
  };
  for (const Row& row : rows) {
    // A fresh scan for each row, because registering further objects never takes the page flags
    // back.
    Scan s(page(800, 800));
    s.add(object(100, 100, 200, 200, row.kinds));
    EXPECT_EQ(PSIIsColorOnPage(s.psi), row.colour);
    EXPECT_EQ(PSIIsMonochromePage(s.psi), row.mono);
  }
}

TEST(PageScanInfo, BlackWithComplexRopIsMarkedAsColourContent) {
  Scan s(page(800, 800));
  s.add(object(100, 100, 200, 200, {0, 5}));
  PSObject area = object(150, 150, 160, 160, {});
  ASSERT_EQ(PSIGetAreaInfo(s.psi, &area, nullptr, &s.data), 0);
  EXPECT_EQ(area.kind[0], 0u);
  EXPECT_EQ(area.kind[1], 1u);
  EXPECT_EQ(area.kind[5], 1u);
  EXPECT_EQ(PSIIsColorOnPage(s.psi), 0u);  // only kind 1 sets colour on page
  // The kinds are set beforehand to show that the query overwrites them with 0 where nothing is
  // marked.
  PSObject away = object(400, 400, 500, 500, {0, 1, 2});
  ASSERT_EQ(PSIGetAreaInfo(s.psi, &away, nullptr, &s.data), 0);
  for (DWORD k : away.kind) {
    EXPECT_EQ(k, 0u);
  }
}

TEST(PageScanInfo, BlackAreaWalks) {
  // Cells of 8 dots; the extent is the printable height of 800.
  struct Row {
    const char* name;
    std::vector<PSObject> objects;
    WORD from;
    WORD first;
    WORD last;
  };
  const std::vector<Row> rows = {
      {"one black block", {object(50, 100, 300, 196, {0})}, 0, 96, 800},
      {"black, gap, colour",
       {object(50, 100, 300, 196, {0}), object(50, 400, 300, 500, {1})},
       0, 96, 384},  // the picture grown by 4 dots starts in cell 392
      {"black adjoining colour, then black",
       {object(50, 100, 300, 196, {0}), object(50, 200, 300, 300, {1}),
        object(50, 600, 300, 650, {0})},
       0, 592, 800},
      {"start past the extent", {object(50, 100, 300, 196, {0})}, 900, 0xFFFF, 0xFFFF},
      {"empty page", {}, 0, 0xFFFF, 0xFFFF},
      {"only colour", {object(0, 0, 800, 800, {2})}, 0, 0xFFFF, 0xFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scan s(page(800, 800));
    for (const PSObject& o : row.objects) {
      s.add(o);
    }
    auto [first, last] = s.next(row.from);
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(last, row.last);
  }
}

TEST(PageScanInfo, LandscapeWalksColumns) {
  // Orientation 2 makes the walk go along the width. The black covers columns 12..19 and the
  // colour starts in column 37, so any gap line lies from 160 to 288.
  Scan s(page(800, 400, 2));
  s.add(object(100, 0, 150, 400, {0}));
  s.add(object(300, 0, 350, 400, {1}));
  auto [first, last] = s.next(0);
  EXPECT_EQ(first, 96);
  EXPECT_LT(last, 296);
  EXPECT_GE(last, 160);
}

TEST(PageScanInfo, LargePagesUseSixteenDotCellsAndReportTheSpooledSize) {
  Scan small(page(800, 800));
  EXPECT_EQ(small.psi->CellShift(), 3);
  // 4800 x 6400 dots: 8-dot cells would need 76 x 801 bytes a map.
  Scan large(page(4800, 6400));
  ASSERT_NE(large.psi, nullptr);
  EXPECT_EQ(large.psi->CellShift(), 4);
  DWORD size = 0;
  ASSERT_EQ(PSISpoolPSInfo(large.psi, nullptr, &large.data, &size), 0);
  // That is 38 bytes by 401 rows for six maps, plus 10: 91438.
  EXPECT_EQ(size, 2u + 4 + 4 + 6u * ((4800 + 128) / 128) * ((6400 + 16) / 16));
}

TEST(PageScanInfo, NullArgumentsAnswerMinusFour) {
  Scan s(page(800, 800));
  PSObject o{};
  WORD a = 0, b = 0;
  // Stays null throughout, as the argument check comes before anything is stored.
  PageScanInfo* out = nullptr;
  EXPECT_EQ(PSICreate(nullptr, &s.data, &out), -4);
  EXPECT_EQ(PSICreate(&s.dc, nullptr, &out), -4);
  EXPECT_EQ(PSIRegisterObject(nullptr, &o, nullptr, &s.data), -4);
  EXPECT_EQ(PSIRegisterObject(s.psi, nullptr, nullptr, &s.data), -4);
  EXPECT_EQ(PSIGetAreaInfo(s.psi, &o, nullptr, nullptr), -4);
  EXPECT_EQ(PSIGetNextKArea(s.psi, &s.data, 0, nullptr, &b), -4);
  EXPECT_EQ(PSIGetNextKArea(s.psi, &s.data, 0, &a, nullptr), -4);
}
