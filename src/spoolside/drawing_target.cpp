// The Win16-style calls of the handlers, through the job's drawing target,
// and the realization rules of pens and brushes every target starts from.
#include "spoolside/drawing_target.h"

#include "job_state.h"

#include <cstring>

namespace vel::spool {

namespace {

// Black or white, grey, or chromatic (the pen records are packed, so the
// flags are assigned, never reached through pointers).
void colourClass(DWORD colour, GOPPEN* pen) {
  const BYTE r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  const bool equal = r == g && g == b;
  pen->neutral = equal && (r == 0 || r == 255) ? TRUE : FALSE;
  pen->grey = equal && r != 0 && r != 255 ? TRUE : FALSE;
  pen->chromatic = equal ? FALSE : TRUE;
}

// Until a job's page object gives it a recording target, pens and brushes
// are realized and nothing is recorded.
class DefaultTarget : public DrawingTarget {
public:
  SHORT Output(DeviceContext*, WORD, WORD, const QMPOINT*, const GOPPEN*, const GOPBRUSH*, const DRAWMODE*,
               const QMRECT*, const _tagQMPENSTYLE*) override {
    return 1;
  }
  SHORT StretchDIBits(DeviceContext*, WORD, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, SHORT, const void*,
                      const SpoolBitmapInfoHeader*, const void*, DWORD, const GOPBRUSH*, const DRAWMODE*,
                      const QMRECT*, WORD) override {
    return 1;
  }
  DWORD RealizeObject(DeviceContext*, SHORT style, const void* in, void* out, const PatternBitmap8x8*) override {
    return RealizeDefault(style, in, out);
  }
};

DrawingTarget* targetOf(DeviceContext* dc) {
  static DefaultTarget fallback;
  UMJobState* job = jobOf(dc);
  return job && job->target ? job->target : &fallback;
}

} // namespace

DWORD RealizeDefault(SHORT style, const void* in, void* out) {
  if (style == kObjPen) {
    if (!out) {
      return sizeof(GOPPEN);
    }
    LogPen32 lp;
    std::memcpy(&lp, in, sizeof lp);
    GOPPEN pen{};
    pen.style = lp.style;
    pen.widthX = lp.width;
    pen.widthY = lp.width;
    if (pen.style == 6 && pen.widthX <= 1) {
      pen.style = 0;
    }
    if (lp.width < 0) {
      pen.style = 5;
      pen.widthX = 0;
    }
    pen.colour = lp.colour;
    colourClass(lp.colour, &pen);
    std::memcpy(out, &pen, sizeof pen);
    return sizeof pen;
  }
  if (style == kObjBrush) {
    if (!out) {
      return sizeof(GOPBRUSH);
    }
    _tagLogBrush16 lb;
    std::memcpy(&lb, in, sizeof lb);
    GOPBRUSH brush{};
    if (lb.lbStyle == 2 && (lb.lbHatch > 5 || (lb.lbColor & 0xFFFFFF) == (lb.lbBkColor & 0xFFFFFF))) {
      lb.lbStyle = 0;
      lb.lbHatch = 0;
      lb.lbBkColor = 0;
    }
    if (lb.lbStyle == 0 || lb.lbStyle == 1) {
      lb.lbHatch = 0;
    }
    brush.logBrush = lb;
    std::memcpy(out, &brush, sizeof brush);
    return sizeof brush;
  }
  return 0; // freeing: nothing held
}

SHORT Output(DeviceContext* dc, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
             const GOPBRUSH* brush, const DRAWMODE* drawMode, const QMRECT* clip, const _tagQMPENSTYLE* penStyle) {
  return targetOf(dc)->Output(dc, style, count, points, pen, brush, drawMode, clip, penStyle);
}

SHORT StretchDIBitsWin16(DeviceContext* dc, WORD flags, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx,
                         SHORT sy, SHORT sw, SHORT sh, const void* bits, const SpoolBitmapInfoHeader* header,
                         const void* conversion, DWORD rop3, const GOPBRUSH* brush, const DRAWMODE* drawMode,
                         const QMRECT* clip, WORD text) {
  return targetOf(dc)->StretchDIBits(dc, flags, dx, dy, dw, dh, sx, sy, sw, sh, bits, header, conversion, rop3,
                                     brush, drawMode, clip, text);
}

DWORD RealizeObject(DeviceContext* dc, SHORT style, const void* in, void* out, const PatternBitmap8x8* pattern) {
  return targetOf(dc)->RealizeObject(dc, style, in, out, pattern);
}

} // namespace vel::spool
