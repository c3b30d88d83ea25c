// The black filter: sizes, the held-back first row, the underlay pattern.
#include "core/black_filter.h"

#include "core/colour_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

// A renderer-style raster: K then C, M, Y, each `bytes` wide.
struct Row {
  explicit Row(uint16_t bytes, uint16_t planes = 4) : data(size_t(planes) * bytes), plane(planes) {
    for (uint16_t i = 0; i < planes; ++i) {
      plane[i] = THTPlane{data.data() + size_t(i) * bytes, bytes, 0, 0, 0};
    }
    raster = THTRaster{nullptr, plane.data(), planes, 4, 300, 300};
  }
  void setBlack(std::vector<BYTE> bytes) {
    std::memcpy(plane[0].data, bytes.data(), bytes.size());
    plane[0].dirtyOffset = 0;
    plane[0].dirtyLength = static_cast<uint16_t>(bytes.size());
  }
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  BYTE at(uint16_t p, uint16_t i) const { return plane[p].data[i]; }
  std::vector<BYTE> data;
  std::vector<THTPlane> plane;
  THTRaster raster;
};

struct Filter {
  Filter(uint32_t type, uint32_t ratio, uint32_t k, uint32_t c)
      : block(KFGetBuffSize(type, k, c) / 8 + 1) {
    THTDye dyes[4] = {};
    EXPECT_EQ(KFInit(block.data(), type, ratio, dyes, k, c, nullptr), 0);
  }
  void* state() { return block.data(); }
  std::vector<uint64_t> block;
};

// Feeds `in` to the filter `count` times, each into a fresh output row;
// the results of KFProcessRaster go to `returned` when given.
std::deque<Row> feed(Filter& f, Row& in, int count, uint16_t bytes,
                     std::vector<int>* returned = nullptr) {
  std::deque<Row> outs;
  for (int i = 0; i < count; ++i) {
    outs.emplace_back(bytes);
    const int rc = KFProcessRaster(f.state(), &in.raster, &outs.back().raster, nullptr);
    if (returned != nullptr) {
      returned->push_back(rc);
    }
  }
  return outs;
}

TEST(BlackFilter, BufferSizeFollowsTheLayout) {
  // a = 104, c = 56 for (100, 50); the fixed part is the state head and the
  // private rasters' headers.
  const uint32_t head = KFGetBuffSize(7, 0, 0) - 3 * 4;  // c(0) = 4
  const uint32_t raster4 = sizeof(THTRaster) + 4 * sizeof(THTPlane);
  const uint32_t raster5 = sizeof(THTRaster) + 5 * sizeof(THTPlane);
  const uint32_t raster8 = sizeof(THTRaster) + 8 * sizeof(THTPlane);
  EXPECT_EQ(KFGetBuffSize(0, 100, 50), head + 9 * 56 + 2 * 104 + 2 * raster4);
  EXPECT_EQ(KFGetBuffSize(1, 100, 50), head + 9 * 56 + 4 * 104 + 2 * raster5);
  EXPECT_EQ(KFGetBuffSize(2, 100, 50), head + 15 * 56 + 4 * 104 + 2 * raster8);
  EXPECT_EQ(KFGetBuffSize(3, 100, 50), head + 3 * 56);
  std::vector<uint64_t> block(64);
  EXPECT_EQ(KFInit(block.data(), 3, 0, nullptr, 0, 0, nullptr), kKFErrType);
}

