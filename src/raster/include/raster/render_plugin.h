// The render plug-in interface: a DLL outside the package that draws band
// bitmaps of its own format. velraster loads it by the name the host gives
// as render type and calls the entries of the record RPGetCapabilities fills.
// Rows handed to the plug-in are band-relative (row 0 = the band's top line).
#pragma once

#include "platform/win_types.h"
#include "raster/draw_mode.h"
#include "raster/line_record.h"
#include "raster/qm_bitmap.h"

// The logical brush handed to a plug-in: the Win16 brush of an RplBrush
// record (style 0 solid, 2 hatched, 3 pattern). A pattern brush's colour
// keeps the spool id of its bitmap; the bitmap itself comes as lbPattern
// (valid for the duration of the call), never as an address in a 32-bit field.
struct RPLogicalBrush {
  WORD lbStyle;
  COLORREF lbColor;
  WORD lbHatch;
  COLORREF lbBkColor;
  QMBITMAP* lbPattern;
};

// Three forms: (host, null, null, 0...) -> size of a realized brush buffer;
// (host, buffer, null, 0...) releases what the buffer holds; (host,
// RPLogicalBrush*, buffer, origin (x low word, y high word), pattern scale x,
// y, foreground, background) realizes the brush into the buffer.
using RPBrushProc = WORD (*)(void* host, void* brushOrBuffer, void* buffer, DWORD origin,
                             BYTE scaleX, BYTE scaleY, COLORREF foreground, COLORREF background);
using RPPixelProc = void (*)(void* host, QMBITMAP* band, WORD x, WORD y, COLORREF colour, BYTE rop3);
using RPLineProc = void (*)(void* host, QMBITMAP* band, LineDDARecord* line, WORD penStyle,
                            WORD stylePosition, BYTE rop3, COLORREF foreground);
using RPSpanListProc = void (*)();
// Blit with a source (or null for a fill of the brush): 0 when drawn.
using RPBlitProc = SHORT (*)(void* host, QMBITMAP* band, WORD x, WORD y, WORD width, WORD height,
                             QMBITMAP* source, BYTE rop3, void* brush, DRAWMODE* drawMode,
                             WORD paletteCount, const BYTE* palette, BYTE pixelOffset);

struct RPCapabilities {
  BYTE version;  // not read
  RPBrushProc brush;
  RPPixelProc pixel;
  RPLineProc line;
  RPSpanListProc spanList;  // not called
  RPBlitProc blit;
  void (*reserved)();       // not called
};

// The plug-in's one export.
using RPGetCapabilitiesProc = void (*)(RPCapabilities* out);
