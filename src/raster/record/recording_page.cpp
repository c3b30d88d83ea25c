// The recording page and its spool writer: band devices on demand, records
// appended through the host, the index blocks of the page's list.
#include "record/recording_page.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/byte_order.h"
#include "platform/gdi.h"
#include "record/band_device.h"
#include "record/bitmap_objects.h"
#include "record/direct_band_device.h"
#include "record/glyph_set_batch.h"
#include "record/nt_text_out.h"

namespace {

// Shared by all pages of the process, so that a brush can tell by page id which page its object id
// belongs to.
DWORD g_pageCounter = 0;

bool acceptedRenderType(RenderType type) {
  return type == kRenderMono || type == kRenderPlanar1 || type == kRenderIndexed8 || type == 14 ||
         type == kRenderPlanar8 || type >= kRenderFirstPlugin;
}

// Index entries are (id, offset) pairs of little-endian DWORDs.
DWORD entryId(const BYTE* index, uint32_t i) {
  return vel::loadLE32(index + raster::kIndexEntriesOffset + raster::kIndexEntrySize * i);
}
void swapEntries(BYTE* index, uint32_t a, uint32_t b) {
  BYTE* pa = index + raster::kIndexEntriesOffset + raster::kIndexEntrySize * a;
  BYTE* pb = index + raster::kIndexEntriesOffset + raster::kIndexEntrySize * b;
  BYTE t[raster::kIndexEntrySize];
  std::memcpy(t, pa, sizeof t);
  std::memcpy(pa, pb, sizeof t);
  std::memcpy(pb, t, sizeof t);
}
// Moves the entry at root down a max-heap of n entries until no child has a larger id. Both
// subtrees of root must already be heaps.
void siftDown(BYTE* index, uint32_t root, uint32_t n) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && entryId(index, child + 1) > entryId(index, child)) ++child;
    if (entryId(index, root) >= entryId(index, child)) return;
    swapEntries(index, root, child);
    root = child;
  }
}

}  // namespace

DWORD& RBPageCounter() { return g_pageCounter; }

// The budget beyond the reserve is split into bandCount + 1 shares, so the divisor is never zero.
// A reserve plus 500 with 4 bands gives 500 / 5 = 100 before the clamp.
WORD RBChunkLimit(DWORD budget, WORD bandCount) {
  // Unsigned on purpose: a budget below the reserve wraps to the largest limit.
  const DWORD limit = (budget - kRBChunkLimitReserve) / (static_cast<DWORD>(bandCount) + 1);
  return static_cast<WORD>(std::clamp<DWORD>(limit, kRBMinChunkLimit, kRBMaxChunkLimit));
}