TEST(BlackFilter, FirstRowIsHeldAndASingleRowComesOutOnlyThroughFlush) {
  Filter f(0, 0, 8, 8);
  Row in(8), out(8);
  in.setBlack({0xF0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(KFProcessRaster(f.state(), &in.raster, &out.raster, nullptr), 0);
  EXPECT_EQ(KFFlush(f.state(), &out.raster, nullptr), 1);
  EXPECT_EQ(out.at(0, 0), 0xF0);
  EXPECT_EQ(out.plane[0].dirtyLength, 8);
  EXPECT_EQ(out.at(1, 0), 0);  // unfiltered
  EXPECT_EQ(KFFlush(f.state(), &out.raster, nullptr), 0);

  // A new window starts after the flush: the next row is held again.
  EXPECT_EQ(KFProcessRaster(f.state(), &in.raster, &out.raster, nullptr), 0);
  EXPECT_EQ(KFProcessRaster(f.state(), &in.raster, &out.raster, nullptr), 1);
}

TEST(BlackFilter, SolidBlackGetsAlternatingUnderlayAndEdgesNone) {
  // Five rows of black over bytes 0..3 (pixels 0..31) of an 8-byte row.
  Filter f(0, 0, 8, 8);
  Row in(8);
  in.setBlack({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  std::vector<int> returned;
  const std::deque<Row> outs = feed(f, in, 5, 8, &returned);
  EXPECT_EQ(returned, (std::vector<int>{0, 1, 1, 1, 1}));
  // outs[1] holds page row 0: the top edge, no row above it is black.
  EXPECT_EQ(outs[1].at(1, 0) | outs[1].at(2, 0), 0);
  // Row 1 (outs[2]) is the second filtering step: magenta on the odd
  // pixels; row 2 cyan on the even ones. Edge pixels 0 and 31 get nothing.
  EXPECT_EQ(outs[2].at(2, 0), 0xAA & 0x7F);
  EXPECT_EQ(outs[2].at(2, 1), 0xAA);
  EXPECT_EQ(outs[2].at(2, 3), 0xAA);
  EXPECT_EQ(outs[2].at(1, 1), 0);
  EXPECT_EQ(outs[2].plane[2].dirtyOffset, 0);
  EXPECT_EQ(outs[2].plane[2].dirtyLength, 4);
  EXPECT_EQ(outs[3].at(1, 0), 0x55);
  EXPECT_EQ(outs[3].at(1, 3), 0x55 & 0xFE);
  EXPECT_EQ(outs[3].at(2, 1), 0);
  // The black itself is kept.
  EXPECT_EQ(outs[3].at(0, 1), 0xFF);
}

TEST(BlackFilter, NeighbourAcrossAWordBoundaryCounts) {
  // Black pixels 30..33: pixel 31 (last of word 0) and 32 (first of word 1)
  // are interior; 30 and 33 are edges.
  Filter f(0, 0, 8, 8);
  Row in(8);
  in.setBlack({0, 0, 0, 0x03, 0xC0, 0, 0, 0});
  const std::deque<Row> outs = feed(f, in, 4, 8);
  // Pixel 31 is bit 0 of byte 3 (even pattern: cyan, row 2), pixel 32 bit
  // 7 of byte 4 (odd pattern: magenta, row 1); pixels 30 and 33 are edges.
  EXPECT_EQ(outs[2].at(2, 3), 0x00);
  EXPECT_EQ(outs[2].at(2, 4), 0x80);
  EXPECT_EQ(outs[3].at(1, 3), 0x01);
  EXPECT_EQ(outs[3].at(1, 4), 0x00);
}

TEST(BlackFilter, DoubledBlackIsReducedToTheColourResolution) {
  // Ratio 1: 16 black bytes over 8 colour bytes; both pixels of a pair must
  // be black.
  Filter f(0, 1, 16, 8);
  Row in(16);
  in.setBlack({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::deque<Row> outs = feed(f, in, 4, 16);
  // Colour pixels 0..31 black: rows 1 and 2 carry the underlay over bytes 0..3.
  EXPECT_EQ(outs[2].at(2, 1), 0xAA);
  EXPECT_EQ(outs[2].at(2, 4), 0);
  EXPECT_EQ(outs[3].at(1, 1), 0x55);
}

// The filter follows the renderer's plane layout: the type, ratio and the
// planes it reads and writes come from the dyes' planes, and layouts it
// cannot work on are refused. (Guards the one-plane colour dyes of a
// doubled black, once given the two-planes-a-dye type.)
TEST(BlackFilter, TheFilterIsChosenFromTheRowsPlaneLayout) {
  struct Case {
    const char* name;
    std::vector<THTDye> dyes;  // type, levels, x, y
    bool accepted;
    uint32_t type, ratio;
    uint16_t planes, black, secondBlack, cyan, magenta;
  };
  auto d = [](uint32_t type, uint16_t levels, uint16_t x, uint16_t y) {
    THTDye dye{};
    dye.dyeType = type;
    dye.levels = levels;
    dye.xResolution = x;
    dye.yResolution = y;
    return dye;
  };
  const Case cases[] = {
      {"K 600 over 1-bit C, M, Y 300 (K, K2, C, M, Y)",
       {d(0, 2, 600, 600), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)}, true, 1, 2, 5, 0, 1, 2, 3},
      {"K 600 over 4-level C, M, Y 300 (two planes a dye)",
       {d(0, 2, 600, 600), d(2, 4, 300, 300), d(4, 4, 300, 300), d(6, 4, 300, 300)}, true, 2, 2, 8, 0, 1, 2, 4},
      {"K 300 over 1-bit C, M, Y 300",
       {d(0, 2, 300, 300), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)}, true, 0, 0, 4, 0, 0, 1, 2},
      {"K 600 x 300 over 300",
       {d(0, 2, 600, 300), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)}, true, 0, 1, 4, 0, 0, 1, 2},
      {"six 1-bit dyes: K, C, c, M, m, Y",
       {d(0, 2, 300, 300), d(2, 2, 300, 300), d(3, 2, 300, 300), d(4, 2, 300, 300), d(5, 2, 300, 300),
        d(6, 2, 300, 300)}, true, 0, 0, 6, 0, 0, 1, 3},
      {"4-level K at the colour resolution",
       {d(0, 4, 300, 300), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)}, true, 2, 0, 5, 0, 1, 2, 3},
      {"8-level K (three planes)",
       {d(0, 8, 300, 300), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)}, false, 0, 0, 0, 0, 0, 0, 0},
      {"4-level K at twice the colour resolution",
       {d(0, 4, 600, 600), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)}, false, 0, 0, 0, 0, 0, 0, 0},
      {"K taller only", {d(0, 2, 300, 600), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)},
       false, 0, 0, 0, 0, 0, 0, 0},
      {"K at four times the colour", {d(0, 2, 1200, 300), d(2, 2, 300, 300), d(4, 2, 300, 300), d(6, 2, 300, 300)},
       false, 0, 0, 0, 0, 0, 0, 0},
      {"no magenta", {d(0, 2, 300, 300), d(2, 2, 300, 300), d(6, 2, 300, 300)}, false, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t widths[6] = {16, 8, 8, 8, 8, 8};
    PlaneLayout layout;
    ASSERT_EQ(layoutPlanes(c.dyes.data(), uint16_t(c.dyes.size()), widths, layout), 0);
    vel::core::BlackFilterChoice choice;
    ASSERT_EQ(vel::core::chooseBlackFilter(layout, c.dyes.data(), 0, choice), c.accepted);
    if (!c.accepted) {
      continue;
    }
    EXPECT_EQ(choice.type, c.type);
    EXPECT_EQ(choice.ratio, c.ratio);
    EXPECT_EQ(choice.layout.planeCount, c.planes);
    EXPECT_EQ(choice.layout.blackPlane, c.black);
    EXPECT_EQ(choice.layout.secondBlackPlane, c.secondBlack);
    EXPECT_EQ(choice.layout.cyanPlane, c.cyan);
    EXPECT_EQ(choice.layout.magentaPlane, c.magenta);
  }
}

