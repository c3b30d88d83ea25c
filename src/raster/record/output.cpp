// RBOutput and RBPixel: Win16-style Output calls broken into band-device
// operations. Lines are walked pixel by pixel as the renderer's line slot
// draws them, so that a line cut at the clip or at band boundaries plays
// exactly the pixels of the uncut line, with its dash phase.
#include "record/output.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/byte_order.h"
#include "platform/gdi.h"
#include "record/band_device.h"
#include "record/module_entry.h"
#include "record/polygon_fill.h"
#include "record/recording_page.h"

namespace {

// A line record as runs of pixels: where each run starts and, for the middle
// runs, the error term before it.
struct Run {
  int length;
  int errorBefore;
  // False for the first and last run, whose lengths stand in the record itself; their error is
  // stored as 0 and piece() does not read it.
  bool middle;
  int x, y;
};

// Unrolls a line record once, so that locate(), position() and piece() can answer for a pixel
// index without redoing the error arithmetic. It holds its own copy of the record, and pixels is
// the sum of the run lengths.
struct LineWalk {
  LineDDARecord record;
  std::vector<Run> runs;
  long long pixels = 0;

  explicit LineWalk(const LineDDARecord& r) : record(r) {
    int x = r.x0, y = r.y0;
    // Appends a run at the current point, then moves past it: along the run by its length, and by
    // one slice step to the start of the next. With run step (1, 0) and slice step (0, 1), a run
    // of 3 at (0, 0) puts the next at (3, 1).
    auto add = [&](int length, int error, bool middle) {
      runs.push_back(Run{length, error, middle, x, y});
      x += r.runStepX * length + r.sliceStepX;
      y += r.runStepY * length + r.sliceStepY;
      pixels += length;
    };
    if (r.firstRun > 0) add(r.firstRun, 0, false);
    int error = r.error;
    // The sign of the error picks the length: below zero gives baseRun, otherwise baseRun + 1. The
    // error from before the choice is kept, because a piece that starts at this run must make the
    // same choice again.
    for (int m = 0; m < r.middleRuns; ++m) {
      const int before = error;
      int length;
      if (error < 0) {
        length = r.baseRun;
        error += r.adjustDown;
      } else {
        length = r.baseRun + 1;
        error += r.adjustUp;
      }
      add(length, before, true);
    }
    if (r.lastRun > 0) add(r.lastRun, 0, false);
  }

  // The run holding pixel i and the offset of i in it.
  void locate(long long i, size_t* run, int* offset) const {
    // For an index at or past the pixel count this ends with k equal to runs.size(), so callers
    // check k before they use the run.
    size_t k = 0;
    while (k < runs.size() && i >= runs[k].length) {
      i -= runs[k].length;
      ++k;
    }
    *run = k;
    *offset = static_cast<int>(i);
  }

  void position(long long i, int* x, int* y) const {
    // An exclusive end such as b == pixels comes here, and the runs must not be empty. No slice
    // step is added, so the point lies straight on from the last pixel.
    if (i >= pixels) {
      // The point after the last pixel, one step on along the run.
      const Run& last = runs.back();
      *x = last.x + record.runStepX * last.length;
      *y = last.y + record.runStepY * last.length;
      return;
    }
    size_t k;
    int offset;
    locate(i, &k, &offset);
    *x = runs[k].x + record.runStepX * offset;
    *y = runs[k].y + record.runStepY * offset;
  }

  // Calls f(i, x, y) for every pixel in drawing order.
  template <typename F>
  void forEach(F f) const {
    long long i = 0;
    for (const Run& run : runs) {
      for (int j = 0; j < run.length; ++j, ++i) f(i, run.x + record.runStepX * j, run.y + record.runStepY * j);
    }
  }

