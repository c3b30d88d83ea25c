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
  int fillMode = ALTERNATE;
  bool inPath = false;
  bool pathDone = false;
  std::vector<print::Figure> path;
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
  RECT clip{}; // device coordinates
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
  std::shared_ptr<PrinterDc> printer; // printer DCs only (no surface)
  // A memory DC compatible with a printer DC: text with the named faces.
  bool printerFaces = false;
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

// Printer DCs (gdi_printer.cpp): the drawing calls of a printer DC.
namespace printer {
HDC create(LPCWSTR printerName, const DEVMODEW* devmode);
HDC createInformation(LPCWSTR printerName);
int caps(const DcObject& dc, int index);
BOOL lineTo(DcObject& dc, int x, int y);
BOOL moveTo(DcObject& dc, int x, int y);
BOOL polyline(DcObject& dc, const POINT* points, int count);
BOOL polygon(DcObject& dc, const POINT* points, int count);
BOOL rectangle(DcObject& dc, int left, int top, int right, int bottom);
BOOL ellipse(DcObject& dc, int left, int top, int right, int bottom);
BOOL polyBezier(DcObject& dc, const POINT* points, int count, bool fromCurrent);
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
