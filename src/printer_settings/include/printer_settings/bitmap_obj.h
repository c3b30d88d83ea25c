// BITMAP_OBJ: a cursor over a band bitmap (_tagQMBITMAP), scanline by
// scanline and plane by plane. It wraps an existing bitmap or builds one
// (header from a memory collection, bits from GlobalAlloc) and can rotate a
// band by half a turn in place.
//
// Layout of the bits: scanline after scanline; within one scanline the
// planes follow each other, bmWidthBytes each. One block of planes x plane
// size bytes (bitmaps are never segmented here).
//
// Results (long): 0 ok; 1000 past the last scanline; -3 no memory for the
// bits; -4 no bitmap; -5 reserved argument not 0; a collection's own error
// when the header cannot be allocated. Not thread-safe.
#pragma once

#include "base/mem_block.h"
#include "platform/windows.h"
#include "raster/qm_bitmap.h"

#include <cstdint>

inline constexpr long kBitmapPastEnd = 1000;
inline constexpr long kBitmapNoMemory = -3;
inline constexpr long kBitmapNone = -4;
inline constexpr long kBitmapBadArgument = -5;

struct BITMAP_OBJ {
public:
  // Wraps `bitmap` (not owned): segment index and fill bytes 0, scanlines
  // per segment the height when nonzero, cursor on scanline 0.
  BITMAP_OBJ(_tagQMBITMAP* bitmap, long* result);
  // Builds a bitmap with its header in `pool`, filled with `fill`. With
  // owner nonzero the object frees the bits and the header. -5 for a
  // nonzero reserved argument, or a stride (width bytes) above 65535 or
  // planes or bits per pixel above 255, which the header cannot hold.
  BITMAP_OBJ(CSMemCollection* pool, WORD width, WORD height, WORD planes, WORD bitsPerPixel,
             int reserved, long* result, BYTE fill, int owner);
  // The same with the header in the context's fourth pool (Pool4); the
  // context is recorded in the header.
  BITMAP_OBJ(DeviceContext* context, WORD width, WORD height, WORD planes, WORD bitsPerPixel,
             int reserved, long* result, BYTE fill, int owner);
  ~BITMAP_OBJ();
  BITMAP_OBJ(const BITMAP_OBJ&) = delete;
  BITMAP_OBJ& operator=(const BITMAP_OBJ&) = delete;

  // Stride of one plane's scanline: (width x bits + 7) / 8 rounded up to 4.
  static WORD WidthBytes(WORD width, WORD bitsPerPixel);

  long GotoScan(WORD n);
  long NextScan();
  BYTE* GetScanlinePtr(WORD plane) const;
  BYTE* GetPrevScanlinePtr(WORD plane) const;
  BYTE* GetNextScanlinePtr(WORD plane) const;
  long FillBitmap(BYTE value);
  // Turns the first n scanlines of every plane by 180 degrees in place.
  long Rotate180(WORD n);

  _tagQMBITMAP* Bitmap() const { return m_bitmap; }
  WORD Index() const { return m_index; }

private:
  long BuildBitmap(DeviceContext* context, CSMemCollection* pool, WORD width, WORD height,
                   WORD planes, WORD bitsPerPixel, int reserved, BYTE fill, int owner);
  BYTE* PlaneOf(BYTE* scan, WORD plane) const;
  size_t RowStride() const;

  _tagQMBITMAP* m_bitmap = nullptr; // first field: callers read the header through it
  BYTE* m_previous = nullptr;
  BYTE* m_current = nullptr;
  BYTE* m_next = nullptr;
  WORD m_index = 0;
  DWORD m_owner = 0;
  HGLOBAL m_bitsMemory = nullptr;
  DWORD m_segmented = 0;
  CSMemCollection* m_pool = nullptr;
};
