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

// Resolution an information DC reports when the printer's default settings name none.
constexpr int kInformationDpi = 600;

// Loads the engine once per process, and call_once holds back other threads until fn is set. A
// failure is remembered too: if the DLL or its export is missing, later calls get the same null
// without another try.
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

// Accepts the null that an unknown handle gives, so callers can reject a bad handle and a
// non-printer DC with one test.
bool isPrinter(const std::shared_ptr<DcObject>& d) { return d && d->printer; }
// The pen is copied by value, so selecting or deleting pens later does not alter operations
// already in the journal. A handle that finds no pen becomes PS_NULL, which recordPath treats as
// nothing to stroke.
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

// A missing or hollow brush comes back default-constructed. A pattern brush without its picture
// falls through to a solid one. The background colour is taken now, because the DC's may change
// before the page is played.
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
  // An operation carries only the rectangles, not hasClip. An empty list on its own cannot tell
  // "no clip" from "clipped to nothing", so the second case has to be dropped here.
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
  // The flags say what the caller asked for; the selected brush and pen decide what remains. A
  // path left with neither fill nor stroke is not recorded.
  p.fill = fill && p.brush.kind != print::Brush::Kind::Null;
  p.stroke = stroke && p.pen.style != PS_NULL;
  p.fillMode = dc.state.polyFillMode;
  p.rop2 = dc.state.rop2;
  if (!p.fill && !p.stroke) {
    return;
  }
  record(dc, print::Op{std::move(p), {}});
}

// Copies the area into a 32-bit top-down picture of its own, so later drawing on the surface
// cannot change what was recorded. The area must lie within the surface; bitBlt intersects it
// first and CreatePatternBrush passes the whole bitmap.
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
      // One-bit pixels are widened to full black or white, since the copy has no colour table to
      // look an index up in.
      if (s.bitsPerPixel == 1) {
        v = v ? 0xFFFFFF : 0;
      }
      std::memcpy(d->bits.data() + y * d->stride + 4 * x, &v, 4);
    }
  }
  return d;
}

// Without a clip the rectangle becomes the clip; otherwise each piece is cut to it and empty
// pieces go. A clip of {0,0,100,100} cut by {50,50,200,200} leaves {50,50,100,100}. The list may
// end up empty with hasClip still true, which means nothing is drawn.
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

} // namespace
namespace printer {

// The figures are stored as they come, without going through devicePoint, so callers must pass
// device coordinates.
void drawPath(DcObject& dc, std::vector<Figure> figures, bool fill, bool stroke) {
  recordPath(dc, std::move(figures), fill, stroke);
}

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
  // Must come before the next line, which moves the session away and leaves this pointer null.
  dc->printer->caps = session->caps();
  dc->printer->session = std::move(session);
  dc->state.pen = GetStockObject(BLACK_PEN);
  dc->state.brush = GetStockObject(WHITE_BRUSH);
  dc->state.font = GetStockObject(SYSTEM_FONT);
  dc->printerName = printerName;
  return static_cast<HDC>(addObject(dc));
}

