// The stand-in engine's contracts: clip enumeration, clip lines, region
// fills, brush realization across passes and the fallbacks after a hook
// refuses a call, checked against a scripted driver.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace vel::engine {
namespace {

// The rectangles are 2 x 2 with a 2-pixel gap, so they never overlap, and rectangle i starts at x
// = 4i. A test can therefore tell from a left edge which one it got: the eighth starts at 28.
std::vector<RECTL> rectsOf(int n) {
  std::vector<RECTL> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(RECTL{i * 4, 0, i * 4 + 2, 2});
  }
  return out;
}

TEST(EngineClip, EnumerationBatchesOfAtMostTwenty) {
  struct Case {
    int rects;
    std::vector<ULONG> batches;
  } cases[] = {{1, {1}}, {19, {19}}, {20, {20}}, {21, {20, 1}}, {40, {20, 20}}, {45, {20, 20, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rects);
    auto clip = Clip::region(rectsOf(c.rects));
    EXPECT_EQ(clip->obj()->iDComplexity, c.rects == 1 ? DC_RECT : DC_COMPLEX);
    EXPECT_EQ(CLIPOBJ_cEnumStart(clip->obj(), TRUE, CT_RECTANGLES, CD_ANY, 0), ULONG(c.rects));
    // Room for 30 rectangles, more than a batch may hold, so the cut at 20 has to come from the
    // engine and not from the size passed in.
    struct {
      ULONG c;
      RECTL r[30];
    } buf;
    std::vector<ULONG> got;
    BOOL more;
    int seen = 0;
    // The final batch arrives together with a FALSE answer, so its contents are read before the
    // answer is tested. With 40 rectangles the second call must already say FALSE; otherwise a
    // third, empty batch would show up in the list.
    do {
      more = CLIPOBJ_bEnum(clip->obj(), sizeof buf, &buf.c);
      got.push_back(buf.c);
      for (ULONG i = 0; i < buf.c; ++i, ++seen) {
        EXPECT_EQ(buf.r[i].left, seen * 4);
      }
    } while (more);
    EXPECT_EQ(got, c.batches) << "never an empty final batch";
  }
}

// Takes whole pixels and converts them to the path's fixed point. The first point is read
// unconditionally, so the list must not be empty.
std::shared_ptr<Path> polyline(std::vector<POINTL> pts, bool closed) {
  auto p = std::make_shared<Path>();
  p->moveTo({fixOf(pts[0].x), fixOf(pts[0].y)});
  for (size_t i = 1; i < pts.size(); ++i) {
    p->lineTo({fixOf(pts[i].x), fixOf(pts[i].y)});
  }
  if (closed) {
    p->closeFigure();
  }
  return p;
}

// One enumerated clip line, copied out of the buffer because the next call reuses it. The end
// points are fixed point; a run's iStart and iStop count pixels from the start of the segment,
// both included.
struct Record {
  POINTFIX a, b;
  std::vector<RUN> runs;
};
// Collects each record of an enumeration. A null clip leaves the segments unclipped, and null line
// attributes enumerate the path as a fill does, with open figures closed. The room is the byte
// count told to the engine and must not exceed the 256 bytes of the local buffer.
std::vector<Record> clipLines(const std::shared_ptr<Path>& path, CLIPOBJ* clip, LINEATTRS* la,
                              ULONG room = 256) {
  std::vector<Record> out;
  PATHOBJ_vEnumStartClipLines(path->obj(), clip, nullptr, la);
  alignas(CLIPLINE) BYTE buf[256];
  BOOL more;
  do {
    more = PATHOBJ_bEnumClipLines(path->obj(), room, reinterpret_cast<CLIPLINE*>(buf));
    CLIPLINE head;
    // Only the fixed part before the run array is copied here; the number of runs it announces
    // decides how much more is read.
    std::memcpy(&head, buf, kClipLineHead);
    Record r{head.ptfxA, head.ptfxB, {}};
    r.runs.resize(head.c);
    // A segment wholly outside the clip still gives a record, just one without runs, and it is
    // kept so that callers can count segments.
    if (head.c != 0) {
      std::memcpy(r.runs.data(), buf + kClipLineHead, head.c * sizeof(RUN));
    }
    out.push_back(r);
  } while (more);
  return out;
}

TEST(EnginePath, ClipLineRecords) {
  LINEATTRS la{};
  struct Case {
    const char* name;
    std::shared_ptr<Path> path;
    bool fill;
    size_t records;
  } cases[] = {
      {"open stroke", polyline({{0, 0}, {10, 0}, {10, 10}}, false), false, 2},
      {"closed stroke", polyline({{0, 0}, {10, 0}, {10, 10}}, true), false, 3},
      {"open figure of a fill is closed", polyline({{0, 0}, {10, 0}, {10, 10}}, false), true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recs = clipLines(c.path, nullptr, c.fill ? nullptr : &la);
    ASSERT_EQ(recs.size(), c.records);
    // Each segment must begin where the one before it ended. For the closed cases this also covers
    // the added closing segment.
    for (size_t i = 1; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].a.x, recs[i - 1].b.x) << "path order";
      EXPECT_EQ(recs[i].a.y, recs[i - 1].b.y);
    }
    EXPECT_EQ(recs[0].runs.size(), 1u);
    EXPECT_EQ(recs[0].runs[0].iStart, 0);
    // A segment does not own its last pixel: from x = 0 to x = 10 the run is 0 to 9, ten pixels.
    // Pixel 10 belongs to the next segment, so a corner is not drawn twice.
    EXPECT_EQ(recs[0].runs[0].iStop, 9);
  }
}

