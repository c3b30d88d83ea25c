// Path objects: figures of lines and Bezier curves in 28.4 fixed point,
// flattening, the clip-line enumeration a driver reads a path with, and the
// scan conversion the engine fills a region with when a driver refuses a
// fill.
#include "engine_internal.h"
#include "platform/pen_outline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vel::engine {

namespace {

// Pixel of a 28.4 coordinate (the pixel whose centre is nearest).
LONG pixelOf(FIX v) { return static_cast<LONG>(std::floor((v + 8) / 16.0)); }

// Appends the points after p0 up to and including p3; p0 itself must already be in `out`, as
// pointsOf arranges. The length is measured along the control polygon, so a polygon of 30 pixels
// gives 10 segments. A curve with all points equal still emits p3, because n is held to at least
// 1.
void flattenBezier(POINTFIX p0, POINTFIX c1, POINTFIX c2, POINTFIX p3, std::vector<POINTFIX>& out) {
  const double len = std::hypot(c1.x - p0.x, c1.y - p0.y) + std::hypot(c2.x - c1.x, c2.y - c1.y) +
                     std::hypot(p3.x - c2.x, p3.y - c2.y);
  // About one segment every 3 pixels of control polygon, at most 128.
  const int n = std::clamp(static_cast<int>(std::ceil(len / (3.0 * kFixOne))), 1, 128);
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    // At i == n the weights are 0, 0, 0 and 1, so the last point is exactly p3 and the next
    // segment joins without a gap.
    out.push_back(POINTFIX{static_cast<FIX>(std::lround(a * p0.x + b * c1.x + c * c2.x + d * p3.x)),
                           static_cast<FIX>(std::lround(a * p0.y + b * c1.y + c * c2.y + d * p3.y))});
  }
}

// The points of a figure, curves flattened (or, with `controlPoints`, each
// curve as the lines of its control polygon).
std::vector<POINTFIX> pointsOf(const Path::Figure& f, bool controlPoints) {
  std::vector<POINTFIX> out;
  if (f.points.empty()) {
    return out;
  }
  out.push_back(f.points[0]);
  for (size_t i = 1; i < f.points.size();) {
    // The flag sits on the first control point, and the curve's start is the point before it. A
    // flagged point without two more behind it is taken as the end of a line, which keeps the
    // reads inside the vector.
    if (f.curveStarts[i] && i + 2 < f.points.size() && !controlPoints) {
      flattenBezier(f.points[i - 1], f.points[i], f.points[i + 1], f.points[i + 2], out);
      i += 3;
    } else {
      out.push_back(f.points[i]);
      ++i;
    }
  }
  return out;
}

} // namespace

// Rebuilds both values from the figures: a line, a whole Bezier and the closing line of a closed
// figure count one each. A start point followed by one Bezier, one line and a close gives 3. The
// first point counts nothing, hence the start at 1.
void Path::Record::recount() {
  fl = 0;
  cCurves = 0;
  for (const Figure& f : figures) {
    for (size_t i = 1; i < f.points.size();) {
      ++cCurves;
      if (f.curveStarts[i]) {
        fl |= PO_BEZIERS;
        i += 3;
      } else {
        ++i;
      }
    }
    if (f.closed) {
      ++cCurves;
    }
  }
}

// The PATHOBJ part is cleared here because lineTo, bezierTo and closeFigure add to its count and
// flags instead of setting them.
Path::Path() : m_record(std::make_unique<Record>()) { static_cast<PATHOBJ&>(*m_record) = PATHOBJ{}; }
Path::~Path() = default;

// Starts an open figure without touching cCurves, since a lone point draws nothing. `points` and
// `curveStarts` must stay equally long: pointsOf and recount index both with the same i.
void Path::moveTo(POINTFIX p) {
  m_record->figures.push_back(Figure{{p}, {false}, false});
}

void Path::lineTo(POINTFIX p) {
  if (m_record->figures.empty() || m_record->figures.back().closed) {
    // Drawing on after a close begins a new figure at the closed one's start point; with no figure
    // at all it begins at (0, 0). The point is copied out before moveTo grows the vector it lives
    // in.
    POINTFIX start = m_record->figures.empty() ? POINTFIX{0, 0} : m_record->figures.back().points[0];
    moveTo(start);
  }
  Figure& f = m_record->figures.back();
  f.points.push_back(p);
  f.curveStarts.push_back(false);
  ++m_record->cCurves; // counted as recount() counts, without walking the path again
}

