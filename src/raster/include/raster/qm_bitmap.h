// The Win16-style device bitmap header of band bitmaps, memory bitmaps and
// glyph bitmaps. It stays inside one process (it holds the bits address), so
// its size is sizeof; the field order is the documented one.
#pragma once

#include "platform/win_types.h"

struct DeviceContext;

struct _tagQMBITMAP {
  WORD bmType;          // 0 = memory bitmap, the only kind drawn into or from
  WORD bmWidth;         // pixels
  WORD bmHeight;        // rows
  WORD bmWidthBytes;    // bytes of one plane row, even
  BYTE bmPlanes;        // 1 or 3
  BYTE bmBitsPixel;     // 1 or 8 for band bitmaps
  BYTE* bmBits;         // row 0
  DWORD bmPlaneSize;    // height x width bytes
  DeviceContext* bmDC;  // host context when the bitmap is a drawing target
  WORD bmSegmentIndex;  // 0: flat; else distance of segments in 64 KiB units
  WORD bmScanSegment;   // rows per segment
  WORD bmFillBytes;     // completes a segment to 65536 bytes
};
using QMBITMAP = _tagQMBITMAP;
