// The renderer's position in a band bitmap. Rows of a segmented bitmap lie in
// segments of rowsPerSegment rows, each segment segmentIndex x 64 KiB after
// the previous; a flat bitmap (segment index 0) steps by the stride alone.
// The row is kept as an offset from the bits so that a cursor may stand on a
// row outside the bitmap (a line passing above the band) without forming an
// address there; rowIndex tells whether the row exists.
#pragma once

#include <cstddef>

#include "platform/win_types.h"
#include "raster/qm_bitmap.h"

struct RenderContext;

struct RLRowCursor {
  // Not cut to 16 bits: a long line walked from a coordinate near the edge
  // must not wrap back into the clip while its row lies far away.
  int x;
  int y;                  // page line
  ptrdiff_t rowOffset;    // from the bitmap's bits to the row of line y
  WORD segmentIndex;
  WORD rowsLeft;          // rows left in the current segment
  WORD rowsPerSegment;
  WORD stride;            // planes x row bytes
  WORD fillBytes;
  BYTE* bits;
  int rowIndex;           // y - clip top: the bitmap row
};

// Positions a cursor at (x, y) of the context's band bitmap.
void RLSetRowCursor(RenderContext* context, RLRowCursor* out, SHORT x, SHORT y);
// Moves the cursor by n rows (either direction).
void RLMoveRowCursor(RLRowCursor* cursor, int n);
inline BYTE* RLRowAddress(const RLRowCursor& cursor) { return cursor.bits + cursor.rowOffset; }
