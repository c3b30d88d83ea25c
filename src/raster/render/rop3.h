// Ternary raster operations: for pattern, source and destination bits P, S, D
// the result is bit (4P + 2S + D) of the code. RLRop3Table holds a byte
// operation per code (entries 0-255), a span operation per code (256-511) and
// the line pixel-run routines of the four own output types (512-515).
#pragma once

#include <array>

#include "platform/win_types.h"

using RLRop3ByteOp = BYTE (*)(BYTE d, BYTE s, BYTE p);
// Rewrites count destination bytes in place; the pattern row of
// patternLength bytes repeats, patternLeft bytes are left from pat to its end.
// Operands the code does not depend on are never read and may be null.
using RLRop3SpanOp = void (*)(BYTE* dst, const BYTE* src, const BYTE* pat, WORD count,
                              WORD patternLeft, WORD patternLength);
using RLRop3Routine = void (*)();

inline constexpr int kRLRop3SpanBase = 256;
inline constexpr int kRLRop3LineRunBase = 512;
inline constexpr int kRLRop3TableSize = 516;
extern const std::array<RLRop3Routine, kRLRop3TableSize> RLRop3Table;

RLRop3ByteOp RLRop3ByteOpFor(BYTE code);
RLRop3SpanOp RLRop3SpanOpFor(BYTE code);

constexpr bool RLRop3UsesSource(BYTE code) { return ((code >> 2) & 0x33) != (code & 0x33); }
constexpr bool RLRop3UsesPattern(BYTE code) { return ((code >> 4) & 0x0F) != (code & 0x0F); }
constexpr bool RLRop3UsesDest(BYTE code) { return ((code >> 1) & 0x55) != (code & 0x55); }

// (old AND NOT mask) OR (new AND mask).
constexpr BYTE RLMergeBits(BYTE oldBits, BYTE mask, BYTE newBits) {
  return static_cast<BYTE>((oldBits & ~mask) | (newBits & mask));
}

// Splits a run of width pixels from pixel x of a 1-bit row into a left byte
// (leftMask, leftCount pixels), whole middle bytes and a right byte
// (rightMask, 0 when none). Returns the pixels of the middle bytes.
WORD RLEdgeMasks(DWORD x, DWORD width, BYTE* leftMask, BYTE* rightMask, WORD* leftCount);
