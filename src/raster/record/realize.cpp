// RBRealizeObject, RBColorInfo and RBEnumDFonts of the recorder.
#include "record/realize.h"

#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "raster/qm_bitmap.h"
#include "raster/spool_format.h"
#include "record/bitmap_objects.h"
#include "record/recording_page.h"

namespace {

// The first WORD tells the two kinds of target apart: nonzero means a device, while a supported
// bitmap has bmType 0. The target must not be null.
bool isDevice(const void* target) {
  WORD first = 0;
  std::memcpy(&first, target, sizeof first);
  return first != 0;
}

// An 8 x 8 shared RplBitmap of the pattern's top-left pixels for the page,
// transposed on a rotated page; null when the pattern is unusable or memory
// is short.
RplBitmap* patternBitmap(const QMBITMAP* pattern, RBPage* page) {
  if (page == nullptr || pattern == nullptr || RBIsSupportedBitmap(pattern) == 0 || pattern->bmWidth < 8 ||
      pattern->bmHeight < 8 || pattern->bmBits == nullptr) {
    return nullptr;
  }
  const bool rotated = page->Rotated();
  const BYTE planes = pattern->bmPlanes, bpp = pattern->bmBitsPixel;
  auto* object = new (std::nothrow) RplBitmap(0, bpp, planes, 0, 0, 8, 8, 0, nullptr, page, TRUE);
  if (object == nullptr || !object->IsValid()) {
    delete object;
    return nullptr;
  }
  const WORD rowBytes = object->RowBytes();
  // The planes of one row lie together before the next row starts. With 3 planes of 8 bytes, row 2
  // of plane 1 begins at byte 2 * 24 + 8 = 56.
  const DWORD sourceRow = static_cast<DWORD>(planes) * pattern->bmWidthBytes;
  auto src = [&](int row, int plane) { return pattern->bmBits + row * sourceRow + plane * pattern->bmWidthBytes; };
  for (int i = 0; i < 8; ++i) {
    BYTE* dst = object->PixelAddress(0, static_cast<SHORT>(i));
    if (bpp == 1) {
      if (!rotated) {
        // One-bit patterns are stored inverted, so a source byte 0xF0 becomes 0x0F; the 8-bit
        // planes below keep their values.
        dst[0] = static_cast<BYTE>(~src(i, 0)[0]);
      } else {
        // Row i, column 7 - r takes source row r, column i.
        BYTE v = 0;
        // For i = 0 the leftmost pixel of source row 0 (bit 7) lands in bit 0, the rightmost
        // column. This is the turn RBTurnPoint makes with height 8, which sends (0, 0) to (7, 0).
        for (int row = 0; row < 8; ++row) {
          const int bit = (~src(row, 0)[0] >> (7 - i)) & 1;
          v = static_cast<BYTE>(v | (bit << row));  // column 7 - row is bit row
        }
        dst[0] = v;
      }
    } else {
      for (int p = 0; p < planes; ++p) {
        for (int c = 0; c < 8; ++c) dst[p * rowBytes + c] = rotated ? src(7 - c, p)[i] : src(i, p)[c];
      }
    }
  }
  return object;
}

}  // namespace

// isDevice is asked first so that a device is not read as a QMBITMAP.
bool RBIsDrawableTarget(const void* target) {
  return target != nullptr && (isDevice(target) || RBIsSupportedBitmap(static_cast<const QMBITMAP*>(target)) != 0);
}

void RBFreeBrushPattern(RBRealizedBrush* brush) {
  delete brush->pattern;
  brush->pattern = nullptr;
}

DWORD RBRealizeObject(RBPageHandle* handle, void* target, SHORT style, const void* input, void* output,
                      const void* extra) {
  RBPage* page = nullptr;
  if (handle != nullptr && input != nullptr) {
    if (target == nullptr) return 0;
    // Selecting has side effects: it sets a page's host context and may build or replace the
    // memory-bitmap page. A size query without input skips it.
    const int selected = RBSelectTarget(handle, target);
    if (selected < 0) return 0;
    if (selected == 1 && handle->status != 0) return 0;
    page = selected == 1 ? handle->memoryBitmapPage : handle->page;
  }
  const bool rotated = page != nullptr && page->Rotated();
  switch (style) {
    case kRBObjectPen: {
      if (input == nullptr || output == nullptr) return sizeof(RBRealizedPen);
      auto* pen = static_cast<RBRealizedPen*>(output);
      std::memcpy(pen->description, input, sizeof pen->description);
      // With page and object ids of zero, RBPage::RealizeBrush takes the brush as not yet
      // realized.
      std::memset(&pen->brush, 0, sizeof pen->brush);
      vel::storeLE16(pen->brush.part, raster::kBrushSolid);
      vel::storeLE32(pen->brush.part + 2, vel::loadLE32(pen->description + 12));
      return sizeof(RBRealizedPen);
    }
    case kRBObjectBrush: {
      if (input == nullptr || output == nullptr) return sizeof(RBRealizedBrush);
      auto* brush = static_cast<RBRealizedBrush*>(output);
      BYTE part[16];
      // The input is copied before the output is cleared, so both may be the same buffer.
      std::memcpy(part, input, sizeof part);
      std::memset(brush, 0, sizeof *brush);
      const WORD brushStyle = vel::loadLE16(part);
      if (brushStyle == raster::kBrushPattern) {
        brush->pattern = patternBitmap(static_cast<const QMBITMAP*>(extra), page);
        if (brush->pattern == nullptr) return 0;
      } else if (brushStyle == raster::kBrushHatched) {
        WORD hatch = vel::loadLE16(part + 6);
        if (hatch > 5) hatch = 4;
        // A quarter turn swaps the hatches in pairs, 0 with 1 and 2 with 3; 4 and 5 stay as they
        // are.
        if (rotated && hatch <= 3) hatch = static_cast<WORD>(hatch ^ 1);
        vel::storeLE16(part + 6, hatch);
      }
      std::memcpy(brush->part, part, sizeof part);
      return sizeof(RBRealizedBrush);
    }
    case -kRBObjectBrush:
      // For a delete, input is the realized brush itself. Its pattern pointer becomes null, so a
      // repeated delete has nothing left to free.
      if (input != nullptr) RBFreeBrushPattern(static_cast<RBRealizedBrush*>(const_cast<void*>(input)));
      return sizeof(RBRealizedBrush);
    case -kRBObjectPen:
      return sizeof(RBRealizedPen);
    case kRBObjectFont:
      // Fonts are not realized here: the host asks for pens and brushes only.
      return 0;
    case -kRBObjectFont:
      return target != nullptr && !RBIsDrawableTarget(target) ? 0 : 1;
    default:
      return 0;
  }
}

DWORD RBColorInfo(RBPageHandle* /*handle*/, void* target, DWORD colour, DWORD* out) {
  // A null target passes. On refusal out is left untouched, which matters because a result of 0
  // can also be the colour 0.
  if (target != nullptr && !RBIsDrawableTarget(target)) return 0;
  if (out != nullptr) *out = colour;
  return colour;
}

SHORT RBEnumDFonts(RBPageHandle* /*handle*/, void* target) {
  return target != nullptr && !RBIsDrawableTarget(target) ? 0 : 1;
}
