// Tests of the recording page: open and close, geometry and chunk limits, the
// spool writer and its index blocks, page ids and RBMulDiv.
#include "record/recording_page.h"

#include <gtest/gtest.h>

#include "platform/gdi.h"
#include "platform/module.h"
#include "record/bitmap_objects.h"
#include "record/module_entry.h"
#include "record/record_fixture.h"

using recordtest::RecordedPage;

// The null-handle call passes an unsupported type and null for everything else, yet still gets the
// size: that question is answered before any other argument is looked at.
TEST(RecordingPage, OpenArguments) {
  TestHost host;
  PAGESTUFFtag stuff = rastertest::pageStuff(100, 100, 50);
  EXPECT_EQ(RBOpenPage(nullptr, nullptr, 99, nullptr, nullptr, nullptr, 0), static_cast<SHORT>(sizeof(RBPageHandle)));
  RBPageHandle h{};
  // Each of the next three calls nulls one required argument and keeps the others valid, so each
  // -2 can be traced to a single check.
  EXPECT_EQ(RBOpenPage(&h, nullptr, 0, nullptr, host.callbacks(), host.context(), 500000), -2);
  EXPECT_EQ(RBOpenPage(&h, &stuff, 0, nullptr, nullptr, host.context(), 500000), -2);
  EXPECT_EQ(RBOpenPage(&h, &stuff, 0, nullptr, host.callbacks(), nullptr, 500000), -2);
  EXPECT_EQ(RBClosePage(nullptr, host.context()), -2);
  for (RenderType type : {RenderType{1}, RenderType{5}, RenderType{17}}) {
    RBPageHandle t{};
    EXPECT_EQ(RBOpenPage(&t, &stuff, type, nullptr, host.callbacks(), host.context(), 500000), -3) << type;
    // A handle whose open was refused still goes through RBClosePage, which hands back the kept -3
    // and leaves no host block behind.
    EXPECT_EQ(RBClosePage(&t, host.context()), -3);
  }
  EXPECT_EQ(host.liveBlocks(), 0u);
}

// The bands must cover the extent exactly: (bands - 1) x bandHeight + last. For 4 bands of 300
// with a last one of 100 that is 3 x 300 + 100 = 1000, so 999 and 1001 are refused. The last row
// gives 3 x 1 + 1 = 4 lines for an extent of 3, and a band count of 0 is refused outright.
TEST(RecordingPage, BandGeometry) {
  struct Row {
    WORD extent, bands, bandHeight, last;
    SHORT status;
  } rows[] = {
      {1000, 4, 300, 100, 0},  {999, 4, 300, 100, -2}, {1001, 4, 300, 100, -2},
      {100, 1, 100, 100, 0},   {100, 0, 100, 100, -2}, {3, 4, 1, 1, -2},  // fewer lines than bands
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.extent << " " << r.bands << " x " << r.bandHeight << " + " << r.last);
    for (BYTE rotated : {BYTE{0}, BYTE{1}}) {
      TestHost host;
      PAGESTUFFtag stuff = rastertest::pageStuff(50, 50, 50);
      // On a rotated page the bands run along the caller's x axis, so the extent under test goes
      // into the width. The other dimension stays 50 and must not influence the result.
      vel::storeLE16(&stuff.bytes[rotated ? raster::kPsPrintableWidth : raster::kPsPrintableHeight], r.extent);
      stuff.bytes[raster::kPsRotated] = rotated;
      vel::storeLE16(&stuff.bytes[raster::kPsBandCount], r.bands);
      vel::storeLE16(&stuff.bytes[raster::kPsBandHeight], r.bandHeight);
      vel::storeLE16(&stuff.bytes[raster::kPsLastBandHeight], r.last);
      RBPageHandle h{};
      EXPECT_EQ(RBOpenPage(&h, &stuff, 0, nullptr, host.callbacks(), host.context(), 500000), r.status);
      // Rows with a refused geometry are closed as well, since the block count below has to be
      // zero for them too.
      RBClosePage(&h, host.context());
      EXPECT_EQ(host.liveBlocks(), 0u);
    }
  }
}

