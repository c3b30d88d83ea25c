// Shapes and paths on any device context: figures in 1/16 device pixels,
// built between BeginPath and EndPath or drawn at once. A printer DC keeps
// them in its page's journal; a memory DC scan-converts them (gdi_fill.cpp).
#include "gdi_internal.h"

#include "platform/win_error.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vel::platform::gdi {

using print::Figure;

namespace {

// Fixed-point units per device pixel. The flattening in gdi_fill.cpp divides by the same 16, so
// the two must change together.
constexpr LONG kFix = 16;
// Device coordinates stay within this many pixels of the page's origin
// (far beyond any paper), so fixed-point paths and scan conversion stay in
// range whatever an application asks for.
constexpr int64_t kMaxDeviceCoordinate = 0x10000;

// `types` runs parallel to `points`, one entry each. Closing is only a flag: the first point is
// not repeated, and flattening adds the closing line later.
Figure polygonFigure(const DcObject& dc, const POINT* points, int count, bool closed) {
  Figure f;
  for (int i = 0; i < count; ++i) {
    f.points.push_back(fixPoint(dc, points[i].x, points[i].y));
    f.types.push_back(i == 0 ? PT_MOVETO : PT_LINETO);
  }
  f.closed = closed;
  return f;
}

// Four Bezier quarters starting at the right-hand end and passing the bottom first, since y grows
// downward. The corners become fixed point before halving, so an odd-sized box keeps its true
// centre. For a box from 0 to 10 with no viewport offset, a.x is 0 and b.x is 160, so cx and rx
// are 80 and the control points beside the centre line land at 80 + 44.18, rounded to 124.
Figure ellipseFigure(const DcObject& dc, int left, int top, int right, int bottom) {
  const POINT a = fixPoint(dc, left, top), b = fixPoint(dc, right, bottom);
  const double cx = (a.x + b.x) / 2.0, cy = (a.y + b.y) / 2.0;
  const double rx = (b.x - a.x) / 2.0, ry = (b.y - a.y) / 2.0;
  // The usual control-point distance for a quarter circle of radius 1, 4/3 * (sqrt(2) - 1).
  constexpr double k = 0.5522847498;
  auto pt = [](double x, double y) { return POINT{static_cast<LONG>(std::lround(x)), static_cast<LONG>(std::lround(y))}; };
  Figure f;
  f.points = {pt(cx + rx, cy),
              pt(cx + rx, cy + k * ry), pt(cx + k * rx, cy + ry), pt(cx, cy + ry),
              pt(cx - k * rx, cy + ry), pt(cx - rx, cy + k * ry), pt(cx - rx, cy),
              pt(cx - rx, cy - k * ry), pt(cx - k * rx, cy - ry), pt(cx, cy - ry),
              pt(cx + k * rx, cy - ry), pt(cx + rx, cy - k * ry), pt(cx + rx, cy)};
  // One start point and four curves of three points each. Flattening consumes PT_BEZIERTO points
  // in threes, so the count must stay 1 + 3n.
  f.types.assign(13, PT_BEZIERTO);
  f.types[0] = PT_MOVETO;
  f.closed = true;
  return f;
}

// The figure the path's next line continues (a new one after a closed
// figure or at the start).
Figure& currentFigure(PathState& p, POINT start) {
  // `start` matters only here; an open figure continues from its own last point. The reference
  // returned points into the vector, so it must not be kept across another push_back.
  if (p.figures.empty() || p.figures.back().closed) {
    p.figures.push_back(Figure{{start}, {PT_MOVETO}, false});
  }
  return p.figures.back();
}

// Figures drawn at once: journalled on a printer DC, painted on a memory DC.
BOOL draw(DcObject& dc, std::vector<Figure> figures, bool fill, bool stroke) {
  if (dc.printer) {
    printer::drawPath(dc, std::move(figures), fill, stroke);
  } else {
    memory::drawPath(dc, figures, fill, stroke);
  }
  return TRUE;
}

bool canDraw(const std::shared_ptr<DcObject>& d) { return d && (d->printer || d->surface); }

} // namespace

POINT devicePoint(const DcObject& dc, int x, int y) {
  // The sum is taken in 64 bits because a large logical coordinate plus the viewport could
  // overflow an int. For example, 2147483647 with a viewport of 10 is clamped to 65536.
  auto clamp = [](int64_t v) {
    return static_cast<LONG>(std::clamp<int64_t>(v, -kMaxDeviceCoordinate, kMaxDeviceCoordinate));
  };
  return POINT{clamp(int64_t{x} + dc.state.viewport.x), clamp(int64_t{y} + dc.state.viewport.y)};
}

