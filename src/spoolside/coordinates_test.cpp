// Narrowing to the 16-bit square: saturation, rounding, lines cut to the
// square and paths flattened into polylines.
#include "coordinates.h"
#include "kernel/packet_blocks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vel::spool {
namespace {

// Checks the narrowing functions against small tables and hand-built engine objects. The line and
// path tests turn points into integer pairs with pts, so that whole polylines compare and print as
// one value. Path tests get their input from pathOf, which lays out raw records in the byte form
// ProcessPathObj reads; the clip test points its blocks straight at a local array.
std::vector<std::pair<int, int>> pts(const QMPOINT* p, int n) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(p[i].x, p[i].y);
  }
  return out;
}

TEST(Coordinates, SaturationAndRounding) {
  EXPECT_EQ(Safe32to16(40000), 32767);
  EXPECT_EQ(Safe32to16(-40000), -32768);
  EXPECT_EQ(Safe32to16(-5), -5);
  // 28.4 values around the half: 24 is 1.5 and 23 just below it, each with its mirror image, as
  // halves must round away from zero on both sides.
  const std::pair<LONG, LONG> rounding[] = {{24, 2}, {23, 1}, {-24, -2}, {-23, -1}, {8, 1}, {-8, -1}, {7, 0}};
  for (auto [fix, want] : rounding) {
    EXPECT_EQ(Round28_4to32(fix), want) << fix;
  }
}

TEST(Coordinates, LinesAreCutToTheSquare) {
  using P = std::vector<std::pair<int, int>>;
  struct Case {
    LPOINT a, b;
    P want;
  } cases[] = {
      {{0, 0}, {100, 50}, P{{0, 0}, {100, 50}}},
      {{0, 0}, {100000, 0}, P{{0, 0}, {32767, 0}, {32767, 0}}},
      {{100000, 0}, {0, 0}, P{{32767, 0}, {32767, 0}, {0, 0}}},
      {{-40000, 10}, {40000, 10}, P{{-32768, 10}, {-32768, 10}, {32767, 10}, {32767, 10}}},
      // Passes the square entirely: two saturated points.
      {{40000, -40000}, {50000, 40000}, P{{32767, -32768}, {32767, 32767}}},
      // A diagonal through both corners.
      {{0, 0}, {65536, 65536}, P{{0, 0}, {32767, 32767}, {32767, 32767}}},
  };
  for (const Case& c : cases) {
    // Four is the largest result: the start, two crossings and the end.
    QMPOINT out[4];
    int n = 0;
    ClipLineSegment32To16(&c.a, &c.b, out, &n);
    EXPECT_EQ(pts(out, n), c.want) << c.a.x << "," << c.a.y << " - " << c.b.x << "," << c.b.y;
  }
}

TEST(Coordinates, IntersectionTests) {
  // The line named touching shares only the point (10,10) with s, which must count as meeting.
  const LINESEG s{{0, 0}, {10, 10}}, t{{0, 10}, {10, 0}}, far{{20, 20}, {30, 30}}, touching{{10, 10}, {20, 0}};
  EXPECT_TRUE(DoesIntersect(&s, &t));
  EXPECT_FALSE(DoesIntersect(&s, &far));
  EXPECT_TRUE(DoesIntersect(&s, &touching));
  const LPOINT a{0, 0}, b{10, 0}, above{5, 5}, below{5, -5}, on{20, 0};
  EXPECT_EQ(DirectionTo(&a, &b, &above), 1);
  EXPECT_EQ(DirectionTo(&a, &b, &below), -1);
  EXPECT_EQ(DirectionTo(&a, &b, &on), 0);
}

