// Object realization: the realized records, the renderer objects made per
// list kind and colour treatment, and the per-page object cache.
#include "object_cache.h"

#include "band_state.h"
#include "marked_job_test_util.h"
#include "page_object.h"
#include "page_palette.h"

#include <gtest/gtest.h>

#include <set>

namespace vel::spool::testing {
namespace {

// Drives realization end to end against a fake renderer and checks what each step leaves behind. A
// RealizedRecord realizes one pen or brush, and its end deletes the object, which is how entries
// reach the cache. CreateRBPen and CreateRBBrush then fill the record's table, while the fake
// counts objects made and deleted and keeps the 16-byte description of each request. Pool bytes
// and these counters show whether anything stayed allocated. colourOf copies the colour out byte
// by byte because a brush colour starts at offset 2, where a direct DWORD read would be
// misaligned.
DWORD colourOf(const std::array<BYTE, 16>& description, size_t at) {
  DWORD c;
  std::memcpy(&c, description.data() + at, 4);
  return c;
}

TEST(Realization, PensAndBrushesAsTheRecordsStoreThem) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  // Input and expected record side by side. Style 6 survives only at a width above 1, and a
  // negative width gives style 5 with width 0 and the neutral class, although its colour is white.
  struct PenCase {
    const char* name;
    LogPen32 in;
    DWORD style;
    LONG width;
    bool neutral, grey, chromatic;
  } pens[] = {
      {"inside frame of width 1 is solid", {6, 1, 0x000080}, 0, 1, false, false, true},
      {"inside frame wider stays", {6, 3, 0x808080}, 6, 3, false, true, false},
      {"negative width is a null pen", {0, -2, 0xFFFFFF}, 5, 0, true, false, false},
      {"black is neutral", {2, 1, 0}, 2, 1, true, false, false},
  };
  for (const PenCase& c : pens) {
    SCOPED_TRACE(c.name);
    RealizedRecord<GOPPEN> pen(dc, kObjPen, &c.in);
    EXPECT_EQ(pen.result, sizeof(GOPPEN));
    EXPECT_EQ(pen.record.style, c.style);
    EXPECT_EQ(pen.record.widthX, c.width);
    EXPECT_EQ(pen.record.pageStamp, 1);
    // The unary plus passes a promoted copy, so the macro neither binds a reference to the
    // record's field nor prints a byte as a character.
    EXPECT_EQ(+pen.record.neutral, c.neutral ? 1 : 0);
    EXPECT_EQ(+pen.record.grey, c.grey ? 1 : 0);
    EXPECT_EQ(+pen.record.chromatic, c.chromatic ? 1 : 0);
  }
  // The arguments of logBrush are style, colour, hatch and background. In the second case
  // 0x01FF0000 and 0xFF0000 agree in their low 24 bits, so the hatch could not be seen and the
  // brush turns solid, yet the stored colour keeps its high byte.
  struct BrushCase {
    const char* name;
    _tagLogBrush16 in, stored;
  } brushes[] = {
      {"hatch above 5 is solid", logBrush(2, 0xFF, 6, 0xFFFFFF), logBrush(0, 0xFF, 0, 0)},
      {"hatch in its background colour is solid", logBrush(2, 0x01FF0000, 3, 0xFF0000), logBrush(0, 0x01FF0000, 0, 0)},
      {"hatched", logBrush(2, 0xFF, 3, 0xFFFFFF), logBrush(2, 0xFF, 3, 0xFFFFFF)},
      {"solid keeps no hatch", logBrush(0, 0x123456, 4, 7), logBrush(0, 0x123456, 0, 7)},
      {"hollow keeps no hatch", logBrush(1, 0, 2, 0), logBrush(1, 0, 0, 0)},
  };
  for (const BrushCase& c : brushes) {
    SCOPED_TRACE(c.name);
    RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &c.in);
    // Success for a brush is the constant 0x8003, whereas a pen answers with its record size.
    EXPECT_EQ(brush.result, kBrushRealized);
    EXPECT_EQ(+brush.record.logBrush.lbStyle, +c.stored.lbStyle);
    EXPECT_EQ(+brush.record.logBrush.lbColor, +c.stored.lbColor);
    EXPECT_EQ(+brush.record.logBrush.lbHatch, +c.stored.lbHatch);
    EXPECT_EQ(+brush.record.logBrush.lbBkColor, +c.stored.lbBkColor);
    EXPECT_EQ(brush.record.pattern, nullptr);
  }
  // Size queries, unknown styles, a pattern brush without its pattern.
  const _tagLogBrush16 pattern = logBrush(3, 0);
  // A null output record asks only for the size, so even the pattern brush without a pattern gets
  // an answer here. The object kind 3 has no record and gives 0.
  EXPECT_EQ(RealizeObject(dc, kObjPen, &pens[0].in, nullptr), sizeof(GOPPEN));
  EXPECT_EQ(RealizeObject(dc, kObjBrush, &pattern, nullptr), sizeof(GOPBRUSH));
  EXPECT_EQ(RealizeObject(dc, 3, &pattern, nullptr), 0u);
  GOPBRUSH out{};
  const DWORD before = job.poolBytes();
  // With an output record the missing pattern matters and the same brush is refused. The pool
  // figure taken just before proves that the refusal leaves no block behind.
  EXPECT_EQ(RealizeObject(dc, kObjBrush, &pattern, &out, nullptr), 0u);
  EXPECT_EQ(job.poolBytes(), before) << "nothing may stay allocated for a refused brush";
}

