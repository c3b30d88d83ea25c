// Tests of the playback page: geometry, the index walk, the object cache,
// compaction and the render context's creation.
#include "render/playback_page.h"

#include <gtest/gtest.h>

#include <vector>

#include "render/render_context.h"
#include "testing/spool_builder.h"

using rastertest::brushRecord;
using rastertest::SpoolWriter;

namespace {

PAGESTUFFtag geometry(WORD extent, WORD bandCount, WORD bandHeight, WORD lastBandHeight) {
  PAGESTUFFtag p = rastertest::pageStuff(600, extent, bandHeight);
  vel::storeLE16(&p.bytes[raster::kPsBandCount], bandCount);
  vel::storeLE16(&p.bytes[raster::kPsLastBandHeight], lastBandHeight);
  return p;
}

// The destructor body runs before the members are destroyed, so RLClosePage can still give blocks
// back through the host. It runs whatever open returned, and once more after tests that close the
// page themselves, so closing a failed or already closed page has to be harmless.
struct Page {
  TestHost host;
  RLPageContext page{};
  SHORT open(const PAGESTUFFtag& stuff, DWORD lastIndex, RenderType type = kRenderMono) {
    return RLOpenPage(&page, &stuff, type, nullptr, host.callbacks(), host.context(), host.spoolFile(), lastIndex);
  }
  ~Page() { RLClosePage(&page); }
};

}  // namespace

TEST(PlaybackPage, SizeQueryTouchesNothing) {
  // With a null page the return value is the size of the block the host has to allocate. It
  // travels as a SHORT, so RLPageContext must stay below 32768 bytes or the size would come out
  // negative.
  EXPECT_EQ(RLOpenPage(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0), static_cast<SHORT>(sizeof(RLPageContext)));
}

TEST(PlaybackPage, BandGeometry) {
  // All bands but the last have height h, so the sum to match is (n - 1) * h + l: 7 * 128 + 104 =
  // 1000 is accepted, while a last band of 105 makes 1001 and gives -4. The single band of 1001
  // rows fails although its last height fits the extent, so h counts for n = 1 too.
  struct Case {
    WORD extent, n, h, l;
    SHORT result;
  } cases[] = {
      {1000, 8, 128, 104, 0}, {1000, 8, 128, 105, -4}, {1000, 1, 1001, 1000, -4}, {1000, 1, 1000, 1000, 0},
      {1000, 2, 500, 1001, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.h << " + " << c.l);
    Page p;
    EXPECT_EQ(p.open(geometry(c.extent, c.n, c.h, c.l), 0), c.result);
    if (c.result == 0) {
      EXPECT_EQ(p.page.bandCount, c.n);
    }
  }
  // The band axis is the width of a rotated page.
  PAGESTUFFtag rotated = geometry(1000, 8, 128, 104);
  // The width of 1000 is now the axis that 7 * 128 + 104 has to fill, and the height of 700
  // becomes the band width. Were the axes not exchanged, the bands would add up to 1000 against
  // 700 and the open would fail.
  rotated.bytes[raster::kPsRotated] = 1;
  vel::storeLE16(&rotated.bytes[raster::kPsBandAxisWidth], 1000);
  vel::storeLE16(&rotated.bytes[raster::kPsBandAxisHeight], 700);
  Page p;
  EXPECT_EQ(p.open(rotated, 0), 0);
  EXPECT_EQ(p.page.bandWidth, 700);
}

TEST(PlaybackPage, NoSpoolFileAndNoRenderer) {
  Page p;
  const PAGESTUFFtag stuff = rastertest::pageStuff(100, 100, 50);
  EXPECT_EQ(RLOpenPage(&p.page, &stuff, kRenderMono, nullptr, p.host.callbacks(), p.host.context(), 0, 0), -1);
  for (RenderType type : {RenderType{1}, RenderType{14}, RenderType{16}, RenderType{17}}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(p.open(stuff, 0, type), -1);
    EXPECT_EQ(p.host.allocations(), 0);
  }
  // A page whose open failed is closed like an open one.
  EXPECT_EQ(RLClosePage(&p.page), 0);
  EXPECT_EQ(p.page.bandCount, 0);
}

