// The scan pass of a page: each drawing call only reports where it draws and
// which classes of colour it uses (a PSObject registered with the core's
// page-scan information), entering its colours in the page palette while the
// palette collects. Called with an area record, the same functions ask what
// the scan registered under the call's rectangle; the record pass chooses
// its lists by that answer.
#include "scan_pass.h"

#include "core/page_scan_info.h"
#include "driver_block.h"
#include "page_object.h"
#include "page_palette.h"
#include "raster/qm_bitmap.h"

#include <algorithm>
#include <cstring>

namespace vel::spool {

namespace {

// Output styles that fill an area (they make the page more than simple).
constexpr WORD kOutputScanlines = 4;

constexpr int kBlackOrWhite = kScanBlackOrWhite, kChromatic = kScanChromatic, kGrey = kScanGrey,
              kGraphics = kScanGraphics, kBlackText = kScanBlackText, kComplexRop = kScanComplexRop;

struct Classes {
  BYTE blackOrWhite = 0, grey = 0, chromatic = 0;
  void add(COLORREF c) { AnalyzeColor(c, &blackOrWhite, &grey, &chromatic); }
  void all() { blackOrWhite = grey = chromatic = 1; }
  void take(BOOL n, BOOL g, BOOL c) {
    blackOrWhite |= n ? 1 : 0;
    grey |= g ? 1 : 0;
    chromatic |= c ? 1 : 0;
  }
  void store(PSObject* o) const {
    o->kind[kBlackOrWhite] = blackOrWhite;
    o->kind[kGrey] = grey;
    o->kind[kChromatic] = chromatic;
  }
};

void narrowByClip(PSObject* o, const QMRECT* clip) {
  if (!clip) {
    return;
  }
  o->left = std::max<SHORT>(o->left, clip->left);
  o->top = std::max<SHORT>(o->top, clip->top);
  o->right = std::min<SHORT>(o->right, clip->right);
  o->bottom = std::min<SHORT>(o->bottom, clip->bottom);
}

// Windows NT 4 (and the 3.95 builds before it) pass polygon-set counts as
// DWORDs, earlier systems as WORDs.
bool countsAreDwords(const DeviceContext* dc) {
  return dc->OSMajor == 4 || (dc->OSMajor == 3 && dc->OSMinor >= 95);
}

bool collecting(DeviceContext* dc) {
  const DriverBlock* d = driverOf(dc);
  return d && d->paletteCollection;
}

void enter(DeviceContext* dc, COLORREF c) {
  if (collecting(dc)) {
    static_cast<void>(GetPaletteIndex(dc, c));
  }
}

// The palette can no longer describe the page: it is recorded in full colour.
void paletteOverflows(DeviceContext* dc) {
  if (DriverBlock* d = driverOf(dc)) {
    d->paletteCollection = 0;
    d->fullColour = 1;
    d->colourPairs = kPalettePairs;
  }
}

void registerOrAsk(DeviceContext* dc, PUBLICPAGEDATA* page, PSObject* o, bool ask) {
  if (ask) {
    AskScanArea(dc, page, o);
  } else {
    RegisterScanObject(dc, page, o);
  }
}

// The pattern brush colours of a brush drawn with a draw mode: hatches and
// monochrome patterns paint in the draw mode's text and background colours.
void brushClasses(const GOPBRUSH* brush, const DRAWMODE* dm, Classes* c, bool hatchFromBrush) {
  switch (brush->logBrush.lbStyle) {
  case 0: c->add(brush->logBrush.lbColor); break;
  case 1: break;
  case 2:
    if (hatchFromBrush) {
      c->add(brush->logBrush.lbColor);
    } else if (dm) {
      c->add(dm->LTextColor);
      c->add(dm->LbkColor);
    }
    break;
  case 3:
    if (isMonochromePattern(brush) && dm) {
      c->add(dm->LTextColor);
      c->add(dm->LbkColor);
    } else {
      c->take(brush->neutral, brush->grey, brush->chromatic);
    }
    break;
  default: c->all(); break;
  }
}

} // namespace

void RegisterScanObject(DeviceContext* dc, PUBLICPAGEDATA* page, PSObject* object) {
  if (page && page->ScanInfo) {
    PSIRegisterObject(page->ScanInfo, object, dc, page);
  }
}

void AskScanArea(DeviceContext* dc, PUBLICPAGEDATA* page, PSObject* area) {
  if (page && page->ScanInfo) {
    PSIGetAreaInfo(page->ScanInfo, area, dc, page);
  }
}

bool isMonochromePattern(const GOPBRUSH* brush) {
  return brush && brush->logBrush.lbStyle == 3 && brush->pattern &&
         brush->pattern->bmPlanes == brush->pattern->bmBitsPixel;
}

WORD DDIPage::PSOutput(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
                       const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE*,
                       const void* counts, PSObject* area) {
  PUBLICPAGEDATA* page = &pageData;
  if (!points || count == 0) {
    return 1;
  }
  PSObject own{};
  PSObject* o = area ? area : &own;
  if ((style == kOutputScanlines || style == kOutputRectangle || style == kOutputWindingPolygon ||
               style == kOutputAlternatePolygon)) {
    page->SimplePage = 0;
  }
  size_t n = count;
  if (counts) {
    n = 0;
    for (WORD i = 0; i < count; ++i) {
      if (countsAreDwords(dc)) {
        DWORD v;
        std::memcpy(&v, static_cast<const BYTE*>(counts) + 4 * size_t{i}, 4);
        n += v;
      } else {
        WORD v;
        std::memcpy(&v, static_cast<const BYTE*>(counts) + 2 * size_t{i}, 2);
        n += v;
      }
    }
  }
  LONG left = 0x7FFF, top = 0x7FFF, right = 0, bottom = 0;
  if (style == kOutputScanlines) {
    top = bottom = points[0].y;
    for (size_t i = 1; i < n; ++i) {
      left = std::min<LONG>(left, points[i].x);
      right = std::max<LONG>(right, points[i].y);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      left = std::min<LONG>(left, points[i].x);
      right = std::max<LONG>(right, points[i].x);
      top = std::min<LONG>(top, points[i].y);
      bottom = std::max<LONG>(bottom, points[i].y);
    }
  }
  o->left = static_cast<SHORT>(left);
  o->top = static_cast<SHORT>(top);
  o->right = static_cast<SHORT>(right);
  o->bottom = static_cast<SHORT>(bottom);
  narrowByClip(o, clip);
  if (area) {
    registerOrAsk(dc, page, o, true);
    return 1;
  }
  std::memset(o->kind, 0, sizeof o->kind);
  const bool patterned = brush && drawMode && (brush->logBrush.lbStyle == 2 || isMonochromePattern(brush));
  if (patterned && collecting(dc)) {
    // Pens and solid brushes entered the palette when they were realized.
    enter(dc, drawMode->LTextColor);
    enter(dc, drawMode->LbkColor);
  }
  if (drawMode) {
    switch (drawMode->Rop2) {
    case 1:
    case 4:
    case 11:
    case 13:
    case 16: break;
    case 6: o->kind[kComplexRop] = 1; break;
    default:
      o->kind[kComplexRop] = 1;
      if (collecting(dc)) {
        driverOf(dc)->fullColour = 1;
      }
      break;
    }
  }
  Classes c;
  if (brush) {
    brushClasses(brush, drawMode, &c, false);
  }
  if (pen) {
    c.take(pen->neutral, pen->grey, pen->chromatic);
  }
  c.store(o);
  o->kind[kGraphics] = 1;
  o->kind[kBlackText] = 0;
  registerOrAsk(dc, page, o, false);
  return 1;
}

WORD DDIPage::PSStretchDIBits(DeviceContext* dc, WORD, WORD dx, WORD dy, WORD dw, WORD dh, WORD, WORD, WORD,
                              WORD sh, const void*, const BITMAPINFOHEADER* header, const int*, DWORD rop3,
                              const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, int textFlag,
                              PSObject* area) {
  PUBLICPAGEDATA* page = &pageData;
  page->SimplePage = 0;
  PSObject own{};
  PSObject* o = area ? area : &own;
  // Coordinates are the call's signed 16-bit values carried in WORDs.
  const LONG x = static_cast<SHORT>(dx), y = static_cast<SHORT>(dy);
  o->left = static_cast<SHORT>(x);
  o->top = static_cast<SHORT>(y);
  o->right = static_cast<SHORT>(std::clamp<LONG>(x + static_cast<SHORT>(dw), -0x8000, 0x7FFF));
  o->bottom = static_cast<SHORT>(std::clamp<LONG>(y + static_cast<SHORT>(dh), -0x8000, 0x7FFF));
  narrowByClip(o, clip);
  if (area) {
    registerOrAsk(dc, page, o, true);
    return sh;
  }
  std::memset(o->kind, 0, sizeof o->kind);
  const WORD bpp = header ? header->biBitCount : 0;
  // A ternary operation is known by its index byte; the spooler side's
  // codes carry the low word only for the named operations.
  switch ((rop3 >> 16) & 0xFF) {
  case 0x00: // BLACKNESS
  case 0x0F:
  case 0x33: // NOTSRCCOPY
  case 0xAA: // destination
  case 0xCC: // SRCCOPY
  case 0xF0: // PATCOPY
  case 0xFF: // WHITENESS
    break;
  case 0x55: o->kind[kComplexRop] = 1; break; // DSTINVERT
  case 0xB8:
  case 0xE2:
    if (!(header && header->biPlanes == 1 && bpp == 1)) {
      o->kind[kComplexRop] = 1;
    }
    break;
  default:
    o->kind[kComplexRop] = 1;
    paletteOverflows(dc);
    break;
  }
  Classes c;
  const BYTE* table = header ? reinterpret_cast<const BYTE*>(header) + header->biSize : nullptr;
  // The colour table holds the colours-used count of entries (the
  // spooler's headers always state it); nothing past it is read.
  const DWORD stated = header ? header->biClrUsed : 0;
  auto entryColour = [&](DWORD i) {
    const BYTE* e = table + 4 * size_t{i}; // blue, green, red, reserved
    return COLORREF{e[2] | (DWORD{e[1]} << 8) | (DWORD{e[0]} << 16)};
  };
  if (bpp == 1 || bpp == 4 || bpp == 8) {
    const DWORD depthEntries = DWORD{1} << bpp;
    const DWORD n = std::min(stated, depthEntries);
    DriverBlock* d = driverOf(dc);
    BYTE candidate[sizeof d->colourTable8] = {};
    if (n > 0) {
      std::memcpy(candidate, table, 4 * size_t{n});
    }
    // A cached table always has a class (it held at least one entry).
    const bool cached = bpp == 8 && d && (d->tableBlackOrWhite | d->tableGrey | d->tableColour) != 0 &&
                        std::memcmp(d->colourTable8, candidate, sizeof candidate) == 0;
    if (n == 0) {
      c.all(); // no colour table: any colour may be drawn
    } else if (cached) {
      c.take(d->tableBlackOrWhite, d->tableGrey, d->tableColour);
    } else {
      for (DWORD i = 0; i < n; ++i) {
        c.add(entryColour(i));
        enter(dc, entryColour(i));
      }
      if (bpp == 8 && d) {
        std::memcpy(d->colourTable8, candidate, sizeof candidate);
        d->tableBlackOrWhite = c.blackOrWhite;
        d->tableGrey = c.grey;
        d->tableColour = c.chromatic;
      }
    }
  } else {
    paletteOverflows(dc);
    c.all();
  }
  if (brush) {
    brushClasses(brush, drawMode, &c, true);
  }
  c.store(o);
  o->kind[kGraphics] = 1;
  o->kind[kBlackText] = textFlag && brush && brush->logBrush.lbStyle == 0 && (brush->logBrush.lbColor & 0xFFFFFF) == 0;
  registerOrAsk(dc, page, o, false);
  return sh;
}

} // namespace vel::spool