// Builds a DC that answers questions but cannot print: its session stays null, and StartDocW
// refuses it for that reason. Its measurements are computed here instead of being asked of the
// engine.
HDC createInformation(LPCWSTR printerName) {
  HANDLE printer = nullptr;
  if (!OpenPrinterW(printerName, &printer, nullptr)) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  // The resolution of the printer's default settings.
  int xDpi = kInformationDpi, yDpi = kInformationDpi;
  DWORD needed = 0;
  // The first call only asks for the size; it is expected to fail and leave the byte count in
  // needed. If that stays too small for the structure, the fallback resolution is used.
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  if (needed >= sizeof(PRINTER_INFO_2W) && GetPrinterW(printer, 2, buffer.data(), needed, &needed)) {
    PRINTER_INFO_2W info;
    // Only the fixed part is copied out. Its pointers, pDevMode among them, still lead into
    // buffer, which has to outlive their use.
    std::memcpy(&info, buffer.data(), sizeof info);
    if (const DEVMODEW* dm = info.pDevMode) {
      // Positive values are dots per inch; the negative ones are DMRES_ quality levels and leave
      // the fallback in place. A quality of 600 with a dmYResolution of 1200 gives 600 across and
      // 1200 down.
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
  // At 600 dpi the sheet is 5100 x 6600 with offsets of 150, which leaves 4800 x 6300 printable.
  c.horzRes = c.physicalWidth - 2 * c.offsetX;
  c.vertRes = c.physicalHeight - 2 * c.offsetY;
  // Millimetres at 25.4 to the inch, in integers: 4800 * 254 / 6000 gives 203, and 6300 * 254 /
  // 6000 gives 266. Multiplying first keeps the precision; the fraction is cut off.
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
  // GDI's answer for devices with more than 8 bits per pixel.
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

// Resolves the font to an em size and a baseline origin, then journals the run. It pushes the
// operation itself rather than through record, because ETO_CLIPPED narrows the clip for this run
// alone.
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
  // A negative height is the em itself, a positive one the cell of ascent plus descent, and zero
  // means a sixth of an inch, or 12 points. With 2048 units per em and a cell of 2400 units, a
  // height of 120 gives an em of 102.
  int em = lf.lfHeight < 0 ? -lf.lfHeight
                           : lf.lfHeight > 0 ? static_cast<int>(std::lround(double(lf.lfHeight) * face->unitsPerEm() / cell))
                                             : dc.printer->caps.logPixelsY / 6;
  // The lower bound also keeps the division for the stretch below away from zero.
  em = std::clamp(em, 1, 4000);
  t.height = em;
  // A width of 30 at an em of 50 gives a stretch of 1.2. A width of zero or less leaves the field
  // at its default.
  if (lf.lfWidth > 0) {
    // lfWidth is the average character width; about half the em is natural.
    t.stretch = static_cast<float>(2.0 * lf.lfWidth / em);
  }
  const int ascent = static_cast<int>(std::lround(double(em) * face->ascender() / face->unitsPerEm()));
  const int descent = static_cast<int>(std::lround(double(em) * face->descender() / face->unitsPerEm()));
  const UINT align = dc.state.textAlign;
  int by = y;
  // TA_BASELINE contains the TA_BOTTOM bit, so it is compared as a whole and tested first;
  // otherwise baseline text would be shifted up by its descent. Here y already is the baseline.
  // Top-aligned text moves down by the ascent instead.
  if ((align & TA_BASELINE) == TA_BASELINE) {
  } else if (align & TA_BOTTOM) {
    by = y - descent;
  } else {
    by = y + ascent;
  }
  t.origin = devicePoint(dc, x, by);
  t.text = std::u16string(s);
  // The advances are copied, as the page is played long after the caller's array may be gone. The
  // array must hold one entry per UTF-16 unit of s.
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
    // A throwaway PrinterDc lets intersectClip do the work while the DC's own clip stays as it was
    // for the next call.
    PrinterDc tmp;
    tmp.clip = op.clip;
    tmp.hasClip = dc.printer->hasClip;
    intersectClip(tmp, RECT{a.x, a.y, b.x, b.y});
    op.clip = tmp.clip;
    if (op.clip.empty()) {
      // Text that is clipped away entirely still counts as drawn, as in record.
      return TRUE;
    }
  } else if (dc.printer->hasClip && op.clip.empty()) {
    return TRUE;
  }
  dc.printer->page.ops.push_back(std::move(op));
  return TRUE;
}

// Every raster operation on the printer ends here. The source is null for pattern-only operations,
// and the brush is recorded whatever the rop. Only the origin passes through devicePoint; width
// and height are taken as device pixels.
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
    // The source DC's viewport origin is added to reach surface coordinates, and the area is then
    // cut to the surface so that dibOfSurface reads only existing pixels.
    RECT area{sx + source->state.viewport.x, sy + source->state.viewport.y, 0, 0};
    area.right = area.left + sw;
    area.bottom = area.top + sh;
    area = intersect(area, RECT{0, 0, source->surface->width, source->surface->height});
    if (empty(area)) {
      return TRUE;
    }
    dib = dibOfSurface(*source->surface, area);
    // The copy holds just the cut area, so the source rectangle starts at its own corner and not
    // at sx, sy.
    sr = RECT{0, 0, area.right - area.left, area.bottom - area.top};
  }
  return blit(dc, x, y, width, height, std::move(dib), sr, rop);
}

BOOL patBlt(DcObject& dc, int x, int y, int width, int height, DWORD rop) {
  return blit(dc, x, y, width, height, nullptr, RECT{}, rop);
}