TEST(RenderContext, BrushCacheSlotCounts) {
  struct Case {
    BYTE scale;
    // A larger tile leaves room for fewer slots: for type 15, doubling the scale from 2 to 4 makes
    // the tile four times as large and takes the count from 79 to 20. At scale 1 all four types
    // stand at 255.
    WORD slots[4];  // types 0, 4, 10, 15
  } cases[] = {{1, {255, 255, 255, 255}}, {2, {255, 255, 210, 79}}, {4, {234, 122, 55, 20}}};
  const RenderType types[4] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  for (const Case& c : cases) {
    for (int t = 0; t < 4; ++t) {
      SCOPED_TRACE(testing::Message() << "scale " << int{c.scale} << " type " << types[t]);
      TestHost host;
      RenderContext* context = nullptr;
      const PAGESTUFFtag stuff = rastertest::pageStuff(100, 100, 100, c.scale);
      ASSERT_EQ(RLCreateRenderContext(&host, &context, types[t], nullptr, host.context(), host.callbacks(), &stuff), 0);
      EXPECT_EQ(context->brushSlots, c.slots[t]);
      EXPECT_EQ(context->patternWidth, 8 * c.scale);
      EXPECT_EQ(RLDestroyRenderContext(context), 0);
      EXPECT_EQ(context, nullptr);  // the owner's pointer is cleared
      EXPECT_EQ(host.liveBlocks(), 0u);
    }
  }
  // Tiles that leave fewer than two slots are refused.
  TestHost host;
  RenderContext* context = nullptr;
  // Scale 40 makes a tile of 8 * 40 = 320 pixels a side. The refusal gives -1, not the -2 of
  // exhausted memory, and no block may stay behind.
  const PAGESTUFFtag huge = rastertest::pageStuff(100, 100, 100, 40);
  EXPECT_EQ(RLCreateRenderContext(&host, &context, kRenderPlanar8, nullptr, host.context(), host.callbacks(), &huge), -1);
  EXPECT_EQ(host.liveBlocks(), 0u);
}

TEST(RenderContext, RotatedPageOriginAndScales) {
  TestHost host;
  RenderContext* context = nullptr;
  // The factors differ per axis so that an exchange shows: x 1 and y 2 come out as pattern scales
  // 2 and 1, while the tile keeps its 8 * 1 by 8 * 2 pixels.
  PAGESTUFFtag stuff = rastertest::pageStuff(300, 500, 100);
  stuff.bytes[raster::kPsRotated] = 1;
  stuff.bytes[raster::kPsXPatternFactor] = 1;
  stuff.bytes[raster::kPsYPatternFactor] = 2;
  stuff.bytes[raster::kPsXLineStyleScale] = 3;
  stuff.bytes[raster::kPsYLineStyleScale] = 0;
  ASSERT_EQ(RLCreateRenderContext(&host, &context, kRenderMono, nullptr, host.context(), host.callbacks(), &stuff), 0);
  EXPECT_EQ(context->ditherOriginX, 500);  // page height - y origin 0
  EXPECT_EQ(context->ditherOriginY, 0);
  EXPECT_EQ(context->patternScaleX, 2);
  EXPECT_EQ(context->patternScaleY, 1);
  EXPECT_EQ(context->lineStyleScaleX, 1);  // 0 becomes 1, then exchanged
  EXPECT_EQ(context->lineStyleScaleY, 3);
  EXPECT_EQ(context->patternWidth, 8);     // the tile is not exchanged
  EXPECT_EQ(context->patternHeight, 16);
  RLDestroyRenderContext(context);
}

TEST(RenderContext, HostMemoryExhausted) {
  // Creation needs at least two blocks. With 0 allowed the first allocation fails; with 1 the
  // second does, and the block already obtained has to be given back before -2 is returned.
  for (int allowed : {0, 1}) {
    TestHost host;
    host.failAllocationsAfter(allowed);
    RenderContext* context = nullptr;
    const PAGESTUFFtag stuff = rastertest::pageStuff(100, 100, 100);
    EXPECT_EQ(RLCreateRenderContext(&host, &context, kRenderMono, nullptr, host.context(), host.callbacks(), &stuff), -2);
    EXPECT_EQ(host.liveBlocks(), 0u);
  }
}

TEST(ObjectCache, SingleIndexBlockIsReadOnce) {
  Page p;
  SpoolWriter w(p.host);
  w.add(brushRecord(5, 0, 0x112233));
  const DWORD last = w.flushIndex();
  ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), last), 0);
  EXPECT_FALSE(RLLookupObject(&p.page, 9));
  const int reads = p.host.spoolReads();
  EXPECT_FALSE(RLLookupObject(&p.page, 9));
  EXPECT_EQ(p.host.spoolReads(), reads);  // the cached block is the only one
  const RLObject brush = RLLookupObject(&p.page, 5);
  ASSERT_TRUE(brush);
  EXPECT_EQ(brush.size, raster::kBrushRecordSize);
  EXPECT_EQ(vel::loadLE32(brush.record + raster::kBrushColourOffset), 0x112233u);
}

