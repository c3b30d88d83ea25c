// Drawing a parsed SVG document with pens, brushes, paths, text and DIBs.
#include "svg/svg_draw.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace vel::svg {

namespace {

// Draws a parsed document on a device context with GDI calls. One scale factor turns document
// units of 1/96 inch into device dots, and it is worked out once per document because the page
// size belongs to the document. Each page's items then go in order to a routine for shapes, text
// or pictures, which selects its own objects and restores the old ones. Brushes are shared through
// a cache that must outlive the drawing that uses them. drawDocument frames pages itself, while
// starting and ending the job is left to the caller.
struct Mapper {
  double scale = 1;
  // Rounds to the nearest dot, halves away from zero: at 300 dpi the scale is 3.125, so x = 10
  // gives 31.25 and lands on 31.
  POINT map(const Point& p) const {
    return POINT{static_cast<LONG>(std::lround(p.x * scale)), static_cast<LONG>(std::lround(p.y * scale))};
  }
};

// Brushes live as long as the drawing, so each paint keeps one logical
// brush (and one realization) across pages.
class Brushes {
public:
  ~Brushes() {
    // Only brushes made here are in the map, as stock brushes are returned before being stored.
    // drawShape has put the old brush back by the time this runs, so none of them is still
    // selected.
    for (auto& [k, b] : m_brushes) DeleteObject(b);
    for (HBITMAP b : m_bitmaps) DeleteObject(b);
  }
  // Finds or makes the brush of a paint. The key is made of kind, colour, hatch style and the
  // pattern's address, so two patterns with equal pixels still get separate brushes, and the
  // pattern must stay alive as long as the cache.
  HBRUSH of(const Paint& p) {
    std::tuple<int, COLORREF, int, const void*> key{static_cast<int>(p.kind), p.color, p.hatch.style,
                                                    p.pattern.get()};
    // A hatch is drawn in its own colour, so that colour has to be the one that tells two hatches
    // apart.
    if (p.kind == Paint::Kind::Hatch) std::get<1>(key) = p.hatch.color;
    if (auto it = m_brushes.find(key); it != m_brushes.end()) return it->second;
    HBRUSH b = nullptr;
    switch (p.kind) {
    case Paint::Kind::None: return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    case Paint::Kind::Color: b = CreateSolidBrush(p.color); break;
    case Paint::Kind::Hatch: b = CreateHatchBrush(p.hatch.style, p.hatch.color); break;
    case Paint::Kind::Pattern: {
      BITMAPINFO info{};
      // The negative height makes the bitmap top-down, so row 0 of the pattern is the first row in
      // memory. At 32 bits per pixel rows need no padding, which lets the copy below use one
      // running index.
      info.bmiHeader = {sizeof(BITMAPINFOHEADER), p.pattern->width, -p.pattern->height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      void* bits = nullptr;
      HBITMAP bm = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
      if (!bm || !bits) return static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
      auto* px = static_cast<uint32_t*>(bits);
      for (size_t i = 0; i < p.pattern->pixels.size(); ++i) {
        const COLORREF c = p.pattern->pixels[i];
        // Swaps red and blue, because a COLORREF keeps red in the low byte and the bitmap keeps
        // blue there: 0x0000FF (red) is stored as 0xFF0000.
        px[i] = (uint32_t{GetRValue(c)} << 16) | (uint32_t{GetGValue(c)} << 8) | GetBValue(c);
      }
      m_bitmaps.push_back(bm);
      b = CreatePatternBrush(bm);
      break;
    }
    }
    m_brushes[key] = b;
    return b;
  }

private:
  std::map<std::tuple<int, COLORREF, int, const void*>, HBRUSH> m_brushes;
  std::vector<HBITMAP> m_bitmaps;
};

// Records all subpaths as one GDI path and then paints it in a single call, so holes and overlaps
// between subpaths follow the fill rule.
void drawShape(HDC dc, const Shape& s, const Mapper& m, Brushes& brushes) {
  const bool fill = s.fill.kind != Paint::Kind::None;
  const bool stroke = s.stroke.kind != Paint::Kind::None;
  HPEN pen = nullptr;
  if (stroke) {
    // A stroke that is not a plain colour is drawn as a solid line in the hatch colour.
    LOGBRUSH lb{BS_SOLID, s.stroke.kind == Paint::Kind::Color ? s.stroke.color : s.stroke.hatch.color, 0};
    // At least one dot: a width of 0.1 at scale 3.125 is 0.3125, which would round to 0. Dashes
    // get the same lower limit.
    const DWORD width = static_cast<DWORD>(std::max(1L, std::lround(s.strokeWidth * m.scale)));
    std::vector<DWORD> dashes;
    for (double d : s.dashes) dashes.push_back(static_cast<DWORD>(std::max(1L, std::lround(d * m.scale))));
    // ExtCreatePen takes at most 16 entries for a user style, so longer patterns are cut.
    if (dashes.size() > 16) dashes.resize(16);
    pen = ExtCreatePen(PS_GEOMETRIC | (dashes.empty() ? PS_SOLID : PS_USERSTYLE), width, &lb,
                       static_cast<DWORD>(dashes.size()), dashes.empty() ? nullptr : dashes.data());
  }
  HGDIOBJ oldPen = SelectObject(dc, pen ? static_cast<HGDIOBJ>(pen) : GetStockObject(NULL_PEN));
  HGDIOBJ oldBrush = SelectObject(dc, fill ? brushes.of(s.fill) : GetStockObject(NULL_BRUSH));
  SetPolyFillMode(dc, s.evenOdd ? ALTERNATE : WINDING);
  BeginPath(dc);
  for (const Subpath& sp : s.subpaths) {
    if (sp.points.empty()) continue;
    const POINT start = m.map(sp.points[0]);
    MoveToEx(dc, start.x, start.y, nullptr);
    for (size_t i = 1; i < sp.points.size();) {
      // A set curve flag marks the first of three points: two controls and the end. With four
      // points and curve[1] set, one Bezier uses points 1 to 3 and i moves from 1 to 4. If fewer
      // than three points remain, the point is joined by a line instead.
      if (sp.curve[i] && i + 2 < sp.points.size()) {
        const POINT c[3] = {m.map(sp.points[i]), m.map(sp.points[i + 1]), m.map(sp.points[i + 2])};
        PolyBezierTo(dc, c, 3);
        i += 3;
      } else {
        const POINT p = m.map(sp.points[i]);
        LineTo(dc, p.x, p.y);
        ++i;
      }
    }
    if (sp.closed) CloseFigure(dc);
  }
  EndPath(dc);
  // With neither fill nor stroke, StrokePath runs with the null pen: nothing is marked, but the
  // path is still used up.
  if (fill && stroke) StrokeAndFillPath(dc);
  else if (fill) FillPath(dc);
  else StrokePath(dc);
  // The pen must be out of the DC before it can be deleted. The fill brush stays in the cache.
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  if (pen) DeleteObject(pen);
}

void drawText(HDC dc, const TextRun& t, const Mapper& m) {
  // Passed as a negative height, which asks for the em size and not the cell height: size 12 at
  // scale 3.125 is 37.5, so 38 dots. The angle goes in as tenths of a degree, 15 becoming 150.
  const int height = static_cast<int>(std::max(1L, std::lround(t.size * m.scale)));
  HFONT font = CreateFontW(-height, 0, static_cast<int>(std::lround(t.angle * 10)), 0, t.weight, t.italic, 0, 0, 0,
                           0, 0, 0, 0, t.family.c_str());
  HGDIOBJ old = SelectObject(dc, font);
  SetTextColor(dc, t.color);
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_BASELINE | TA_LEFT);
  const POINT o = m.map(t.origin);
  ExtTextOutW(dc, o.x, o.y, 0, nullptr, t.text.c_str(), static_cast<UINT>(t.text.size()), nullptr);
  SelectObject(dc, old);
  DeleteObject(font);
}

void drawPicture(HDC dc, const Picture& p, const Mapper& m) {
  const POINT a = m.map(p.corners[0]), b = m.map(p.corners[1]);
  // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  const size_t stride = ((static_cast<size_t>(p.width) * 24 + 31) / 32) * 4;
  std::vector<uint8_t> bits(stride * p.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const uint32_t v = p.pixels[static_cast<size_t>(y) * p.width + x];
      uint8_t* px = bits.data() + y * stride + 3 * x;
      // A 24-bit DIB stores blue, green, red, so the low byte of the pixel goes first.
      px[0] = static_cast<uint8_t>(v);
      px[1] = static_cast<uint8_t>(v >> 8);
      px[2] = static_cast<uint8_t>(v >> 16);
    }
  }
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), p.width, -p.height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  // Only the two corners count, in either order: the smaller coordinates give the position and the
  // absolute differences the size.
  StretchDIBits(dc, std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y), 0, 0, p.width,
                p.height, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

} // namespace

