/*
 * Checks the bitmap object through its public calls, on small bitmaps whose addresses and bytes
 * can be worked out by hand. The tests cover walking the cursor, wrapping a header, refusing
 * arguments and turning rows by 180 degrees. Each pool is declared ahead of the objects that use
 * it, because their destructors hand the headers back. The pool's allocated amount then shows
 * whether scoped objects released them.
 */
#include "printer_settings/bitmap_obj.h"

#include "core/device_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BitmapObj, BuildsWithPaddedStrideAndWalksScanlines) {
  EXPECT_EQ(BITMAP_OBJ::WidthBytes(10, 1), 4);
  EXPECT_EQ(BITMAP_OBJ::WidthBytes(32, 1), 4);
  EXPECT_EQ(BITMAP_OBJ::WidthBytes(33, 1), 8);
  EXPECT_EQ(BITMAP_OBJ::WidthBytes(5, 8), 8);

  CSMemCollection pool;
  // Starts at -1 so that the 0 checked below must have been written by the constructor.
  long rc = -1;
  // Width 10 at 1 bit gives 4 bytes per plane row, so a scanline of 3 planes takes 12 bytes and
  // the whole bitmap 36.
  BITMAP_OBJ bm(&pool, 10, 3, 3, 1, 0, &rc, 0xAA, 1);
  ASSERT_EQ(rc, 0);
  const _tagQMBITMAP* h = bm.Bitmap();
  EXPECT_EQ(h->bmWidthBytes, 4);
  EXPECT_EQ(h->bmPlaneSize, 12u);
  EXPECT_EQ(h->bmBits[3 * 12 - 1], 0xAA) << "all planes filled";

  // Scanline n of plane p: bits + n x planes x width bytes + p x width bytes.
  EXPECT_EQ(bm.GetScanlinePtr(2), h->bmBits + 8);
  EXPECT_EQ(bm.GetPrevScanlinePtr(0), nullptr);
  EXPECT_EQ(bm.GetNextScanlinePtr(1), h->bmBits + 12 + 4);
  EXPECT_EQ(bm.GetScanlinePtr(3), nullptr) << "plane beyond planes";
  EXPECT_EQ(bm.NextScan(), 0);
  EXPECT_EQ(bm.GetScanlinePtr(0), h->bmBits + 12);
  EXPECT_EQ(bm.GetPrevScanlinePtr(0), h->bmBits);
  EXPECT_EQ(bm.NextScan(), 0);
  EXPECT_EQ(bm.GetNextScanlinePtr(0), nullptr) << "last scanline";
  EXPECT_EQ(bm.NextScan(), kBitmapPastEnd);
  // Index 0 alone does not mean the cursor is on the first scanline; the null pointer checked next
  // tells the two apart.
  EXPECT_EQ(bm.Index(), 0);
  EXPECT_EQ(bm.GetScanlinePtr(0), nullptr);
  EXPECT_EQ(bm.GotoScan(3), kBitmapPastEnd);
  EXPECT_EQ(bm.GetScanlinePtr(0), nullptr);
  // A valid GotoScan revives the cursor after it has run past the end.
  EXPECT_EQ(bm.GotoScan(2), 0);
  EXPECT_EQ(bm.GetScanlinePtr(1), h->bmBits + 24 + 4);
  EXPECT_EQ(bm.FillBitmap(0), 0);
  EXPECT_EQ(h->bmBits[35], 0);
}

