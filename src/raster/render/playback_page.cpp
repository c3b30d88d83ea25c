// Playback pages: opening and closing, the spool reader, the index-block
// walk and the object cache. Every count, size and offset read from the spool
// file is checked against its record before use.
#include "render/playback_page.h"

#include <cstring>

#include "platform/byte_order.h"
#include "platform/files.h"
#include "raster/spool_format.h"
#include "render/render_context.h"


namespace {

// The page spool file is read with the 16-bit runtime's file functions,
// unless a host (a test) installs a reader of its own.
const RLSpoolFileReader kDefaultReader{_llseek, _lread};
// One reader serves every page: a change through RLSetSpoolFileReader also reaches pages already
// open.
RLSpoolFileReader g_reader = kDefaultReader;

// Succeeds only when the seek lands exactly on offset and all count bytes arrive; a short read
// counts as failure. Offsets above 0x7FFFFFFF are refused because the seek takes a signed LONG. On
// success the file position is left right behind the bytes read, which load relies on.
bool readAt(RLPageContext* page, DWORD offset, void* buffer, DWORD count) {
  if (g_reader.seek == nullptr || g_reader.read == nullptr || offset > 0x7FFFFFFFu) return false;
  if (g_reader.seek(page->spoolFile, static_cast<LONG>(offset), 0) != static_cast<LONG>(offset)) return false;
  return g_reader.read(page->spoolFile, buffer, count) == count;
}

RBPAHandle pageAlloc(RLPageContext* page, DWORD bytes) {
  return page->callbacks.RBPAGlobalAlloc(page->host, page, kRBPAAllocFlags, bytes);
}

// For locked blocks only, since it unlocks before it frees. A block whose lock failed goes
// straight to RBPAGlobalFree instead.
void pageFree(RLPageContext* page, RBPAHandle handle) {
  page->callbacks.RBPAGlobalUnLock(page->host, handle);
  page->callbacks.RBPAGlobalFree(page->host, handle, page);
}

void dropIndexBlock(RLPageContext* page) {
  if (page->indexHandle != 0) pageFree(page, page->indexHandle);
  page->indexHandle = 0;
  page->index = nullptr;
  page->indexOffset = 0;
}

// Reads the index block at offset into the one buffer.
bool readIndexBlock(RLPageContext* page, DWORD offset) {
  // The buffer is allocated once and then reused for each later block, so reading a block replaces
  // the one cached before.
  if (page->index == nullptr) {
    const RBPAHandle handle = pageAlloc(page, raster::kIndexBlockSize);
    if (handle == 0) return false;
    void* block = page->callbacks.RBPAGlobalLock(page->host, handle);
    if (block == nullptr) {
      page->callbacks.RBPAGlobalFree(page->host, handle, page);
      return false;
    }
    page->indexHandle = handle;
    page->index = static_cast<BYTE*>(block);
  }
  // The count is checked here so that searchBlock can index entries without a bound of its own.
  // After a failure the buffer may hold part of another block and no longer match indexOffset, so
  // it is dropped rather than kept.
  if (!readAt(page, offset, page->index, raster::kIndexBlockSize) ||
      vel::loadLE16(page->index + raster::kIndexCountOffset) > raster::kIndexMaxEntries) {
    dropIndexBlock(page);
    return false;
  }
  page->indexOffset = offset;
  return true;
}

// Binary search that needs the entries in ascending order of id. An id outside the first and last
// entry is turned away at once; offset is written only on a hit.
bool searchBlock(const BYTE* block, DWORD id, DWORD* offset) {
  const int count = vel::loadLE16(block + raster::kIndexCountOffset);
  if (count == 0) return false;
  auto entry = [&](int i) { return block + raster::kIndexEntriesOffset + i * raster::kIndexEntrySize; };
  if (id < vel::loadLE32(entry(0)) || id > vel::loadLE32(entry(count - 1))) return false;
  int low = 0, high = count - 1;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const DWORD midId = vel::loadLE32(entry(mid));
    if (midId == id) {
      *offset = vel::loadLE32(entry(mid) + 4);
      return true;
    }
    if (midId < id) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return false;
}

// The id's file offset through the cached block and the chain of blocks.
// Links point to earlier blocks (lower offsets); a link that does not is
// taken as the end of the chain, so a damaged chain cannot loop.
bool findOffset(RLPageContext* page, DWORD id, DWORD* offset) {
  const DWORD last = page->lastIndexOffset;
  DWORD start = last;
  DWORD searched = 0;  // the cached block, already searched
  if (page->index != nullptr) {
    if (searchBlock(page->index, id, offset)) return true;
    const DWORD link = vel::loadLE32(page->index + raster::kIndexLinkOffset);
    // The cached block is the last one and links to nothing, so there is no other block to search.
    if (link == 0 && page->indexOffset == last) return false;
    searched = page->indexOffset;
    // The search goes on from the cached block towards lower offsets and wraps to the last block
    // at the end of the chain, so blocks on both sides of the cached one are reached.
    start = (link != 0 && link < page->indexOffset) ? link : last;
  }
  DWORD current = start;
  // Counts arrivals at the last block. Starting there already uses up the one visit allowed.
  int wraps = current == last ? 1 : 0;
  for (;;) {
    if (!readIndexBlock(page, current)) return false;
    if (searchBlock(page->index, id, offset)) return true;
    const DWORD link = vel::loadLE32(page->index + raster::kIndexLinkOffset);
    const DWORD next = (link != 0 && link < current) ? link : last;
    // With blocks at 900, 500 and 100 and 500 cached, the walk reads 100, wraps to 900 (wraps
    // becomes 1) and stops because 900 links to 500, already searched. With nothing cached it
    // reads 900, 500, 100 and stops when the next step would be 900 again.
    if (next == last && ++wraps > 1) return false;
    if (next == start || next == searched) return false;
    current = next;
  }
}

// Bytes of one plane row that hold the pixels of a bitmap row.
ULONGLONG rowBytesNeeded(DWORD pixelOffset, DWORD width, DWORD bitsPixel) {
  // Rounds up to whole bytes: 10 pixels from pixel offset 3 at 1 bit each take 13 bits, so 2
  // bytes.
  return ((static_cast<ULONGLONG>(pixelOffset) + width) * bitsPixel + 7) / 8;
}

}  // namespace

