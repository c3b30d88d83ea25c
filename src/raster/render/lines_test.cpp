// Tests of the run-slice line set-up, the line slot and the dash walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "render/lines.h"
#include "testing/context_fixture.h"

using rastertest::ContextFixture;
using Points = std::vector<std::pair<int, int>>;

namespace {

Points pixelsOf(const LineDDARecord& r) {
  Points p;
  RLWalkLine(r, [&](int x, int y) { p.emplace_back(x, y); });
  return p;
}

// The set pixels of a planar-8 band (plane 0), as (x, page line) pairs.
Points inkOf(ContextFixture& f, int top = 0) {
  Points p;
  for (int y = 0; y < f.band.header.bmHeight; ++y) {
    for (int x = 0; x < f.band.header.bmWidth; ++x) {
      if (f.band.row(y)[x] != 0) p.emplace_back(x, y + top);
    }
  }
  return p;
}

}  // namespace

TEST(LineSetup, Vectors) {
  struct Case {
    const char* name;
    SHORT x0, y0, x1, y1;
    bool keep;
    SHORT runX, runY, sliceX, sliceY, error, up, down, first, last, middle, base;
    Points pixels;
  } cases[] = {
      // Half runs at both ends, the middle runs chosen by the error term:
      // every pixel is the one nearest the line (y = 0.3 x gives (8, 2)).
      {"shallow", 0, 0, 10, 3, false, 1, 0, 0, 1, -1, -4, 2, 2, 1, 2, 3,
       {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 3}}},
      // Solid, drawn towards growing x from the caller's end: its start is
      // drawn, its end left out.
      {"reversed", 10, 3, 0, 0, false, 1, 0, 0, 1, -1, -4, 2, 1, 2, 2, 3,
       {{1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {9, 3}, {10, 3}}},
      {"reversed kept", 10, 3, 0, 0, true, -1, 0, 0, -1, -1, -4, 2, 2, 1, 2, 3,
       {{10, 3}, {9, 3}, {8, 2}, {7, 2}, {6, 2}, {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 0}}},
      {"near diagonal", 0, 0, 10, 7, false, 1, 1, 0, -1, -1, -4, 2, 2, 1, 2, 3,
       {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 6}}},
      {"half slope", 0, 0, 6, 3, false, 1, 0, 0, 1, -7, -6, 0, 1, 1, 2, 2,
       {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}}},
      {"half slope up", 0, 0, 6, -3, false, 1, -1, 0, 1, -7, -6, 0, 1, 1, 2, 2,
       {{0, 0}, {1, 0}, {2, -1}, {3, -1}, {4, -2}, {5, -2}}},
      {"steep", 0, 0, 3, 10, false, 0, 1, 1, 0, -1, -4, 2, 2, 1, 2, 3, {}},
      {"horizontal", 0, 0, 5, 0, false, 1, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"diagonal", 0, 0, 10, 10, false, 1, 1, 0, -1, 0, 0, 0, 10, 0, 0, 0, {}},
      {"point", 2, 2, 2, 2, false, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineDDARecord r{};
    RLLineSetup(c.x0, c.y0, c.x1, c.y1, c.keep, &r);
    EXPECT_EQ(r.runStepX, c.runX);
    EXPECT_EQ(r.runStepY, c.runY);
    EXPECT_EQ(r.firstRun, c.first);
    EXPECT_EQ(r.lastRun, c.last);
    EXPECT_EQ(r.middleRuns, c.middle);
    if (c.middle != 0) {
      EXPECT_EQ(r.sliceStepX, c.sliceX);
      EXPECT_EQ(r.sliceStepY, c.sliceY);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.adjustUp, c.up);
      EXPECT_EQ(r.adjustDown, c.down);
      EXPECT_EQ(r.baseRun, c.base);
    }
    if (!c.pixels.empty()) {
      EXPECT_EQ(pixelsOf(r), c.pixels);
    }
    if (c.keep) {
      EXPECT_EQ(r.x0, c.x0);
      EXPECT_EQ(r.y1, c.y1);
    }
  }
}