TEST(Realization, PatternBrushesOwnAConvertedCopyAndAreNeverCached) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  const _tagLogBrush16 lb = logBrush(3, 0);
  // planes and bits describe the source, planesOut and bitsOut the converted copy. Only the
  // reduction from 8 bits to 1 sets a white background, since the copy then has just set and clear
  // bits to tell apart.
  struct Case {
    const char* name;
    WORD planes, bits;
    BYTE planesOut, bitsOut;
    DWORD background;
  } cases[] = {
      {"one 1-bit plane", 1, 1, 1, 1, 0},
      {"three 8-bit planes", 3, 8, 3, 8, 0},
      {"one 8-bit plane becomes one bit on white", 1, 8, 1, 1, 0xFFFFFF},
      {"three 1-bit planes become three 8-bit planes", 3, 1, 3, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternBitmap8x8 p;
    p.planes = c.planes;
    p.bitsPerPixel = c.bits;
    for (int plane = 0; plane < 3; ++plane) {
      // Each source shows the same picture: 0xF0 sets the four left pixels, and 200 and 10 lie on
      // either side of the threshold of 128. The 8-bit plane reduced to one bit must therefore
      // give 0xF0 again.
      for (int i = 0; i < 64; ++i) {
        p.bits[plane][i] = c.bits == 1 ? BYTE(0xF0) : BYTE(i % 8 < 4 ? 200 : 10);
      }
    }
    RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &lb, &p);
    ASSERT_EQ(brush.result, kBrushRealized);
    const QMBITMAP* copy = brush.record.pattern;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->bmPlanes, c.planesOut);
    EXPECT_EQ(copy->bmBitsPixel, c.bitsOut);
    // Eight 1-bit pixels fit in one byte, so this form needs a padding byte in every row.
    EXPECT_EQ(copy->bmWidthBytes % 2, 0) << "rows of the copy are of even length";
    EXPECT_EQ(+brush.record.logBrush.lbBkColor, c.background);
    // Every form keeps the left half set and the right half clear.
    if (c.bitsOut == 1) {
      EXPECT_EQ(copy->bmBits[0], 0xF0);
    } else {
      // Bytes 0 and 7 are the first and last pixel of the top row. A set bit widens to 0xFF, while
      // 8-bit values are copied unchanged.
      EXPECT_EQ(copy->bmBits[0], c.bits == 1 ? 0xFF : 200);
      EXPECT_EQ(copy->bmBits[7], c.bits == 1 ? 0x00 : 10);
    }
    EXPECT_GT(job.poolBytes(), 0u);
    // Deleting the brush early lets the next two checks tell caching from freeing: the count shows
    // it was not cached, the pool that its copy is gone.
    brush.release();
    EXPECT_EQ(job.cache()->brushCount(), 0u);
    EXPECT_EQ(job.poolBytes(), 0u) << "the pattern copy goes with the brush";
  }
  // The colour classes of a pattern of three 8-bit planes come from its pixels.
  PatternBitmap8x8 grey;
  grey.planes = 3;
  grey.bitsPerPixel = 8;
  for (auto& plane : grey.bits) {
    std::fill(std::begin(plane), std::end(plane), BYTE(0x80));
  }
  grey.bits[0][5] = 0xFF; // one pixel 0x8080FF: chromatic
  RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &lb, &grey);
  // The classes add up over the pixels: the 0x808080 ones set grey and the single odd one sets
  // chromatic, so both flags hold together.
  EXPECT_EQ(+brush.record.grey, 1);
  EXPECT_EQ(+brush.record.chromatic, 1);
  EXPECT_EQ(+brush.record.neutral, 0);
}

