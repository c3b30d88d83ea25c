// The brush cache of a render context (most recently used first), the solid
// brush realizers of the four own output types and the palette look-up.
#include <algorithm>

#include "platform/byte_order.h"
#include "render/playback_page.h"
#include "render/layout.h"
#include "render/render_context.h"


const BYTE kRLBuiltinThreshold[8][8] = {
    {7, 236, 63, 220, 11, 224, 51, 208},     {133, 70, 189, 126, 137, 74, 177, 114},
    {39, 196, 23, 252, 43, 200, 27, 240},    {165, 102, 149, 86, 169, 106, 153, 90},
    {15, 228, 55, 212, 3, 232, 59, 216},     {141, 78, 181, 118, 129, 66, 185, 122},
    {47, 204, 31, 244, 35, 192, 19, 248},    {173, 110, 157, 94, 161, 98, 145, 82},
};

namespace {

using namespace rllayout;

// Slot header fields (24 bytes per slot at the start of the block).
constexpr DWORD kSlotId = 0;
constexpr DWORD kSlotPattern = 4;  // offset of the pattern tile in the block
constexpr DWORD kSlotMask = 8;     // offset of the mask tile
constexpr DWORD kSlotNext = 12;
constexpr DWORD kSlotForeground = 14;
constexpr DWORD kSlotBackground = 18;

BYTE* slotHeader(RenderContext* c, WORD slot) { return c->brushCache + slot * kRLBrushSlotHeaderBytes; }
WORD slotNext(RenderContext* c, WORD slot) { return vel::loadLE16(slotHeader(c, slot) + kSlotNext); }
void setSlotNext(RenderContext* c, WORD slot, WORD next) { vel::storeLE16(slotHeader(c, slot) + kSlotNext, next); }

void useTiles(RenderContext* c, WORD slot) {
  c->realizedPattern = c->brushCache + vel::loadLE32(slotHeader(c, slot) + kSlotPattern);
  c->realizedMask = c->brushCache + vel::loadLE32(slotHeader(c, slot) + kSlotMask);
}

void realizeInto(RenderContext* c, WORD slot) {
  BYTE* h = slotHeader(c, slot);
  vel::storeLE32(h + kSlotId, c->brushId);
  vel::storeLE32(h + kSlotForeground, c->foreground);
  vel::storeLE32(h + kSlotBackground, c->background);
  useTiles(c, slot);
  if (c->brushRealizerSlot != nullptr && c->brushRealizerSlot(c) != 0) {
    // A brush the realizer does not handle draws nothing, rather than the
    // tile another brush left in the slot; the slot matches no key.
    vel::storeLE32(h + kSlotId, 0);
    c->realizedPattern = nullptr;
    c->realizedMask = nullptr;
  }
}


COLORREF brushColour(const RenderContext* c) { return vel::loadLE32(c->brushRecord + raster::kBrushColourOffset); }
WORD brushStyle(const RenderContext* c) { return vel::loadLE16(c->brushRecord + raster::kBrushStyleOffset); }

}  // namespace

BYTE RLGray(COLORREF colour) {
  const DWORD red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  return static_cast<BYTE>((30 * red + 59 * green + 11 * blue) / 100);
}

void RLInitBrushCache(RenderContext* c) {
  const DWORD tiles = static_cast<DWORD>(c->brushSlots) * kRLBrushSlotHeaderBytes;
  for (WORD i = 0; i < c->brushSlots; ++i) {
    BYTE* h = slotHeader(c, i);
    const DWORD pattern = tiles + i * (c->patternTileBytes + c->patternBits1);
    vel::storeLE32(h + kSlotId, 0);
    vel::storeLE32(h + kSlotPattern, pattern);
    vel::storeLE32(h + kSlotMask, pattern + c->patternTileBytes);
    setSlotNext(c, i, i + 1 == c->brushSlots ? kRLSlotEnd : static_cast<WORD>(i + 1));
  }
  c->brushHead = 0;
  c->brushFirstUnused = 0;
}

void RLSelectBrush(RenderContext* c) {
  if (c->brushRecord == nullptr || c->brushCache == nullptr || c->brushSlots == 0) {
    c->realizedPattern = nullptr;
    c->realizedMask = nullptr;
    return;
  }
  WORD previous = kRLSlotEnd;
  WORD slot = c->brushHead;
  auto moveToHead = [&] {
    if (slot == c->brushHead) return;
    setSlotNext(c, previous, slotNext(c, slot));
    setSlotNext(c, slot, c->brushHead);
    c->brushHead = slot;
  };
  for (WORD step = 0; step < c->brushSlots && slot != kRLSlotEnd; ++step) {
    const BYTE* h = slotHeader(c, slot);
    if (slot == c->brushFirstUnused) {
      c->brushFirstUnused = slotNext(c, slot);
      moveToHead();
      realizeInto(c, slot);
      return;
    }
    if (vel::loadLE32(h + kSlotId) == c->brushId && vel::loadLE32(h + kSlotForeground) == c->foreground &&
        vel::loadLE32(h + kSlotBackground) == c->background) {
      moveToHead();
      useTiles(c, slot);
      return;
    }
    if (slotNext(c, slot) == kRLSlotEnd) {
      // The least recently used tile makes room. The list has two slots at
      // least, so previous is a real slot here.
      setSlotNext(c, previous, kRLSlotEnd);
      setSlotNext(c, slot, c->brushHead);
      c->brushHead = slot;
      realizeInto(c, slot);
      return;
    }
    previous = slot;
    slot = slotNext(c, slot);
  }
}

