// The software GDI: object table, device contexts, bitmaps, raster
// operations, fills and lines. Text lives in gdi_text.cpp.
#include "platform/gdi.h"

#include "gdi_internal.h"
#include "platform/win_error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace vel::platform::gdi {

namespace {

// The screen is a fixed size, which GetDeviceCaps reports for a non-printer DC whatever the size
// of the surface behind it.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
// Surfaces larger than this are refused (width x height pixels).
constexpr int64_t kMaxSurfacePixels = int64_t{1} << 28;

// A handle is a key into `objects`, not a pointer. `lock` guards all the members. An entry in
// `surfaces` names a bitmap that also lives in `objects`, so dropping a window surface means
// erasing from both maps.
struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  // Ids start above zero, so a null handle stays free to mean no object, and they grow by 4 each
  // time, so a removed handle is not given out again to a later object.
  uintptr_t next = 0x10;
  std::unordered_map<uint64_t, HGDIOBJ> surfaces; // window backing surfaces by key
};

Table& table() {
  static Table* t = new Table; // never destroyed: handles may outlive static destruction
  return *t;
}

} // namespace

// Gives null for a size that is zero, negative or over the pixel limit, so callers check the
// result or the size first. The product is taken in 64 bits, since two large ints could wrap and
// pass the test. A new surface is all zeros, which is black in both formats.
std::shared_ptr<Surface> Surface::make(int width, int height, int bitsPerPixel) {
  if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxSurfacePixels) {
    return nullptr;
  }
  auto s = std::make_shared<Surface>();
  s->width = width;
  s->height = height;
  s->bitsPerPixel = bitsPerPixel;
  // Rows are padded to whole 32-bit words. A 1-bit row 33 pixels wide takes ((33 + 31) / 32) * 4 =
  // 8 bytes; at the other depth a pixel takes 4 bytes and no padding is needed.
  s->stride = bitsPerPixel == 1 ? ((static_cast<size_t>(width) + 31) / 32) * 4
                                 : static_cast<size_t>(width) * 4;
  s->bits.assign(s->stride * static_cast<size_t>(height), 0);
  return s;
}

// The leftmost pixel of a 1-bit row is the top bit of its byte: x = 10 reads byte 1, shifted right
// by 7 - 2 = 5. At 32 bits the top byte is masked off, so values compare equal whatever it holds.
// x is not range-checked here, so callers clip first.
uint32_t Surface::get(int x, int y) const {
  const uint8_t* r = row(y);
  if (bitsPerPixel == 1) {
    return (r[x >> 3] >> (7 - (x & 7))) & 1u;
  }
  uint32_t v;
  std::memcpy(&v, r + static_cast<size_t>(x) * 4, 4);
  return v & 0xFFFFFFu;
}

// A 1-bit surface looks only at the lowest bit of `value`, and a 32-bit one stores the low 24 bits
// and clears the top byte. As with get(), the coordinates must already lie on the surface.
void Surface::put(int x, int y, uint32_t value) {
  uint8_t* r = row(y);
  if (bitsPerPixel == 1) {
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (x & 7));
    if (value & 1u) {
      r[x >> 3] |= bit;
    } else {
      r[x >> 3] &= static_cast<uint8_t>(~bit);
    }
    return;
  }
  value &= 0xFFFFFFu;
  std::memcpy(r + static_cast<size_t>(x) * 4, &value, 4);
}

// The table's shared_ptr keeps the object alive until its handle is removed. The lock is not
// recursive, so this must not be called with the table locked.
HGDIOBJ addObject(std::shared_ptr<Object> object) {
  auto& t = table();
  std::lock_guard g(t.lock);
  const uintptr_t id = t.next;
  t.next += 4;
  t.objects.emplace(id, std::move(object));
  return reinterpret_cast<HGDIOBJ>(id);
}

// Hands back a shared reference, so the object outlives its handle if another thread removes that
// handle meanwhile. The lock covers the lookup only, not later changes to the object's own fields.
// Null and unknown handles both give null.
std::shared_ptr<Object> findObject(HGDIOBJ handle) {
  if (handle == nullptr) {
    return nullptr;
  }
  auto& t = table();
  std::lock_guard g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

// Drops the table's reference; an unknown handle does nothing. If it was the last reference, the
// object is destroyed while the lock is held, so an object's destructor must not call back into
// the table.
void removeObject(HGDIOBJ handle) {
  auto& t = table();
  std::lock_guard g(t.lock);
  t.objects.erase(reinterpret_cast<uintptr_t>(handle));
}

// COLORREF keeps red in its low byte, while a 32-bit pixel is 0xRRGGBB, so red and blue change
// places. For 1 bit the weighted brightness decides: pure green gives 255 * 59 / 100 = 150 and
// becomes 1, pure red gives 76 and becomes 0.
uint32_t pixelOf(COLORREF color, int bitsPerPixel) {
  const uint32_t r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
  if (bitsPerPixel == 1) {
    return (r * 30 + g * 59 + b * 11) / 100 >= 128 ? 1u : 0u;
  }
  return (r << 16) | (g << 8) | b;
}

// Undoes pixelOf() exactly for 32-bit pixels. From a 1-bit surface only black or white can come
// back, so a round trip through one loses the colour.
COLORREF colorOfPixel(uint32_t pixel, int bitsPerPixel) {
  if (bitsPerPixel == 1) {
    return pixel ? RGB(255, 255, 255) : RGB(0, 0, 0);
  }
  return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// The stored matrix counts only in GM_ADVANCED. The exact comparison with identity lets toDevice()
// keep to integer arithmetic for the common case.
bool hasWorldTransform(const DcState& st) {
  const XFORM& w = st.world;
  return st.graphicsMode == GM_ADVANCED &&
         (w.eM11 != 1 || w.eM12 != 0 || w.eM21 != 0 || w.eM22 != 1 || w.eDx != 0 || w.eDy != 0);
}

// Applies the world matrix only; callers add the viewport themselves. With eM11 = 2, eM21 = 0 and
// eDx = 5, x = 10 becomes 25. Results are clamped to a thousand million either way before
// rounding, so they fit a LONG and leave room for the viewport to be added.
POINT worldPoint(const DcState& st, double x, double y) {
  if (st.graphicsMode != GM_ADVANCED) {
    return POINT{static_cast<LONG>(x), static_cast<LONG>(y)};
  }
  const XFORM& w = st.world;
  auto clampRound = [](double v) {
    return static_cast<LONG>(std::lround(std::clamp(v, -1.0e9, 1.0e9)));
  };
  return POINT{clampRound(x * w.eM11 + y * w.eM21 + w.eDx), clampRound(x * w.eM12 + y * w.eM22 + w.eDy)};
}

// Right and bottom edges are exclusive, so rectangles that only touch do not overlap: 0..10 and
// 10..20 give nothing. An empty result is always the all-zero rectangle, not an inverted one.
RECT intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) {
    return RECT{0, 0, 0, 0};
  }
  return r;
}

bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Gives each brush object its own number. The counter is atomic because brushes may be made on
// several threads without holding the table lock.
BrushObject::BrushObject() : Object(Kind::Brush) {
  static std::atomic<uint64_t> next{1};
  id = next.fetch_add(1);
}

// The device rectangle that drawing may touch: the surface bounds cut by the DC's limit and by its
// clip rectangle. Starting from the surface bounds is what keeps get() and put() within the pixel
// buffer. The finer list in state.clipRects is not applied here; the pixel loops test it with
// inClipRects().
RECT drawableArea(const DcObject& dc) {
  if (!dc.surface) {
    return RECT{0, 0, 0, 0};
  }
  RECT area{0, 0, dc.surface->width, dc.surface->height};
  if (dc.hasLimit) {
    area = intersect(area, dc.limit);
  }
  if (dc.state.hasClip) {
    area = intersect(area, dc.state.clip);
  }
  return area;
}

