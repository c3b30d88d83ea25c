// Bitmap, stretch and glyph slots of the own output types. Their drawing
// (blits, stretching and glyph masks) is not built yet: the slots keep the
// list in step (the glyph slot reads its operands) and draw nothing.
#include "render/glyph_operands.h"
#include "render/render_context.h"

SHORT RLStretchBitmap(RenderContext*) { return 0; }
SHORT RLBltBitmapMono(RenderContext*) { return 0; }
SHORT RLBltBitmapPlanar1(RenderContext*) { return 0; }
SHORT RLBltBitmapIndexed8(RenderContext*) { return 0; }
SHORT RLBltBitmapPlanar8(RenderContext*) { return 0; }

SHORT RLDrawGlyphs(RenderContext* c, WORD opcode) {
  return static_cast<SHORT>(RLForEachGlyph(c, opcode, [](DWORD) -> WORD { return 0; }));
}
