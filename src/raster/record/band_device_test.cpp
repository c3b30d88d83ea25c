// Tests of the display-list encoder: the byte forms of each operation, the
// state cache, span lists per drawing call, brush references and
// continuation chunks.
#include "record/band_device.h"

#include <gtest/gtest.h>

#include <functional>

#include "record/record_fixture.h"

using recordtest::ChunkView;
using recordtest::RecordedPage;

namespace {

using Streams = std::tuple<std::vector<uint32_t>, std::vector<uint16_t>, std::vector<uint8_t>>;

// Records on band 0 of a fresh page and returns the band's single chunk.
ChunkView recordBand0(const std::function<void(RplBandDevice&, RBPage&)>& draw) {
  RecordedPage p(400, 40, 20);
  // The cast gives the rows Glyph and GlyphRun, which the base class BandDevice does not declare.
  auto* d = static_cast<RplBandDevice*>(p.band(0));
  draw(*d, *p.page());
  // Closing comes before reading the spool: the device appends 0x14 and writes its last chunk when
  // it ends, so even a drawing that emits nothing leaves one chunk holding that byte.
  EXPECT_EQ(p.close(), 0);
  auto all = recordtest::chunks(p.host.spool());
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? ChunkView{} : all[0];
}

}  // namespace

TEST(Encoder, ByteForms) {
  // Little-endian: the two leading words 6 and 2 go to the word stream and the entries 4 and 2 to
  // the DWORD stream.
  const BYTE dash[12] = {6, 0, 2, 0, 4, 0, 0, 0, 2, 0, 0, 0};
  LineDDARecord dda{};
  RLLineSetup(10, 5, 30, 12, false, &dda);
  dda.packedSteps = 0;  // computed by the device, whatever the caller left
  struct Row {
    const char* name;
    std::function<void(RplBandDevice&, RBPage&)> draw;
    // References of 65536 and up and inline solid brushes land here: 70000 needs opcode 0x10,
    // while 256 fits a word (0x11) and 5 a byte (0x12).
    std::vector<uint32_t> dwords;
    // Span lists put their count first, then y, x1, x2 for each span. Values too large for the
    // byte form also come here: a line from x 20 to 300 moves by 280, so 0x20 stores the end point
    // as y 5, x 300.
    std::vector<uint16_t> words;
    // Opcodes with their byte operands. A position change of -128 to 127 is sent as a signed byte:
    // y from 0 to 10 gives 0x01 0x0A, but 200 to 71 is -129 and becomes an absolute 0x00 with a
    // word. An unchanged value emits nothing.
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"SetY 10, 300, 300", [](RplBandDevice& d, RBPage&) { d.SetY(10); d.SetY(300); d.SetY(300); },
       {}, {300}, {0x01, 0x0A, 0x00, 0x14}},
      {"SetY back by 128 is absolute", [](RplBandDevice& d, RBPage&) { d.SetY(200); d.SetY(71); d.SetY(72); },
       {}, {200, 71}, {0x00, 0x00, 0x01, 1, 0x14}},
      {"SetX -128 relative, SetX2 100 nothing",
       [](RplBandDevice& d, RBPage&) { d.SetX(128); d.SetX(0); d.SetX2(100); d.SetX2(99); },
       {}, {128}, {0x02, 0x03, 0x80, 0x05, 0xFF, 0x14}},
      {"SetRopBrush 0xCC, 0 emits nothing", [](RplBandDevice& d, RBPage&) { d.SetRopBrush(0xCC, 0); },
       {}, {}, {0x14}},
      {"solid red brush through 0x10",
       [](RplBandDevice& d, RBPage&) { d.SetRopBrush(0xF0, 0xFF0000FF); d.SetRopBrush(0xF0, 0xFF0000FF); },
       {0xFF0000FF}, {}, {0x15, 0xF0, 0x10, 0x14}},
      {"brush id with a new ROP uses 0x19",
       [](RplBandDevice& d, RBPage&) { d.SetRopBrush(0xF0, 300); d.SetRopBrush(0xF0, 7); d.SetRopBrush(0x5A, 0); },
       {}, {300}, {0x19, 0xF0, 0x12, 7, 0x15, 0x5A, 0x14}},
      {"colours once, then the brush is sent again",
       [](RplBandDevice& d, RBPage&) {
         // These are the device's starting colours, so nothing is emitted.
         d.SetColors(1, 0, 0xFFFFFF);
         d.SetRopBrush(0xCC, 9);
         d.SetColors(2, 0x0000FF, 0xFFFFFF);
         d.SetColors(2, 0x0000FF, 0xFFFFFF);
         // Same brush and ROP as before, yet the reference is repeated, because the colour change
         // made the device forget its cached brush.
         d.SetRopBrush(0xCC, 9);
       },
       {0x0000FF, 0xFFFFFF}, {2}, {0x12, 9, 0x1B, 0x12, 9, 0x14}},
      {"pen style, dash, clear", [&](RplBandDevice& d, RBPage&) { d.SetPen(2, dash); d.SetPen(2, nullptr); d.SetPen(2, nullptr); },
       {4, 2}, {6, 2}, {0x16, 2, 0x1C, 0x1D, 0x14}},
      {"line style", [](RplBandDevice& d, RBPage&) { d.SetLineStyle(17); }, {}, {17}, {0x1A, 0x14}},
      {"three spans of one call: one list",
       [](RplBandDevice& d, RBPage&) { d.Span(1, 2, 3); d.Span(4, 5, 6); d.Span(7, 8, 9); },
       {}, {3, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x32, 0x14}},
      {"spans of two calls: two lists",
       [](RplBandDevice& d, RBPage& p) { d.Span(1, 2, 3); p.NextSpanBatch(); d.Span(4, 5, 6); },
       {}, {1, 1, 2, 3, 1, 4, 5, 6}, {0x32, 0x32, 0x14}},
      {"a reset cache ends the list", [](RplBandDevice& d, RBPage&) { d.Span(1, 2, 3); d.ResetCache(); d.Span(4, 5, 6); },
       {}, {1, 1, 2, 3, 1, 4, 5, 6}, {0x32, 0x32, 0x14}},
      {"a state change ends the list", [](RplBandDevice& d, RBPage&) { d.Span(1, 2, 3); d.SetY(5); d.Span(4, 5, 6); },
       {}, {1, 1, 2, 3, 1, 4, 5, 6}, {0x32, 0x01, 5, 0x32, 0x14}},
      {"FillRect 255 x 255 and 256 x 1",
       [](RplBandDevice& d, RBPage&) { d.FillRect(0, 0, 255, 255); d.FillRect(0, 0, 1, 256); },
       {}, {1, 256}, {0x40, 255, 255, 0x41, 0x14}},
      {"Line short and long",
       [](RplBandDevice& d, RBPage&) { d.Line(10, 10, 20, 5); d.Line(20, 5, 300, 5); d.Line(300, 5, 310, 6); },
       {}, {5, 300}, {0x01, 10, 0x03, 10, 0x22, 0xFB, 10, 0x20, 0x22, 1, 10, 0x14}},
      {"LineDDA", [&](RplBandDevice& d, RBPage&) { d.LineDDA(&dda); },
       {},
       {static_cast<uint16_t>(dda.middleRuns), static_cast<uint16_t>(dda.error), static_cast<uint16_t>(dda.adjustUp),
        static_cast<uint16_t>(dda.adjustDown), static_cast<uint16_t>(dda.firstRun), static_cast<uint16_t>(dda.lastRun),
        static_cast<uint16_t>(dda.baseRun), 20, 7},
       {0x01, 5, 0x03, 10, 0x24, 0x96, 0x14}},
      {"bitmaps: shortest references",
       [](RplBandDevice& d, RBPage&) { d.BltBitmap(0, 0, 5); d.StretchBitmap(0, 0, 70000); d.BltBitmap(0, 0, 256); },
       {70000}, {256}, {0x12, 5, 0x51, 0x10, 0x54, 0x11, 0x51, 0x14}},
      {"glyphs and a run", [](RplBandDevice& d, RBPage&) {
         // After opcode 0x64 and the count, each glyph is stored as y step, x step, number minus
         // one: b is 0, 8, 3 and c is 1, 8, 4.
         const QMPOINT a{10, 4}, b{18, 4}, c{26, 5};
         d.GlyphRun(3, 7, &a);
         d.GlyphRun(4, 7, &b);
         d.GlyphRun(5, 7, &c);
         // The run left the position at c, so going back to a costs y -1 and x -16; glyph set 7 is
         // still selected and is not referenced again.
         d.Glyph(1, 7, &a);
       },
       {}, {}, {0x12, 7, 0x01, 4, 0x03, 10, 0x64, 3, 0, 0, 2, 0, 8, 3, 1, 8, 4,
                0x01, static_cast<uint8_t>(-1), 0x03, static_cast<uint8_t>(-16), 0x60, 0, 0x14}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ChunkView c = recordBand0(r.draw);
    EXPECT_EQ(c.dwords, r.dwords);
    EXPECT_EQ(c.words, r.words);
    EXPECT_EQ(c.bytes, r.bytes);
  }
}

