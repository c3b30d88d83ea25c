// A render context of one output type drawing into a band bitmap of its own,
// for tests and benchmarks of the drawing slots without a display list.
#pragma once

#include <cstring>

#include "render/lines.h"
#include "render/render_context.h"
#include "testing/spool_builder.h"
#include "testing/test_host.h"

namespace rastertest {

inline BYTE planesFor(RenderType type) { return (type == kRenderPlanar1 || type == kRenderPlanar8) ? 3 : 1; }
inline BYTE bitsFor(RenderType type) { return (type == kRenderIndexed8 || type == kRenderPlanar8) ? 8 : 1; }

struct ContextFixture {
  TestHost host;
  PAGESTUFFtag page;
  BandBitmap band;
  RenderContext* context = nullptr;
  SHORT createResult;

  // A band of width x height pixels at page lines top .. top + height - 1.
  ContextFixture(RenderType type, WORD width, WORD height, SHORT top = 0, const DWORD* palette = nullptr,
                 BYTE fill = 0, BYTE patternScale = 1)
      : page(pageStuff(width, static_cast<uint16_t>(top + height), static_cast<uint16_t>(top + height), patternScale)),
        band(width, height, planesFor(type), bitsFor(type), fill) {
    createResult = RLCreateRenderContext(&host, &context, type, palette, host.context(), host.callbacks(), &page);
    if (context == nullptr) return;
    context->band = &band.header;
    context->clipLeft = 0;
    context->clipTop = top;
    context->clipRight = static_cast<SHORT>(width);
    context->clipBottom = static_cast<SHORT>(top + height);
  }
  ~ContextFixture() {
    if (context != nullptr) RLDestroyRenderContext(context);
  }

  // Makes an inline solid brush current, as opcode 0x10 does.
  void solidBrush(COLORREF colour) {
    std::memset(context->inlineBrush, 0, sizeof context->inlineBrush);
    vel::storeLE16(context->inlineBrush + raster::kObjTypeOffset, kRplBrush);
    vel::storeLE32(context->inlineBrush + raster::kBrushColourOffset, colour & 0xFFFFFF);
    context->brushId = 0xFF000000u | colour;
    context->brushRecord = context->inlineBrush;
    context->brushSelectSlot(context);
  }
  void colours(COLORREF foreground, COLORREF background, DWORD mode = kRLBackgroundTransparent) {
    context->foreground = foreground;
    context->background = background;
    context->backgroundMode = mode;
    RLDeriveColours(context);
  }
  SHORT fill(SHORT x, SHORT y, WORD width, WORD height) {
    context->x = x;
    context->y = y;
    return context->fillSlot(context, width, height);
  }
  void line(SHORT x0, SHORT y0, SHORT x1, SHORT y1) {
    LineDDARecord record{};
    RLLineSetup(x0, y0, x1, y1, RLLineIsStyled(context), &record);
    context->line = &record;
    context->lineSlot(context);
    context->line = nullptr;
  }
};

}  // namespace rastertest