TEST(ObjectCache, ARealizedObjectDeletedAndRealizedAgainKeepsItsRendererObjects) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  // A made-up handle is enough, because it is only passed through to the fake renderer.
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  const _tagLogBrush16 blue = logBrush(0, 0xFF0000);
  const LogPen32 red{0, 1, 0x0000FF};
  void* brushObject = nullptr;
  void* penObject = nullptr;
  {
    // Both records live in an inner scope. Leaving it deletes the pen and the brush, which moves
    // them with their renderer handles into the cache.
    RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &blue);
    RealizedRecord<GOPPEN> pen(dc, kObjPen, &red);
    brushObject = CreateRBBrush(recording, dc, 1, 1, &brush.record);
    penObject = CreateRBPen(recording, dc, 1, 1, &pen.record);
    ASSERT_NE(brushObject, nullptr);
    ASSERT_NE(penObject, nullptr);
    EXPECT_EQ(CreateRBBrush(recording, dc, 1, 1, &brush.record), brushObject) << "made once per kind and treatment";
  }
  EXPECT_EQ(job.cache()->brushCount(), 1u);
  EXPECT_EQ(job.cache()->penCount(), 1u);
  EXPECT_EQ(job.renderer.deleted, 0);
  // Equal logical objects are found in the cache, and the entry moves into the new record with its
  // table. The count of 0 below shows that it was moved and not copied, so two records never own
  // the same handles.
  RealizedRecord<GOPBRUSH> again(dc, kObjBrush, &blue);
  RealizedRecord<GOPPEN> penAgain(dc, kObjPen, &red);
  EXPECT_EQ(again.record.handles[1][1], brushObject);
  EXPECT_EQ(penAgain.record.handles[1][1], penObject);
  EXPECT_EQ(CreateRBBrush(recording, dc, 1, 1, &again.record), brushObject);
  // Still the two objects from the first scope: the call above was answered from the table.
  EXPECT_EQ(job.renderer.created, 2);
  EXPECT_EQ(job.cache()->brushCount(), 0u);
  // A different colour is a different object.
  const _tagLogBrush16 green = logBrush(0, 0x00FF00);
  RealizedRecord<GOPBRUSH> other(dc, kObjBrush, &green);
  // The colour is part of what the cache compares, so green misses and starts with an empty table.
  EXPECT_EQ(other.record.handles[1][1], nullptr);
}

