// Round trips: pages recorded through the encoder, closed into the spool file
// and played back through the renderer, compared with bitmaps computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "record/polygon_fill.h"
#include "record/record_fixture.h"

using recordtest::Expected;
using recordtest::RecordedPage;

namespace {

constexpr WORD kWidth = 64;
constexpr WORD kHeight = 50;  // bands of 16, the last of 2
constexpr WORD kBandHeight = 16;

using rastertest::Lcg;

// Splits a rectangle into the bands it covers, as the drawing calls do.
template <typename Draw>
void perBand(int top, int bottom, Draw draw) {
  for (int b = top / kBandHeight; b * kBandHeight < bottom; ++b) {
    const int t = std::max(top, b * kBandHeight), u = std::min(bottom, (b + 1) * kBandHeight);
    draw(static_cast<WORD>(b), t, u);
  }
}

// Copy-black (0xCC on a fill) and invert (0x55) rectangles, in order.
void rectangles(RecordedPage& p, Expected& e, uint32_t seed, int count) {
  Lcg rng{seed};
  for (int i = 0; i < count; ++i) {
    const int left = rng.next(kWidth), top = rng.next(kHeight);
    const int right = std::min<int>(kWidth, left + 1 + rng.next(40));
    const int bottom = std::min<int>(kHeight, top + 1 + rng.next(30));
    const BYTE rop = rng.next(3) == 0 ? 0xCC : 0x55;
    perBand(top, bottom, [&](WORD band, int t, int u) {
      BandDevice* d = p.band(band);
      d->SetRopBrush(rop, 0);
      d->FillRect(static_cast<WORD>(t), static_cast<WORD>(left), static_cast<WORD>(u), static_cast<WORD>(right));
    });
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) {
        char& c = e.rows[y][x];
        c = rop == 0xCC ? '#' : (c == '#' ? '.' : '#');
      }
    p.page()->NextSpanBatch();
  }
}

}  // namespace

TEST(RoundTrip, RectanglesAcrossBandsAndChunks) {
  for (DWORD budget : {DWORD{500000}, recordtest::smallChunkBudget(4)}) {
    SCOPED_TRACE(budget);
    RecordedPage p(kWidth, kHeight, kBandHeight, budget);
    ASSERT_EQ(p.openResult, 0);
    Expected e(kWidth, kHeight);
    rectangles(p, e, 7, 120);
    ASSERT_EQ(p.close(), 0);
    const auto chunks = recordtest::chunks(p.host.spool());
    const auto continuations = std::count_if(chunks.begin(), chunks.end(),
                                             [](const recordtest::ChunkView& c) { return c.type == kRplContinuation; });
    if (budget == 500000) EXPECT_EQ(continuations, 0);
    else EXPECT_GT(continuations, 20);
    EXPECT_EQ(p.play(), e.rows);
  }
}

TEST(RoundTrip, SpanListsAndLinesAcrossChunks) {
  // One drawing call of 60 spans per band: the list is continued across chunk
  // boundaries in new lists. Then horizontal and vertical lines, inverted.
  RecordedPage p(kWidth, kHeight, kBandHeight, recordtest::smallChunkBudget(4));
  Expected e(kWidth, kHeight);
  Lcg rng{3};
  for (int y = 0; y < kHeight; ++y) {
    const int x1 = rng.next(kWidth - 1), x2 = x1 + 1 + rng.next(kWidth - x1 - 1);
    p.band(static_cast<WORD>(y / kBandHeight))->Span(static_cast<WORD>(y), static_cast<WORD>(x1), static_cast<WORD>(x2));
    e.span(y, x1, x2);
  }
  p.page()->NextSpanBatch();
  for (int i = 0; i < 30; ++i) {
    const bool vertical = rng.next(2) == 0;
    const int a = rng.next(kWidth), b = rng.next(kHeight);
    const int length = 1 + rng.next(vertical ? kHeight - b : kWidth - a);
    if (vertical) {
      perBand(b, b + length, [&](WORD band, int, int) {
        BandDevice* d = p.band(band);
        d->SetRopBrush(0x55, 0);
        d->Line(static_cast<WORD>(a), static_cast<WORD>(b), static_cast<WORD>(a), static_cast<WORD>(b + length));
      });
      for (int y = b; y < b + length; ++y) e.rows[y][a] = e.rows[y][a] == '#' ? '.' : '#';
    } else {
      BandDevice* d = p.band(static_cast<WORD>(b / kBandHeight));
      d->SetRopBrush(0x55, 0);
      d->Line(static_cast<WORD>(a), static_cast<WORD>(b), static_cast<WORD>(a + length), static_cast<WORD>(b));
      for (int x = a; x < a + length; ++x) e.rows[b][x] = e.rows[b][x] == '#' ? '.' : '#';
    }
    p.page()->NextSpanBatch();
  }
  ASSERT_EQ(p.close(), 0);
  const auto chunks = recordtest::chunks(p.host.spool());
  EXPECT_GT(chunks.size(), 8u);
  EXPECT_EQ(p.play(), e.rows);
}

