// veldeep, a render plug-in: realizes solid, hatched and pattern brushes as
// colour tiles and draws pixels, solid lines and blits (fills, 1-bit, 8-bit
// paletted and 3 x 8-bit sources) into band bitmaps of three 8-bit planes
// (red, green, blue). Every write is checked against the band bitmap, since
// the renderer passes rows it has not cut.
#include "raster/render_plugin.h"

#include <algorithm>

namespace {

constexpr int kMaxTile = 64;

// A realized brush: a tile of colours anchored to the page (band row + the
// origin's y, which includes the band's top line), and a mask of the pixels
// that a transparent background leaves alone.
struct DeepBrush {
  DWORD realized;
  WORD width, height;
  WORD originX, originY;
  COLORREF colours[kMaxTile * kMaxTile];
  BYTE mask[kMaxTile * kMaxTile];
};
static_assert(sizeof(DeepBrush) <= 0xFFFF);

// The built-in hatches: 64 x 64 pixels, lines 4 pixels wide.
bool hatchBit(int hatch, int x, int y) {
  const auto horizontal = [&] { return y >= 30 && y <= 33; };
  const auto vertical = [&] { return x >= 30 && x <= 33; };
  const auto forward = [&] { return ((x - 30 - y) % 64 + 64) % 64 < 4; };
  const auto backward = [&] { return ((x - 30 + y) % 64 + 64) % 64 < 4; };
  switch (hatch) {
    case 0: return horizontal();
    case 1: return vertical();
    case 2: return forward();
    case 3: return backward();
    case 4: return horizontal() || vertical();
    case 5: return forward() || backward();
    default: return false;
  }
}

COLORREF patternPixel(const QMBITMAP* p, int x, int y, COLORREF foreground, COLORREF background, bool* set) {
  if (p->bmPlanes == 1 && p->bmBitsPixel == 1) {
    *set = ((p->bmBits[static_cast<size_t>(y) * p->bmWidthBytes + x / 8] >> (7 - x % 8)) & 1) != 0;
    return *set ? foreground : background;
  }
  const BYTE* row = p->bmBits + static_cast<size_t>(y) * 3 * p->bmWidthBytes + x;
  const COLORREF c = row[0] | (row[p->bmWidthBytes] << 8) | (static_cast<DWORD>(row[2 * p->bmWidthBytes]) << 16);
  *set = c != background;
  return c;
}

void realize(DeepBrush* b, const RPLogicalBrush* logical, DWORD origin, BYTE scaleX, BYTE scaleY, COLORREF foreground,
             COLORREF background) {
  b->originX = static_cast<WORD>(origin);
  b->originY = static_cast<WORD>(origin >> 16);
  const int sx = scaleX == 0 ? 1 : scaleX, sy = scaleY == 0 ? 1 : scaleY;
  const QMBITMAP* p = logical->lbPattern;
  const bool pattern = logical->lbStyle == 3 && p != nullptr && p->bmBits != nullptr && p->bmWidth > 0 &&
                       p->bmHeight > 0 &&
                       ((p->bmPlanes == 1 && p->bmBitsPixel == 1) || (p->bmPlanes == 3 && p->bmBitsPixel == 8));
  if (logical->lbStyle == 2) {
    b->width = static_cast<WORD>(std::min(kMaxTile, 8 * sx));
    b->height = static_cast<WORD>(std::min(kMaxTile, 8 * sy));
  } else if (pattern) {
    b->width = static_cast<WORD>(std::min(kMaxTile, p->bmWidth * sx));
    b->height = static_cast<WORD>(std::min(kMaxTile, p->bmHeight * sy));
  } else {
    b->width = b->height = 1;
  }
  for (int r = 0; r < b->height; ++r) {
    for (int c = 0; c < b->width; ++c) {
      const int i = r * kMaxTile + c;
      bool set = true;
      COLORREF colour = logical->lbColor;
      if (logical->lbStyle == 2) {
        set = hatchBit(logical->lbHatch, c * kMaxTile / b->width, r * kMaxTile / b->height);
        colour = set ? logical->lbColor : background;
      } else if (pattern) {
        colour = patternPixel(p, c / sx, r / sy, foreground, background, &set);
        if (p->bmBitsPixel == 1) set = true;
      } else if (logical->lbStyle == 3) {
        colour = foreground;  // a pattern that did not come: one colour
      }
      b->colours[i] = colour & 0xFFFFFF;
      b->mask[i] = set ? 1 : 0;
    }
  }
  b->realized = 1;
}

// The ternary raster operation on whole bytes: bit (4P + 2S + D) of code.
BYTE rop3(BYTE code, BYTE d, BYTE s, BYTE p) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    if (((code >> i) & 1) == 0) continue;
    const unsigned pm = (i & 4) ? p : static_cast<BYTE>(~p);
    const unsigned sm = (i & 2) ? s : static_cast<BYTE>(~s);
    const unsigned dm = (i & 1) ? d : static_cast<BYTE>(~d);
    r |= pm & sm & dm;
  }
  return static_cast<BYTE>(r);
}