TEST(ObjectCache, AFullListEvictsItsOldestEntryWithItsRendererObjects) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  struct Case {
    const char* name;
    SHORT style;
    size_t capacity;
  } cases[] = {{"brushes", kObjBrush, kCachedBrushes}, {"pens", kObjPen, kCachedPens}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is emptied before the counters are reset, so deletions left from the previous case
    // are not counted in this one.
    DeleteObjectCache(dc);
    job.renderer = FakeRenderer{};
    // Returns the handle found in, or made for, slot [0][1]. The value is read before the record's
    // destructor runs, so the object is deleted again by the time the caller has it.
    auto realizeAndDelete = [&](DWORD colour, bool makeObject) {
      if (c.style == kObjBrush) {
        const _tagLogBrush16 lb = logBrush(0, colour);
        RealizedRecord<GOPBRUSH> b(dc, kObjBrush, &lb);
        if (makeObject) {
          CreateRBBrush(recording, dc, 0, 1, &b.record);
        }
        return b.record.handles[0][1];
      }
      const LogPen32 lp{0, 1, colour};
      RealizedRecord<GOPPEN> p(dc, kObjPen, &lp);
      if (makeObject) {
        CreateRBPen(recording, dc, 0, 1, &p.record);
      }
      return p.record.handles[0][1];
    };
    // The inclusive bound makes one object more than fits. For pens that is eleven colours, 0x100
    // to 0x10A, in a list of ten, so 0x100 is pushed out.
    for (DWORD i = 0; i <= c.capacity; ++i) {
      realizeAndDelete(0x100 + i, true);
    }
    const size_t cached = c.style == kObjBrush ? job.cache()->brushCount() : job.cache()->penCount();
    EXPECT_EQ(cached, c.capacity);
    EXPECT_EQ(job.renderer.created, static_cast<int>(c.capacity) + 1);
    EXPECT_EQ(job.renderer.deleted, 1) << "the evicted object's renderer object is deleted";
    // The second still comes back with its object, the first is gone.
    EXPECT_NE(realizeAndDelete(0x101, false), nullptr);
    EXPECT_EQ(realizeAndDelete(0x100, false), nullptr);
  }
  // Ends the pen case, the last one. As the counters were reset for it, the equality below covers
  // the pens, and the empty pool covers both kinds.
  DeleteObjectCache(dc);
  EXPECT_EQ(job.renderer.deleted, job.renderer.created);
  EXPECT_EQ(job.poolBytes(), 0u);
}

TEST(ObjectCache, HandleTablesOfManyObjectsStayApartAndAreAllFreed) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  std::vector<std::unique_ptr<RealizedRecord<GOPPEN>>> pens;
  std::vector<std::unique_ptr<RealizedRecord<GOPBRUSH>>> brushes;
  std::set<void*> objects;
  // 64 objects of each kind exceed both capacities, 50 and 10, so the later clean-up goes through
  // eviction as well as through the cache's own deletion.
  for (DWORD i = 0; i < 64; ++i) {
    const LogPen32 lp{0, 1, 0x010203 * i};
    // Hatches 0 to 5 are all valid and no colour reaches the white background, so every brush
    // stays hatched. The added 1 keeps the first colour from being black.
    const _tagLogBrush16 lb = logBrush(2, 0x30201 * i + 1, static_cast<WORD>(i % 6), 0xFFFFFF);
    pens.push_back(std::make_unique<RealizedRecord<GOPPEN>>(dc, kObjPen, &lp));
    brushes.push_back(std::make_unique<RealizedRecord<GOPBRUSH>>(dc, kObjBrush, &lb));
    for (SHORT kind = 0; kind < 4; ++kind) {
      for (SHORT treatment = 0; treatment < 4; ++treatment) {
        objects.insert(CreateRBPen(recording, dc, kind, treatment, &pens.back()->record));
        objects.insert(CreateRBBrush(recording, dc, kind, treatment, &brushes.back()->record));
      }
    }
  }
  // 64 pens and 64 brushes with 4 x 4 slots each give 2048 objects. A slot shared between two
  // records would return the same pointer twice and make the set smaller.
  EXPECT_EQ(objects.size(), 64u * 2 * 16);
  EXPECT_EQ(objects.count(nullptr), 0u);
  // Index 4 is the first past the table, and -1 checks the lower bound, which matters because kind
  // and treatment are signed.
  EXPECT_EQ(CreateRBPen(recording, dc, 4, 0, &pens[0]->record), nullptr) << "a kind outside the table";
  EXPECT_EQ(CreateRBBrush(recording, dc, 0, -1, &brushes[0]->record), nullptr) << "a treatment outside the table";
  // Deleting the pens fills the cache with ten and evicts the others. The remaining entries keep
  // their renderer objects until DeleteObjectCache, so the totals match only after it.
  pens.clear();
  brushes.clear();
  DeleteObjectCache(dc);
  EXPECT_EQ(job.renderer.deleted, job.renderer.created);
  EXPECT_EQ(job.poolBytes(), 0u);
}