TEST(Encoder, ContinuationChunks) {
  // The smallest chunk limit (100, budget 97): spans of separate calls make
  // 9 charged bytes each, so chunks continue; continuations take ids from the
  // page's counter (band count + k) and type 9.
  RecordedPage p(200, 40, 20, recordtest::smallChunkBudget(2));
  ASSERT_EQ(p.page()->ChunkLimit(), 100);
  for (int i = 0; i < 30; ++i) {
    p.band(0)->Span(static_cast<WORD>(i % 20), 0, static_cast<WORD>(i + 1));
    // Without this the spans would join one list at 6 bytes each. A list of its own costs 9:
    // opcode 1, count 2, three words 6. At most eight fit beside the 22-byte header (94 of 100),
    // so thirty spans need at least four chunks.
    p.page()->NextSpanBatch();
  }
  p.band(1)->FillRect(20, 0, 21, 5);
  ASSERT_EQ(p.close(), 0);
  const auto all = recordtest::chunks(p.host.spool());
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].id, 1u);
  EXPECT_EQ(all[0].type, kRplChunk);
  // Ids 1 and 2 belong to the first chunks of the two bands.
  DWORD expectedNext = 3;  // band count 2 + 1
  size_t i = 0;
  for (; i < all.size() && all[i].band == 0; ++i) {
    const ChunkView& c = all[i];
    const size_t size = 22 + 4 * c.dwords.size() + 2 * c.words.size() + c.bytes.size();
    EXPECT_LE(size, 100u);
    if (i > 0) {
      EXPECT_EQ(c.type, kRplContinuation);
      EXPECT_EQ(c.id, expectedNext++);
    }
    // A chunk that does not end the list must end with a reference. This test of the last byte
    // works only while ids stay below 20, which is 0x14.
    if (c.bytes.back() != 0x14) {
      ASSERT_GE(c.bytes.size(), 2u);
      EXPECT_EQ(c.bytes[c.bytes.size() - 2], 0x12);  // a byte reference to the next
      // The counter already names the following chunk: chunk 1 must refer to 3; chunk 3 then
      // advances it to 4 and must refer to 4.
      EXPECT_EQ(c.bytes.back(), expectedNext);
    }
  }
  EXPECT_GE(i, 3u);
  ASSERT_LT(i, all.size());
  EXPECT_EQ(all[i].id, 2u);  // band 1 keeps its own id
  EXPECT_EQ(all[i].type, kRplChunk);
}

