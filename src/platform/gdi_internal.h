// Private parts of the software GDI shared by its files: surfaces, the
// object table and the device-context record.
#pragma once

#include "platform/gdi.h"
#include "platform/print_journal.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform::gdi {

// Pixels of a 32-bit surface are 0x00RRGGBB; of a 1-bit surface 0 or 1.
struct Surface {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 32;
  size_t stride = 0;
  bool bottomUp = false; // rows stored bottom first (a DIB section with positive height)
  std::vector<uint8_t> bits;

  static std::shared_ptr<Surface> make(int width, int height, int bitsPerPixel);
  uint8_t* row(int y) {
    return bits.data() + static_cast<size_t>(bottomUp ? height - 1 - y : y) * stride;
  }
  const uint8_t* row(int y) const {
    return bits.data() + static_cast<size_t>(bottomUp ? height - 1 - y : y) * stride;
  }
  uint32_t get(int x, int y) const;
  void put(int x, int y, uint32_t value);
};

enum class Kind { Pen, Brush, Font, Bitmap, Dc, Icon, Region };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  bool stock = false;
};

struct PenObject : Object {
  PenObject() : Object(Kind::Pen) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
  std::vector<DWORD> dashes; // PS_USERSTYLE
};

struct BrushObject : Object {
  BrushObject();
  bool hollow = false;
  COLORREF color = 0;
  UINT style = BS_SOLID;
  int hatch = 0;
  std::shared_ptr<const print::Dib> pattern; // BS_PATTERN
  uint64_t id = 0;                            // unique per brush, for the printer's realizations
};

struct RegionObject : Object {
  RegionObject() : Object(Kind::Region) {}
  std::vector<RECT> rects; // disjoint
};

// The printer part of a printer DC: its print session and the page kept.
struct PrinterDc {
  std::unique_ptr<print::Session> session; // null for an information DC
  print::DeviceCaps caps;
  bool docOpen = false;
  bool pageOpen = false;
  int jobId = 0;
  print::Page page;
  bool hasClip = false;
  std::vector<RECT> clip; // device coordinates
};

// The path a DC is building (BeginPath .. EndPath) and the one it holds
// after EndPath, in 1/16 device pixels.
struct PathState {
  bool open = false;
  bool done = false;
  std::vector<print::Figure> figures;
};

struct FontObject : Object {
  FontObject() : Object(Kind::Font) {}
  LOGFONTW logFont{};
};

struct BitmapObject : Object {
  BitmapObject() : Object(Kind::Bitmap) {}
  std::shared_ptr<Surface> surface;
  HDC selectedInto = nullptr;
  bool surfaceOwnedByGdi = false; // a window's backing surface
};

struct IconObject : Object {
  IconObject() : Object(Kind::Icon) {}
  std::shared_ptr<Surface> color; // 32-bit
  std::shared_ptr<Surface> mask;  // 1-bit, 1 = transparent
};

struct DcState {
  HGDIOBJ pen = nullptr;
  HGDIOBJ brush = nullptr;
  HGDIOBJ font = nullptr;
  COLORREF textColor = 0x000000;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
  UINT textAlign = TA_LEFT | TA_TOP;
  int rop2 = R2_COPYPEN;
  POINT position{0, 0};
  POINT viewport{0, 0};
  bool hasClip = false;
  RECT clip{}; // device coordinates: the clip's bounding box
  // A clip of more than one rectangle (a region or a path): its disjoint
  // device rectangles, inside `clip`. Empty: `clip` alone.
  std::vector<RECT> clipRects;
  int polyFillMode = ALTERNATE;
  POINT brushOrigin{0, 0};
  int graphicsMode = GM_COMPATIBLE;
  XFORM world{1, 0, 0, 1, 0, 0};
  // SetBoundsRect: device pixels text may have touched while enabled
  // (empty when right <= left).
  bool boundsEnabled = false;
  RECT bounds{0, 0, 0, 0};
};

// Grows the DC's bounds by a device rectangle when bounds are enabled.
void addBounds(DcState& state, const RECT& device);
// Whether the DC's world transform is other than the identity.
bool hasWorldTransform(const DcState& state);
// A logical point through the world transform (not the viewport), rounded.
POINT worldPoint(const DcState& state, double x, double y);