TEST(ObjectCache, ThreeBlockChain) {
  Page p;
  SpoolWriter w(p.host);
  w.add(brushRecord(10, 0, 1));
  // A flush ends a block, so ids 10, 20 and 30 land in three blocks of one chain. A lookup starts
  // at the last block and follows the links back, which makes id 10 the longest way.
  w.flushIndex();
  w.add(brushRecord(20, 0, 2));
  w.flushIndex();
  w.add(brushRecord(30, 0, 3));
  const DWORD last = w.flushIndex();
  ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), last), 0);
  int reads = p.host.spoolReads();
  ASSERT_TRUE(RLLookupObject(&p.page, 10));
  // Last, middle and first block, then the header and the rest of the record.
  EXPECT_EQ(p.host.spoolReads() - reads, 3 + 2);
  RLReleaseObject(&p.page, 10);
  // An id in no block: given up after one round of the chain.
  Page q;
  SpoolWriter v(q.host);
  v.add(brushRecord(10, 0, 1));
  v.flushIndex();
  v.add(brushRecord(20, 0, 2));
  v.flushIndex();
  v.add(brushRecord(30, 0, 3));
  ASSERT_EQ(q.open(rastertest::pageStuff(100, 100, 100), v.flushIndex()), 0);
  reads = q.host.spoolReads();
  // The page is fresh and its index cache empty, so all three blocks have to come from the file; a
  // fourth read would mean that the walk had gone round again.
  EXPECT_FALSE(RLLookupObject(&q.page, 25));
  EXPECT_EQ(q.host.spoolReads() - reads, 3);
}

TEST(ObjectCache, DamagedChainsEnd) {
  // A link that points forward (or to itself) would loop; it ends the walk.
  Page p;
  SpoolWriter w(p.host);
  w.add(brushRecord(10, 0, 1));
  const DWORD last = w.flushIndex();
  vel::storeLE32(&p.host.spool()[last + raster::kIndexLinkOffset], last);
  ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), last), 0);
  // Id 11 is in no entry, so the walk reaches the bad link and must stop there. Id 10 is still
  // found, because the link matters only once the block itself has no match.
  EXPECT_FALSE(RLLookupObject(&p.page, 11));
  EXPECT_TRUE(RLLookupObject(&p.page, 10));
  // A count above 8190 is not an index block.
  Page q;
  SpoolWriter v(q.host);
  v.add(brushRecord(10, 0, 1));
  const DWORD bad = v.flushIndex();
  // An index entry is 8 bytes, an id and an offset, so 8190 of them take 65520 of the block's
  // 65526 bytes. With 8191 the entries would need 65528 and run past its end; the whole block is
  // refused, although id 10 really is in it.
  vel::storeLE16(&q.host.spool()[bad + raster::kIndexCountOffset], 8191);
  ASSERT_EQ(q.open(rastertest::pageStuff(100, 100, 100), bad), 0);
  EXPECT_FALSE(RLLookupObject(&q.page, 10));
}

TEST(ObjectCache, BadRecordsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
  };
  std::vector<Case> cases;
  // push_back copies the record, so each case damages its own copy and the next one starts from
  // intact bytes. One field is changed per case, which ties a refusal to a single rule.
  auto brush = brushRecord(7, 0, 0);
  cases.push_back({"size below the header", brush});
  vel::storeLE32(&cases.back().record[raster::kObjSizeOffset], 11);
  cases.push_back({"brush too short", brush});
  vel::storeLE32(&cases.back().record[raster::kObjSizeOffset], 20);
  cases.push_back({"size beyond 64 KiB", brush});
  vel::storeLE32(&cases.back().record[raster::kObjSizeOffset], 70000);
  cases.push_back({"size beyond the file", brush});
  vel::storeLE32(&cases.back().record[raster::kObjSizeOffset], 400);
  cases.push_back({"another id", brush});
  vel::storeLE32(&cases.back().record[raster::kObjIdOffset], 8);
  auto chunk = rastertest::ListBuilder().op(0x14).chunk(7, 0, 9);
  cases.push_back({"streams beyond the chunk", chunk});
  vel::storeLE16(&cases.back().record[raster::kChunkByteCountOffset], 2);
  auto bitmap = rastertest::bitmapRecord(7, 16, 4, 1, 1);
  cases.push_back({"rows beyond the bitmap", bitmap});
  vel::storeLE16(&cases.back().record[raster::kBitmapHeightOffset], 5);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    // A sound neighbour, the index block, then the bad record last in the
    // file, indexed by its requested id 7.
    const DWORD neighbour = p.host.append(brushRecord(99, 0, 0));
    std::vector<uint8_t> block(raster::kIndexBlockSize, 0);
    // The index has to name the bad record's offset before that record is appended, so the offset
    // is computed from what lies ahead of it; the assertion on append below confirms it.
    const DWORD at = neighbour + raster::kBrushRecordSize + raster::kIndexBlockSize;
    vel::storeLE16(&block[raster::kIndexCountOffset], 2);
    vel::storeLE32(&block[raster::kIndexEntriesOffset], 7);
    vel::storeLE32(&block[raster::kIndexEntriesOffset + 4], at);
    vel::storeLE32(&block[raster::kIndexEntriesOffset + 8], 99);
    vel::storeLE32(&block[raster::kIndexEntriesOffset + 12], neighbour);
    const DWORD last = p.host.append(block);
    ASSERT_EQ(p.host.append(c.record), at);
    ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), last), 0);
    // Loading the neighbour first brings in the index block, so the block count taken next can
    // change through the bad record alone. It also shows that the index itself is usable.
    EXPECT_TRUE(RLLookupObject(&p.page, 99));
    const size_t before = p.host.liveBlocks();
    EXPECT_FALSE(RLLookupObject(&p.page, 7));
    EXPECT_EQ(p.host.liveBlocks(), before);  // nothing half-loaded is kept
  }
}

