// Where the spooler side's Win16-style drawing calls go: Output,
// StretchDIBitsWin16 and RealizeObject. The packet handlers call them with
// the records of win16_records.h; the page object of the job provides the
// recording target. Until a job has one, the default target realizes pens
// and brushes and draws nothing.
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
// RealizeObject's size answer when the object cannot be realized.
inline constexpr DWORD kRealizeFailed = 0x80000000u;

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
  // out null: the size of the realized object (kRealizeFailed when it cannot
  // be realized). Else fills out. pattern: the pattern of a style-3 brush.
  virtual DWORD RealizeObject(DeviceContext* dc, SHORT style, const void* in, void* out,
                              const PatternBitmap8x8* pattern) = 0;
};

// The realization every target starts from: the pen and brush rules of the
// Win16-style records (colour classes, style and hatch normalisation).
DWORD RealizeDefault(SHORT style, const void* in, void* out);

// The calls of the handlers, through the job's target.
SHORT Output(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
             const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE* penStyle);
SHORT StretchDIBitsWin16(DeviceContext* dc, WORD flags, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx,
                         SHORT sy, SHORT sw, SHORT sh, const void* bits, const SpoolBitmapInfoHeader* header,
                         const void* conversion, DWORD rop3, const GOPBRUSH* brush, const DRAWMODE* drawMode,
                         const QMRECT* clip, WORD text);
DWORD RealizeObject(DeviceContext* dc, SHORT style, const void* in, void* out,
                    const PatternBitmap8x8* pattern = nullptr);

// The job's target (nullptr restores the default). The job handle is the
// one DrvSplStartDoc returned.
void SetDrawingTarget(HANDLE job, DrawingTarget* target);

} // namespace vel::spool
