// Decoding of the glyph opcodes' operands and of glyph records, shared by the
// own glyph slot and the plug-in adapter.
#pragma once

#include <optional>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "render/render_context.h"

// One glyph of a glyph set, checked against the set's record.
struct RLGlyph {
  WORD height, width;
  DWORD rowBytes;     // ((width + 31) / 32) x 4
  const BYTE* bits;   // first row
};

// Glyph index of the current glyph set; nullopt when the set or the glyph
// does not hold together.
inline std::optional<RLGlyph> RLFindGlyph(const RenderContext* c, DWORD index) {
  const BYTE* set = c->glyphSet;
  const DWORD size = c->glyphSetSize;
  if (set == nullptr || size < 14) return std::nullopt;
  const DWORD count = vel::loadLE16(set + 12);
  if (index >= count || 14ull + 2ull * count > size) return std::nullopt;
  const unsigned long long start =
      14ull + 2ull * count + vel::loadLE16(set + 14 + 2 * index) + 4ull * index;
  if (start + 4 > size) return std::nullopt;
  RLGlyph g;
  g.height = vel::loadLE16(set + start);
  g.width = vel::loadLE16(set + start + 2);
  g.rowBytes = ((static_cast<DWORD>(g.width) + 31) / 32) * 4;
  if (start + 4 + static_cast<unsigned long long>(g.height) * g.rowBytes > size) return std::nullopt;
  g.bits = set + start + 4;
  return g;
}

// The part of a glyph at (x, y) inside the band clip: columns left of 0 are
// skipped through the source (bitOffset 0 to 7), rows above the clip top
// through the source rows, the rest cut at the clip's right and bottom.
struct RLGlyphPiece {
  int x, y, width, height;
  const BYTE* source;
  int bitOffset;
};
inline std::optional<RLGlyphPiece> RLCutGlyph(const RenderContext* c, const RLGlyph& g, int x, int y) {
  int w = g.width, h = g.height;
  if (x + w <= 0 || y + h <= c->clipTop || x >= c->clipRight || y >= c->clipBottom) return std::nullopt;
  RLGlyphPiece p{x, y, w, h, g.bits, 0};
  if (x < 0) {
    p.source += -x / 8;
    p.bitOffset = -x % 8;
    p.width += x;
    p.x = 0;
  }
  if (y < c->clipTop) {
    const int d = c->clipTop - y;
    p.source += static_cast<ptrdiff_t>(d) * g.rowBytes;
    p.height -= d;
    p.y = c->clipTop;
  }
  if (p.x + p.width > c->clipRight) p.width = c->clipRight - p.x;
  if (p.y + p.height > c->clipBottom) p.height = c->clipBottom - p.y;
  if (p.width <= 0 || p.height <= 0) return std::nullopt;
  return p;
}

// Calls draw(index) for every glyph of a glyph opcode, after moving X and Y as
// the opcode says. Returns the error value when the operands run out, else
// the first non-zero result of draw, else 0.
template <typename Draw>
WORD RLForEachGlyph(RenderContext* c, WORD opcode, Draw&& draw) {
  auto byteOperand = [&]() -> std::optional<BYTE> {
    if (c->bytes.left() < 1) return std::nullopt;
    return *c->bytes.next++;
  };
  auto wordOperand = [&]() -> std::optional<WORD> {
    if (c->words.left() < 2) return std::nullopt;
    const WORD v = vel::loadLE16(c->words.next);
    c->words.next += 2;
    return v;
  };
  int count = 1;
  if (opcode == 0x64) {
    auto n = byteOperand();
    if (!n) return kRLListError;
    count = *n;
  }
  const bool moves = opcode == 0x62 || opcode == 0x63 || opcode == 0x64;
  const bool byteIndex = opcode == 0x60 || opcode == 0x62 || opcode == 0x64;
  for (int i = 0; i < count; ++i) {
    if (moves) {
      auto dy = byteOperand();
      auto dx = byteOperand();
      if (!dy || !dx) return kRLListError;
      c->y = static_cast<SHORT>(c->y + static_cast<int8_t>(*dy));
      c->x = static_cast<SHORT>(c->x + static_cast<int8_t>(*dx));
    }
    DWORD index;
    if (byteIndex) {
      auto g = byteOperand();
      if (!g) return kRLListError;
      index = *g;
    } else {
      auto g = wordOperand();
      if (!g) return kRLListError;
      index = *g;
    }
    const WORD result = draw(index);
    if (result != 0) {
      // The cursor is left after the opcode's operands.
      if (moves || byteIndex) {
        const int rest = count - i - 1;
        const size_t skip = static_cast<size_t>(rest) * 3;
        c->bytes.next += skip <= c->bytes.left() ? skip : c->bytes.left();
      }
      return result;
    }
  }
  return 0;
}