TEST(LineSetup, PixelCountIsTheMajorAxis) {
  // Every whole line draws exactly max(|dx|, |dy|) pixels, steps by one pixel
  // at a time and starts at the caller's start when the direction is kept.
  for (int dx = -9; dx <= 9; ++dx) {
    for (int dy = -9; dy <= 9; ++dy) {
      for (bool keep : {false, true}) {
        LineDDARecord r{};
        RLLineSetup(3, 4, static_cast<SHORT>(3 + dx), static_cast<SHORT>(4 + dy), keep, &r);
        const Points p = pixelsOf(r);
        SCOPED_TRACE(testing::Message() << dx << ", " << dy << (keep ? " kept" : ""));
        ASSERT_EQ(static_cast<int>(p.size()), std::max(std::abs(dx), std::abs(dy)));
        for (size_t i = 1; i < p.size(); ++i) {
          EXPECT_LE(std::abs(p[i].first - p[i - 1].first), 1);
          EXPECT_LE(std::abs(p[i].second - p[i - 1].second), 1);
        }
        // The record's end point is never drawn (a solid line running
        // backwards is drawn from its other end).
        for (const auto& q : p) EXPECT_NE(q, std::make_pair(int{r.x1}, int{r.y1}));
        if (keep && !p.empty()) {
          EXPECT_EQ(p.front(), std::make_pair(3, 4));
        }
      }
    }
  }
}

TEST(LineSetup, PixelsNearestTheLineFromItsStart) {
  // Every line, solid or styled, in every direction: its start is drawn and
  // its end is not, and each pixel lies at most half a pixel off the ideal
  // line along the minor axis. (Solid lines running towards smaller x left
  // out their start and drew their end; the half runs at both ends put
  // pixels up to 0.87 px off.)
  for (int dx = -12; dx <= 12; ++dx) {
    for (int dy = -12; dy <= 12; ++dy) {
      if (dx == 0 && dy == 0) continue;
      for (bool keep : {false, true}) {
        SCOPED_TRACE(testing::Message() << dx << ", " << dy << (keep ? " kept" : ""));
        LineDDARecord r{};
        RLLineSetup(5, 7, static_cast<SHORT>(5 + dx), static_cast<SHORT>(7 + dy), keep, &r);
        const Points p = pixelsOf(r);
        ASSERT_EQ(static_cast<int>(p.size()), std::max(std::abs(dx), std::abs(dy)));
        EXPECT_NE(std::find(p.begin(), p.end(), std::make_pair(5, 7)), p.end());
        EXPECT_EQ(std::find(p.begin(), p.end(), std::make_pair(5 + dx, 7 + dy)), p.end());
        if (keep) {
          EXPECT_EQ(p.front(), std::make_pair(5, 7));
        }
        for (const auto& [x, y] : p) {
          // Off by |(y - 7) dx - (x - 5) dy| / major along the minor axis.
          const int off = std::abs((y - 7) * dx - (x - 5) * dy);
          EXPECT_LE(2 * off, std::max(std::abs(dx), std::abs(dy))) << x << "," << y;
        }
      }
    }
  }
}

TEST(LineDraw, DottedLineWithScale) {
  // Pen style 2 (4 on, 4 off) with scale 2: 8 pixels drawn, 8 left, 8 drawn.
  ContextFixture f(kRenderPlanar8, 40, 1);
  f.context->lineStyleScaleX = 2;
  f.context->penStyle = 2;
  f.context->rop3 = 0xF0;
  f.colours(0x0000FF, 0xFFFFFF);
  f.line(0, 0, 24, 0);
  for (int x = 0; x < 24; ++x) EXPECT_EQ(f.band.row(0)[x] != 0, (x / 8) % 2 == 0) << x;
  EXPECT_EQ(f.context->stylePosition, 24 % 16);
  // Starting at position 12, the first 4 pixels lie in the gap.
  ContextFixture g(kRenderPlanar8, 40, 1);
  g.context->lineStyleScaleX = 2;
  g.context->penStyle = 2;
  g.context->rop3 = 0xF0;
  g.colours(0x0000FF, 0xFFFFFF);
  g.context->stylePosition = 12;
  g.line(0, 0, 12, 0);
  for (int x = 0; x < 12; ++x) EXPECT_EQ(g.band.row(0)[x] != 0, x >= 4) << x;
}