struct DcObject : Object {
  DcObject() : Object(Kind::Dc) {}
  bool memory = true;
  std::shared_ptr<Surface> surface;
  HGDIOBJ bitmap = nullptr; // selected bitmap (memory DCs)
  RECT limit{};             // device area a window DC may touch
  bool hasLimit = false;
  POINT origin{0, 0};       // device offset of a window DC; state.viewport includes it
  DcState state;
  std::vector<DcState> saved;
  PathState path;
  std::shared_ptr<PrinterDc> printer; // printer DCs only (no surface)
  // A memory DC compatible with a printer DC: text with the named faces.
  bool printerFaces = false;
  // The resolution a memory DC answers: that of the DC it was made from.
  int logPixelsX = kVelLogPixels, logPixelsY = kVelLogPixels;
  std::u16string printerName; // printer and information DCs, and their memory DCs
};

// The object table. Handles are small ids; lookups answer null for a
// handle of another kind or one that was deleted.
HGDIOBJ addObject(std::shared_ptr<Object> object);
std::shared_ptr<Object> findObject(HGDIOBJ handle);
void removeObject(HGDIOBJ handle);
template <typename T>
std::shared_ptr<T> find(HGDIOBJ handle, Kind kind) {
  auto o = findObject(handle);
  if (!o || o->kind != kind) {
    return nullptr;
  }
  return std::static_pointer_cast<T>(o);
}
inline std::shared_ptr<DcObject> findDc(HDC dc) { return find<DcObject>(dc, Kind::Dc); }

// Device pixel value of a colour on a surface of the given depth.
uint32_t pixelOf(COLORREF color, int bitsPerPixel);
COLORREF colorOfPixel(uint32_t pixel, int bitsPerPixel);

// The area of `dc` that drawing may touch, in device coordinates (surface
// bounds, the window limit and the clip rectangle). Empty when none.
RECT drawableArea(const DcObject& dc);

RECT intersect(const RECT& a, const RECT& b);
// A logical rectangle in device coordinates (world transform and viewport),
// ordered.
RECT toDeviceRect(const DcObject& dc, int left, int top, int right, int bottom);
bool empty(const RECT& r);

// Device coordinates of a logical point (the viewport; kept within a range
// far beyond any page), and the same in 1/16 pixels.
POINT devicePoint(const DcObject& dc, int x, int y);
POINT fixPoint(const DcObject& dc, int x, int y);

// A raster operation of three operands on pixel values.
uint32_t rop3(uint8_t code, uint32_t pattern, uint32_t source, uint32_t destination);
// A binary raster operation (R2_ codes) of pen and destination.
uint32_t rop2(int code, uint32_t pen, uint32_t destination);
uint32_t maskOf(const Surface& s);