TEST(EnginePath, RunsFollowTheClipAndContinueInTheNextRecord) {
  auto line = polyline({{0, 1}, {30, 1}}, false);
  // The line at y = 1 crosses all three rectangles. Right edges are exclusive, so the one from 10
  // to 15 gives the run 10 to 14.
  auto clip = Clip::region({{0, 0, 5, 5}, {10, 0, 15, 5}, {20, 0, 25, 5}});
  LINEATTRS la{};
  auto all = clipLines(line, clip->obj(), &la);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].runs.size(), 3u);
  EXPECT_EQ(all[0].runs[1].iStart, 10);
  EXPECT_EQ(all[0].runs[1].iStop, 14);
  // Room for one run a record: the segment comes in three records.
  auto split = clipLines(line, clip->obj(), &la, 32);
  ASSERT_EQ(split.size(), 3u);
  // A continued record repeats the end points of the whole segment, not of the part its run
  // covers, so run positions keep counting from the same start.
  for (const Record& r : split) {
    EXPECT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.a.x, 0);
    EXPECT_EQ(r.b.x, fixOf(30));
  }
}

// The runs are the pixels of the segment inside the clip, as counting them
// one by one finds them, for segments in every direction.
TEST(EnginePath, RunsAreThePixelsInsideTheClip) {
  auto clip = Clip::region({{3, 2, 9, 7}, {12, 0, 20, 3}, {0, 10, 30, 12}, {25, 4, 27, 30}});
  LINEATTRS la{};
  // A fixed seed gives the same 200 segments on every run, so a failure can be repeated from the
  // coordinates in its trace.
  uint32_t seed = 7;
  auto next = [&](int mod) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<LONG>((seed >> 16) % static_cast<uint32_t>(mod));
  };
  for (int k = 0; k < 200; ++k) {
    const POINTL a{next(32), next(32)}, b{next(32), next(32)};
    SCOPED_TRACE(::testing::Message() << a.x << "," << a.y << " -> " << b.x << "," << b.y);
    auto recs = clipLines(polyline({a, b}, false), clip->obj(), &la);
    ASSERT_EQ(recs.size(), 1u);
    // The longer axis sets the pixel count, with the end pixel left out. From (0,0) to (30,10), n
    // is 30 and pixel 15 lies at (15,5). If both points coincide, n is 0 and the loop that divides
    // by n does not run, yet one record is still expected.
    const LONG n = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
    std::vector<bool> expected(static_cast<size_t>(n), false), got(static_cast<size_t>(n), false);
    for (LONG i = 0; i < n; ++i) {
      const LONG x = a.x + static_cast<LONG>(std::lround(double(b.x - a.x) * i / n));
      const LONG y = a.y + static_cast<LONG>(std::lround(double(b.y - a.y) * i / n));
      for (const RECTL& c : clip->rects()) {
        expected[i] = expected[i] || (x >= c.left && x < c.right && y >= c.top && y < c.bottom);
      }
    }
    // Marks the pixels the engine reported. The bound is asserted before the index is used, and a
    // pixel marked twice fails as an overlap, which the final comparison alone would miss.
    for (const RUN& run : recs[0].runs) {
      ASSERT_LE(run.iStart, run.iStop);
      for (LONG i = run.iStart; i <= run.iStop; ++i) {
        ASSERT_LT(i, n);
        EXPECT_FALSE(got[i]) << "runs overlap";
        got[i] = true;
      }
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(EnginePath, CurvesAreFlattenedUnlessThePathIsOnlyCurves) {
  auto p = std::make_shared<Path>();
  p->moveTo({0, 0});
  p->bezierTo({fixOf(10), fixOf(40)}, {fixOf(30), fixOf(40)}, {fixOf(40), 0});
  LINEATTRS la{};
  EXPECT_EQ(p->obj()->fl, ULONG{PO_BEZIERS});
  // A path of curves alone is passed on as its control points: four points joined by three lines.
  EXPECT_EQ(clipLines(p, nullptr, &la).size(), 3u) << "control polygon";
  auto flat = p->flattened();
  EXPECT_EQ(flat->obj()->fl, 0u);
  const auto lines = clipLines(flat, nullptr, &la);
  EXPECT_GT(lines.size(), 8u) << "flattened";
  // Flattening must end exactly on the curve's last point, or the next segment of a figure would
  // not connect.
  EXPECT_EQ(lines.back().b.x, fixOf(40));
}

TEST(EnginePath, FillRegionByFillMode) {
  // Two squares drawn in the same direction, one inside the other.
  auto p = polyline({{0, 0}, {30, 0}, {30, 30}, {0, 30}}, true);
  // The inner square turns the same way as the outer one, so its pixels have winding number 2.
  // Alternate mode sees an even count and leaves a hole of 100 pixels, while winding mode fills
  // them.
  p->moveTo({fixOf(10), fixOf(10)});
  p->lineTo({fixOf(20), fixOf(10)});
  p->lineTo({fixOf(20), fixOf(20)});
  p->lineTo({fixOf(10), fixOf(20)});
  p->closeFigure();
  // Adds up the rectangle sizes, so it equals the painted area only if the rectangles do not
  // overlap; an overlap would push the sum past the expected value.
  auto area = [](const std::vector<RECTL>& rs) {
    long a = 0;
    for (const RECTL& r : rs) {
      a += long{r.right - r.left} * (r.bottom - r.top);
    }
    return a;
  };
  EXPECT_EQ(area(fillRegion(*p, FP_ALTERNATEMODE, nullptr)), 900 - 100);
  EXPECT_EQ(area(fillRegion(*p, FP_WINDINGMODE, nullptr)), 900);
  std::vector<RECTL> clip{{0, 0, 15, 15}};
  EXPECT_EQ(area(fillRegion(*p, FP_WINDINGMODE, &clip)), 225);
  // Rows with the same extent must be merged: a plain square comes back as one rectangle, not
  // thirty.
  EXPECT_EQ(fillRegion(*polyline({{0, 0}, {30, 0}, {30, 30}, {0, 30}}, true), FP_ALTERNATEMODE, nullptr).size(), 1u);
}

// The outline of a wide line, filled by the winding rule, covers the pixels
// the line paints: its width across, its joins and ends by the line's
// attributes, and nothing in the gaps of its dashes.
TEST(EnginePath, AWideLineWidensIntoTheAreaItPaints) {
  auto inside = [](const std::vector<RECTL>& rs, LONG x, LONG y) {
    for (const RECTL& r : rs) {
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    }
    return false;
  };
  LINEATTRS round{};
  round.fl = LA_GEOMETRIC;
  // A width of 10 reaches 5 pixels to each side. The line at y = 50 covers 45 to 55, so the probe
  // at 46 is painted and the one at 56 is not; a round or square end likewise extends from x = 20
  // back to 15.
  round.elWidth.e = 10;
  round.iJoin = JOIN_ROUND;
  round.iEndCap = ENDCAP_ROUND;
  LINEATTRS butt = round;
  butt.iEndCap = ENDCAP_BUTT;
  butt.iJoin = JOIN_MITER;
  // High enough for the right-angled corner to keep its point: the mitre at (80,20) runs out to
  // (85,15), which takes in the probe at (84,16). The round join stays within 5 pixels of the
  // corner and misses it.
  butt.eMiterLimit = 10;
  LINEATTRS square = butt;
  square.iEndCap = ENDCAP_SQUARE;
  LINEATTRS dashes = butt;
  dashes.fl |= LA_STYLED;
  std::vector<FLOAT_LONG> pattern(2);
  // Starting at x = 20, the first dash covers 20 to 40, the gap 40 to 50 and the next dash 50 to
  // 80. The probes at 30, 45 and 60 fall in these three stretches.
  pattern[0].e = 20;
  pattern[1].e = 10;
  const auto line = polyline({{20, 50}, {100, 50}}, false);
  const auto corner = polyline({{20, 20}, {80, 20}, {80, 80}}, false);
  struct Probe {
    const char* what;
    std::shared_ptr<Path> path;
    LINEATTRS attrs;
    LONG x, y;
    bool painted;
  } probes[] = {
      {"across the middle", line, round, 60, 46, true},
      {"half the width away", line, round, 60, 56, false},
      {"a round end", line, round, 16, 50, true},
      {"beyond a round end", line, round, 13, 50, false},
      {"not past a butt end", line, butt, 18, 50, false},
      {"a square end", line, square, 17, 50, true},
      {"a dash", line, dashes, 30, 50, true},
      {"a gap", line, dashes, 45, 50, false},
      {"the next dash", line, dashes, 60, 50, true},
      {"the mitred corner's tip", corner, butt, 84, 16, true},
      {"the round corner's outside", corner, round, 84, 16, false},
      {"the round corner", corner, round, 82, 18, true},
      {"inside the corner", corner, round, 70, 30, false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    // The dash lengths travel as a separate argument, so they are passed only when the attributes
    // carry the styled flag.
    const auto wide = widenedPath(*p.path, p.attrs, p.attrs.fl & LA_STYLED ? pattern : std::vector<FLOAT_LONG>{});
    EXPECT_EQ(inside(fillRegion(*wide, FP_WINDINGMODE, nullptr), p.x, p.y), p.painted);
  }
  // Hostile attributes: a pattern of tiny dashes over a long line is drawn
  // solid, a huge width stays inside fixed point.
  LINEATTRS tiny = dashes;
  std::vector<FLOAT_LONG> dust(2);
  // Drawn as asked, dash and gap would repeat about 50 billion times over the 100000 pixels. One
  // figure in the result shows that the pattern was dropped.
  dust[0].e = dust[1].e = 1e-6f;
  const auto longLine = polyline({{0, 10}, {100000, 10}}, false);
  EXPECT_EQ(widenedPath(*longLine, tiny, dust)->figures().size(), 1u);
  LINEATTRS huge = round;
  huge.elWidth.e = 1e30f;
  const auto giant = widenedPath(*line, huge, {});
  for (const auto& f : giant->figures()) {
    // The limit is the largest whole pixel that 28.4 fixed point holds, times 16. Widening to 64
    // bits before taking the absolute value matters, since the smallest 32-bit value has no
    // positive counterpart.
    for (const POINTFIX& p : f.points) EXPECT_LE(std::abs(static_cast<int64_t>(p.x)), int64_t{134217727} * 16);
  }
  // Overlapping pieces add up to their union, never cancel.
  const auto outline = widenedPath(*polyline({{20, 20}, {80, 80}, {80, 20}, {20, 80}}, false), round, {});
  EXPECT_TRUE(inside(fillRegion(*outline, FP_WINDINGMODE, nullptr), 50, 50)) << "where the segments cross";
}

TEST(EngineXlate, OneDocumentedByteOrder) {
  auto x = Xlate::indexed({0xFF0000, 0x0000FF});
  // The palette holds red in bits 16 to 23, a device colour holds it in bits 0 to 7, so
  // translation swaps the outer bytes. The palette query below returns the entries unswapped.
  EXPECT_EQ(XLATEOBJ_iXlate(x->obj(), 0), 0x0000FFu) << "red as a device colour";
  ULONG pal[2];
  EXPECT_EQ(XLATEOBJ_cGetPalette(x->obj(), XO_SRCPALETTE, 2, pal), 2u);
  EXPECT_EQ(pal[0], 0xFF0000u);
  EXPECT_EQ(XLATEOBJ_iXlate(Xlate::rgb()->obj(), 0x0000FF), 0xFF0000u);
}

// ---------------------------------------------------------------------
// A scripted driver: answers and a log of what the engine called.

struct Script {
  // The answers are ULONG and not BOOL so that a test can also script DDI_ERROR, which the hooks
  // pass through unchanged.
  ULONG fillAnswer = TRUE, strokeAnswer = TRUE, sfAnswer = TRUE;
  std::vector<std::string> log;
  int realized = 0;
  // How many rectangles the clip of each DrvPaint call had, in call order, over both passes.
  std::vector<ULONG> paintClipRects;
} g_script;

// The driver's own state for one device. It is allocated when the PDEV is enabled and deleted when
// it is disabled. It keeps the engine's device handle because associating the surface needs it
// later.
struct FakePdev {
  HDEV hdev;
  HSURF surface;
  int band = 0;
};

DHPDEV fakeEnablePdev(DEVMODEW*, LPWSTR, ULONG, HSURF*, ULONG, GDIINFO*, ULONG, DEVINFO*, HDEV hdev, LPWSTR,
                      HANDLE) {
  return reinterpret_cast<DHPDEV>(new FakePdev{hdev, nullptr});
}
void fakeDisablePdev(DHPDEV p) { delete reinterpret_cast<FakePdev*>(p); }
HSURF fakeEnableSurface(DHPDEV p) {
  auto* f = reinterpret_cast<FakePdev*>(p);
  auto s = reinterpret_cast<HSURF>(EngCreateBitmap({64, 64}, 0, BMF_1BPP, 0, nullptr));
  // The flags name the drawing calls the driver takes for this surface. A new drawing hook in the
  // fake needs its flag here as well as its row in the function table.
  EngAssociateSurface(s, f->hdev, HOOK_FILLPATH | HOOK_STROKEPATH | HOOK_STROKEANDFILLPATH | HOOK_PAINT | HOOK_LINETO);
  f->surface = s;
  return s;
}
// Finds the surface through the PDEV, so it has to run before the PDEV is deleted.
void fakeDisableSurface(DHPDEV p) { EngDeleteSurface(reinterpret_cast<FakePdev*>(p)->surface); }
BOOL fakeStartBanding(SURFOBJ* so, POINTL* o) {
  // Together with fakeNextBand this gives exactly two passes. The counter starts at 1; the first
  // DrvNextBand sees 1 and answers (0,0) for another pass, the second sees 2 and answers (-1,-1),
  // which ends the page.
  reinterpret_cast<FakePdev*>(so->dhpdev)->band = 1;
  *o = {0, 0};
  return TRUE;
}
BOOL fakeNextBand(SURFOBJ* so, POINTL* o) {
  auto* f = reinterpret_cast<FakePdev*>(so->dhpdev);
  *o = f->band++ == 1 ? POINTL{0, 0} : POINTL{-1, -1};
  return TRUE;
}
BOOL fakeFillPath(SURFOBJ*, PATHOBJ* p, CLIPOBJ*, BRUSHOBJ* b, POINTL*, MIX, FLONG) {
  g_script.log.push_back(p->fl ? "fill curves" : "fill");
  // Asking for the realized brush is what makes the engine call DrvRealizeBrush when it has no
  // realization yet. It happens before the scripted answer, so even a refused fill asks for it.
  BRUSHOBJ_pvGetRbrush(b);
  return static_cast<BOOL>(g_script.fillAnswer);
}
BOOL fakeStrokePath(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX) {
  g_script.log.push_back("stroke");
  return static_cast<BOOL>(g_script.strokeAnswer);
}
BOOL fakeStrokeAndFill(SURFOBJ*, PATHOBJ*, CLIPOBJ*, XFORMOBJ*, BRUSHOBJ*, LINEATTRS*, BRUSHOBJ*, POINTL*, MIX,
                       FLONG) {
  g_script.log.push_back("stroke and fill");
  return static_cast<BOOL>(g_script.sfAnswer);
}
BOOL fakePaint(SURFOBJ*, CLIPOBJ* clip, BRUSHOBJ*, POINTL*, MIX) {
  g_script.log.push_back("paint");
  // Starting an enumeration returns the total number of rectangles, so the clip's complexity is
  // recorded without reading any of them.
  g_script.paintClipRects.push_back(CLIPOBJ_cEnumStart(clip, TRUE, CT_RECTANGLES, CD_ANY, 0));
  return TRUE;
}
BOOL fakeLineTo(SURFOBJ*, CLIPOBJ*, BRUSHOBJ*, LONG, LONG, LONG, LONG, RECTL*, MIX) {
  g_script.log.push_back("line");
  return TRUE;
}
BOOL fakeRealize(BRUSHOBJ* b, SURFOBJ*, SURFOBJ*, SURFOBJ*, XLATEOBJ*, ULONG) {
  ++g_script.realized;
  // The content of the four bytes does not matter; a block that exists is enough to count as a
  // realization. If it cannot be allocated, the realization fails.
  return BRUSHOBJ_pvAllocRbrush(b, 4) != nullptr;
}

// The casts switch off type checking, so each function's signature must match its index by hand.
// DrvCompletePDEV and DrvStartPage are not in the table, which means devices must open and pages
// must play without them.
DRVFN g_fakeFns[] = {
    {INDEX_DrvEnablePDEV, reinterpret_cast<PFN>(&fakeEnablePdev)},
    {INDEX_DrvDisablePDEV, reinterpret_cast<PFN>(&fakeDisablePdev)},
    {INDEX_DrvEnableSurface, reinterpret_cast<PFN>(&fakeEnableSurface)},
    {INDEX_DrvDisableSurface, reinterpret_cast<PFN>(&fakeDisableSurface)},
    {INDEX_DrvStartBanding, reinterpret_cast<PFN>(&fakeStartBanding)},
    {INDEX_DrvNextBand, reinterpret_cast<PFN>(&fakeNextBand)},
    {INDEX_DrvFillPath, reinterpret_cast<PFN>(&fakeFillPath)},
    {INDEX_DrvStrokePath, reinterpret_cast<PFN>(&fakeStrokePath)},
    {INDEX_DrvStrokeAndFillPath, reinterpret_cast<PFN>(&fakeStrokeAndFill)},
    {INDEX_DrvPaint, reinterpret_cast<PFN>(&fakePaint)},
    {INDEX_DrvLineTo, reinterpret_cast<PFN>(&fakeLineTo)},
    {INDEX_DrvRealizeBrush, reinterpret_cast<PFN>(&fakeRealize)},
};

BOOL fakeEnableDriver(ULONG, ULONG, DRVENABLEDATA* d) {
  d->iDriverVersion = DDI_DRIVER_VERSION_NT4;
  d->c = static_cast<ULONG>(std::size(g_fakeFns));
  d->pdrvfn = g_fakeFns;
  return TRUE;
}

class EngineDevice : public ::testing::Test {
protected:
  void SetUp() override {
    // The script is global because the hooks are plain functions, so answers and log from the test
    // before have to be cleared.
    g_script = Script{};
    device = PrinterDevice::open(&fakeEnableDriver, &channel, {});
    ASSERT_TRUE(device);
  }
  // Declared before the device, which holds a plain pointer to it: members are destroyed in
  // reverse order, so the channel outlives the device.
  RecordingChannel channel;
  std::unique_ptr<PrinterDevice> device;
};

FillPathCall fillCall(std::shared_ptr<Path> p, std::shared_ptr<Brush> b) {
  FillPathCall c;
  c.path = std::move(p);
  c.brush = std::move(b);
  return c;
}
StrokePathCall strokeCall(std::shared_ptr<Path> p, std::shared_ptr<Brush> b) {
  StrokePathCall c;
  c.path = std::move(p);
  c.brush = std::move(b);
  return c;
}
StrokeAndFillPathCall strokeAndFillCall(std::shared_ptr<Path> p, std::shared_ptr<Brush> s,
                                        std::shared_ptr<Brush> f) {
  StrokeAndFillPathCall c;
  c.path = std::move(p);
  c.stroke = std::move(s);
  c.fill = std::move(f);
  return c;
}
LineToCall lineCall() {
  LineToCall c;
  c.brush = Brush::solid(0);
  c.x2 = c.y2 = 5;
  return c;
}

// It has no curves and four sides, which is why a refused stroke falls back to four line calls.
std::shared_ptr<Path> square() { return polyline({{5, 5}, {25, 5}, {25, 25}, {5, 25}}, true); }

TEST_F(EngineDevice, FallbacksAfterARefusal) {
  struct Case {
    const char* name;
    ULONG fill, stroke, sf;
    Call call;
    std::vector<std::string> log; // one pass
  } cases[] = {
      {"fill accepted", TRUE, TRUE, TRUE, fillCall(square(), Brush::solid(0)), {"fill"}},
      {"fill refused twice: a region", FALSE, TRUE, TRUE, fillCall(square(), Brush::solid(0)),
       {"fill", "fill", "paint"}},
      {"stroke refused twice: lines", TRUE, FALSE, TRUE, strokeCall(square(), Brush::solid(0)),
       {"stroke", "stroke", "line", "line", "line", "line"}},
      {"stroke and fill refused: fill then stroke", TRUE, TRUE, FALSE,
       strokeAndFillCall(square(), Brush::solid(0), Brush::solid(1)),
       {"stroke and fill", "stroke and fill", "fill", "stroke"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is shared by the cases, but each starts with an empty log and its own answers.
    g_script = Script{};
    g_script.fillAnswer = c.fill;
    g_script.strokeAnswer = c.stroke;
    g_script.sfAnswer = c.sf;
    ASSERT_TRUE(device->playPage({c.call}));
    // The case lists the calls of one pass. The fake asks for two, and the engine must repeat the
    // same refusals and fallbacks in the second.
    std::vector<std::string> twice = c.log;
    twice.insert(twice.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(g_script.log, twice) << "identical in both passes";
  }
  EXPECT_EQ(g_script.paintClipRects, std::vector<ULONG>{});
}

// A driver that does not draw wide lines (no GCAPS_GEOMETRICWIDE) is given
// the outline of a wide stroke to fill; a cosmetic stroke stays a stroke.
TEST_F(EngineDevice, AWideStrokeReachesTheDriverAsAFill) {
  StrokePathCall wide = strokeCall(square(), Brush::solid(0));
  wide.line.attrs.fl = LA_GEOMETRIC;
  wide.line.attrs.elWidth.e = 4;
  StrokeAndFillPathCall both = strokeAndFillCall(square(), Brush::solid(0), Brush::solid(1));
  both.line = wide.line;
  ASSERT_TRUE(device->playPage({strokeCall(square(), Brush::solid(0)), wide, both}));
  // The cosmetic stroke arrives as a stroke and the wide one as a fill of its outline. The
  // combined call becomes two fills, one for the interior and one for the outline, without the
  // stroke-and-fill hook being tried.
  const std::vector<std::string> pass{"stroke", "fill", "fill", "fill"};
  std::vector<std::string> twice = pass;
  twice.insert(twice.end(), pass.begin(), pass.end());
  EXPECT_EQ(g_script.log, twice);
}

TEST_F(EngineDevice, RegionFillOfARefusedFillIsAComplexClip) {
  g_script.fillAnswer = FALSE;
  auto p = std::make_shared<Path>();
  p->moveTo({fixOf(5), fixOf(5)});
  // Slanted sides make the width change from row to row, so the region cannot be a single
  // rectangle as it would be for a square.
  p->lineTo({fixOf(40), fixOf(20)});
  p->lineTo({fixOf(5), fixOf(40)});
  p->closeFigure();
  ASSERT_TRUE(device->playPage({fillCall(p, Brush::solid(0))}));
  // One paint in each of the two passes.
  ASSERT_EQ(g_script.paintClipRects.size(), 2u);
  EXPECT_GT(g_script.paintClipRects[0], 1u);
}

TEST_F(EngineDevice, ErrorFromAHookAbandonsThePage) {
  // DDI_ERROR differs from FALSE: a refusal leads to another try and a fallback, an error stops at
  // once. The log must hold one fill only, with no retry, no line call and no second pass.
  g_script.fillAnswer = DDI_ERROR;
  Page page{fillCall(square(), Brush::solid(0)), lineCall()};
  EXPECT_FALSE(device->playPage(page));
  EXPECT_EQ(g_script.log, std::vector<std::string>{"fill"});
}

TEST_F(EngineDevice, BrushesStayRealizedAcrossPassesAndPages) {
  auto hatch = Brush::hatch(HS_CROSS, 0, 0xFFFFFF);
  Page page{fillCall(square(), hatch)};
  ASSERT_TRUE(device->playPage(page));
  ASSERT_TRUE(device->playPage(page));
  // Two pages of two passes use the brush four times, but the realization stays with the brush
  // object, so the driver is asked just once.
  EXPECT_EQ(g_script.realized, 1);
  EXPECT_NE(hatch->obj()->pvRbrush, nullptr);
  // Another device realizes the brush for itself.
  RecordingChannel other;
  // The first device is still open here. A realization belongs to the device it was made for, so
  // the same brush costs one more on the second device.
  auto second = PrinterDevice::open(&fakeEnableDriver, &other, {});
  ASSERT_TRUE(second->playPage(page));
  EXPECT_EQ(g_script.realized, 2);
}

TEST(EngineServices, AllocationFailureInjectionAndWriteFaults) {
  // One more allocation succeeds and the next returns null.
  failAllocationsAfter(1);
  void* a = EngAllocMem(0, 8, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(EngAllocMem(0, 8, 0), nullptr);
  // The setting outlasts this test, so it must be switched off again. The checks above are EXPECT
  // and not ASSERT, so a failure there cannot skip this line.
  failAllocationsAfter(-1);
  EngFreeMem(a);

  RecordingChannel ch;
  // Writes are counted from 0, so the first goes through whole, the second answers FALSE, and the
  // third answers TRUE but reports 7 of 8 bytes. A caller has to check the count as well as the
  // answer.
  ch.injectFault(1, RecordingChannel::Fault::Fail);
  ch.injectFault(2, RecordingChannel::Fault::Short);
  BYTE data[8] = {};
  DWORD written = 0;
  EXPECT_TRUE(EngWritePrinter(&ch, data, 8, &written));
  EXPECT_EQ(written, 8u);
  EXPECT_FALSE(EngWritePrinter(&ch, data, 8, &written));
  EXPECT_TRUE(EngWritePrinter(&ch, data, 8, &written));
  EXPECT_EQ(written, 7u);
  // The failed write is not kept, the short one is.
  EXPECT_EQ(ch.writes().size(), 2u);
}

TEST(EngineText, GlyphsFromTheInstalledFace) {
  Font::Spec spec;
  spec.family = u"DejaVu Sans";
  spec.height = 40;
  auto font = Font::make(spec);
  ASSERT_TRUE(font);
  EXPECT_TRUE(font->obj()->flFontType & FO_TYPE_TRUETYPE);
  auto text = Text::make(font, u"ab", {10, 50});
  STROBJ* so = text->obj();
  ASSERT_EQ(so->cGlyphs, 2u);
  EXPECT_GT(so->pgp[1].ptl.x, so->pgp[0].ptl.x);
  // The baseline is at y = 50, and the background rectangle must reach above and below it.
  EXPECT_LT(so->rclBkGround.top, 50);
  EXPECT_GT(so->rclBkGround.bottom, 50);
  auto surface = Surface::make(100, 100, BMF_1BPP);
  // Starts with all bits set, the padding at the end of each row included, so the zero bits
  // counted below are the ones the black text cleared.
  std::fill(surface->bits().begin(), surface->bits().end(), 0xFF);
  auto black = Brush::solid(0);
  ASSERT_TRUE(EngTextOut(surface->obj(), so, font->obj(), nullptr, nullptr, nullptr, black->obj(), nullptr, nullptr,
                         0x0D0D));
  int ink = 0;
  for (BYTE b : surface->bits()) {
    ink += 8 - __builtin_popcount(b);
  }
  // A loose lower bound, since the exact count depends on the outlines of the installed face.
  EXPECT_GT(ink, 50);
}

} // namespace
} // namespace vel::engine