POINT fixPoint(const DcObject& dc, int x, int y) {
  const POINT p = devicePoint(dc, x, y);
  // The clamp in devicePoint bounds this product to 65536 * 16 = 1048576 either way, well inside a
  // LONG.
  return POINT{p.x * kFix, p.y * kFix};
}

namespace shapes {

BOOL lineTo(DcObject& dc, int x, int y) {
  // The old position is copied before it is overwritten, as it is the start of the line in both
  // branches below.
  const POINT from = dc.state.position;
  dc.state.position = POINT{x, y};
  if (dc.path.open) {
    Figure& f = currentFigure(dc.path, fixPoint(dc, from.x, from.y));
    f.points.push_back(fixPoint(dc, x, y));
    f.types.push_back(PT_LINETO);
    return TRUE;
  }
  const POINT pts[2] = {from, {x, y}};
  return draw(dc, {polygonFigure(dc, pts, 2, false)}, false, true);
}

// Starts a new figure in an open path and leaves the DC's position alone. Moves with no line after
// them leave one-point figures, which takePath drops.
BOOL moveTo(DcObject& dc, int x, int y) {
  if (dc.path.open) {
    dc.path.figures.push_back(Figure{{fixPoint(dc, x, y)}, {PT_MOVETO}, false});
  }
  return TRUE;
}

BOOL polyline(DcObject& dc, const POINT* points, int count) {
  if (dc.path.open) {
    dc.path.figures.push_back(polygonFigure(dc, points, count, false));
    return TRUE;
  }
  return draw(dc, {polygonFigure(dc, points, count, false)}, false, true);
}

BOOL polygon(DcObject& dc, const POINT* points, int count) {
  if (dc.path.open) {
    dc.path.figures.push_back(polygonFigure(dc, points, count, true));
    return TRUE;
  }
  return draw(dc, {polygonFigure(dc, points, count, true)}, true, true);
}

BOOL rectangle(DcObject& dc, int left, int top, int right, int bottom) {
  const POINT pts[4] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  return polygon(dc, pts, 4);
}

BOOL ellipse(DcObject& dc, int left, int top, int right, int bottom) {
  Figure f = ellipseFigure(dc, left, top, right, bottom);
  if (dc.path.open) {
    dc.path.figures.push_back(std::move(f));
    return TRUE;
  }
  return draw(dc, {std::move(f)}, true, true);
}

BOOL polyBezier(DcObject& dc, const POINT* points, int count, bool fromCurrent) {
  // Each curve needs two control points and an end point. Continuing from the current position
  // takes 3, 6, 9 points; otherwise the first point is the start, so 4, 7, 10.
  if ((fromCurrent ? count : count - 1) % 3 != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Figure f;
  int first = 0;
  if (fromCurrent) {
    f.points.push_back(fixPoint(dc, dc.state.position.x, dc.state.position.y));
  } else {
    f.points.push_back(fixPoint(dc, points[0].x, points[0].y));
    first = 1;
  }
  f.types.push_back(PT_MOVETO);
  for (int i = first; i < count; ++i) {
    f.points.push_back(fixPoint(dc, points[i].x, points[i].y));
    f.types.push_back(PT_BEZIERTO);
  }
  if (count > 0) {
    dc.state.position = points[count - 1];
  }
  if (dc.path.open) {
    // The curve joins the figure being built, without f's own start, so it runs from that figure's
    // last point. After a closed figure, or in an empty path, f is added whole.
    if (fromCurrent && !dc.path.figures.empty() && !dc.path.figures.back().closed) {
      Figure& cur = dc.path.figures.back();
      cur.points.insert(cur.points.end(), f.points.begin() + 1, f.points.end());
      cur.types.insert(cur.types.end(), f.types.begin() + 1, f.types.end());
    } else {
      dc.path.figures.push_back(std::move(f));
    }
    return TRUE;
  }
  return draw(dc, {std::move(f)}, false, true);
}

} // namespace shapes

} // namespace vel::platform::gdi

using namespace vel::platform;
using namespace vel::platform::gdi;

