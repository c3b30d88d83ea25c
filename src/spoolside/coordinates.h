// Narrowing of the engine's 32-bit and 28.4 coordinates to the 16-bit
// square of the Win16-style calls: saturation, rounding, the cutting of a
// line to the square, the clip rectangles one by one and paths flattened to
// polylines.
#pragma once

#include "platform/win_types.h"
#include "raster/qm_geometry.h"
#include "unpack.h"

#include <vector>

namespace vel::spool {

struct LPOINT {
  LONG x, y;
};
struct LINESEG {
  LPOINT start, end;
};

SHORT Safe32to16(int64_t v);
LONG Round28_4to32(LONG fix);
// The clip's rectangle i, narrowed; NULL past the last one.
QMRECT* GetClipRect(const OURCLIPOBJ* clip, DWORD index, QMRECT* out);
BOOL ZeroLengthLine(const LINESEG* s);
int DirectionTo(const LPOINT* p0, const LPOINT* p1, const LPOINT* p2);
BOOL DoesIntersect(const LINESEG* s, const LINESEG* t);
int FindIntersections(const LINESEG* s, LPOINT out[2]);
void ClipLineSegment32To16(const LPOINT* a, const LPOINT* b, QMPOINT out[4], int* count);
void ClipLineSegment28_4To16(const LPOINT* a, const LPOINT* b, QMPOINT out[4], int* count);

// Polylines of a path: the points of every polyline in a row and one count
// per polyline. false when the path's records do not fit its blocks.
struct Polylines {
  std::vector<QMPOINT> points;
  std::vector<int> counts;
};
bool ProcessPathObj(const OURPATHOBJ* path, Polylines* out);

} // namespace vel::spool
