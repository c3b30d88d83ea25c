// Tests of the band interpreter through RLRenderRPL: end-of-list and error
// rules, the state at band start, object references and pinning.
#include <gtest/gtest.h>

#include <vector>

#include "render/playback_page.h"
#include "render/render_context.h"
#include "testing/spool_builder.h"

using rastertest::BandBitmap;
using rastertest::ListBuilder;

namespace {

constexpr WORD kWidth = 160;
constexpr WORD kBandHeight = 16;
constexpr WORD kBands = 3;

// A page of three bands of 16 lines; lists are added per band, then opened.
struct ListPage {
  TestHost host;
  rastertest::SpoolWriter writer{host};
  RLPageContext page{};
  PAGESTUFFtag stuff = rastertest::pageStuff(kWidth, kBands * kBandHeight, kBandHeight);
  BandBitmap band{kWidth, kBandHeight, 3, 8};

  void list(WORD bandNumber, const ListBuilder& l) {
    const WORD first = static_cast<WORD>((bandNumber - 1) * kBandHeight);
    writer.add(l.chunk(bandNumber, first, static_cast<WORD>(first + kBandHeight - 1), kRplChunk,
                       static_cast<WORD>(bandNumber - 1)));
  }
  void add(const std::vector<uint8_t>& record) { writer.add(record); }
  SHORT open(RenderType type = kRenderPlanar8) {
    const DWORD last = writer.flushIndex();
    return RLOpenPage(&page, &stuff, type, nullptr, host.callbacks(), host.context(), host.spoolFile(), last);
  }
  SHORT render(WORD bandNumber, WORD firstRow = 0, WORD lastRow = kBandHeight - 1) {
    return RLRenderRPL(&page, bandNumber, &band.header, firstRow, lastRow);
  }
  RenderContext* context() { return page.renderContext; }
  int ink(int x, int row, int plane = 0) { return band.row(row, plane)[x]; }
  ~ListPage() { RLClosePage(&page); }
};

}  // namespace

TEST(Interpreter, EndOnlyListPlaysNothing) {
  ListPage p;
  p.list(1, ListBuilder().op(0x14));
  ASSERT_EQ(p.open(), 0);
  EXPECT_EQ(p.render(1), 0);
  for (uint8_t b : p.band.bits) EXPECT_EQ(b, 0);
  // A band without a list is not touched.
  p.band.bits.assign(p.band.bits.size(), 0x77);
  EXPECT_EQ(p.render(2), 1);
  for (uint8_t b : p.band.bits) EXPECT_EQ(b, 0x77);
}

TEST(Interpreter, BandNumbersAndRowRanges) {
  ListPage p;
  p.list(1, ListBuilder().op(0x14));
  ASSERT_EQ(p.open(), 0);
  EXPECT_EQ(p.render(0), -3);
  EXPECT_EQ(p.render(kBands + 1), -3);
  EXPECT_EQ(p.render(1, 5, 4), -6);   // first row above last row
  EXPECT_EQ(p.render(1, 20, 30), -6);  // cut to the chunk's last line: empty
  EXPECT_EQ(p.render(1, 2, 40), 0);    // the cut leaves rows 2 to 15
  EXPECT_NE(p.context(), nullptr);
}

TEST(Interpreter, BandObjectThatIsNoChunk) {
  // Found by the fuzz target: the lines of the band's object were read before
  // its type was checked.
  ListPage p;
  std::vector<uint8_t> tiny(12, 0);
  ListBuilder::header(tiny.data(), 1, 77, 0, 12);
  p.add(tiny);
  p.add(rastertest::brushRecord(2, 0, 0));
  ASSERT_EQ(p.open(), 0);
  EXPECT_EQ(p.render(1), -6);
  EXPECT_EQ(p.render(2), -6);
  EXPECT_NE(p.context(), nullptr);
}