namespace {

// Builds a new object on each call; stockHandle() is what makes it shared. An index with no case
// gives null. The `stock` flag makes DeleteObject() report success and leave the object in place.
std::shared_ptr<Object> makeStock(int index) {
  auto solidBrush = [](COLORREF c) {
    auto b = std::make_shared<BrushObject>();
    b->color = c;
    return b;
  };
  auto pen = [](int style, COLORREF c) {
    auto p = std::make_shared<PenObject>();
    p->style = style;
    p->color = c;
    return p;
  };
  std::shared_ptr<Object> o;
  switch (index) {
  case WHITE_BRUSH: o = solidBrush(RGB(255, 255, 255)); break;
  case LTGRAY_BRUSH: o = solidBrush(RGB(192, 192, 192)); break;
  case GRAY_BRUSH: o = solidBrush(RGB(128, 128, 128)); break;
  case DKGRAY_BRUSH: o = solidBrush(RGB(64, 64, 64)); break;
  case BLACK_BRUSH: o = solidBrush(RGB(0, 0, 0)); break;
  case NULL_BRUSH: {
    auto b = std::make_shared<BrushObject>();
    b->hollow = true;
    o = b;
    break;
  }
  case WHITE_PEN: o = pen(PS_SOLID, RGB(255, 255, 255)); break;
  case BLACK_PEN: o = pen(PS_SOLID, RGB(0, 0, 0)); break;
  case NULL_PEN: o = pen(PS_NULL, 0); break;
  case OEM_FIXED_FONT:
  case ANSI_FIXED_FONT:
  case ANSI_VAR_FONT:
  case SYSTEM_FONT:
  case DEVICE_DEFAULT_FONT:
  case SYSTEM_FIXED_FONT:
  case DEFAULT_GUI_FONT: {
    auto f = std::make_shared<FontObject>();
    f->logFont = defaultLogFont();
    // A negative height asks for the height of the characters rather than of the whole line cell.
    if (index == DEFAULT_GUI_FONT) {
      f->logFont.lfHeight = -11;
    }
    o = f;
    break;
  }
  default: return nullptr;
  }
  o->stock = true;
  return o;
}

// The 1 x 1 monochrome bitmap every memory DC starts with.
constexpr int kStockBitmap = 100;

// Creates a stock object the first time it is asked for and returns the same handle from then on.
// The array has 101 slots so that index 100, the internal bitmap, fits.
HGDIOBJ stockHandle(int index) {
  static std::mutex lock;
  static std::array<HGDIOBJ, 101> handles{};
  if (index < 0 || index > kStockBitmap) {
    return nullptr;
  }
  // Held across addObject(), which takes the table lock, so the order is this lock first and then
  // the table's. Code holding the table lock must not ask for a stock object, or the two could
  // deadlock.
  std::lock_guard g(lock);
  if (handles[index] == nullptr) {
    std::shared_ptr<Object> o;
    if (index == kStockBitmap) {
      auto b = std::make_shared<BitmapObject>();
      b->surface = Surface::make(1, 1, 1);
      b->stock = true;
      o = b;
    } else {
      o = makeStock(index);
    }
    if (!o) {
      return nullptr;
    }
    handles[index] = addObject(std::move(o));
  }
  return handles[index];
}

// Registers a DC with a black pen, white brush and system font already selected, so that drawing
// works before any SelectObject() call.
HDC makeDc(bool memory, std::shared_ptr<Surface> surface, HGDIOBJ bitmap) {
  auto dc = std::make_shared<DcObject>();
  dc->memory = memory;
  dc->surface = std::move(surface);
  dc->bitmap = bitmap;
  dc->state.pen = stockHandle(BLACK_PEN);
  dc->state.brush = stockHandle(WHITE_BRUSH);
  dc->state.font = stockHandle(SYSTEM_FONT);
  HDC h = static_cast<HDC>(addObject(dc));
  // A bitmap records the DC that holds it, which enforces one DC at a time. The stock bitmap is
  // left unmarked, because many memory DCs hold it at once.
  if (auto b = find<BitmapObject>(bitmap, Kind::Bitmap); b && !b->stock) {
    b->selectedInto = h;
  }
  return h;
}


// The code is a truth table of eight bits, indexed by pattern * 4 + source * 2 + destination.
// Shifting by 2 lines up the entries where the source is 1 with those where it is 0; if they
// differ, the source matters. 0xCC gives 0x33 against 0x00, so yes; 0xF0 gives 0x30 against 0x30,
// so no.
bool ropUsesSource(uint8_t code) { return ((code >> 2) & 0x33) != (code & 0x33); }
// The same test for the pattern, whose index weight is 4: the high half is compared with the low
// half. 0xF0 gives 15 against 0, so the brush is needed; 0xCC gives 12 against 12, so it is not.
bool ropUsesPattern(uint8_t code) { return ((code >> 4) & 0x0F) != (code & 0x0F); }

// Applies `code` over a device rectangle already clipped to the DC's
// drawable area, inside its clip region. `source` (may be null) holds one
// destination-format value per pixel of the rectangle, row by row.
void applyRop(DcObject& dc, const RECT& r, uint8_t code, const BrushPaint& brush, const uint32_t* source) {
  Surface& surface = *dc.surface;
  // Inverting operations set bits above the pixel format. Inverting 0xFFFFFF gives 0xFF000000, and
  // the mask brings that back to 0.
  const uint32_t mask = maskOf(surface);
  const int w = r.right - r.left;
  const bool pattern = ropUsesPattern(code);
  const bool region = !dc.state.clipRects.empty();
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = 0;
      // A pixel is left untouched when it lies outside the clip region, or when the operation
      // needs the brush and the brush yields no colour there. Operations that ignore the pattern
      // skip the brush lookup altogether.
      if ((region && !inClipRects(dc.state, x, y)) || (pattern && !brush.at(x, y, p))) {
        continue;
      }
      const uint32_t s = source ? source[static_cast<size_t>(y - r.top) * w + (x - r.left)] : 0;
      const uint32_t d = surface.get(x, y);
      surface.put(x, y, rop3(code, p, s, d) & mask);
    }
  }
}

// Turns logical edges into a device rectangle with left <= right and top <= bottom, even when the
// caller's edges are swapped: with the viewport at x = 10, edges 5 and 0 become 15 and 10 and are
// exchanged. Under a rotation the result is the upright box around the turned corners, larger than
// the shape itself.
RECT toDevice(const DcObject& dc, int left, int top, int right, int bottom) {
  if (hasWorldTransform(dc.state)) {
    // The rectangle's corners through the transform; their bounding box.
    const POINT c[4] = {worldPoint(dc.state, left, top), worldPoint(dc.state, right, top),
                        worldPoint(dc.state, left, bottom), worldPoint(dc.state, right, bottom)};
    RECT b{c[0].x, c[0].y, c[0].x, c[0].y};
    for (const POINT& p : c) {
      b.left = std::min(b.left, p.x);
      b.top = std::min(b.top, p.y);
      b.right = std::max(b.right, p.x);
      b.bottom = std::max(b.bottom, p.y);
    }
    return RECT{b.left + dc.state.viewport.x, b.top + dc.state.viewport.y, b.right + dc.state.viewport.x,
                b.bottom + dc.state.viewport.y};
  }
  RECT r{left + dc.state.viewport.x, top + dc.state.viewport.y, right + dc.state.viewport.x,
         bottom + dc.state.viewport.y};
  if (r.right < r.left) {
    std::swap(r.left, r.right);
  }
  if (r.bottom < r.top) {
    std::swap(r.top, r.bottom);
  }
  return r;
}

// Clips to the drawable area and applies the operation without a source. The code should not
// depend on one, since applyRop() would take it as 0.
void fillDevice(DcObject& dc, const RECT& deviceRect, const BrushPaint& brush, uint8_t code) {
  RECT r = intersect(deviceRect, drawableArea(dc));
  if (!empty(r)) {
    applyRop(dc, r, code, brush, nullptr);
  }
}

// Stamps a square as wide as the pen around one line point. Width 3 covers x - 1 to x + 1; an even
// width leans right and down, so width 4 covers x - 1 to x + 2. `area` must come from
// drawableArea(), because it is the check that keeps get() and put() on the surface.
void plotPen(DcObject& dc, int x, int y, const PenObject& pen, const RECT& area) {
  const uint32_t p = pixelOf(pen.color, dc.surface->bitsPerPixel);
  const uint32_t mask = maskOf(*dc.surface);
  const int w = std::max(1, pen.width);
  const int x0 = x - (w - 1) / 2, y0 = y - (w - 1) / 2;
  for (int yy = y0; yy < y0 + w; ++yy) {
    for (int xx = x0; xx < x0 + w; ++xx) {
      if (xx < area.left || xx >= area.right || yy < area.top || yy >= area.bottom ||
          !inClipRects(dc.state, xx, yy)) {
        continue;
      }
      dc.surface->put(xx, yy, rop2(dc.state.rop2, p, dc.surface->get(xx, yy)) & mask);
    }
  }
}

// Bresenham from (x0, y0) to (x1, y1) in device coordinates, the last
// point excluded as the system draws lines.
void drawLine(DcObject& dc, int x0, int y0, int x1, int y1) {
  // A missing pen, PS_NULL or a DC without a surface draws nothing and is not an error, so callers
  // carry on and may still move the current position.
  auto pen = find<PenObject>(dc.state.pen, Kind::Pen);
  if (!pen || pen->style == PS_NULL || !dc.surface) {
    return;
  }
  const RECT area = drawableArea(dc);
  if (empty(area)) {
    return;
  }
  // Since the end point is left out, joined segments visit their shared corner once, as the start
  // of the next segment. This matters for operations such as R2_XORPEN, where a second visit would
  // undo the first.
  forEachLinePixel(x0, y0, x1, y1, [&](LONG x, LONG y) { plotPen(dc, x, y, *pen, area); });
}

// Whether the DC's pen draws as plain one-pixel lines (no width, no dashes).
bool plainPen(const DcObject& dc) {
  // LineTo() and Polyline() use this to choose between drawLine() and the shapes code. A missing
  // or null pen counts as plain because drawLine() then simply draws nothing.
  auto pen = find<PenObject>(dc.state.pen, Kind::Pen);
  return !pen || pen->style == PS_NULL ||
         (pen->width <= 1 && (pen->style == PS_SOLID || pen->style == PS_INSIDEFRAME));
}

// Reads the source rectangle (device coordinates of `src`) converted to the
// destination's format; pixels outside the source read as 0.
std::vector<uint32_t> readSource(const DcObject& src, const DcObject& dst, int sx, int sy, int w,
                                 int h) {
  // sx and sy must already include the source's viewport. The result is a separate buffer, so the
  // destination can be written afterwards even when both DCs share one surface. Positions outside
  // the source are skipped and keep the 0 they were filled with.
  std::vector<uint32_t> out(static_cast<size_t>(w) * h, 0);
  const Surface& s = *src.surface;
  const int dbpp = dst.surface->bitsPerPixel;
  const uint32_t srcBk = pixelOf(src.state.bkColor, s.bitsPerPixel);
  const uint32_t fg = pixelOf(dst.state.textColor, dbpp);
  const uint32_t bg = pixelOf(dst.state.bkColor, dbpp);
  for (int y = 0; y < h; ++y) {
    const int yy = sy + y;
    if (yy < 0 || yy >= s.height) {
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const int xx = sx + x;
      if (xx < 0 || xx >= s.width) {
        continue;
      }
      uint32_t v = s.get(xx, yy);
      // From 1 bit to colour, a set bit takes the destination's background colour and a clear bit
      // its text colour. With white background and black text, 1 becomes 0xFFFFFF and 0 becomes 0.
      if (s.bitsPerPixel == 1 && dbpp != 1) {
        v = v ? bg : fg;
      } else if (s.bitsPerPixel != 1 && dbpp == 1) {
        // From colour to 1 bit, brightness plays no part: pixels equal to the source DC's
        // background colour become 1 and the others 0. That is how a transparency mask is made
        // from a key colour.
        v = v == srcBk ? 1u : 0u;
      }
      out[static_cast<size_t>(y) * w + x] = v;
    }
  }
  return out;
}

} // namespace