// A constructor cannot return an error, so each failure sets the status and returns early with the
// remaining set-up undone. Whoever creates a page has to read the handle's status afterwards, and
// the destructor copes with a page that has no device table or index.
RBPage::RBPage(const PAGESTUFFtag* page, RenderType type, void* host, RBPageHandle* handle, bool direct, DWORD budget)
    : m_handle(handle) {
  // Id 0 is skipped when the counter wraps, because a freshly zeroed brush carries page id 0 and
  // must not match a real page.
  if (++g_pageCounter == 0) ++g_pageCounter;
  m_pageId = g_pageCounter;
  if (direct) m_flags |= kFlagDirect;
  if (!acceptedRenderType(type)) {
    setStatus(kRBStatusRenderType);
    return;
  }
  m_renderType = type;
  m_host = host;
  m_pageStuff = *page;
  // Object ids are counted on from the band count, which keeps them apart from the low numbers;
  // AddDirectObject restarts just above it too.
  m_objectCounter = BandCount();
  const WORD width = field16(raster::kPsPrintableWidth);
  const WORD height = field16(raster::kPsPrintableHeight);
  const DWORD bands = BandCount(), bandHeight = BandHeight(), last = field16(raster::kPsLastBandHeight);
  // Bands are stacked along the page height, or along its width when the page is rotated.
  const DWORD extent = m_pageStuff.bytes[raster::kPsRotated] != 0 ? width : height;
  // Zero bands would leave nothing to record into and no band to check.
  if (width >= 32768 || height >= 32768 || bands == 0 || extent < bands || extent < bandHeight || extent < last ||
      (bands - 1) * bandHeight + last != extent) {
    // The full bands plus the last one must cover the extent exactly: 4 bands of 8 with a last
    // band of 6 need an extent of 3 * 8 + 6 = 30. Sides of 32768 or more are refused because page
    // coordinates are SHORTs.
    setStatus(kRBStatusGeometry);
    return;
  }
  m_chunkLimit = RBChunkLimit(budget, BandCount());
  const RBPACallbackTable& cb = callbacks();
  m_devicesHandle = cb.RBPAGlobalAlloc(m_host, nullptr, kRBAllocFlags, bands * sizeof(BandDevice*));
  if (m_devicesHandle == 0) {
    setStatus(kRBStatusNoMemory);
    return;
  }
  m_devices = static_cast<BandDevice**>(cb.RBPAGlobalLock(m_host, m_devicesHandle));
  if (m_devices == nullptr) {
    // A handle that could not be locked is freed and zeroed here, so the destructor does not
    // unlock or free it again.
    cb.RBPAGlobalFree(m_host, m_devicesHandle, nullptr);
    m_devicesHandle = 0;
    setStatus(kRBStatusNoMemory);
    return;
  }
  // Null marks a band whose device has not been made yet; GetBandDevice relies on this, and so
  // does the destructor.
  std::fill(m_devices, m_devices + bands, nullptr);
  // Without memory for it the page records no glyph references; nothing
  // else depends on it.
  m_glyphRunBatch = new (std::nothrow) class GlyphSetBatch(this);
  m_spanBatch = 1;
  // A spool selector of 0 makes WriteObject return before it reaches the host.
  if (direct) vel::storeLE32(&m_pageStuff.bytes[raster::kPsSpoolSelector], 0);
  m_flags &= ~kFlagDrawn;
  m_textBitmap = 0;
}

// The order matters. The glyph batch is closed while the band devices still exist, and the devices
// go before the index is written, so that records written by either during teardown can still be
// indexed. The host memory and the direct records are released last.
RBPage::~RBPage() {
  const RBPACallbackTable& cb = callbacks();
  if (m_glyphRunBatch != nullptr) {
    m_glyphRunBatch->Close();
    delete m_glyphRunBatch;
    m_glyphRunBatch = nullptr;
  }
  if (m_devices != nullptr) {
    for (WORD b = 0; b < BandCount(); ++b) {
      delete m_devices[b];
      m_devices[b] = nullptr;
    }
  }
  if (m_index != nullptr) {
    // The last, possibly part-filled index block is written after the records, because a reader
    // finds it at the end of the spool and follows the links back from there. A page that indexed
    // no record has no block to write.
    SortIndex();
    DWORD offset = 0;
    if (cb.RBPAWriteSpool(SpoolSelector(), m_host, m_index, static_cast<WORD>(raster::kIndexBlockSize), &offset) == 0)
      setStatus(kRBStatusSpoolWrite);
    cb.RBPAGlobalUnLock(m_host, m_indexHandle);
    cb.RBPAGlobalFree(m_host, m_indexHandle, nullptr);
  }
  if (m_devicesHandle != 0) {
    cb.RBPAGlobalUnLock(m_host, m_devicesHandle);
    cb.RBPAGlobalFree(m_host, m_devicesHandle, nullptr);
  }
  for (DWORD i = 0; i < m_directCount; ++i) delete[] m_direct[i].record;
  delete[] m_direct;
}

// Devices are made on first use and owned by the page. When creation fails the slot stays null, so
// a later call tries again; callers must expect null for that and for a band out of range.
BandDevice* RBPage::GetBandDevice(WORD band) {
  if (m_devices == nullptr || band >= BandCount()) return nullptr;
  if (m_devices[band] == nullptr) m_devices[band] = CreateBandDevice(band);
  return m_devices[band];
}

BandDevice* RBPage::CreateBandDevice(WORD band) {
  BandDevice* device = IsDirect() ? static_cast<BandDevice*>(new (std::nothrow) DirectBandDevice(band, this))
                                  : static_cast<BandDevice*>(new (std::nothrow) RplBandDevice(band, this));
  if (device == nullptr) {
    setStatus(kRBStatusNoMemory);
    return nullptr;
  }
  // This catches a failure in the device's constructor, but also one from earlier: once the status
  // is set, the page hands out no new devices.
  if (status() != 0) {
    delete device;
    return nullptr;
  }
  return device;
}

