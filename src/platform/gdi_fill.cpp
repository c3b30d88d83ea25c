// Paths, brushes and pictures on memory DCs: Bezier flattening, scan
// conversion under both fill modes, wide and dashed pens, hatch and
// pattern brushes, StretchDIBits and the clip region.
//
// The rules are those the printer's path takes on its way to the page, so
// a page drawn into a bitmap and the same page printed agree within a
// pixel: a pixel is inside a fill when its centre is (coordinates are
// pixel corners, so right and bottom edges stay out); curves become a
// line every 3 pixels of their control polygon (at most 128 per curve); a
// pen wider than a pixel covers every pixel centre within half its width
// of the line (round ends and joins), dashes measured along the line in
// device pixels from the start of each figure.
#include "gdi_internal.h"
#include "platform/pen_outline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vel::platform::gdi {

namespace {

using outline::Line;
using outline::Point;

void flattenBezier(Point p0, Point c1, Point c2, Point p3, Line& out) {
  const double len = std::hypot(c1.x - p0.x, c1.y - p0.y) + std::hypot(c2.x - c1.x, c2.y - c1.y) +
                     std::hypot(p3.x - c2.x, p3.y - c2.y);
  const int n = std::clamp(static_cast<int>(std::ceil(len / 3.0)), 1, 128);
  for (int i = 1; i <= n; ++i) {
    const double t = static_cast<double>(i) / n, u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    out.push_back(Point{a * p0.x + b * c1.x + c * c2.x + d * p3.x, a * p0.y + b * c1.y + c * c2.y + d * p3.y});
  }
}

// The figures as lines in device pixels, curves flattened; a closed figure
// ends on its first point.
std::vector<Line> flatten(const std::vector<print::Figure>& figures) {
  std::vector<Line> out;
  for (const print::Figure& f : figures) {
    if (f.points.empty()) {
      continue;
    }
    auto at = [&](size_t i) { return Point{f.points[i].x / 16.0, f.points[i].y / 16.0}; };
    Line line{at(0)};
    for (size_t i = 1; i < f.points.size();) {
      if (i < f.types.size() && f.types[i] == PT_BEZIERTO && i + 2 < f.points.size()) {
        flattenBezier(line.back(), at(i), at(i + 1), at(i + 2), line);
        i += 3;
      } else {
        line.push_back(at(i));
        ++i;
      }
    }
    if (f.closed) {
      line.push_back(line.front());
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Runs of pixels [left, right) of row y inside the polygons (each closed
// implicitly), rows top to bottom, runs left to right; rows limited to
// [top, bottom).
template <typename Visit>
void scan(const std::vector<Line>& polygons, bool winding, LONG top, LONG bottom, Visit&& visit) {
  struct Edge {
    double x0, y0, y1, slope;
    int dir;
  };
  std::vector<Edge> edges;
  double minY = 1e18, maxY = -1e18;
  for (const Line& p : polygons) {
    for (size_t i = 0; p.size() > 1 && i < p.size(); ++i) {
      const Point a = p[i], b = p[(i + 1) % p.size()];
      if (a.y == b.y) {
        continue;
      }
      const Point& lo = a.y < b.y ? a : b;
      const Point& hi = a.y < b.y ? b : a;
      edges.push_back(Edge{lo.x, lo.y, hi.y, (hi.x - lo.x) / (hi.y - lo.y), a.y < b.y ? 1 : -1});
      minY = std::min(minY, lo.y);
      maxY = std::max(maxY, hi.y);
    }
  }
  if (edges.empty()) {
    return;
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
  top = std::max<LONG>(top, static_cast<LONG>(std::floor(std::max(minY, -1e9))));
  bottom = std::min<LONG>(bottom, static_cast<LONG>(std::ceil(std::min(maxY, 1e9))));
  std::vector<size_t> active;
  std::vector<std::pair<double, int>> xs;
  size_t next = 0;
  for (LONG y = top; y < bottom; ++y) {
    const double yc = y + 0.5;
    while (next < edges.size() && edges[next].y0 <= yc) {
      active.push_back(next++);
    }
    active.erase(std::remove_if(active.begin(), active.end(), [&](size_t i) { return edges[i].y1 <= yc; }),
                 active.end());
    xs.clear();
    for (size_t i : active) {
      const Edge& e = edges[i];
      xs.emplace_back(e.x0 + (yc - e.y0) * e.slope, e.dir);
    }
    std::sort(xs.begin(), xs.end());
    int count = 0;
    LONG runLeft = 0, runRight = 0;
    bool open = false;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      count += winding ? xs[i].second : 1;
      const bool inside = winding ? count != 0 : (count & 1) != 0;
      if (!inside) {
        continue;
      }
      const LONG l = static_cast<LONG>(std::ceil(std::clamp(xs[i].first, -1e9, 1e9) - 0.5));
      const LONG r = static_cast<LONG>(std::ceil(std::clamp(xs[i + 1].first, -1e9, 1e9) - 0.5));
      if (r <= l) {
        continue;
      }
      if (open && l <= runRight) {
        runRight = std::max(runRight, r);
        continue;
      }
      if (open) {
        visit(y, runLeft, runRight);
      }
      runLeft = l;
      runRight = r;
      open = true;
    }
    if (open) {
      visit(y, runLeft, runRight);
    }
  }
}

// The dash and gap lengths of a pen, in device pixels (empty: solid), as a
// printer's pen styles are.
std::vector<double> dashesOf(const PenObject& pen) {
  const double unit = 3.0 * std::max(pen.width, 1);
  switch (pen.style) {
  case PS_DASH: return {6 * unit, 2 * unit};
  case PS_DOT: return {unit, unit};
  case PS_DASHDOT: return {6 * unit, 2 * unit, unit, 2 * unit};
  case PS_DASHDOTDOT: return {6 * unit, 2 * unit, unit, 2 * unit, unit, 2 * unit};
  case PS_USERSTYLE: return outline::dashPattern(std::vector<double>(pen.dashes.begin(), pen.dashes.end()));
  default: return {};
  }
}

// Paints runs of one row through the clip with a value per pixel and the
// DC's binary raster operation.
template <typename ValueAt>
void paintRun(DcObject& dc, const RECT& area, LONG y, LONG left, LONG right, ValueAt&& valueAt) {
  if (y < area.top || y >= area.bottom) {
    return;
  }
  left = std::max(left, area.left);
  right = std::min(right, area.right);
  Surface& s = *dc.surface;
  const uint32_t mask = maskOf(s);
  const bool region = !dc.state.clipRects.empty();
  for (LONG x = left; x < right; ++x) {
    if (region && !inClipRects(dc.state, x, y)) {
      continue;
    }
    uint32_t v = 0;
    if (valueAt(x, y, v)) {
      s.put(x, y, rop2(dc.state.rop2, v, s.get(x, y)) & mask);
    }
  }
}

void fillLines(DcObject& dc, const std::vector<Line>& polygons, bool winding, const BrushPaint& brush) {
  const RECT area = drawableArea(dc);
  if (empty(area) || brush.kind == BrushPaint::Kind::Hollow) {
    return;
  }
  scan(polygons, winding, area.top, area.bottom, [&](LONG y, LONG l, LONG r) {
    paintRun(dc, area, y, l, r, [&](LONG x, LONG yy, uint32_t& v) { return brush.at(x, yy, v); });
  });
}

// A pen of one pixel: the pixels of each segment from its start, its end
// left out, stepping on the dashes pixel by pixel.
void strokeThin(DcObject& dc, const std::vector<Line>& lines, const std::vector<double>& dashes, uint32_t pen) {
  const RECT area = drawableArea(dc);
  if (empty(area)) {
    return;
  }
  double period = 0;
  for (double d : dashes) period += d;
  auto solid = [pen](LONG, LONG, uint32_t& v) {
    v = pen;
    return true;
  };
  for (const Line& line : lines) {
    int64_t step = 0;
    for (size_t i = 1; i < line.size(); ++i) {
      auto px = [](double v) { return static_cast<LONG>(std::floor(std::clamp(v, -1e9, 1e9) + 0.5)); };
      forEachLinePixel(px(line[i - 1].x), px(line[i - 1].y), px(line[i].x), px(line[i].y), [&](LONG x, LONG y) {
        bool on = true;
        if (period > 0) {
          double at = std::fmod(static_cast<double>(step), period);
          for (size_t k = 0; k < dashes.size(); ++k) {
            if (at < dashes[k]) {
              on = (k % 2) == 0;
              break;
            }
            at -= dashes[k];
          }
        }
        ++step;
        if (on) {
          paintRun(dc, area, y, x, x + 1, solid);
        }
      });
    }
  }
}

uint32_t dibPixel(const print::Dib& d, int x, int y) {
  const int row = d.topDown ? y : d.height - 1 - y;
  const uint8_t* p = d.bits.data() + static_cast<size_t>(row) * d.stride;
  auto indexed = [&](uint32_t i) { return i < d.palette.size() ? d.palette[i] : 0u; };
  switch (d.bitsPerPixel) {
  case 1: return indexed((p[x >> 3] >> (7 - (x & 7))) & 1);
  case 4: return indexed((p[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF);
  case 8: return indexed(p[x]);
  case 24: return (uint32_t{p[3 * x + 2]} << 16) | (uint32_t{p[3 * x + 1]} << 8) | p[3 * x];
  case 32: return (uint32_t{p[4 * x + 2]} << 16) | (uint32_t{p[4 * x + 1]} << 8) | p[4 * x];
  default: return 0;
  }
}

} // namespace

bool inClipRects(const DcState& st, int x, int y) {
  if (st.clipRects.empty()) {
    return true;
  }
  for (const RECT& r : st.clipRects) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
      return true;
    }
  }
  return false;
}

BrushPaint BrushPaint::of(const DcObject& dc, HGDIOBJ handle) {
  return of(dc, find<BrushObject>(handle, gdi::Kind::Brush).get());
}

BrushPaint BrushPaint::of(const DcObject& dc, const BrushObject* b) {
  BrushPaint p;
  if (!b || b->hollow || !dc.surface) {
    return p;
  }
  const int bpp = dc.surface->bitsPerPixel;
  p.bitsPerPixel = bpp;
  p.color = pixelOf(b->color, bpp);
  p.background = pixelOf(dc.state.bkColor, bpp);
  p.opaque = dc.state.bkMode == OPAQUE;
  p.origin = dc.state.brushOrigin;
  p.kind = Kind::Solid;
  if (b->style == BS_HATCHED) {
    p.kind = Kind::Hatch;
    p.hatch = b->hatch;
  } else if (b->style == BS_PATTERN && b->pattern && b->pattern->width > 0 && b->pattern->height > 0) {
    p.kind = Kind::Pattern;
    p.pattern = b->pattern;
  }
  return p;
}

bool BrushPaint::at(int x, int y, uint32_t& out) const {
  switch (kind) {
  case Kind::Hollow: return false;
  case Kind::Solid: out = color; return true;
  case Kind::Hatch: {
    // An 8 x 8 cell from the brush origin.
    const int cx = ((x - origin.x) % 8 + 8) % 8, cy = ((y - origin.y) % 8 + 8) % 8;
    const bool on = hatchCellSet(static_cast<int>(hatch), cx, cy);
    if (!on && !opaque) {
      return false;
    }
    out = on ? color : background;
    return true;
  }
  case Kind::Pattern: {
    const int w = pattern->width, h = pattern->height;
    const int px = ((x - origin.x) % w + w) % w, py = ((y - origin.y) % h + h) % h;
    out = pixelOf(colorOfPixel(dibPixel(*pattern, px, py), 32), bitsPerPixel);
    return true;
  }
  }
  return false;
}

std::shared_ptr<print::Dib> dibOf(const BITMAPINFO* info, const void* bits) {
  const BITMAPINFOHEADER& h = info->bmiHeader;
  const int bpp = h.biBitCount;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) || h.biWidth > 0x8000 ||
      std::abs(int64_t{h.biHeight}) > 0x8000) {
    return nullptr;
  }
  auto dib = std::make_shared<print::Dib>();
  dib->width = h.biWidth;
  dib->height = static_cast<int>(std::abs(int64_t{h.biHeight}));
  dib->bitsPerPixel = bpp;
  dib->topDown = h.biHeight < 0;
  dib->stride = ((static_cast<size_t>(dib->width) * bpp + 31) / 32) * 4;
  dib->bits.assign(static_cast<const uint8_t*>(bits), static_cast<const uint8_t*>(bits) + dib->stride * dib->height);
  if (bpp <= 8) {
    const size_t n = h.biClrUsed ? std::min<size_t>(h.biClrUsed, size_t{1} << bpp) : size_t{1} << bpp;
    const auto* colors = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(info) + h.biSize);
    for (size_t i = 0; i < n; ++i) {
      dib->palette.push_back((uint32_t{colors[i].rgbRed} << 16) | (uint32_t{colors[i].rgbGreen} << 8) |
                             colors[i].rgbBlue);
    }
  }
  return dib;
}

namespace memory {

void drawPath(DcObject& dc, const std::vector<print::Figure>& figures, bool fill, bool stroke) {
  if (!dc.surface) {
    return;
  }
  const std::vector<Line> lines = flatten(figures);
  if (fill) {
    fillLines(dc, lines, dc.state.polyFillMode == WINDING, BrushPaint::of(dc, dc.state.brush));
  }
  auto pen = find<PenObject>(dc.state.pen, Kind::Pen);
  if (!stroke || !pen || pen->style == PS_NULL) {
    return;
  }
  const uint32_t color = pixelOf(pen->color, dc.surface->bitsPerPixel);
  const std::vector<double> dashes = dashesOf(*pen);
  if (pen->width <= 1) {
    strokeThin(dc, lines, dashes, color);
    return;
  }
  BrushPaint paint;
  paint.kind = BrushPaint::Kind::Solid;
  paint.color = color;
  // Round ends and joins, whatever the pen asks for.
  fillLines(dc, outline::penOutline(outline::dashLines(lines, dashes), {static_cast<double>(pen->width)}), true, paint);
}

bool stretchDib(DcObject& dc, int x, int y, int width, int height, const print::Dib& dib, const RECT& source,
                DWORD rop) {
  const int sw = source.right - source.left, sh = source.bottom - source.top;
  if (width == 0 || height == 0 || sw <= 0 || sh <= 0) {
    return true;
  }
  const RECT target = toDeviceRect(dc, x, y, x + width, y + height);
  const int64_t tw = target.right - target.left, th = target.bottom - target.top;
  const uint8_t code = static_cast<uint8_t>(rop >> 16);
  const BrushPaint brush = BrushPaint::of(dc, dc.state.brush);
  Surface& s = *dc.surface;
  const uint32_t mask = maskOf(s);
  forEachVisible(dc, target, [&](const RECT& r) {
    for (LONG yy = r.top; yy < r.bottom; ++yy) {
      int64_t i = yy - target.top;
      if (height < 0) {
        i = th - 1 - i;
      }
      // The source pixel under the centre of the target pixel.
      const int64_t syy = source.top + ((2 * i + 1) * sh) / (2 * th);
      for (LONG xx = r.left; xx < r.right; ++xx) {
        int64_t j = xx - target.left;
        if (width < 0) {
          j = tw - 1 - j;
        }
        const int64_t sxx = source.left + ((2 * j + 1) * sw) / (2 * tw);
        if (sxx < 0 || syy < 0 || sxx >= dib.width || syy >= dib.height) {
          continue;
        }
        const uint32_t v = pixelOf(colorOfPixel(dibPixel(dib, static_cast<int>(sxx), static_cast<int>(syy)), 32),
                                   s.bitsPerPixel);
        uint32_t p = 0;
        brush.at(xx, yy, p);
        s.put(xx, yy, rop3(code, p, v, s.get(xx, yy)) & mask);
      }
    }
  });
  return true;
}

std::vector<RECT> pathRects(const std::vector<print::Figure>& figures, int fillMode) {
  // Rows with the same run continue the rectangle above.
  std::vector<RECT> out;
  std::vector<size_t> previous, current;
  LONG row = 0;
  bool started = false;
  scan(flatten(figures), fillMode == WINDING, -0x10000, 0x10000, [&](LONG y, LONG l, LONG r) {
    if (!started || y != row) {
      if (started && y != row + 1) {
        current.clear();
      }
      std::swap(previous, current);
      current.clear();
      row = y;
      started = true;
    }
    for (size_t i : previous) {
      if (out[i].left == l && out[i].right == r && out[i].bottom == y) {
        out[i].bottom = y + 1;
        current.push_back(i);
        return;
      }
    }
    out.push_back(RECT{l, y, r, y + 1});
    current.push_back(out.size() - 1);
  });
  return out;
}

} // namespace memory

} // namespace vel::platform::gdi

