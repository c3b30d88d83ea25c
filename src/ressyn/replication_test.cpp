// Pixel-replication analysis: replication factors found, run arrays,
// down-sampling back to the real pixels, bands, borders and strides.
#include "ressyn/replication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Pixel = std::array<BYTE, 3>;

// A bottom-up 24-bit image with its row stride; pixel (x, y) counts y from the
// top. Padding bytes hold 0xEE so that reading them would change a result.
struct Dib {
  int width = 0, height = 0, stride = 0;
  std::vector<BYTE> bits;
  Dib(int w, int h, int extraStride = 0) : width(w), height(h) {
    stride = ((3 * w + 3) / 4) * 4 + extraStride;
    bits.assign(static_cast<size_t>(stride) * h, 0xEE);
  }
  BYTE* top() { return bits.data() + static_cast<size_t>(height - 1) * stride; }
  BYTE* at(int x, int y) { return top() - static_cast<ptrdiff_t>(y) * stride + 3 * x; }
  void set(int x, int y, Pixel p) { std::memcpy(at(x, y), p.data(), 3); }
  Pixel get(int x, int y) { return {at(x, y)[0], at(x, y)[1], at(x, y)[2]}; }
};

// A "real" pixel that differs from all its neighbours.
Pixel realPixel(int x, int y) {
  return {static_cast<BYTE>(17 * x + 3 * y + 1), static_cast<BYTE>(29 * y + 5 * x + 2),
          static_cast<BYTE>((x * 7) ^ (y * 11))};
}

// Runs from a pattern repeated to cover `real` pixels.
std::vector<int> runsFrom(const std::vector<int>& pattern, int real) {
  std::vector<int> runs;
  for (int i = 0; i < real; ++i) runs.push_back(pattern[i % pattern.size()]);
  return runs;
}

int total(const std::vector<int>& runs) {
  int t = 0;
  for (int r : runs) t += r;
  return t;
}

// The image of realPixel enlarged by the given column and row runs.
Dib enlarge(const std::vector<int>& columnRuns, const std::vector<int>& rowRuns, int extraStride = 0) {
  Dib dib(total(columnRuns), total(rowRuns), extraStride);
  int y = 0;
  for (size_t ry = 0; ry < rowRuns.size(); ++ry) {
    for (int k = 0; k < rowRuns[ry]; ++k, ++y) {
      int x = 0;
      for (size_t rx = 0; rx < columnRuns.size(); ++rx) {
        for (int c = 0; c < columnRuns[rx]; ++c, ++x) dib.set(x, y, realPixel(static_cast<int>(rx), static_cast<int>(ry)));
      }
    }
  }
  return dib;
}

ReplicationInfo freshInfo() {
  ReplicationInfo info{};
  info.columnRun = 1;
  return info;
}

struct Analysis {
  int16_t columnRun = 0, period = 0;
  int16_t columns = 0, rows = 0, rowRun = 0;
  std::vector<WORD> columnMap, rowMap;
};

Analysis analyse(ReplicationInfo& info, Dib& dib, WORD bandTop = 0) {
  Analysis a;
  EXPECT_EQ(CheckPixelCounts(&info, &a.columnRun, &a.period, dib.top(), dib.stride, static_cast<WORD>(dib.width),
                             static_cast<WORD>(dib.height)),
            0);
  if (a.columnRun < 3 || a.columnRun > 8) return a;
  a.columnMap.assign(dib.width, 0xFFFF);
  a.rowMap.assign(dib.height, 0xFFFF);
  const uint64_t both = SetReplicationArrays(&info, &a.columns, &a.rows, &a.rowRun, a.columnMap.data(), a.rowMap.data(),
                                             dib.top(), dib.stride, bandTop, static_cast<WORD>(dib.height),
                                             static_cast<WORD>(dib.width), static_cast<WORD>(dib.height));
  EXPECT_EQ(both >> 32, static_cast<uint64_t>(a.rows));
  EXPECT_EQ(both & 0xFFFF, static_cast<uint64_t>(a.columns));
  return a;
}

// Down-samples with the analysis and compares with the real pixels
// (columns 0.., rows firstRealRow..).
void expectRealPixels(ReplicationInfo& info, Dib& dib, Analysis& a, int realColumns, int realRows, int firstRealRow = 0) {
  ASSERT_EQ(a.columns, realColumns);
  ASSERT_EQ(a.rows, realRows);
  Dib small(a.columns, a.rows);
  ASSERT_EQ(DownSampleDIB(&info, a.columnMap.data(), a.rowMap.data(), dib.top(), small.bits.data(), dib.stride,
                          small.stride),
            0);
  for (int y = 0; y < realRows; ++y) {
    for (int x = 0; x < realColumns; ++x) {
      ASSERT_EQ(small.get(x, y), realPixel(x, y + firstRealRow)) << "pixel " << x << "," << y;
    }
  }
}

} // namespace

