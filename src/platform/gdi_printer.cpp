// Printer device contexts: CreateDCW(L"WINSPOOL", printer, ...) opens a
// print session of the graphics engine; every drawing call on the DC is
// kept in the page's journal in device coordinates and handed to the
// session at EndPage, which plays it through the printer's graphics driver.
#include "gdi_internal.h"

#include "platform/font_face.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <mutex>

namespace vel::platform::gdi {

namespace {

using print::Figure;

constexpr LONG kFix = 16;
// The resolution of an information DC whose printer has no default settings.
constexpr int kInformationDpi = 600;

print::OpenSessionFn sessionOpener() {
  static std::once_flag once;
  static print::OpenSessionFn fn = nullptr;
  std::call_once(once, [] {
    HMODULE engine = LoadLibraryW(u"velengine.DLL");
    if (engine) {
      fn = reinterpret_cast<print::OpenSessionFn>(GetProcAddress(engine, "velOpenPrintSession"));
    }
  });
  return fn;
}

bool isPrinter(const std::shared_ptr<DcObject>& d) { return d && d->printer; }

// Device coordinates stay within this many pixels of the page's origin
// (far beyond any paper), so fixed-point paths and scan conversion stay in
// range whatever an application asks for.
constexpr int64_t kMaxDeviceCoordinate = 0x10000;

POINT devicePoint(const DcObject& dc, int x, int y) {
  auto clamp = [](int64_t v) {
    return static_cast<LONG>(std::clamp<int64_t>(v, -kMaxDeviceCoordinate, kMaxDeviceCoordinate));
  };
  return POINT{clamp(int64_t{x} + dc.state.viewport.x), clamp(int64_t{y} + dc.state.viewport.y)};
}
POINT fixPoint(const DcObject& dc, int x, int y) {
  const POINT p = devicePoint(dc, x, y);
  return POINT{p.x * kFix, p.y * kFix};
}

print::Pen penOf(const DcObject& dc) {
  print::Pen p;
  if (auto pen = find<PenObject>(dc.state.pen, Kind::Pen)) {
    p.style = pen->style;
    p.width = pen->width;
    p.color = pen->color;
    p.dashes = pen->dashes;
  } else {
    p.style = PS_NULL;
  }
  return p;
}

print::Brush brushOf(const DcObject& dc, HGDIOBJ handle) {
  print::Brush b;
  auto brush = find<BrushObject>(handle, Kind::Brush);
  if (!brush || brush->hollow) {
    return b;
  }
  b.id = brush->id;
  b.color = brush->color;
  b.background = dc.state.bkColor;
  if (brush->style == BS_HATCHED) {
    b.kind = print::Brush::Kind::Hatch;
    b.hatch = brush->hatch;
  } else if (brush->style == BS_PATTERN && brush->pattern) {
    b.kind = print::Brush::Kind::Pattern;
    b.pattern = brush->pattern;
  } else {
    b.kind = print::Brush::Kind::Solid;
  }
  return b;
}

void record(DcObject& dc, print::Op op) {
  op.clip = dc.printer->clip;
  if (dc.printer->hasClip && op.clip.empty()) {
    return; // everything clipped away
  }
  dc.printer->page.ops.push_back(std::move(op));
}

void recordPath(DcObject& dc, std::vector<Figure> figures, bool fill, bool stroke) {
  print::PathOp p;
  p.figures = std::move(figures);
  p.pen = penOf(dc);
  p.brush = brushOf(dc, dc.state.brush);
  p.fill = fill && p.brush.kind != print::Brush::Kind::Null;
  p.stroke = stroke && p.pen.style != PS_NULL;
  p.fillMode = dc.printer->fillMode;
  p.rop2 = dc.state.rop2;
  if (!p.fill && !p.stroke) {
    return;
  }
  record(dc, print::Op{std::move(p), {}});
}

Figure polygonFigure(const DcObject& dc, const POINT* points, int count, bool closed) {
  Figure f;
  for (int i = 0; i < count; ++i) {
    f.points.push_back(fixPoint(dc, points[i].x, points[i].y));
    f.types.push_back(i == 0 ? PT_MOVETO : PT_LINETO);
  }
  f.closed = closed;
  return f;
}

Figure ellipseFigure(const DcObject& dc, int left, int top, int right, int bottom) {
  const POINT a = fixPoint(dc, left, top), b = fixPoint(dc, right, bottom);
  const double cx = (a.x + b.x) / 2.0, cy = (a.y + b.y) / 2.0;
  const double rx = (b.x - a.x) / 2.0, ry = (b.y - a.y) / 2.0;
  constexpr double k = 0.5522847498;
  auto pt = [](double x, double y) { return POINT{static_cast<LONG>(std::lround(x)), static_cast<LONG>(std::lround(y))}; };
  Figure f;
  f.points = {pt(cx + rx, cy),
              pt(cx + rx, cy + k * ry), pt(cx + k * rx, cy + ry), pt(cx, cy + ry),
              pt(cx - k * rx, cy + ry), pt(cx - rx, cy + k * ry), pt(cx - rx, cy),
              pt(cx - rx, cy - k * ry), pt(cx - k * rx, cy - ry), pt(cx, cy - ry),
              pt(cx + k * rx, cy - ry), pt(cx + rx, cy - k * ry), pt(cx + rx, cy)};
  f.types.assign(13, PT_BEZIERTO);
  f.types[0] = PT_MOVETO;
  f.closed = true;
  return f;
}

// A DIB of a surface's pixels (32-bit surfaces give 32 bits, 1-bit two
// colours black and white).
std::shared_ptr<print::Dib> dibOfSurface(const Surface& s, const RECT& area) {
  auto d = std::make_shared<print::Dib>();
  d->width = area.right - area.left;
  d->height = area.bottom - area.top;
  d->bitsPerPixel = 32;
  d->topDown = true;
  d->stride = static_cast<size_t>(d->width) * 4;
  d->bits.resize(d->stride * d->height);
  for (int y = 0; y < d->height; ++y) {
    for (int x = 0; x < d->width; ++x) {
      uint32_t v = s.get(area.left + x, area.top + y);
      if (s.bitsPerPixel == 1) {
        v = v ? 0xFFFFFF : 0;
      }
      std::memcpy(d->bits.data() + y * d->stride + 4 * x, &v, 4);
    }
  }
  return d;
}

void intersectClip(PrinterDc& p, const RECT& r) {
  if (!p.hasClip) {
    p.clip = {r};
    p.hasClip = true;
  } else {
    std::vector<RECT> out;
    for (const RECT& c : p.clip) {
      const RECT i = intersect(c, r);
      if (!empty(i)) {
        out.push_back(i);
      }
    }
    p.clip = std::move(out);
  }
}

// The points of the DC's path being built, in device 1/16 pixels.
Figure& currentFigure(PrinterDc& p, POINT start) {
  if (p.path.empty() || p.path.back().closed) {
    p.path.push_back(Figure{{start}, {PT_MOVETO}, false});
  }
  return p.path.back();
}

} // namespace

namespace printer {

HDC create(LPCWSTR printerName, const DEVMODEW* devmode) {
  auto open = sessionOpener();
  if (!open) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::unique_ptr<print::Session> session(open(printerName, devmode));
  if (!session) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  auto dc = std::make_shared<DcObject>();
  dc->memory = false;
  dc->printer = std::make_shared<PrinterDc>();
  dc->printer->caps = session->caps();
  dc->printer->session = std::move(session);
  dc->state.pen = GetStockObject(BLACK_PEN);
  dc->state.brush = GetStockObject(WHITE_BRUSH);
  dc->state.font = GetStockObject(SYSTEM_FONT);
  dc->printerName = printerName;
  return static_cast<HDC>(addObject(dc));
}

HDC createInformation(LPCWSTR printerName) {
  HANDLE printer = nullptr;
  if (!OpenPrinterW(printerName, &printer, nullptr)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  // The resolution of the printer's default settings.
  int xDpi = kInformationDpi, yDpi = kInformationDpi;
  DWORD needed = 0;
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed >= sizeof(PRINTER_INFO_2W) && GetPrinterW(printer, 2, buffer.data(), needed, &needed)) {
    PRINTER_INFO_2W info;
    std::memcpy(&info, buffer.data(), sizeof info);
    if (const DEVMODEW* dm = info.pDevMode) {
      if (dm->dmPrintQuality > 0) {
        xDpi = yDpi = dm->dmPrintQuality;
      }
      if (dm->dmYResolution > 0) {
        yDpi = dm->dmYResolution;
      }
    }
  }
  ClosePrinter(printer);
  auto dc = std::make_shared<DcObject>();
  dc->memory = false;
  dc->printer = std::make_shared<PrinterDc>();
  print::DeviceCaps& c = dc->printer->caps;
  c.logPixelsX = xDpi;
  c.logPixelsY = yDpi;
  // A Letter sheet, a quarter inch of margin on every side.
  c.physicalWidth = xDpi * 17 / 2;
  c.physicalHeight = yDpi * 11;
  c.offsetX = xDpi / 4;
  c.offsetY = yDpi / 4;
  c.horzRes = c.physicalWidth - 2 * c.offsetX;
  c.vertRes = c.physicalHeight - 2 * c.offsetY;
  c.horzSize = c.horzRes * 254 / (xDpi * 10);
  c.vertSize = c.vertRes * 254 / (yDpi * 10);
  dc->state.pen = GetStockObject(BLACK_PEN);
  dc->state.brush = GetStockObject(WHITE_BRUSH);
  dc->state.font = GetStockObject(SYSTEM_FONT);
  dc->printerName = printerName;
  return static_cast<HDC>(addObject(dc));
}

int caps(const DcObject& dc, int index) {
  const print::DeviceCaps& c = dc.printer->caps;
  switch (index) {
  case TECHNOLOGY: return DT_RASPRINTER;
  case HORZRES: return c.horzRes;
  case VERTRES: return c.vertRes;
  case HORZSIZE: return c.horzSize;
  case VERTSIZE: return c.vertSize;
  case BITSPIXEL: return 24;
  case PLANES: return 1;
  case NUMCOLORS: return -1;
  case LOGPIXELSX: return c.logPixelsX;
  case LOGPIXELSY: return c.logPixelsY;
  case PHYSICALWIDTH: return c.physicalWidth;
  case PHYSICALHEIGHT: return c.physicalHeight;
  case PHYSICALOFFSETX: return c.offsetX;
  case PHYSICALOFFSETY: return c.offsetY;
  default: return 0;
  }
}

BOOL lineTo(DcObject& dc, int x, int y) {
  const POINT from = dc.state.position;
  dc.state.position = POINT{x, y};
  if (dc.printer->inPath) {
    Figure& f = currentFigure(*dc.printer, fixPoint(dc, from.x, from.y));
    f.points.push_back(fixPoint(dc, x, y));
    f.types.push_back(PT_LINETO);
    return TRUE;
  }
  const POINT pts[2] = {from, {x, y}};
  recordPath(dc, {polygonFigure(dc, pts, 2, false)}, false, true);
  return TRUE;
}

BOOL moveTo(DcObject& dc, int x, int y) {
  if (dc.printer->inPath) {
    dc.printer->path.push_back(Figure{{fixPoint(dc, x, y)}, {PT_MOVETO}, false});
  }
  return TRUE;
}

BOOL polyline(DcObject& dc, const POINT* points, int count) {
  if (dc.printer->inPath) {
    Figure f = polygonFigure(dc, points, count, false);
    dc.printer->path.push_back(std::move(f));
    return TRUE;
  }
  recordPath(dc, {polygonFigure(dc, points, count, false)}, false, true);
  return TRUE;
}

BOOL polygon(DcObject& dc, const POINT* points, int count) {
  if (dc.printer->inPath) {
    dc.printer->path.push_back(polygonFigure(dc, points, count, true));
    return TRUE;
  }
  recordPath(dc, {polygonFigure(dc, points, count, true)}, true, true);
  return TRUE;
}

BOOL rectangle(DcObject& dc, int left, int top, int right, int bottom) {
  const POINT pts[4] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  return polygon(dc, pts, 4);
}

BOOL ellipse(DcObject& dc, int left, int top, int right, int bottom) {
  Figure f = ellipseFigure(dc, left, top, right, bottom);
  if (dc.printer->inPath) {
    dc.printer->path.push_back(std::move(f));
    return TRUE;
  }
  recordPath(dc, {std::move(f)}, true, true);
  return TRUE;
}

BOOL polyBezier(DcObject& dc, const POINT* points, int count, bool fromCurrent) {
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
  if (dc.printer->inPath) {
    if (fromCurrent && !dc.printer->path.empty() && !dc.printer->path.back().closed) {
      Figure& cur = dc.printer->path.back();
      cur.points.insert(cur.points.end(), f.points.begin() + 1, f.points.end());
      cur.types.insert(cur.types.end(), f.types.begin() + 1, f.types.end());
    } else {
      dc.printer->path.push_back(std::move(f));
    }
    return TRUE;
  }
  recordPath(dc, {std::move(f)}, false, true);
  return TRUE;
}

BOOL text(DcObject& dc, int x, int y, UINT options, const RECT* rect, std::u16string_view s, const INT* dx) {
  const LOGFONTW lf = logFontOf(dc);
  print::TextOp t;
  t.face = lf.lfFaceName;
  t.weight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
  t.italic = lf.lfItalic != 0;
  t.escapement = lf.lfEscapement;
  auto face = FontFace::open(matchFontFace(t.face, t.weight, t.italic));
  if (!face) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const int cell = face->ascender() + face->descender();
  int em = lf.lfHeight < 0 ? -lf.lfHeight
                           : lf.lfHeight > 0 ? static_cast<int>(std::lround(double(lf.lfHeight) * face->unitsPerEm() / cell))
                                             : dc.printer->caps.logPixelsY / 6;
  em = std::clamp(em, 1, 4000);
  t.height = em;
  if (lf.lfWidth > 0) {
    // lfWidth is the average character width; about half the em is natural.
    t.stretch = static_cast<float>(2.0 * lf.lfWidth / em);
  }
  const int ascent = static_cast<int>(std::lround(double(em) * face->ascender() / face->unitsPerEm()));
  const int descent = static_cast<int>(std::lround(double(em) * face->descender() / face->unitsPerEm()));
  const UINT align = dc.state.textAlign;
  int by = y;
  if ((align & TA_BASELINE) == TA_BASELINE) {
  } else if (align & TA_BOTTOM) {
    by = y - descent;
  } else {
    by = y + ascent;
  }
  t.origin = devicePoint(dc, x, by);
  t.text = std::u16string(s);
  if (dx) {
    t.dx.assign(dx, dx + s.size());
  }
  t.color = dc.state.textColor;
  if (rect && (options & ETO_OPAQUE)) {
    const POINT a = devicePoint(dc, rect->left, rect->top), b = devicePoint(dc, rect->right, rect->bottom);
    t.opaque = RECT{a.x, a.y, b.x, b.y};
    t.opaqueColor = dc.state.bkColor;
  }
  print::Op op{std::move(t), {}};
  op.clip = dc.printer->clip;
  if (rect && (options & ETO_CLIPPED)) {
    const POINT a = devicePoint(dc, rect->left, rect->top), b = devicePoint(dc, rect->right, rect->bottom);
    PrinterDc tmp;
    tmp.clip = op.clip;
    tmp.hasClip = dc.printer->hasClip;
    intersectClip(tmp, RECT{a.x, a.y, b.x, b.y});
    op.clip = tmp.clip;
    if (op.clip.empty()) {
      return TRUE;
    }
  } else if (dc.printer->hasClip && op.clip.empty()) {
    return TRUE;
  }
  dc.printer->page.ops.push_back(std::move(op));
  return TRUE;
}

BOOL blit(DcObject& dc, int x, int y, int width, int height, std::shared_ptr<const print::Dib> source,
          RECT sourceRect, DWORD rop) {
  if (width <= 0 || height <= 0) {
    return TRUE;
  }
  print::BlitOp b;
  const POINT a = devicePoint(dc, x, y);
  b.destination = RECT{a.x, a.y, a.x + width, a.y + height};
  b.source = std::move(source);
  b.sourceRect = sourceRect;
  b.rop3 = rop;
  b.brush = brushOf(dc, dc.state.brush);
  record(dc, print::Op{std::move(b), {}});
  return TRUE;
}

BOOL bitBlt(DcObject& dc, int x, int y, int width, int height, const DcObject* source, int sx, int sy,
            int sw, int sh, DWORD rop) {
  std::shared_ptr<const print::Dib> dib;
  RECT sr{0, 0, sw, sh};
  if (source) {
    if (!source->surface) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    RECT area{sx + source->state.viewport.x, sy + source->state.viewport.y, 0, 0};
    area.right = area.left + sw;
    area.bottom = area.top + sh;
    area = intersect(area, RECT{0, 0, source->surface->width, source->surface->height});
    if (empty(area)) {
      return TRUE;
    }
    dib = dibOfSurface(*source->surface, area);
    sr = RECT{0, 0, area.right - area.left, area.bottom - area.top};
  }
  return blit(dc, x, y, width, height, std::move(dib), sr, rop);
}

BOOL patBlt(DcObject& dc, int x, int y, int width, int height, DWORD rop) {
  return blit(dc, x, y, width, height, nullptr, RECT{}, rop);
}

BOOL fillRect(DcObject& dc, const RECT& r, HBRUSH brush) {
  HGDIOBJ old = std::exchange(dc.state.brush, static_cast<HGDIOBJ>(brush));
  const BOOL ok = blit(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr, RECT{}, PATCOPY);
  dc.state.brush = old;
  return ok;
}

int selectClip(DcObject& dc, const std::vector<RECT>* rects) {
  PrinterDc& p = *dc.printer;
  if (!rects) {
    p.hasClip = false;
    p.clip.clear();
    return SIMPLEREGION;
  }
  p.hasClip = true;
  p.clip.clear();
  for (const RECT& r : *rects) {
    const POINT a = devicePoint(dc, r.left, r.top), b = devicePoint(dc, r.right, r.bottom);
    p.clip.push_back(RECT{a.x, a.y, b.x, b.y});
  }
  return p.clip.empty() ? NULLREGION : p.clip.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

int intersectClipRect(DcObject& dc, const RECT& r) {
  const POINT a = devicePoint(dc, r.left, r.top), b = devicePoint(dc, r.right, r.bottom);
  intersectClip(*dc.printer, RECT{a.x, a.y, b.x, b.y});
  return dc.printer->clip.empty() ? NULLREGION : SIMPLEREGION;
}

} // namespace printer

} // namespace vel::platform::gdi

using namespace vel::platform;
using namespace vel::platform::gdi;

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR output, const DEVMODEW* devmode) {
  const std::u16string_view d = driver ? driver : u"";
  if (d != u"WINSPOOL" || device == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (output == nullptr && devmode == nullptr) {
    return printer::createInformation(device);
  }
  return printer::create(device, devmode);
}

int StartDocW(HDC dc, const DOCINFOW* info) {
  auto d = findDc(dc);
  if (!isPrinter(d) || d->printer->docOpen || !d->printer->session) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SP_ERROR;
  }
  const std::u16string name = info && info->lpszDocName ? info->lpszDocName : u"";
  const std::u16string output = info && info->lpszOutput ? info->lpszOutput : u"";
  if (!d->printer->session->startDoc(name, output)) {
    return SP_ERROR;
  }
  d->printer->docOpen = true;
  return ++d->printer->jobId;
}