TEST(ObjectCache, PinningTakeoverAndCompaction) {
  Page p;
  SpoolWriter w(p.host);
  for (DWORD id = 1; id <= 22; ++id) w.add(brushRecord(100 + id, 0, id));
  ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), w.flushIndex()), 0);
  for (DWORD id = 1; id <= 20; ++id) ASSERT_TRUE(RLLookupObject(&p.page, 100 + id));
  EXPECT_EQ(RLCompact(&p.page, 1000000), 0u);  // everything pinned
  // A 21st object takes over the slot at the round-robin index (the last
  // filled, slot 19); the object there is no longer tracked.
  ASSERT_TRUE(RLLookupObject(&p.page, 121));
  EXPECT_EQ(p.page.slots[19].id, 121u);
  EXPECT_EQ(p.page.roundRobin, 19);
  // Released brushes stay cached; compaction frees them from the slot after
  // the round-robin one, in slot order, until the amount is reached.
  RLReleaseObject(&p.page, 103);
  RLReleaseObject(&p.page, 101);
  RLReleaseObject(&p.page, 102);
  const int reads = p.host.spoolReads();
  ASSERT_TRUE(RLLookupObject(&p.page, 102));  // found again without reading the file
  EXPECT_EQ(p.host.spoolReads(), reads);
  RLReleaseObject(&p.page, 102);
  // Records are freed whole, so asking for 1 byte frees a full brush record. The round-robin slot
  // is 19, the search wraps to slot 0, and 101 goes first although 103 was released before it.
  EXPECT_EQ(RLCompact(&p.page, 1), raster::kBrushRecordSize);
  EXPECT_EQ(p.page.slots[0].id, 0u);
  EXPECT_EQ(p.page.slots[1].id, 102u);
  EXPECT_EQ(RLCompact(&p.page, 1000), 2 * raster::kBrushRecordSize);
  EXPECT_EQ(RLCompact(&p.page, 1000), 0u);
}

TEST(ObjectCache, OneShotObjectsAreFreedOnRelease) {
  Page p;
  SpoolWriter w(p.host);
  w.add(rastertest::bitmapRecord(40, 8, 2, 1, 1));
  w.add(rastertest::ListBuilder().op(0x14).chunk(1, 0, 99));
  ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), w.flushIndex()), 0);
  const size_t before = p.host.liveBlocks();
  ASSERT_TRUE(RLLookupObject(&p.page, 40));
  ASSERT_TRUE(RLLookupObject(&p.page, 1));
  RLReleaseObject(&p.page, 40);
  RLReleaseObject(&p.page, 1);
  RLReleaseObject(&p.page, 0);
  RLReleaseObject(&p.page, 12345);
  EXPECT_EQ(p.host.liveBlocks(), before + 1);  // only the cached index block
}

