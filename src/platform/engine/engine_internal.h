// Private records of the stand-in graphics engine shared by its files. Each
// public engine object is the head of one of these records; a service that
// receives an object reaches its record by a static cast (the engine only
// ever hands out its own records).
#pragma once

#include "engine/engine.h"

#include <functional>

namespace vel::engine {

struct Clip::Record : CLIPOBJ {
  std::vector<RECTL> rects;
  size_t enumPos = 0;
  ULONG enumLimit = 0;
};

struct Path::Record : PATHOBJ {
  std::vector<Figure> figures;
  // Clip-line enumeration state.
  struct Segment {
    POINTFIX a, b;
  };
  std::vector<Segment> segments;
  size_t segment = 0;
  std::vector<RUN> runs; // of the current segment
  size_t run = 0;
  bool started = false;
  LONG styleState = 0;
  const CLIPOBJ* clipFor = nullptr;
  void recount();
};

struct Xlate::Record : XLATEOBJ {
  std::vector<ULONG> sourcePalette; // 0x00RRGGBB
  std::vector<ULONG> table;         // device colours
};

struct Brush::Record : BRUSHOBJ {
  enum class Kind { Solid, Hatch, Pattern } kind = Kind::Solid;
  ULONG hatch = 0;
  COLORREF foreground = 0, background = 0xFFFFFF;
  std::shared_ptr<Surface> pattern;
  std::shared_ptr<Xlate> xlate;
  std::shared_ptr<Surface> hatchBits;
  std::shared_ptr<Xlate> hatchXlate;
  // The realization the driver allocated, kept with the brush; it belongs
  // to the device it was made for.
  void* allocation = nullptr;
  const void* realizedFor = nullptr;
  int realizeCount = 0;
  // Set by the device while a call that uses the brush runs.
  std::function<BOOL(Record&)> realize;
  const void* boundTo = nullptr;
  void dropRealization();
};

struct Font::Record : FONTOBJ {
  Spec spec;
  std::shared_ptr<platform::FontFace> face;
  std::vector<BYTE> ifi; // IFIMETRICS and the family name behind it
  XFORML xform{};
  struct Xform : XFORMOBJ {
    Record* font = nullptr;
  } xo;
  bool simulateBold = false, simulateItalic = false;
  // FONTOBJ_cGetGlyphs results, kept while the font lives.
  std::map<HGLYPH, std::vector<BYTE>> glyphBits;
  std::map<HGLYPH, GLYPHDEF> glyphDefs;
  GLYPHBITS* glyphBitsOf(HGLYPH glyph);
};

struct Text::Record : STROBJ {
  std::shared_ptr<Font> font;
  std::u16string chars;
  std::vector<GLYPHPOS> positions;
  size_t enumPos = 0;
};

// Engine-side record of an enabled driver (the HDEV).
struct PrinterDevice::Record {
  PrinterDevice* device = nullptr;
  std::u16string driverName;
  DHPDEV pdev = nullptr;
};

// Surfaces made by EngCreateBitmap (the HSURF / HBITMAP).
struct EngSurfaceRecord {
  SURFOBJ so{};
  FLONG hooks = 0;
  bool banding = false;
  PrinterDevice::Record* device = nullptr;
  bool ownsBits = false;
  std::vector<BYTE> bits;
};
EngSurfaceRecord* surfaceRecord(HSURF surface);

ULONG nextUnique();

} // namespace vel::engine