  // The record that draws pixels [a, b) of the line.
  LineDDARecord piece(long long a, long long b) const {
    // The steps, the base run and both error adjustments carry over unchanged; the end points, run
    // counts and starting error are replaced below.
    LineDDARecord p = record;
    int x, y;
    position(a, &x, &y);
    p.x0 = static_cast<SHORT>(x);
    p.y0 = static_cast<SHORT>(y);
    // The end point is the position of pixel b, the one after the piece, so that the exclusive end
    // also holds for a cut line.
    position(b, &x, &y);
    p.x1 = static_cast<SHORT>(x);
    p.y1 = static_cast<SHORT>(y);
    size_t k;
    int offset;
    locate(a, &k, &offset);
    long long left = b - a;
    p.firstRun = 0;
    // A start inside a run, or in the first or last run, cannot be expressed as a middle run, so
    // what is left of that run becomes firstRun. It is capped by left in case the piece also ends
    // there.
    if (k < runs.size() && (offset > 0 || !runs[k].middle)) {
      const long long take = std::min<long long>(runs[k].length - offset, left);
      p.firstRun = static_cast<SHORT>(take);
      left -= take;
      ++k;
    }
    p.middleRuns = 0;
    // The error has to be the one that stood before the first whole middle run of the piece; any
    // other value would change the run lengths and shift the pixels. With no middle run next, the
    // term is not needed.
    p.error = k < runs.size() && runs[k].middle ? static_cast<SHORT>(runs[k].errorBefore) : 0;
    // A middle run counts as such only when it fits completely, since its length is derived from
    // the error term. A run cut short by b goes to lastRun instead.
    while (left > 0 && k < runs.size() && runs[k].middle && runs[k].length <= left) {
      ++p.middleRuns;
      left -= runs[k].length;
      ++k;
    }
    p.lastRun = static_cast<SHORT>(left);
    // A piece that starts at the beginning of a middle run and ends within it has just one
    // fragment. It is moved to firstRun, so a single-run piece has one form.
    if (p.firstRun == 0 && p.middleRuns == 0) {
      p.firstRun = p.lastRun;
      p.lastRun = 0;
    }
    return p;
  }
};

// Black (1), white (16) and invert (6) give a result that does not depend on the pattern, so a
// fill with them can go ahead without a brush.
bool isBlackWhiteInvert(const DRAWMODE* dm) {
  return dm != nullptr && (dm->Rop2 == 1 || dm->Rop2 == 16 || dm->Rop2 == 6);
}
// Adds the no-op (11) for the early-exit tests of scanlines and rectangles, where these operations
// count as something to do even with neither brush nor pen.
bool isBlackWhiteInvertNop(const DRAWMODE* dm) { return isBlackWhiteInvert(dm) || (dm != nullptr && dm->Rop2 == 11); }

const BYTE* dashBytes(const _tagQMPENSTYLE* dash) { return reinterpret_cast<const BYTE*>(dash); }

struct LineStyle {
  BYTE mode;
  COLORREF foreground, background;
  BYTE rop3;
  BYTE pen;
  const _tagQMPENSTYLE* dash;
  // A solid line (pen 0, no dash) has no pattern to keep in step, so the callers leave out
  // SetLineStyle for it.
  bool styled() const { return pen != 0 || dash != nullptr; }
};

void prepare(BandDevice* d, const LineStyle& s) {
  d->SetColors(s.mode, s.foreground, s.background);
  d->SetRopBrush(s.rop3, 0);
  d->SetPen(s.pen, dashBytes(s.dash));
}

// An axis-parallel segment as plain lines, cut to the clip and the bands. The
// end point is excluded; pixels run from (x0, y0) towards it.
bool plainSegment(RBPage* page, const LineStyle& s, const QMRECT& clip, int x0, int y0, int x1, int y1,
                  WORD position) {
  // Both directions share one code path: a and b run along the line, fixed is the coordinate
  // across it, and step gives the drawing direction, which is kept.
  const bool horizontal = y0 == y1;
  const int step = horizontal ? (x1 > x0 ? 1 : -1) : (y1 > y0 ? 1 : -1);
  int a = horizontal ? x0 : y0, b = horizontal ? x1 : y1;  // pixels a, a + step, ... before b
  const int lo = horizontal ? clip.left : clip.top, hi = horizontal ? clip.right : clip.bottom;
  const int fixed = horizontal ? y0 : x0;
  // Nothing inside the clip counts as success; false is kept for a band device that could not be
  // had.
  if (horizontal ? (fixed < clip.top || fixed >= clip.bottom) : (fixed < clip.left || fixed >= clip.right)) return true;
  // First and last pixel inside [lo, hi).
  int first = a, last = b - step;
  // Clamping depends on the direction because first is where drawing starts. With a clip of [0,
  // 10) and a segment from 12 to 3, step is -1, first becomes 9 and last stays 4, so pixels 9 down
  // to 4 are drawn.
  if (step > 0) {
    first = std::max(first, lo);
    last = std::min(last, hi - 1);
    if (first > last) return true;
  } else {
    first = std::min(first, hi - 1);
    last = std::max(last, lo);
    if (first < last) return true;
  }
  const WORD bandHeight = page->BandHeight();
  auto emit = [&](int from, int to) {  // pixels from .. to inclusive, in drawing order
    const int bandOf = horizontal ? fixed : from;
    BandDevice* d = page->GetBandDevice(static_cast<WORD>(bandOf / bandHeight));
    if (d == nullptr) return false;
    prepare(d, s);
    // The phase counts from the unclipped start a, so pixels removed by the clip or drawn in an
    // earlier band still use up their share of the dash.
    if (s.styled()) d->SetLineStyle(static_cast<WORD>(position + std::abs(from - a)));
    if (horizontal) {
      // The device line leaves out its end point, hence to + step for an inclusive to.
      d->Line(static_cast<WORD>(from), static_cast<WORD>(fixed), static_cast<WORD>(to + step), static_cast<WORD>(fixed));
    } else {
      d->Line(static_cast<WORD>(fixed), static_cast<WORD>(from), static_cast<WORD>(fixed), static_cast<WORD>(to + step));
    }
    return true;
  };
  if (horizontal) return emit(first, last);
  // Vertical: one piece per band, in drawing order.
  int from = first;
  // Going up, a band ends at its top row. With a band height of 16 and a start at row 37, the
  // first piece runs to 32 and the next starts at 31.
  for (;;) {
    const int band = from / bandHeight;
    const int bandEnd = step > 0 ? (band + 1) * bandHeight - 1 : band * bandHeight;
    const int to = step > 0 ? std::min(last, bandEnd) : std::max(last, bandEnd);
    if (!emit(from, to)) return false;
    if (to == last) return true;
    from = to + step;
  }
}

// Pixels [a, b) of a line record cut per band, each band's piece recorded as
// a line record.
bool recordPieces(RBPage* page, const LineStyle& s, const LineWalk& walk, long long a, long long b, WORD position) {
  const WORD bandHeight = page->BandHeight();
  long long start = a;
  int currentBand = -1;
  bool ok = true;
  auto flush = [&](long long end) {
    // Also covers the first call of the walk, when no band is open yet.
    if (currentBand < 0 || end <= start) return;
    BandDevice* d = page->GetBandDevice(static_cast<WORD>(currentBand));
    if (d == nullptr) {
      ok = false;
      return;
    }
    const LineDDARecord piece = walk.piece(start, end);
    d->SetColors(s.mode, s.foreground, s.background);
    if (s.styled()) d->SetLineStyle(static_cast<WORD>(position + start));
    d->SetRopBrush(s.rop3, 0);
    d->SetPen(s.pen, dashBytes(s.dash));
    d->LineDDA(&piece);
  };
  const LineDDARecord& r = walk.record;
  if (r.y0 >= 0 && r.y1 >= 0 && r.y0 / bandHeight == r.y1 / bandHeight) {
    // The line's pixels lie between its end points: all in one band.
    currentBand = r.y0 / bandHeight;
    flush(b);
    return ok;
  }
  // The pixel walk decides where to cut, so the cuts fall exactly where the drawn rows change
  // band. Pixels outside [a, b) are passed over, including those above the page, whose negative
  // rows must not reach the division.
  walk.forEach([&](long long i, int, int y) {
    if (i < a || i >= b) return;
    const int band = y / bandHeight;
    if (band != currentBand) {
      flush(i);
      start = i;
      currentBand = band;
    }
  });
  // The walk flushes on a change of band, so the last piece is still open here.
  flush(b);
  return ok;
}

// The difference of two 16-bit coordinates can need 17 bits: from -30000 to 30000 it is 60000, too
// much for the SHORT fields of a line record.
bool outside16(int v) { return v < -32768 || v > 32767; }

}  // namespace