TEST(Interpreter, StateAtBandStart) {
  // After set-up a span fills X = 0 to X2 = 100 on line 0 with ROP3 0xCC
  // (source copy on a fill: black).
  ListPage p;
  p.list(1, ListBuilder().op(0x30).op(0x14));
  ASSERT_EQ(p.open(), 0);
  p.band.bits.assign(p.band.bits.size(), 0xFF);
  ASSERT_EQ(p.render(1), 0);
  for (int x = 0; x < kWidth; ++x) EXPECT_EQ(p.ink(x, 0), x < 100 ? 0 : 0xFF) << x;
  EXPECT_EQ(p.ink(0, 1), 0xFF);
  RenderContext* c = p.context();
  EXPECT_EQ(c->y, 1);
  EXPECT_EQ(c->rop3, 0xCC);
  EXPECT_EQ(c->background, 0xFFFFFFu);
  EXPECT_EQ(c->backgroundMode, kRLBackgroundTransparent);
}

TEST(Interpreter, InlineSolidBrushNeedsNoLookup) {
  ListPage p;
  ListBuilder l;
  l.op(0x15).b(0xF0).op(0x10).d(0xFF0000FF).op(0x02).w(10).op(0x40).b(2).b(5).op(0x14);
  p.list(2, l);
  ASSERT_EQ(p.open(), 0);
  const int reads = p.host.spoolReads();
  ASSERT_EQ(p.render(2), 0);
  // The band's chunk was read (header and body); no object beyond it.
  EXPECT_EQ(p.host.spoolReads() - reads, 2 + 1);
  // The rectangle lies on page lines 0 and 1, above band 2: nothing drawn.
  EXPECT_EQ(p.ink(10, 0), 0);
  ListPage q;
  ListBuilder m;
  m.op(0x00).w(16).op(0x15).b(0xF0).op(0x10).d(0xFF0000FF).op(0x02).w(10).op(0x40).b(2).b(5).op(0x14);
  q.list(2, m);
  ASSERT_EQ(q.open(), 0);
  ASSERT_EQ(q.render(2), 0);
  EXPECT_EQ(q.ink(10, 0, 0), 0xFF);  // red
  EXPECT_EQ(q.ink(10, 0, 1), 0x00);
  EXPECT_EQ(q.ink(14, 1, 0), 0xFF);
  EXPECT_EQ(q.ink(15, 1, 0), 0x00);
  EXPECT_EQ(q.ink(10, 2, 0), 0x00);
}

TEST(Interpreter, ColoursDeriveGrayInMono) {
  ListPage p;
  p.list(1, ListBuilder().op(0x1B).w(2).d(0x00FFFFFF).d(0x000000FF).op(0x14));
  p.band = BandBitmap(kWidth, kBandHeight, 1, 1);
  ASSERT_EQ(p.open(kRenderMono), 0);
  ASSERT_EQ(p.render(1), 0);
  EXPECT_EQ(p.context()->foregroundValue, 255);
  EXPECT_EQ(p.context()->backgroundValue, 76);
  EXPECT_EQ(p.context()->backgroundMode, kRLBackgroundOpaque);
}

TEST(Interpreter, YieldsAndLinePositions) {
  ListPage p;
  ListBuilder l;
  l.op(0x15).b(0xFF).op(0x02).w(5).op(0x00).w(3);
  l.op(0x21).b(0);                                    // no lines, one yield
  l.op(0x24).b(0x98).w(0).w(0).w(0).w(0).w(4).w(0).w(0).w(4).w(0);  // 4 pixels right
  l.op(0x20).w(6).w(20);                              // to (20, 6)
  l.op(0x14);
  p.list(1, l);
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  EXPECT_EQ(p.host.yields(), 3);
  RenderContext* c = p.context();
  EXPECT_EQ(c->x, 20);
  EXPECT_EQ(c->y, 6);
  // The prepared record drew (5..8, 3) and left X and Y for the line that
  // followed, which started at (5, 3).
  for (int x = 5; x < 9; ++x) EXPECT_EQ(p.ink(x, 3, 2), 0xFF) << x;
  EXPECT_EQ(p.ink(4, 3, 2), 0x00);
}