int StartPage(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->docOpen || d->printer->pageOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SP_ERROR;
  }
  if (!d->printer->session->startPage()) {
    return SP_ERROR;
  }
  d->printer->pageOpen = true;
  d->printer->page = print::Page{};
  return 1;
}

int EndPage(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->pageOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SP_ERROR;
  }
  d->printer->pageOpen = false;
  const bool ok = d->printer->session->endPage(d->printer->page);
  d->printer->page = print::Page{};
  return ok ? 1 : SP_ERROR;
}

int EndDoc(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->docOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SP_ERROR;
  }
  if (d->printer->pageOpen) {
    EndPage(dc);
  }
  d->printer->docOpen = false;
  return d->printer->session->endDoc() ? 1 : SP_ERROR;
}

int AbortDoc(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->docOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SP_ERROR;
  }
  d->printer->session->abortDoc();
  d->printer->docOpen = d->printer->pageOpen = false;
  d->printer->page = print::Page{};
  return 1;
}

BOOL Polygon(HDC dc, const POINT* points, int count) {
  auto d = findDc(dc);
  if (!d || !points || count < 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!isPrinter(d)) {
    // Memory DCs draw the outline only.
    std::vector<POINT> closed(points, points + count);
    closed.push_back(points[0]);
    return Polyline(dc, closed.data(), static_cast<int>(closed.size()));
  }
  return printer::polygon(*d, points, count);
}

