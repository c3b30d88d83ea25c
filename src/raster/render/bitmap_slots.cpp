// Bitmap and stretch slots of the own output types. Their drawing (blits and
// stretching) is not built yet: the slots draw nothing.
#include "render/render_context.h"

SHORT RLStretchBitmap(RenderContext*) { return 0; }
SHORT RLBltBitmapMono(RenderContext*) { return 0; }
SHORT RLBltBitmapPlanar1(RenderContext*) { return 0; }
SHORT RLBltBitmapIndexed8(RenderContext*) { return 0; }
SHORT RLBltBitmapPlanar8(RenderContext*) { return 0; }
