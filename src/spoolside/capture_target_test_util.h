// A drawing target for the tests: every Win16-style call it receives,
// copied out field by field.
#pragma once

#include "spoolside/drawing_target.h"

#include <cstring>
#include <string>
#include <vector>

namespace vel::spool::testing {

// Records the drawing calls a test provokes, as copies that outlive the caller's buffers. Output
// and StretchDIBits each fill one record, let common add brush, draw mode and clip, and pass it to
// push, which appends it and picks the answer. RealizeObject stays out of that list: it keeps only
// the latest pattern and leaves the result to RealizeDefault.
struct CapturedCall {
  std::string kind; // "output" or "dib"
  WORD style = 0;
  std::vector<QMPOINT> points;
  bool hasPen = false;
  GOPPEN pen{};
  bool hasBrush = false;
  GOPBRUSH brush{};
  DRAWMODE drawMode{};
  bool hasClip = false;
  QMRECT clip{};
  std::vector<DWORD> penStyle; // pattern length, count, entries
  // StretchDIBitsWin16
  SHORT dst[4] = {};
  SHORT src[4] = {};
  SpoolBitmapInfoHeader header{};
  std::vector<DWORD> palette;
  std::vector<BYTE> bits;
  DWORD rop3 = 0;
  WORD text = 0;
  bool hasPattern = false;
  PatternBitmap8x8 pattern{};
};

class CaptureTarget : public DrawingTarget {
public:
  std::vector<CapturedCall> calls;
  // The count runs over both kinds of call together; -1 matches no call.
  int failOutputAt = -1; // answer 0 to this call (counted from 0)

  SHORT Output(DeviceContext*, WORD style, WORD count, const QMPOINT* points, const GOPPEN* pen,
               const GOPBRUSH* brush, const DRAWMODE* dm, const QMRECT* clip,
               const _tagQMPENSTYLE* penStyle) override {
    CapturedCall c;
    c.kind = "output";
    c.style = style;
    c.points.assign(points, points + count);
    common(c, brush, dm, clip);
    if (pen) {
      c.hasPen = true;
      c.pen = *pen;
    }
    if (penStyle) {
      c.penStyle = {penStyle->patternLength, penStyle->count};
      // Entries are read by byte offset, 4 bytes each after the first 4, so entry 2 comes from
      // byte 12.
      for (WORD i = 0; i < penStyle->count; ++i) {
        DWORD e;
        std::memcpy(&e, reinterpret_cast<const BYTE*>(penStyle) + 4 + 4 * i, 4);
        c.penStyle.push_back(e);
      }
    }
    return push(std::move(c));
  }
  SHORT StretchDIBits(DeviceContext*, WORD, SHORT dx, SHORT dy, SHORT dw, SHORT dh, SHORT sx, SHORT sy, SHORT sw,
                      SHORT sh, const void* bits, const SpoolBitmapInfoHeader* header, const void*, DWORD rop3,
                      const GOPBRUSH* brush, const DRAWMODE* dm, const QMRECT* clip, WORD text) override {
    CapturedCall c;
    c.kind = "dib";
    c.dst[0] = dx, c.dst[1] = dy, c.dst[2] = dw, c.dst[3] = dh;
    c.src[0] = sx, c.src[1] = sy, c.src[2] = sw, c.src[3] = sh;
    c.header = *header;
    // The colour table is expected directly behind the header, biClrUsed entries long; a count of
    // 0 gives an empty palette.
    const auto* pal = reinterpret_cast<const DWORD*>(reinterpret_cast<const BYTE*>(header) + sizeof *header);
    c.palette.assign(pal, pal + header->biClrUsed);
    // biSizeImage alone decides how much is copied, so the header must carry the real byte count
    // whenever bits are given.
    if (bits) {
      c.bits.assign(static_cast<const BYTE*>(bits), static_cast<const BYTE*>(bits) + header->biSizeImage);
    }
    c.rop3 = rop3;
    c.text = text;
    common(c, brush, dm, clip);
    return push(std::move(c));
  }
  DWORD RealizeObject(DeviceContext*, SHORT style, const void* in, void* out,
                      const PatternBitmap8x8* pattern) override {
    if (pattern) {
      lastPattern = *pattern;
      havePattern = true;
    }
    return RealizeDefault(style, in, out);
  }
  bool havePattern = false;
  PatternBitmap8x8 lastPattern{};

private:
  void common(CapturedCall& c, const GOPBRUSH* brush, const DRAWMODE* dm, const QMRECT* clip) {
    if (brush) {
      c.hasBrush = true;
      c.brush = *brush;
    }
    c.drawMode = *dm;
    if (clip) {
      c.hasClip = true;
      c.clip = *clip;
    }
  }
  SHORT push(CapturedCall c) {
    // Compared before the append, while size() is still this call's own index: with failOutputAt 1
    // the second call answers 0, yet it is recorded too.
    const bool fail = failOutputAt == static_cast<int>(calls.size());
    calls.push_back(std::move(c));
    return fail ? 0 : 1;
  }
};

} // namespace vel::spool::testing