namespace {

// Starts from true size and shrinks evenly if the page exceeds the area; it never enlarges. At 300
// dpi a page 2480 dots wide on an area of 2400 has its scale of 3.125 multiplied by about 0.968,
// or by the height's ratio if that is smaller.
Mapper pageMapper(const Document& doc, const DeviceArea& area) {
  Mapper m;
  m.scale = area.dpi / 96.0;
  const double w = doc.widthMm * doc.pixelsPerMm * m.scale, h = doc.heightMm * doc.pixelsPerMm * m.scale;
  if (w > area.width || h > area.height) {
    m.scale *= std::min(area.width / w, area.height / h);
  }
  return m;
}

// Items are painted in document order, so later ones cover earlier ones.
void drawItems(HDC dc, const Page& page, const Mapper& m, Brushes& brushes) {
  for (const Item& item : page.items) {
    if (const auto* s = std::get_if<Shape>(&item)) drawShape(dc, *s, m, brushes);
    else if (const auto* t = std::get_if<TextRun>(&item)) drawText(dc, *t, m);
    else if (const auto* p = std::get_if<Picture>(&item)) drawPicture(dc, *p, m);
  }
}

} // namespace

// Draws one page on an area the caller describes, without StartPage or EndPage. The brushes are
// freed on return, so nothing is shared between calls.
void drawPage(HDC dc, const Document& doc, const Page& page, const DeviceArea& area) {
  Brushes brushes;
  drawItems(dc, page, pageMapper(doc, area), brushes);
}

DrawResult drawDocument(HDC dc, const Document& doc) {
  DrawResult r;
  const DeviceArea area{static_cast<double>(GetDeviceCaps(dc, LOGPIXELSX)),
                        static_cast<double>(GetDeviceCaps(dc, HORZRES)),
                        static_cast<double>(GetDeviceCaps(dc, VERTRES))};
  // Without this check a zero resolution or area would give a scale of zero or a meaningless one.
  if (area.dpi <= 0 || area.width <= 0 || area.height <= 0) {
    r.error = "the printer reports no page";
    return r;
  }
  const Mapper m = pageMapper(doc, area);
  Brushes brushes;
  for (const Page& page : doc.pages) {
    if (StartPage(dc) <= 0) {
      r.error = "the printer refused a page";
      return r;
    }
    drawItems(dc, page, m, brushes);
    if (EndPage(dc) <= 0) {
      r.error = "the page could not be printed";
      return r;
    }
    // Counted after EndPage, so on failure the result still tells how many pages were finished. ok
    // is set only after the last one.
    ++r.pages;
  }
  r.ok = true;
  return r;
}

} // namespace vel::svg