void RBPage::GetPageRect(QMRECT* out) const {
  out->left = 0;
  out->top = 0;
  out->right = static_cast<SHORT>(field16(raster::kPsPrintableWidth));
  out->bottom = static_cast<SHORT>(field16(raster::kPsPrintableHeight));
}

void RBPage::ResetBandCaches() {
  for (WORD b = 0; b < BandCount(); ++b) {
    // GetBandDevice creates the device of a band not used so far, so this call can allocate and
    // can set the status.
    if (BandDevice* device = GetBandDevice(b)) device->ResetCache();
  }
}

void RBPage::NextSpanBatch() {
  // Batch 0 is not used. After the wrap the numbers from 1 on come round again, so the band caches
  // are reset to keep old entries from being taken for the new batch.
  if (++m_spanBatch == 0) {
    m_spanBatch = 1;
    ResetBandCaches();
  }
}

// Heap sort in place on the raw block, ascending by id, without extra memory. Ids 7, 3, 9 become
// the heap 9, 3, 7; moving the top to the end gives 7, 3, 9, and the next step 3, 7, 9. The early
// return also keeps n - 1 from wrapping for an empty block.
void RBPage::SortIndex() {
  const uint32_t n = vel::loadLE16(m_index + raster::kIndexCountOffset);
  if (n < 2) return;
  for (uint32_t i = n / 2; i-- > 0;) siftDown(m_index, i, n);
  for (uint32_t end = n - 1; end > 0; --end) {
    swapEntries(m_index, 0, end);
    siftDown(m_index, 0, end);
  }
}

// Only entries within one block are sorted; blocks are chained by offset in the order they were
// written. If the write fails, the block keeps its entries and stays full.
bool RBPage::FlushIndex() {
  SortIndex();
  DWORD offset = 0;
  if (callbacks().RBPAWriteSpool(SpoolSelector(), m_host, m_index, static_cast<WORD>(raster::kIndexBlockSize),
                                 &offset) == 0) {
    setStatus(kRBStatusSpoolWrite);
    return false;
  }
  // The block is reused: its link names the one just written.
  std::memset(m_index, 0, raster::kIndexBlockSize);
  vel::storeLE32(m_index + raster::kIndexLinkOffset, offset);
  return true;
}

// Appends one record and, if indexed, notes its id and spool offset. The result is 1 on success
// and also when there is nothing to do: no bytes, a direct page, or spool selector 0. It is 0
// after a failure, with the status set.
int RBPage::WriteObject(bool indexed, const BYTE* bytes, WORD length) {
  if (length == 0 || IsDirect() || SpoolSelector() == 0) return 1;
  const RBPACallbackTable& cb = callbacks();
  // A full block is flushed before the record is written, so a free slot is certain by the time
  // the entry is stored.
  if (indexed && m_index != nullptr && vel::loadLE16(m_index + raster::kIndexCountOffset) >= raster::kIndexMaxEntries &&
      !FlushIndex()) {
    return 0;
  }
  DWORD offset = 0;
  if (cb.RBPAWriteSpool(SpoolSelector(), m_host, bytes, length, &offset) == 0) {
    setStatus(kRBStatusSpoolWrite);
    return 0;
  }
  if (!indexed) return 1;
  // The index block is allocated with the first indexed record, so a page without any leaves no
  // index in the spool.
  if (m_index == nullptr) {
    m_indexHandle = cb.RBPAGlobalAlloc(m_host, nullptr, kRBAllocFlags, raster::kIndexBlockSize);
    if (m_indexHandle != 0) m_index = static_cast<BYTE*>(cb.RBPAGlobalLock(m_host, m_indexHandle));
    if (m_index == nullptr) {
      if (m_indexHandle != 0) cb.RBPAGlobalFree(m_host, m_indexHandle, nullptr);
      m_indexHandle = 0;
      setStatus(kRBStatusNoMemory);
      return 0;
    }
    std::memset(m_index, 0, raster::kIndexBlockSize);
  }
  const WORD n = vel::loadLE16(m_index + raster::kIndexCountOffset);
  BYTE* entry = m_index + raster::kIndexEntriesOffset + raster::kIndexEntrySize * n;
  // The id is taken from the first four bytes of the record, so every indexed record has to begin
  // with its id.
  vel::storeLE32(entry, vel::loadLE32(bytes));
  vel::storeLE32(entry + 4, offset);
  vel::storeLE16(m_index + raster::kIndexCountOffset, static_cast<WORD>(n + 1));
  return 1;
}

