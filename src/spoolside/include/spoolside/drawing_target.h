// The spooler side's Win16-style drawing calls: Output, StretchDIBitsWin16
// and RealizeObject. The packet handlers call them with the records of
// win16_records.h; they mark the job's current page (marking.h,
// object_cache.h). A drawing target set on a job takes the calls in their
// place (tests look at the calls the handlers make).
#pragma once

#include "spoolside/win16_records.h"

struct DeviceContext;

namespace vel::spool {

// The 8 x 8 pattern of a pattern brush: one 1-bit plane (row i in byte i of
// plane 0) or three 8-bit planes (red, green, blue; row i at 8 i).
struct PatternBitmap8x8 {
  WORD planes = 0;       // 1 or 3
  WORD bitsPerPixel = 0; // 1 or 8
  BYTE bits[3][64] = {};
};

// RealizeObject styles: 1 pen, 2 brush; -1 and -2 free them.
inline constexpr SHORT kObjPen = 1;
inline constexpr SHORT kObjBrush = 2;
inline constexpr SHORT kObjFreePen = -1;
inline constexpr SHORT kObjFreeBrush = -2;

// Win32 logical pen as RealizeObject takes it for style 1.
struct LogPen32 {
  DWORD style;
  LONG width;
  DWORD colour;
};

class DrawingTarget {
public:
  virtual ~DrawingTarget() = default;
  // 1 drawn, 0 failed.
  virtual SHORT Output(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
                       const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip,
                       const _tagQMPENSTYLE* penStyle) = 0;
  virtual SHORT StretchDIBits(DeviceContext* dc, WORD flags, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx,
                              SHORT sy, SHORT sw, SHORT sh, const void* bits, const SpoolBitmapInfoHeader* header,
                              const void* conversion, DWORD rop3, const GOPBRUSH* brush, const DRAWMODE* drawMode,
                              const QMRECT* clip, WORD text) = 0;
  // out null: the size of the realized object. Else fills out (0 when it
  // cannot be realized). pattern: the pattern of a style-3 brush.
  virtual DWORD RealizeObject(DeviceContext* dc, SHORT style, const void* in, void* out,
                              const PatternBitmap8x8* pattern) = 0;
};

// The realization a target can start from: the pen and brush rules of the
// Win16-style records (colour classes, style and hatch normalisation),
// without a job (no page stamp, no renderer objects, no pattern copy).
DWORD RealizeDefault(SHORT style, const void* in, void* out);

// The calls of the handlers. Pens and brushes are realized records of
// RealizeObject; marking makes their renderer objects in them.
// Output: non-zero success; 0 failure, which leaves the job error of the
// device context negative.
SHORT Output(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, GOPPEN* pen, GOPBRUSH* brush,
             const DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE* penStyle);
// The destination rows drawn; 0 for nothing drawn (a failure only when the
// job error of the device context is negative), 0xFFFF for a negative
// destination width or height. Source y is top-down.
SHORT StretchDIBitsWin16(DeviceContext* dc, WORD flags, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx,
                         SHORT sy, SHORT sw, SHORT sh, const void* bits, const SpoolBitmapInfoHeader* header,
                         const void* conversion, DWORD rop3, GOPBRUSH* brush, const DRAWMODE* drawMode,
                         const QMRECT* clip, WORD text);
// style 1: in a LogPen32, out a GOPPEN: sizeof(GOPPEN). style 2: in a
// 16-byte logical brush (a _tagLogBrush16 and four further bytes), out a
// GOPBRUSH, pattern the pattern of a pattern brush: kBrushRealized, or 0
// when the pattern is missing or of an unsupported format. A null out
// answers the record size. Styles -1 and -2 delete the pen or brush at in
// (or, when in is null, at out): the record size. Other styles: 0.
DWORD RealizeObject(DeviceContext* dc, SHORT style, const void* in, void* out,
                    const PatternBitmap8x8* pattern = nullptr);

// The job's target (nullptr restores the default). The job handle is the
// one DrvSplStartDoc returned.
void SetDrawingTarget(HANDLE job, DrawingTarget* target);

} // namespace vel::spool