BOOL Ellipse(HDC dc, int left, int top, int right, int bottom) {
  auto d = findDc(dc);
  if (!isPrinter(d)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return printer::ellipse(*d, left, top, right, bottom);
}

BOOL PolyBezier(HDC dc, const POINT* points, DWORD count) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !points || count < 1) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return printer::polyBezier(*d, points, static_cast<int>(count), false);
}

BOOL PolyBezierTo(HDC dc, const POINT* points, DWORD count) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !points || count < 1) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return printer::polyBezier(*d, points, static_cast<int>(count), true);
}

int SetPolyFillMode(HDC dc, int mode) {
  auto d = findDc(dc);
  if (!isPrinter(d) || (mode != ALTERNATE && mode != WINDING)) {
    return 0;
  }
  return std::exchange(d->printer->fillMode, mode);
}

int GetPolyFillMode(HDC dc) {
  auto d = findDc(dc);
  return isPrinter(d) ? d->printer->fillMode : ALTERNATE;
}

BOOL BeginPath(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  d->printer->inPath = true;
  d->printer->pathDone = false;
  d->printer->path.clear();
  return TRUE;
}

BOOL EndPath(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->inPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  d->printer->inPath = false;
  d->printer->pathDone = true;
  return TRUE;
}

BOOL AbortPath(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d)) {
    return FALSE;
  }
  d->printer->inPath = d->printer->pathDone = false;
  d->printer->path.clear();
  return TRUE;
}

