// The playback page: the page spool file of one display list, its object
// cache (20 pinned or cached spool records in host memory) and its render
// context. Used by one thread; the block is allocated and zeroed by the host.
#pragma once

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/render_api.h"
#include "render/render_context.h"

inline constexpr int kRLCacheSlots = 20;

struct RLCacheSlot {
  DWORD id;        // 0 = empty
  DWORD pins;      // lookups not yet released; 0: cached only
  RBPAHandle handle;
  BYTE* record;    // the whole spool record, header included
  DWORD size;      // the record's size, checked at load
};

struct RLPageContext {
  void* host;
  RBPACallbackTable callbacks;
  RenderContext* renderContext;
  HFILE spoolFile;
  DWORD lastIndexOffset;
  RBPAHandle indexHandle;
  BYTE* index;            // the one cached index block (65526 bytes), or null
  DWORD indexOffset;      // file offset of the block it holds
  RLCacheSlot slots[kRLCacheSlots];
  WORD roundRobin;        // the slot most recently filled
  WORD bandCount, bandWidth, bandHeight, lastBandHeight;
};

// Finds the object and pins it once more; an empty object when the id cannot
// be found or loaded (not indexed, bad record, short read, host memory
// exhausted). Every lookup that found an object is matched by one release.
RLObject RLLookupObject(RLPageContext* page, DWORD id);
// Drops one pin. When none is left, bitmaps, stretch bitmaps and chunks are
// freed, brushes and glyph sets stay cached. An id of 0 or one not cached is
// ignored.
void RLReleaseObject(RLPageContext* page, DWORD id);
// Whether a spool record of size bytes holds together: every count, extent
// and row the renderer reads from it lies inside it.
bool RLRecordIsSound(const BYTE* record, DWORD size);
// The same for a bitmap header (an RplBitmap's, or the one embedded in a
// stretch bitmap) with size bytes from its start and its bits at bitsOffset:
// flat, rows that hold (pixel offset + width) pixels, all rows inside.
bool RLBitmapHeaderIsSound(const BYTE* header, DWORD size, DWORD bitsOffset);

// Address of the bits of a cached bitmap (type 3) or stretch bitmap (type 11)
// record, computed from its palette count; null for other records.
const BYTE* RLBitmapBits(const BYTE* record);
