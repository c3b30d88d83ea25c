// Tests of polygon scan conversion, recorded through the band devices and
// played back through the renderer.
#include "record/polygon_fill.h"

#include <gtest/gtest.h>

#include <vector>

#include "record/record_fixture.h"

using recordtest::Expected;
using recordtest::RecordedPage;

namespace {

enum class Rule { Alternate, Winding };

struct Fill {
  std::vector<QMPOINT> points;
  std::vector<WORD> counts;  // empty: one polygon
};

// Fills on a fresh page of width x height in bands of bandHeight and plays it.
std::vector<std::string> fillAndPlay(const Fill& f, Rule rule, WORD width, WORD height, WORD bandHeight = 8,
                                     QMRECT clip = QMRECT{0, 0, 0x7FFF, 0x7FFF}, int* result = nullptr) {
  RecordedPage p(width, height, bandHeight);
  p.page()->NextSpanBatch();
  const int r = RBFillPolygons(static_cast<WORD>(f.counts.empty() ? 1 : f.counts.size()),
                               static_cast<WORD>(f.points.size()), f.points.data(),
                               f.counts.empty() ? nullptr : f.counts.data(), 2, clip, rule == Rule::Alternate, 0xCC, 0,
                               bandHeight, p.page(), 1, 0, 0xFFFFFF);
  if (result != nullptr) *result = r;
  EXPECT_EQ(p.close(), 0);
  return p.play();
}

std::string row(int width, std::initializer_list<std::pair<int, int>> spans) {
  std::string s(width, '.');
  for (auto [a, b] : spans)
    for (int x = a; x < b; ++x) s[x] = '#';
  return s;
}

}  // namespace

TEST(PolygonFill, Triangles) {
  for (Rule rule : {Rule::Alternate, Rule::Winding}) {
    SCOPED_TRACE(rule == Rule::Alternate ? "alternate" : "winding");
    {
      const auto rows = fillAndPlay({{{5, 0}, {10, 10}, {0, 10}, {5, 0}}, {}}, rule, 12, 12);
      Expected e(12, 12);
      const int spans[9][2] = {{5, 6}, {4, 6}, {4, 7}, {3, 7}, {3, 8}, {2, 8}, {2, 9}, {1, 9}, {1, 10}};
      for (int y = 1; y <= 9; ++y) e.span(y, spans[y - 1][0], spans[y - 1][1]);
      EXPECT_EQ(rows, e.rows);
    }
    {
      const auto rows = fillAndPlay({{{0, 0}, {10, 0}, {0, 10}, {0, 0}}, {}}, rule, 12, 12);
      Expected e(12, 12);
      for (int y = 0; y <= 9; ++y) e.span(y, 0, 10 - y);
      EXPECT_EQ(rows, e.rows);
    }
    // The converter does not close a point list.
    EXPECT_EQ(fillAndPlay({{{0, 0}, {8, 4}, {0, 8}}, {}}, rule, 12, 12), Expected(12, 12).rows);
  }
}

TEST(PolygonFill, StarUnderBothRules) {
  const Fill star{{{5, 0}, {8, 10}, {0, 3}, {10, 3}, {2, 10}, {5, 0}}, {}};
  const auto alternate = fillAndPlay(star, Rule::Alternate, 12, 12);
  EXPECT_EQ(alternate[4], row(12, {{1, 4}, {6, 9}}));
  EXPECT_EQ(alternate[6].find('#', 3) < 7, false);  // nothing in the centre
  const auto winding = fillAndPlay(star, Rule::Winding, 12, 12);
  EXPECT_EQ(winding[4], row(12, {{1, 9}}));
  EXPECT_EQ(winding[6].substr(3, 4), "####");
  // Below the arms both rules agree.
  for (int y = 8; y < 12; ++y) EXPECT_EQ(alternate[y], winding[y]) << y;
}