// Returns what a drawing record uses to name the brush: an object id, or for a solid brush on a
// spooled page the tagged colour itself. On a direct page 0 means failure.
DWORD RBPage::RealizeBrush(RBRealizedBrush* brush) {
  const WORD style = vel::loadLE16(brush->part);
  // The brush remembers one page only. Used on another page, or on a new page that replaced the
  // old one, it is realized again because the page ids differ.
  if (brush->pageId == m_pageId && brush->objectId != 0) return brush->objectId;
  if (IsDirect()) {
    // The brush goes into the page's own table as a brush record (its header
    // image and brush part); a pattern's bitmap record goes there too and
    // the brush names it by id.
    BYTE record[raster::kBrushRecordSize];
    vel::storeLE32(record + raster::kObjIdOffset, 0);
    vel::storeLE16(record + raster::kObjTypeOffset, kRplBrush);
    vel::storeLE16(record + raster::kObjBandOffset, BandCount());
    vel::storeLE32(record + raster::kObjSizeOffset, raster::kBrushRecordSize);
    std::memcpy(record + raster::kBrushStyleOffset, brush->part, sizeof brush->part);
    if (style == raster::kBrushPattern && brush->pattern != nullptr) {
      const DWORD patternId =
          brush->pattern->IsValid() ? AddDirectObject(brush->pattern->Record(), brush->pattern->Size()) : 0;
      if (patternId == 0) return 0;
      // The pattern's id goes into the record's colour field only; brush->part stays as it was,
      // unlike on the spooled path below.
      vel::storeLE32(record + raster::kBrushColourOffset, patternId);
    }
    const DWORD id = AddDirectObject(record, sizeof record);
    if (id == 0) return 0;
    std::memcpy(brush->header, record, sizeof brush->header);
    brush->objectId = id;
    brush->pageId = m_pageId;
    return id;
  }
  // A solid brush needs no record. The mask keeps the 24 colour bits and leaves the top byte to
  // the tag.
  if (style == raster::kBrushSolid)
    return raster::kInlineBrushTag | (vel::loadLE32(brush->part + 2) & 0x00FFFFFFu);
  if (style == raster::kBrushPattern && brush->pattern != nullptr) {
    // The pattern has to be spooled for this page before its id is read, since the brush record
    // refers to it by that id.
    brush->pattern->Spool(this);
    vel::storeLE32(brush->part + 2, brush->pattern->GetId());
  }
  BYTE record[raster::kBrushRecordSize];
  const DWORD id = NextObjectId();
  vel::storeLE32(record + raster::kObjIdOffset, id);
  vel::storeLE16(record + raster::kObjTypeOffset, kRplBrush);
  vel::storeLE16(record + raster::kObjBandOffset, BandCount());
  vel::storeLE32(record + raster::kObjSizeOffset, raster::kBrushRecordSize);
  std::memcpy(record + raster::kBrushStyleOffset, brush->part, sizeof brush->part);
  // The ids are remembered only after a successful write; otherwise the next use of the brush
  // writes a record again.
  if (WriteObject(true, record, sizeof record) != 0) {
    brush->objectId = id;
    brush->pageId = m_pageId;
  }
  return id;
}

RBPage::DirectObject* RBPage::findDirect(DWORD id) {
  for (DWORD i = 0; i < m_directCount; ++i)
    if (m_direct[i].id == id && !m_direct[i].removed) return &m_direct[i];
  return nullptr;
}