// Minimum sizes and internal extents of the records the renderer reads.
// Bitmaps are taken flat only (no segment fields), with rows that hold
// their pixels.
bool RLRecordIsSound(const BYTE* r, DWORD size) {
  if (size < raster::kObjHeaderSize) return false;
  switch (vel::loadLE16(r + raster::kObjTypeOffset)) {
    case kRplChunk:
    case kRplContinuation: {
      // The fixed part must be present before the stream counts in it are read; the same order
      // holds for the palette counts below.
      if (size < raster::kChunkHeaderSize) return false;
      const ULONGLONG streams = 4ull * vel::loadLE16(r + raster::kChunkDwordCountOffset) +
                                2ull * vel::loadLE16(r + raster::kChunkWordCountOffset) +
                                vel::loadLE16(r + raster::kChunkByteCountOffset);
      return raster::kChunkHeaderSize + streams <= size;
    }
    case kRplBrush:
      return size >= raster::kBrushRecordSize;
    case kRplBitmap:
      if (size < raster::kBitmapPaletteOffset) return false;
      return RLBitmapHeaderIsSound(r, size, raster::bitmapBitsOffset(vel::loadLE16(r + raster::kBitmapPaletteCountOffset)));
    case kRplStretchBitmap: {
      if (size < raster::kStretchPaletteOffset) return false;
      const DWORD bits = raster::stretchBitsOffset(vel::loadLE16(r + raster::kStretchPaletteCountOffset));
      // The embedded header is a bitmap header whose bits follow its palette.
      return RLBitmapHeaderIsSound(r + raster::kStretchEmbeddedOffset, size - raster::kStretchEmbeddedOffset,
                                   bits - raster::kStretchEmbeddedOffset);
    }
    default:
      return true;
  }
}

// size and bitsOffset both count from h, which is why the stretch case subtracts the offset of the
// embedded header from each.
bool RLBitmapHeaderIsSound(const BYTE* h, DWORD size, DWORD bitsOffset) {
  const DWORD rows = vel::loadLE16(h + raster::kBitmapHeightOffset);
  const DWORD width = vel::loadLE16(h + raster::kBitmapWidthOffset);
  const DWORD planes = h[raster::kBitmapPlanesOffset];
  const DWORD rowBytes = vel::loadLE16(h + raster::kBitmapRowBytesOffset);
  if (vel::loadLE16(h + 22) != 0 || vel::loadLE16(h + 24) != 0 || vel::loadLE16(h + 26) != 0) return false;
  // A bitmap without rows has no pixels to hold, so its row size is not tested.
  if (rows != 0 && rowBytes < rowBytesNeeded(h[raster::kBitmapPixelOffsetOffset], width, h[raster::kBitmapBitsPixelOffset]))
    return false;
  // Needs 64 bits: 65535 rows of 65535 bytes in 255 planes come to about 1.1e12, which would wrap
  // in a DWORD and could pass as small.
  return static_cast<ULONGLONG>(bitsOffset) + static_cast<ULONGLONG>(rows) * planes * rowBytes <= size;
}