// The limit is (budget - 135262) / (bands + 1), clamped to 100 .. 64974. 500000 leaves 364738:
// over 11 that is 33158, over 4001 it is 91 and is raised to 100. A budget equal to the reserve
// leaves 0, also raised to 100. At 100000 the unsigned subtraction wraps to over four thousand
// million, so even after the division the upper clamp applies.
TEST(RecordingPage, ChunkLimits) {
  struct Row {
    DWORD budget;
    WORD bands, limit;
  } rows[] = {
      {100000, 10, 64974},  // below the reserve: wraps to the largest
      {500000, 10, static_cast<WORD>((500000 - 135262) / 11)},
      {500000, 4000, 100},
      {135262, 1, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.budget << " / " << r.bands);
    EXPECT_EQ(RBChunkLimit(r.budget, r.bands), r.limit);
  }
  // Height 100 in bands of 10 makes 10 bands, so the opened page must divide by 11 like the second
  // row above.
  RecordedPage p(100, 100, 10, 500000);
  ASSERT_EQ(p.openResult, 0);
  EXPECT_EQ(p.page()->ChunkLimit(), (500000 - 135262) / 11);
}

// The second increment wraps the 32-bit counter to 0, which is passed over for 1. A
// zero-initialized RBRealizedBrush has pageId 0, so with 0 never given out it cannot appear to be
// spooled on a page already.
TEST(RecordingPage, PageIdsSkipZero) {
  RBPageCounter() = 0xFFFFFFFEu;
  // Declarators in one statement are constructed left to right, so a takes the id before b does.
  RecordedPage a(10, 10, 10), b(10, 10, 10);
  EXPECT_EQ(a.page()->PageId(), 0xFFFFFFFFu);
  EXPECT_EQ(b.page()->PageId(), 1u);
}

// Asking for a band's device is enough to get a chunk at close, even when nothing is drawn; bands
// 0 and 2 are never asked for and leave no index entry. A band's chunk has the id band + 1, so
// band 1 is object 2. Height 30 in bands of 10 gives bands 0 to 2, which makes 3 the first index
// out of range.
TEST(RecordingPage, UnusedBandWritesEndOnlyChunk) {
  RecordedPage p(100, 30, 10);
  ASSERT_NE(p.band(1), nullptr);
  EXPECT_EQ(p.band(3), nullptr);
  ASSERT_EQ(p.close(), 0);
  const auto entries = recordtest::indexEntries(p.host.spool());
  ASSERT_EQ(entries.size(), 1u);
  const auto& spool = p.host.spool();
  // 23 bytes of chunk, then the index block.
  ASSERT_EQ(spool.size(), 23 + raster::kIndexBlockSize);
  const uint8_t chunk[23] = {2, 0, 0, 0, 4, 0, 1, 0, 23, 0, 0, 0, 10, 0, 19, 0, 0, 0, 0, 0, 1, 0, 0x14};
  EXPECT_TRUE(std::equal(chunk, chunk + 23, spool.begin()));
  EXPECT_EQ(vel::loadLE32(&spool[23]), 0u);       // first block: no link
  EXPECT_EQ(vel::loadLE16(&spool[23 + 4]), 1u);   // one entry: id 2 at offset 0
  EXPECT_EQ(vel::loadLE32(&spool[23 + 6]), 2u);
  EXPECT_EQ(vel::loadLE32(&spool[23 + 10]), 0u);
  EXPECT_EQ(p.host.liveBlocks(), 0u);
}

// An index block holds up to 8190 entries. Exactly 8190 records end in one block with no empty one
// after it; one more record starts a second block, which still takes the full block size in the
// spool.
TEST(RecordingPage, IndexBlockFlushesAt8190) {
  for (DWORD records : {8190u, 8191u}) {
    SCOPED_TRACE(records);
    RecordedPage p(100, 10, 10);
    // Ids written in descending order: each block comes out sorted.
    for (DWORD i = 0; i < records; ++i) {
      BYTE r[12] = {};
      vel::storeLE32(r, 100000 - i);
      vel::storeLE16(r + 4, kRplBrush);
      vel::storeLE32(r + 8, 12);
      ASSERT_EQ(p.page()->WriteObject(true, r, sizeof r), 1);
    }
    ASSERT_EQ(p.close(), 0);
    const auto& spool = p.host.spool();
    const size_t full = 8190 * 12;
    if (records == 8190) {
      ASSERT_EQ(spool.size(), full + raster::kIndexBlockSize);
      EXPECT_EQ(vel::loadLE16(&spool[full + 4]), 8190);
      // Entries start at byte 6, after the 4-byte link and the 2-byte count, and take 8 bytes
      // each: id, then spool offset. The smallest id, 100000 - 8189 = 91811, was written last, so
      // the sort puts it first with offset 8189 x 12 = 98268.
      EXPECT_EQ(vel::loadLE32(&spool[full + 6]), 100000u - 8189);
      EXPECT_EQ(vel::loadLE32(&spool[full + 10]), 8189u * 12);
      EXPECT_EQ(vel::loadLE32(&spool[full + 6 + 8 * 8189]), 100000u);
    } else {
      // A full block, the 8191st record, then a block of one entry linked to it.
      ASSERT_EQ(spool.size(), full + raster::kIndexBlockSize + 12 + raster::kIndexBlockSize);
      EXPECT_EQ(vel::loadLE16(&spool[full + 4]), 8190);
      const size_t record = full + raster::kIndexBlockSize;
      EXPECT_EQ(vel::loadLE32(&spool[record]), 100000u - 8190);
      const size_t last = record + 12;
      // The link is the spool offset of the previous block, here 8190 x 12 = 98280. A reader
      // therefore starts at the last block and walks backwards until it meets link 0.
      EXPECT_EQ(vel::loadLE32(&spool[last]), full);
      EXPECT_EQ(vel::loadLE16(&spool[last + 4]), 1);
      EXPECT_EQ(vel::loadLE32(&spool[last + 6]), 100000u - 8190);
      EXPECT_EQ(vel::loadLE32(&spool[last + 10]), record);
      EXPECT_EQ(vel::loadLE32(&spool[last + 14]), 0u);  // unused entries have id 0
    }
  }
}

