// Dot counts of raster planes: set bits per plane, the bits the two planes of
// a multi-level pair share, and logging that stops when the overlap buffer
// cannot grow.
#include "pcl/dot_count_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::pcl {
namespace {

using Bytes = std::vector<uint8_t>;

struct Plane {
  size_t index;
  Bytes bytes;
};

TEST(DotCounter, CountsBitsAndPairOverlapsByGroup) {
  struct Case {
    const char* name;
    size_t blackPlanes;
    bool blackMultiLevel, colourMultiLevel;
    std::vector<Plane> planes;
    std::vector<int32_t> dots, overlaps;  // planes 0.. (the rest 0)
  } const cases[] = {
      {"one-bit dyes: no overlaps", 1, false, false,
       {{0, {0xFF, 0x01}}, {1, {0x0F}}, {2, {0xF0}}},
       {9, 4, 4}, {0, 0, 0}},
      {"two black planes paired, colour planes not", 2, true, false,
       {{0, {0xFF, 0x0F}}, {1, {0x81, 0xFF}}, {2, {0xFF}}, {3, {0xFF}}},
       {12, 10, 8, 8}, {0, 6, 0, 0}},
      {"colour pairs count from the first colour plane", 1, false, true,
       {{0, {0xFF}}, {1, {0x3C}}, {2, {0x0F}}, {3, {0xAA, 0xAA}}, {4, {0xFF, 0x0F}}},
       {8, 4, 4, 8, 12}, {0, 0, 2, 0, 6}},
      {"a longer odd plane ANDs only the kept bytes", 0, false, true,
       {{0, {0xFF}}, {1, {0xFF, 0xFF}}},
       {8, 16}, {0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSMemCollection pool;
    DotCounter counter(pool);
    counter.startPage(true);
    for (const Plane& p : c.planes)
      counter.countPlane(p.bytes.data(), p.bytes.size(), p.index, c.blackPlanes, c.blackMultiLevel,
                         c.colourMultiLevel);
    std::vector<int32_t> dots(c.dots.size()), overlaps(c.overlaps.size());
    std::copy_n(counter.dotCounts().begin(), dots.size(), dots.begin());
    std::copy_n(counter.overlapCounts().begin(), overlaps.size(), overlaps.begin());
    EXPECT_EQ(dots, c.dots);
    EXPECT_EQ(overlaps, c.overlaps);
    EXPECT_TRUE(counter.logging());
    // A new page starts from zero.
    counter.startPage(true);
    EXPECT_EQ(counter.dotCounts()[0], 0);
    EXPECT_EQ(counter.overlapCounts()[c.overlaps.size() - 1], 0);
  }
}

TEST(DotCounter, OffCountsNothing) {
  CSMemCollection pool;
  DotCounter counter(pool);
  counter.startPage(false);
  const Bytes row(4, 0xFF);
  counter.countPlane(row.data(), row.size(), 0, 1, true, true);
  EXPECT_EQ(counter.dotCounts()[0], 0);
  EXPECT_EQ(pool.GetAmountAllocated(), 0u);
}

TEST(DotCounter, LoggingStopsWhenTheOverlapBufferCannotGrow) {
  CSMemCollection pool(16);  // room for a 16-byte plane, not for a 24-byte one
  DotCounter counter(pool);
  counter.startPage(true);
  const Bytes narrow(8, 0xFF), wide(24, 0xFF);
  counter.countPlane(narrow.data(), narrow.size(), 0, 2, true, true);
  counter.countPlane(narrow.data(), narrow.size(), 1, 2, true, true);
  EXPECT_EQ(counter.overlapCounts()[1], 64);
  counter.countPlane(wide.data(), wide.size(), 2, 2, true, true);
  EXPECT_FALSE(counter.logging());
  EXPECT_EQ(counter.dotCounts()[2], 192);  // counted before the buffer was asked for
  EXPECT_EQ(pool.GetAmountAllocated(), 0u);
  counter.countPlane(wide.data(), wide.size(), 3, 2, true, true);
  EXPECT_EQ(counter.dotCounts()[3], 0);
  EXPECT_EQ(counter.overlapCounts()[3], 0);
}

} // namespace
} // namespace vel::pcl
