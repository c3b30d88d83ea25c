// Tests of the stretch maps and the run-length reader.
#include "record/ratio_map.h"

#include <gtest/gtest.h>

#include <vector>

TEST(RatioMap, ForwardAndInverse) {
  const DWORD ratio = 2 | (1u << 16);  // 7 / 3
  // Forward(2) is 4 + 2 / 3, rounded down to 4; at n = 3 the thirds add up to a whole and the
  // result jumps to 7.
  const SHORT forward[] = {0, 2, 4, 7};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(RatioMap::Forward(ratio, 3, n), forward[n]) << n;
  struct Row {
    // Values of m between two Forward results, such as 1 and 6, must fall back to the lower t; the
    // exact values 2, 4 and 7 check the step up from the rounded-down quotient.
    int m;
    SHORT t;
  } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {6, 2}, {7, 3}};
  for (const Row& r : rows) EXPECT_EQ(RatioMap::Inverse(ratio, 3, r.m), r.t) << r.m;
}

TEST(RatioMap, RowMaps) {
  QMRECT out{};
  // Destination taller: 3 source rows onto 7.
  RatioMap up(QMRECT{0, 0, 3, 3}, QMRECT{0, 0, 7, 7}, &out, QMRECT{0, 0, 7, 7});
  // The 7 destination rows are shared out as 2, 2 and 3, so each end is one less than the next
  // start.
  const SHORT start[] = {0, 2, 4}, end[] = {1, 3, 6};
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(up.SourceToDestStart(n), start[n]) << n;
    EXPECT_EQ(up.SourceToDestEnd(n), end[n]) << n;
  }
  // Each destination row comes from a single source row when enlarging, so start and end agree.
  const SHORT back[] = {0, 0, 1, 1, 2, 2, 2};
  for (int y = 0; y < 7; ++y) {
    EXPECT_EQ(up.DestToSourceStart(y), back[y]) << y;
    EXPECT_EQ(up.DestToSourceEnd(y), back[y]) << y;
  }
  // A clip that covers the whole destination must ask for the whole source, with right and bottom
  // exclusive.
  EXPECT_EQ(out.top, 0);
  EXPECT_EQ(out.bottom, 3);
  EXPECT_EQ(out.left, 0);
  EXPECT_EQ(out.right, 3);
  // Source taller: 7 source rows onto 3.
  RatioMap down(QMRECT{0, 0, 7, 7}, QMRECT{0, 0, 3, 3}, &out, QMRECT{0, 1, 3, 2});
  // The same split as above with the roles exchanged: the map now runs forward from destination to
  // source.
  const SHORT from[] = {0, 2, 4}, to[] = {1, 3, 6};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(down.DestToSourceStart(k), from[k]) << k;
    EXPECT_EQ(down.DestToSourceEnd(k), to[k]) << k;
  }
  EXPECT_EQ(out.top, 2);  // destination row 1 needs source rows 2..3
  EXPECT_EQ(out.bottom, 4);
  // Equal sizes: the identity shifted by the origins.
  RatioMap same(QMRECT{0, 10, 5, 15}, QMRECT{100, 40, 105, 45}, &out, QMRECT{101, 41, 103, 44});
  for (int y = 40; y < 45; ++y) {
    EXPECT_EQ(same.DestToSourceStart(y), y - 30);
    EXPECT_EQ(same.DestToSourceEnd(y), y - 30);
    EXPECT_EQ(same.SourceToDestStart(y - 30), y);
    EXPECT_EQ(same.SourceToDestEnd(y - 30), y);
  }
  // The clip's left and right, 101 and 103, lie 1 and 3 past the destination origin 100. Its rows
  // 41 to 43 become 11 to 13, so the exclusive bottom is 14.
  EXPECT_EQ(out.left, 1);
  EXPECT_EQ(out.right, 3);
  EXPECT_EQ(out.top, 11);
  EXPECT_EQ(out.bottom, 14);
}

TEST(RatioMap, MapsTileWithoutGaps) {
  // Every destination row belongs to exactly one source row (taller), every
  // source row to exactly one destination row (shorter), for many sizes.
  for (int s = 1; s < 40; s += 3) {
    for (int d = 1; d < 40; d += 2) {
      SCOPED_TRACE(testing::Message() << s << " -> " << d);
      QMRECT out{};
      RatioMap m(QMRECT{0, 5, 1, static_cast<SHORT>(5 + s)}, QMRECT{0, 9, 1, static_cast<SHORT>(9 + d)}, &out,
                 QMRECT{0, 9, 1, static_cast<SHORT>(9 + d)});
      EXPECT_EQ(out.top, 5);
      EXPECT_EQ(out.bottom, 5 + s);
      if (d > s) {
        // next is the row where the following range has to begin. Checking each start against the
        // previous end + 1 rules out gaps and overlaps, and the final value shows that the last
        // row is reached.
        int next = 9;
        for (int y = 5; y < 5 + s; ++y) {
          EXPECT_EQ(m.SourceToDestStart(y), next);
          next = m.SourceToDestEnd(y) + 1;
        }
        EXPECT_EQ(next, 9 + d);
      } else {
        int next = 5;
        for (int y = 9; y < 9 + d; ++y) {
          EXPECT_EQ(m.DestToSourceStart(y), next);
          next = m.DestToSourceEnd(y) + 1;
        }
        EXPECT_EQ(next, 5 + s);
      }
    }
  }
}

