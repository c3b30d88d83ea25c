// The packet block stream from the kernel-mode forwarder (velkgraph) to the
// spooler side (velspool): block identifiers, the layout of every block and
// the framing constants both sides share. Every block is a packed
// little-endian record; a block never holds an address. The writer fills
// these structs and copies them into its transport buffer with memcpy; a
// reader copies a block out of the write it arrived in (never casts the
// buffer). The sizes and offsets below are the wire format.
//
// Framing: one hook call is one "call" on the stream, an API block followed
// by its sub-blocks in a fixed order; the first DWORD of the write that
// carries a call's last block has bit 31 (kLastBlockBit) set. Surface bits
// travel in writes of their own after their sub-block header.
#pragma once

#include "platform/byte_order.h"
#include "platform/win_types.h"
#include "printer_settings/ntdevmode.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vel::packet {

// Block identifiers: one bit per kind of block (PacketBlockId).
enum PacketBlockId : DWORD {
  kBitBlt = 0x00000001,
  kStrokeAndFillPath = 0x00000002,
  kStrokePath = 0x00000004,
  kFillPath = 0x00000008,
  kClip = 0x00000010,
  kPath = 0x00000020,
  kSurface = 0x00000080,
  kLineAttributes = 0x00000100,
  kRealizeBrush = 0x00000200,
  kStretchBlt = 0x00000400,
  kPaint = 0x00000800,
  kLineTo = 0x00001000,
  kCopyBits = 0x00002000,
  kStartDoc = 0x00004000,
  kStartPage = 0x00008000,
  kStartBanding = 0x00010000,
  kNextBand = 0x00020000,
  kKernelError = 0x00040000,
  kAbortCall = 0x80100000,
  kTextOut = 0x00200000,
  kFontQuery = 0x80400000,
};

inline constexpr DWORD kLastBlockBit = 0x80000000u;
inline constexpr DWORD kAbortBit = 0x00100000u;
inline constexpr DWORD kIdMask = 0x7FFFFFFFu;

// The kernel side's coalescing buffer.
inline constexpr size_t kTransportBufferSize = 4096;
// Surface bits travel in chunks of at most this many bytes.
inline constexpr DWORD kSurfaceChunkSize = 0x40000;
// Clip rectangles per clip sub-block.
inline constexpr DWORD kClipRectsPerBlock = 20;

// Kernel error codes and the marker that identifies the 12-byte block.
inline constexpr LONG kErrorNoMemory = -3;
inline constexpr LONG kErrorBadArgument = -16;
inline constexpr DWORD kKernelErrorMarker = 0x19283746u;

// The answer cached in a font object's consumer field.
inline constexpr DWORD kFontInstalled = 0x524E0000u;
inline constexpr DWORD kFontNotInstalled = 0x524E0001u;

// Brush kinds of an API block's brush field pair.
enum BrushKind : DWORD { kBrushNone = 0, kBrushSolid = 1, kBrushRealized = 4 };

// Hatch styles 0..5 are the standard hatches; 6 and above a pattern brush.
inline constexpr DWORD kFirstPatternHatch = 6;

#pragma pack(push, 1)

struct WireRect {
  LONG left, top, right, bottom;
};
struct WirePoint {
  LONG x, y;
};
static_assert(sizeof(WireRect) == 16 && sizeof(WirePoint) == 8);

struct BitBltBlock {
  DWORD id;
  DWORD hasSource;
  DWORD hasMask;
  DWORD hasClip;
  DWORD hasTarget;
  WireRect target;
  DWORD hasSourcePoint;
  WirePoint sourcePoint;
  DWORD hasMaskPoint;
  WirePoint maskPoint;
  DWORD brushKind;
  DWORD brushValue;
  DWORD hasBrushOrigin;
  WirePoint brushOrigin;
  DWORD rop4;
  DWORD text; // 1: the source is kernel-drawn text
};
static_assert(sizeof(BitBltBlock) == 88);
static_assert(offsetof(BitBltBlock, target) == 20 && offsetof(BitBltBlock, hasSourcePoint) == 36);
static_assert(offsetof(BitBltBlock, maskPoint) == 52 && offsetof(BitBltBlock, brushKind) == 60);
static_assert(offsetof(BitBltBlock, brushOrigin) == 72 && offsetof(BitBltBlock, rop4) == 80);