TEST(Interpreter, ContinuationChunkSwitchesTheStreams) {
  ListPage p;
  ListBuilder first;
  first.op(0x15).b(0xFF).op(0x12).b(50);
  p.list(1, first);
  ListBuilder next;
  next.op(0x02).w(7).op(0x40).b(1).b(1).op(0x14);
  p.add(next.chunk(50, 0, kBandHeight - 1, kRplContinuation));
  ASSERT_EQ(p.open(), 0);
  const size_t before = p.host.liveBlocks();
  ASSERT_EQ(p.render(1), 0);
  EXPECT_EQ(p.ink(7, 0), 0xFF);
  EXPECT_EQ(p.ink(6, 0), 0x00);
  EXPECT_EQ(p.host.liveBlocks(), before + 1);  // both chunks freed; the index block stays
}

TEST(Interpreter, ErrorsEndTheListAndTheContext) {
  struct Case {
    const char* name;
    ListBuilder list;
  };
  std::vector<Case> cases = {
      {"opcode 0x25", ListBuilder().op(0x25).op(0x14)},
      {"opcode 0x50", ListBuilder().op(0x50).op(0x14)},
      {"opcode 0x52", ListBuilder().op(0x52).op(0x14)},
      {"no end opcode", ListBuilder().op(0x13)},
      {"word stream runs out", ListBuilder().op(0x00).op(0x14)},
      {"span list beyond its stream", ListBuilder().op(0x32).w(4).w(0).w(0).w(1).op(0x14)},
      {"dash entries beyond the stream", ListBuilder().op(0x1C).w(6).w(3).d(1).op(0x14)},
      {"missing object", ListBuilder().op(0x12).b(77).op(0x14)},
      {"reference to a band chunk", ListBuilder().op(0x12).b(2).op(0x14)},
      {"continuation into itself", ListBuilder().op(0x12).b(82)},
      {"continuations in a loop", ListBuilder().op(0x12).b(80)},
      {"line record with step field 3", ListBuilder().op(0x24).b(0xC0).w(0).w(0).w(0).w(0).w(1).w(0).w(0).w(1).w(0).op(0x14)},
      {"line record with a negative run", ListBuilder().op(0x24).b(0x98).w(0).w(0).w(0).w(0).w(-4).w(0).w(0).w(1).w(0).op(0x14)},
      {"line record too long", ListBuilder().op(0x24).b(0x98).w(30000).w(0).w(0).w(0).w(1).w(0).w(30000).w(1).w(0).op(0x14)},
      {"0x19 with a bitmap", ListBuilder().op(0x19).b(0xF0).w(60).op(0x14)},
      {"glyph operands missing", ListBuilder().op(0x64).b(2).s(0).s(1).b(0).op(0x14)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListPage p;
    p.list(1, c.list);
    p.list(2, ListBuilder().op(0x14));
    p.add(rastertest::bitmapRecord(60, 8, 1, 1, 1));
    p.add(ListBuilder().op(0x12).b(81).chunk(80, 0, kBandHeight - 1, kRplContinuation));
    p.add(ListBuilder().op(0x12).b(80).chunk(81, 0, kBandHeight - 1, kRplContinuation));
    p.add(ListBuilder().op(0x12).b(82).chunk(82, 0, kBandHeight - 1, kRplContinuation));
    ASSERT_EQ(p.open(), 0);
    EXPECT_EQ(p.render(1), -6);
    EXPECT_EQ(p.context(), nullptr);
    EXPECT_EQ(p.render(2), -6);  // only closing is left
    EXPECT_EQ(RLClosePage(&p.page), 0);
    EXPECT_EQ(p.host.liveBlocks(), 0u);
  }
}

TEST(Interpreter, BitmapWithoutSourceCodeAndWithDestinationCode) {
  ListPage p;
  // 0xAA draws nothing but still releases the bitmap; 0xFF fills its extent.
  p.list(1, ListBuilder().op(0x12).b(60).op(0x15).b(0xAA).op(0x51).op(0x12).b(60).op(0x15).b(0xFF).op(0x02).w(3).op(0x51).op(0x14));
  p.add(rastertest::bitmapRecord(60, 5, 2, 1, 1));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  EXPECT_EQ(p.context()->bitmap, nullptr);
  EXPECT_EQ(p.ink(3, 0), 0xFF);
  EXPECT_EQ(p.ink(7, 1), 0xFF);
  EXPECT_EQ(p.ink(8, 1), 0x00);
  EXPECT_EQ(p.ink(3, 2), 0x00);
  EXPECT_EQ(p.host.yields(), 2);
}

TEST(Interpreter, ReplacedBitmapsDoNotStayPinned) {
  // Bitmaps referenced and replaced (or ended by a stretch) without being
  // drawn are released: 25 of them in one band leave no pinned slot.
  ListPage p;
  ListBuilder l;
  for (int i = 0; i < 25; ++i) {
    l.op(0x12).b(static_cast<uint8_t>(100 + i));
    if (i % 5 == 4) l.op(0x15).b(0xAA).op(0x54);
  }
  l.op(0x14);
  p.list(1, l);
  for (int i = 0; i < 25; ++i) p.add(rastertest::bitmapRecord(100 + i, 8, 1, 1, 1));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  for (const RLCacheSlot& s : p.page.slots) EXPECT_EQ(s.id, 0u);
  EXPECT_EQ(p.host.liveBlocks(), 3u);  // the context, its brush cache and the index block
}

TEST(Interpreter, BeginBandFreesTheDashRecord) {
  ListPage p;
  p.list(1, ListBuilder().op(0x1C).w(6).w(2).d(3).d(3).op(0x14));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  ASSERT_NE(p.context()->dash, nullptr);
  const size_t withDash = p.host.liveBlocks();
  ASSERT_EQ(p.render(1), 0);  // a new dash record; the old one is freed
  EXPECT_EQ(p.host.liveBlocks(), withDash);
  p.list(2, ListBuilder().op(0x14));
}

TEST(Interpreter, BrushReferencedAgainStaysPinned) {
  ListPage p;
  // The brush is referenced, the colours change and it is referenced again;
  // then a lookup of another object runs while the brush is current.
  p.list(1, ListBuilder()
                .op(0x15).b(0xF0).op(0x12).b(70)
                .op(0x1B).w(1).d(0x0000FF).d(0xFFFFFF)
                .op(0x12).b(70)
                .op(0x12).b(71)
                .op(0x40).b(1).b(4)
                .op(0x14));
  p.add(rastertest::brushRecord(70, 0, 0x00FF00));
  p.add(rastertest::brushRecord(71, 0, 0x0000FF));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  EXPECT_EQ(p.ink(0, 0, 0), 0xFF);  // brush 71, red
  // Brush 70 referenced twice: pinned until 71 replaced it, then cached.
  int cached = 0;
  for (const RLCacheSlot& s : p.page.slots) {
    if (s.id == 70 || s.id == 71) {
      ++cached;
      EXPECT_EQ(s.pins, 0u);
    }
  }
  EXPECT_EQ(cached, 2);
  // Referencing the current brush again keeps it pinned.
  ListPage q;
  q.list(1, ListBuilder().op(0x12).b(70).op(0x12).b(70).op(0x1D).op(0x14));
  q.add(rastertest::brushRecord(70, 0, 0x00FF00));
  ASSERT_EQ(q.open(), 0);
  RenderContext* c = q.context();
  c->bytes = {};
  // Play only the references: stop before the end opcode releases them.
  const RLObject chunk = RLLookupObject(&q.page, 1);
  ASSERT_TRUE(chunk);
  std::vector<uint8_t> noEnd(chunk.record, chunk.record + chunk.size);
  vel::storeLE16(&noEnd[raster::kChunkByteCountOffset], 4);  // two references, then out of bytes
  c->band = &q.band.header;
  c->clipTop = 0;
  c->clipBottom = kBandHeight;
  c->clipRight = kWidth;
  EXPECT_EQ(RLPlayRPL(c, noEnd.data()), kRLListError);
  for (const RLCacheSlot& s : q.page.slots) {
    if (s.id == 70) {
      EXPECT_EQ(s.pins, 1u);
    }
  }
  EXPECT_EQ(RLCompact(&q.page, 100000), 0u);
  RLReleaseObject(&q.page, 1);
}

TEST(Interpreter, EveryBandBitmapIsChecked) {
  ListPage p;
  p.list(1, ListBuilder().op(0x14));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  struct Case {
    const char* name;
    BandBitmap bitmap;
  } cases[] = {
      {"too narrow", BandBitmap(kWidth - 1, kBandHeight, 3, 8)},
      {"too short", BandBitmap(kWidth, kBandHeight - 1, 3, 8)},
      {"one plane", BandBitmap(kWidth, kBandHeight, 1, 8)},
      {"one bit", BandBitmap(kWidth, kBandHeight, 3, 1)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RLRenderRPL(&p.page, 1, &c.bitmap.header, 0, kBandHeight - 1), -6);
    EXPECT_NE(p.context(), nullptr);  // the context survives
  }
  BandBitmap oddRowBytes(kWidth, kBandHeight, 3, 8);
  oddRowBytes.header.bmWidthBytes = kWidth + 1;
  EXPECT_EQ(RLRenderRPL(&p.page, 1, &oddRowBytes.header, 0, kBandHeight - 1), -6);
  // A part of the band needs only that many rows.
  BandBitmap rows(kWidth, 4, 3, 8);
  EXPECT_EQ(RLRenderRPL(&p.page, 1, &rows.header, 2, 5), 0);
  EXPECT_EQ(p.context()->bandClip, 1);
}

TEST(Interpreter, PatternBrushesFetchTheirBitmap) {
  // A monochrome 8 x 8 pattern: set bits take the foreground, clear ones the
  // background. A colour pattern whose pixels all equal the background has an
  // empty mask: a transparent fill leaves the band alone.
  ListPage p;
  auto mono = rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0xAA);
  p.add(mono);
  p.add(rastertest::bitmapRecord(61, 2, 2, 3, 8, 0, 0xFF));
  p.add(rastertest::brushRecord(70, 3, 60));
  p.add(rastertest::brushRecord(71, 3, 61));
  p.list(1, ListBuilder()
                .op(0x1B).w(2).d(0x0000FF).d(0xFFFFFF)
                .op(0x15).b(0xF0).op(0x12).b(70)
                .op(0x40).b(1).b(8)
                .op(0x1B).w(1).d(0x0000FF).d(0xFFFFFF)
                .op(0x12).b(71)
                .op(0x00).w(2).op(0x40).b(1).b(8)
                .op(0x14));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(p.ink(x, 0, 0), 0xFF) << x;                       // red or white: red plane full
    EXPECT_EQ(p.ink(x, 0, 1), x % 2 == 0 ? 0x00 : 0xFF) << x;  // green only in white pixels
    EXPECT_EQ(p.ink(x, 2, 0), 0x00) << x;                       // the transparent colour pattern
  }
  // The pattern bitmaps were released (and freed) after realization.
  for (const RLCacheSlot& s : p.page.slots) {
    EXPECT_NE(s.id, 60u);
    EXPECT_NE(s.id, 61u);
  }
}