TEST(RendererObjects, ColoursAreMadeForTheListAndTreatment) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  // A pen case uses penColour and a brush case uses brush; the other field is ignored. Treatment 3
  // draws white, and elsewhere black becomes 0x010000.
  struct Case {
    const char* name;
    SHORT style; // 1 pen, 2 brush
    _tagLogBrush16 brush;
    DWORD penColour;
    SHORT kind, treatment;
    WORD madeStyle;
    DWORD colour, background;
  } cases[] = {
      {"black pen is near-black", 1, {}, 0, 1, 1, 0, 0x010000, 0},
      {"pen drawn white", 1, {}, 0x123456, 0, 3, 0, 0xFFFFFF, 0},
      {"coloured pen unchanged", 1, {}, 0x123456, 3, 1, 0, 0x123456, 0},
      {"black solid brush is near-black", 2, logBrush(0, 0, 0, 0), 0, 0, 1, 0, 0x010000, 0},
      {"solid brush drawn white", 2, logBrush(0, 0xFF, 0, 0), 0, 1, 3, 0, 0xFFFFFF, 0},
      {"hatch drawn white", 2, logBrush(2, 0xFF, 1, 0), 0, 1, 3, 2, 0xFFFFFF, 0xFFFFFF},
      {"black hatch on white", 2, logBrush(2, 0, 1, 0xFFFFFF), 0, 1, 1, 2, 0x010000, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts an empty list of descriptions for each case. The second and third pen have the same
    // colour and so may share a cached record, but they use slots [0][3] and [3][1], so each still
    // makes exactly one object.
    job.renderer = FakeRenderer{};
    if (c.style == 1) {
      const LogPen32 lp{0, 1, c.penColour};
      RealizedRecord<GOPPEN> pen(dc, kObjPen, &lp);
      ASSERT_NE(CreateRBPen(recording, dc, c.kind, c.treatment, &pen.record), nullptr);
      ASSERT_EQ(job.renderer.descriptions.size(), 1u);
      EXPECT_EQ(colourOf(job.renderer.descriptions[0], 12), c.colour);
      // Only the description is recoloured. The same pen may next be drawn with another treatment,
      // which needs its real colour.
      EXPECT_EQ(pen.record.colour, c.penColour) << "the realized pen keeps its colour";
    } else {
      RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &c.brush);
      ASSERT_NE(CreateRBBrush(recording, dc, c.kind, c.treatment, &brush.record), nullptr);
      ASSERT_EQ(job.renderer.descriptions.size(), 1u);
      const auto& d = job.renderer.descriptions[0];
      // In a brush description the style is at byte 0, the colour at 2 and the background at 8.
      EXPECT_EQ(d[0], c.madeStyle);
      EXPECT_EQ(colourOf(d, 2), c.colour);
      EXPECT_EQ(colourOf(d, 8), c.background);
    }
  }
}

