// Small bitmaps and stretch bitmaps for the blit and stretch tests and the
// benchmark, and a reference drawing of blits written apart from the
// renderer: colours per source pixel, the output type's unit, the brush and
// the ROP3 code by its truth table, pixel by pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "render/render_context.h"
#include "testing/spool_builder.h"

namespace rastertest {

inline COLORREF colourOf(int red, int green, int blue) {
  return static_cast<COLORREF>(red | (green << 8) | (blue << 16));
}

// A source bitmap by pixels: values for 1, 4 and 8 bits (with an optional
// palette of COLORREFs), or COLORREFs for 3 x 8 bits.
struct SourcePixels {
  int planes, bitsPixel, width, height, offset;
  std::vector<COLORREF> palette;
  std::vector<uint32_t> pixels;  // row after row
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The RplBitmap record of a source: palette packed blue, green, red.
inline std::vector<uint8_t> bitmapOf(uint32_t id, const SourcePixels& s) {
  const uint16_t rowBytes =
      static_cast<uint16_t>(((((s.offset + s.width) * s.bitsPixel) + 31) & ~31) / 8);
  const uint32_t bits = raster::bitmapBitsOffset(static_cast<uint32_t>(s.palette.size()));
  const uint32_t size = bits + static_cast<uint32_t>(s.height) * s.planes * rowBytes;
  std::vector<uint8_t> r(size, 0);
  ListBuilder::header(r.data(), id, kRplBitmap, 1, size);
  r[raster::kBitmapPixelOffsetOffset] = static_cast<uint8_t>(s.offset);
  vel::storeLE16(&r[raster::kBitmapHeightOffset], static_cast<uint16_t>(s.height));
  vel::storeLE16(&r[raster::kBitmapWidthOffset], static_cast<uint16_t>(s.width));
  r[raster::kBitmapPlanesOffset] = static_cast<uint8_t>(s.planes);
  r[raster::kBitmapBitsPixelOffset] = static_cast<uint8_t>(s.bitsPixel);
  vel::storeLE16(&r[raster::kBitmapRowBytesOffset], rowBytes);
  vel::storeLE16(&r[raster::kBitmapPaletteCountOffset], static_cast<uint16_t>(s.palette.size()));
  for (size_t i = 0; i < s.palette.size(); ++i) {
    r[raster::kBitmapPaletteOffset + 3 * i] = static_cast<uint8_t>(s.palette[i] >> 16);
    r[raster::kBitmapPaletteOffset + 3 * i + 1] = static_cast<uint8_t>(s.palette[i] >> 8);
    r[raster::kBitmapPaletteOffset + 3 * i + 2] = static_cast<uint8_t>(s.palette[i]);
  }
  for (int y = 0; y < s.height; ++y) {
    uint8_t* row = &r[bits + static_cast<size_t>(y) * s.planes * rowBytes];
    for (int x = 0; x < s.width; ++x) {
      const uint32_t v = s.at(x, y);
      const int p = s.offset + x;
      if (s.planes == 3) {
        row[p] = static_cast<uint8_t>(v);
        row[rowBytes + p] = static_cast<uint8_t>(v >> 8);
        row[2 * rowBytes + p] = static_cast<uint8_t>(v >> 16);
      } else if (s.bitsPixel == 1) {
        if (v != 0) row[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
      } else if (s.bitsPixel == 4) {
        row[p / 2] |= static_cast<uint8_t>(p % 2 == 0 ? v << 4 : v);
      } else {
        row[p] = static_cast<uint8_t>(v);
      }
    }
  }
  return r;
}

struct Rect16 {
  int16_t left, top, right, bottom;
};

// An RplStretchBitmap record: rectangles A (whole source), B (whole
// destination), C (piece source), D (piece destination), rows of bitsPixel
// (24: blue, green, red bytes) with row bytes ending at the last pixel.
inline std::vector<uint8_t> stretchOf(uint32_t id, Rect16 a, Rect16 b, Rect16 c, Rect16 d, int bitsPixel, int width,
                                      int rows, const std::vector<uint8_t>& rowData, const std::vector<COLORREF>& palette,
                                      uint32_t synthesis = 0, int pixelOffset = 0) {
  const int rowBytes = ((pixelOffset + width) * bitsPixel + 7) / 8;
  const uint32_t bits = raster::stretchBitsOffset(static_cast<uint32_t>(palette.size()));
  const uint32_t size = bits + static_cast<uint32_t>(rows) * rowBytes;
  std::vector<uint8_t> r(size, 0);
  ListBuilder::header(r.data(), id, kRplStretchBitmap, 1, size);
  auto rect = [&](size_t at, Rect16 v) {
    vel::storeLE16(&r[at], static_cast<uint16_t>(v.left));
    vel::storeLE16(&r[at + 2], static_cast<uint16_t>(v.top));
    vel::storeLE16(&r[at + 4], static_cast<uint16_t>(v.right));
    vel::storeLE16(&r[at + 6], static_cast<uint16_t>(v.bottom));
  };
  rect(12, a);
  rect(20, b);
  rect(28, c);
  rect(36, d);
  vel::storeLE32(&r[48], synthesis);
  r[65] = static_cast<uint8_t>(pixelOffset);
  vel::storeLE16(&r[raster::kStretchRowsOffset], static_cast<uint16_t>(rows));
  vel::storeLE16(&r[raster::kStretchWidthOffset], static_cast<uint16_t>(width));
  r[70] = 1;
  r[71] = static_cast<uint8_t>(bitsPixel);
  vel::storeLE16(&r[raster::kStretchRowBytesOffset], static_cast<uint16_t>(rowBytes));
  vel::storeLE16(&r[raster::kStretchPaletteCountOffset], static_cast<uint16_t>(palette.size()));
  for (size_t i = 0; i < palette.size(); ++i) {
    r[raster::kStretchPaletteOffset + 3 * i] = static_cast<uint8_t>(palette[i] >> 16);
    r[raster::kStretchPaletteOffset + 3 * i + 1] = static_cast<uint8_t>(palette[i] >> 8);
    r[raster::kStretchPaletteOffset + 3 * i + 2] = static_cast<uint8_t>(palette[i]);
  }
  for (size_t i = 0; i < rowData.size() && bits + i < size; ++i) r[bits + i] = rowData[i];
  return r;
}

// Bit (4P + 2S + D) of the code, bit by bit.
inline uint8_t rop3Reference(uint8_t code, uint8_t d, uint8_t s, uint8_t p) {
  uint8_t result = 0;
  for (int i = 0; i < 8; ++i) {
    const int index = 4 * ((p >> i) & 1) + 2 * ((s >> i) & 1) + ((d >> i) & 1);
    result |= static_cast<uint8_t>(((code >> index) & 1) << i);
  }
  return result;
}

// The reference's output units: gray levels and colour bytes dithered with
// the built-in matrix at page position (x, y) (types 0 and 4), the first
// exact palette entry (type 10 with a page palette of 0x00RRGGBB entries),
// the red byte (type 10 without one), the bytes (type 15).
inline int grayOf(COLORREF c) { return (30 * (c & 0xFF) + 59 * ((c >> 8) & 0xFF) + 11 * ((c >> 16) & 0xFF)) / 100; }
inline int ditherBit(int level, int x, int y) { return kRLBuiltinThreshold[y % 8][x % 8] <= level ? 1 : 0; }
inline int exactIndex(const DWORD* palette, COLORREF c) {
  if (palette == nullptr) return static_cast<int>(c & 0xFF);
  for (int i = 0; i < 256; ++i) {
    const COLORREF e = ((palette[i] >> 16) & 0xFF) | (palette[i] & 0xFF00) | ((palette[i] & 0xFF) << 16);
    if (e == c) return i;
  }
  return 0;
}
inline std::vector<int> unitsOf(RenderType type, COLORREF c, int x, int y, const DWORD* palette) {
  switch (type) {
    case kRenderMono: return {ditherBit(grayOf(c), x, y)};
    case kRenderPlanar1:
      return {ditherBit(c & 0xFF, x, y), ditherBit((c >> 8) & 0xFF, x, y), ditherBit((c >> 16) & 0xFF, x, y)};
    case kRenderIndexed8: return {exactIndex(palette, c)};
    default: return {static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF)};
  }
}
// The ROP3 result on units (bits of types 0 and 4, bytes otherwise).
inline int ropUnits(RenderType type, uint8_t code, int d, int s, int p) {
  const bool bits = type == kRenderMono || type == kRenderPlanar1;
  const int k = bits ? 0xFF : 1;
  return rop3Reference(code, static_cast<uint8_t>(d * k), static_cast<uint8_t>(s * k), static_cast<uint8_t>(p * k)) &
         (bits ? 1 : 0xFF);
}
// A unit of a band bitmap of the type.
inline int unitAt(BandBitmap& b, RenderType type, int x, int row, int plane) {
  return (type == kRenderMono || type == kRenderPlanar1) ? b.bit(x, row, plane) : b.row(row, plane)[x];
}

}  // namespace rastertest