TEST(Encoder, DashLargerThanAnyChunkFailsThePage) {
  // The smallest chunk limit holds 17 dash entries at most.
  RecordedPage p(200, 20, 20, recordtest::smallChunkBudget(1));
  std::vector<BYTE> dash(4 + 4 * 18, 0);
  vel::storeLE16(&dash[0], 18);
  vel::storeLE16(&dash[2], 18);
  // A dash cannot be split over chunks. Header 22, opcode 1, two words 4 and eighteen entries 72
  // make 99, above the budget of 97; seventeen entries make 95.
  p.band(0)->SetPen(1, dash.data());
  EXPECT_LT(p.handle.status, 0);
  EXPECT_LT(p.close(), 0);
  // A failed page gets no final chunk from its devices, so the spool stays empty.
  EXPECT_TRUE(p.host.spool().empty());
  RecordedPage q(200, 20, 20, recordtest::smallChunkBudget(1));
  vel::storeLE16(&dash[2], 17);
  q.band(0)->SetPen(1, dash.data());
  EXPECT_EQ(q.close(), 0);
  const auto chunks = recordtest::chunks(q.host.spool());
  ASSERT_FALSE(chunks.empty());
  // The last chunk is the one examined because the dash may have been moved to a continuation.
  EXPECT_EQ(chunks.back().dwords.size(), 17u);
}
