// Tests of the plug-in adapter slots with a recording stand-in plug-in, and
// of the brush cache of the own output types.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "render/lines.h"
#include "testing/context_fixture.h"

using rastertest::ContextFixture;

namespace {

struct BlitCall {
  int x, y, width, height;
  bool source;
  BYTE rop;
};
struct Recorder {
  std::vector<BlitCall> blits;
  std::vector<LineDDARecord> lines;
  std::vector<std::pair<int, int>> pixels;
  int realized = 0, released = 0;
};
Recorder* g_recorder = nullptr;

WORD fakeBrush(void*, void* brushOrBuffer, void* buffer, DWORD, BYTE, BYTE, COLORREF, COLORREF) {
  if (brushOrBuffer == nullptr && buffer == nullptr) return 8;
  if (buffer == nullptr) {
    ++g_recorder->released;
  } else {
    ++g_recorder->realized;
  }
  return 0;
}
void fakePixel(void*, QMBITMAP*, WORD x, WORD y, COLORREF, BYTE) {
  g_recorder->pixels.emplace_back(static_cast<SHORT>(x), static_cast<SHORT>(y));
}
void fakeLine(void*, QMBITMAP*, LineDDARecord* line, WORD, WORD, BYTE, COLORREF) { g_recorder->lines.push_back(*line); }
SHORT fakeBlit(void*, QMBITMAP*, WORD x, WORD y, WORD width, WORD height, QMBITMAP* source, BYTE rop, void*, DRAWMODE*,
               WORD, const BYTE*, BYTE) {
  g_recorder->blits.push_back({static_cast<SHORT>(x), static_cast<SHORT>(y), width, height, source != nullptr, rop});
  return 0;
}

// A context whose slots are the adapter's, driving the recording plug-in.
struct PluginFixture : ContextFixture {
  Recorder recorder;
  PluginFixture(SHORT top, WORD height, bool withLine = true) : ContextFixture(kRenderPlanar8, 100, height, top) {
    g_recorder = &recorder;
    context->capabilities = RPCapabilities{};
    context->capabilities.brush = fakeBrush;
    context->capabilities.pixel = fakePixel;
    context->capabilities.line = withLine ? fakeLine : nullptr;
    context->capabilities.blit = fakeBlit;
    context->fillSlot = RPFillRect;
    context->lineSlot = RPDrawLine;
    context->brushSelectSlot = RPSelectBrush;
    context->blitSlot = RPBltBitmap;
    context->glyphsSlot = RPDrawGlyphs;
  }
  ~PluginFixture() {
    RLDestroyRenderContext(context);
    context = nullptr;
    g_recorder = nullptr;
  }
};

}  // namespace

TEST(PluginAdapter, FillsAreCutToTheBandRows) {
  PluginFixture f(40, 20);
  f.context->bandClip = 1;
  f.fill(5, 30, 10, 5);    // wholly above
  f.fill(5, 61, 10, 5);    // below
  f.fill(5, 35, 10, 10);   // crosses the top
  f.fill(-3, 55, 10, 10);  // crosses the bottom
  ASSERT_EQ(f.recorder.blits.size(), 2u);
  EXPECT_EQ(f.recorder.blits[0].y, 0);
  EXPECT_EQ(f.recorder.blits[0].height, 5);
  EXPECT_EQ(f.recorder.blits[1].x, -3);
  EXPECT_EQ(f.recorder.blits[1].y, 15);
  EXPECT_EQ(f.recorder.blits[1].height, 5);
  EXPECT_FALSE(f.recorder.blits[1].source);
}

TEST(PluginAdapter, LineInsideTheBandPassesWithBandRows) {
  PluginFixture f(40, 20);
  f.context->bandClip = 1;
  f.line(3, 42, 30, 55);
  ASSERT_EQ(f.recorder.lines.size(), 1u);
  LineDDARecord expected{};
  RLLineSetup(3, 42, 30, 55, false, &expected);
  const LineDDARecord& got = f.recorder.lines[0];
  EXPECT_EQ(got.y0, 2);
  EXPECT_EQ(got.y1, 15);
  EXPECT_EQ(got.x0, expected.x0);
  EXPECT_EQ(got.x1, expected.x1);
  EXPECT_EQ(got.firstRun, expected.firstRun);
  EXPECT_EQ(got.middleRuns, expected.middleRuns);
  EXPECT_EQ(got.error, expected.error);
  // Wholly above or below: nothing.
  f.line(0, 0, 50, 39);
  f.line(0, 60, 50, 99);
  EXPECT_EQ(f.recorder.lines.size(), 1u);
}