BOOL CloseFigure(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->inPath || d->printer->path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  d->printer->path.back().closed = true;
  return TRUE;
}

namespace {
BOOL drawPath(HDC dc, bool fill, bool stroke) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->pathDone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<print::Figure> figures;
  for (auto& f : d->printer->path) {
    if (f.points.size() > 1) {
      figures.push_back(std::move(f));
    }
  }
  d->printer->path.clear();
  d->printer->pathDone = false;
  if (!figures.empty()) {
    recordPath(*d, std::move(figures), fill, stroke);
  }
  return TRUE;
}
} // namespace

BOOL FillPath(HDC dc) { return drawPath(dc, true, false); }
BOOL StrokePath(HDC dc) { return drawPath(dc, false, true); }
BOOL StrokeAndFillPath(HDC dc) { return drawPath(dc, true, true); }

int StretchDIBits(HDC dc, int x, int y, int width, int height, int sx, int sy, int sw, int sh, const void* bits,
                  const BITMAPINFO* info, UINT usage, DWORD rop) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !bits || !info || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const BITMAPINFOHEADER& h = info->bmiHeader;
  const int bpp = h.biBitCount;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) || h.biWidth > 0x8000 ||
      std::abs(int64_t{h.biHeight}) > 0x8000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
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
  // The source rectangle counts rows from the top of the picture.
  const int top = dib->topDown ? sy : dib->height - sy - sh;
  if (!printer::blit(*d, x, y, width, height, std::move(dib), RECT{sx, top, sx + sw, top + sh}, rop)) {
    return 0;
  }
  return sh;
}

