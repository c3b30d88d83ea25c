// Recording of the Win16-style Output call: scanlines, rectangles, polylines
// and polygons of a page clipped, cut at band boundaries and recorded through
// the band devices (or drawn at once on a memory-bitmap page), and RBPixel.
#pragma once

#include "platform/win_types.h"
#include "raster/draw_mode.h"
#include "raster/line_record.h"
#include "raster/qm_geometry.h"
#include "spoolside/win16_records.h"

class RBPage;
struct RBPageHandle;
struct RBRealizedPen;
struct RBRealizedBrush;

inline constexpr WORD kRBOutputScanlines = 4;
inline constexpr WORD kRBOutputRectangle = 6;
inline constexpr WORD kRBOutputPolyline = 18;
inline constexpr WORD kRBOutputWindingPolygon = 20;
inline constexpr WORD kRBOutputAlternatePolygon = 22;
inline constexpr WORD kRBOutputBeginScanlines = 80;
inline constexpr WORD kRBOutputEndScanlines = 81;
inline constexpr WORD kRBOutputPenPolygonSet = 999;
inline constexpr BYTE kRBPenNull = 5;

// Pen styles of a realized pen (its description's first DWORD) and colour.
DWORD RBPenStyle(const RBRealizedPen* pen);
COLORREF RBPenColour(const RBRealizedPen* pen);

// The ternary code of a binary raster operation 1..16 (0x88 for others).
BYTE RBRop2ToRop3(WORD rop2);

// Cohen-Sutherland against rect (right and bottom exclusive): 1 when nothing
// is left, 0 and the clipped end points otherwise. Coordinates are computed
// in 32 bits, so no 16-bit product overflows.
int RBClipLine(SHORT* x0, SHORT* y0, SHORT* x1, SHORT* y1, const QMRECT* rect);

// Cuts the remaining line at the band [first, last] (its first pixel lies in
// the band): piece gets the pixels inside, remaining what follows. 1 when
// more follows in another band, 0 when the line ended in this band. A
// piece's end point is the pixel after its last one, so its major extent is
// its pixel count and a dash keeps its phase across the cut.
int RBSplitLineAtBand(WORD first, WORD last, LineDDARecord* remaining, LineDDARecord* piece);

// Records count - 1 segments between consecutive points.
int RBRecordPolyline(WORD count, BYTE penStyle, const QMRECT* clip, const QMPOINT* points, RBPage* page,
                     const DRAWMODE* drawMode, COLORREF penColour, const _tagQMPENSTYLE* dash);

// Whether the five points form an axis-parallel rectangle, and which.
bool RBIsRectPolygon(const QMPOINT* points, QMRECT* out);

// 1 recorded (or nothing to record), 0 failure, -1 not recorded: the caller
// draws the call another way.
VEL_EXPORT SHORT RBOutput(RBPageHandle* handle, void* target, WORD style, WORD count, QMPOINT* points,
                          RBRealizedPen* pen, RBRealizedBrush* brush, const DRAWMODE* drawMode, const QMRECT* clip,
                          const _tagQMPENSTYLE* dash, const void* counts, HDC dc);
// 1 done or nothing to do, 0x80000000 failure.
VEL_EXPORT DWORD RBPixel(RBPageHandle* handle, void* target, SHORT x, SHORT y, COLORREF colour,
                         const DRAWMODE* drawMode);