namespace {
// A count of 0 written is what the page takes as a failed write; the offset output is left
// untouched.
WORD failingWrite(ULONG_PTR, void*, const BYTE*, WORD, DWORD*) { return 0; }
}  // namespace

// The failure shows up only at close, because an undrawn band has its chunk written there. The
// close must return -7 and still free every block.
TEST(RecordingPage, SpoolWriteFailure) {
  TestHost host;
  // Only the write entry is replaced. The other callbacks stay those of the host, so its
  // live-block count remains meaningful.
  RBPACallbackTable table = *host.callbacks();
  table.RBPAWriteSpool = failingWrite;
  PAGESTUFFtag stuff = rastertest::pageStuff(100, 20, 10);
  // Without a nonzero selector the page would write nothing, the failing callback would not be
  // reached and the close would return 0.
  vel::storeLE32(&stuff.bytes[raster::kPsSpoolSelector], 1);
  RBPageHandle h{};
  ASSERT_EQ(RBOpenPage(&h, &stuff, 0, nullptr, &table, host.context(), 500000), 0);
  ASSERT_NE(h.page->GetBandDevice(0), nullptr);
  EXPECT_EQ(RBClosePage(&h, host.context()), -7);
  EXPECT_EQ(host.liveBlocks(), 0u);
}

// The selector stays as pageStuff leaves it. Drawing is still accepted and the close reports
// success, but no byte reaches the spool.
TEST(RecordingPage, NoSelectorWritesNothing) {
  TestHost host;
  PAGESTUFFtag stuff = rastertest::pageStuff(100, 20, 10);
  RBPageHandle h{};
  ASSERT_EQ(RBOpenPage(&h, &stuff, 0, nullptr, host.callbacks(), host.context(), 500000), 0);
  h.page->GetBandDevice(0)->FillRect(0, 0, 5, 5);
  EXPECT_EQ(RBClosePage(&h, host.context()), 0);
  EXPECT_TRUE(host.spool().empty());
}

TEST(RecordingPage, MemoryFailuresAreFailures) {
  // Band-device array, and an operand stream that cannot be had: the status
  // is a failure (negative), not the positive 1 a host would print as success.
  {
    TestHost host;
    host.failAllocationsAfter(0);
    PAGESTUFFtag stuff = rastertest::pageStuff(100, 20, 10);
    RBPageHandle h{};
    EXPECT_EQ(RBOpenPage(&h, &stuff, 0, nullptr, host.callbacks(), host.context(), 500000), -4);
    RBClosePage(&h, host.context());
    EXPECT_EQ(host.liveBlocks(), 0u);
  }
  {
    RecordedPage p(100, 20, 10);
    // Allocations fail only from here, after a successful open, so the band-device array exists
    // and it is the fill that runs out of memory.
    p.host.failAllocationsAfter(0);
    p.band(0)->FillRect(0, 0, 5, 5);
    EXPECT_LT(p.handle.status, 0);
    EXPECT_EQ(p.band(1), nullptr);  // no further devices once failed
    EXPECT_LT(p.close(), 0);
    EXPECT_TRUE(p.host.spool().empty());
    EXPECT_EQ(p.host.liveBlocks(), 0u);
  }
  {
    RecordedPage p(100, 20, 10);
    p.host.failLocks(true);
    p.band(0)->FillRect(0, 0, 5, 5);
    EXPECT_EQ(p.handle.status, -9);
    // Locks work again before the close, so the -9 it returns can only be the status kept in the
    // handle from the fill.
    p.host.failLocks(false);
    EXPECT_EQ(p.close(), -9);
    EXPECT_EQ(p.host.liveBlocks(), 0u);
  }
}