namespace {

DWORD freeSlot(RLPageContext* page, RLCacheSlot& slot) {
  // Taken before the slot is cleared; RLCompact adds it to its total.
  const DWORD size = slot.size;
  pageFree(page, slot.handle);
  slot = RLCacheSlot{};
  return size;
}

// Returns a cleared slot: an empty one (id 0) if there is one, else the first unpinned one after
// the round-robin index, whose object is freed. The slot at the index itself is tried last.
int chooseSlot(RLPageContext* page) {
  for (int i = 0; i < kRLCacheSlots; ++i) {
    if (page->slots[i].id == 0) return i;
  }
  for (int t = 1; t <= kRLCacheSlots; ++t) {
    const int i = (page->roundRobin + t) % kRLCacheSlots;
    if (page->slots[i].pins == 0) {
      freeSlot(page, page->slots[i]);
      return i;
    }
  }
  // Every slot is pinned: the slot at the round-robin index is taken over;
  // its object is no longer tracked (its users keep it).
  const int i = page->roundRobin % kRLCacheSlots;
  page->slots[i] = RLCacheSlot{};
  return i;
}

// Fills the slot only after every check has passed, so a failed load leaves it empty. The new
// object starts with one pin, which belongs to the caller of RLLookupObject.
bool load(RLPageContext* page, DWORD offset, DWORD id, RLCacheSlot* slot) {
  BYTE header[raster::kObjHeaderSize];
  if (!readAt(page, offset, header, sizeof header)) return false;
  const DWORD size = vel::loadLE32(header + raster::kObjSizeOffset);
  // The first test keeps the subtraction from wrapping below zero. The body is limited to 65535
  // bytes, and the id in the record must match the one the index promised.
  if (size < raster::kObjHeaderSize || size - raster::kObjHeaderSize > 0xFFFF ||
      vel::loadLE32(header + raster::kObjIdOffset) != id) {
    return false;
  }
  const RBPAHandle handle = pageAlloc(page, size);
  if (handle == 0) return false;
  BYTE* record = static_cast<BYTE*>(page->callbacks.RBPAGlobalLock(page->host, handle));
  if (record == nullptr) {
    page->callbacks.RBPAGlobalFree(page->host, handle, page);
    return false;
  }
  std::memcpy(record, header, sizeof header);
  // The reader's position is right after the header.
  const DWORD rest = size - raster::kObjHeaderSize;
  if ((rest != 0 && (g_reader.read == nullptr ||
                     g_reader.read(page->spoolFile, record + raster::kObjHeaderSize, rest) != rest)) ||
      !RLRecordIsSound(record, size)) {
    pageFree(page, handle);
    return false;
  }
  *slot = RLCacheSlot{id, 1, handle, record, size};
  return true;
}

}  // namespace

// The reader is copied, so the caller's struct need not outlive the call; null brings back the
// default functions.
void RLSetSpoolFileReader(const RLSpoolFileReader* reader) {
  g_reader = reader != nullptr ? *reader : kDefaultReader;
}

// Each successful lookup adds a pin that one RLReleaseObject takes back. While pinned, the object
// is neither evicted to make room nor freed by RLCompact.
RLObject RLLookupObject(RLPageContext* page, DWORD id) {
  // Id 0 marks an empty slot and would match one in the loop below. An index offset of 0 means
  // there is no index to search.
  if (page->lastIndexOffset == 0 || id == 0) return {};
  for (RLCacheSlot& slot : page->slots) {
    if (slot.id == id) {
      ++slot.pins;
      return {slot.record, slot.size};
    }
  }
  DWORD offset = 0;
  // Done before a slot is chosen, so an id that is not found evicts nothing.
  if (!findOffset(page, id, &offset)) return {};
  const int i = chooseSlot(page);
  // The next eviction starts its search behind this slot, so the newest object is considered last.
  page->roundRobin = static_cast<WORD>(i);
  if (!load(page, offset, id, &page->slots[i])) return {};
  return {page->slots[i].record, page->slots[i].size};
}

void RLReleaseObject(RLPageContext* page, DWORD id) {
  if (id == 0) return;
  for (RLCacheSlot& slot : page->slots) {
    if (slot.id != id) continue;
    if (slot.pins > 0) --slot.pins;
    if (slot.pins != 0) return;
    const WORD type = vel::loadLE16(slot.record + raster::kObjTypeOffset);
    // Bitmaps and chunks are freed with their last pin. Other types, such as brushes, stay cached
    // without pins until their slot is needed, RLCompact runs or the page closes.
    if (type == kRplBitmap || type == kRplStretchBitmap || type == kRplChunk || type == kRplContinuation) {
      freeSlot(page, slot);
    }
    return;
  }
}

