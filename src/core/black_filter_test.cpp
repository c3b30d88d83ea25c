// The black filter: sizes, the held-back first row, the underlay pattern.
#include "core/black_filter.h"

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

} // namespace