TEST(DibRle, Rows) {
  // Each case reads one row from a fresh reader, so a row above 0 also tests that the rows before
  // it are skipped correctly.
  struct Row {
    const char* name;
    DWORD compression;
    int width, height;
    std::vector<BYTE> codes;
    WORD row;
    // For BI_RLE4 these are packed bytes. In the case of 4-bit runs, three pixels of AB give A, B,
    // A and two of CD give C, D; with one zero pixel that packs to AB AC D0.
    std::vector<BYTE> expected;
  } rows[] = {
      {"run, end of line at row start ignored", kBiRle8, 3, 2, {0x03, 0x41, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00}, 1,
       {0x07, 0x07, 0x00}},
      {"end of line pads with zero", kBiRle8, 4, 1, {0x02, 0x41, 0x00, 0x00}, 0, {0x41, 0x41, 0x00, 0x00}},
      {"delta 1 right 1 down", kBiRle8, 2, 3, {0x01, 0x05, 0x00, 0x02, 0x01, 0x01, 0x02, 0x09}, 1, {0x00, 0x00}},
      {"after the delta", kBiRle8, 2, 3, {0x01, 0x05, 0x00, 0x02, 0x01, 0x01, 0x02, 0x09}, 2, {0x09, 0x09}},
      {"absolute run, padded", kBiRle8, 4, 1, {0x00, 0x03, 1, 2, 3, 0, 0x01, 4}, 0, {1, 2, 3, 4}},
      {"end of bitmap", kBiRle8, 2, 3, {0x02, 0x05, 0x00, 0x01, 0x02, 0x06}, 1, {0, 0}},
      {"RLE4 runs", kBiRle4, 6, 1, {0x03, 0xAB, 0x02, 0xCD, 0x00, 0x00}, 0, {0xAB, 0xAC, 0xD0}},
      {"RLE4 absolute run", kBiRle4, 4, 1, {0x00, 0x03, 0xAB, 0xC0, 0x01, 0x77}, 0, {0xAB, 0xC7}},
      {"RLE4 odd width", kBiRle4, 3, 1, {0x04, 0x12}, 0, {0x12, 0x12}},
      {"row past the height", kBiRle8, 3, 1, {0x03, 0x41}, 1, {0, 0, 0}},
      // The reader stops at the end of the data: no read past the codes.
      {"codes end inside a run", kBiRle8, 4, 2, {0x02, 0x33}, 0, {0x33, 0x33, 0, 0}},
      {"data ends in an absolute run", kBiRle8, 4, 1, {0x00, 0x04, 9, 8}, 0, {9, 8, 0, 0}},
      {"data ends in a delta", kBiRle8, 2, 2, {0x00, 0x02, 0x01}, 1, {0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The codes in a block of their own size, so a read past them is caught
    // by the address sanitizer.
    std::vector<BYTE> codes(r.codes);
    DibRleReader reader(r.width, r.height, r.compression, codes.data(), codes.size());
    // The filler 0xEE is not an expected value in the table, so a byte the reader leaves unwritten
    // fails the comparison.
    std::vector<BYTE> row(reader.RowBytes(), 0xEE);
    ASSERT_EQ(row.size(), r.expected.size());
    reader.ReadRow(row.data(), r.row);
    EXPECT_EQ(row, r.expected);
  }
}

TEST(DibRle, RewindsForAnEarlierRow) {
  std::vector<BYTE> codes;
  // Each run fills one row of two pixels without end-of-line codes, so row r holds the value r +
  // 1.
  for (BYTE v = 1; v <= 6; ++v) codes.insert(codes.end(), {0x02, v});
  DibRleReader reader(2, 6, kBiRle8, codes.data(), codes.size());
  BYTE row[2];
  reader.ReadRow(row, 5);
  EXPECT_EQ(row[0], 6);
  // Row 2 lies before the current position and forces a rewind; row 3 after it continues from
  // where that read stopped.
  reader.ReadRow(row, 2);
  EXPECT_EQ(row[1], 3);
  reader.ReadRow(row, 3);
  EXPECT_EQ(row[0], 4);
}

TEST(RatioMap, ExtentsOfSixteenBitsDoNotOverflow) {
  // 50000 x 60000 needs more than 32 bits.
  const DWORD ratio = 0 | (50000u << 16);
  // The result 50000 does not fit a SHORT and comes back negative; the cast to WORD restores it.
  EXPECT_EQ(static_cast<WORD>(RatioMap::Forward(ratio, 60000, 60000)), 50000);
  // divisor 65535 x 65535 + 1 and 65535 x 65535 in the inverse.
  const DWORD big = 65535 | (1u << 16);
  // The dividend is one less than the divisor, so the quotient is 0 and the step to t0 + 1 has to
  // supply the 1.
  EXPECT_EQ(RatioMap::Inverse(big, 65535, 65535), 1);
}