bool isDeepBand(const QMBITMAP* band) {
  return band != nullptr && band->bmBits != nullptr && band->bmPlanes == 3 && band->bmBitsPixel == 8 &&
         band->bmWidthBytes >= band->bmWidth && band->bmSegmentIndex == 0;
}

BYTE* planeAt(QMBITMAP* band, int x, int y, int plane) {
  return band->bmBits + (static_cast<size_t>(y) * 3 + plane) * band->bmWidthBytes + x;
}

void paint(QMBITMAP* band, int x, int y, COLORREF colour, COLORREF source, BYTE code) {
  if (x < 0 || y < 0 || x >= band->bmWidth || y >= band->bmHeight) return;
  for (int p = 0; p < 3; ++p) {
    BYTE* d = planeAt(band, x, y, p);
    *d = rop3(code, *d, static_cast<BYTE>(source >> (8 * p)), static_cast<BYTE>(colour >> (8 * p)));
  }
}

WORD deepBrush(void*, void* brushOrBuffer, void* buffer, DWORD origin, BYTE scaleX, BYTE scaleY,
               COLORREF foreground, COLORREF background) {
  if (brushOrBuffer == nullptr && buffer == nullptr) return sizeof(DeepBrush);
  if (buffer == nullptr) {
    static_cast<DeepBrush*>(brushOrBuffer)->realized = 0;
    return 0;
  }
  realize(static_cast<DeepBrush*>(buffer), static_cast<const RPLogicalBrush*>(brushOrBuffer), origin, scaleX,
          scaleY, foreground, background);
  return 0;
}

void deepPixel(void*, QMBITMAP* band, WORD x, WORD y, COLORREF colour, BYTE code) {
  if (!isDeepBand(band)) return;
  paint(band, static_cast<SHORT>(x), static_cast<SHORT>(y), colour, 0, code);
}

void deepLine(void*, QMBITMAP* band, LineDDARecord* line, WORD, WORD, BYTE code, COLORREF foreground) {
  if (!isDeepBand(band) || line == nullptr) return;
  int x = line->x0, y = line->y0;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      paint(band, x, y, foreground, 0, code);
      x += line->runStepX;
      y += line->runStepY;
    }
  };
  auto slice = [&] {
    x += line->sliceStepX;
    y += line->sliceStepY;
  };
  if (line->firstRun > 0) {
    run(line->firstRun);
    slice();
  }
  int error = line->error;
  for (int m = 0; m < line->middleRuns; ++m) {
    const int length = error < 0 ? line->baseRun : line->baseRun + 1;
    error += error < 0 ? line->adjustDown : line->adjustUp;
    if (length > 0) run(length);
    slice();
  }
  if (line->lastRun > 0) run(line->lastRun);
}