// A six-plane row keeps every plane through the filter, and the underlay
// goes to the cyan-high and magenta-high planes the layout names.
TEST(BlackFilter, ASixPlaneRowComesOutWithAllItsPlanes) {
  KFLayout layout;
  layout.planeCount = 6;
  layout.cyanPlane = 1;
  layout.magentaPlane = 3;
  for (uint16_t& w : layout.width) {
    w = 8;
  }
  std::vector<uint64_t> block(KFGetLayoutBuffSize(kKFTypeOneBit, layout, 8) / 8 + 1);
  THTDye dyes[4] = {};
  ASSERT_EQ(KFInitLayout(block.data(), kKFTypeOneBit, kKFRatioSame, dyes, layout, 8, 8), 0);
  Row in(8, 6);
  in.setBlack({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  for (uint16_t p = 1; p < 6; ++p) {  // a mark of its own in every other plane
    in.plane[p].data[7] = BYTE(p);
    in.plane[p].dirtyOffset = 7;
    in.plane[p].dirtyLength = 1;
  }
  std::deque<Row> outs;
  for (int i = 0; i < 4; ++i) {
    outs.emplace_back(8, 6);
    KFProcessRaster(block.data(), &in.raster, &outs.back().raster, nullptr);
  }
  for (uint16_t p = 1; p < 6; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(outs[3].at(p, 7), p);
  }
  EXPECT_EQ(outs[2].at(3, 1), 0xAA);  // magenta high
  EXPECT_EQ(outs[3].at(1, 1), 0x55);  // cyan high
  EXPECT_EQ(outs[2].at(2, 1) | outs[3].at(2, 1) | outs[2].at(4, 1) | outs[3].at(4, 1), 0);
  // The renderer's rows must fit the private rasters.
  EXPECT_TRUE(KFAcceptsRaster(block.data(), in.raster));
  Row wider(16, 6);
  EXPECT_FALSE(KFAcceptsRaster(block.data(), wider.raster));
  Row fewer(8, 4);
  EXPECT_FALSE(KFAcceptsRaster(block.data(), fewer.raster));
}

} // namespace