TEST(BitmapObj, WrapsAndRefuses) {
  long rc = 0;
  BITMAP_OBJ none(static_cast<_tagQMBITMAP*>(nullptr), &rc);
  EXPECT_EQ(rc, kBitmapNone);
  EXPECT_EQ(none.GotoScan(0), kBitmapNone);
  EXPECT_EQ(none.NextScan(), kBitmapNone);

  CSMemCollection pool;
  BITMAP_OBJ reserved(&pool, 8, 8, 1, 1, 1, &rc, 0, 1);
  EXPECT_EQ(rc, kBitmapBadArgument);
  // Sizes the header cannot hold. Guards a fault: width 65533 at 8 bits
  // gave width bytes 0, and every row was the same pointer.
  struct Row {
    WORD width;
    WORD planes;
    WORD bitsPerPixel;
    long result;
  };
  // Strides at the 16-bit limit: 65532 fits, while 65533 at 8 bits and 16384 at 32 bits both reach
  // 65536. 65535 pixels at 1 bit need only 8192 bytes.
  const Row rows[] = {{65533, 1, 8, kBitmapBadArgument}, {65532, 1, 8, 0},
                      {65535, 1, 1, 0},                  {16384, 1, 32, kBitmapBadArgument},
                      {8, 256, 1, kBitmapBadArgument},   {8, 1, 256, kBitmapBadArgument}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    // Height 2 gives the cursor a next scanline, which the pointer comparison below needs.
    BITMAP_OBJ bm(&pool, row.width, 2, row.planes, row.bitsPerPixel, 0, &rc, 0, 1);
    EXPECT_EQ(rc, row.result);
    if (row.result == 0) {
      EXPECT_EQ(bm.Bitmap()->bmWidthBytes, BITMAP_OBJ::WidthBytes(row.width, row.bitsPerPixel));
      EXPECT_NE(bm.GetNextScanlinePtr(0), bm.GetScanlinePtr(0));
    }
  }

  std::vector<BYTE> bits(8 * 4, 0);
  _tagQMBITMAP header{};
  header.bmWidth = 20;
  header.bmHeight = 8;
  header.bmWidthBytes = 4;
  header.bmPlanes = 1;
  header.bmBitsPixel = 1;
  header.bmBits = bits.data();
  // Nonzero starting values make the constructor's changes visible: 3 becomes the height 8, and 5
  // becomes 0.
  header.bmScanSegment = 3;
  header.bmSegmentIndex = 5;
  BITMAP_OBJ wrapped(&header, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(header.bmScanSegment, 8);
  EXPECT_EQ(header.bmSegmentIndex, 0);
  EXPECT_EQ(wrapped.GetScanlinePtr(0), bits.data());
}

TEST(BitmapObj, Rotate180) {
  CSMemCollection pool;
  long rc = 0;
  {
    // 1 bit, width 10: the first pixel becomes the tenth, pad bits become 1.
    BITMAP_OBJ bm(&pool, 10, 1, 1, 1, 0, &rc, 0, 1);
    ASSERT_EQ(rc, 0);
    BYTE* row = bm.GetScanlinePtr(0);
    // Pixel 0 moves to pixel 9, bit 0x40 of the second byte; the six pad bits add 0x3F, giving
    // 0x7F.
    row[0] = 0x80;
    EXPECT_EQ(bm.Rotate180(1), 0);
    EXPECT_EQ(row[0], 0x00);
    EXPECT_EQ(row[1], 0x7F);
  }
  {
    // 8 bits, 3 scanlines, 2 planes: outer rows swap, the middle stays, all mirrored.
    BITMAP_OBJ bm(&pool, 3, 3, 2, 8, 0, &rc, 0, 1);
    ASSERT_EQ(rc, 0);
    for (WORD y = 0; y < 3; ++y) {
      bm.GotoScan(y);
      for (WORD p = 0; p < 2; ++p) {
        for (int x = 0; x < 3; ++x) {
          // Each byte encodes its plane, row and column, at most 122, so a misplaced pixel shows
          // where it came from. Plane 1, row 0, column 0 must read 122 after the turn.
          bm.GetScanlinePtr(p)[x] = static_cast<BYTE>(p * 100 + y * 10 + x);
        }
      }
    }
    EXPECT_EQ(bm.Rotate180(3), 0);
    for (WORD y = 0; y < 3; ++y) {
      bm.GotoScan(y);
      for (WORD p = 0; p < 2; ++p) {
        for (int x = 0; x < 3; ++x) {
          EXPECT_EQ(bm.GetScanlinePtr(p)[x], p * 100 + (2 - y) * 10 + (2 - x))
              << y << "," << p << "," << x;
        }
      }
    }
  }
  {
    // 1 bit, width 16 (no pad), 4 of 5 scanlines: the fifth is untouched.
    BITMAP_OBJ bm(&pool, 16, 5, 1, 1, 0, &rc, 0, 1);
    bm.GotoScan(0);
    bm.GetScanlinePtr(0)[0] = 0xC0; // pixels 0 and 1
    bm.GotoScan(4);
    bm.GetScanlinePtr(0)[0] = 0x01;
    // Row 0 lands in row 3, its two left pixels becoming the two right ones: 0xC0 in the first
    // byte turns into 0x03 in the second.
    bm.Rotate180(4);
    bm.GotoScan(3);
    EXPECT_EQ(bm.GetScanlinePtr(0)[0], 0x00);
    EXPECT_EQ(bm.GetScanlinePtr(0)[1], 0x03);
    bm.GotoScan(4);
    EXPECT_EQ(bm.GetScanlinePtr(0)[0], 0x01);
  }
  EXPECT_EQ(pool.GetAmountAllocated(), 0u) << "owned headers freed";

  // From a context: the header comes from its fourth pool.
  DeviceContext dc{};
  dc.Pool4 = &pool;
  {
    BITMAP_OBJ band(&dc, 64, 4, 1, 8, 0, &rc, 0xFF, 1);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(band.Bitmap()->bmDC, &dc);
    // Checked while band is alive, so the zero after the block proves that its destructor returned
    // the header.
    EXPECT_GT(pool.GetAmountAllocated(), 0u);
  }
  EXPECT_EQ(pool.GetAmountAllocated(), 0u);
  // Without a fourth pool the build stops before allocating anything.
  dc.Pool4 = nullptr;
  BITMAP_OBJ none(&dc, 64, 4, 1, 8, 0, &rc, 0, 1);
  EXPECT_EQ(rc, kBitmapNone);
}

} // namespace
