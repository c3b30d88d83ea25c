// The page spool file and the display-list byte code, shared by the recorder
// (which writes them), the renderer (which plays them) and the spooler side.
// All records are little-endian and packed; they are reached by the byte
// offsets below through platform/byte_order.h. A record never holds an address:
// the bits field of a bitmap record stays 0 and readers compute the address.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"
#include "platform/win_types.h"

// Object types of spool records.
enum RplObjectType : WORD {
  kRplGlyphSet = 1,
  kRplBrush = 2,
  kRplBitmap = 3,
  kRplChunk = 4,
  kRplContinuation = 9,
  kRplStretchBitmap = 11,
};

namespace raster {

inline int16_t loadS16(const uint8_t* p) { return static_cast<int16_t>(vel::loadLE16(p)); }

// RplObjectHeader, 12 bytes at the start of every record.
inline constexpr uint32_t kObjIdOffset = 0;
inline constexpr uint32_t kObjTypeOffset = 4;
inline constexpr uint32_t kObjBandOffset = 6;
inline constexpr uint32_t kObjSizeOffset = 8;
inline constexpr uint32_t kObjHeaderSize = 12;
// The recorder never writes a record above this size (sizes are 16-bit there).
inline constexpr uint32_t kObjMaxSize = 65535;

// RplChunk: a 22-byte header, then the DWORD, WORD and byte streams.
inline constexpr uint32_t kChunkFirstLineOffset = 12;
inline constexpr uint32_t kChunkLastLineOffset = 14;
inline constexpr uint32_t kChunkDwordCountOffset = 16;
inline constexpr uint32_t kChunkWordCountOffset = 18;
inline constexpr uint32_t kChunkByteCountOffset = 20;
inline constexpr uint32_t kChunkHeaderSize = 22;

// RplIndexBlock: link, count, then 8190 entries of (id, offset). Always
// written whole.
inline constexpr uint32_t kIndexLinkOffset = 0;
inline constexpr uint32_t kIndexCountOffset = 4;
inline constexpr uint32_t kIndexEntriesOffset = 6;
inline constexpr uint32_t kIndexEntrySize = 8;
inline constexpr uint32_t kIndexMaxEntries = 8190;
inline constexpr uint32_t kIndexBlockSize = kIndexEntriesOffset + kIndexEntrySize * kIndexMaxEntries;
static_assert(kIndexBlockSize == 65526);

// RplBrush, 28 bytes.
inline constexpr uint32_t kBrushStyleOffset = 12;
inline constexpr uint32_t kBrushColourOffset = 14;
inline constexpr uint32_t kBrushHatchOffset = 18;
inline constexpr uint32_t kBrushBackgroundOffset = 20;
inline constexpr uint32_t kBrushExtraOffset = 24;
inline constexpr uint32_t kBrushRecordSize = 28;
inline constexpr WORD kBrushSolid = 0;
inline constexpr WORD kBrushHatched = 2;
inline constexpr WORD kBrushPattern = 3;
// A brush reference whose top byte is this is an inline solid brush; its low
// 24 bits are the colour.
inline constexpr uint32_t kInlineBrushTag = 0xFF000000u;

// RplBitmap: header of 34 bytes, palette, 1 to 4 pad bytes, rows.
inline constexpr uint32_t kBitmapPixelOffsetOffset = 13;
inline constexpr uint32_t kBitmapHeightOffset = 14;
inline constexpr uint32_t kBitmapWidthOffset = 16;
inline constexpr uint32_t kBitmapPlanesOffset = 18;
inline constexpr uint32_t kBitmapBitsPixelOffset = 19;
inline constexpr uint32_t kBitmapRowBytesOffset = 20;
inline constexpr uint32_t kBitmapPaletteCountOffset = 28;
inline constexpr uint32_t kBitmapBitsFieldOffset = 30;
inline constexpr uint32_t kBitmapPaletteOffset = 34;

// RplStretchBitmap: 52 bytes of rectangles and flags, then an embedded
// RplBitmap-like header at 52, palette at 86, 0 to 3 pad bytes, rows.
inline constexpr uint32_t kStretchEmbeddedOffset = 52;
inline constexpr uint32_t kStretchRowsOffset = 66;
inline constexpr uint32_t kStretchWidthOffset = 68;
inline constexpr uint32_t kStretchRowBytesOffset = 72;
inline constexpr uint32_t kStretchPaletteCountOffset = 80;
inline constexpr uint32_t kStretchBitsFieldOffset = 82;
inline constexpr uint32_t kStretchPaletteOffset = 86;

// Offset of the bits of an RplBitmap with paletteCount entries.
constexpr uint32_t bitmapBitsOffset(uint32_t paletteCount) {
  const uint32_t end = kBitmapPaletteOffset + 3 * paletteCount;
  return end + (4 - end % 4);
}
// Offset of the bits of an RplStretchBitmap with paletteCount entries.
constexpr uint32_t stretchBitsOffset(uint32_t paletteCount) {
  const uint32_t end = kStretchPaletteOffset + 3 * paletteCount;
  return (end + 3) & ~3u;
}

// PAGESTUFFtag: the 50-byte description of one display list.
inline constexpr uint32_t kPageStuffSize = 50;
inline constexpr uint32_t kPsXResolution = 0;
inline constexpr uint32_t kPsYResolution = 2;
inline constexpr uint32_t kPsPrintableWidth = 4;
inline constexpr uint32_t kPsPrintableHeight = 6;
inline constexpr uint32_t kPsXOrigin = 8;
inline constexpr uint32_t kPsYOrigin = 10;
inline constexpr uint32_t kPsXPatternFactor = 12;
inline constexpr uint32_t kPsYPatternFactor = 13;
inline constexpr uint32_t kPsXLineStyleScale = 14;
inline constexpr uint32_t kPsYLineStyleScale = 15;
inline constexpr uint32_t kPsMatrixWidth = 16;
inline constexpr uint32_t kPsMatrixHeight = 18;
inline constexpr uint32_t kPsMatrix1 = 20;
inline constexpr uint32_t kPsMatrix2 = 24;
inline constexpr uint32_t kPsMatrix3 = 28;
inline constexpr uint32_t kPsBandAxisWidth = 32;
inline constexpr uint32_t kPsBandAxisHeight = 34;
inline constexpr uint32_t kPsBandCount = 36;
inline constexpr uint32_t kPsBandHeight = 38;
inline constexpr uint32_t kPsLastBandHeight = 40;
inline constexpr uint32_t kPsScale = 42;
inline constexpr uint32_t kPsRotated = 44;
inline constexpr uint32_t kPsPaletteMatch = 45;
inline constexpr uint32_t kPsSpoolSelector = 46;

}  // namespace raster

