// veldeep, a render plug-in: realizes brushes as one colour and draws pixels,
// solid lines and blits (fills, 1-bit and 3 x 8-bit sources) into band
// bitmaps of three 8-bit planes (red, green, blue). Every write is checked
// against the band bitmap, since the renderer passes rows it has not cut.
#include "raster/render_plugin.h"

namespace {

struct DeepBrush {
  DWORD realized;
  COLORREF colour;
};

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

WORD deepBrush(void*, void* brushOrBuffer, void* buffer, DWORD, BYTE, BYTE, COLORREF foreground, COLORREF) {
  if (brushOrBuffer == nullptr && buffer == nullptr) return sizeof(DeepBrush);
  if (buffer == nullptr) {
    static_cast<DeepBrush*>(brushOrBuffer)->realized = 0;
    return 0;
  }
  const auto* logical = static_cast<const RPLogicalBrush*>(brushOrBuffer);
  auto* brush = static_cast<DeepBrush*>(buffer);
  brush->realized = 1;
  // Hatches and patterns are drawn in one colour: the brush's for a hatch,
  // the foreground for a pattern.
  brush->colour = logical->lbStyle == 3 ? foreground : logical->lbColor;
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

// Source pixel (sx, sy) as a colour; mono sources map 1 to the background
// colour and 0 to the text colour.
bool sourcePixel(const QMBITMAP* s, const DRAWMODE* dm, const BYTE* palette, WORD paletteCount, int sx, int sy,
                 COLORREF* out) {
  if (sx < 0 || sy < 0 || sx >= s->bmWidth || sy >= s->bmHeight) return false;
  if (s->bmPlanes == 1 && s->bmBitsPixel == 1) {
    const BYTE bits = s->bmBits[static_cast<size_t>(sy) * s->bmWidthBytes + sx / 8];
    const bool set = ((bits >> (7 - sx % 8)) & 1) != 0;
    *out = set ? (dm != nullptr ? dm->bkColor : 0xFFFFFF) : (dm != nullptr ? dm->TextColor : 0);
    return true;
  }
  if (s->bmPlanes == 3 && s->bmBitsPixel == 8) {
    const BYTE* row = s->bmBits + static_cast<size_t>(sy) * 3 * s->bmWidthBytes + sx;
    *out = row[0] | (row[s->bmWidthBytes] << 8) | (static_cast<DWORD>(row[2 * s->bmWidthBytes]) << 16);
    return true;
  }
  if (s->bmPlanes == 1 && s->bmBitsPixel == 8 && palette != nullptr) {
    const BYTE index = s->bmBits[static_cast<size_t>(sy) * s->bmWidthBytes + sx];
    if (index >= paletteCount) return false;
    const BYTE* e = palette + 3 * index;  // blue, green, red
    *out = e[2] | (e[1] << 8) | (static_cast<DWORD>(e[0]) << 16);
    return true;
  }
  return false;
}

SHORT deepBlit(void*, QMBITMAP* band, WORD x, WORD y, WORD width, WORD height, QMBITMAP* source, BYTE code,
               void* brush, DRAWMODE* drawMode, WORD paletteCount, const BYTE* palette, BYTE pixelOffset) {
  if (!isDeepBand(band)) return -1;
  const auto* b = static_cast<const DeepBrush*>(brush);
  const COLORREF colour = b != nullptr && b->realized ? b->colour : 0;
  const int x0 = static_cast<SHORT>(x), y0 = static_cast<SHORT>(y);
  for (int r = 0; r < height; ++r) {
    const int dy = y0 + r;
    if (dy < 0 || dy >= band->bmHeight) continue;
    for (int c = 0; c < width; ++c) {
      const int dx = x0 + c;
      if (dx < 0 || dx >= band->bmWidth) continue;
      COLORREF s = 0;
      if (source != nullptr && !sourcePixel(source, drawMode, palette, paletteCount, c + pixelOffset, r, &s)) continue;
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