// Stores a copy of the record, so the caller keeps its own buffer. Each copy has its own
// allocation: compacting or growing the table moves the entries but not the bytes, and pointers
// handed out by LookupDirectObject stay valid. Returns the new id, or 0 for a record shorter than
// its header or when memory is short.
DWORD RBPage::AddDirectObject(const BYTE* record, DWORD size) {
  if (size < raster::kObjHeaderSize) return 0;
  // Drop entries that are removed and no longer pinned before growing.
  DWORD kept = 0;
  for (DWORD i = 0; i < m_directCount; ++i) {
    if (m_direct[i].removed && m_direct[i].pins == 0) {
      delete[] m_direct[i].record;
      continue;
    }
    m_direct[kept++] = m_direct[i];
  }
  m_directCount = kept;
  if (m_directCount == m_directCapacity) {
    // Capacity goes 16, 32, 64 and so on, and only when dropping dead entries has freed no slot.
    const DWORD capacity = m_directCapacity == 0 ? 16 : 2 * m_directCapacity;
    auto* grown = new (std::nothrow) DirectObject[capacity];
    if (grown == nullptr) {
      setStatus(kRBStatusNoMemory);
      return 0;
    }
    std::copy(m_direct, m_direct + m_directCount, grown);
    delete[] m_direct;
    m_direct = grown;
    m_directCapacity = capacity;
  }
  auto* copy = new (std::nothrow) BYTE[size];
  if (copy == nullptr) {
    setStatus(kRBStatusNoMemory);
    return 0;
  }
  std::memcpy(copy, record, size);
  DWORD id = NextObjectId();
  // Id 0 means failure and an id with the tag bits would be read as an inline solid colour, so the
  // count restarts just above the band count.
  if (id == 0 || (id & raster::kInlineBrushTag) == raster::kInlineBrushTag) id = m_objectCounter = BandCount() + 1;
  vel::storeLE32(copy + raster::kObjIdOffset, id);
  m_direct[m_directCount++] = DirectObject{id, copy, size, 0, false};
  return id;
}

// A removed object can no longer be looked up, but while it is pinned its bytes remain until
// ReleaseDirectObject drops the last pin. Without pins it goes at once and the last entry fills
// its slot, so table order is not kept.
void RBPage::RemoveDirectObject(DWORD id) {
  DirectObject* o = findDirect(id);
  if (o == nullptr) return;
  o->removed = true;
  if (o->pins == 0) {
    delete[] o->record;
    o->record = nullptr;
    *o = m_direct[--m_directCount];
  }
}

// Each successful lookup adds a pin and needs one matching ReleaseDirectObject. The table still
// owns the returned bytes. For an unknown or removed id the result is null and size is not
// written.
BYTE* RBPage::LookupDirectObject(DWORD id, DWORD* size) {
  DirectObject* o = findDirect(id);
  if (o == nullptr) return nullptr;
  ++o->pins;
  *size = o->size;
  return o->record;
}

void RBPage::ReleaseDirectObject(DWORD id) {
  // Pinned entries may be removed already: look at every entry of the id.
  for (DWORD i = 0; i < m_directCount; ++i) {
    DirectObject& o = m_direct[i];
    if (o.id != id || o.pins == 0) continue;
    if (--o.pins == 0 && o.removed) {
      delete[] o.record;
      // The last entry moves into this slot, which is harmless to the loop because the function
      // returns right after.
      o = m_direct[--m_directCount];
    }
    return;
  }
}

// Points a direct page at a bitmap as a single band: band height and last band height both equal
// the bitmap height, which meets the constructor's geometry rule, 0 * h + h = h. The bitmap is
// kept by pointer, so it must stay alive while it is the target. Its height must be at least 1 for
// the last line below.
void RBPage::SetMemoryBitmap(QMBITMAP* bitmap) {
  m_memoryBitmap = bitmap;
  vel::storeLE16(&m_pageStuff.bytes[raster::kPsPrintableWidth], bitmap->bmWidth);
  vel::storeLE16(&m_pageStuff.bytes[raster::kPsPrintableHeight], bitmap->bmHeight);
  vel::storeLE16(&m_pageStuff.bytes[raster::kPsBandAxisWidth], bitmap->bmWidth);
  vel::storeLE16(&m_pageStuff.bytes[raster::kPsBandAxisHeight], bitmap->bmHeight);
  vel::storeLE16(&m_pageStuff.bytes[raster::kPsBandHeight], bitmap->bmHeight);
  vel::storeLE16(&m_pageStuff.bytes[raster::kPsLastBandHeight], bitmap->bmHeight);
  if (m_devices != nullptr && m_devices[0] != nullptr) {
    m_devices[0]->setLastLine(static_cast<WORD>(bitmap->bmHeight - 1));
    // The cast holds because CreateBandDevice makes DirectBandDevice objects for direct pages, and
    // RBSelectTarget creates memory-bitmap pages as direct.
    static_cast<DirectBandDevice*>(m_devices[0])->SetBitmap(bitmap);
  }
}

