// Glyphs of the own output types: the glyph slot cuts each glyph of the
// current glyph set to the band and the output type's glyph-mask routine
// paints its set pixels in the foreground colour. Glyphs are always drawn
// transparently; the ROP3 code and the background mode do not apply.
#include "render/glyph_operands.h"
#include "render/layout.h"
#include "render/render_context.h"
#include "render/row_cursor.h"

namespace {

using namespace rllayout;


// One dithered 1-bit pixel: levels 0 and 255 clear and set; others set the
// pixel when the level is not below the matrix entry. The matrix is anchored
// at page position (0, 0) and walked with each pixel's own column.
inline void paintBit(BYTE* byte, int x, int y, BYTE level, const RenderContext* c, const BYTE* threshold) {
  const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
  bool set;
  if (level == 0) {
    set = false;
  } else if (level == 255) {
    set = true;
  } else {
    const int ty = ((y % c->matrixHeight) + c->matrixHeight) % c->matrixHeight;
    set = level >= threshold[ty * c->matrixWidth + x % c->matrixWidth];
  }
  *byte = set ? static_cast<BYTE>(*byte | bit) : static_cast<BYTE>(*byte & ~bit);
}

template <Layout L>
void glyphMask(RenderContext* c, RLRowCursor* cursor, const BYTE* source, SHORT bitOffset, DWORD rowBytes,
               WORD width, WORD height) {
  const int wb = c->band->bmWidthBytes;
  const int x0 = cursor->x;
  for (int row = 0; row < height; ++row, source += rowBytes, RLMoveRowCursor(cursor, 1)) {
    BYTE* dst = RLRowAddress(*cursor);
    const int y = cursor->y;
    for (int j = 0; j < width; ++j) {
      const int s = bitOffset + j;
      if (((source[s / 8] >> (7 - s % 8)) & 1) == 0) continue;
      const int x = x0 + j;
      if constexpr (L == Layout::Mono) {
        paintBit(dst + x / 8, x, y, c->foregroundValue, c, c->threshold[1]);
      } else if constexpr (L == Layout::Planar1) {
        for (int p = 0; p < 3; ++p) {
          paintBit(dst + p * wb + x / 8, x, y, static_cast<BYTE>(c->foreground >> (8 * p)), c, c->threshold[p]);
        }
      } else if constexpr (L == Layout::Indexed8) {
        dst[x] = c->foregroundValue;
      } else {
        for (int p = 0; p < 3; ++p) dst[p * wb + x] = static_cast<BYTE>(c->foreground >> (8 * p));
      }
    }
  }
}

}  // namespace

void RLGlyphMaskMono(RenderContext* c, RLRowCursor* r, const BYTE* s, SHORT o, DWORD b, WORD w, WORD h) {
  glyphMask<Layout::Mono>(c, r, s, o, b, w, h);
}
void RLGlyphMaskPlanar1(RenderContext* c, RLRowCursor* r, const BYTE* s, SHORT o, DWORD b, WORD w, WORD h) {
  glyphMask<Layout::Planar1>(c, r, s, o, b, w, h);
}
void RLGlyphMaskIndexed8(RenderContext* c, RLRowCursor* r, const BYTE* s, SHORT o, DWORD b, WORD w, WORD h) {
  glyphMask<Layout::Indexed8>(c, r, s, o, b, w, h);
}
void RLGlyphMaskPlanar8(RenderContext* c, RLRowCursor* r, const BYTE* s, SHORT o, DWORD b, WORD w, WORD h) {
  glyphMask<Layout::Planar8>(c, r, s, o, b, w, h);
}

SHORT RLDrawGlyphs(RenderContext* c, WORD opcode) {
  // The operands are read in every case, so that the list stays in step.
  RLRowCursor cursor{};
  const bool canDraw = c->band != nullptr && c->glyphMaskSlot != nullptr;
  if (canDraw) RLSetRowCursor(c, &cursor, 0, c->clipTop);
  const WORD result = RLForEachGlyph(c, opcode, [&](DWORD index) -> WORD {
    // A glyph the set does not hold (or a glyph opcode without a set) comes
    // from a damaged spool file: it draws nothing and ends the list.
    const auto glyph = RLFindGlyph(c, index);
    if (!glyph) return kRLListError;
    if (!canDraw) return 0;
    const auto piece = RLCutGlyph(c, *glyph, c->x, c->y);
    if (!piece) return 0;
    cursor.x = static_cast<SHORT>(piece->x);
    RLMoveRowCursor(&cursor, piece->y - cursor.y);
    c->glyphMaskSlot(c, &cursor, piece->source, static_cast<SHORT>(piece->bitOffset), glyph->rowBytes,
                     static_cast<WORD>(piece->width), static_cast<WORD>(piece->height));
    return 0;
  });
  return static_cast<SHORT>(result);
}