// Halves round away from zero: 15 / 2 = 7.5 gives 8, -7.5 gives -8, and 5 / -2 = -2.5 gives -3.
// With a zero divisor a product of 0 counts as positive. 300 x 300 = 90000 does not fit 16 bits,
// so the product has to be formed in a wider type before dividing.
TEST(RecordingPage, MulDiv) {
  struct Row {
    SHORT a, b, c, result;
  } rows[] = {
      {3, 5, 2, 8}, {-3, 5, 2, -8}, {7, 1, 0, 32767}, {-7, 1, 0, -32767}, {0, 5, 0, 32767},
      {10, 10, 3, 33}, {-10, 10, 3, -33}, {5, 1, -2, -3}, {300, 300, 300, 300},  // product past 16 bits
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " * " << r.b << " / " << r.c);
    EXPECT_EQ(RBMulDiv(r.a, r.b, r.c), r.result);
  }
}

TEST(RecordingPage, RectanglesAndBitmaps) {
  // a ends at 10 exactly where c begins. The far edges are exclusive, so the two only touch and
  // have no common area. out starts as ones to show that the failed intersection really writes
  // zeros.
  QMRECT a{0, 0, 10, 10}, b{5, 5, 20, 20}, c{10, 0, 20, 5}, out{1, 1, 1, 1};
  EXPECT_TRUE(RBIntersectRect(&out, &a, &b));
  EXPECT_EQ(out.left, 5);
  EXPECT_EQ(out.bottom, 10);
  EXPECT_FALSE(RBIntersectRect(&out, &a, &c));
  EXPECT_EQ(out.right, 0);
  EXPECT_TRUE(RBIsRectEmpty(&out));
  // The bitmap starts zeroed, so its type word is 0. Planes and bits are judged as a pair: 8 bits
  // are refused with 1 plane and accepted with 3. A nonzero type word then rejects that accepted
  // pair.
  QMBITMAP bm{};
  bm.bmPlanes = 1, bm.bmBitsPixel = 1;
  EXPECT_EQ(RBIsSupportedBitmap(&bm), 1);
  bm.bmBitsPixel = 8;
  EXPECT_EQ(RBIsSupportedBitmap(&bm), 0);
  bm.bmPlanes = 3;
  EXPECT_EQ(RBIsSupportedBitmap(&bm), 1);
  bm.bmType = 1;
  EXPECT_EQ(RBIsSupportedBitmap(&bm), 0);
}

TEST(RecordingPage, ModuleEntry) {
  // The handle is an arbitrary value that is stored and compared, never used as a real module.
  const auto module = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000040));
  EXPECT_EQ(VelDllMain(module, DLL_PROCESS_ATTACH, nullptr), 1);
  EXPECT_EQ(RBModuleHandle(), module);
  EXPECT_EQ(RBOldPlatform(), 0u);  // NT 4.0 is not below 3.50
  EXPECT_EQ(VelDllMain(module, DLL_THREAD_ATTACH, nullptr), 1);
  MODULE();
}

TEST(RecordingPage, ClipBox) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 40, 30);
  // A new memory device context holds a 1 x 1 bitmap, which would cut the clip box down to at most
  // one pixel. The 40 x 30 bitmap has to be selected before the clip rectangle is set and read
  // back.
  HGDIOBJ old = SelectObject(dc, bitmap);
  IntersectClipRect(dc, 5, 6, 20, 25);
  QMRECT box{};
  EXPECT_EQ(RBGetClipBox(dc, &box), SIMPLEREGION);
  EXPECT_EQ(box.left, 5);
  EXPECT_EQ(box.top, 6);
  EXPECT_EQ(box.right, 20);
  EXPECT_EQ(box.bottom, 25);
  // The bitmap must be out of the device context before it is deleted, since GDI does not delete
  // one that is still selected.
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
}