DWORD RBPenStyle(const RBRealizedPen* pen) { return vel::loadLE32(pen->description); }
// The colour is the fourth little-endian DWORD of the description, at byte 12.
COLORREF RBPenColour(const RBRealizedPen* pen) { return vel::loadLE32(pen->description + 12); }

BYTE RBRop2ToRop3(WORD rop2) {
  // Out-of-range codes get the same 0x88 that the recording functions take when there is no draw
  // mode.
  if (rop2 < 1 || rop2 > 16) return 0x88;
  const int n = rop2 - 1;
  // Result bit for pattern P and destination D is bit (2P + D) of n; the
  // ternary code repeats it for both source values.
  BYTE code = 0;
  // The target bit is 4P + 2S + D. For ROP2 7, n is 6, binary 0110: its bits 1 and 2 stand for
  // P=0, D=1 and P=1, D=0, which sets bits 1, 3, 4 and 6 and gives 0x5A.
  for (int p = 0; p < 2; ++p)
    for (int s = 0; s < 2; ++s)
      for (int d = 0; d < 2; ++d) code = static_cast<BYTE>(code | (((n >> (2 * p + d)) & 1) << (4 * p + 2 * s + d)));
  return code;
}

// Moves one outside end at a time onto the edge it violates and classifies it again. The results
// are written back only on success, so the caller's points are unchanged when 1 is returned.
int RBClipLine(SHORT* px0, SHORT* py0, SHORT* px1, SHORT* py1, const QMRECT* r) {
  long long x0 = *px0, y0 = *py0, x1 = *px1, y1 = *py1;
  // Right and bottom become inclusive here, so a clipped end lies on a pixel inside the rectangle.
  const long long left = r->left, top = r->top, right = r->right - 1, bottom = r->bottom - 1;
  auto code = [&](long long x, long long y) {
    int c = 0;
    if (y > bottom) c |= 4;
    if (y < top) c |= 1;
    if (x > right) c |= 2;
    if (x < left) c |= 8;
    return c;
  };
  // MulDiv rounding to nearest, halves away from zero, in 64 bits.
  auto mulDiv = [](long long a, long long b, long long c) -> long long {
    // A zero divisor gives a large value with the sign of the product instead of a division fault.
    if (c == 0) return a * b >= 0 ? 32767 : -32767;
    // Half the divisor is added away from zero before the truncating division: 5 / 2 becomes 6 / 2
    // = 3, and -5 / 2 becomes -6 / 2 = -3.
    const long long p = a * b, half = std::llabs(c) / 2;
    return (p >= 0 ? p + half : p - half) / c;
  };
  int c0 = code(x0, y0), c1 = code(x1, y1);
  for (int guard = 0; guard < 8; ++guard) {
    if ((c0 | c1) == 0) {
      *px0 = static_cast<SHORT>(x0);
      *py0 = static_cast<SHORT>(y0);
      *px1 = static_cast<SHORT>(x1);
      *py1 = static_cast<SHORT>(y1);
      return 0;
    }
    // Both ends lie beyond the same edge, so no part of the line can be inside.
    if ((c0 & c1) != 0) return 1;
    const bool first = c0 != 0;
    const int c = first ? c0 : c1;
    long long x, y;
    // For (0, 0) to (10, 10) against a rectangle 5 wide and 20 high, the second end is past the
    // right edge: x becomes 4 and y becomes 0 + 10 * 4 / 10 = 4.
    if (c & 4) {
      x = x0 + mulDiv(x1 - x0, bottom - y0, y1 - y0);
      y = bottom;
    } else if (c & 1) {
      x = x0 + mulDiv(x1 - x0, top - y0, y1 - y0);
      y = top;
    } else if (c & 2) {
      x = right;
      y = y0 + mulDiv(y1 - y0, right - x0, x1 - x0);
    } else {
      x = left;
      y = y0 + mulDiv(y1 - y0, left - x0, x1 - x0);
    }
    if (first) {
      x0 = x;
      y0 = y;
      c0 = code(x0, y0);
    } else {
      x1 = x;
      y1 = y;
      c1 = code(x1, y1);
    }
  }
  // The bounded loop also settles an empty rectangle: with right - 1 below left, no point gets
  // code 0, so such a clip ends in 1.
  return 1;
}

