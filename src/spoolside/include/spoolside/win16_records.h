// The Win16-style drawing vocabulary the spooler side speaks to the
// recorder: 16-bit points and rectangles and the draw mode (shared with
// velraster, raster/qm_geometry.h and raster/draw_mode.h), realized pens and
// brushes, the logical brush and the dash description. Plain records without
// behaviour; the logical brush and the dash description are packed as
// velraster reads them.
#pragma once

#include "platform/gdi.h"
#include "platform/win_types.h"
#include "raster/draw_mode.h"
#include "raster/qm_geometry.h"

#include <cstddef>

#pragma pack(push, 1)

// The 16-bit logical brush: style 0 solid, 1 hollow, 2 hatched, 3 pattern.
// A pattern brush's pattern travels beside it (GOPBRUSH::pattern, or the
// pattern argument of RealizeObject), never as an address in the colour
// field.
struct _tagLogBrush16 {
  SHORT lbStyle;
  DWORD lbColor;
  WORD lbHatch;
  DWORD lbBkColor;
};
static_assert(sizeof(_tagLogBrush16) == 12);

#pragma pack(pop)

struct _tagQMBITMAP;

// The renderer objects of a realized pen or brush: one page-pool block of
// velraster's realized object per list kind (0 black, 1 colour planes, 2
// palette indices, 3 24-bit colour) and colour treatment (0 images without
// hue-wise colour control, 1 default, 2 palette indices, 3 forced white);
// null until first used. The records hold addresses, so they stay in the
// process and their size is sizeof.
using RendererHandleTable = void* [4][4];

struct GOPPEN {
  DWORD style;
  LONG widthX;
  LONG widthY;
  DWORD colour;
  WORD pageStamp;
  BOOL neutral;
  BOOL grey;
  BOOL chromatic;
  RendererHandleTable handles;
};
static_assert(offsetof(GOPPEN, pageStamp) == 16);

struct GOPBRUSH {
  _tagLogBrush16 logBrush;
  BYTE unused[4];
  WORD pageStamp;
  BOOL neutral;
  BOOL grey;
  BOOL chromatic;
  RendererHandleTable handles;
  // A pattern brush's own copy of its pattern (header and bits in page-pool
  // blocks); the colour field of the logical brush cannot hold its address.
  _tagQMBITMAP* pattern;
};
static_assert(offsetof(GOPBRUSH, unused) == 12);

#pragma pack(push, 1)

// A dash description: `count` entries of alternating dash and gap lengths in
// device pixels, starting with a dash. Built with room for its entries.
struct _tagQMPENSTYLE {
  WORD patternLength;
  WORD count;
  DWORD entries[1];
};
static_assert(offsetof(_tagQMPENSTYLE, entries) == 4);

#pragma pack(pop)

// The device-independent bitmap header of a StretchDIBitsWin16 call,
// followed in memory by its palette.
using SpoolBitmapInfoHeader = BITMAPINFOHEADER;

// Output styles of the Win16-style Output call.
inline constexpr WORD kOutputRectangle = 6;
inline constexpr WORD kOutputPolyline = 18;
inline constexpr WORD kOutputWindingPolygon = 20;
inline constexpr WORD kOutputAlternatePolygon = 22;

// Raster operations of the draw mode.
inline constexpr WORD kRop2CopyPen = 13;
inline constexpr WORD kBkTransparent = 1;
inline constexpr WORD kBkOpaque = 2;
