// The direct band device: band operations drawn at once into the memory
// bitmap of a direct page through a render context of the renderer.
#include "record/direct_band_device.h"

#include <cstring>

#include "platform/byte_order.h"
#include "record/output.h"
#include "record/recording_page.h"
#include "render/render_context.h"

namespace {

// The context's objects come from the page's own table by id.
RLObject lookupObject(void* owner, DWORD id) {
  auto* device = static_cast<DirectBandDevice*>(owner);
  RLObject object;
  object.record = device->page()->LookupDirectObject(id, &object.size);
  if (object.record == nullptr) object.size = 0;
  return object;
}

void releaseObject(void* owner, DWORD id) { static_cast<DirectBandDevice*>(owner)->page()->ReleaseDirectObject(id); }

}  // namespace

DirectBandDevice::DirectBandDevice(WORD /*band*/, RBPage* page)
    : BandDevice(0, static_cast<WORD>(page->PageHeight() - 1), page) {
  RBPageHandle* handle = page->handle();
  const SHORT result = RLCreateRenderContext(this, &m_context, page->Type(), static_cast<const DWORD*>(handle->palette),
                                             page->HostContext(), &handle->callbacks, page->PageStuff());
  if (result != 0) {
    m_context = nullptr;
    page->setStatus(result);
    return;
  }
  m_context->objects = RLObjectSource{lookupObject, releaseObject};
  m_context->flags |= 1;  // direct objects
  m_context->brushId = 0;
  m_context->bitmapId = 0;
  SetBitmap(page->MemoryBitmap());
}

DirectBandDevice::~DirectBandDevice() {
  if (m_context != nullptr) {
    releaseCurrent();
    RLDestroyRenderContext(m_context);
  }
}

void DirectBandDevice::SetBitmap(QMBITMAP* bitmap) {
  if (m_context == nullptr || bitmap == nullptr) return;
  m_context->band = bitmap;
  m_context->bandClip = 0;
  m_context->clipLeft = 0;
  m_context->clipTop = 0;
  m_context->clipRight = static_cast<SHORT>(bitmap->bmWidth);
  m_context->clipBottom = static_cast<SHORT>(bitmap->bmHeight);
}

void DirectBandDevice::releaseCurrent() {
  RenderContext* c = m_context;
  if (c->brushRecord != nullptr && c->brushRecord != c->inlineBrush && c->brushId != 0)
    RLContextRelease(c, c->brushId);
  c->brushRecord = nullptr;
  c->brushId = 0;
}

void DirectBandDevice::SetRopBrush(BYTE rop3, DWORD ref) {
  if (m_context == nullptr) return;
  RenderContext* c = m_context;
  c->rop3 = rop3;
  if (ref == 0) return;
  if ((ref & raster::kInlineBrushTag) == raster::kInlineBrushTag) {
    releaseCurrent();
    RLSetInlineBrush(c, ref);
    c->brushSelectSlot(c);
    return;
  }
  const RLObject object = RLContextLookup(c, ref);
  if (!object || object.size < raster::kBrushRecordSize) {
    if (object) RLContextRelease(c, ref);
    return;
  }
  // The new brush is pinned before the old one is released, so the same
  // brush selected again stays pinned.
  releaseCurrent();
  c->brushId = vel::loadLE32(object.record);
  c->brushRecord = object.record;
  c->brushSelectSlot(c);
}

void DirectBandDevice::SetColors(BYTE mode, COLORREF foreground, COLORREF background) {
  if (m_context == nullptr) return;
  m_context->backgroundMode = mode;
  m_context->foreground = foreground;
  m_context->background = background;
  RLDeriveColours(m_context);
}

void DirectBandDevice::SetPen(BYTE style, const BYTE* /*dash*/) {
  if (m_context != nullptr) m_context->penStyle = style;
}

void DirectBandDevice::SetY(WORD y) {
  if (m_context != nullptr) m_context->y = static_cast<SHORT>(y);
}
void DirectBandDevice::SetX(WORD x) {
  if (m_context != nullptr) m_context->x = static_cast<SHORT>(x);
}
void DirectBandDevice::SetX2(WORD x2) {
  if (m_context != nullptr) m_context->x2 = static_cast<SHORT>(x2);
}

