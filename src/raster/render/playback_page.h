// The playback page: the page spool file of one display list, its object
// cache (20 pinned or cached spool records in host memory) and its render
// context. Used by one thread; the block is allocated and zeroed by the host.
#pragma once

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/render_api.h"

struct RenderContext;

inline constexpr int kRLCacheSlots = 20;

struct RLCacheSlot {
  DWORD id;        // 0 = empty
  DWORD inUse;     // pinned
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

// A cached spool record and its size.
struct RLObject {
  const BYTE* record = nullptr;
  DWORD size = 0;
  explicit operator bool() const { return record != nullptr; }
};

// Finds the object and pins it; an empty object when the id cannot be found
// or loaded (not indexed, bad record, short read, host memory exhausted).
RLObject RLLookupObject(RLPageContext* page, DWORD id);
// Unpins; bitmaps, stretch bitmaps and chunks are freed at once, brushes and
// glyph sets stay cached. An id of 0 or one not cached is ignored.
void RLReleaseObject(RLPageContext* page, DWORD id);

// Address of the bits of a cached bitmap (type 3) or stretch bitmap (type 11)
// record, computed from its palette count; null for other records.
const BYTE* RLBitmapBits(const BYTE* record);