TEST(Interpreter, PinsAreCountedPerLookup) {
  // A pattern brush whose pattern id is an object another holder uses: the
  // realization's lookup and release must leave that holder's pin. Band 1's
  // own chunk (held by its player) and the current bitmap (held by the list)
  // both stay alive and the list plays on.
  struct Case {
    const char* name;
    uint32_t patternId;
    ListBuilder list;
  } cases[] = {
      {"the band's chunk", 1,
       ListBuilder().op(0x15).b(0xF0).op(0x12).b(70).op(0x02).w(0).op(0x40).b(1).b(4).op(0x14)},
      {"the current bitmap", 60,
       ListBuilder().op(0x12).b(60).op(0x15).b(0xF0).op(0x12).b(70).op(0x51).op(0x14)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListPage p;
    p.list(1, c.list);
    p.add(rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0xAA));
    p.add(rastertest::brushRecord(70, 3, c.patternId));
    ASSERT_EQ(p.open(), 0);
    p.context()->foreground = 0x0000FF;
    EXPECT_EQ(p.render(1), 0);
    EXPECT_NE(p.context(), nullptr);
    // Nothing is left pinned after the list; the bitmap and the chunk are freed.
    for (const RLCacheSlot& s : p.page.slots) {
      EXPECT_EQ(s.pins, 0u) << s.id;
      EXPECT_NE(s.id, 60u);
      EXPECT_NE(s.id, 1u);
    }
  }
  // A bitmap pinned twice (referenced twice) is freed by the second release.
  ListPage q;
  q.add(rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0xAA));
  q.list(1, ListBuilder().op(0x14));
  ASSERT_EQ(q.open(), 0);
  ASSERT_TRUE(RLLookupObject(&q.page, 60));
  ASSERT_TRUE(RLLookupObject(&q.page, 60));
  RLReleaseObject(&q.page, 60);
  bool cached = false;
  for (const RLCacheSlot& s : q.page.slots) cached |= s.id == 60 && s.pins == 1;
  EXPECT_TRUE(cached);
  RLReleaseObject(&q.page, 60);
  for (const RLCacheSlot& s : q.page.slots) EXPECT_NE(s.id, 60u);
}