struct PAGESTUFFtag {
  BYTE bytes[raster::kPageStuffSize];
};
static_assert(sizeof(PAGESTUFFtag) == 50);

// The display-list byte code: X(name, value, recorded). Operands are listed
// beside the interpreter; every value missing here is invalid.
#define RPL_OPCODES(X)      \
  X(SetY, 0x00, 1)          \
  X(MoveY, 0x01, 1)         \
  X(SetX, 0x02, 1)          \
  X(MoveX, 0x03, 1)         \
  X(SetX2, 0x04, 1)         \
  X(MoveX2, 0x05, 1)        \
  X(Ref32, 0x10, 1)         \
  X(Ref16, 0x11, 1)         \
  X(Ref8, 0x12, 1)          \
  X(Nop, 0x13, 0)           \
  X(End, 0x14, 1)           \
  X(SetRop, 0x15, 1)        \
  X(SetPenStyle, 0x16, 1)   \
  X(SetRopBrush, 0x19, 1)   \
  X(SetStylePos, 0x1A, 1)   \
  X(SetColours, 0x1B, 1)    \
  X(SetDash, 0x1C, 1)       \
  X(ClearDash, 0x1D, 1)     \
  X(LineTo, 0x20, 1)        \
  X(PolyLineTo, 0x21, 0)    \
  X(LineRel, 0x22, 1)       \
  X(PolyLineRel, 0x23, 0)   \
  X(LineRecord, 0x24, 1)    \
  X(Span, 0x30, 0)          \
  X(SpanRel, 0x31, 0)       \
  X(SpanList, 0x32, 1)      \
  X(RectSmall, 0x40, 1)     \
  X(Rect, 0x41, 1)          \
  X(Bitmap, 0x51, 1)        \
  X(BitmapExtent, 0x53, 0)  \
  X(StretchBitmap, 0x54, 1) \
  X(Glyph8, 0x60, 1)        \
  X(Glyph16, 0x61, 0)       \
  X(GlyphRel8, 0x62, 0)     \
  X(GlyphRel16, 0x63, 0)    \
  X(GlyphRun, 0x64, 1)      \
  X(Glyph16b, 0x65, 0)      \
  X(Glyph16c, 0x66, 0)      \
  X(Glyph16d, 0x67, 0)

enum class RplOp : BYTE {
#define RPL_OPCODE_ENUM(name, value, recorded) name = value,
  RPL_OPCODES(RPL_OPCODE_ENUM)
#undef RPL_OPCODE_ENUM
};
