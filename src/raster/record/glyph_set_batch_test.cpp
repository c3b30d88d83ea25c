// The glyph-set batch: sets cut at 255 glyphs and at the chunk limit, the
// record layout, the glyph memory it owns, and glyph runs that reference
// its sets played back through the renderer.
#include "record/glyph_set_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "record/record_fixture.h"

using recordtest::RecordedPage;

namespace {

struct GlyphSetView {
  DWORD id;
  WORD band;
  DWORD size;
  std::vector<RBGlyphSize> glyphs;
  std::vector<std::vector<uint8_t>> bits;
};

// Every glyph-set record of the spool file, in file order, checked against
// its own sizes.
std::vector<GlyphSetView> glyphSets(const std::vector<uint8_t>& spool) {
  std::vector<GlyphSetView> out;
  for (const auto& [at, id] : recordtest::indexEntries(spool)) {
    if (vel::loadLE16(&spool[at + 4]) != kRplGlyphSet) continue;
    GlyphSetView v{id, vel::loadLE16(&spool[at + 6]), vel::loadLE32(&spool[at + 8]), {}, {}};
    const WORD n = vel::loadLE16(&spool[at + kRplGlyphSetCountOffset]);
    DWORD expected = kRplGlyphSetHeaderSize + 2u * n;
    for (WORD i = 0; i < n; ++i) {
      const DWORD start = at + kRplGlyphSetHeaderSize + 2u * n + vel::loadLE16(&spool[at + 14 + 2 * i]) + 4u * i;
      const RBGlyphSize g{vel::loadLE16(&spool[start + 2]), vel::loadLE16(&spool[start])};
      v.glyphs.push_back(g);
      const DWORD b = RBGlyphBitBytes(g.width, g.height);
      v.bits.emplace_back(spool.begin() + start + 4, spool.begin() + start + 4 + b);
      expected += 4 + b;
    }
    EXPECT_EQ(v.size, expected) << "set " << id;
    out.push_back(std::move(v));
  }
  return out;
}

// A glyph block in host memory: rows of the given width, each row's bytes
// set to its row number + seed (bits beyond the width cleared).
struct HostGlyph {
  RBPAHandle memory;
  BYTE* bits;
};
HostGlyph makeGlyph(RecordedPage& p, DWORD width, DWORD height, BYTE seed) {
  const DWORD rowBytes = RBGlyphRowBytes(width);
  const RBPACallbackTable* cb = p.host.callbacks();
  const RBPAHandle h = cb->RBPAGlobalAlloc(p.host.context(), nullptr, 0x42, rowBytes * height);
  auto* bits = static_cast<BYTE*>(cb->RBPAGlobalLock(p.host.context(), h));
  for (DWORD y = 0; y < height; ++y)
    for (DWORD i = 0; i < rowBytes; ++i) {
      const DWORD used = width > 8 * i ? width - 8 * i : 0;
      const BYTE mask = used >= 8 ? 0xFF : static_cast<BYTE>(0xFF00 >> used);
      bits[y * rowBytes + i] = static_cast<BYTE>((seed + y) & mask);
    }
  return {h, bits};
}

}  // namespace

TEST(GlyphSetBatch, The256thGlyphStartsANewSet) {
  RecordedPage p(64, 64, 16);
  ASSERT_EQ(p.openResult, 0);
  GlyphSetBatch* batch = p.page()->GlyphSetBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->Id(), 0u) << "an empty batch takes no id";
  const size_t blocksBefore = p.host.liveBlocks();
  DWORD firstId = 0;
  for (int i = 1; i <= 255; ++i) {
    const HostGlyph g = makeGlyph(p, 9, 3, static_cast<BYTE>(i));
    ASSERT_EQ(batch->AddGlyph(g.memory, g.bits, {9, 3}), i);
    if (i == 1) firstId = batch->Id();
  }
  EXPECT_EQ(batch->GlyphBits(255)[0], 255);
  EXPECT_EQ(firstId, 5u) << "the first shared id of a 4-band page";
  const HostGlyph last = makeGlyph(p, 40, 2, 7);
  EXPECT_EQ(batch->AddGlyph(last.memory, last.bits, {40, 2}), 1) << "the 256th glyph is number 1 of a new set";
  EXPECT_NE(batch->Id(), firstId);
  EXPECT_EQ(p.host.liveBlocks(), blocksBefore + 2) << "the written set's glyph memory was freed (the new glyph and the index block remain)";
  const DWORD secondId = batch->Id();
  ASSERT_EQ(p.close(), 0);
  EXPECT_EQ(p.host.liveBlocks(), 0u);

  const auto sets = glyphSets(p.host.spool());
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, firstId);
  EXPECT_EQ(sets[0].band, 4) << "a shared object carries the band count";
  ASSERT_EQ(sets[0].glyphs.size(), 255u);
  EXPECT_EQ(sets[0].bits[9], (std::vector<uint8_t>{10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0})) << "9 pixels: bit 0x80 of byte 1 kept";
  EXPECT_EQ(sets[1].id, secondId);
  ASSERT_EQ(sets[1].glyphs.size(), 1u);
  EXPECT_EQ(sets[1].glyphs[0].width, 40u);
  EXPECT_EQ(sets[1].glyphs[0].height, 2u);
}