// Combines whole pixel values bit by bit. The listed codes are shortcuts that give the same result
// as the general loop below. Inverting codes also set bits above the pixel format, so the caller
// must mask the result.
uint32_t rop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d) {
  switch (code) {
  case 0x00: return 0;
  case 0xFF: return ~0u;
  case 0xCC: return s;
  case 0xF0: return p;
  case 0xAA: return d;
  case 0x55: return ~d;
  case 0x66: return s ^ d;
  case 0x99: return ~(s ^ d);
  case 0x88: return s & d;
  case 0xEE: return s | d;
  default: break;
  }
  // Each set bit i of the code adds the cases where pattern, source and destination equal the
  // three bits of i. 0xB8 has bits 3, 4, 5 and 7 set, which works out as: keep the destination
  // where the source is 1, take the pattern where it is 0.
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if ((code >> i) & 1) {
      r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    }
  }
  return r;
}

// The pen modes number 1 to 16, and the mode minus 1 is a truth table indexed by pen * 2 +
// destination. R2_COPYPEN is 13, so 12 = 1100 in binary and the result is the pen; R2_XORPEN is 7,
// so 6 = 0110 and the result is their exclusive or. The caller masks the result.
uint32_t rop2(int code, uint32_t p, uint32_t d) {
  const int table = code - 1;
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    if ((table >> i) & 1) {
      out |= ((i & 2) ? p : ~p) & ((i & 1) ? d : ~d);
    }
  }
  return out;
}

uint32_t maskOf(const Surface& s) { return s.bitsPerPixel == 1 ? 1u : 0xFFFFFFu; }

// Makes the unnamed namespace's stockHandle() reachable from outside it, including for the
// internal bitmap at index 100.
HGDIOBJ stockObject(int index) { return stockHandle(index); }

RECT toDeviceRect(const DcObject& dc, int left, int top, int right, int bottom) {
  return toDevice(dc, left, top, right, bottom);
}

} // namespace vel::platform::gdi

using namespace vel::platform::gdi;

HGDIOBJ GetStockObject(int index) {
  // There is no palette object, and 9 is a gap in the stock numbering. The upper bound also keeps
  // callers from reaching the internal bitmap at index 100. Negative indexes are refused further
  // down, in stockHandle().
  if (index == DEFAULT_PALETTE || index == 9 || index > DEFAULT_GUI_FONT) {
    return nullptr;
  }
  return stockObject(index);
}