TEST(RoundTrip, PolygonsOverBandsAndChunks) {
  // A many-pointed polygon under both rules, with a small chunk limit, against
  // a winding-number count at the pixel centres of each row computed here
  // (exact for these axis-aligned edges).
  std::vector<QMPOINT> pts;
  const SHORT xs[] = {2, 60, 60, 10, 10, 50, 50, 20, 20, 40, 40, 30, 30, 2, 2};
  const SHORT ys[] = {1, 1, 48, 48, 8, 8, 40, 40, 16, 16, 32, 32, 24, 24, 1};
  for (size_t i = 0; i < std::size(xs); ++i) pts.push_back(QMPOINT{xs[i], ys[i]});
  for (bool alternate : {true, false}) {
    SCOPED_TRACE(alternate ? "alternate" : "winding");
    RecordedPage p(kWidth, kHeight, kBandHeight, recordtest::smallChunkBudget(4));
    p.page()->NextSpanBatch();
    ASSERT_EQ(RBFillPolygons(1, static_cast<WORD>(pts.size()), pts.data(), nullptr, 2, QMRECT{0, 0, kWidth, kHeight},
                             alternate, 0xCC, 0, kBandHeight, p.page(), 1, 0, 0xFFFFFF),
              1);
    ASSERT_EQ(p.close(), 0);
    Expected e(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // Crossings of vertical edges left of the pixel's left side, on rows
        // from the edge's top (included) to its bottom (excluded).
        int winding = 0, crossings = 0;
        for (size_t i = 0; i + 1 < pts.size(); ++i) {
          const QMPOINT a = pts[i], b = pts[i + 1];
          if (a.x != b.x || a.x > x) continue;
          const int top = std::min(a.y, b.y), bottom = std::max(a.y, b.y);
          if (y < top || y >= bottom) continue;
          ++crossings;
          winding += b.y > a.y ? 1 : -1;
        }
        if (alternate ? crossings % 2 == 1 : winding != 0) e.rows[y][x] = '#';
      }
    }
    EXPECT_EQ(p.play(), e.rows);
  }
}

TEST(RoundTrip, EveryPlaneIsCompared) {
  // Red keeps plane 0 (red) white: a red fill must still count as drawn, and
  // its colour must come back.
  RecordedPage p(kWidth, kHeight, kBandHeight);
  BandDevice* d = p.band(1);
  d->SetRopBrush(0xF0, 0xFF0000FF);
  d->FillRect(20, 5, 30, 25);
  ASSERT_EQ(p.close(), 0);
  Expected e(kWidth, kHeight);
  for (int y = 20; y < 30; ++y) e.span(y, 5, 25);
  EXPECT_EQ(p.play(), e.rows);
  const auto pixels = p.playPixels();
  EXPECT_EQ(pixels[25 * kWidth + 10], 0x0000FFu);
}

TEST(RoundTrip, LineRecordsCarryTheirSteps) {
  // Line records as RLLineSetup leaves them (no step byte): the device derives
  // it. x-major and y-major lines in four directions, odd major extents so the
  // reference rounding has no ties.
  struct Case {
    SHORT x0, y0, x1, y1;
  } cases[] = {{2, 3, 41, 17}, {41, 17, 2, 3}, {5, 40, 18, 1}, {30, 2, 20, 47}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1);
    RecordedPage p(kWidth, kHeight, kHeight);
    LineDDARecord r{};
    RLLineSetup(c.x0, c.y0, c.x1, c.y1, true, &r);
    BandDevice* d = p.band(0);
    d->SetRopBrush(0x00, 0);
    d->LineDDA(&r);
    ASSERT_EQ(p.close(), 0);
    // Reference: one pixel per step along the major axis, from the first
    // point, none at the end point, each less than a pixel off the line (the
    // run lengths are spread as runs, not rounded per pixel).
    const auto rows = p.play();
    const int dx = c.x1 - c.x0, dy = c.y1 - c.y0;
    const bool xMajor = std::abs(dx) > std::abs(dy);
    const int major = std::max(std::abs(dx), std::abs(dy));
    int drawn = 0;
    for (const auto& row : rows) drawn += static_cast<int>(std::count(row.begin(), row.end(), '#'));
    EXPECT_EQ(drawn, major);
    for (int i = 0; i < major; ++i) {
      const int m = (xMajor ? c.x0 : c.y0) + ((xMajor ? dx : dy) > 0 ? i : -i);
      const double ideal = (xMajor ? c.y0 : c.x0) + static_cast<double>(i) * (xMajor ? dy : dx) / major;
      int found = 0;
      for (int k = 0; k < (xMajor ? kHeight : kWidth); ++k) {
        if ((xMajor ? rows[k][m] : rows[m][k]) != '#') continue;
        ++found;
        EXPECT_LT(std::abs(k - ideal), 1.0) << "step " << i;
      }
      EXPECT_EQ(found, 1) << "step " << i;
    }
  }
}