void Path::bezierTo(POINTFIX c1, POINTFIX c2, POINTFIX p) {
  if (m_record->figures.empty() || m_record->figures.back().closed) {
    POINTFIX start = m_record->figures.empty() ? POINTFIX{0, 0} : m_record->figures.back().points[0];
    moveTo(start);
  }
  Figure& f = m_record->figures.back();
  f.points.insert(f.points.end(), {c1, c2, p});
  // Just the first of the three points carries the flag; readers step over the other two, so
  // flagging them as well would make a line fallback or a miscount possible.
  f.curveStarts.insert(f.curveStarts.end(), {true, false, false});
  ++m_record->cCurves;
  m_record->fl |= PO_BEZIERS;
}

// The closing line is counted but its end point is not stored; polylines, fillRegion and the
// clip-line enumeration add it themselves. A second call on the same figure changes nothing.
void Path::closeFigure() {
  if (!m_record->figures.empty() && !m_record->figures.back().closed) {
    m_record->figures.back().closed = true;
    ++m_record->cCurves;
  }
}

// The path keeps ownership, so the pointer is good as long as the Path lives. The PATHOBJ_
// functions below cast it back to Record, which is why they need a PATHOBJ that came from here.
PATHOBJ* Path::obj() { return m_record.get(); }
const std::vector<Path::Figure>& Path::figures() const { return m_record->figures; }

std::shared_ptr<Path> Path::flattened() const {
  auto p = std::make_shared<Path>();
  for (const Figure& f : m_record->figures) {
    Figure g;
    g.points = pointsOf(f, false);
    g.curveStarts.assign(g.points.size(), false);
    g.closed = f.closed;
    p->m_record->figures.push_back(std::move(g));
  }
  // The figures were pushed directly, past the counting in lineTo and bezierTo, so the counts are
  // made now. PO_BEZIERS ends up clear because no point is flagged.
  p->m_record->recount();
  return p;
}

// Gives one polyline per figure, in order. A closed figure has its first point repeated at the
// end, so a reader sees the closing line as an ordinary segment.
std::vector<std::vector<POINTFIX>> Path::polylines() const {
  std::vector<std::vector<POINTFIX>> out;
  for (const Figure& f : m_record->figures) {
    auto pts = pointsOf(f, false);
    if (f.closed && !pts.empty()) {
      pts.push_back(pts.front());
    }
    out.push_back(std::move(pts));
  }
  return out;
}

// ---------------------------------------------------------------------
// Widening.

std::shared_ptr<Path> widenedPath(const Path& path, const LINEATTRS& attrs, const std::vector<FLOAT_LONG>& style) {
  namespace outline = vel::platform::outline;
  // The outline code works in pixels as doubles, so the 28.4 values are divided by 16 here and
  // scaled back by `fix` below.
  std::vector<outline::Line> lines;
  for (const auto& polyline : path.polylines()) {
    outline::Line line;
    for (const POINTFIX& p : polyline) line.push_back(outline::Point{p.x / 16.0, p.y / 16.0});
    lines.push_back(std::move(line));
  }
  // Dash lengths, like the width below, are read through the float member `e`. The caller must
  // have filled them that way, as translatePath does for geometric lines.
  if (attrs.fl & LA_STYLED) {
    std::vector<double> lengths;
    for (const FLOAT_LONG& v : style) lengths.push_back(static_cast<double>(v.e));
    lines = outline::dashLines(lines, outline::dashPattern(std::move(lengths)), (attrs.fl & LA_STARTGAP) != 0);
  }
  outline::PenShape shape;
  shape.width = static_cast<double>(attrs.elWidth.e);
  // Join and cap values that match neither named case become round.
  shape.join = attrs.iJoin == JOIN_BEVEL ? outline::Join::Bevel
               : attrs.iJoin == JOIN_MITER ? outline::Join::Miter
                                           : outline::Join::Round;
  shape.cap = attrs.iEndCap == ENDCAP_SQUARE ? outline::Cap::Square
              : attrs.iEndCap == ENDCAP_BUTT ? outline::Cap::Butt
                                             : outline::Cap::Round;
  shape.miterLimit = static_cast<double>(attrs.eMiterLimit);
  // Held inside what 28.4 fixed point can carry.
  auto fix = [](double v) { return static_cast<FIX>(std::lround(std::clamp(v, -134217727.0, 134217727.0) * 16)); };
  // The clamp in `fix` bounds the product at 134217727 * 16 = 2147483632, just under the largest
  // 32-bit value, so the cast to FIX cannot overflow.
  auto out = std::make_shared<Path>();
  for (const outline::Line& polygon : outline::penOutline(lines, shape)) {
    out->moveTo(POINTFIX{fix(polygon[0].x), fix(polygon[0].y)});
    for (size_t i = 1; i < polygon.size(); ++i) out->lineTo(POINTFIX{fix(polygon[i].x), fix(polygon[i].y)});
    out->closeFigure();
  }
  return out;
}