TEST(RecordingPage, BrushReferences) {
  RecordedPage p(64, 16, 16);
  RBRealizedBrush solid{};
  vel::storeLE16(solid.part, raster::kBrushSolid);
  vel::storeLE32(solid.part + 2, 0x120000FF);  // the top byte is replaced
  // A solid brush needs no record: the reference is its colour with 0xFF in the top byte. No id is
  // used up and nothing is spooled, as the hatched brush's id 2 and the spool size below confirm.
  EXPECT_EQ(p.page()->RealizeBrush(&solid), 0xFF0000FFu);
  // Hatched: spooled once per page as a 28-byte record with the brush part.
  RBRealizedBrush hatched{};
  vel::storeLE16(hatched.part, raster::kBrushHatched);
  vel::storeLE32(hatched.part + 2, 0x000000);
  vel::storeLE16(hatched.part + 6, 3);
  vel::storeLE32(hatched.part + 8, 0xFFFFFF);
  vel::storeLE32(hatched.part + 12, 0xA5A5A5A5);
  const DWORD id = p.page()->RealizeBrush(&hatched);
  EXPECT_EQ(id, 2u);  // band count 1 + 1
  // The second call finds the brush already spooled on this page; the size check below, one record
  // in all, shows that nothing was written again.
  EXPECT_EQ(p.page()->RealizeBrush(&hatched), id);
  const auto& spool = p.host.spool();
  ASSERT_EQ(spool.size(), raster::kBrushRecordSize);
  EXPECT_EQ(vel::loadLE32(&spool[0]), id);
  EXPECT_EQ(vel::loadLE16(&spool[4]), kRplBrush);
  EXPECT_EQ(vel::loadLE16(&spool[6]), 1);
  EXPECT_EQ(vel::loadLE32(&spool[8]), raster::kBrushRecordSize);
  EXPECT_TRUE(std::equal(hatched.part, hatched.part + 16, spool.begin() + 12));
  // Pattern: its bitmap first, under its own id, named in the colour field.
  const BYTE palette[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};
  RplBitmap pattern(0, 1, 1, 0, 0, 8, 8, 2, palette, p.page(), TRUE);
  ASSERT_TRUE(pattern.IsValid());
  std::fill(pattern.Bits(), pattern.Bits() + 8 * pattern.RowBytes(), BYTE{0x55});
  RBRealizedBrush patterned{};
  vel::storeLE16(patterned.part, raster::kBrushPattern);
  // RBRealizedBrush has no destructor, so it can point at this local bitmap without freeing it.
  patterned.pattern = &pattern;
  // The bitmap takes id 3 and the brush record id 4. RealizeBrush also stores the 3 in the colour
  // field of the caller's part, so the part changes under the call.
  const DWORD patternBrush = p.page()->RealizeBrush(&patterned);
  EXPECT_EQ(patternBrush, 4u);
  EXPECT_EQ(vel::loadLE32(patterned.part + 2), 3u);
  // The shared bitmap: one piece, the page's band count in its band word, a
  // 2-entry palette and 4 pad bytes (34 + 6 = 40 is already a multiple of 4).
  ASSERT_EQ(pattern.Size(), 44u + 8 * 4);
  // In spool order: the hatched record of 28 bytes, the bitmap of 44 + 32 = 76, then the pattern
  // brush's 28.
  ASSERT_EQ(spool.size(), 2 * raster::kBrushRecordSize + pattern.Size());
  EXPECT_EQ(vel::loadLE32(&spool[raster::kBrushRecordSize]), 3u);
  EXPECT_EQ(vel::loadLE16(&spool[raster::kBrushRecordSize + 6]), 1u);
  // The comparison starts at byte 12 because the spooled header carries the id given on this page.
  // In the spool that is 28 + 12 = 40.
  EXPECT_TRUE(std::equal(pattern.Record() + 12, pattern.Record() + pattern.Size(), spool.begin() + 40));
  EXPECT_EQ(vel::loadLE32(&spool[raster::kBrushRecordSize + pattern.Size() + raster::kBrushColourOffset]), 3u);
  // A brush spooled on another page is spooled again there.
  RecordedPage q(64, 16, 16);
  // q also has one band and counts its own objects, so the id is 2 again, the same as on p. Only
  // q's spool size proves that the record was written there.
  EXPECT_EQ(q.page()->RealizeBrush(&hatched), 2u);
  EXPECT_EQ(q.host.spool().size(), raster::kBrushRecordSize);
  // The renderer finds what the page refers to: a hatched fill plays and
  // draws some, not all, pixels.
  BandDevice* d = p.band(0);
  // The id saved from p is used here, as the realized brush itself now names page q as the place
  // it was last spooled.
  d->SetRopBrush(0xF0, id);
  d->FillRect(0, 0, 16, 64);
  // The close has to come before playing: it writes the band's last chunk and the index block
  // through which objects are found.
  ASSERT_EQ(p.close(), 0);
  const auto rows = p.play();
  int drawn = 0;
  for (const auto& r : rows) drawn += static_cast<int>(std::count(r.begin(), r.end(), '#'));
  EXPECT_GT(drawn, 0);
  EXPECT_LT(drawn, 64 * 16);
}