int RBSplitLineAtBand(WORD first, WORD last, LineDDARecord* remaining, LineDDARecord* piece) {
  // The walk works on a copy, so overwriting *remaining further down does not disturb it.
  const LineWalk walk(*remaining);
  long long end = walk.pixels;
  walk.forEach([&](long long i, int, int y) {
    // forEach() cannot stop early; comparing end with the pixel count makes just the first pixel
    // outside the band set the cut.
    if (end == walk.pixels && (y < first || y > last)) end = i;
  });
  *piece = walk.piece(0, end);
  // When the line ends in this band, *remaining is left as it was.
  if (end >= walk.pixels) return 0;
  *remaining = walk.piece(end, walk.pixels);
  return 1;
}

bool RBIsRectPolygon(const QMPOINT* p, QMRECT* out) {
  // The first edge may run horizontally (across) or vertically (down). The points (0, 30), (10,
  // 30), (10, 40), (0, 40) match across and give the rectangle 0, 30, 10, 40; min and max make the
  // starting corner irrelevant.
  const bool across = p[1].y == p[0].y && p[2].x == p[1].x && p[3].y == p[2].y && p[3].x == p[0].x;
  const bool down = p[1].x == p[0].x && p[2].y == p[1].y && p[3].x == p[2].x && p[3].y == p[0].y;
  if (!across && !down) return false;
  *out = QMRECT{std::min(p[0].x, p[2].x), std::min(p[0].y, p[2].y), std::max(p[0].x, p[2].x), std::max(p[0].y, p[2].y)};
  return true;
}