// ---------------------------------------------------------------------
// Region fill.

std::vector<RECTL> fillRegion(const Path& path, FLONG fillMode, const std::vector<RECTL>* clip) {
  // A scanline fill that tests pixel centres. Edges are stored with y0 < y1, and `dir` remembers
  // which way the figure ran (1 down, -1 up) for the winding rule. The result is in whole pixels
  // with right and bottom exclusive.
  struct Edge {
    double x0, y0, x1, y1;
    int dir;
  };
  std::vector<Edge> edges;
  double minY = 1e18, maxY = -1e18;
  for (const Path::Figure& f : path.figures()) {
    auto pts = pointsOf(f, false);
    // A lone point encloses nothing and would give no usable edge.
    if (pts.size() < 2) {
      continue;
    }
    pts.push_back(pts.front()); // every figure of a fill is closed
    for (size_t i = 1; i < pts.size(); ++i) {
      const double x0 = pts[i - 1].x / 16.0, y0 = pts[i - 1].y / 16.0;
      const double x1 = pts[i].x / 16.0, y1 = pts[i].y / 16.0;
      // A horizontal edge crosses no row centre, and leaving it out keeps y1 - y0 nonzero for the
      // division further down.
      if (y0 == y1) {
        continue;
      }
      edges.push_back(y0 < y1 ? Edge{x0, y0, x1, y1, 1} : Edge{x1, y1, x0, y0, -1});
      minY = std::min({minY, y0, y1});
      maxY = std::max({maxY, y0, y1});
    }
  }
  std::vector<RECTL> out;
  if (edges.empty()) {
    return out;
  }
  // Rows run from the floor of the highest point to the ceiling of the lowest: 2.3 to 4.1 scans
  // rows 2, 3 and 4.
  LONG top = static_cast<LONG>(std::floor(minY)), bottom = static_cast<LONG>(std::ceil(maxY));
  if (clip) {
    // Only the rows the clip can keep are scanned.
    LONG ct = bottom, cb = top;
    for (const RECTL& c : *clip) {
      ct = std::min(ct, c.top);
      cb = std::max(cb, c.bottom);
    }
    // With a clip that holds no rectangles, ct is still the old bottom and cb the old top, so the
    // range is empty and nothing is filled.
    top = std::max(top, ct);
    bottom = std::min(bottom, cb);
  }
  // A span of the row above together with its rectangle. The rectangle is named by index because
  // `out` may move its elements as it grows.
  struct Open {
    LONG left, right;
    size_t index;
  };
  std::vector<Open> previous, current;
  std::vector<std::pair<double, int>> xs;
  std::vector<std::pair<LONG, LONG>> spans, clipped;
  // The edges a row's centre crosses: taken in order of their tops and
  // dropped past their bottoms (a widened line has thousands of edges).
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
  size_t next = 0;
  // These pointers go into `edges`, which must not be sorted or added to from here on.
  std::vector<const Edge*> active;
  for (LONG y = top; y < bottom; ++y) {
    const double yc = y + 0.5;
    // An edge is taken when its top is at or above the row centre and dropped when its bottom is
    // at or above it. A vertex at y = 3.5 therefore counts for the edge starting there and not for
    // the one ending there, so the crossing is not doubled.
    while (next < edges.size() && edges[next].y0 <= yc) {
      active.push_back(&edges[next++]);
    }
    active.erase(std::remove_if(active.begin(), active.end(), [yc](const Edge* e) { return e->y1 <= yc; }),
                 active.end());
    xs.clear();
    for (const Edge* e : active) {
      if (yc >= e->y0 && yc < e->y1) {
        // The x where the edge meets the row centre: an edge from (2, 0) to (6, 4) at yc = 1.5
        // gives 3.5.
        xs.emplace_back(e->x0 + (yc - e->y0) * (e->x1 - e->x0) / (e->y1 - e->y0), e->dir);
      }
    }
    std::sort(xs.begin(), xs.end());
    spans.clear();
    int winding = 0;
    // Each pass judges the gap between crossing i and i + 1. For two nested figures running the
    // same way the winding sums are 1, 2, 1, so all three gaps fill; the alternate rule fills gaps
    // 0 and 2 and leaves the middle open.
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      winding += xs[i].second;
      const bool inside = fillMode == FP_WINDINGMODE ? winding != 0 : (i % 2) == 0;
      if (!inside) {
        continue;
      }
      // A pixel belongs to the span if its centre is at or after the left crossing and before the
      // right one. Crossings at 2.5 and 4.5 give l = 2 and r = 4, pixels 2 and 3. Neighbouring
      // shapes sharing an edge thus share no pixel.
      const LONG l = static_cast<LONG>(std::ceil(xs[i].first - 0.5));
      const LONG r = static_cast<LONG>(std::ceil(xs[i + 1].first - 0.5));
      if (r > l) {
        // Crossings are in ascending order, so a touching span can only extend the last one.
        // Joining them keeps the output to fewer rectangles.
        if (!spans.empty() && spans.back().second >= l) {
          spans.back().second = std::max(spans.back().second, r);
        } else {
          spans.emplace_back(l, r);
        }
      }
    }
    clipped.clear();
    if (clip) {
      for (auto [l, r] : spans) {
        for (const RECTL& c : *clip) {
          if (y >= c.top && y < c.bottom) {
            const LONG cl = std::max(l, c.left), cr = std::min(r, c.right);
            if (cr > cl) {
              clipped.emplace_back(cl, cr);
            }
          }
        }
      }
      // Clip rectangles may come in any order across x. The pieces are sorted but not merged, so
      // the result is free of overlaps just when the clip's rectangles are.
      std::sort(clipped.begin(), clipped.end());
    } else {
      clipped = spans;
    }
    // Rows with the same span continue the rectangle above.
    current.clear();
    for (auto [l, r] : clipped) {
      auto it = std::find_if(previous.begin(), previous.end(),
                             [l = l, r = r](const Open& o) { return o.left == l && o.right == r; });
      // A match grows the rectangle down by one row, so a plain 4 by 3 box comes out as one RECTL.
      // A span with other edges, or one after an empty row, starts a new rectangle.
      if (it != previous.end() && out[it->index].bottom == y) {
        out[it->index].bottom = y + 1;
        current.push_back(*it);
      } else {
        out.push_back(RECTL{l, y, r, y + 1});
        current.push_back(Open{l, r, out.size() - 1});
      }
    }
    std::swap(previous, current);
  }
  return out;
}

} // namespace vel::engine