TEST(RendererObjects, PatternsDrawnWhite) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  const _tagLogBrush16 lb = logBrush(3, 0);
  PatternBitmap8x8 mono;
  mono.planes = 1;
  mono.bitsPerPixel = 1;
  std::fill(std::begin(mono.bits[0]), std::end(mono.bits[0]), BYTE(0x55));
  PatternBitmap8x8 colour;
  colour.planes = 3;
  colour.bitsPerPixel = 8;
  // Plane 1, index 9 is row 1, pixel 1, the only byte set; it is looked for again in the
  // interleaved copy below.
  colour.bits[1][9] = 0x40;
  RealizedRecord<GOPBRUSH> monoBrush(dc, kObjBrush, &lb, &mono);
  RealizedRecord<GOPBRUSH> colourBrush(dc, kObjBrush, &lb, &colour);
  // Taken once both brushes own their pattern copies, so later growth can only come from renderer
  // objects and temporary copies.
  const DWORD before = job.poolBytes();
  ASSERT_NE(CreateRBBrush(recording, dc, 0, 3, &monoBrush.record), nullptr);
  ASSERT_NE(CreateRBBrush(recording, dc, 1, 3, &colourBrush.record), nullptr);
  ASSERT_NE(CreateRBBrush(recording, dc, 1, 1, &colourBrush.record), nullptr);
  ASSERT_EQ(job.renderer.descriptions.size(), 3u);
  // A one-bit pattern drawn white is a solid white brush.
  EXPECT_EQ(job.renderer.descriptions[0][0], 0);
  EXPECT_EQ(colourOf(job.renderer.descriptions[0], 2), 0xFFFFFFu);
  EXPECT_TRUE(job.renderer.patterns[0].empty());
  // A colour pattern drawn white: a white copy; otherwise the brush's own.
  const auto& white = job.renderer.patterns[1];
  ASSERT_FALSE(white.empty());
  EXPECT_TRUE(std::all_of(white.begin(), white.end(), [](BYTE b) { return b == 0xFF; }));
  ASSERT_FALSE(job.renderer.patterns[2].empty());
  const size_t stride = colourBrush.record.pattern->bmWidthBytes;
  // Rows of the three planes alternate, so row 1 of plane 1 is stored row 1 x 3 + 1 = 4. With a
  // stride of 8 the pixel is byte 33.
  EXPECT_EQ(job.renderer.patterns[2][(1 * 3 + 1) * stride + 1], 0x40) << "row 1, green plane, pixel 1";
  EXPECT_EQ(job.poolBytes(), before + 3 * FakeRenderer::kObjectSize) << "the white copy is freed";
  EXPECT_EQ(colourBrush.record.pattern->bmBits[0], 0) << "the brush's own pattern is untouched";
}

TEST(RendererObjects, AnObjectUsedOnANewPageLosesTheOldPagesObjects) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  const LogPen32 lp{0, 1, 0x00FF00};
  const _tagLogBrush16 lb = logBrush(3, 0);
  PatternBitmap8x8 mono;
  mono.planes = 1;
  mono.bitsPerPixel = 1;
  RealizedRecord<GOPPEN> pen(dc, kObjPen, &lp);
  RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &lb, &mono);
  CreateRBPen(recording, dc, 0, 1, &pen.record);
  CreateRBBrush(recording, dc, 0, 1, &brush.record);
  // The stamp still equals the page counter, so the check must leave the tables alone.
  PenCheckPage(&pen.record, dc);
  BrushCheckPage(&brush.record, dc);
  EXPECT_EQ(job.renderer.deleted, 0) << "same page";
  // Moving the counter makes both stamps stale. The next check deletes one object per record,
  // clears the slots and restamps the record.
  dc->PageCounter = 2;
  PenCheckPage(&pen.record, dc);
  BrushCheckPage(&brush.record, dc);
  EXPECT_EQ(job.renderer.deleted, 2);
  EXPECT_EQ(pen.record.handles[0][1], nullptr);
  EXPECT_EQ(brush.record.handles[0][1], nullptr);
  EXPECT_EQ(pen.record.pageStamp, 2);
  EXPECT_NE(brush.record.pattern, nullptr) << "the pattern stays with the brush";
}