TEST(PluginAdapter, LineCrossingTheBandIsCut) {
  // The piece handed over draws exactly the pixels of the whole line that lie
  // in the band, with band-relative rows.
  PluginFixture f(40, 20, /*withLine=*/false);
  f.context->bandClip = 1;
  f.line(2, 30, 47, 71);
  LineDDARecord whole{};
  RLLineSetup(2, 30, 47, 71, false, &whole);
  std::vector<std::pair<int, int>> expected;
  RLWalkLine(whole, [&](int x, int y) {
    if (y >= 40 && y < 60) expected.emplace_back(x, y - 40);
  });
  EXPECT_EQ(f.recorder.pixels, expected);
  EXPECT_FALSE(expected.empty());
}

TEST(PluginAdapter, ClipLineToBandPieces) {
  struct Case {
    SHORT x0, y0, x1, y1;
  } cases[] = {{0, 0, 40, 13}, {0, 0, 7, 40}, {5, 30, 0, 0}, {0, 12, 30, 12}, {3, 0, 4, 30}, {0, 19, 60, 0}};
  for (const Case& c : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1 << (keep ? " kept" : ""));
      LineDDARecord whole{};
      RLLineSetup(c.x0, c.y0, c.x1, c.y1, keep, &whole);
      std::vector<std::pair<int, int>> expected;
      RLWalkLine(whole, [&](int x, int y) {
        if (y >= 8 && y < 16) expected.emplace_back(x, y - 8);
      });
      LineDDARecord piece = whole;
      RPClipLineToBand(8, 16, &piece);
      std::vector<std::pair<int, int>> got;
      RLWalkLine(piece, [&](int x, int y) { got.emplace_back(x, y); });
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(PluginAdapter, BrushIsReleasedBeforeEachRealization) {
  PluginFixture f(0, 10);
  f.solidBrush(0x123456);
  f.solidBrush(0x654321);
  EXPECT_EQ(f.recorder.realized, 2);
  EXPECT_EQ(f.recorder.released, 1);
  RLDestroyRenderContext(f.context);
  f.context = nullptr;
  EXPECT_EQ(f.recorder.released, 2);  // and at destruction
}

TEST(BrushCache, MostRecentlyUsedSlots) {
  // 32 x 32 tiles give a type 15 cache of 20 slots.
  ContextFixture f(kRenderPlanar8, 16, 2, 0, nullptr, 0, 4);
  ASSERT_EQ(f.context->brushSlots, 20);
  int realizations = 0;
  auto select = [&](COLORREF colour, COLORREF background) {
    f.context->background = background;
    const BYTE* before = f.context->realizedPattern;
    f.solidBrush(colour);
    if (f.context->realizedPattern != before) ++realizations;
    return f.context->brushHead;
  };
  const WORD first = select(0x0000FF, 0xFFFFFF);
  EXPECT_EQ(select(0x0000FF, 0xFFFFFF), first);  // a hit at the head
  const WORD other = select(0x0000FF, 0x000000);  // another background: another slot
  EXPECT_NE(other, first);
  EXPECT_EQ(select(0x0000FF, 0xFFFFFF), first);  // a hit moves its slot to the front
  // Fill every slot; the next new key reuses the least recently used one.
  for (COLORREF c = 1; c <= 18; ++c) select(c, 0xFFFFFF);
  const WORD reused = select(0xABCDEF, 0xFFFFFF);
  EXPECT_EQ(reused, other);
  // The list still reaches every slot once and ends.
  std::vector<int> seen(f.context->brushSlots, 0);
  WORD slot = f.context->brushHead;
  for (int steps = 0; slot != kRLSlotEnd && steps <= f.context->brushSlots; ++steps) {
    ++seen[slot];
    slot = vel::loadLE16(f.context->brushCache + slot * kRLBrushSlotHeaderBytes + 12);
  }
  for (int s : seen) EXPECT_EQ(s, 1);
  EXPECT_GT(realizations, 0);
}

TEST(BrushCache, HatchScaledToTheTile) {
  // Hatch 2 in a 16 x 16 tile: cells of 16, every 4th source pixel and row,
  // so tile row r has one mask bit, at column (8 + r) mod 16.
  const RenderType types[] = {kRenderMono, kRenderPlanar1, kRenderIndexed8, kRenderPlanar8};
  for (RenderType type : types) {
    SCOPED_TRACE(type);
    ContextFixture f(type, 16, 1, 0, nullptr, 0, 2);
    f.colours(0, 0x000000);
    std::vector<uint8_t> hatched = rastertest::brushRecord(70, 2, 0xFFFFFF, 2);
    f.context->brushId = 70;
    f.context->brushRecord = hatched.data();
    f.context->brushSelectSlot(f.context);
    ASSERT_NE(f.context->realizedMask, nullptr);
    for (int r = 0; r < 16; ++r) {
      const BYTE* mask = f.context->realizedMask + 2 * r;
      const int column = (8 + r) % 16;
      EXPECT_EQ(mask[column / 8], 0x80 >> (column % 8)) << r;
      EXPECT_EQ(mask[1 - column / 8], 0) << r;
    }
    // White on a black background: the pattern is the mask.
    const BYTE* pattern = f.context->realizedPattern;
    if (type == kRenderMono) {
      EXPECT_EQ(pattern[2 * 3 + 1], 0x80 >> 3);  // row 3: column 11
      EXPECT_EQ(pattern[2 * 3], 0);
    } else if (type == kRenderPlanar8) {
      EXPECT_EQ(pattern[3 * 16 * 3 + 16 + 11], 0xFF);  // row 3, green plane, column 11
      EXPECT_EQ(pattern[3 * 16 * 3 + 16 + 10], 0x00);
    }
  }
}

TEST(BrushCache, UnhandledBrushDrawsNothing) {
  ContextFixture f(kRenderMono, 16, 1);
  f.context->rop3 = 0xF0;
  f.solidBrush(0xFFFFFF);
  std::vector<uint8_t> hatched = rastertest::brushRecord(70, 9, 0xFFFFFF);  // style 9: not a brush style
  f.context->brushId = 70;
  f.context->brushRecord = hatched.data();
  f.context->brushSelectSlot(f.context);
  EXPECT_EQ(f.context->realizedPattern, nullptr);
  f.fill(0, 0, 16, 1);
  EXPECT_EQ(f.band.row(0)[0], 0x00);  // not the white tile of the brush before
}

TEST(BrushCache, MonoSolidWhiteAndBlack) {
  ContextFixture f(kRenderMono, 16, 1);
  f.solidBrush(0xFFFFFF);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(f.context->realizedPattern[r], 0xFF);
  f.solidBrush(0x000000);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(f.context->realizedPattern[r], 0x00);
}

TEST(BrushCache, PaletteIndex) {
  std::vector<DWORD> palette(256, 0x00FFFFFF);
  palette[3] = 0x00102030;
  palette[5] = 0x00102032;
  palette[6] = 0x0010202E;
  EXPECT_EQ(RLPaletteIndex(palette.data(), 0x302010, 0), 3);
  EXPECT_EQ(RLPaletteIndex(palette.data(), 0x312010, 0), 0);  // exact: missing gives 0
  EXPECT_EQ(RLPaletteIndex(palette.data(), 0x312010, 1), 3);
  // Two equally near entries (5 and 6 are 2 away from 0x30): the lower index.
  palette[3] = 0x00FFFFFF;
  EXPECT_EQ(RLPaletteIndex(palette.data(), 0x302010, 1), 5);
}

namespace {

// The objects of a direct page, by id, for the object source of a context.
struct DirectObjects {
  std::map<DWORD, std::vector<uint8_t>> records;
  int lookups = 0, releases = 0;
  static RLObject lookup(void* owner, DWORD id) {
    auto* self = static_cast<DirectObjects*>(owner);
    auto it = self->records.find(id);
    if (it == self->records.end()) return {};
    ++self->lookups;
    return {it->second.data(), static_cast<DWORD>(it->second.size())};
  }
  static void release(void* owner, DWORD) { ++static_cast<DirectObjects*>(owner)->releases; }
};

}  // namespace

TEST(BrushCache, PatternBrushOnADirectPageComesById) {
  // A direct page's pattern brush names its bitmap by id (a 32-bit field
  // cannot hold an address); the bitmap comes through the context's object
  // source, own types and plug-in alike, and each lookup is released.
  DirectObjects objects;
  objects.records[5] = rastertest::bitmapRecord(5, 8, 8, 1, 1, 0, 0xF0);  // left half set
  const std::vector<uint8_t> brush = rastertest::brushRecord(70, 3, 5);
  {
    ContextFixture f(kRenderPlanar8, 16, 1);
    f.context->flags |= 1;
    f.context->owner = &objects;
    f.context->objects = {DirectObjects::lookup, DirectObjects::release};
    f.colours(0x0000FF, 0xFFFFFF);
    f.context->rop3 = 0xF0;
    f.context->brushId = 70;
    f.context->brushRecord = brush.data();
    f.context->brushSelectSlot(f.context);
    ASSERT_NE(f.context->realizedPattern, nullptr);
    f.fill(0, 0, 8, 1);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(f.band.row(0, 1)[x], x < 4 ? 0x00 : 0xFF) << x;  // red, white
    f.context->owner = &f.host;  // its own blocks are the host's
  }
  PluginFixture f(0, 4);
  f.context->flags |= 1;
  void* owner = f.context->owner;
  f.context->owner = &objects;
  f.context->objects = {DirectObjects::lookup, DirectObjects::release};
  f.context->brushId = 70;
  f.context->brushRecord = brush.data();
  f.context->brushSelectSlot(f.context);
  f.context->owner = owner;
  EXPECT_EQ(f.recorder.realized, 1);
  EXPECT_EQ(objects.lookups, 2);
  EXPECT_EQ(objects.releases, 2);
}