TEST(GlyphSetBatch, TheChunkLimitCutsSetsButAnEmptySetTakesAnyGlyph) {
  // Limit 100: a 14-byte set holds one glyph of 64 bit bytes (82 bytes
  // counted); the next one writes it first. A 200-byte glyph forms a set of
  // its own.
  RecordedPage p(64, 64, 16, recordtest::smallChunkBudget(4));
  ASSERT_EQ(p.page()->ChunkLimit(), 100);
  GlyphSetBatch* batch = p.page()->GlyphSetBatch();
  const struct {
    DWORD width, height;
    BYTE number;
  } glyphs[] = {{8, 16, 1}, {8, 16, 1}, {8, 2, 2}, {33, 25, 1}, {1, 1, 1}};
  for (const auto& g : glyphs) {
    const HostGlyph h = makeGlyph(p, g.width, g.height, 1);
    EXPECT_EQ(batch->AddGlyph(h.memory, h.bits, {g.width, g.height}), g.number) << g.width << "x" << g.height;
  }
  ASSERT_EQ(p.close(), 0);
  const auto sets = glyphSets(p.host.spool());
  ASSERT_EQ(sets.size(), 4u);
  const size_t counts[] = {1, 2, 1, 1};
  for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i].glyphs.size(), counts[i]) << "set " << i;
  EXPECT_EQ(sets[2].size, kRplGlyphSetHeaderSize + 2 + 4 + 200) << "the large glyph alone";
  EXPECT_EQ(p.host.liveBlocks(), 0u);
}

TEST(GlyphSetBatch, NothingIsWrittenForAnEmptyBatchOrAFailedPage) {
  {
    RecordedPage p(64, 64, 16);
    ASSERT_EQ(p.close(), 0);
    EXPECT_TRUE(glyphSets(p.host.spool()).empty());
  }
  {
    RecordedPage p(64, 64, 16);
    const HostGlyph h = makeGlyph(p, 8, 8, 1);
    ASSERT_EQ(p.page()->GlyphSetBatch()->AddGlyph(h.memory, h.bits, {8, 8}), 1);
    p.page()->setStatus(kRBStatusSpoolWrite);
    EXPECT_EQ(p.close(), kRBStatusSpoolWrite);
    EXPECT_TRUE(glyphSets(p.host.spool()).empty());
    EXPECT_EQ(p.host.liveBlocks(), 0u) << "the glyph memory is freed all the same";
  }
  {
    // A glyph whose set could not have 16-bit sizes stays the caller's.
    RecordedPage p(64, 64, 16);
    const HostGlyph h = makeGlyph(p, 32, 16379, 1);
    EXPECT_EQ(p.page()->GlyphSetBatch()->AddGlyph(h.memory, h.bits, {32, 16379}), 0);
    EXPECT_EQ(p.page()->GlyphSetBatch()->Count(), 0);
    p.host.callbacks()->RBPAGlobalFree(p.host.context(), h.memory, nullptr);
  }
}

TEST(GlyphSetBatch, GlyphRunsPlayBackFromTheirSets) {
  // Glyphs of two sets (the first full at 255) drawn by glyph runs across a
  // band boundary, on a colour list; every plane is compared.
  constexpr WORD kW = 64, kH = 40, kBand = 16;
  RecordedPage p(kW, kH, kBand);
  GlyphSetBatch* batch = p.page()->GlyphSetBatch();
  // Glyph A: a 5 x 6 frame; filler glyphs; glyph B: a 3 x 3 block.
  const auto frame = [](int x, int y) { return x == 0 || y == 0 || x == 4 || y == 5; };
  auto add = [&](DWORD w, DWORD h, auto inked) {
    const HostGlyph g = makeGlyph(p, w, h, 0);
    const DWORD rb = RBGlyphRowBytes(w);
    std::memset(g.bits, 0, rb * h);
    for (DWORD y = 0; y < h; ++y)
      for (DWORD x = 0; x < w; ++x)
        if (inked(x, y)) g.bits[y * rb + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    return batch->AddGlyph(g.memory, g.bits, {w, h});
  };
  const BYTE a = add(5, 6, [&](DWORD x, DWORD y) { return frame(static_cast<int>(x), static_cast<int>(y)); });
  const DWORD setA = batch->Id();
  for (int i = 0; i < 254; ++i) add(1, 1, [](DWORD, DWORD) { return false; });
  const BYTE b = add(3, 3, [](DWORD, DWORD) { return true; });
  const DWORD setB = batch->Id();
  ASSERT_NE(setA, setB);

  const COLORREF red = 0x0000FF;
  struct Placed {
    BYTE glyph;
    DWORD set;
    int x, y;
  } placed[] = {{a, setA, 3, 2}, {a, setA, 10, 2}, {b, setB, 20, 13}, {a, setA, 30, 12}, {b, setB, 40, 30}};
  std::vector<COLORREF> expected(static_cast<size_t>(kW) * kH, 0xFFFFFF);
  for (const Placed& g : placed) {
    const int w = g.glyph == a && g.set == setA ? 5 : 3, h = g.set == setA ? 6 : 3;
    for (int band = g.y / kBand; band <= (g.y + h - 1) / kBand; ++band) {
      auto* device = static_cast<RplBandDevice*>(p.band(static_cast<WORD>(band)));
      device->SetColors(1, red, 0xFFFFFF);
      device->SetRopBrush(0xE2, 0xFF000000u | red);
      const QMPOINT at{static_cast<SHORT>(g.x), static_cast<SHORT>(g.y)};
      device->GlyphRun(g.glyph, g.set, &at);
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (g.set == setB || frame(x, y)) expected[static_cast<size_t>(g.y + y) * kW + g.x + x] = red;
  }
  ASSERT_EQ(p.close(), 0);
  EXPECT_EQ(p.playPixels(), expected);
}