// A null `dc` is allowed and gives the default resolution; a handle that is neither null nor a DC
// is an error. The new DC sits on the shared 1 x 1 monochrome bitmap, so a caller selects a bitmap
// of its own before drawing.
HDC CreateCompatibleDC(HDC dc) {
  if (dc != nullptr && !findDc(dc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto stock = find<BitmapObject>(stockObject(100), Kind::Bitmap);
  HDC made = makeDc(true, stock->surface, stockObject(100));
  if (auto from = findDc(dc)) {
    auto m = findDc(made);
    // A memory DC made for a printer takes the printer's resolution, its name and the printerFaces
    // flag. Because the flag and name are copied from `from`, they also pass on to a DC made from
    // that memory DC in turn.
    m->logPixelsX = from->printer ? from->printer->caps.logPixelsX : from->logPixelsX;
    m->logPixelsY = from->printer ? from->printer->caps.logPixelsY : from->logPixelsY;
    if (from->printer || from->printerFaces) {
      m->printerFaces = true;
      m->printerName = from->printerName;
    }
  }
  return made;
}

BOOL DeleteDC(HDC dc) {
  auto d = findDc(dc);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Frees the bitmap first, so that it can be selected into another DC or deleted. The bitmap
  // itself, like the selected pen, brush and font, is not deleted with the DC.
  if (auto b = find<BitmapObject>(d->bitmap, Kind::Bitmap); b && b->selectedInto == dc) {
    b->selectedInto = nullptr;
  }
  // A document still open when its DC goes away is aborted, not finished.
  if (d->printer && d->printer->docOpen) {
    d->printer->session->abortDoc();
  }
  removeObject(dc);
  return TRUE;
}

// Copies only `state`. The selected bitmap and its surface are fields of the DC outside `state`,
// so RestoreDC() does not bring back an earlier bitmap. The returned level is the depth of the
// stack, 1 for the first save.
int SaveDC(HDC dc) {
  auto d = findDc(dc);
  if (!d) {
    return 0;
  }
  d->saved.push_back(d->state);
  return static_cast<int>(d->saved.size());
}

BOOL RestoreDC(HDC dc, int saved) {
  auto d = findDc(dc);
  if (!d || d->saved.empty()) {
    return FALSE;
  }
  const int count = static_cast<int>(d->saved.size());
  // A negative number counts back from the newest save and a positive one is the level SaveDC()
  // returned. With three saves, -1 gives index 2 and 1 gives index 0. Zero gives -1 and fails.
  const int index = saved < 0 ? count + saved : saved - 1;
  if (index < 0 || index >= count) {
    return FALSE;
  }
  d->state = d->saved[index];
  // Discards the restored level together with those saved after it, so a level can be restored
  // once only.
  d->saved.resize(index);
  return TRUE;
}

// A printer DC answers from its own capabilities. An unknown handle is not an error here: it is
// answered like a 32-bit screen at the default resolution.
int GetDeviceCaps(HDC dc, int index) {
  auto d = findDc(dc);
  if (d && d->printer) {
    return printer::caps(*d, index);
  }
  const int bpp = d && d->surface ? d->surface->bitsPerPixel : 32;
  switch (index) {
  case TECHNOLOGY: return DT_RASDISPLAY;
  case HORZRES: return kScreenWidth;
  case VERTRES: return kScreenHeight;
  // Millimetres are pixels * 25.4 / pixels per inch. Both sides are scaled by 10 to stay in
  // integers, and the division drops the fraction.
  case HORZSIZE: return kScreenWidth * 254 / (kVelLogPixels * 10);
  case VERTSIZE: return kScreenHeight * 254 / (kVelLogPixels * 10);
  case BITSPIXEL: return bpp;
  case PLANES: return 1;
  case NUMCOLORS: return -1;
  case LOGPIXELSX: return d ? d->logPixelsX : kVelLogPixels;
  case LOGPIXELSY: return d ? d->logPixelsY : kVelLogPixels;
  case SIZEPALETTE: return 0;
  default: return 0;
  }
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  auto d = findDc(dc);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Only a memory DC passes on its own depth. A fresh memory DC holds the 1-bit stock bitmap, so
  // asking it for a compatible bitmap gives a monochrome one; asking a window DC gives 32 bits.
  const int bpp = d->memory && d->surface ? d->surface->bitsPerPixel : 32;
  return CreateBitmap(width, height, 1, static_cast<UINT>(bpp), nullptr);
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  if (planes != 1 || (bitsPerPixel != 1 && bitsPerPixel != 24 && bitsPerPixel != 32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int bpp = bitsPerPixel == 1 ? 1 : 32;
  auto s = Surface::make(width, height, bpp);
  if (!s) {
    // With a positive width and height, make() can refuse only because of the pixel limit, which
    // is reported as lack of memory rather than a bad parameter.
    SetLastError(width <= 0 || height <= 0 ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto b = std::make_shared<BitmapObject>();
  b->surface = s;
  HBITMAP h = static_cast<HBITMAP>(addObject(b));
  if (bits != nullptr) {
    // Callers' monochrome rows are padded to 16 bits, while the surface pads to 32. A row 10
    // pixels wide takes 2 bytes in `bits` but 4 in the surface, which is why SetBitmapBits()
    // copies row by row.
    const size_t rowBytes = bpp == 1 ? ((static_cast<size_t>(width) + 15) / 16) * 2
                                     : static_cast<size_t>(width) * 4;
    SetBitmapBits(h, static_cast<DWORD>(rowBytes * height), bits);
  }
  return h;
}

HBITMAP CreateBitmapIndirect(const BITMAP* bitmap) {
  if (bitmap == nullptr) {
    return nullptr;
  }
  return CreateBitmap(bitmap->bmWidth, bitmap->bmHeight, bitmap->bmPlanes, bitmap->bmBitsPixel,
                      bitmap->bmBits);
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD) {
  // Cleared before any check, so a caller that looks only at the pointer sees null after a
  // failure.
  if (bits) {
    *bits = nullptr;
  }
  if (info == nullptr || usage != DIB_RGB_COLORS || section != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto& h = info->bmiHeader;
  if (h.biPlanes != 1 || (h.biBitCount != 1 && h.biBitCount != 32) ||
      (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  auto s = Surface::make(h.biWidth, height, h.biBitCount);
  if (!s) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A positive height is the usual DIB order with the bottom row first in memory; a negative
  // height means top row first.
  s->bottomUp = h.biHeight > 0;
  auto b = std::make_shared<BitmapObject>();
  b->surface = s;
  // The caller gets a pointer straight into the surface's buffer, so writes through it change the
  // bitmap with no further call. It is valid only while that surface lives, and the buffer must
  // not be reallocated.
  if (bits) {
    *bits = s->bits.data();
  }
  return static_cast<HBITMAP>(addObject(b));
}

HPEN CreatePen(int style, int width, COLORREF color) {
  if (style < PS_SOLID || style > PS_INSIDEFRAME) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<PenObject>();
  p->style = style;
  // Zero and negative widths become a pen one pixel wide.
  p->width = std::max(1, width);
  p->color = color & 0xFFFFFF;
  return static_cast<HPEN>(addObject(p));
}

HPEN CreatePenIndirect(const LOGPEN* pen) {
  return pen ? CreatePen(static_cast<int>(pen->lopnStyle), pen->lopnWidth.x, pen->lopnColor)
             : nullptr;
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto b = std::make_shared<BrushObject>();
  b->color = color & 0xFFFFFF;
  return static_cast<HBRUSH>(addObject(b));
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
  if (brush == nullptr) {
    return nullptr;
  }
  // Returns the shared stock brush, so a later DeleteObject() on it succeeds without removing
  // anything.
  if (brush->lbStyle == BS_NULL) {
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  }
  return CreateSolidBrush(brush->lbColor);
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (font == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto f = std::make_shared<FontObject>();
  f->logFont = *font;
  // A caller's name may fill the whole array without a terminator, so the last slot is forced to
  // zero.
  f->logFont.lfFaceName[LF_FACESIZE - 1] = 0;
  return static_cast<HFONT>(addObject(f));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCWSTR faceName) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<BYTE>(italic);
  lf.lfUnderline = static_cast<BYTE>(underline);
  lf.lfStrikeOut = static_cast<BYTE>(strikeOut);
  lf.lfCharSet = static_cast<BYTE>(charSet);
  lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
  lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
  // Stops one short of the array, and `lf` began as zeros, so a long name is cut and still
  // terminated. A null name leaves the field empty.
  for (int i = 0; faceName && faceName[i] && i < LF_FACESIZE - 1; ++i) {
    lf.lfFaceName[i] = faceName[i];
  }
  return CreateFontIndirectW(&lf);
}

// Returns the previous handle, which callers keep to put back later. Pens, brushes and fonts are
// stored by handle alone with no mark on the object, so they can be deleted while selected; users
// such as drawLine() look the handle up again on use and must cope with not finding it.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto d = findDc(dc);
  auto o = findObject(object);
  if (!d || !o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HGDIOBJ old = nullptr;
  switch (o->kind) {
  case Kind::Pen: old = std::exchange(d->state.pen, object); break;
  case Kind::Brush: old = std::exchange(d->state.brush, object); break;
  case Kind::Font: old = std::exchange(d->state.font, object); break;
  case Kind::Bitmap: {
    auto b = std::static_pointer_cast<BitmapObject>(o);
    // Only memory DCs take bitmaps, and a bitmap sits in one DC at a time.
    if (!d->memory || (b->selectedInto != nullptr && b->selectedInto != dc)) {
      return nullptr;
    }
    old = d->bitmap;
    // The old bitmap is released before the new one is marked. That order makes selecting the same
    // bitmap twice work: its mark is cleared here and set again below.
    if (auto ob = find<BitmapObject>(old, Kind::Bitmap); ob && ob->selectedInto == dc) {
      ob->selectedInto = nullptr;
    }
    d->bitmap = object;
    // The DC shares the bitmap's surface, so drawing on the DC changes the bitmap's own pixels
    // directly.
    d->surface = b->surface;
    if (!b->stock) {
      b->selectedInto = dc;
    }
    break;
  }
  default: return nullptr;
  }
  return old;
}

HGDIOBJ GetCurrentObject(HDC dc, UINT type) {
  auto d = findDc(dc);
  if (!d) {
    return nullptr;
  }
  switch (type) {
  case OBJ_PEN: return d->state.pen;
  case OBJ_BRUSH: return d->state.brush;
  case OBJ_FONT: return d->state.font;
  case OBJ_BITMAP: return d->bitmap;
  default: return nullptr;
  }
}

BOOL DeleteObject(HGDIOBJ object) {
  auto o = findObject(object);
  // DCs share the handle table but must go through DeleteDC(), which also releases the bitmap and
  // aborts an open document.
  if (!o || o->kind == Kind::Dc) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (o->stock) {
    return TRUE;
  }
  if (o->kind == Kind::Bitmap) {
    auto b = std::static_pointer_cast<BitmapObject>(o);
    // A bitmap still selected into a DC is not deleted, as on the system.
    if (b->selectedInto != nullptr && findDc(b->selectedInto)) {
      return FALSE;
    }
    // The bitmap behind a window surface belongs to the surface table and is removed by
    // dropSurface(), not by whoever holds its handle.
    if (b->surfaceOwnedByGdi) {
      return FALSE;
    }
  }
  removeObject(object);
  return TRUE;
}

DWORD GetObjectType(HGDIOBJ object) {
  auto o = findObject(object);
  if (!o) {
    return 0;
  }
  switch (o->kind) {
  case Kind::Pen: return OBJ_PEN;
  case Kind::Brush: return OBJ_BRUSH;
  case Kind::Font: return OBJ_FONT;
  case Kind::Bitmap: return OBJ_BITMAP;
  case Kind::Dc: return std::static_pointer_cast<DcObject>(o)->memory ? OBJ_MEMDC : OBJ_DC;
  // Icons live in the same table but have no GDI object type, so they answer 0, just as an unknown
  // handle does.
  case Kind::Icon: return 0;
  case Kind::Region: return OBJ_REGION;
  }
  return 0;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
  auto o = findObject(object);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // A null `out` asks for the size needed, and that size is returned. A buffer that is too small
  // gets nothing written and 0 returned, not a cut-off structure.
  auto give = [&](const auto& value) {
    const int n = static_cast<int>(sizeof(value));
    if (out == nullptr) {
      return n;
    }
    if (size < n) {
      return 0;
    }
    std::memcpy(out, &value, sizeof(value));
    return n;
  };
  switch (o->kind) {
  case Kind::Pen: {
    auto p = std::static_pointer_cast<PenObject>(o);
    LOGPEN lp{static_cast<UINT>(p->style), POINT{p->width, 0}, p->color};
    return give(lp);
  }
  case Kind::Brush: {
    auto b = std::static_pointer_cast<BrushObject>(o);
    LOGBRUSH lb{static_cast<UINT>(b->hollow ? BS_NULL : BS_SOLID), b->color, 0};
    return give(lb);
  }
  case Kind::Font: return give(std::static_pointer_cast<FontObject>(o)->logFont);
  case Kind::Bitmap: {
    auto& s = *std::static_pointer_cast<BitmapObject>(o)->surface;
    BITMAP bm{};
    bm.bmWidth = s.width;
    bm.bmHeight = s.height;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = static_cast<WORD>(s.bitsPerPixel);
    // This is the 16-bit padded row length that GetBitmapBits() and SetBitmapBits() work with, not
    // the surface's stride. A monochrome bitmap 10 pixels wide reports 2 bytes, although its
    // surface uses 4 per row.
    bm.bmWidthBytes = s.bitsPerPixel == 1 ? ((s.width + 15) / 16) * 2 : s.width * 4;
    bm.bmBits = nullptr;
    return give(bm);
  }
  default: return 0;
  }
}

LONG GetBitmapBits(HBITMAP bitmap, LONG size, LPVOID bits) {
  auto b = find<BitmapObject>(bitmap, Kind::Bitmap);
  if (!b || size < 0 || bits == nullptr) {
    return 0;
  }
  auto& s = *b->surface;
  const size_t rowBytes =
      s.bitsPerPixel == 1 ? ((static_cast<size_t>(s.width) + 15) / 16) * 2 : s.width * size_t{4};
  auto* out = static_cast<uint8_t*>(bits);
  size_t done = 0;
  // Copies row by row to drop the surface's extra padding. The last row may be partial: two rows
  // of 8 bytes into a buffer of 10 give 8 and then 2, and 10 is returned.
  for (int y = 0; y < s.height && done < static_cast<size_t>(size); ++y) {
    const size_t n = std::min(rowBytes, static_cast<size_t>(size) - done);
    std::memcpy(out + done, s.row(y), n);
    done += n;
  }
  return static_cast<LONG>(done);
}

LONG SetBitmapBits(HBITMAP bitmap, DWORD size, const void* bits) {
  auto b = find<BitmapObject>(bitmap, Kind::Bitmap);
  if (!b || bits == nullptr) {
    return 0;
  }
  auto& s = *b->surface;
  const size_t rowBytes =
      s.bitsPerPixel == 1 ? ((static_cast<size_t>(s.width) + 15) / 16) * 2 : s.width * size_t{4};
  const auto* in = static_cast<const uint8_t*>(bits);
  size_t done = 0;
  // Short input fills rows from the top and leaves the remaining pixels as they were; input beyond
  // the bitmap's size is ignored. The return value is the number of bytes taken.
  for (int y = 0; y < s.height && done < size; ++y) {
    const size_t n = std::min<size_t>(rowBytes, size - done);
    std::memcpy(s.row(y), in + done, n);
    if (s.bitsPerPixel == 32) {
      for (int x = 0; x < s.width; ++x) {
        s.put(x, y, s.get(x, y)); // drop the unused top byte
      }
    }
    done += n;
  }
  return static_cast<LONG>(done);
}

// The table is indexed by the system's COLOR_ constants, 0 to 24, and other indexes give 0, which
// is also black. GetSysColorBrush() and FillRect() carry the count 25 themselves, so a change in
// length has to be made there too.
DWORD GetSysColor(int index) {
  static constexpr COLORREF kColors[] = {
      RGB(192, 192, 192), RGB(0, 128, 128),   RGB(0, 0, 128),     RGB(128, 128, 128),
      RGB(192, 192, 192), RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),
      RGB(0, 0, 0),       RGB(255, 255, 255), RGB(192, 192, 192), RGB(192, 192, 192),
      RGB(128, 128, 128), RGB(0, 0, 128),     RGB(255, 255, 255), RGB(192, 192, 192),
      RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),       RGB(192, 192, 192),
      RGB(255, 255, 255), RGB(0, 0, 0),       RGB(223, 223, 223), RGB(0, 0, 0),
      RGB(255, 255, 225)};
  if (index < 0 || index >= static_cast<int>(std::size(kColors))) {
    return 0;
  }
  return kColors[index];
}

// One brush per colour is made on first use and shared after that. It is marked as stock so that
// DeleteObject() from one caller cannot take it from the others.
HBRUSH GetSysColorBrush(int index) {
  static std::mutex lock;
  static std::array<HBRUSH, 25> brushes{};
  if (index < 0 || index >= 25) {
    return nullptr;
  }
  std::lock_guard g(lock);
  if (brushes[index] == nullptr) {
    auto b = std::make_shared<BrushObject>();
    b->color = GetSysColor(index);
    b->stock = true;
    brushes[index] = static_cast<HBRUSH>(addObject(b));
  }
  return brushes[index];
}

// Converts to the surface's format and back, so the answer is what drawing would really store: on
// a 1-bit surface pure red comes back as black.
COLORREF GetNearestColor(HDC dc, COLORREF color) {
  auto d = findDc(dc);
  if (!d) {
    return CLR_INVALID;
  }
  const int bpp = d->surface ? d->surface->bitsPerPixel : 32;
  return colorOfPixel(pixelOf(color, bpp), bpp);
}

// Defines a setter and getter for one state field. The setter returns the former value, and `bad`
// is the answer for an unknown DC. New values are stored without any check, so a field with a
// limited range needs a function of its own, as SetBkMode() and SetROP2() are.
#define VEL_DC_ACCESSOR(Set, Get, field, Type, bad)  \
  Type Set(HDC dc, Type value) {                     \
    auto d = findDc(dc);                             \
    if (!d) {                                        \
      return bad;                                    \
    }                                                \
    return std::exchange(d->state.field, value);     \
  }                                                  \
  Type Get(HDC dc) {                                 \
    auto d = findDc(dc);                             \
    return d ? d->state.field : bad;                 \
  }

VEL_DC_ACCESSOR(SetTextColor, GetTextColor, textColor, COLORREF, CLR_INVALID)
VEL_DC_ACCESSOR(SetBkColor, GetBkColor, bkColor, COLORREF, CLR_INVALID)
VEL_DC_ACCESSOR(SetTextAlign, GetTextAlign, textAlign, UINT, GDI_ERROR)
#undef VEL_DC_ACCESSOR

int SetBkMode(HDC dc, int mode) {
  auto d = findDc(dc);
  // Zero can report failure because neither valid mode is zero. A refused mode leaves the old one
  // in place.
  if (!d || (mode != TRANSPARENT && mode != OPAQUE)) {
    return 0;
  }
  return std::exchange(d->state.bkMode, mode);
}

int GetBkMode(HDC dc) {
  auto d = findDc(dc);
  return d ? d->state.bkMode : 0;
}

int SetROP2(HDC dc, int rop2) {
  auto d = findDc(dc);
  // The range check keeps the stored mode within the 16 entries that rop2() can decode.
  if (!d || rop2 < R2_BLACK || rop2 > R2_WHITE) {
    return 0;
  }
  return std::exchange(d->state.rop2, rop2);
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF color) {
  auto d = findDc(dc);
  if (!d || !d->surface) {
    return CLR_INVALID;
  }
  const RECT area = drawableArea(*d);
  const POINT p{x + d->state.viewport.x, y + d->state.viewport.y};
  if (p.x < area.left || p.x >= area.right || p.y < area.top || p.y >= area.bottom) {
    return CLR_INVALID;
  }
  d->surface->put(p.x, p.y, pixelOf(color, d->surface->bitsPerPixel));
  // Reads the pixel back, so the caller learns the colour actually stored, which on a 1-bit
  // surface is black or white.
  return colorOfPixel(d->surface->get(p.x, p.y), d->surface->bitsPerPixel);
}

COLORREF GetPixel(HDC dc, int x, int y) {
  auto d = findDc(dc);
  if (!d || !d->surface) {
    return CLR_INVALID;
  }
  const RECT area = drawableArea(*d);
  const POINT p{x + d->state.viewport.x, y + d->state.viewport.y};
  if (p.x < area.left || p.x >= area.right || p.y < area.top || p.y >= area.bottom) {
    return CLR_INVALID;
  }
  return colorOfPixel(d->surface->get(p.x, p.y), d->surface->bitsPerPixel);
}

BOOL SetViewportOrgEx(HDC dc, int x, int y, LPPOINT old) {
  auto d = findDc(dc);
  if (!d) {
    return FALSE;
  }
  if (old) {
    *old = POINT{d->state.viewport.x - d->origin.x, d->state.viewport.y - d->origin.y};
  }
  // `origin` is where the DC's window sits on its surface. It is added on the way in and taken off
  // on the way out, so callers see only their own offset. With the origin at (100, 50), setting
  // (5, 5) stores (105, 55) and is later reported as (5, 5).
  d->state.viewport = POINT{x + d->origin.x, y + d->origin.y};
  return TRUE;
}

BOOL GetViewportOrgEx(HDC dc, LPPOINT out) {
  auto d = findDc(dc);
  if (!d || out == nullptr) {
    return FALSE;
  }
  *out = POINT{d->state.viewport.x - d->origin.x, d->state.viewport.y - d->origin.y};
  return TRUE;
}

BOOL OffsetViewportOrgEx(HDC dc, int dx, int dy, LPPOINT old) {
  auto d = findDc(dc);
  if (!d) {
    return FALSE;
  }
  if (old) {
    *old = POINT{d->state.viewport.x - d->origin.x, d->state.viewport.y - d->origin.y};
  }
  // A relative move needs no correction for `origin`, because the stored viewport already contains
  // it.
  d->state.viewport.x += dx;
  d->state.viewport.y += dy;
  return TRUE;
}

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  auto d = findDc(dc);
  if (!d) {
    return 0;
  }
  if (d->printer) {
    return printer::intersectClipRect(*d, RECT{left, top, right, bottom});
  }
  // Converted to device coordinates now, so a later change of viewport or transform does not move
  // the clip.
  const RECT r = toDevice(*d, left, top, right, bottom);
  // Once a region is selected, the clip is a list of rectangles and each has to be cut; a single
  // rectangle can be intersected directly.
  if (!d->state.clipRects.empty()) {
    return combineClip(*d, {r}, RGN_AND);
  }
  d->state.clip = d->state.hasClip ? intersect(d->state.clip, r) : r;
  // Set even when the intersection is empty. An empty clip with the flag set means nothing may be
  // drawn, whereas a cleared flag means there is no clip at all.
  d->state.hasClip = true;
  return empty(d->state.clip) ? NULLREGION : SIMPLEREGION;
}

int SelectClipRgn(HDC dc, HRGN region) {
  auto d = findDc(dc);
  if (d && d->printer) {
    auto r = find<RegionObject>(region, Kind::Region);
    if (region && !r) {
      return 0;
    }
    return printer::selectClip(*d, r ? &r->rects : nullptr);
  }
  if (!d) {
    return 0;
  }
  if (region == nullptr) {
    // A null region removes the clip, and both the rectangle and the list have to go. The DC's own
    // `limit` is not part of this state and still applies.
    d->state.hasClip = false;
    d->state.clipRects.clear();
    return SIMPLEREGION;
  }
  auto r = find<RegionObject>(region, Kind::Region);
  if (!r) {
    return 0;
  }
  // The rectangles are copied in device coordinates, so the caller may change or delete the region
  // afterwards without affecting the DC.
  std::vector<RECT> device;
  for (const RECT& c : r->rects) {
    device.push_back(toDevice(*d, c.left, c.top, c.right, c.bottom));
  }
  return combineClip(*d, device, RGN_COPY);
}

int GetClipBox(HDC dc, LPRECT out) {
  auto d = findDc(dc);
  if (!d || out == nullptr) {
    return 0;
  }
  RECT a = drawableArea(*d);
  if (!d->state.hasClip && d->hasLimit) {
    a = intersect(RECT{0, 0, d->surface->width, d->surface->height}, d->limit);
  }
  *out = RECT{a.left - d->state.viewport.x, a.top - d->state.viewport.y,
              a.right - d->state.viewport.x, a.bottom - d->state.viewport.y};
  return empty(a) ? NULLREGION : d->state.clipRects.empty() ? SIMPLEREGION : COMPLEXREGION;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop) {
  auto d = findDc(dest);
  if (d && d->printer) {
    // The source handle matters only when the operation reads it, so a null source is accepted for
    // operations such as PATCOPY.
    auto s = ropUsesSource(static_cast<uint8_t>(rop >> 16)) ? findDc(source) : nullptr;
    if (ropUsesSource(static_cast<uint8_t>(rop >> 16)) && !s) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return printer::bitBlt(*d, x, y, width, height, s.get(), sx, sy, width, height, rop);
  }
  if (!d || !d->surface) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The third byte of the operation is its truth table: SRCCOPY is 0x00CC0020, which gives 0xCC.
  // The low word is not used.
  const uint8_t code = static_cast<uint8_t>(rop >> 16);
  std::shared_ptr<DcObject> s;
  if (ropUsesSource(code)) {
    s = findDc(source);
    if (!s || !s->surface) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (width <= 0 || height <= 0) {
    return TRUE;
  }
  const RECT target = toDevice(*d, x, y, x + width, y + height);
  const RECT r = intersect(target, drawableArea(*d));
  if (empty(r)) {
    return TRUE;
  }
  const BrushPaint brush = BrushPaint::of(*d, d->state.brush);
  std::vector<uint32_t> src;
  if (s) {
    // Read first: source and destination may be the same surface.
    const POINT from = worldPoint(s->state, sx, sy);
    // When clipping cuts the left or top of the target, the source start moves by the same amount.
    // A target starting at -10 and clipped to 0 reads its source from 10 pixels further in, so the
    // picture stays in place.
    src = readSource(*s, *d, from.x + s->state.viewport.x + (r.left - target.left),
                     from.y + s->state.viewport.y + (r.top - target.top), r.right - r.left,
                     r.bottom - r.top);
  }
  applyRop(*d, r, code, brush, s ? src.data() : nullptr);
  return TRUE;
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, int sw,
                int sh, DWORD rop) {
  // With equal sizes there is nothing to scale, and BitBlt() also lets the source be absent when
  // the operation does not use it.
  if (width == sw && height == sh) {
    return BitBlt(dest, x, y, width, height, source, sx, sy, rop);
  }
  auto d = findDc(dest);
  auto s = findDc(source);
  if (d && d->printer) {
    if (!s) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return printer::bitBlt(*d, x, y, width, height, s.get(), sx, sy, sw, sh, rop);
  }
  if (!d || !s || !d->surface || !s->surface) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (width <= 0 || height <= 0 || sw <= 0 || sh <= 0) {
    return TRUE;
  }
  // Sample the source at the nearest pixel into a buffer of the target's
  // size, then apply the operation as a plain blit.
  auto whole = readSource(*s, *d, sx + s->state.viewport.x, sy + s->state.viewport.y, sw, sh);
  const RECT target = toDevice(*d, x, y, x + width, y + height);
  const RECT r = intersect(target, drawableArea(*d));
  if (empty(r)) {
    return TRUE;
  }
  const int w = r.right - r.left, h = r.bottom - r.top;
  std::vector<uint32_t> src(static_cast<size_t>(w) * h);
  for (int yy = 0; yy < h; ++yy) {
    // Picks the nearest source pixel by integer division: two pixels stretched to four are read as
    // 0, 0, 1, 1. Offsets count from the unclipped target, so clipping does not shift or rescale
    // the picture. The product is taken in 64 bits so large sizes do not overflow.
    const int64_t srcY = (int64_t{yy + r.top - target.top} * sh) / height;
    for (int xx = 0; xx < w; ++xx) {
      const int64_t srcX = (int64_t{xx + r.left - target.left} * sw) / width;
      src[static_cast<size_t>(yy) * w + xx] = whole[static_cast<size_t>(srcY) * sw + srcX];
    }
  }
  const uint8_t code = static_cast<uint8_t>(rop >> 16);
  applyRop(*d, r, code, BrushPaint::of(*d, d->state.brush), src.data());
  return TRUE;
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  auto d = findDc(dc);
  if (d && d->printer) {
    return printer::patBlt(*d, x, y, width, height, rop);
  }
  if (!d || !d->surface) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const uint8_t code = static_cast<uint8_t>(rop >> 16);
  // No source DC is given, so an operation that needs one is refused rather than run with a source
  // of 0.
  if (ropUsesSource(code)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BrushPaint brush = BrushPaint::of(*d, d->state.brush);
  // A hollow brush has nothing to paint, which counts as success. An operation that ignores the
  // brush, such as DSTINVERT, still goes ahead.
  if (brush.kind == BrushPaint::Kind::Hollow && ropUsesPattern(code)) {
    return TRUE;
  }
  fillDevice(*d, toDevice(*d, x, y, x + width, y + height), brush, code);
  return TRUE;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  auto d = findDc(dc);
  auto b = find<BrushObject>(brush, Kind::Brush);
  if (d && d->printer && rect && b) {
    return printer::fillRect(*d, *rect, brush);
  }
  if (!d || !d->surface || rect == nullptr) {
    return 0;
  }
  if (!b) {
    // The system also takes a system colour index + 1 in place of a brush.
    const auto index = reinterpret_cast<uintptr_t>(brush);
    // The offset of one keeps 0 free to mean no brush. A value of 6 stands for colour index 5, and
    // 25 is the highest accepted, for index 24. A handle that finds a real brush is used before
    // this is tried.
    if (index == 0 || index > 25) {
      return 0;
    }
    b = find<BrushObject>(GetSysColorBrush(static_cast<int>(index - 1)), Kind::Brush);
  }
  if (b->hollow) {
    return 1;
  }
  // 0xF0 is the truth table of PATCOPY: the result is the brush colour, whatever was there before.
  fillDevice(*d, toDevice(*d, rect->left, rect->top, rect->right, rect->bottom), BrushPaint::of(*d, b.get()), 0xF0);
  return 1;
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (rect == nullptr || rect->right <= rect->left || rect->bottom <= rect->top) {
    return 0;
  }
  // Four strips, each one unit thick and inside the rectangle. They share the corner pixels, which
  // does no harm because FillRect() overwrites rather than combines.
  const RECT edges[] = {{rect->left, rect->top, rect->right, rect->top + 1},
                        {rect->left, rect->bottom - 1, rect->right, rect->bottom},
                        {rect->left, rect->top, rect->left + 1, rect->bottom},
                        {rect->right - 1, rect->top, rect->right, rect->bottom}};
  for (const RECT& e : edges) {
    if (!FillRect(dc, &e, brush)) {
      return 0;
    }
  }
  return 1;
}

BOOL InvertRect(HDC dc, const RECT* rect) {
  if (rect == nullptr) {
    return FALSE;
  }
  // Inverting twice restores the pixels, so a second call with the same rectangle removes the
  // effect of the first.
  return PatBlt(dc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                DSTINVERT);
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  auto d = findDc(dc);
  if (!d || !d->surface || rect == nullptr) {
    return FALSE;
  }
  const RECT r = toDevice(*d, rect->left, rect->top, rect->right, rect->bottom);
  const RECT area = drawableArea(*d);
  const uint32_t mask = maskOf(*d->surface);
  // Inverts every other pixel, chosen by whether x + y is even in device coordinates. Repeating
  // the call with the same rectangle picks the same pixels and so erases it.
  auto flip = [&](int x, int y) {
    if (x >= area.left && x < area.right && y >= area.top && y < area.bottom && ((x + y) & 1) == 0) {
      d->surface->put(x, y, ~d->surface->get(x, y) & mask);
    }
  };
  for (int x = r.left; x < r.right; ++x) {
    flip(x, r.top);
    flip(x, r.bottom - 1);
  }
  // The sides skip the first and last rows, which the loop above has already done; flipping a
  // corner again would undo it.
  for (int y = r.top + 1; y < r.bottom - 1; ++y) {
    flip(r.left, y);
    flip(r.right - 1, y);
  }
  return TRUE;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  auto d = findDc(dc);
  // Printers and open paths are recorded or rendered by the shapes code, not drawn as pixels here.
  if (d && (d->printer || d->path.open)) {
    return shapes::rectangle(*d, left, top, right, bottom);
  }
  if (!d || !d->surface) {
    return FALSE;
  }
  const BrushPaint brush = BrushPaint::of(*d, d->state.brush);
  if (brush.kind != BrushPaint::Kind::Hollow) {
    // The interior leaves out the one-pixel border that the outline covers. For (0, 0, 10, 10) the
    // fill takes 1 to 8 and the outline runs along 0 and 9, as the right and bottom edges are
    // exclusive.
    fillDevice(*d, toDevice(*d, left + 1, top + 1, right - 1, bottom - 1), brush, 0xF0);
  }
  // The first corner is repeated at the end to close the outline. The missing last pixel of each
  // side is drawn as the first pixel of the next.
  const POINT corners[] = {{left, top}, {right - 1, top}, {right - 1, bottom - 1},
                           {left, bottom - 1}, {left, top}};
  return Polyline(dc, corners, 5);
}

BOOL MoveToEx(HDC dc, int x, int y, LPPOINT old) {
  auto d = findDc(dc);
  if (!d) {
    return FALSE;
  }
  if (old) {
    *old = d->state.position;
  }
  // The position is kept in logical coordinates, so a viewport change between this call and
  // LineTo() moves the start of the line as well.
  d->state.position = POINT{x, y};
  return shapes::moveTo(*d, x, y);
}

BOOL LineTo(HDC dc, int x, int y) {
  auto d = findDc(dc);
  if (!d) {
    return FALSE;
  }
  // Wide or dashed pens, printers and open paths go to the shapes code; only thin solid or null
  // pens take the direct route below.
  if (d->printer || d->path.open || !plainPen(*d)) {
    return shapes::lineTo(*d, x, y);
  }
  const POINT from = d->state.position;
  drawLine(*d, from.x + d->state.viewport.x, from.y + d->state.viewport.y, x + d->state.viewport.x,
           y + d->state.viewport.y);
  // The position moves even if the pen is null or the line is clipped away, so the next LineTo()
  // starts from the right point.
  d->state.position = POINT{x, y};
  return TRUE;
}

BOOL Polyline(HDC dc, const POINT* points, int count) {
  auto d = findDc(dc);
  if (!d || points == nullptr || count < 2) {
    return FALSE;
  }
  if (d->printer || d->path.open || !plainPen(*d)) {
    return shapes::polyline(*d, points, count);
  }
  const POINT v = d->state.viewport;
  // Each segment leaves out its end, so joints are drawn once and the very last point stays
  // undrawn. This route neither reads nor moves the current position.
  for (int i = 1; i < count; ++i) {
    drawLine(*d, points[i - 1].x + v.x, points[i - 1].y + v.y, points[i].x + v.x,
             points[i].y + v.y);
  }
  return TRUE;
}

HICON CreateIconIndirect(const ICONINFO* info) {
  if (info == nullptr) {
    return nullptr;
  }
  auto color = find<BitmapObject>(info->hbmColor, Kind::Bitmap);
  auto mask = find<BitmapObject>(info->hbmMask, Kind::Bitmap);
  if (!mask && !color) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto icon = std::make_shared<IconObject>();
  // The size comes from the colour bitmap when there is one, otherwise from the mask. Pixels are
  // copied into the icon's own surfaces, so the caller may delete both bitmaps afterwards.
  const Surface& shape = color ? *color->surface : *mask->surface;
  icon->color = Surface::make(shape.width, shape.height, 32);
  icon->mask = Surface::make(shape.width, shape.height, 1);
  for (int y = 0; y < shape.height; ++y) {
    for (int x = 0; x < shape.width; ++x) {
      const uint32_t c = color ? (color->surface->bitsPerPixel == 1
                                      ? (color->surface->get(x, y) ? 0xFFFFFFu : 0u)
                                      : color->surface->get(x, y))
                               : 0u;
      icon->color->put(x, y, c);
      // A set mask bit means transparent. Without a mask, or beyond the edge of a smaller one, the
      // pixel is opaque.
      const bool transparent =
          mask && x < mask->surface->width && y < mask->surface->height && mask->surface->get(x, y);
      icon->mask->put(x, y, transparent ? 1u : 0u);
    }
  }
  return static_cast<HICON>(addObject(icon));
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
  auto i = find<IconObject>(icon, Kind::Icon);
  if (!i || info == nullptr) {
    return FALSE;
  }
  auto color = std::make_shared<BitmapObject>();
  // The caller gets copies under new handles and has to delete both with DeleteObject(); until
  // then the table keeps them alive. Drawing on them does not change the icon.
  color->surface = std::make_shared<Surface>(*i->color);
  auto mask = std::make_shared<BitmapObject>();
  mask->surface = std::make_shared<Surface>(*i->mask);
  info->fIcon = TRUE;
  // The icon object keeps no hot spot, so its centre is reported: 16 for a width of 32.
  info->xHotspot = static_cast<DWORD>(i->color->width / 2);
  info->yHotspot = static_cast<DWORD>(i->color->height / 2);
  info->hbmColor = static_cast<HBITMAP>(addObject(color));
  info->hbmMask = static_cast<HBITMAP>(addObject(mask));
  return TRUE;
}

BOOL DestroyIcon(HICON icon) {
  auto i = find<IconObject>(icon, Kind::Icon);
  if (!i) {
    return FALSE;
  }
  if (i->stock) {
    return TRUE;
  }
  removeObject(icon);
  return TRUE;
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
  auto d = findDc(dc);
  auto i = find<IconObject>(icon, Kind::Icon);
  if (!d || !d->surface || !i) {
    return FALSE;
  }
  const RECT area = drawableArea(*d);
  const int bpp = d->surface->bitsPerPixel;
  for (int yy = 0; yy < i->color->height; ++yy) {
    const int dy = y + yy + d->state.viewport.y;
    if (dy < area.top || dy >= area.bottom) {
      continue;
    }
    for (int xx = 0; xx < i->color->width; ++xx) {
      const int dx = x + xx + d->state.viewport.x;
      if (dx < area.left || dx >= area.right || i->mask->get(xx, yy)) {
        continue;
      }
      const uint32_t c = i->color->get(xx, yy);
      // The icon's colours are stored at 32 bits. For a 1-bit surface they go by way of COLORREF
      // so that pixelOf() can decide by brightness: 0xFF0000 becomes 0.
      d->surface->put(dx, dy, bpp == 1 ? pixelOf(colorOfPixel(c, 32), 1) : c);
    }
  }
  return TRUE;
}

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) {
    return -1;
  }
  // Two 32-bit factors cannot overflow 64 bits, so only the final result needs a range check. Note
  // that -1 is both the error value and a possible answer, as for MulDiv(-1, 1, 1).
  const int64_t product = int64_t{number} * numerator;
  // Rounds half away from zero, as the system does.
  int64_t q = product / denominator;
  const int64_t rem = product % denominator;
  // Division drops the fraction, so a remainder of at least half the divisor moves the result one
  // step away from zero. 7 / 2 gives 3 with remainder 1 and becomes 4; -7 / 2 gives -3 and becomes
  // -4.
  if (2 * std::abs(rem) >= std::abs(int64_t{denominator})) {
    q += ((product < 0) != (denominator < 0)) ? -1 : 1;
  }
  if (q > INT32_MAX || q < INT32_MIN) {
    return -1;
  }
  return static_cast<int>(q);
}

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
  if (rect == nullptr) {
    return FALSE;
  }
  *rect = RECT{left, top, right, bottom};
  return TRUE;
}

BOOL SetRectEmpty(LPRECT rect) { return SetRect(rect, 0, 0, 0, 0); }

BOOL InflateRect(LPRECT rect, int dx, int dy) {
  if (rect == nullptr) {
    return FALSE;
  }
  // Negative amounts shrink the rectangle. Nothing stops the edges from crossing, and the other
  // functions here then treat it as empty.
  rect->left -= dx;
  rect->right += dx;
  rect->top -= dy;
  rect->bottom += dy;
  return TRUE;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
  if (rect == nullptr) {
    return FALSE;
  }
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return TRUE;
}

BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) {
    return FALSE;
  }
  *out = intersect(*a, *b);
  return !empty(*out);
}

BOOL UnionRect(LPRECT out, const RECT* a, const RECT* b) {
  if (out == nullptr || a == nullptr || b == nullptr) {
    return FALSE;
  }
  // An empty rectangle adds nothing, wherever its coordinates lie. Otherwise joining {0, 0, 0, 0}
  // with {50, 50, 60, 60} would stretch the result to the origin.
  if (empty(*a)) {
    *out = *b;
  } else if (empty(*b)) {
    *out = *a;
  } else {
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
  }
  return !empty(*out);
}

BOOL IsRectEmpty(const RECT* rect) { return rect == nullptr || empty(*rect); }

// Left and top belong to the rectangle, right and bottom do not, so a point on the shared edge of
// two neighbours falls in just one of them.
BOOL PtInRect(const RECT* rect, POINT point) {
  return rect != nullptr && point.x >= rect->left && point.x < rect->right && point.y >= rect->top &&
         point.y < rect->bottom;
}

BOOL CopyRect(LPRECT out, const RECT* in) {
  if (out == nullptr || in == nullptr) {
    return FALSE;
  }
  *out = *in;
  return TRUE;
}

BOOL EqualRect(const RECT* a, const RECT* b) {
  return a != nullptr && b != nullptr && a->left == b->left && a->top == b->top &&
         a->right == b->right && a->bottom == b->bottom;
}

namespace vel::platform {

// Copies the pixels out as 0xRRGGBB from the top row down, with set 1-bit pixels widened to white.
// A handle that is not a bitmap gives a default Image with no pixels filled in.
Image imageOfBitmap(HBITMAP bitmap) {
  Image img;
  auto b = find<BitmapObject>(bitmap, Kind::Bitmap);
  if (!b) {
    return img;
  }
  const Surface& s = *b->surface;
  img.width = s.width;
  img.height = s.height;
  img.pixels.resize(static_cast<size_t>(s.width) * s.height);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const uint32_t v = s.get(x, y);
      img.pixels[static_cast<size_t>(y) * s.width + x] =
          s.bitsPerPixel == 1 ? (v ? 0xFFFFFFu : 0u) : v;
    }
  }
  return img;
}

// Reads a header, palette and pixels lying one after the other in memory. Everything is checked
// against `size` before the palette or pixels are touched, and failures set ERROR_INVALID_DATA.
HBITMAP createBitmapFromPackedDib(const void* dib, size_t size) {
  const auto* p = static_cast<const uint8_t*>(dib);
  if (p == nullptr || size < sizeof(BITMAPINFOHEADER)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  BITMAPINFOHEADER h;
  // Copied rather than cast, because the data may not be aligned for the structure.
  std::memcpy(&h, p, sizeof h);
  const int bpp = h.biBitCount;
  const int64_t width = h.biWidth;
  // Widened before negating, since the lowest 32-bit height has no positive counterpart.
  const int64_t height = h.biHeight < 0 ? -int64_t{h.biHeight} : h.biHeight;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > size || h.biPlanes != 1 ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) || h.biCompression != BI_RGB ||
      width <= 0 || height <= 0 || width * height > kMaxSurfacePixels) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // A colour count of 0 means the full palette for that depth, for example 16 entries at 4 bits.
  // Deeper formats have their palette taken as empty.
  const int64_t colors = bpp <= 8 ? (h.biClrUsed ? h.biClrUsed : (int64_t{1} << bpp)) : 0;
  if (colors > 256) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // DIB rows are padded to 32 bits: 5 pixels at 24 bits are 120 bits, which round up to 16 bytes.
  const int64_t rowBytes = ((width * bpp + 31) / 32) * 4;
  const int64_t need = h.biSize + colors * 4 + rowBytes * height;
  if (need > static_cast<int64_t>(size)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::vector<uint32_t> palette(static_cast<size_t>(colors));
  for (int64_t i = 0; i < colors; ++i) {
    // Palette entries are stored as blue, green, red and an unused byte.
    const uint8_t* q = p + h.biSize + i * 4;
    palette[static_cast<size_t>(i)] = (uint32_t{q[2]} << 16) | (uint32_t{q[1]} << 8) | q[0];
  }
  // Stays at 1 bit only if the palette is exactly black then white, because then the bit is the
  // pixel value. Any other 1-bit palette is expanded to 32 bits so that its colours survive.
  const bool mono = bpp == 1 && colors == 2 && palette[0] == 0 && palette[1] == 0xFFFFFF;
  // Cannot return null: the width, height and pixel limit were already checked above.
  auto s = Surface::make(static_cast<int>(width), static_cast<int>(height), mono ? 1 : 32);
  const uint8_t* bits = p + h.biSize + colors * 4;
  for (int64_t y = 0; y < height; ++y) {
    // With a positive height the rows run from the bottom up, so in an image 10 high the top row,
    // y = 0, is read from stored row 9.
    const uint8_t* row = bits + (h.biHeight < 0 ? y : height - 1 - y) * rowBytes;
    for (int64_t x = 0; x < width; ++x) {
      uint32_t v = 0;
      switch (bpp) {
      case 1: v = (row[x >> 3] >> (7 - (x & 7))) & 1; break;
      // The left pixel of a pair is in the high half of the byte, so even x shifts by 4.
      case 4: v = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF; break;
      case 8: v = row[x]; break;
      case 24: v = (uint32_t{row[x * 3 + 2]} << 16) | (uint32_t{row[x * 3 + 1]} << 8) | row[x * 3]; break;
      case 32: v = (uint32_t{row[x * 4 + 2]} << 16) | (uint32_t{row[x * 4 + 1]} << 8) | row[x * 4]; break;
      default: break;
      }
      if (mono) {
        s->put(static_cast<int>(x), static_cast<int>(y), v);
      } else if (bpp <= 8) {
        // A short palette may have fewer entries than the index can reach; an index beyond its end
        // becomes black.
        s->put(static_cast<int>(x), static_cast<int>(y), v < palette.size() ? palette[v] : 0);
      } else {
        s->put(static_cast<int>(x), static_cast<int>(y), v);
      }
    }
  }
  auto b = std::make_shared<BitmapObject>();
  b->surface = s;
  return static_cast<HBITMAP>(addObject(b));
}

HDC createSurfaceDC(uint64_t surfaceKey, SIZE size, POINT origin, const RECT& clip) {
  std::shared_ptr<BitmapObject> bitmap;
  {
    auto& t = table();
    std::unique_lock g(t.lock);
    auto it = t.surfaces.find(surfaceKey);
    if (it != t.surfaces.end()) {
      auto o = t.objects.find(reinterpret_cast<uintptr_t>(it->second));
      if (o != t.objects.end()) {
        bitmap = std::static_pointer_cast<BitmapObject>(o->second);
      }
    }
    // Released here because addObject() below takes the same lock, which cannot be taken twice by
    // one thread.
    g.unlock();
    if (!bitmap || bitmap->surface->width != size.cx || bitmap->surface->height != size.cy) {
      auto s = Surface::make(std::max<LONG>(1, size.cx), std::max<LONG>(1, size.cy), 32);
      if (!s) {
        return nullptr;
      }
      if (!bitmap) {
        bitmap = std::make_shared<BitmapObject>();
        // Keeps DeleteObject() from removing the bitmap; only dropSurface() gives it up.
        bitmap->surfaceOwnedByGdi = true;
        bitmap->surface = s;
        HGDIOBJ h = addObject(bitmap);
        g.lock();
        t.surfaces[surfaceKey] = h;
        g.unlock();
      } else {
        // Keep what was drawn where it still fits.
        for (int y = 0; y < std::min(s->height, bitmap->surface->height); ++y) {
          for (int x = 0; x < std::min(s->width, bitmap->surface->width); ++x) {
            s->put(x, y, bitmap->surface->get(x, y));
          }
        }
        // The bitmap keeps its handle and gets a new surface. A DC made before the resize still
        // holds the old surface and goes on drawing there, so a new DC is needed after a size
        // change.
        bitmap->surface = s;
      }
    }
  }
  // Not a memory DC and without a bitmap handle, so SelectObject() refuses to swap a bitmap in and
  // the DC stays on the window's surface.
  HDC dc = makeDc(false, bitmap->surface, nullptr);
  auto d = findDc(dc);
  // The same point goes into both fields, so GetViewportOrgEx() first reports (0, 0). `limit` is
  // in surface coordinates and, unlike a clip, is not removed by SelectClipRgn() with a null
  // region.
  d->state.viewport = origin;
  d->origin = origin;
  d->limit = clip;
  d->hasLimit = true;
  return dc;
}

HBITMAP surfaceBitmap(uint64_t surfaceKey) {
  auto& t = table();
  std::lock_guard g(t.lock);
  auto it = t.surfaces.find(surfaceKey);
  return it == t.surfaces.end() ? nullptr : static_cast<HBITMAP>(it->second);
}

void dropSurface(uint64_t surfaceKey) {
  auto& t = table();
  std::lock_guard g(t.lock);
  auto it = t.surfaces.find(surfaceKey);
  if (it != t.surfaces.end()) {
    // Erased directly, as removeObject() would try to take the lock already held here. A DC still
    // open on the surface keeps its own reference to the pixels.
    t.objects.erase(reinterpret_cast<uintptr_t>(it->second));
    t.surfaces.erase(it);
  }
}

} // namespace vel::platform

// World transforms and coordinate conversions.

int SetGraphicsMode(HDC dc, int mode) {
  auto d = findDc(dc);
  if (!d || (mode != GM_COMPATIBLE && mode != GM_ADVANCED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int old = d->state.graphicsMode;
  // The matrix must be set back to identity before leaving GM_ADVANCED, so a transform is not
  // silently dropped. Asking for the mode already in force is fine.
  if (mode == GM_COMPATIBLE && hasWorldTransform(d->state)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  d->state.graphicsMode = mode;
  return old;
}

int GetGraphicsMode(HDC dc) {
  auto d = findDc(dc);
  return d ? d->state.graphicsMode : 0;
}

BOOL SetWorldTransform(HDC dc, const XFORM* xform) {
  auto d = findDc(dc);
  if (!d || !xform || d->state.graphicsMode != GM_ADVANCED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const float v[6] = {xform->eM11, xform->eM12, xform->eM21, xform->eM22, xform->eDx, xform->eDy};
  // Infinities and NaN are refused here because worldPoint() relies on it: clamping a NaN leaves
  // it a NaN, which has no meaningful rounding. A matrix that cannot be inverted is accepted, and
  // only DPtoLP() rejects it.
  for (float f : v) {
    if (!std::isfinite(f)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  d->state.world = *xform;
  return TRUE;
}

BOOL GetWorldTransform(HDC dc, LPXFORM xform) {
  auto d = findDc(dc);
  if (!d || !xform) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *xform = d->state.world;
  return TRUE;
}

BOOL ModifyWorldTransform(HDC dc, const XFORM* xform, DWORD mode) {
  auto d = findDc(dc);
  if (!d || d->state.graphicsMode != GM_ADVANCED) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Resetting needs no matrix, so `xform` may be null for this mode only.
  if (mode == MWT_IDENTITY) {
    d->state.world = XFORM{1, 0, 0, 1, 0, 0};
    return TRUE;
  }
  if (!xform || (mode != MWT_LEFTMULTIPLY && mode != MWT_RIGHTMULTIPLY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Row-vector convention: p' = p A B applies A first.
  auto times = [](const XFORM& a, const XFORM& b) {
    return XFORM{a.eM11 * b.eM11 + a.eM12 * b.eM21,         a.eM11 * b.eM12 + a.eM12 * b.eM22,
                 a.eM21 * b.eM11 + a.eM22 * b.eM21,         a.eM21 * b.eM12 + a.eM22 * b.eM22,
                 a.eDx * b.eM11 + a.eDy * b.eM21 + b.eDx, a.eDx * b.eM12 + a.eDy * b.eM22 + b.eDy};
  };
  // Left multiplication applies the new transform before the current one, right multiplication
  // after it. With a current shift of 10 and a new scale of 2, x = 3 becomes 3 * 2 + 10 = 16 on
  // the left and (3 + 10) * 2 = 26 on the right.
  const XFORM next = mode == MWT_LEFTMULTIPLY ? times(*xform, d->state.world) : times(d->state.world, *xform);
  // Stored through SetWorldTransform(), so a product that overflows to infinity is refused and the
  // old matrix stays.
  return SetWorldTransform(dc, &next);
}

BOOL LPtoDP(HDC dc, LPPOINT points, int count) {
  auto d = findDc(dc);
  if (!d || (!points && count > 0) || count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Converts the array in place: world transform first, then the viewport offset, the same order
  // in which toDevice() works.
  for (int i = 0; i < count; ++i) {
    const POINT p = worldPoint(d->state, points[i].x, points[i].y);
    points[i] = POINT{p.x + d->state.viewport.x, p.y + d->state.viewport.y};
  }
  return TRUE;
}

BOOL DPtoLP(HDC dc, LPPOINT points, int count) {
  auto d = findDc(dc);
  if (!d || (!points && count > 0) || count < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool advanced = d->state.graphicsMode == GM_ADVANCED;
  const XFORM w = advanced ? d->state.world : XFORM{1, 0, 0, 1, 0, 0};
  // A zero determinant means the transform flattens the plane onto a line or point, so there is no
  // single logical point to return. The points are then left unchanged.
  const double det = double{w.eM11} * w.eM22 - double{w.eM12} * w.eM21;
  if (det == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (int i = 0; i < count; ++i) {
    // Undoes the steps of LPtoDP() in reverse: viewport, then shift, then the inverse of the 2 x 2
    // part. With a viewport of 5, a shift of 10 and a scale of 2, device x = 21 becomes 6 and then
    // 3.
    const double x = static_cast<double>(points[i].x) - d->state.viewport.x - w.eDx;
    const double y = static_cast<double>(points[i].y) - d->state.viewport.y - w.eDy;
    const double lx = (x * w.eM22 - y * w.eM21) / det;
    const double ly = (y * w.eM11 - x * w.eM12) / det;
    points[i] = POINT{static_cast<LONG>(std::lround(std::clamp(lx, -1.0e9, 1.0e9))),
                      static_cast<LONG>(std::lround(std::clamp(ly, -1.0e9, 1.0e9)))};
  }
  return TRUE;
}

DWORD SetMapperFlags(HDC dc, DWORD) {
  if (!findDc(dc)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return GDI_ERROR;
  }
  return 0;
}

// Drawing on a surface writes its pixels at once, so there is no batch to flush.
BOOL GdiFlush() { return TRUE; }