TEST(PolygonFill, NestedSquares) {
  const std::vector<QMPOINT> outer = {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}};
  const std::vector<QMPOINT> same = {{5, 5}, {15, 5}, {15, 15}, {5, 15}, {5, 5}};
  const std::vector<QMPOINT> opposite = {{5, 5}, {5, 15}, {15, 15}, {15, 5}, {5, 5}};
  struct Case {
    const char* name;
    const std::vector<QMPOINT>& inner;
    Rule rule;
    bool holeFilled;
  } cases[] = {
      {"same direction, winding", same, Rule::Winding, true},
      {"same direction, alternate", same, Rule::Alternate, false},
      {"opposite, winding", opposite, Rule::Winding, false},
      {"opposite, alternate", opposite, Rule::Alternate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill f{outer, {5, 5}};
    f.points.insert(f.points.end(), c.inner.begin(), c.inner.end());
    const auto rows = fillAndPlay(f, c.rule, 24, 24);
    Expected e(24, 24);
    for (int y = 0; y < 20; ++y) {
      e.span(y, 0, 20);
      if (!c.holeFilled && y >= 5 && y < 15) e.rows[y].replace(5, 10, 10, '.');
    }
    EXPECT_EQ(rows, e.rows);
  }
}

TEST(PolygonFill, BandsAndClip) {
  // Rows 3 to 20 over bands of 8: each band gets only its rows, with the
  // colours and the brush once per band and the spans in one list.
  {
    RecordedPage p(30, 24, 8);
    const QMPOINT pts[] = {{2, 3}, {25, 3}, {25, 21}, {2, 21}, {2, 3}};
    p.page()->NextSpanBatch();
    ASSERT_EQ(RBFillPolygons(1, 5, pts, nullptr, 2, QMRECT{0, 0, 30, 24}, true, 0xCC, 0xFF000000, 8, p.page(), 2,
                             0x0000FF, 0xFFFFFF),
              1);
    ASSERT_EQ(p.close(), 0);
    const auto chunks = recordtest::chunks(p.host.spool());
    ASSERT_EQ(chunks.size(), 3u);
    const int rowsInBand[3] = {5, 8, 5};
    for (int b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      EXPECT_EQ(chunks[b].band, b);
      EXPECT_EQ(chunks[b].bytes, (std::vector<uint8_t>{0x1B, 0x10, 0x32, 0x14}));
      ASSERT_FALSE(chunks[b].words.empty());
      EXPECT_EQ(chunks[b].words[0], 2);  // mode
      EXPECT_EQ(chunks[b].words[1], rowsInBand[b]);
      EXPECT_EQ(chunks[b].words.size(), 2u + 3u * rowsInBand[b]);
      EXPECT_EQ(chunks[b].dwords, (std::vector<uint32_t>{0x0000FF, 0xFFFFFF, 0xFF000000}));
    }
    Expected e(30, 24);
    for (int y = 3; y < 21; ++y) e.span(y, 2, 25);
    EXPECT_EQ(p.play(), e.rows);
  }
  {
    // Clip (4, 6) - (10, 15): rows above 6, columns outside [4, 10) and rows
    // from 15 down are not recorded.
    const Fill square{{{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}}, {}};
    const auto rows = fillAndPlay(square, Rule::Alternate, 24, 24, 8, QMRECT{4, 6, 10, 15});
    Expected e(24, 24);
    for (int y = 6; y < 15; ++y) e.span(y, 4, 10);
    EXPECT_EQ(rows, e.rows);
  }
  {
    // A polygon entirely right of the clip: no span may come out with its
    // right edge left of its left edge.
    RecordedPage p(40, 8, 8);
    const QMPOINT pts[] = {{20, 0}, {30, 0}, {30, 5}, {20, 5}, {20, 0}};
    ASSERT_EQ(RBFillPolygons(1, 5, pts, nullptr, 2, QMRECT{0, 0, 10, 8}, true, 0xCC, 0, 8, p.page(), 1, 0, 0xFFFFFF), 1);
    ASSERT_EQ(p.close(), 0);
    const auto chunks = recordtest::chunks(p.host.spool());
    EXPECT_TRUE(chunks.empty() || chunks[0].words.empty());
  }
}

TEST(PolygonFill, TallEdgeRoundsHalvesUp) {
  for (Rule rule : {Rule::Alternate, Rule::Winding}) {
    const auto rows = fillAndPlay({{{0, 0}, {1, 10}, {5, 10}, {5, 0}, {0, 0}}, {}}, rule, 8, 12);
    const int left[10] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    for (int y = 0; y < 10; ++y) EXPECT_EQ(rows[y], row(8, {{left[y], 5}})) << y;
    EXPECT_EQ(rows[10], row(8, {}));
  }
}