HBRUSH CreateHatchBrush(int hatch, COLORREF color) {
  if (hatch < HS_HORIZONTAL || hatch > HS_DIAGCROSS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_shared<BrushObject>();
  b->style = BS_HATCHED;
  b->hatch = hatch;
  b->color = color & 0xFFFFFF;
  return static_cast<HBRUSH>(addObject(b));
}

HBRUSH CreatePatternBrush(HBITMAP bitmap) {
  auto bm = find<BitmapObject>(bitmap, Kind::Bitmap);
  if (!bm || !bm->surface) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto b = std::make_shared<BrushObject>();
  b->style = BS_PATTERN;
  b->pattern = dibOfSurface(*bm->surface, RECT{0, 0, bm->surface->width, bm->surface->height});
  return static_cast<HBRUSH>(addObject(b));
}

HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD count, const DWORD* styles) {
  if (!brush || (count > 0 && !styles) || count > 16) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<PenObject>();
  p->style = static_cast<int>(style & PS_STYLE_MASK);
  p->width = static_cast<int>(width);
  p->color = brush->lbColor & 0xFFFFFF;
  if (p->style == PS_USERSTYLE) {
    p->dashes.assign(styles, styles + count);
  }
  return static_cast<HPEN>(addObject(p));
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  auto r = std::make_shared<RegionObject>();
  if (right > left && bottom > top) {
    r->rects.push_back(RECT{left, top, right, bottom});
  }
  return static_cast<HRGN>(addObject(r));
}