using namespace vel::engine;

// ---------------------------------------------------------------------
// Clip-line enumeration: one record per segment in path order.

void PATHOBJ_vEnumStartClipLines(PATHOBJ* path, CLIPOBJ* clip, SURFOBJ* /*surface*/, LINEATTRS* la) {
  // Builds the whole segment list up front; PATHOBJ_bEnumClipLines then walks it. Starting again
  // resets the walk. The clip is kept as a pointer, so it must stay alive and unchanged until the
  // enumeration is over.
  if (!path) {
    return;
  }
  auto* r = static_cast<Path::Record*>(path);
  r->segments.clear();
  r->segment = 0;
  r->run = 0;
  r->runs.clear();
  r->started = false;
  r->styleState = la ? la->elStyleState.l : 0;
  r->clipFor = clip;
  // Exactly PO_BEZIERS: the curves are enumerated as their control polygons.
  const bool controlPoints = r->fl == PO_BEZIERS;
  for (const Path::Figure& f : r->figures) {
    auto pts = pointsOf(f, controlPoints);
    for (size_t i = 1; i < pts.size(); ++i) {
      r->segments.push_back({pts[i - 1], pts[i]});
    }
    // Without line attributes open figures get a closing segment too, as an area would need. A
    // figure of one point yields no segment.
    if ((f.closed || la == nullptr) && pts.size() > 1) {
      r->segments.push_back({pts.back(), pts.front()});
    }
  }
}