TEST(PolygonFill, FourByteCounts) {
  // Counts of a polygon set are 4 bytes wide on the current platform.
  RecordedPage p(24, 24, 8);
  const QMPOINT pts[] = {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}, {5, 5}, {15, 5}, {15, 15}, {5, 15}, {5, 5}};
  const DWORD counts[] = {5, 5};
  p.page()->NextSpanBatch();
  ASSERT_EQ(RBFillPolygons(2, 10, pts, counts, 4, QMRECT{0, 0, 24, 24}, true, 0xCC, 0, 8, p.page(), 1, 0, 0xFFFFFF), 1);
  ASSERT_EQ(p.close(), 0);
  Expected e(24, 24);
  for (int y = 0; y < 20; ++y) {
    e.span(y, 0, 20);
    if (y >= 5 && y < 15) e.rows[y].replace(5, 10, 10, '.');
  }
  EXPECT_EQ(p.play(), e.rows);
}

TEST(PolygonFill, LongEdgesIn32Bits) {
  // 2 x 30000 overflows 16 bits: the edge must still step exactly, to x on
  // row y rounded halves up.
  constexpr WORD kHeight = 30000;
  const auto rows =
      fillAndPlay({{{0, 0}, {4, kHeight}, {8, kHeight}, {8, 0}, {0, 0}}, {}}, Rule::Alternate, 8, kHeight, 1000);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    const int x = (8 * y + kHeight) / (2 * kHeight);
    if (rows[y] != row(8, {{x, 8}})) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(PolygonFill, Failures) {
  RecordedPage p(20, 8, 8);
  // Counts past the points, and more chains than the table holds.
  const QMPOINT pts[] = {{0, 0}, {5, 5}, {0, 5}, {0, 0}};
  const WORD tooMany[] = {3, 3};
  EXPECT_EQ(RBFillPolygons(2, 4, pts, tooMany, 2, QMRECT{0, 0, 20, 8}, true, 0xCC, 0, 8, p.page(), 1, 0, 0xFFFFFF), 0);
  std::vector<QMPOINT> zigzag;
  for (int i = 0; i < 2200; ++i) zigzag.push_back(QMPOINT{static_cast<SHORT>(i % 20), static_cast<SHORT>(i % 2 * 7)});
  EXPECT_EQ(RBFillPolygons(1, static_cast<WORD>(zigzag.size()), zigzag.data(), nullptr, 2, QMRECT{0, 0, 20, 8}, true,
                           0xCC, 0, 8, p.page(), 1, 0, 0xFFFFFF),
            0);
  EXPECT_EQ(RBCountChains(zigzag.data(), 2184), 2183u);
  // A band device that cannot be had (the page failed in band 0) fails the
  // call instead of dropping band 1's rows.
  RecordedPage q(20, 16, 8);
  q.host.failAllocationsAfter(0);
  const QMPOINT square[] = {{0, 0}, {5, 0}, {5, 12}, {0, 12}, {0, 0}};
  EXPECT_EQ(RBFillPolygons(1, 5, square, nullptr, 2, QMRECT{0, 0, 20, 16}, true, 0xCC, 0, 8, q.page(), 1, 0, 0xFFFFFF), 0);
  EXPECT_LT(q.handle.status, 0);
}

TEST(PolygonFill, ChainsStartAtTheirOwnTop) {
  // A single point or a flat polygon above the others makes no chain: the
  // scan starts at the first chain's top. A square whose first segment is
  // horizontal (it used to be stepped from the point's row, forever).
  {
    const Fill f{{{0, 0}, {0, 10}, {20, 10}, {20, 20}, {0, 20}, {0, 10}}, {1, 5}};
    for (Rule rule : {Rule::Alternate, Rule::Winding}) {
      Expected e(24, 24);
      for (int y = 10; y < 20; ++y) e.span(y, 0, 20);
      EXPECT_EQ(fillAndPlay(f, rule, 24, 24), e.rows);
    }
  }
  {
    // A triangle under a flat polygon and a point: no row above its top.
    const Fill f{{{0, 0}, {10, 0}, {0, 0}, {3, 1}, {5, 4}, {10, 10}, {0, 10}, {5, 4}}, {3, 1, 4}};
    const Fill alone{{{5, 4}, {10, 10}, {0, 10}, {5, 4}}, {}};
    EXPECT_EQ(fillAndPlay(f, Rule::Alternate, 12, 12), fillAndPlay(alone, Rule::Alternate, 12, 12));
  }
}
