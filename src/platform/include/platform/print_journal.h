// A printer device context's page as the GDI keeps it: the page's drawing
// calls in device coordinates, with the pens, brushes, fonts, bitmaps and
// clip rectangles they used, handed to a print session at EndPage. The
// graphics engine (velengine) provides the session; the GDI loads it by
// name ("velengine.DLL", export "velOpenPrintSession") on the first
// CreateDCW(L"WINSPOOL", ...).
#pragma once

#include "platform/devmode.h"
#include "platform/win_types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::platform::print {

// A device-independent bitmap: rows of `stride` bytes, top row first when
// `topDown`; 1, 4, 8 bits with a colour table of 0x00RRGGBB entries, or 24
// and 32 bits (blue first in memory).
struct Dib {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0;
  bool topDown = false;
  size_t stride = 0;
  std::vector<uint32_t> palette;
  std::vector<uint8_t> bits;
};

struct Pen {
  int style = 0;   // PS_SOLID, PS_DASH, ... PS_NULL
  int width = 0;   // device pixels; 0 and 1 are cosmetic
  COLORREF color = 0;
  std::vector<DWORD> dashes; // PS_USERSTYLE: dash, gap, ... in device pixels
};

struct Brush {
  enum class Kind { Null, Solid, Hatch, Pattern } kind = Kind::Null;
  COLORREF color = 0;       // solid colour, hatch lines
  COLORREF background = 0;  // hatch background (the DC's background colour)
  int hatch = 0;            // HS_ style
  std::shared_ptr<const Dib> pattern;
  uint64_t id = 0;          // the logical brush: same id, same realization
};

// One figure of a path: points with their kinds (PT_MOVETO first, then
// PT_LINETO or three PT_BEZIERTO per curve), in 1/16 device pixels.
struct Figure {
  std::vector<POINT> points;
  std::vector<BYTE> types;
  bool closed = false;
};

struct PathOp {
  std::vector<Figure> figures;
  bool fill = false;
  bool stroke = false;
  int fillMode = 1; // ALTERNATE 1, WINDING 2
  Pen pen;
  Brush brush;
  int rop2 = 13;
};

struct TextOp {
  std::u16string face;
  int height = 0; // em height in device pixels
  int weight = 400;
  bool italic = false;
  int escapement = 0; // tenths of a degree
  float stretch = 1.0f;
  std::u16string text;
  POINT origin{};          // baseline start, device pixels
  std::vector<LONG> dx;    // advances, may be empty
  COLORREF color = 0;
  std::optional<RECT> opaque;
  COLORREF opaqueColor = 0xFFFFFF;
};

struct BlitOp {
  std::shared_ptr<const Dib> source; // null: a pattern-only operation
  RECT destination{};
  RECT sourceRect{}; // in the source's pixels, y from the top
  DWORD rop3 = 0x00CC0020;
  Brush brush;
};

struct Op {
  std::variant<PathOp, TextOp, BlitOp> what;
  std::vector<RECT> clip; // empty: no clip beyond the page
};

struct Page {
  std::vector<Op> ops;
};

// Capabilities of the session's device, for GetDeviceCaps.
struct DeviceCaps {
  int horzRes = 0, vertRes = 0;   // printable pixels
  int horzSize = 0, vertSize = 0; // millimetres
  int logPixelsX = 300, logPixelsY = 300;
  int physicalWidth = 0, physicalHeight = 0;
  int offsetX = 0, offsetY = 0;
};

class Session {
public:
  virtual ~Session() = default;
  virtual DeviceCaps caps() const = 0;
  // output: the file the job goes to (DOCINFOW lpszOutput; empty: the
  // printer's port).
  virtual bool startDoc(std::u16string_view name, std::u16string_view output) = 0;
  virtual bool startPage() = 0;
  virtual bool endPage(const Page& page) = 0;
  virtual bool endDoc() = 0;
  virtual void abortDoc() = 0;
};

// The engine's export: a session for the printer, or null.
using OpenSessionFn = Session* (*)(const char16_t* printer, const DEVMODEW* devmode);

} // namespace vel::platform::print