// Source pixel (sx, sy) as a colour. Paletted sources of 1, 4 and 8 bits
// take their palette entry (blue, green, red; values beyond it are not
// drawn); a mono source without palette maps 1 to the background colour and
// 0 to the text colour; 3 x 8-bit sources hold red, green and blue planes.
bool sourcePixel(const QMBITMAP* s, const DRAWMODE* dm, const BYTE* palette, WORD paletteCount, int sx, int sy,
                 COLORREF* out) {
  // A row holds its pixel offset and width: its capacity bounds the column.
  if (sx < 0 || sy < 0 || sy >= s->bmHeight || static_cast<long>(sx) * s->bmBitsPixel >= 8L * s->bmWidthBytes) {
    return false;
  }
  const BYTE* row = s->bmBits + static_cast<size_t>(sy) * s->bmPlanes * s->bmWidthBytes;
  if (s->bmPlanes == 3 && s->bmBitsPixel == 8) {
    *out = row[sx] | (row[s->bmWidthBytes + sx] << 8) | (static_cast<DWORD>(row[2 * s->bmWidthBytes + sx]) << 16);
    return true;
  }
  if (s->bmPlanes != 1) return false;
  int value;
  switch (s->bmBitsPixel) {
    case 1: value = (row[sx / 8] >> (7 - sx % 8)) & 1; break;
    case 4: value = sx % 2 == 0 ? row[sx / 2] >> 4 : row[sx / 2] & 0x0F; break;
    case 8: value = row[sx]; break;
    default: return false;
  }
  if (palette != nullptr) {
    if (value >= paletteCount) return false;
    const BYTE* e = palette + 3 * value;  // blue, green, red
    *out = e[2] | (e[1] << 8) | (static_cast<DWORD>(e[0]) << 16);
    return true;
  }
  if (s->bmBitsPixel != 1) return false;
  *out = value != 0 ? (dm != nullptr ? dm->bkColor : 0xFFFFFF) : (dm != nullptr ? dm->TextColor : 0);
  return true;
}

SHORT deepBlit(void*, QMBITMAP* band, WORD x, WORD y, WORD width, WORD height, QMBITMAP* source, BYTE code,
               void* brush, DRAWMODE* drawMode, WORD paletteCount, const BYTE* palette, BYTE pixelOffset) {
  if (!isDeepBand(band)) return -1;
  const auto* b = static_cast<const DeepBrush*>(brush);
  const bool tiled = b != nullptr && b->realized != 0;
  const bool transparent = drawMode != nullptr && drawMode->bkMode == 1;
  const int x0 = static_cast<SHORT>(x), y0 = static_cast<SHORT>(y);
  // Only the part inside the band is walked.
  const int firstRow = y0 < 0 ? -y0 : 0, endRow = std::min<int>(height, band->bmHeight - y0);
  const int firstColumn = x0 < 0 ? -x0 : 0, endColumn = std::min<int>(width, band->bmWidth - x0);
  for (int r = firstRow; r < endRow; ++r) {
    const int dy = y0 + r;
    for (int c = firstColumn; c < endColumn; ++c) {
      const int dx = x0 + c;
      COLORREF s = 0;
      if (source != nullptr && !sourcePixel(source, drawMode, palette, paletteCount, c + pixelOffset, r, &s)) continue;
      COLORREF colour = 0;
      if (tiled) {
        const int i = ((dy + b->originY) % b->height) * kMaxTile + (dx + b->originX) % b->width;
        if (transparent && b->mask[i] == 0) continue;
        colour = b->colours[i];
      }
      paint(band, dx, dy, colour, s, code);
    }
  }
  return 0;
}

}  // namespace

VEL_EXPORT void RPGetCapabilities(RPCapabilities* out) {
  if (out == nullptr) return;
  *out = RPCapabilities{};
  out->version = 1;
  out->brush = deepBrush;
  out->pixel = deepPixel;
  out->line = deepLine;
  out->blit = deepBlit;
}