namespace {

bool isDevice(const void* target) {
  WORD first = 0;
  std::memcpy(&first, target, sizeof first);
  return first != 0;
}

}  // namespace

// Makes the target current and tells its kind: 0 for a device, 1 for a memory bitmap, -1 for a
// target that cannot be drawn into or a failure. For a device handle->page may still be null.
int RBSelectTarget(RBPageHandle* handle, void* target) {
  if (handle == nullptr || target == nullptr) return -1;
  if (isDevice(target)) {
    if (handle->page != nullptr) handle->page->SetHostContext(target);
    return 0;
  }
  auto* bitmap = static_cast<QMBITMAP*>(target);
  if (RBIsSupportedBitmap(bitmap) == 0 || bitmap->bmWidth == 0 || bitmap->bmHeight == 0 ||
      bitmap->bmWidth >= 32768 || bitmap->bmHeight >= 32768 || handle->page == nullptr) {
    return -1;
  }
  const RenderType type = bitmap->bmPlanes == 1 ? kRenderMono : kRenderPlanar8;
  RBPage* current = handle->memoryBitmapPage;
  // A page is reused for another bitmap of the same render type, even of a different size. Its
  // page id stays the same, so brushes realized on it keep their object ids.
  if (current != nullptr && current->Type() == type && handle->status == 0) {
    current->SetHostContext(bitmap->bmDC);
    current->SetMemoryBitmap(bitmap);
    return 1;
  }
  delete current;
  // Cleared at once, so that the early returns below leave no pointer to the deleted page.
  handle->memoryBitmapPage = nullptr;
  if (handle->status != 0) return -1;
  // The new page starts from the recording page's settings, then takes the bitmap's size, a zero
  // origin, one band and no rotation. Brushes realized for it are therefore not turned.
  PAGESTUFFtag stuff = *handle->page->PageStuff();
  vel::storeLE16(&stuff.bytes[raster::kPsXOrigin], 0);
  vel::storeLE16(&stuff.bytes[raster::kPsYOrigin], 0);
  vel::storeLE16(&stuff.bytes[raster::kPsPrintableWidth], bitmap->bmWidth);
  vel::storeLE16(&stuff.bytes[raster::kPsPrintableHeight], bitmap->bmHeight);
  vel::storeLE16(&stuff.bytes[raster::kPsBandAxisWidth], bitmap->bmWidth);
  vel::storeLE16(&stuff.bytes[raster::kPsBandAxisHeight], bitmap->bmHeight);
  vel::storeLE16(&stuff.bytes[raster::kPsBandCount], 1);
  vel::storeLE16(&stuff.bytes[raster::kPsBandHeight], bitmap->bmHeight);
  vel::storeLE16(&stuff.bytes[raster::kPsLastBandHeight], bitmap->bmHeight);
  stuff.bytes[raster::kPsRotated] = 0;
  auto* page = new (std::nothrow) RBPage(&stuff, type, bitmap->bmDC, handle, true, 0xFFFFFFFFu);
  if (page == nullptr) {
    handle->status = kRBStatusNoMemory;
    return -1;
  }
  // The status was 0 before the constructor ran, so a nonzero value here comes from it. It stays
  // set in the handle, and later bitmap targets are refused as well.
  if (handle->status != 0) {
    delete page;
    return -1;
  }
  page->SetMemoryBitmap(bitmap);
  handle->memoryBitmapPage = page;
  return 1;
}

RBPage* RBTargetPage(RBPageHandle* handle, void* target) {
  switch (RBSelectTarget(handle, target)) {
    case 0: return handle->page;
    case 1: return handle->status == 0 ? handle->memoryBitmapPage : nullptr;
    default: return nullptr;
  }
}

// Computes a * b / c rounded to nearest, halves away from zero: 7 * 1 / 2 gives (7 + 1) / 2 = 4,
// and -7 * 1 / 2 gives -4. The product of two SHORTs fits in 32 bits. Division by zero gives the
// largest value with the product's sign.
SHORT RBMulDiv(SHORT a, SHORT b, SHORT c) {
  const int32_t product = static_cast<int32_t>(a) * b;
  if (c == 0) return product >= 0 ? 0x7FFF : static_cast<SHORT>(-32767);
  const int32_t half = (c < 0 ? -c : c) / 2;
  return static_cast<SHORT>((product >= 0 ? product + half : product - half) / c);
}