namespace {
// a minus b as disjoint rectangles.
void subtract(const RECT& a, const RECT& b, std::vector<RECT>& out) {
  const RECT i = intersect(a, b);
  if (empty(i)) {
    out.push_back(a);
    return;
  }
  if (a.top < i.top) out.push_back(RECT{a.left, a.top, a.right, i.top});
  if (i.bottom < a.bottom) out.push_back(RECT{a.left, i.bottom, a.right, a.bottom});
  if (a.left < i.left) out.push_back(RECT{a.left, i.top, i.left, i.bottom});
  if (i.right < a.right) out.push_back(RECT{i.right, i.top, a.right, i.bottom});
}
std::vector<RECT> minus(const std::vector<RECT>& a, const std::vector<RECT>& b) {
  std::vector<RECT> cur = a;
  for (const RECT& r : b) {
    std::vector<RECT> next;
    for (const RECT& c : cur) {
      subtract(c, r, next);
    }
    cur = std::move(next);
  }
  return cur;
}
} // namespace

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  auto d = find<RegionObject>(dest, Kind::Region);
  auto ra = find<RegionObject>(a, Kind::Region);
  auto rb = find<RegionObject>(b, Kind::Region);
  if (!d || !ra || (mode != RGN_COPY && !rb)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::vector<RECT> out;
  switch (mode) {
  case RGN_COPY: out = ra->rects; break;
  case RGN_OR:
    out = ra->rects;
    for (const RECT& r : minus(rb->rects, ra->rects)) out.push_back(r);
    break;
  case RGN_AND:
    for (const RECT& x : ra->rects) {
      for (const RECT& y : rb->rects) {
        const RECT i = intersect(x, y);
        if (!empty(i)) out.push_back(i);
      }
    }
    break;
  case RGN_DIFF: out = minus(ra->rects, rb->rects); break;
  case RGN_XOR:
    out = minus(ra->rects, rb->rects);
    for (const RECT& r : minus(rb->rects, ra->rects)) out.push_back(r);
    break;
  default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  d->rects = std::move(out);
  return d->rects.empty() ? NULLREGION : d->rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}