TEST(RendererObjects, WithoutTheRecordersRealizationNothingIsMade) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  // Takes away the entry through which renderer objects are made.
  job.block->entries[6] = nullptr;
  const LogPen32 lp{0, 1, 0};
  RealizedRecord<GOPPEN> pen(dc, kObjPen, &lp);
  EXPECT_EQ(CreateRBPen(nullptr, dc, 0, 1, &pen.record), nullptr);
  // An unbound entry gives null without becoming a job error, unlike a failed call.
  EXPECT_EQ(dc->JobError, 0);
}

// A page recorded as palette indices: realization enters the colours of
// pens and brushes in the page palette while it is collected, and the
// palette list's renderer objects carry palette marks.
TEST(RendererObjects, PaletteListsGetTheMarksOfTheColours) {
  MarkedJob job;
  DeviceContext* dc = job.context();
  ASSERT_EQ(ResetPageData(dc), 0); // palette collected from here on
  RBPageHandle* recording = reinterpret_cast<RBPageHandle*>(0x1000);
  const LogPen32 blackPen{0, 1, 0};
  const LogPen32 redPen{0, 1, 0x0000FF};
  const _tagLogBrush16 green = logBrush(0, 0x00FF00);
  RealizedRecord<GOPPEN> black(dc, kObjPen, &blackPen);
  RealizedRecord<GOPPEN> red(dc, kObjPen, &redPen);
  RealizedRecord<GOPBRUSH> brush(dc, kObjBrush, &green);
  // An index of 0 means the colour is not in the palette, so a nonzero answer proves that
  // realizing the pen entered it.
  ASSERT_NE(GetUsedPaletteIndex(dc, 0x0000FF), 0) << "the pen's colour was entered";
  ASSERT_NE(GetUsedPaletteIndex(dc, 0x00FF00), 0) << "the brush's colour was entered";
  ASSERT_NE(CreateRBPen(recording, dc, kListPalette, 2, &black.record), nullptr);
  ASSERT_NE(CreateRBPen(recording, dc, kListPalette, 2, &red.record), nullptr);
  ASSERT_NE(CreateRBBrush(recording, dc, kListPalette, 2, &brush.record), nullptr);
  ASSERT_EQ(job.renderer.descriptions.size(), 3u);
  // Black goes as its near-black twin, which has its own index (1).
  EXPECT_EQ(colourOf(job.renderer.descriptions[0], 12), static_cast<DWORD>(GetUsedPaletteIndex(dc, 0x010000)));
  // Pins the exact value as well: the comparison above would also pass if both sides were 0.
  EXPECT_EQ(colourOf(job.renderer.descriptions[0], 12), kPaletteMark | 1);
  EXPECT_EQ(colourOf(job.renderer.descriptions[1], 12), static_cast<DWORD>(GetUsedPaletteIndex(dc, 0x0000FF)));
  EXPECT_EQ(colourOf(job.renderer.descriptions[2], 2), static_cast<DWORD>(GetUsedPaletteIndex(dc, 0x00FF00)));
  // Nothing is entered once collection has stopped.
  job.block->paletteCollection = 0;
  const LogPen32 bluePen{0, 1, 0xFF0000};
  RealizedRecord<GOPPEN> blue(dc, kObjPen, &bluePen);
  // Realization still works after collection has ended, but blue gets no index.
  EXPECT_EQ(GetUsedPaletteIndex(dc, 0xFF0000), 0);
}

TEST(Realization, SaturatedScaling) {
  // 40000 is above the SHORT range and is held at 32767.
  EXPECT_EQ(SafeScaleSigned16(4, 10000), 32767);
  EXPECT_EQ(SafeScaleSigned16(4, -10000), -32768);
  EXPECT_EQ(SafeScaleSigned16(3, -5), -15);
  // The product 32768 is just one too large, a case that plain 16-bit negation would wrap back to
  // -32768.
  EXPECT_EQ(SafeScaleSigned16(-1, -32768), 32767);
}

} // namespace
} // namespace vel::spool::testing