// Returns whether more records follow, not whether this one is valid: the last segment's final
// record is filled in and comes with FALSE. Calling again after that gives a zeroed head. The
// buffer should hold at least one RUN past the head, since the walk advances by the runs it
// copies.
BOOL PATHOBJ_bEnumClipLines(PATHOBJ* path, ULONG bytes, CLIPLINE* out) {
  if (!path || !out || bytes < kClipLineHead) {
    return FALSE;
  }
  auto* r = static_cast<Path::Record*>(path);
  if (r->segment >= r->segments.size()) {
    std::memset(out, 0, kClipLineHead);
    return FALSE;
  }
  const auto& seg = r->segments[r->segment];
  // Runs are worked out on the first call for a segment; a follow-up call for the rest finds them
  // already there.
  if (r->run == 0 && r->runs.empty()) {
    // Runs of the pixels of the segment that lie inside the clip: indices
    // 0 .. n - 1 along the line (its last pixel is not drawn).
    const LONG ax = pixelOf(seg.a.x), ay = pixelOf(seg.a.y);
    const LONG bx = pixelOf(seg.b.x), by = pixelOf(seg.b.y);
    // The longer axis sets the number of steps: pixels (0, 0) to (5, 2) give n = 5, indices 0 to
    // 4. If both ends fall in one pixel, n is 0 and the record carries no runs.
    const LONG n = std::max(std::abs(bx - ax), std::abs(by - ay));
    const CLIPOBJ* clip = r->clipFor;
    if (n > 0) {
      if (!clip || clip->iDComplexity == DC_TRIVIAL) {
        r->runs.push_back(RUN{0, n - 1});
      } else {
        // Pixel i of the segment lies at (ax + round(dx i / n), ay + round(dy i / n)),
        // monotone in i along each axis: inside a rectangle for one interval
        // of i, found by bisection; the intervals of all rectangles merged
        // give the runs.
        const auto& rects = static_cast<const Clip::Record*>(clip)->rects;
        auto along = [n](LONG from, LONG to, LONG i) {
          return from + static_cast<LONG>(std::lround(double(to - from) * i / n));
        };
        // The i in [0, n) where lo <= coordinate(i) < hi.
        auto span = [&](LONG from, LONG to, LONG lo, LONG hi) {
          // Bisection needs values that do not fall, so a descending axis is negated along with
          // its bounds. From 10 to 0 with lo = 3 and hi = 6, the bounds become -5 and -2 and the
          // result is [5, 8): coordinates 5, 4 and 3.
          const bool up = to >= from;
          auto h = [&](LONG i) { return up ? along(from, to, i) : -along(from, to, i); };
          const LONG a = up ? lo : 1 - hi, b = up ? hi : 1 - lo;
          // Finds the smallest index whose value reaches v, or n if none does, so the pair below
          // is a half-open interval that may be empty.
          auto first = [&](LONG v) {
            LONG l = 0, r = n;
            while (l < r) {
              const LONG m = l + (r - l) / 2;
              if (h(m) >= v) {
                r = m;
              } else {
                l = m + 1;
              }
            }
            return l;
          };
          return std::pair<LONG, LONG>{first(a), first(b)};
        };
        std::vector<std::pair<LONG, LONG>> inside;
        for (const RECTL& c : rects) {
          const auto [x0, x1] = span(ax, bx, c.left, c.right);
          const auto [y0, y1] = span(ay, by, c.top, c.bottom);
          // A pixel must be inside on both axes, so the two intervals are intersected.
          const LONG from = std::max(x0, y0), to = std::min(x1, y1);
          if (to > from) {
            inside.emplace_back(from, to);
          }
        }
        std::sort(inside.begin(), inside.end());
        for (const auto& [from, to] : inside) {
          // The + 1 joins intervals that merely touch: 0 to 3 followed by one starting at 4
          // becomes a single run. iStop is inclusive, while `to` is not.
          if (!r->runs.empty() && from <= r->runs.back().iStop + 1) {
            r->runs.back().iStop = std::max(r->runs.back().iStop, to - 1);
          } else {
            r->runs.push_back(RUN{from, to - 1});
          }
        }
      }
    }
  }
  // Records that continue a segment repeat its end points and style state, because the state moves
  // on just when the segment is finished.
  out->ptfxA = seg.a;
  out->ptfxB = seg.b;
  out->lStyleState = r->styleState;
  const size_t room = (bytes - kClipLineHead) / sizeof(RUN);
  const size_t left = r->runs.size() - r->run;
  const size_t n = std::min(room, left);
  out->c = static_cast<ULONG>(n);
  if (n != 0) {
    std::memcpy(reinterpret_cast<BYTE*>(out) + kClipLineHead, r->runs.data() + r->run, n * sizeof(RUN));
  }
  r->run += n;
  if (r->run >= r->runs.size()) {
    // A record too small for every run continues in the next call.
    const LONG len = std::max(std::abs(pixelOf(seg.b.x) - pixelOf(seg.a.x)),
                              std::abs(pixelOf(seg.b.y) - pixelOf(seg.a.y)));
    // The full length is added, clipped pixels included, so the dash pattern does not shift with
    // the clip.
    r->styleState += len;
    ++r->segment;
    r->run = 0;
    r->runs.clear();
  }
  return r->segment < r->segments.size();
}