int RBRecordPolyline(WORD count, BYTE penStyle, const QMRECT* clip, const QMPOINT* points, RBPage* page,
                     const DRAWMODE* drawMode, COLORREF penColour, const _tagQMPENSTYLE* dash) {
  // Without a draw mode the line is opaque (mode 2) on a white background with raster code 0x88.
  // The foreground is the pen's colour, not the text colour.
  LineStyle s{static_cast<BYTE>(drawMode != nullptr ? drawMode->bkMode : 2), penColour,
              drawMode != nullptr ? drawMode->bkColor : 0xFFFFFFu,
              drawMode != nullptr ? RBRop2ToRop3(drawMode->Rop2) : BYTE{0x88}, penStyle, dash};
  const bool direct = page->IsDirect() != 0;
  // Dash phase in pixels since the first point of the polyline, carried over the corners. It wraps
  // at 16 bits.
  WORD position = 0;
  int result = 1;
  for (WORD i = 0; i + 1 < count; ++i) {
    int x0 = points[i].x, y0 = points[i].y, x1 = points[i + 1].x, y1 = points[i + 1].y;
    // A repeated point has no pixels and no direction, and would leave the line record without a
    // run.
    if (x0 == x1 && y0 == y1) continue;
    // A line has as many pixels as its longer axis is long, so this is how far the segment moves
    // the dash on.
    const int segmentPixels = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    SHORT cx0 = static_cast<SHORT>(x0), cy0 = static_cast<SHORT>(y0), cx1 = static_cast<SHORT>(x1),
          cy1 = static_cast<SHORT>(y1);
    // A segment outside the clip still advances the phase, so the next visible one continues the
    // dash as if this one had been drawn. The clipped points themselves are needed only by the
    // branch for overlong segments.
    if (RBClipLine(&cx0, &cy0, &cx1, &cy1, clip) != 0) {
      position = static_cast<WORD>(position + segmentPixels);
      continue;
    }
    // Axis-parallel segments become plain lines on a recording page; a direct page takes every
    // segment through a line record.
    if (!direct && (x0 == x1 || y0 == y1)) {
      if (!plainSegment(page, s, *clip, x0, y0, x1, y1, position)) result = 1;
    } else if (outside16(x1 - x0) || outside16(y1 - y0)) {
      // Too long for a line record: set up the clipped part, its end one
      // pixel on so the last pixel inside is drawn.
      const int dx = cx1 - cx0, dy = cy1 - cy0;
      const int major = std::max(std::abs(dx), std::abs(dy));
      const int ex = major == std::abs(dx) ? cx1 + (dx > 0 ? 1 : -1) : cx1;
      const int ey = major == std::abs(dy) ? cy1 + (dy > 0 ? 1 : -1) : cy1;
      LineDDARecord record{};
      RLLineSetup(cx0, cy0, static_cast<SHORT>(ex), static_cast<SHORT>(ey), true, &record);
      const LineWalk walk(record);
      // The record starts at the clipped point, so the phase is moved on by the distance from the
      // real start, measured along the longer axis.
      const WORD at = static_cast<WORD>(position + std::max(std::abs(cx0 - x0), std::abs(cy0 - y0)));
      recordPieces(page, s, walk, 0, walk.pixels, at);
    } else {
      LineDDARecord record{};
      // The caller's direction is kept also for solid lines: the record then
      // leaves out the end point, not the start.
      RLLineSetup(static_cast<SHORT>(x0), static_cast<SHORT>(y0), static_cast<SHORT>(x1), static_cast<SHORT>(y1),
                  true, &record);
      const LineWalk walk(record);
      // The pixels inside the clip are one run of the line (both axes are
      // monotone); they keep the phase of the uncut line.
      long long a = -1, b = -1;
      if (std::min(x0, x1) >= clip->left && std::max(x0, x1) < clip->right && std::min(y0, y1) >= clip->top &&
          std::max(y0, y1) < clip->bottom) {
        // Between end points inside the clip every pixel is inside.
        a = 0;
        b = walk.pixels;
      } else {
        // b is set again for each inside pixel and ends one past the last of them, which gives the
        // half-open range that recordPieces() takes.
        walk.forEach([&](long long k, int x, int y) {
          if (x >= clip->left && x < clip->right && y >= clip->top && y < clip->bottom) {
            if (a < 0) a = k;
            b = k + 1;
          }
        });
      }
      // The rounded clip above and the pixels of the line record can disagree at a corner of the
      // clip, so there may be no pixel to record here.
      if (a >= 0) {
        const WORD at = static_cast<WORD>(position + a);
        recordPieces(page, s, walk, a, b, at);
      }
    }
    position = static_cast<WORD>(position + segmentPixels);
  }
  page->MarkDrawn();
  return result;
}