BOOL fillRect(DcObject& dc, const RECT& r, HBRUSH brush) {
  // blit takes its brush from the DC state, so the given brush is swapped in for the call and the
  // selected one put back afterwards.
  HGDIOBJ old = std::exchange(dc.state.brush, static_cast<HGDIOBJ>(brush));
  const BOOL ok = blit(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr, RECT{}, PATCOPY);
  dc.state.brush = old;
  return ok;
}

// A null pointer removes the clip, while an empty list clips everything away. Rectangles are
// converted to device coordinates now, so moving the origin later does not move the clip.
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

// Only when both output and devmode are null does the caller get an information DC; giving either
// one opens a print session. The driver name is compared exactly, case included.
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
  // An information DC has no session and fails here, as does a second document on the same DC.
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
  // A count kept by this DC, not a number obtained from the session.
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
  // Starts with an empty journal, so whatever was drawn on the DC before StartPage is not printed.
  d->printer->page = print::Page{};
  return 1;
}

int EndPage(HDC dc) {
  auto d = findDc(dc);
  if (!isPrinter(d) || !d->printer->pageOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return SP_ERROR;
  }
  // Cleared before the session is called: a page that fails is closed all the same, its journal is
  // dropped, and the next StartPage can go ahead.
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
    // An open page is handed over before the document ends, so its drawing is not lost.
    EndPage(dc);
  }
  d->printer->docOpen = false;
  return d->printer->session->endDoc() ? 1 : SP_ERROR;
}

// Unlike EndDoc, this throws the open page's journal away without handing it to the session, and
// leaves the DC ready for another StartDocW.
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

// Draws at once on a surface DC and journals on a printer DC. Returns the number of source rows,
// or 0 on failure.
int StretchDIBits(HDC dc, int x, int y, int width, int height, int sx, int sy, int sw, int sh, const void* bits,
                  const BITMAPINFO* info, UINT usage, DWORD rop) {
  auto d = findDc(dc);
  std::shared_ptr<print::Dib> dib = d && bits && info && usage == DIB_RGB_COLORS ? dibOf(info, bits) : nullptr;
  if (!dib || (!isPrinter(d) && !d->surface)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The source rectangle counts rows from the top of the picture.
  const int top = dib->topDown ? sy : dib->height - sy - sh;
  // For a bottom-up picture of 100 rows, sy = 10 and sh = 20 give a top of 70, so rows 70 to 90
  // are used. A top-down picture keeps sy.
  const RECT source{sx, top, sx + sw, top + sh};
  if (!isPrinter(d)) {
    return memory::stretchDib(*d, x, y, width, height, *dib, source, rop) ? sh : 0;
  }
  if (!printer::blit(*d, x, y, width, height, std::move(dib), source, rop)) {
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
  // Keeps the three colour bytes and drops the high byte, where a COLORREF carries its palette
  // flags.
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
  // The brush owns a copy of the pixels, so the bitmap may be changed or deleted afterwards.
  b->pattern = dibOfSurface(*bm->surface, RECT{0, 0, bm->surface->width, bm->surface->height});
  return static_cast<HBRUSH>(addObject(b));
}

HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD count, const DWORD* styles) {
  if (!brush || (count > 0 && !styles) || count > 16) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<PenObject>();
  // Only the dash style survives the mask; the pen type, end cap and join bits are dropped.
  p->style = static_cast<int>(style & PS_STYLE_MASK);
  p->width = static_cast<int>(width);
  p->color = brush->lbColor & 0xFFFFFF;
  if (p->style == PS_USERSTYLE) {
    p->dashes.assign(styles, styles + count);
  }
  return static_cast<HPEN>(addObject(p));
}

// An empty or inverted rectangle still gives a valid handle, to a region without rectangles. Such
// a region can serve as the destination of CombineRgn.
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
  // The bands above and below take the full width of a, and the side pieces only the height of the
  // overlap, so no two pieces overlap. Cutting {3,3,6,6} out of {0,0,10,10} leaves {0,0,10,3},
  // {0,6,10,10}, {0,3,3,6} and {6,3,10,6}. If b covers a, nothing is added.
  if (a.top < i.top) out.push_back(RECT{a.left, a.top, a.right, i.top});
  if (i.bottom < a.bottom) out.push_back(RECT{a.left, i.bottom, a.right, a.bottom});
  if (a.left < i.left) out.push_back(RECT{a.left, i.top, i.left, i.bottom});
  if (i.right < a.right) out.push_back(RECT{i.right, i.top, a.right, i.bottom});
}
// Takes the rectangles of b away one after another, each from what the previous ones left.
// Disjoint input stays disjoint, though one cut can turn a piece into four.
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

