// The drawing objects of a call rebuilt from its sub-blocks: clip, path,
// surface and realized brush. Clip rectangles and path records stay in the
// call's stored writes (valid until the handler returns); a surface's bits
// either point into them or are a copy the object owns.
#pragma once

#include "core/device_context.h"
#include "platform/win_types.h"

#include <memory>
#include <vector>

namespace vel::spool {

struct OURSURFOBJ {
  DWORD width = 0;
  DWORD height = 0;
  DWORD byteCount = 0;
  BYTE* bits = nullptr;
  DWORD stride = 0;
  DWORD unique = 0;
  DWORD format = 0;
  WORD flags = 0;
  DWORD swapRedBlue = 0;
  WORD paletteCount = 0;
  std::vector<DWORD> palette;
  std::vector<BYTE> ownBits; // the copy, when one was asked for
};

struct OURCLIPOBJ {
  DWORD totalRects = 0;
  // Per clip sub-block: its rectangle count and where its rectangles start.
  struct Block {
    DWORD count;
    const BYTE* rects;
  };
  std::vector<Block> blocks;
};

struct OURPATHOBJ {
  DWORD totalRecords = 0;
  struct Block {
    DWORD records;
    const BYTE* start; // the records, after the 12-byte header
    DWORD bytes;       // the bytes the records may take
  };
  std::vector<Block> blocks;
};

inline constexpr DWORD kBrushKindSolid = 1;
inline constexpr DWORD kBrushKindHatch = 2;
inline constexpr DWORD kBrushKindPattern = 3;

struct OURBRUSHOBJ {
  DWORD solidColour = 0;
  DWORD kind = 0;
  DWORD hatch = 0;
  DWORD foreground = 0;
  DWORD background = 0;
  std::unique_ptr<OURSURFOBJ> pattern;
  std::unique_ptr<OURSURFOBJ> mask;
};

// 1 and the object, or 0: the block at the read pointer is not of the kind
// (no report), or it does not fit the bytes that arrived or memory is short
// (reported).
int UnpackClipObj(DeviceContext* dc, std::unique_ptr<OURCLIPOBJ>* out);
int UnpackPathObj(DeviceContext* dc, std::unique_ptr<OURPATHOBJ>* out);
int UnpackSurfObj(DeviceContext* dc, std::unique_ptr<OURSURFOBJ>* out, int copyBits);

// Bits per pixel and DIB compression of an engine bitmap format (0 unknown).
WORD BMFtoBPP(DWORD format);
DWORD BMFtoCompression(DWORD format);

// Whether a surface's rows, stride and byte count agree with its format, so
// that every pixel a mapper reads lies inside its bits.
bool surfaceIsConsistent(const OURSURFOBJ& s);

} // namespace vel::spool