TEST(ReplicationAnalysis, FactorsAndTheirRunArrays) {
  struct Case {
    const char* name;
    std::vector<int> columnPattern, rowPattern;
    int realColumns, realRows;
    int columnRun; // expected stored run
    int period;    // expected period (-1: not checked)
    int irregular;
    int rowRun;    // expected row factor (0: arrays not made)
  };
  const Case cases[] = {
      {"2x2: outside 3..8, no arrays", {2}, {2}, 16, 12, 2, 0, 0, 0},
      {"3x3", {3}, {3}, 16, 12, 3, 16, 0, 3},
      {"4x4: a period of width / 4 on the first analysis", {4}, {4}, 16, 12, 4, 16, 0, 4},
      {"5x5", {5}, {5}, 12, 9, 5, 12, 0, 5},
      {"6x6", {6}, {6}, 12, 9, 6, 12, 0, 6},
      {"7x7", {7}, {7}, 10, 9, 7, 10, 0, 7},
      {"8x8", {8}, {8}, 10, 9, 8, 10, 0, 8},
      {"8x4: the row factor is the smaller", {8}, {4}, 10, 9, 8, 10, 0, 4},
      {"3.5: runs 3 and 4 in turn, period 1", {3, 4}, {3, 4}, 16, 12, 3, 1, 0, 3},
      {"3.33: two runs of 3 then one of 4", {3, 3, 4}, {3, 3, 4}, 18, 12, 3, 2, 0, 3},
      {"3.67: base 4, alternative 3 (irregular)", {4, 4, 3}, {4, 4, 3}, 18, 12, 3, 2, 1, 3},
      {"4.5: runs 5 and 4", {5, 4}, {5, 4}, 16, 12, 4, 1, 0, 4},
      {"runs 2, 3, 2, 3 across", {2, 3}, {3}, 16, 12, 2, 0, 0, 0},
      {"no two equal neighbours: 1 + 200", {1}, {1}, 40, 20, 201, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicationInfo info = freshInfo();
    Dib dib = enlarge(runsFrom(c.columnPattern, c.realColumns), runsFrom(c.rowPattern, c.realRows));
    Analysis a = analyse(info, dib);
    EXPECT_EQ(a.columnRun, c.columnRun);
    if (c.period >= 0) {
      EXPECT_EQ(a.period, c.period);
    }
    EXPECT_EQ(info.irregular, c.irregular);
    if (c.rowRun == 0) continue;
    EXPECT_EQ(a.rowRun, c.rowRun);
    expectRealPixels(info, dib, a, c.realColumns, c.realRows);
  }
}

TEST(ReplicationAnalysis, ImagesThatOnlyLookReplicated) {
  // One differing pixel on a sampled row: runs of 1 appear, the image counts
  // as not replicated.
  {
    ReplicationInfo info = freshInfo();
    Dib dib = enlarge(runsFrom({4}, 16), runsFrom({4}, 12));
    dib.set(9, dib.height / 2, {1, 2, 3});
    Analysis a = analyse(info, dib);
    EXPECT_EQ(a.columnRun, 201);
  }
  // Off the sampled rows only the row pass sees it: a run of 1 row ends the
  // row factor below 3, which callers refuse.
  {
    ReplicationInfo info = freshInfo();
    Dib dib = enlarge(runsFrom({4}, 16), runsFrom({4}, 12));
    dib.set(9, 5, {1, 2, 3});
    Analysis a = analyse(info, dib);
    ASSERT_EQ(a.columnRun, 4);
    EXPECT_LT(a.rowRun, 3);
  }
}

TEST(ReplicationAnalysis, CutBlocksAtTheImageEdges) {
  // The last column and row runs are cut short (an image clipped on the
  // right and at the bottom): the short last runs are real pixels too.
  ReplicationInfo info = freshInfo();
  std::vector<int> columns = runsFrom({4}, 12), rows = runsFrom({4}, 9);
  columns.back() = 1;
  rows.back() = 2;
  Dib dib = enlarge(columns, rows);
  Analysis a = analyse(info, dib);
  ASSERT_EQ(a.columnRun, 4);
  EXPECT_EQ(a.columnMap[11], 1);
  expectRealPixels(info, dib, a, 12, 9);
}

TEST(ReplicationAnalysis, PaddedAndWideStridesAreBottomUp) {
  for (int extra : {0, 4, 64}) {
    SCOPED_TRACE(extra);
    ReplicationInfo info = freshInfo();
    Dib dib = enlarge(runsFrom({5}, 7), runsFrom({5}, 6), extra); // width 35: rows padded to 108 bytes
    Analysis a = analyse(info, dib);
    ASSERT_EQ(a.columnRun, 5);
    expectRealPixels(info, dib, a, 7, 6);
  }
}

TEST(ReplicationAnalysis, ARowRunAcrossTwoBandsIsSampledOnce) {
  // One image sent in two calls: rows 0..37 and 38..79 of a 4x enlargement
  // (20 real rows); the run that crosses the cut is completed in the second
  // band, so the two down-samplings together give every real row once.
  const std::vector<int> columns = runsFrom({4}, 10);
  Dib whole = enlarge(columns, runsFrom({4}, 20));
  const int cut = 38;
  Dib first(whole.width, cut), second(whole.width, whole.height - cut);
  for (int y = 0; y < whole.height; ++y) {
    Dib& part = y < cut ? first : second;
    std::memcpy(part.at(0, y < cut ? y : y - cut), whole.at(0, y), 3 * whole.width);
  }
  ReplicationInfo info = freshInfo();
  Analysis a = analyse(info, first, 0);
  EXPECT_EQ(info.carriedRows, 2);
  expectRealPixels(info, first, a, 10, 10); // rows 0..9 (row 9 is cut short)
  Analysis b = analyse(info, second, cut);
  EXPECT_EQ(b.rowMap[0], 2) << "the first two rows complete the carried run";
  expectRealPixels(info, second, b, 10, 10, 10);
}

TEST(ReplicationAnalysis, OneRunBandStartsAtItsFirstRow) {
  // A band of twelve equal rows (factor 4): its pieces are sampled from the
  // band's first row on, never from a later piece.
  ReplicationInfo info = freshInfo();
  Dib dib = enlarge(runsFrom({4}, 8), {12});
  // CheckPixelCounts would see no row change; give the analysis the columns.
  int16_t run = 0, period = 0;
  ASSERT_EQ(CheckPixelCounts(&info, &run, &period, dib.top(), dib.stride, 32, 12), 0);
  ASSERT_EQ(run, 4);
  std::vector<WORD> columnMap(32), rowMap(12);
  int16_t columns = 0, rows = 0, rowRun = 0;
  SetReplicationArrays(&info, &columns, &rows, &rowRun, columnMap.data(), rowMap.data(), dib.top(), dib.stride, 0, 12,
                       32, 12);
  EXPECT_EQ(rowRun, 4);
  ASSERT_EQ(rows, 3);
  EXPECT_EQ(rowMap[0], 0);
  EXPECT_EQ(info.carriedRows, 4);
}

TEST(ReplicationAnalysis, SizesThatOverflowOrDivideByZero) {
  int16_t run = 0, period = 0;
  BYTE pixel[3] = {};
  // Width 0 never divides: the image is simply not replicated.
  ReplicationInfo info = freshInfo();
  EXPECT_EQ(CheckPixelCounts(&info, &run, &period, pixel, 3, 0, 1), kReplicationErrArgument);
  EXPECT_EQ(run, 201);
  EXPECT_EQ(CheckPixelCounts(nullptr, &run, &period, pixel, 3, 1, 1), kReplicationErrArgument);
  // A single-colour row of 65340 pixels: its run + 200 would wrap to 4 in 16
  // bits and pass as a replication factor (guards the saturated marker).
  std::vector<BYTE> row(3 * 65340, 0x40);
  info = freshInfo();
  EXPECT_EQ(CheckPixelCounts(&info, &run, &period, row.data(), static_cast<int32_t>(row.size()), 65340, 1), 0);
  EXPECT_EQ(run, 0x7FFF);
  // Arrays made for one image are not applied to more rows than it had.
  Dib dib = enlarge(runsFrom({4}, 4), runsFrom({4}, 4));
  info = freshInfo();
  Analysis a = analyse(info, dib);
  ASSERT_EQ(a.rows, 4);
  a.rowMap[1] = 60;
  Dib small(4, 4);
  EXPECT_EQ(DownSampleDIB(&info, a.columnMap.data(), a.rowMap.data(), dib.top(), small.bits.data(), dib.stride,
                          small.stride),
            kReplicationErrArgument);
}

TEST(AddPixelBorder, RepeatsTheEdgesTwice) {
  for (int extra : {0, 8}) {
    SCOPED_TRACE(extra);
    Dib source(10, 10, extra), bordered(14, 14, extra);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) source.set(x, y, realPixel(x, y));
    AddPixelBorder(nullptr, 10, 10, source.bits.data(), bordered.bits.data(), source.stride, bordered.stride);
    for (int y = 0; y < 14; ++y) {
      for (int x = 0; x < 14; ++x) {
        const int sx = std::clamp(x - 2, 0, 9), sy = std::clamp(y - 2, 0, 9);
        ASSERT_EQ(bordered.get(x, y), realPixel(sx, sy)) << x << "," << y;
      }
    }
    // The corner pixel fills a 3 x 3 block at each corner.
    EXPECT_EQ(bordered.get(0, 0), bordered.get(2, 2));
    EXPECT_EQ(bordered.get(13, 13), bordered.get(11, 11));
    EXPECT_NE(bordered.get(3, 3), bordered.get(2, 2));
    // Padding of the destination rows is left alone.
    if (extra != 0) {
      EXPECT_EQ(bordered.bits[3 * 14], 0xEE);
    }
  }
}