BYTE RLPaletteIndex(const DWORD* palette, COLORREF colour, BYTE matchMode) {
  const int red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  if (matchMode == 0) {
    for (int i = 0; i < 256; ++i) {
      const DWORD e = palette[i];
      if (static_cast<int>((e >> 16) & 0xFF) == red && static_cast<int>((e >> 8) & 0xFF) == green &&
          static_cast<int>(e & 0xFF) == blue) {
        return static_cast<BYTE>(i);
      }
    }
    return 0;
  }
  int best = 195076, bestIndex = 0;
  for (int i = 0; i < 256; ++i) {
    const DWORD e = palette[i];
    const int dr = static_cast<int>((e >> 16) & 0xFF) - red;
    int d = dr * dr;
    if (d >= best) continue;
    const int dg = static_cast<int>((e >> 8) & 0xFF) - green;
    d += dg * dg;
    if (d >= best) continue;
    const int db = static_cast<int>(e & 0xFF) - blue;
    d += db * db;
    if (d >= best) continue;
    best = d;
    bestIndex = i;
    if (d == 0) break;
  }
  return static_cast<BYTE>(bestIndex);
}

namespace {


BYTE indexOf(const RenderContext* c, COLORREF colour) {
  return c->palette != nullptr ? RLPaletteIndex(c->palette, colour, c->paletteMatch) : static_cast<BYTE>(colour & 0xFF);
}

// Writes tile pixel (x, r) of the output type's pattern tile in colour, and
// its mask bit when asked.
template <Layout L>
void putTilePixel(RenderContext* c, int x, int r, COLORREF colour, int mask) {
  const int w = c->patternWidth;
  const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
  auto dither = [&](BYTE* byte, const BYTE* threshold, BYTE level) {
    const int ty = positiveMod(c->ditherOriginY + r, c->matrixHeight);
    const int tx = positiveMod(c->ditherOriginX + x, c->matrixWidth);
    *byte = threshold[ty * c->matrixWidth + tx] <= level ? static_cast<BYTE>(*byte | bit)
                                                          : static_cast<BYTE>(*byte & ~bit);
  };
  if constexpr (L == Layout::Mono) {
    dither(c->realizedPattern + r * (w / 8) + x / 8, c->threshold[1], RLGray(colour));
  } else if constexpr (L == Layout::Planar1) {
    for (int p = 0; p < 3; ++p) {
      dither(c->realizedPattern + r * 3 * (w / 8) + p * (w / 8) + x / 8, c->threshold[p],
             static_cast<BYTE>(colour >> (8 * p)));
    }
  } else if constexpr (L == Layout::Indexed8) {
    c->realizedPattern[r * w + x] = indexOf(c, colour);
  } else {
    for (int p = 0; p < 3; ++p) c->realizedPattern[r * 3 * w + p * w + x] = static_cast<BYTE>(colour >> (8 * p));
  }
  if (mask >= 0) {
    BYTE& m = c->realizedMask[r * (w / 8) + x / 8];
    m = mask != 0 ? static_cast<BYTE>(m | bit) : static_cast<BYTE>(m & ~bit);
  }
}

// Cell size of a 1-bit source along one axis: the lowest of 8, 16, 32 set in
// tile | source, else 64.
int cellSize(int tile, int source) {
  const int u = tile | source;
  if (u & 8) return 8;
  if (u & 16) return 16;
  if (u & 32) return 32;
  return 64;
}

// A 1-bit source (a hatch or a monochrome pattern) scaled to the tile by
// cells; one(x, y) tells a set source pixel.
template <Layout L, typename One>
void realizeOneBit(RenderContext* c, int sw, int sh, int pixelOffset, One one, COLORREF on, COLORREF off,
                   bool maskIsSource) {
  const int w = c->patternWidth, h = c->patternHeight;
  const int cw = cellSize(w, sw), ch = cellSize(h, sh);
  const int groupW = w / cw, groupH = h / ch;  // at least 1: cw <= w, ch <= h
  const int stepX = sw / cw, stepY = sh / ch;
  const int startX = (positiveMod(c->ditherOriginX, w) / groupW) * stepX + pixelOffset;
  const int startY = (positiveMod(c->ditherOriginY, h) / groupH) * stepY;
  for (int r = 0; r < h; ++r) {
    const int sy = positiveMod(startY + (r / groupH) * stepY, sh);
    for (int x = 0; x < w; ++x) {
      const int sx = positiveMod(startX + (x / groupW) * stepX, sw);
      const bool set = one(sx, sy);
      putTilePixel<L>(c, x, r, set ? on : off, maskIsSource ? (set ? 1 : 0) : 1);
    }
  }
}

// A 3 x 8-bit pattern scaled up by whole factors (a source larger than the
// tile is taken pixel for pixel from its start).
template <Layout L>
void realizeColourPattern(RenderContext* c, const BYTE* bits, int sw, int sh, int rowBytes, int pixelOffset) {
  const int w = c->patternWidth, h = c->patternHeight;
  const int fx = std::max(1, w / sw), fy = std::max(1, h / sh);
  const int startX = positiveMod(c->ditherOriginX, w) / fx + pixelOffset;
  const int startY = positiveMod(c->ditherOriginY, h) / fy;
  for (int r = 0; r < h; ++r) {
    const int sy = positiveMod(startY + r / fy, sh);
    const BYTE* row = bits + static_cast<ptrdiff_t>(sy) * 3 * rowBytes;
    for (int x = 0; x < w; ++x) {
      const int sx = positiveMod(startX + x / fx, sw);
      const COLORREF colour = row[sx] | (row[rowBytes + sx] << 8) | (static_cast<DWORD>(row[2 * rowBytes + sx]) << 16);
      const bool ink = L == Layout::Indexed8 ? indexOf(c, colour) != c->backgroundValue : colour != c->background;
      putTilePixel<L>(c, x, r, colour, ink ? 1 : 0);
    }
  }
}

bool hatchBit(int hatch, int x, int y) {
  const auto horizontal = [&] { return y >= 30 && y <= 33; };
  const auto vertical = [&] { return x >= 30 && x <= 33; };
  const auto forward = [&] { return positiveMod(x - 30 - y, 64) < 4; };
  const auto backward = [&] { return positiveMod(x - 30 + y, 64) < 4; };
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

template <Layout L>
SHORT realize(RenderContext* c) {
  const WORD style = brushStyle(c);
  const COLORREF colour = brushColour(c) & 0xFFFFFF;
  const int w = c->patternWidth, h = c->patternHeight;
  if (style == raster::kBrushSolid) {
    for (int r = 0; r < h; ++r) {
      for (int x = 0; x < w; ++x) putTilePixel<L>(c, x, r, colour, -1);  // the mask stays as it was
    }
    return 0;
  }
  if (style == raster::kBrushHatched) {
    const int hatch = vel::loadLE16(c->brushRecord + raster::kBrushHatchOffset);
    if (hatch > 5) return -1;
    realizeOneBit<L>(c, 64, 64, 0, [hatch](int x, int y) { return hatchBit(hatch, x, y); }, colour, c->background,
                     true);
    return 0;
  }
  if (style != raster::kBrushPattern) return -1;
  // The pattern bitmap comes pinned by its id (from the page's cache, or a
  // direct page's own objects) for the time of the realization. Its record
  // was checked where it was loaded: rows hold their pixels, all inside.
  const DWORD id = brushColour(c);
  const RLObject object = RLContextLookup(c, id);
  if (!object) return -1;
  SHORT result = -1;
  const BYTE* b = object.record;
  if (vel::loadLE16(b + raster::kObjTypeOffset) == kRplBitmap) {
    const int sw = vel::loadLE16(b + raster::kBitmapWidthOffset), sh = vel::loadLE16(b + raster::kBitmapHeightOffset);
    const int rowBytes = vel::loadLE16(b + raster::kBitmapRowBytesOffset);
    const int offset = b[raster::kBitmapPixelOffsetOffset];
    const BYTE* bits = RLBitmapBits(b);
    const BYTE planes = b[raster::kBitmapPlanesOffset], bpp = b[raster::kBitmapBitsPixelOffset];
    const bool fits = sw > 0 && sh > 0;
    if (fits && planes == 1 && bpp == 1) {
      realizeOneBit<L>(
          c, sw, sh, offset,
          [bits, rowBytes](int x, int y) { return ((bits[y * rowBytes + x / 8] >> (7 - x % 8)) & 1) != 0; },
          c->foreground, c->background, false);
      result = 0;
    } else if (fits && planes == 3 && bpp == 8) {
      realizeColourPattern<L>(c, bits, sw, sh, rowBytes, offset);
      result = 0;
    }
  }
  RLContextRelease(c, id);
  return result;
}

}  // namespace

SHORT RLRealizeBrushMono(RenderContext* c) { return realize<Layout::Mono>(c); }
SHORT RLRealizeBrushPlanar1(RenderContext* c) { return realize<Layout::Planar1>(c); }
SHORT RLRealizeBrushIndexed8(RenderContext* c) { return realize<Layout::Indexed8>(c); }
SHORT RLRealizeBrushPlanar8(RenderContext* c) { return realize<Layout::Planar8>(c); }