TEST(ObjectCache, BitmapBitsAreComputedFromTheRecord) {
  // 34 + 3 x 2 = 40 is a multiple of 4: 4 pad bytes, bits at 44. The bits
  // field of the record stays as it was written.
  auto bitmap = rastertest::bitmapRecord(1, 8, 1, 1, 1, 2);
  EXPECT_EQ(RLBitmapBits(bitmap.data()) - bitmap.data(), 44);
  EXPECT_EQ(vel::loadLE32(&bitmap[raster::kBitmapBitsFieldOffset]), 0u);
  // One palette entry ends at 34 + 3 = 37 and needs three pad bytes to reach 40. Two entries end
  // on 40 and are still padded, so a plain round-up to 4 would give the wrong address there.
  EXPECT_EQ(raster::bitmapBitsOffset(1), 40u);
  std::vector<uint8_t> stretch(100, 0);
  vel::storeLE16(&stretch[raster::kObjTypeOffset], kRplStretchBitmap);
  vel::storeLE16(&stretch[raster::kStretchPaletteCountOffset], 2);
  // Just a type and a palette count are set, and they are enough to find the bits. One and two
  // palette entries both give 92, as the alignment takes up the three bytes of the second.
  EXPECT_EQ(RLBitmapBits(stretch.data()) - stretch.data(), 92);
  EXPECT_EQ(raster::stretchBitsOffset(1), 92u);
}

TEST(ObjectCache, CloseFreesEverything) {
  Page p;
  SpoolWriter w(p.host);
  w.add(brushRecord(5, 0, 1));
  w.add(rastertest::bitmapRecord(6, 8, 2, 1, 1));
  ASSERT_EQ(p.open(rastertest::pageStuff(100, 100, 100), w.flushIndex()), 0);
  ASSERT_TRUE(RLLookupObject(&p.page, 5));
  ASSERT_TRUE(RLLookupObject(&p.page, 6));
  // Both objects are still pinned: closing frees records whatever their pins, together with the
  // cached index block and the render context. Record pointers from earlier lookups are dead after
  // it.
  EXPECT_EQ(RLClosePage(&p.page), 0);
  EXPECT_EQ(p.host.liveBlocks(), 0u);
  EXPECT_EQ(p.page.renderContext, nullptr);
}

TEST(PlaybackPage, BitmapRowsMustHoldTheirPixels) {
  // Height x planes x row bytes inside the record is not enough: a row must
  // hold (pixel offset + width) pixels, and the segment fields must be 0.
  struct Case {
    const char* name;
    int width, pixelOffset, bitsPixel, rowBytes, segment;
    bool sound;
  } cases[] = {
      {"64 pixels, row bytes 0", 64, 0, 1, 0, 0, false},
      {"64 pixels, 8 bytes", 64, 0, 1, 8, 0, true},
      {"offset 1 needs a ninth byte", 64, 1, 1, 8, 0, false},
      {"8-bit, 5 pixels in 4 bytes", 5, 0, 8, 4, 0, false},
      {"4-bit, 9 pixels in 5 bytes", 9, 0, 4, 5, 0, true},
      {"segmented", 8, 0, 1, 4, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rastertest::bitmapRecord(60, static_cast<uint16_t>(c.width), 2, 1, static_cast<uint8_t>(c.bitsPixel));
    // The row bytes are overwritten after building, so the record's length stays the same and a
    // small value would pass a pure length check: rows of 0 bytes fit at any height. The minimum
    // is (offset + width) * bits, rounded up to bytes: 65 bits need 9 bytes, 9 * 4 = 36 bits need
    // 5.
    vel::storeLE16(&r[raster::kBitmapRowBytesOffset], static_cast<uint16_t>(c.rowBytes));
    r[raster::kBitmapPixelOffsetOffset] = static_cast<uint8_t>(c.pixelOffset);
    vel::storeLE16(&r[22], static_cast<uint16_t>(c.segment));
    EXPECT_EQ(RLRecordIsSound(r.data(), static_cast<DWORD>(r.size())), c.sound);
  }
  // The same rule for the header embedded in a stretch bitmap.
  std::vector<uint8_t> s(raster::stretchBitsOffset(0) + 2 * 4, 0);
  rastertest::ListBuilder::header(s.data(), 80, kRplStretchBitmap, 1, static_cast<uint32_t>(s.size()));
  vel::storeLE16(&s[raster::kStretchRowsOffset], 2);
  vel::storeLE16(&s[raster::kStretchWidthOffset], 4);
  s[raster::kStretchEmbeddedOffset + raster::kBitmapPlanesOffset] = 1;
  s[raster::kStretchEmbeddedOffset + raster::kBitmapBitsPixelOffset] = 8;
  vel::storeLE16(&s[raster::kStretchRowBytesOffset], 4);
  EXPECT_TRUE(RLRecordIsSound(s.data(), static_cast<DWORD>(s.size())));
  s[raster::kStretchEmbeddedOffset + raster::kBitmapBitsPixelOffset] = 24;
  EXPECT_FALSE(RLRecordIsSound(s.data(), static_cast<DWORD>(s.size())));
}