// The engine's COLORADJUSTMENT, carried as its 24 bytes.
struct WireColorAdjustment {
  BYTE bytes[24];
};

struct StretchBltBlock {
  DWORD id;
  DWORD hasSource;
  DWORD hasMask;
  DWORD hasClip;
  DWORD hasColorAdjustment;
  WireColorAdjustment colorAdjustment;
  DWORD hasHalftoneOrigin;
  WirePoint halftoneOrigin;
  DWORD hasDestination;
  WireRect destination;
  DWORD hasSourceRect;
  WireRect source;
  DWORD hasMaskPoint;
  WirePoint maskPoint;
  DWORD mode;
};
static_assert(sizeof(StretchBltBlock) == 112);
static_assert(offsetof(StretchBltBlock, colorAdjustment) == 20);
static_assert(offsetof(StretchBltBlock, halftoneOrigin) == 48);
static_assert(offsetof(StretchBltBlock, destination) == 60 && offsetof(StretchBltBlock, source) == 80);
static_assert(offsetof(StretchBltBlock, maskPoint) == 100 && offsetof(StretchBltBlock, mode) == 108);

struct CopyBitsBlock {
  DWORD id;
  DWORD hasClip;
  DWORD hasDestination;
  WireRect destination;
  DWORD hasSourcePoint;
  WirePoint sourcePoint;
};
static_assert(sizeof(CopyBitsBlock) == 40 && offsetof(CopyBitsBlock, sourcePoint) == 32);

struct FillPathBlock {
  DWORD id;
  DWORD hasPath;
  DWORD hasClip;
  DWORD brushKind;
  DWORD brushValue;
  DWORD hasBrushOrigin;
  WirePoint brushOrigin;
  DWORD mix;
  DWORD options;
};
static_assert(sizeof(FillPathBlock) == 40 && offsetof(FillPathBlock, mix) == 32);

struct StrokePathBlock {
  DWORD id;
  DWORD hasPath;
  DWORD hasClip;
  DWORD brushKind;
  DWORD brushValue;
  DWORD hasBrushOrigin;
  WirePoint brushOrigin;
  DWORD hasLineAttributes;
  DWORD mix;
};
static_assert(sizeof(StrokePathBlock) == 40 && offsetof(StrokePathBlock, hasLineAttributes) == 32);

struct StrokeAndFillPathBlock {
  DWORD id;
  DWORD hasPath;
  DWORD hasClip;
  DWORD strokeBrushKind;
  DWORD strokeBrushValue;
  DWORD hasLineAttributes;
  DWORD fillBrushKind;
  DWORD fillBrushValue;
  DWORD hasBrushOrigin;
  WirePoint brushOrigin;
  DWORD fillMix;
  DWORD fillOptions;
};
static_assert(sizeof(StrokeAndFillPathBlock) == 52);
static_assert(offsetof(StrokeAndFillPathBlock, brushOrigin) == 36);
static_assert(offsetof(StrokeAndFillPathBlock, fillMix) == 44);

struct LineToBlock {
  DWORD id;
  DWORD hasClip;
  DWORD brushKind;
  DWORD brushValue;
  LONG x1, y1, x2, y2;
  DWORD hasBounds;
  WireRect bounds;
  DWORD mix;
};
static_assert(sizeof(LineToBlock) == 56 && offsetof(LineToBlock, bounds) == 36);