BOOL Polygon(HDC dc, const POINT* points, int count) {
  auto d = findDc(dc);
  if (!canDraw(d) || !points || count < 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return shapes::polygon(*d, points, count);
}

BOOL Ellipse(HDC dc, int left, int top, int right, int bottom) {
  auto d = findDc(dc);
  if (!canDraw(d)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return shapes::ellipse(*d, left, top, right, bottom);
}

BOOL PolyBezier(HDC dc, const POINT* points, DWORD count) {
  auto d = findDc(dc);
  if (!canDraw(d) || !points || count < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return shapes::polyBezier(*d, points, static_cast<int>(count), false);
}

BOOL PolyBezierTo(HDC dc, const POINT* points, DWORD count) {
  auto d = findDc(dc);
  if (!canDraw(d) || !points || count < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return shapes::polyBezier(*d, points, static_cast<int>(count), true);
}

int SetPolyFillMode(HDC dc, int mode) {
  auto d = findDc(dc);
  if (!d || (mode != ALTERNATE && mode != WINDING)) {
    // 0 is neither fill mode, so it can signal failure. The mode is read when a path is filled or
    // made a clip, not while it is built.
    return 0;
  }
  return std::exchange(d->state.polyFillMode, mode);
}

int GetPolyFillMode(HDC dc) {
  auto d = findDc(dc);
  return d ? d->state.polyFillMode : 0;
}

BOOL BeginPath(HDC dc) {
  auto d = findDc(dc);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Drops any earlier path, open or finished, so figures never mix between two paths.
  d->path = PathState{};
  d->path.open = true;
  return TRUE;
}

BOOL EndPath(HDC dc) {
  auto d = findDc(dc);
  if (!d || !d->path.open) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The figures stay in the DC until a drawing or clipping call takes them; shapes called from now
  // on draw at once.
  d->path.open = false;
  d->path.done = true;
  return TRUE;
}

BOOL AbortPath(HDC dc) {
  auto d = findDc(dc);
  if (!d) {
    return FALSE;
  }
  d->path = PathState{};
  return TRUE;
}

BOOL CloseFigure(HDC dc) {
  auto d = findDc(dc);
  if (!d || !d->path.open || d->path.figures.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the flag changes; the next lineTo sees it and starts a new figure.
  d->path.figures.back().closed = true;
  return TRUE;
}

namespace {

// The DC's finished path, taken from it (the path is used up by drawing or
// clipping); figures of a single point are left out.
bool takePath(const std::shared_ptr<DcObject>& d, std::vector<print::Figure>& out) {
  // `done` is set only by EndPath, so a path still open is refused and left as it was.
  if (!d || !d->path.done) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (auto& f : d->path.figures) {
    if (f.points.size() > 1) {
      out.push_back(std::move(f));
    }
  }
  d->path = PathState{};
  return true;
}

BOOL drawPath(HDC dc, bool fill, bool stroke) {
  auto d = findDc(dc);
  std::vector<print::Figure> figures;
  // canDraw comes first so that a DC that cannot draw keeps its path.
  if (!canDraw(d) || !takePath(d, figures)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A path with no lines is still used up and counts as success.
  if (!figures.empty()) {
    draw(*d, std::move(figures), fill, stroke);
  }
  return TRUE;
}

} // namespace

BOOL FillPath(HDC dc) { return drawPath(dc, true, false); }
BOOL StrokePath(HDC dc) { return drawPath(dc, false, true); }
BOOL StrokeAndFillPath(HDC dc) { return drawPath(dc, true, true); }

BOOL SelectClipPath(HDC dc, int mode) {
  auto d = findDc(dc);
  std::vector<print::Figure> figures;
  // The mode is tested before takePath, so a bad mode does not use up the path.
  if (!d || mode < RGN_AND || mode > RGN_COPY || !takePath(d, figures)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::vector<RECT> inside = memory::pathRects(figures, d->state.polyFillMode);
  return combineClip(*d, inside, mode) != 0;
}

BOOL SetBrushOrgEx(HDC dc, int x, int y, LPPOINT old) {
  auto d = findDc(dc);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (old) {
    *old = d->state.brushOrigin;
  }
  // Brushes painted on a surface measure their cells from here in device pixels: with x = 3, pixel
  // 3 is hatch column 0 and pixel 2 is column 7.
  d->state.brushOrigin = POINT{x, y};
  return TRUE;
}