namespace vel::platform::gdi {

namespace {

// Half the side of the finite square that stands for "no clip", so that the region arithmetic has
// a rectangle to cut from.
constexpr LONG kWholePlane = 0x20000;

int regionKind(const std::vector<RECT>& rects) {
  return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// a combined with b by an RGN_ mode; false for a bad mode.
bool combine(const std::vector<RECT>& a, const std::vector<RECT>& b, int mode, std::vector<RECT>& out) {
  // out must not be the same vector as a or b, since this would empty the input before it is read.
  out.clear();
  switch (mode) {
  case RGN_COPY: out = a; break;
  case RGN_OR:
    out = a;
    // Adding only the part of b outside a keeps the list disjoint: {0,0,10,10} with {5,0,15,10}
    // gains just {10,0,15,10}.
    for (const RECT& r : minus(b, a)) out.push_back(r);
    break;
  case RGN_AND:
    for (const RECT& x : a) {
      for (const RECT& y : b) {
        const RECT i = intersect(x, y);
        if (!empty(i)) out.push_back(i);
      }
    }
    break;
  case RGN_DIFF: out = minus(a, b); break;
  case RGN_XOR:
    out = minus(a, b);
    for (const RECT& r : minus(b, a)) out.push_back(r);
    break;
  default: return false;
  }
  return true;
}

} // namespace

// Combines the DC's clip with rects, which must already be in device coordinates as nothing is
// converted here. Returns the kind of the result, or 0 for a bad mode with the clip left
// unchanged.
int combineClip(DcObject& dc, const std::vector<RECT>& rects, int mode) {
  std::vector<RECT> current;
  // Printer and surface DCs keep their clips in different places. If a clip is set but no branch
  // below finds a rectangle, current stays empty, meaning everything is clipped.
  if (dc.printer ? !dc.printer->hasClip : !dc.state.hasClip) {
    current = {RECT{-kWholePlane, -kWholePlane, kWholePlane, kWholePlane}};
  } else if (dc.printer) {
    current = dc.printer->clip;
  } else if (!dc.state.clipRects.empty()) {
    current = dc.state.clipRects;
  } else if (!empty(dc.state.clip)) {
    current = {dc.state.clip};
  }
  std::vector<RECT> out;
  // RGN_COPY yields combine's first operand, so the new rectangles are passed there in place of
  // the current clip.
  if (!combine(mode == RGN_COPY ? rects : current, rects, mode, out)) {
    return 0;
  }
  if (dc.printer) {
    dc.printer->hasClip = true;
    dc.printer->clip = out;
    return regionKind(out);
  }
  DcState& st = dc.state;
  st.hasClip = true;
  st.clipRects.clear();
  st.clip = RECT{0, 0, 0, 0};
  for (const RECT& r : out) {
    // The first rectangle replaces the empty box instead of being united with it; otherwise
    // {10,10,20,20} would grow to {0,0,20,20}.
    st.clip = empty(st.clip) ? r
                             : RECT{std::min(st.clip.left, r.left), std::min(st.clip.top, r.top),
                                    std::max(st.clip.right, r.right), std::max(st.clip.bottom, r.bottom)};
  }
  // A surface DC holds a single rectangle in clip alone. clipRects is filled only for several,
  // with clip as their bounding box.
  if (out.size() > 1) {
    st.clipRects = std::move(out);
  }
  // Judged from the stored state, because out may have been moved from just above.
  return regionKind(st.clipRects.empty() && !empty(st.clip) ? std::vector<RECT>{st.clip} : st.clipRects);
}

} // namespace vel::platform::gdi

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
  auto d = find<RegionObject>(dest, Kind::Region);
  auto ra = find<RegionObject>(a, Kind::Region);
  auto rb = find<RegionObject>(b, Kind::Region);
  // RGN_COPY does not use b, so only the other modes require it to be valid.
  if (!d || !ra || (mode != RGN_COPY && !rb)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Built apart from the regions, so dest may be a or b as well, and a bad mode leaves dest
  // untouched.
  std::vector<RECT> out;
  if (!combine(ra->rects, rb ? rb->rects : std::vector<RECT>{}, mode, out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  d->rects = std::move(out);
  return regionKind(d->rects);
}