struct PaintBlock {
  DWORD id;
  DWORD hasClip;
  DWORD brushKind;
  DWORD brushValue;
  DWORD hasBrushOrigin;
  WirePoint brushOrigin;
  DWORD mix;
};
static_assert(sizeof(PaintBlock) == 32 && offsetof(PaintBlock, mix) == 28);

struct RealizeBrushBlock {
  DWORD id;
  DWORD hatch;
  DWORD foreground;
  DWORD background;
  DWORD hasMask;
};
static_assert(sizeof(RealizeBrushBlock) == 20);

struct StartDocBlock {
  DWORD id;
  NTDEVMODE devmode;
  DWORD reset; // 8 after a reset of a started document, else 0
};
static_assert(sizeof(StartDocBlock) == 1320 && offsetof(StartDocBlock, reset) == 1316);
inline constexpr DWORD kStartDocReset = 8;

// StartPage, StartBanding, NextBand and the abort block: the identifier alone.
struct SimpleBlock {
  DWORD id;
};
static_assert(sizeof(SimpleBlock) == 4);

struct KernelErrorBlock {
  DWORD id;
  LONG code;
  DWORD marker; // kKernelErrorMarker
};
static_assert(sizeof(KernelErrorBlock) == 12);

inline constexpr size_t kFontQueryNameBytes = 64;
struct FontQueryBlock {
  DWORD id;
  WCHAR faceName[kFontQueryNameBytes / 2]; // NUL-terminated, the rest 0
};
static_assert(sizeof(FontQueryBlock) == 68);

// _KM_TEXTOUT_PACKET: this header, then the face name (n + 2 bytes), the
// character string (2c + 2 bytes) and one WirePoint per glyph.
struct TextOutHeader {
  DWORD id;
  DWORD totalSize; // 140 + n + 10c
  DWORD hasClip;
  DWORD hasOpaque;
  WireRect background;
  WireRect opaque;
  LONG unitsPerEm;
  DWORD charSet;
  DWORD pitchAndFamily;
  DWORD selection;
  FLOAT transform[6]; // M11, M12, M21, M22, Dx, Dy
  DWORD glyphCount;
  DWORD accelerators;
  DWORD foreground;
  DWORD opaqueColor;
  DWORD mix;
  DWORD italic;
  DWORD bold;
  DWORD reserved[2];
  DWORD faceNameOffset;   // 136
  DWORD stringOffset;     // 138 + n
  DWORD positionsOffset;  // 140 + n + 2c
};
static_assert(sizeof(TextOutHeader) == 136);
static_assert(offsetof(TextOutHeader, unitsPerEm) == 48 && offsetof(TextOutHeader, transform) == 64);
static_assert(offsetof(TextOutHeader, glyphCount) == 88 && offsetof(TextOutHeader, italic) == 108);
static_assert(offsetof(TextOutHeader, faceNameOffset) == 124);
inline constexpr size_t textOutSize(size_t faceBytes, size_t glyphs) {
  return 140 + faceBytes + 10 * glyphs;
}

// Clip sub-block: this header, then `count` WireRects.
struct ClipHeader {
  DWORD id;
  DWORD unique;
  BYTE options;
  DWORD length; // 17 + 16 * count
  DWORD count;
};
static_assert(sizeof(ClipHeader) == 17 && offsetof(ClipHeader, length) == 9);
inline constexpr size_t clipBlockSize(size_t rects) { return sizeof(ClipHeader) + 16 * rects; }

// Path sub-block: this header, the clip-line records (24 + 8r bytes each:
// two 28.4 points, style state, run count, runs), then 32 zero bytes.
struct PathHeader {
  DWORD id;
  DWORD records;
  DWORD length; // 44 + the records' bytes
};
static_assert(sizeof(PathHeader) == 12);
inline constexpr size_t kPathTrailerBytes = 32;
inline constexpr size_t kClipLineRecordBytes = 24; // before its runs
inline constexpr size_t kRunBytes = 8;