// Turns a pixel position by a quarter on a page of the given height: with height 100, (10, 20)
// becomes (79, 10), and RBTurnPointBack returns it to (10, 20).
QMPOINT RBTurnPoint(QMPOINT p, SHORT height) { return QMPOINT{static_cast<SHORT>(height - 1 - p.y), p.x}; }

QMPOINT RBTurnPointBack(QMPOINT p, SHORT height) { return QMPOINT{p.y, static_cast<SHORT>(height - 1 - p.x)}; }

// Right and bottom are exclusive edges, so no 1 is subtracted as for points. With height 100, the
// rectangle 10, 20, 30, 40 (left, top, right, bottom) becomes 60, 10, 80, 30.
QMRECT RBTurnRect(const QMRECT& r, SHORT height) {
  return QMRECT{static_cast<SHORT>(height - r.bottom), r.left, static_cast<SHORT>(height - r.top), r.right};
}

BOOL RBIsRectEmpty(const QMRECT* r) { return r->right <= r->left || r->bottom <= r->top; }

BOOL RBIntersectRect(QMRECT* out, const QMRECT* a, const QMRECT* b) {
  // The result is built in a local first, so out may be the same rectangle as a or b. Rectangles
  // that only touch count as empty.
  const QMRECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                 std::min(a->bottom, b->bottom)};
  if (RBIsRectEmpty(&r)) {
    *out = QMRECT{0, 0, 0, 0};
    return 0;
  }
  *out = r;
  return 1;
}

int RBGetClipBox(HDC dc, QMRECT* out) {
  RECT box{};
  const int type = GetClipBox(dc, &box);
  // Coordinates beyond the SHORT range are clamped, since a plain cast would wrap: 40000 becomes
  // 32767, not -25536.
  auto narrow = [](LONG v) { return static_cast<SHORT>(std::clamp<LONG>(v, -32768, 32767)); };
  *out = QMRECT{narrow(box.left), narrow(box.top), narrow(box.right), narrow(box.bottom)};
  return type;
}

int RBIsSupportedBitmap(const QMBITMAP* bitmap) {
  return bitmap->bmType == 0 && ((bitmap->bmPlanes == 1 && bitmap->bmBitsPixel == 1) ||
                                 (bitmap->bmPlanes == 3 && bitmap->bmBitsPixel == 8));
}

// A null handle asks for the size of RBPageHandle. Bad arguments return before the handle is
// touched. When the page's constructor fails, the page object stays in the handle, so RBClosePage
// is still needed to free it.
SHORT RBOpenPage(RBPageHandle* handle, const PAGESTUFFtag* page, RenderType type, const void* palette,
                 const RBPACallbackTable* callbacks, void* host, DWORD budget) {
  if (handle == nullptr) return static_cast<SHORT>(sizeof(RBPageHandle));
  if (page == nullptr || callbacks == nullptr || host == nullptr) return kRBStatusGeometry;
  // The callbacks and the cleared status must be in place first, because the RBPage constructor
  // allocates through the one and reports through the other.
  handle->callbacks = *callbacks;
  handle->status = 0;
  handle->memoryBitmapPage = nullptr;
  handle->page = new (std::nothrow) RBPage(page, type, host, handle, false, budget);
  if (handle->page == nullptr) handle->status = kRBStatusNoMemory;
  handle->palette = palette;
  return handle->status;
}

// Text state is closed while both pages still exist. The status is read after the pages are
// deleted, so a failed write of the final index block is reported. A second close finds no page
// and returns kRBStatusGeometry.
SHORT RBClosePage(RBPageHandle* handle, void* host) {
  if (handle == nullptr || host == nullptr || handle->page == nullptr) return kRBStatusGeometry;
  RBNTTextClosePage(handle, host);
  delete handle->memoryBitmapPage;
  delete handle->page;
  handle->memoryBitmapPage = nullptr;
  handle->page = nullptr;
  return handle->status;
}

void MODULE() {}