TEST(Interpreter, ContinuationChunksAreReleasedOnce) {
  // The band's chunk is released by its player, a continuation by the list.
  ListPage p;
  p.list(1, ListBuilder().op(0x12).b(100));
  p.add(ListBuilder().op(0x15).b(0xF0).op(0x10).d(0xFF0000FF).op(0x40).b(1).b(2).op(0x14).chunk(100, 0, 15,
                                                                                                      kRplContinuation));
  ASSERT_EQ(p.open(), 0);
  const size_t before = p.host.liveBlocks();
  ASSERT_EQ(p.render(1), 0);
  EXPECT_EQ(p.ink(1, 0, 0), 0xFF);
  EXPECT_EQ(p.host.liveBlocks(), before + 1);  // the index block read; both chunks freed
  for (const RLCacheSlot& s : p.page.slots) EXPECT_EQ(s.id, 0u);
}

TEST(Interpreter, LongRunsOfZeroDashEntries) {
  // A dash record of one 1 and 16000 zeros: the walk passes the zeros in one
  // step (each entry knows the next non-zero one), and the line is solid.
  ListPage p;
  ListBuilder l;
  l.op(0x1C).w(1).w(16001).d(1);
  for (int i = 0; i < 16000; ++i) l.d(0);
  l.op(0x1B).w(1).d(0x0000FF).d(0xFFFFFF).op(0x15).b(0xF0);
  l.op(0x00).w(3).op(0x02).w(0).op(0x20).w(3).w(150).op(0x14);
  p.list(1, l);
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  for (int x = 0; x < 150; ++x) ASSERT_EQ(p.ink(x, 3, 0), 0xFF) << x;
  // Entries 2, 0, 0, 3, 0: dash 2, gap 3 (the zero dash between joins them).
  ListPage q;
  q.list(1, ListBuilder()
                .op(0x1C).w(5).w(5).d(2).d(0).d(0).d(3).d(0)
                .op(0x1B).w(1).d(0x0000FF).d(0xFFFFFF).op(0x15).b(0xF0)
                .op(0x00).w(0).op(0x02).w(0).op(0x20).w(0).w(20).op(0x14));
  ASSERT_EQ(q.open(), 0);
  ASSERT_EQ(q.render(1), 0);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(q.ink(x, 0, 0) != 0, x % 5 < 2) << x;
}