void DirectBandDevice::Span(WORD y, WORD x1, WORD x2) {
  if (m_context == nullptr) return;
  RenderContext* c = m_context;
  c->y = static_cast<SHORT>(y);
  c->x = static_cast<SHORT>(x1);
  c->x2 = static_cast<SHORT>(x2);
  const auto width = static_cast<SHORT>(c->x2 - c->x);
  if (width > 0) c->fillSlot(c, static_cast<WORD>(width), 1);
}

void DirectBandDevice::FillRect(WORD top, WORD left, WORD bottom, WORD right) {
  if (m_context == nullptr) return;
  RenderContext* c = m_context;
  c->y = static_cast<SHORT>(top);
  c->x = static_cast<SHORT>(left);
  const auto width = static_cast<WORD>(right - left), height = static_cast<WORD>(bottom - top);
  // Extents that wrapped (right left of left) draw nothing.
  if (width == 0 || height == 0 || width >= 0x8000 || height >= 0x8000) return;
  c->fillSlot(c, width, height);
}

void DirectBandDevice::Line(WORD x0, WORD y0, WORD x1, WORD y1) {
  if (m_context == nullptr) return;
  RenderContext* c = m_context;
  SHORT ax = static_cast<SHORT>(x0), ay = static_cast<SHORT>(y0), bx = static_cast<SHORT>(x1),
        by = static_cast<SHORT>(y1);
  const QMRECT clip{c->clipLeft, c->clipTop, c->clipRight, c->clipBottom};
  // A line wholly outside draws nothing and leaves the position. Otherwise
  // the whole line is set up and the line slot cuts it to the clip, as in
  // playback: a line cut here would lose its last pixel inside, the end
  // point never being drawn.
  if (RBClipLine(&ax, &ay, &bx, &by, &clip) != 0) return;
  LineDDARecord record{};
  c->y = static_cast<SHORT>(y0);
  c->x = static_cast<SHORT>(x0);
  RLLineSetup(static_cast<SHORT>(x0), static_cast<SHORT>(y0), static_cast<SHORT>(x1), static_cast<SHORT>(y1),
              c->penStyle != 0, &record);
  c->line = &record;
  c->lineSlot(c);
  c->line = nullptr;
}

void DirectBandDevice::LineDDA(const LineDDARecord* record) {
  if (m_context == nullptr || record == nullptr) return;
  RenderContext* c = m_context;
  LineDDARecord copy = *record;
  c->y = copy.y0;
  c->x = copy.x0;
  c->line = &copy;
  c->lineSlot(c);
  c->line = nullptr;
}

void DirectBandDevice::SetLineStyle(WORD position) {
  if (m_context != nullptr) m_context->stylePosition = position;
}

// Draws the object ref at (x, y) with slot when it is of the given type; the
// lookup's pin is given back afterwards.
void DirectBandDevice::drawObject(WORD x, WORD y, DWORD ref, WORD type) {
  if (m_context == nullptr) return;
  RenderContext* c = m_context;
  c->x = static_cast<SHORT>(x);
  c->y = static_cast<SHORT>(y);
  const RLObject object = RLContextLookup(c, ref);
  if (!object) return;
  if (vel::loadLE16(object.record + raster::kObjTypeOffset) == type) {
    if (type == kRplBitmap) {
      RLSetCurrentBitmap(c, ref, object);
      c->blitSlot(c);
    } else {
      c->stretchId = ref;
      c->stretch = object.record;
      c->stretchSize = object.size;
      c->stretchSlot(c);
    }
  }
  c->bitmap = nullptr;
  c->bitmapId = 0;
  c->bitmapBits = nullptr;
  c->bitmapSize = c->bitmapBitsSize = 0;
  c->stretch = nullptr;
  c->stretchId = 0;
  c->stretchSize = 0;
  RLContextRelease(c, ref);
}
