// Row cursors over flat and segmented band bitmaps.
#include "render/row_cursor.h"

#include "render/render_context.h"

namespace {

constexpr ptrdiff_t kSegmentUnit = 65536;

// Offset of bitmap row r of a segmented bitmap.
ptrdiff_t segmentedOffset(const RLRowCursor& c, int row) {
  const int rps = c.rowsPerSegment == 0 ? 1 : c.rowsPerSegment;
  int segment = row / rps;
  int inSegment = row % rps;
  if (inSegment < 0) {
    inSegment += rps;
    --segment;
  }
  return static_cast<ptrdiff_t>(segment) * c.segmentIndex * kSegmentUnit +
         static_cast<ptrdiff_t>(inSegment) * c.stride;
}

}  // namespace

void RLSetRowCursor(RenderContext* context, RLRowCursor* out, SHORT x, SHORT y) {
  const QMBITMAP* band = context->band;
  out->x = x;
  out->rowOffset = 0;
  out->bits = band->bmBits;
  out->segmentIndex = band->bmSegmentIndex;
  out->rowsPerSegment = band->bmScanSegment;
  out->fillBytes = band->bmFillBytes;
  out->rowsLeft = band->bmScanSegment;
  out->stride = static_cast<WORD>(band->bmPlanes * band->bmWidthBytes);
  out->rowIndex = 0;
  out->y = context->clipTop;
  if (y != context->clipTop) RLMoveRowCursor(out, y - context->clipTop);
}

void RLMoveRowCursor(RLRowCursor* c, int n) {
  c->rowIndex += n;
  c->y += n;
  if (c->segmentIndex == 0) {
    c->rowOffset += static_cast<ptrdiff_t>(n) * c->stride;
    return;
  }
  // Segmented: recompute from the row number, which lands where n single
  // steps would.
  c->rowOffset = segmentedOffset(*c, c->rowIndex);
  const int rps = c->rowsPerSegment == 0 ? 1 : c->rowsPerSegment;
  int inSegment = c->rowIndex % rps;
  if (inSegment < 0) inSegment += rps;
  c->rowsLeft = static_cast<WORD>(rps - inSegment);
}
