// The brush cache of a render context (most recently used first), the solid
// brush realizers of the four own output types and the palette look-up.
#include "platform/byte_order.h"
#include "render/render_context.h"


const BYTE kRLBuiltinThreshold[8][8] = {
    {7, 236, 63, 220, 11, 224, 51, 208},     {133, 70, 189, 126, 137, 74, 177, 114},
    {39, 196, 23, 252, 43, 200, 27, 240},    {165, 102, 149, 86, 169, 106, 153, 90},
    {15, 228, 55, 212, 3, 232, 59, 216},     {141, 78, 181, 118, 129, 66, 185, 122},
    {47, 204, 31, 244, 35, 192, 19, 248},    {173, 110, 157, 94, 161, 98, 145, 82},
};

namespace {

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

int positiveMod(int v, int m) {
  const int r = v % m;
  return r < 0 ? r + m : r;
}

COLORREF brushColour(const RenderContext* c) { return vel::loadLE32(c->brushRecord + raster::kBrushColourOffset); }
WORD brushStyle(const RenderContext* c) { return vel::loadLE16(c->brushRecord + raster::kBrushStyleOffset); }

// Dithers level v into one 1-bit plane of the tile.
void ditherPlane(RenderContext* c, BYTE* plane, int planeStride, const BYTE* threshold, BYTE v) {
  const int rowBytes = c->patternWidth / 8;
  for (int r = 0; r < c->patternHeight; ++r) {
    BYTE* row = plane + r * planeStride;
    const int ty = positiveMod(c->ditherOriginY + r, c->matrixHeight);
    for (int b = 0; b < rowBytes; ++b) {
      BYTE bits = 0;
      for (int k = 0; k < 8; ++k) {
        const int tx = positiveMod(c->ditherOriginX + b * 8 + k, c->matrixWidth);
        if (threshold[ty * c->matrixWidth + tx] <= v) bits = static_cast<BYTE>(bits | (0x80 >> k));
      }
      row[b] = bits;
    }
  }
}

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

// Solid brushes only; hatched and pattern brushes realize nothing yet.
SHORT RLRealizeBrushMono(RenderContext* c) {
  if (brushStyle(c) != raster::kBrushSolid) return -1;
  ditherPlane(c, c->realizedPattern, c->patternWidth / 8, c->threshold[1], RLGray(brushColour(c)));
  return 0;
}

SHORT RLRealizeBrushPlanar1(RenderContext* c) {
  if (brushStyle(c) != raster::kBrushSolid) return -1;
  const int planeBytes = c->patternWidth / 8;
  const COLORREF colour = brushColour(c);
  for (int p = 0; p < 3; ++p) {
    ditherPlane(c, c->realizedPattern + p * planeBytes, 3 * planeBytes, c->threshold[p],
                static_cast<BYTE>(colour >> (8 * p)));
  }
  return 0;
}

SHORT RLRealizeBrushIndexed8(RenderContext* c) {
  if (brushStyle(c) != raster::kBrushSolid) return -1;
  const COLORREF colour = brushColour(c);
  const BYTE index = c->palette != nullptr ? RLPaletteIndex(c->palette, colour, c->paletteMatch)
                                           : static_cast<BYTE>(colour & 0xFF);
  for (DWORD i = 0; i < c->patternTileBytes; ++i) c->realizedPattern[i] = index;
  return 0;
}

SHORT RLRealizeBrushPlanar8(RenderContext* c) {
  if (brushStyle(c) != raster::kBrushSolid) return -1;
  const COLORREF colour = brushColour(c);
  const int w = c->patternWidth;
  for (int r = 0; r < c->patternHeight; ++r) {
    BYTE* row = c->realizedPattern + r * 3 * w;
    for (int p = 0; p < 3; ++p) {
      for (int x = 0; x < w; ++x) row[p * w + x] = static_cast<BYTE>(colour >> (8 * p));
    }
  }
  return 0;
}