// A path block of clip-line records (28.4 points, no runs) for the tests.
struct PathBytes {
  std::vector<BYTE> bytes;
  OURPATHOBJ obj;
};
PathBytes pathOf(std::vector<std::pair<LPOINT, LPOINT>> segs, DWORD runsOfFirst = 0) {
  PathBytes p;
  for (size_t i = 0; i < segs.size(); ++i) {
    // Whole units are multiplied by 16 to give 28.4 values; the sixth number is the run count.
    const LONG rec[6] = {segs[i].first.x * 16, segs[i].first.y * 16, segs[i].second.x * 16,
                         segs[i].second.y * 16, 0, static_cast<LONG>(i == 0 ? runsOfFirst : 0)};
    const BYTE* r = reinterpret_cast<const BYTE*>(rec);
    p.bytes.insert(p.bytes.end(), r, r + sizeof rec);
    // Zeroed runs of 8 bytes follow the first record, so with two of them the second record starts
    // at byte 24 + 16 = 40.
    if (i == 0) {
      p.bytes.resize(p.bytes.size() + 8 * runsOfFirst, 0);
    }
  }
  p.obj.totalRecords = static_cast<DWORD>(segs.size());
  // The block points into p.bytes, so the bytes must be complete before this line. Returning p by
  // move keeps that buffer, whereas a copied PathBytes would still point at the original's.
  p.obj.blocks.push_back({static_cast<DWORD>(segs.size()), p.bytes.data(), static_cast<DWORD>(p.bytes.size())});
  return p;
}

TEST(Coordinates, PathsBecomePolylines) {
  {
    // The two runs must be stepped over, or the second line would be read from the wrong place.
    PathBytes p = pathOf({{{0, 0}, {10, 0}}, {{10, 0}, {10, 10}}}, 2);
    Polylines l;
    ASSERT_TRUE(ProcessPathObj(&p.obj, &l));
    EXPECT_EQ(l.counts, std::vector<int>{3});
    EXPECT_EQ(pts(l.points.data(), 3), (std::vector<std::pair<int, int>>{{0, 0}, {10, 0}, {10, 10}}));
  }
  {
    // (20,20) does not continue from (10,0), so a second polyline begins.
    PathBytes p = pathOf({{{0, 0}, {10, 0}}, {{20, 20}, {30, 20}}});
    Polylines l;
    ASSERT_TRUE(ProcessPathObj(&p.obj, &l));
    EXPECT_EQ(l.counts, (std::vector<int>{2, 2}));
  }
  {
    // A record whose runs reach past its block.
    PathBytes p = pathOf({{{0, 0}, {10, 0}}});
    p.obj.blocks[0].bytes = 24;
    LONG runs = 3;
    // Byte 20 holds the run count. Three runs are claimed, but a block of 24 bytes has none left
    // after the record.
    std::memcpy(p.bytes.data() + 20, &runs, 4);
    Polylines l;
    EXPECT_FALSE(ProcessPathObj(&p.obj, &l));
  }
}

TEST(Coordinates, ClipRectanglesOneByOne) {
  const LONG rects[3][4] = {{0, 0, 5, 5}, {-40000, 1, 40000, 2}, {7, 7, 8, 8}};
  OURCLIPOBJ clip;
  clip.totalRects = 3;
  clip.blocks.push_back({2, reinterpret_cast<const BYTE*>(rects)});
  // The last rectangle sits in a block of its own, so index 2 has to cross from one block to the
  // next.
  clip.blocks.push_back({1, reinterpret_cast<const BYTE*>(rects[2])});
  QMRECT r;
  ASSERT_TRUE(GetClipRect(&clip, 1, &r));
  EXPECT_EQ(r.left, -32768);
  EXPECT_EQ(r.right, 32767);
  ASSERT_TRUE(GetClipRect(&clip, 2, &r));
  EXPECT_EQ(r.left, 7);
  // Index 3 equals totalRects, the first one past the end.
  EXPECT_EQ(GetClipRect(&clip, 3, &r), nullptr);
  EXPECT_EQ(GetClipRect(nullptr, 0, &r), nullptr);
}

} // namespace
} // namespace vel::spool