TEST(LineDraw, DashesKeepTheirPhaseAcrossBands) {
  // A dashed line drawn into two bands with the clip flag set gives the same
  // pixels as the line drawn into one band holding both.
  auto draw = [](ContextFixture& f) {
    f.context->penStyle = 1;
    f.context->rop3 = 0xF0;
    f.context->bandClip = 1;
    f.colours(0x0000FF, 0xFFFFFF);
    f.context->stylePosition = 5;
    f.line(1, 2, 37, 58);
  };
  ContextFixture whole(kRenderPlanar8, 40, 60);
  draw(whole);
  ContextFixture upper(kRenderPlanar8, 40, 30, 0);
  ContextFixture lower(kRenderPlanar8, 40, 30, 30);
  draw(upper);
  draw(lower);
  Points bands = inkOf(upper);
  const Points tail = inkOf(lower, 30);
  bands.insert(bands.end(), tail.begin(), tail.end());
  EXPECT_EQ(bands, inkOf(whole));
  EXPECT_FALSE(bands.empty());
  EXPECT_EQ(upper.context->stylePosition, whole.context->stylePosition);
}

TEST(LineDraw, UserDashStartingWithAGap) {
  ContextFixture f(kRenderPlanar8, 40, 1);
  f.context->rop3 = 0xF0;
  f.colours(0x0000FF, 0xFFFFFF);
  // Dash record: period 6, entries 0, 3, 3 (gap 3, dash 3 after the empty
  // dash), then the next non-zero entry after each: 1, 2, 1.
  std::vector<BYTE> dash = {6, 0, 3, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 1, 0};
  f.context->dash = dash.data();
  f.context->dashPeriod = 6;
  f.line(0, 0, 18, 0);
  f.context->dash = nullptr;
  for (int x = 0; x < 18; ++x) EXPECT_EQ(f.band.row(0)[x] != 0, x % 6 >= 3) << x;
}

TEST(LineDraw, DegenerateDashesEndAndDrawNoDash) {
  // All-zero entries (period 0) and a pen style above 6: no division by zero,
  // no endless walk.
  ContextFixture f(kRenderPlanar8, 16, 1);
  f.context->rop3 = 0xF0;
  f.colours(0x0000FF, 0xFFFFFF);
  std::vector<BYTE> dash = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  f.context->dash = dash.data();
  f.context->dashPeriod = 0;
  f.line(0, 0, 10, 0);
  f.context->dash = nullptr;
  EXPECT_TRUE(inkOf(f).empty());
  f.context->penStyle = 9;
  f.line(0, 0, 10, 0);
  EXPECT_EQ(inkOf(f).size(), 10u);
}

TEST(LineDraw, MonoGrayDithersThroughTheThreshold) {
  // Gray 128 with code 0xF0 sets the pixels whose threshold is at most 128.
  ContextFixture f(kRenderMono, 16, 8, 0, nullptr, 0xFF);
  f.context->rop3 = 0xF0;
  f.colours(0x808080, 0xFFFFFF);
  ASSERT_EQ(f.context->foregroundValue, 128);
  for (SHORT y = 0; y < 8; ++y) f.line(0, y, 16, y);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) EXPECT_EQ(f.band.bit(x, y), kRLBuiltinThreshold[y][x % 8] <= 128 ? 1 : 0);
  }
}

TEST(LineDraw, EveryOutputTypeDrawsTheSamePixels) {
  const RenderType types[] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  for (RenderType type : types) {
    SCOPED_TRACE(type);
    ContextFixture f(type, 24, 12, 0, nullptr, 0);
    f.context->rop3 = 0xFF;  // every drawn pixel becomes all ones
    f.line(2, 1, 21, 9);
    LineDDARecord r{};
    RLLineSetup(2, 1, 21, 9, false, &r);
    const Points expected = pixelsOf(r);
    Points drawn;
    for (int y = 0; y < 12; ++y) {
      for (int x = 0; x < 24; ++x) {
        const int v = f.band.header.bmBitsPixel == 1 ? f.band.bit(x, y, f.band.header.bmPlanes - 1)
                                                     : f.band.row(y, f.band.header.bmPlanes - 1)[x];
        if (v != 0) drawn.emplace_back(x, y);
      }
    }
    Points sorted = expected;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second != b.second ? a.second < b.second : a.first < b.first; });
    EXPECT_EQ(drawn, sorted);
  }
}

TEST(LineDraw, PixelsOutsideTheBandAreNotWritten) {
  ContextFixture f(kRenderIndexed8, 10, 4, 20);
  f.context->rop3 = 0xFF;
  f.line(-30, 0, 40, 50);  // crosses the band from far outside
  f.line(-5, 21, 30, 21);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(f.band.row(1)[x], 0xFF);
  f.line(0, -100, 5, -90);  // wholly outside: nothing, the style position still moves
  EXPECT_EQ(f.context->stylePosition, static_cast<WORD>((70 + 35 + 10) % 65535));
}