// Surface sub-block: this header, then max(p, 2) palette DWORDs.
struct SurfaceHeader {
  DWORD id;
  DWORD width;
  DWORD height;
  DWORD byteCount;
  DWORD stride; // absolute
  DWORD unique;
  DWORD format; // BMF_ number
  WORD flags;   // bit 0: rows top-down
  DWORD swapRedBlue;
  WORD paletteCount;
  DWORD chunks;
};
static_assert(sizeof(SurfaceHeader) == 40);
static_assert(offsetof(SurfaceHeader, flags) == 28 && offsetof(SurfaceHeader, swapRedBlue) == 30);
static_assert(offsetof(SurfaceHeader, paletteCount) == 34 && offsetof(SurfaceHeader, chunks) == 36);
inline constexpr size_t surfaceHeaderSize(size_t paletteEntries) {
  return sizeof(SurfaceHeader) + 4 * (paletteEntries < 2 ? 2 : paletteEntries);
}
inline constexpr WORD kSurfaceTopDown = 1;

// Line-attributes sub-block (LA_INFO): this header, then max(s, 1) style DWORDs.
struct LineAttributesHeader {
  DWORD id;
  DWORD flags;
  DWORD styleCount;
  DWORD styleState;
};
static_assert(sizeof(LineAttributesHeader) == 16);
inline constexpr size_t lineAttributesSize(size_t styles) {
  return sizeof(LineAttributesHeader) + 4 * (styles < 1 ? 1 : styles);
}

#pragma pack(pop)

// The length of the block that starts `bytes`, from its identifier and
// its own length fields (bit 31 of the identifier ignored); 0 when the
// identifier is unknown or the block does not fit in `bytes`. Surface bits
// are not blocks: they follow their header in writes of their own.
inline size_t blockLength(std::span<const BYTE> bytes) {
  if (bytes.size() < 4) {
    return 0;
  }
  auto at32 = [&](size_t off) -> size_t { return off + 4 <= bytes.size() ? loadLE32(bytes.data() + off) : SIZE_MAX; };
  size_t n = 0;
  switch (loadLE32(bytes.data()) & kIdMask) {
  case kBitBlt: n = sizeof(BitBltBlock); break;
  case kStrokeAndFillPath: n = sizeof(StrokeAndFillPathBlock); break;
  case kStrokePath: n = sizeof(StrokePathBlock); break;
  case kFillPath: n = sizeof(FillPathBlock); break;
  case kClip: n = at32(offsetof(ClipHeader, length)); break;
  case kPath: n = at32(offsetof(PathHeader, length)); break;
  case kSurface:
    n = bytes.size() >= sizeof(SurfaceHeader) ? surfaceHeaderSize(loadLE16(bytes.data() + offsetof(SurfaceHeader, paletteCount))) : SIZE_MAX;
    break;
  case kLineAttributes: {
    const size_t s = at32(offsetof(LineAttributesHeader, styleCount));
    n = s == SIZE_MAX ? s : lineAttributesSize(s);
    break;
  }
  case kRealizeBrush: n = sizeof(RealizeBrushBlock); break;
  case kStretchBlt: n = sizeof(StretchBltBlock); break;
  case kPaint: n = sizeof(PaintBlock); break;
  case kLineTo: n = sizeof(LineToBlock); break;
  case kCopyBits: n = sizeof(CopyBitsBlock); break;
  case kStartDoc: n = sizeof(StartDocBlock); break;
  case kStartPage:
  case kStartBanding:
  case kNextBand:
  case kAbortCall & kIdMask: n = sizeof(SimpleBlock); break;
  case kKernelError: n = sizeof(KernelErrorBlock); break;
  case kFontQuery & kIdMask: n = sizeof(FontQueryBlock); break;
  case kTextOut: n = at32(offsetof(TextOutHeader, totalSize)); break;
  default: return 0;
  }
  return n >= 4 && n <= bytes.size() ? n : 0;
}

} // namespace vel::packet