SHORT RBOutput(RBPageHandle* handle, void* target, WORD style, WORD count, QMPOINT* points, RBRealizedPen* pen,
               RBRealizedBrush* brush, const DRAWMODE* drawMode, const QMRECT* clipIn, const _tagQMPENSTYLE* dash,
               const void* counts, HDC dc) {
  RBPage* page = RBTargetPage(handle, target);
  if (page == nullptr) return 0;
  QMRECT clip;
  page->GetPageRect(&clip);
  if (clipIn != nullptr) {
    // A polygon under a clip region that is not a rectangle is handed back to the caller with -1,
    // since just the rectangle clipIn is applied here.
    if ((style == kRBOutputWindingPolygon || style == kRBOutputAlternatePolygon) && dc != nullptr) {
      QMRECT box;
      if (RBGetClipBox(dc, &box) == COMPLEXREGION) return -1;
    }
    // The page rectangle is copied first so that the destination of the intersection is not also
    // one of its sources.
    const QMRECT pageRect = clip;
    RBIntersectRect(&clip, &pageRect, clipIn);
  }
  // Pen, brush and raster operation. ROP2 black, white and no-op draw no
  // brush; a visible pen still draws its lines with them.
  const BYTE penStyle = pen == nullptr || RBPenStyle(pen) == kRBPenNull ? kRBPenNull : static_cast<BYTE>(RBPenStyle(pen));
  const COLORREF penColour = pen == nullptr ? 0 : RBPenColour(pen);
  const bool noBrushRop = drawMode != nullptr && (drawMode->Rop2 == 1 || drawMode->Rop2 == 16 || drawMode->Rop2 == 11);
  DWORD brushId = 0;
  // brushId 0 means no brush from here on: none given, a hollow one, or a raster operation that
  // needs none. A brush that cannot be realized ends the call with 0.
  if (!noBrushRop && brush != nullptr && vel::loadLE16(brush->part) != kRBBrushHollow) {
    brushId = page->RealizeBrush(brush);
    if (brushId == 0 || page->status() != 0) return 0;
  }
  const BYTE rop3 = drawMode != nullptr ? RBRop2ToRop3(drawMode->Rop2) : BYTE{0x88};
  const BYTE mode = drawMode != nullptr ? static_cast<BYTE>(drawMode->bkMode) : BYTE{2};
  const COLORREF text = drawMode != nullptr ? drawMode->TextColor : 0;
  const COLORREF back = drawMode != nullptr ? drawMode->bkColor : 0xFFFFFF;
  const bool penNull = penStyle == kRBPenNull;
  const WORD bandHeight = page->BandHeight();
  // A rotated page records in its turned frame. The caller's points are
  // turned into a copy, so its array is never changed.
  const bool rotated = page->Rotated();
  const SHORT pageHeight = static_cast<SHORT>(page->PageHeight());
  // clip stays in the caller's frame, where scanlines and rectangles are cut before they are
  // turned; frameClip is for lines and polygon fills, which are already turned when they are cut.
  const QMRECT frameClip = rotated ? RBTurnRect(clip, pageHeight) : clip;
  std::vector<QMPOINT> turned;
  // The pointer returned for a rotated page belongs to turned and holds until the next call.
  // cornersInFrame() has its own vector, so the polygon case can use both results side by side.
  auto inFrame = [&](DWORD n) -> const QMPOINT* {
    if (!rotated) return points;
    turned.resize(n);
    for (DWORD i = 0; i < n; ++i) turned[i] = RBTurnPoint(points[i], pageHeight);
    return turned.data();
  };
  // Polygon fills exclude the frame's right edge, so their vertices turn as
  // rectangle corners do (height - y, not height - 1 - y): the fill covers
  // the turned pixels of the upright fill, as a rectangle does.
  std::vector<QMPOINT> turnedCorners;
  auto cornersInFrame = [&](DWORD n) -> const QMPOINT* {
    if (!rotated) return points;
    turnedCorners.resize(n);
    for (DWORD i = 0; i < n; ++i) turnedCorners[i] = QMPOINT{static_cast<SHORT>(pageHeight - points[i].y), points[i].x};
    return turnedCorners.data();
  };

  switch (style) {
    case kRBOutputPolyline:
      if (count == 0 || points == nullptr || penNull) return 1;
      RBRecordPolyline(count, penStyle, &frameClip, inFrame(count), page, drawMode, penColour, dash);
      return 1;

    case kRBOutputScanlines: {
      if (count == 0 || points == nullptr) return 1;
      if (brushId == 0 && penNull && !(count >= 2 && isBlackWhiteInvertNop(drawMode))) return 1;
      // The first point carries the row in y. Each later point is a segment, with its start in x
      // and its excluded end in y: (0, 15), (2, 6) covers pixels 2 to 5 of row 15.
      const int y = points[0].y;
      if (y < clip.top || y >= clip.bottom) return 1;
      // The brush has priority; the pen draws the segments only when there is no brush.
      const bool withPen = brushId == 0 && !penNull;
      auto prepareBand = [&](BandDevice* d) {
        d->SetColors(mode, brushId != 0 || penNull ? text : penColour, back);
        d->SetRopBrush(rop3, brushId);
        if (withPen) d->SetPen(penStyle, dashBytes(dash));
      };
      BandDevice* d = nullptr;
      // An upright scanline lies in one band, so a single device serves all of its segments. On a
      // rotated page the segments cross bands and the device is fetched in the loop below.
      if (!rotated) {
        d = page->GetBandDevice(static_cast<WORD>(y / bandHeight));
        if (d == nullptr || page->status() != 0) return 0;
        prepareBand(d);
      }
      for (WORD i = 1; i < count; ++i) {
        int x1 = points[i].x, x2 = points[i].y;
        // Drops reversed segments and those beside the clip.
        if (x2 < x1 || clip.left > x2 || clip.right <= x1) continue;
        x1 = std::max<int>(x1, clip.left);
        x2 = std::min<int>(x2, clip.right);
        if (!rotated) {
          if (withPen) {
            d->Line(static_cast<WORD>(x1), static_cast<WORD>(y), static_cast<WORD>(x2), static_cast<WORD>(y));
          } else {
            d->Span(static_cast<WORD>(y), static_cast<WORD>(x1), static_cast<WORD>(x2));
          }
          continue;
        }
        // Turned, the segment is the column H - 1 - y along the band axis,
        // cut per band. Its end is excluded, so its last band is that of
        // x2 - 1.
        const int column = pageHeight - 1 - y;
        // With a band height of 16, a segment from 1 to 47 is cut into 1 to 16, 16 to 32 and 32 to
        // 47. The test x1 < x2 keeps an empty segment from reaching a band.
        for (int b = x1 / bandHeight; x1 < x2 && b <= (x2 - 1) / bandHeight; ++b) {
          BandDevice* bd = page->GetBandDevice(static_cast<WORD>(b));
          if (bd == nullptr || page->status() != 0) return 0;
          prepareBand(bd);
          const int from = std::max(x1, b * bandHeight), to = std::min(x2, (b + 1) * bandHeight);
          if (withPen) {
            bd->Line(static_cast<WORD>(column), static_cast<WORD>(from), static_cast<WORD>(column), static_cast<WORD>(to));
          } else {
            // FillRect takes top, left, bottom, right, so the turned segment becomes a strip one
            // pixel wide.
            bd->FillRect(static_cast<WORD>(from), static_cast<WORD>(column), static_cast<WORD>(to),
                         static_cast<WORD>(column + 1));
          }
        }
      }
      page->MarkDrawn();
      return 1;
    }

    case kRBOutputRectangle: {
      if (count < 2 || points == nullptr) return 1;
      if (brushId == 0 && penNull && !(count == 2 && isBlackWhiteInvertNop(drawMode))) return 1;
      QMRECT rect{points[0].x, points[0].y, points[1].x, points[1].y};
      QMRECT fill;
      if (RBIntersectRect(&fill, &rect, &clip) == 0) return 1;
      // Turning comes after the intersection, because clip is in the caller's frame. The unclipped
      // rect is turned too, for the outline.
      if (rotated) {
        fill = RBTurnRect(fill, pageHeight);
        rect = RBTurnRect(rect, pageHeight);
      }
      SHORT result = 1;
      if (brushId != 0 || isBlackWhiteInvert(drawMode)) {
        // fill lies within the page, so its top is not negative. Rows 14 to 18 with a band height
        // of 16 give 14 to 16 in band 0 and 16 to 18 in band 1.
        for (int b = fill.top / bandHeight; b * bandHeight < fill.bottom; ++b) {
          BandDevice* d = page->GetBandDevice(static_cast<WORD>(b));
          if (d == nullptr || page->status() != 0) {
            result = 0;
            break;
          }
          d->SetColors(mode, text, back);
          const int top = std::max<int>(fill.top, b * bandHeight);
          const int bottom = std::min<int>(fill.bottom, (b + 1) * bandHeight);
          d->SetRopBrush(rop3, brushId);
          d->FillRect(static_cast<WORD>(top), static_cast<WORD>(fill.left), static_cast<WORD>(bottom),
                      static_cast<WORD>(fill.right));
        }
        page->MarkDrawn();
      }
      if (!penNull) {
        // Right and bottom are exclusive, so the outline runs along right - 1 and bottom - 1. It
        // is built from the unclipped rectangle and cut by frameClip; outlining fill instead would
        // draw a border along the clip edge.
        const QMPOINT outline[5] = {{rect.left, rect.top},
                                    {static_cast<SHORT>(rect.right - 1), rect.top},
                                    {static_cast<SHORT>(rect.right - 1), static_cast<SHORT>(rect.bottom - 1)},
                                    {rect.left, static_cast<SHORT>(rect.bottom - 1)},
                                    {rect.left, rect.top}};
        RBRecordPolyline(5, penStyle, &frameClip, outline, page, drawMode, penColour, dash);
      }
      return result;
    }

    case kRBOutputWindingPolygon:
    case kRBOutputAlternatePolygon:
    case kRBOutputPenPolygonSet: {
      if (points == nullptr || count == 0) return 1;
      DWORD fillBrush = brushId;
      // This style fills the polygons with the pen realized as a brush and draws no outline.
      if (style == kRBOutputPenPolygonSet) {
        if (pen == nullptr) return 0;
        fillBrush = page->RealizeBrushAt(pen);
        if (fillBrush == 0) return 0;
      }
      // With a counts array, count is the number of polygons; without one it is the number of
      // points of a single polygon.
      const WORD polygons = counts != nullptr ? count : 1;
      QMRECT rect;
      // A single rectangular polygon takes the simpler rectangle path. The points go on unturned,
      // since the nested call turns them itself.
      if (counts == nullptr && count == 5 && style != kRBOutputPenPolygonSet && RBIsRectPolygon(points, &rect)) {
        QMPOINT corners[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
        RBOutput(handle, target, kRBOutputRectangle, 2, corners, pen, brush, drawMode, clipIn, dash, nullptr, nullptr);
        return 1;
      }
      const WORD entrySize = RBOldPlatform() != 0 ? 2 : 4;
      DWORD total = count;
      if (counts != nullptr) {
        total = 0;
        const BYTE* c = static_cast<const BYTE*>(counts);
        for (WORD i = 0; i < polygons; ++i) total += entrySize == 2 ? vel::loadLE16(c + 2 * i) : vel::loadLE32(c + 4 * i);
        // The fill takes the point total as a WORD, so larger sets are left to the caller.
        if (total > 0xFFFF) return -1;
      }
      const QMPOINT* framePoints = inFrame(total);
      page->NextSpanBatch();
      if (fillBrush != 0 || isBlackWhiteInvert(drawMode)) {
        // Fill and outline use different turned copies: corners for the fill, whose right edge is
        // excluded, and pixel positions for the lines. When the fill reports 0, the call returns
        // before an outline is recorded, so the caller can draw the whole polygon.
        if (RBFillPolygons(polygons, static_cast<WORD>(total), cornersInFrame(total), counts, entrySize, frameClip,
                           style == kRBOutputAlternatePolygon, rop3, fillBrush, bandHeight, page, mode, text, back) == 0)
          return -1;
        page->MarkDrawn();
      }
      if (!penNull && style != kRBOutputPenPolygonSet) {
        const BYTE* c = static_cast<const BYTE*>(counts);
        DWORD first = 0;
        // The polygons lie one after another in the point array; first is where the current one
        // starts. Each is a polyline of its own, so its dash starts afresh.
        for (WORD i = 0; i < polygons; ++i) {
          const DWORD n = counts == nullptr ? total : (entrySize == 2 ? vel::loadLE16(c + 2 * i) : vel::loadLE32(c + 4 * i));
          if (first + n > total) break;
          RBRecordPolyline(static_cast<WORD>(n), penStyle, &frameClip, framePoints + first, page, drawMode, penColour,
                           dash);
          first += n;
        }
      }
      return 1;
    }

    case kRBOutputBeginScanlines:
      page->NextSpanBatch();
      return 1;
    case kRBOutputEndScanlines:
      return 1;
    default:
      return -1;
  }
}

DWORD RBPixel(RBPageHandle* handle, void* target, SHORT x, SHORT y, COLORREF colour, const DRAWMODE* drawMode) {
  if (drawMode == nullptr) return 1;
  RBPage* page = RBTargetPage(handle, target);
  if (page == nullptr) return 0x80000000u;
  QMRECT rect;
  page->GetPageRect(&rect);
  // A pixel off the page is nothing to do, not a failure. The test comes before the turn because
  // the rectangle is in the caller's frame.
  if (x < 0 || y < 0 || x >= rect.right || y >= rect.bottom) return 1;
  QMPOINT at{x, y};
  if (page->Rotated()) at = RBTurnPoint(at, rect.bottom);
  // The band follows from the turned row, which on a rotated page is the caller's x.
  BandDevice* d = page->GetBandDevice(static_cast<WORD>(at.y / page->BandHeight()));
  if (d == nullptr || page->status() != 0) return 0x80000000u;
  d->SetColors(static_cast<BYTE>(drawMode->bkMode), colour, drawMode->bkColor);
  d->SetRopBrush(RBRop2ToRop3(drawMode->Rop2), 0);
  d->SetPen(0, nullptr);
  // The end point is excluded, so a line to x + 1 draws one pixel, in the foreground colour set
  // above.
  d->Line(static_cast<WORD>(at.x), static_cast<WORD>(at.y), static_cast<WORD>(at.x + 1), static_cast<WORD>(at.y));
  page->MarkDrawn();
  return 1;
}
