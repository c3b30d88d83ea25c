// Tests of the raster-operation table and the 1-bit helpers.
#include "render/rop3.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Rop3, EveryByteOperationOnTheCanonicalOperandsGivesItsCode) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(RLRop3ByteOpFor(static_cast<BYTE>(code))(0xAA, 0xCC, 0xF0), code);
  }
}

TEST(Rop3, EverySpanOperationGivesItsCodeOnEachByte) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    std::vector<BYTE> dst(5, 0xAA);
    const std::vector<BYTE> src(5, 0xCC);
    const BYTE pat[2] = {0xF0, 0xF0};
    RLRop3SpanOpFor(static_cast<BYTE>(code))(dst.data(), src.data(), pat, 5, 2, 2);
    for (BYTE b : dst) EXPECT_EQ(b, code);
  }
}

TEST(Rop3, SpanOperationWrapsThePatternRow) {
  // Pattern copy of a 7-byte span, pattern of 3 bytes starting at byte 1.
  const BYTE pattern[3] = {10, 11, 12};
  std::vector<BYTE> dst(7, 0);
  RLRop3SpanOpFor(0xF0)(dst.data(), nullptr, pattern + 1, 7, 2, 3);
  EXPECT_EQ(dst, (std::vector<BYTE>{11, 12, 10, 11, 12, 10, 11}));
}

TEST(Rop3, SourceFreeCodesNeverReadTheSource) {
  // A null source is only safe when the code does not depend on it; run
  // every such code with one (a read would crash).
  int sourceFree = 0;
  for (int code = 0; code < 256; ++code) {
    if (RLRop3UsesSource(static_cast<BYTE>(code))) continue;
    ++sourceFree;
    BYTE dst[4] = {1, 2, 3, 4};
    const BYTE pat[1] = {0x5A};
    RLRop3SpanOpFor(static_cast<BYTE>(code))(dst, nullptr, pat, 4, 1, 1);
  }
  EXPECT_EQ(sourceFree, 16);
  // 0xAA reads and writes nothing at all.
  BYTE dst[2] = {7, 9};
  RLRop3SpanOpFor(0xAA)(dst, nullptr, nullptr, 2, 0, 0);
  EXPECT_EQ(dst[0], 7);
  EXPECT_EQ(dst[1], 9);
}

TEST(Rop3, SpanOperationAdvancesOperandsInStep) {
  const BYTE src[4] = {0x01, 0x02, 0x04, 0x08};
  const BYTE pat[4] = {0x10, 0x20, 0x40, 0x80};
  BYTE dst[4] = {0, 0, 0, 0};
  // P | S: each destination byte takes its own source and pattern byte.
  RLRop3SpanOpFor(0xFC)(dst, src, pat, 4, 4, 4);
  EXPECT_EQ(dst[0], 0x11);
  EXPECT_EQ(dst[3], 0x88);
}

TEST(Rop3, MergeBits) {
  EXPECT_EQ(RLMergeBits(0xF0, 0x3C, 0x0F), 0xCC);
  EXPECT_EQ(RLMergeBits(0x12, 0xFF, 0x34), 0x34);
  EXPECT_EQ(RLMergeBits(0x12, 0x00, 0x34), 0x12);
}

TEST(Rop3, EdgeMasks) {
  struct Case {
    DWORD x, w;
    BYTE left, right;
    WORD leftCount, middle;
  } cases[] = {
      {3, 2, 0x18, 0x00, 2, 0},   {0, 8, 0xFF, 0x00, 8, 0},  {5, 20, 0x07, 0x80, 3, 16},
      {7, 1, 0x01, 0x00, 1, 0},   {0, 16, 0xFF, 0x00, 8, 8}, {3, 5, 0x1F, 0x00, 5, 0},
      {6, 4, 0x03, 0xC0, 2, 0},   {8, 1, 0x80, 0x00, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " w " << c.w);
    BYTE left = 0, right = 0;
    WORD count = 0;
    EXPECT_EQ(RLEdgeMasks(c.x, c.w, &left, &right, &count), c.middle);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
    EXPECT_EQ(count, c.leftCount);
  }
  BYTE left = 0, right = 0;
  EXPECT_EQ(RLEdgeMasks(1, 30, &left, &right, nullptr), 16);  // leftCount may be omitted
}