// The pixels of a line from (x0, y0) to (x1, y1), nearest the line, the
// last left out as the system draws lines: visit(x, y) for each.
template <typename Visit>
void forEachLinePixel(LONG x0, LONG y0, LONG x1, LONG y1, Visit&& visit) {
  const LONG dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
  const LONG dy = -(y1 > y0 ? y1 - y0 : y0 - y1), sy = y0 < y1 ? 1 : -1;
  LONG err = dx + dy;
  LONG x = x0, y = y0;
  while (x != x1 || y != y1) {
    visit(x, y);
    const LONG e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Whether device pixel (x, y) lies in the DC's clip region (always when the
// clip is no more than its rectangle).
bool inClipRects(const DcState& state, int x, int y);
// The parts of device rectangle `r` that drawing may touch, one call each.
template <typename F>
void forEachVisible(const DcObject& dc, const RECT& r, F&& visit) {
  const RECT a = intersect(r, drawableArea(dc));
  if (empty(a)) {
    return;
  }
  if (dc.state.clipRects.empty()) {
    visit(a);
    return;
  }
  for (const RECT& c : dc.state.clipRects) {
    const RECT i = intersect(a, c);
    if (!empty(i)) {
      visit(i);
    }
  }
}
// Combines the DC's clip with device rectangles (RGN_ modes); answers the
// region kind, 0 for a bad mode.
int combineClip(DcObject& dc, const std::vector<RECT>& rects, int mode);

// A brush as it paints a surface of a given depth: the device value at a
// device position, or nothing where a hatch's gaps stay transparent.
struct BrushPaint {
  enum class Kind { Hollow, Solid, Hatch, Pattern } kind = Kind::Hollow;
  uint32_t color = 0;      // solid colour, hatch lines (device value)
  uint32_t background = 0; // hatch gaps when opaque
  bool opaque = true;
  int hatch = 0;
  std::shared_ptr<const print::Dib> pattern;
  int bitsPerPixel = 32;
  POINT origin{0, 0};
  static BrushPaint of(const DcObject& dc, HGDIOBJ brush);
  static BrushPaint of(const DcObject& dc, const BrushObject* brush);
  bool at(int x, int y, uint32_t& out) const;
};

// Shapes on any DC (gdi_paths.cpp): added to the DC's open path, or drawn
// at once (journalled on a printer DC, painted on a memory DC).
namespace shapes {
BOOL lineTo(DcObject& dc, int x, int y);
BOOL moveTo(DcObject& dc, int x, int y);
BOOL polyline(DcObject& dc, const POINT* points, int count);
BOOL polygon(DcObject& dc, const POINT* points, int count);
BOOL rectangle(DcObject& dc, int left, int top, int right, int bottom);
BOOL ellipse(DcObject& dc, int left, int top, int right, int bottom);
BOOL polyBezier(DcObject& dc, const POINT* points, int count, bool fromCurrent);
} // namespace shapes

// A DIB of a BITMAPINFO and its bits (BI_RGB, 1, 4, 8, 24 or 32 bits), or
// null for a header that cannot be drawn.
std::shared_ptr<print::Dib> dibOf(const BITMAPINFO* info, const void* bits);

// Memory DCs (gdi_fill.cpp): paths and pictures painted on the surface.
namespace memory {
// Fills the figures (1/16 pixels) with the DC's brush and fill mode and/or
// strokes them with its pen.
void drawPath(DcObject& dc, const std::vector<print::Figure>& figures, bool fill, bool stroke);
// `source` (pixels of the DIB, y from the top) stretched onto the logical
// rectangle, nearest pixel, through raster operation `rop`.
bool stretchDib(DcObject& dc, int x, int y, int width, int height, const print::Dib& dib, const RECT& source,
                DWORD rop);
// The device pixels inside the figures under `fillMode`, as disjoint
// rectangles.
std::vector<RECT> pathRects(const std::vector<print::Figure>& figures, int fillMode);
} // namespace memory

// Printer DCs (gdi_printer.cpp): the drawing calls of a printer DC.
namespace printer {
HDC create(LPCWSTR printerName, const DEVMODEW* devmode);
HDC createInformation(LPCWSTR printerName);
int caps(const DcObject& dc, int index);
void drawPath(DcObject& dc, std::vector<print::Figure> figures, bool fill, bool stroke);
BOOL text(DcObject& dc, int x, int y, UINT options, const RECT* rect, std::u16string_view s, const INT* dx);
BOOL blit(DcObject& dc, int x, int y, int width, int height, std::shared_ptr<const print::Dib> source,
          RECT sourceRect, DWORD rop);
BOOL bitBlt(DcObject& dc, int x, int y, int width, int height, const DcObject* source, int sx, int sy, int sw,
            int sh, DWORD rop);
BOOL patBlt(DcObject& dc, int x, int y, int width, int height, DWORD rop);
BOOL fillRect(DcObject& dc, const RECT& r, HBRUSH brush);
int selectClip(DcObject& dc, const std::vector<RECT>* rects);
int intersectClipRect(DcObject& dc, const RECT& r);
} // namespace printer

// Text (gdi_text.cpp).
struct FontMetrics {
  int ascent = 0;
  int descent = 0;
  int height = 0;
  int averageWidth = 0;
  int maxWidth = 0;
  int internalLeading = 0;
};
FontMetrics metricsOf(const LOGFONTW& font);
int advanceOf(const LOGFONTW& font, char16_t ch);
// Draws the glyphs with their baseline at (x, baseline) in device
// coordinates, inside `area`; `advances` (may be empty) replaces the font's
// advance per character.
void drawGlyphs(DcObject& dc, const LOGFONTW& font, int x, int baseline, std::u16string_view text,
                const std::vector<int>& advances, const RECT& area, COLORREF color);
const LOGFONTW& defaultLogFont();
LOGFONTW logFontOf(const DcObject& dc);

// Printer text (memory DCs compatible with a printer DC, gdi_text.cpp).
BOOL faceTextRun(DcObject& dc, int x, int y, UINT options, const RECT* rect, std::u16string_view text,
                 const INT* dx);
bool faceExtent(const DcObject& dc, std::u16string_view text, SIZE* size);
bool faceMetrics(const DcObject& dc, TEXTMETRICW* out);

} // namespace vel::platform::gdi