// The bits start behind the palette, so their place depends on its entry count. The record must
// have passed RLRecordIsSound, as those from RLLookupObject have; other types give null.
const BYTE* RLBitmapBits(const BYTE* record) {
  switch (vel::loadLE16(record + raster::kObjTypeOffset)) {
    case kRplBitmap:
      return record + raster::bitmapBitsOffset(vel::loadLE16(record + raster::kBitmapPaletteCountOffset));
    case kRplStretchBitmap:
      return record + raster::stretchBitsOffset(vel::loadLE16(record + raster::kStretchPaletteCountOffset));
    default:
      return nullptr;
  }
}

SHORT RLOpenPage(RLPageContext* page, const PAGESTUFFtag* pageStuff, RenderType type, const DWORD* palette,
                 const RBPACallbackTable* callbacks, void* host, HFILE spoolFile, DWORD lastIndexOffset) {
  // A null page asks for the size of the context the caller has to provide.
  if (page == nullptr) return static_cast<SHORT>(sizeof(RLPageContext));
  std::memset(static_cast<void*>(page), 0, sizeof(RLPageContext));
  if (pageStuff == nullptr || callbacks == nullptr) return -1;
  const BYTE* ps = pageStuff->bytes;
  // Rotation exchanges the two page extents: the bands are then stacked along the other axis.
  const bool rotated = ps[raster::kPsRotated] != 0;
  const DWORD extent = vel::loadLE16(ps + (rotated ? raster::kPsBandAxisWidth : raster::kPsBandAxisHeight));
  const WORD bandWidth = vel::loadLE16(ps + (rotated ? raster::kPsBandAxisHeight : raster::kPsBandAxisWidth));
  const DWORD n = vel::loadLE16(ps + raster::kPsBandCount);
  const DWORD h = vel::loadLE16(ps + raster::kPsBandHeight);
  const DWORD l = vel::loadLE16(ps + raster::kPsLastBandHeight);
  // All bands but the last have the full height and together they must fill the extent exactly: 7
  // bands of 512 with a last one of 228 give 6 * 512 + 228 = 3300.
  if (h > extent || l > extent || (static_cast<long long>(n) - 1) * h + l != extent) return -4;
  page->bandCount = static_cast<WORD>(n);
  page->bandWidth = bandWidth;
  page->bandHeight = static_cast<WORD>(h);
  page->lastBandHeight = static_cast<WORD>(l);
  if (spoolFile == 0) return -1;
  page->spoolFile = spoolFile;
  // Copied first, because the render context is handed the page's own table, not the caller's.
  page->callbacks = *callbacks;
  const SHORT result = RLCreateRenderContext(page, &page->renderContext, type, palette, host, &page->callbacks,
                                             pageStuff);
  // Set only on success: RLClosePage and RLCompact take a null host to mean that the page holds
  // nothing.
  if (result == 0) {
    page->host = host;
    page->lastIndexOffset = lastIndexOffset;
  }
  return result;
}

SHORT RLClosePage(RLPageContext* page) {
  if (page == nullptr) return 0;
  // Must come before the page is cleared, since the context was given a pointer to the callback
  // table inside it.
  if (page->renderContext != nullptr) RLDestroyRenderContext(page->renderContext);
  // A page whose open failed has no host context and holds nothing.
  if (page->host != nullptr) {
    // Pins are ignored here, so record pointers from earlier lookups end with the page.
    for (RLCacheSlot& slot : page->slots) {
      if (slot.id != 0) freeSlot(page, slot);
    }
    dropIndexBlock(page);
  }
  // With everything zero, a second close finds nothing to free.
  std::memset(static_cast<void*>(page), 0, sizeof(RLPageContext));
  return 0;
}

// Frees whole unpinned objects, from the slot after the round-robin index on, until at least
// wanted bytes are gone: asked for 1000 with objects of 600, 700 and 800 bytes, it frees two and
// returns 1300. The result is smaller than wanted when pinned objects hold the rest; the index
// block stays.
DWORD RLCompact(RLPageContext* page, DWORD wanted) {
  if (page == nullptr || page->host == nullptr) return 0;
  DWORD freed = 0;
  for (int t = 1; t <= kRLCacheSlots && freed < wanted; ++t) {
    RLCacheSlot& slot = page->slots[(page->roundRobin + t) % kRLCacheSlots];
    if (slot.id != 0 && slot.pins == 0) freed += freeSlot(page, slot);
  }
  return freed;
}