TEST(Interpreter, BitmapWhoseRowsCannotHoldItsPixels) {
  // 64 pixels with row bytes 0: refused where it loads, as a blit (the list
  // ends with the error) and as a pattern (the brush draws nothing).
  auto broken = rastertest::bitmapRecord(60, 64, 2, 1, 1);
  vel::storeLE16(&broken[raster::kBitmapRowBytesOffset], 0);
  ListPage p;
  p.add(broken);
  p.add(rastertest::brushRecord(70, 3, 60));
  p.list(1, ListBuilder().op(0x15).b(0xF0).op(0x12).b(70).op(0x40).b(2).b(64).op(0x14));
  p.list(2, ListBuilder().op(0x12).b(60).op(0x51).op(0x14));
  ASSERT_EQ(p.open(), 0);
  EXPECT_EQ(p.render(1), 0);
  for (uint8_t b : p.band.bits) ASSERT_EQ(b, 0);
  EXPECT_EQ(p.render(2), -6);
}

TEST(Interpreter, PatternBrushAfterColourChanges) {
  // A mono pattern brush filled in two colour pairs and then in the first
  // again: each fill shows its own colours (the tile is realized per colour
  // pair, the first pair's tile found again), the brush stays pinned once
  // while it is current, and nothing is pinned after the band.
  ListPage p;
  p.add(rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0xF0));
  p.add(rastertest::brushRecord(70, 3, 60));
  ListBuilder list;
  list.op(0x15).b(0xF0);
  const COLORREF pairs[3][2] = {{0x0000FF, 0xFFFFFF}, {0x00FF00, 0x000000}, {0x0000FF, 0xFFFFFF}};
  for (int i = 0; i < 3; ++i) {
    list.op(0x1B).w(2).d(pairs[i][0]).d(pairs[i][1]).op(0x12).b(70).op(0x00).w(4 * i).op(0x40).b(1).b(8);
  }
  p.list(1, list.op(0x14));
  ASSERT_EQ(p.open(), 0);
  ASSERT_EQ(p.render(1), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    for (int x = 0; x < 8; ++x) {
      // Set pattern bits (columns 0-3) take the foreground.
      const COLORREF want = pairs[i][x < 4 ? 0 : 1];
      const COLORREF got = p.ink(x, 4 * i, 0) | p.ink(x, 4 * i, 1) << 8 | static_cast<COLORREF>(p.ink(x, 4 * i, 2)) << 16;
      EXPECT_EQ(got, want) << x;
    }
  }
  for (const RLCacheSlot& s : p.page.slots) EXPECT_EQ(s.pins, 0u) << s.id;
  // Mid-list: after the second reference (a colour change between) the
  // brush is pinned exactly once.
  ListPage q;
  q.add(rastertest::bitmapRecord(60, 8, 8, 1, 1, 0, 0xF0));
  q.add(rastertest::brushRecord(70, 3, 60));
  q.list(1, ListBuilder()
                .op(0x1B).w(2).d(0x0000FF).d(0xFFFFFF).op(0x12).b(70)
                .op(0x1B).w(2).d(0x00FF00).d(0x000000).op(0x12).b(70)
                .op(0x14));
  ASSERT_EQ(q.open(), 0);
  RenderContext* c = q.context();
  const RLObject chunk = RLLookupObject(&q.page, 1);
  ASSERT_TRUE(chunk);
  std::vector<uint8_t> noEnd(chunk.record, chunk.record + chunk.size);
  vel::storeLE16(&noEnd[raster::kChunkByteCountOffset], static_cast<WORD>(vel::loadLE16(&noEnd[raster::kChunkByteCountOffset]) - 1));
  c->band = &q.band.header;
  c->clipTop = 0;
  c->clipBottom = kBandHeight;
  c->clipRight = kWidth;
  EXPECT_EQ(RLPlayRPL(c, noEnd.data()), kRLListError);
  int brushPins = -1;
  for (const RLCacheSlot& s : q.page.slots) {
    if (s.id == 70) brushPins = static_cast<int>(s.pins);
    EXPECT_NE(s.id, 60u);  // the pattern bitmap went after each realization
  }
  EXPECT_EQ(brushPins, 1);
  RLReleaseObject(&q.page, 1);
}
