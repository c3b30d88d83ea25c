// RplBitmap and RplStretchBitmap builders: records in host memory in their
// file layout, spooled in pieces or lent to a direct page's object table.
#include "record/bitmap_objects.h"

#include <cstring>

#include "platform/byte_order.h"
#include "raster/spool_format.h"
#include "record/recording_page.h"

namespace {

// Upper limit on a whole record, header, palette and padding included; Allocate refuses anything
// larger before it asks the host for memory.
constexpr DWORD kMaxObject = raster::kObjMaxSize;
// Source of the pad bytes in both Spool methods, so the gap between palette and pixel rows may not
// exceed four bytes.
const BYTE kZeros[4] = {0, 0, 0, 0};

// Writes 8 bytes in the order left, top, right, bottom. Negative coordinates keep their two's
// complement form: -1 is stored as FFFF hex.
void putRect(BYTE* at, const QMRECT& r) {
  vel::storeLE16(at, static_cast<WORD>(r.left));
  vel::storeLE16(at + 2, static_cast<WORD>(r.top));
  vel::storeLE16(at + 4, static_cast<WORD>(r.right));
  vel::storeLE16(at + 6, static_cast<WORD>(r.bottom));
}

}  // namespace

// Runs after the derived destructor, which may still have spooled from this block. The table entry
// goes first, while the memory it was made from still exists. A null m_header means Allocate never
// succeeded, so nothing is held.
RplObjectBlock::~RplObjectBlock() {
  if (m_header == nullptr) return;
  if ((m_flags & kFlagDirect) != 0 && m_directId != 0) m_page->RemoveDirectObject(m_directId);
  m_unlock(m_host, m_memory);
  m_free(m_host, m_memory, nullptr);
}

// Sets the flags that Spooled() reads, so kFlagShared must be set before the call and Spooled()
// asked only after it. On failure m_header stays null, which makes IsValid false and the
// destructor a no-op. The size is 64-bit so that a large product reaches the limit test without
// wrapping.
bool RplObjectBlock::Allocate(RBPage* page, unsigned long long size) {
  // A shared object is never lent to a direct page's table by itself: it
  // outlives the page it was made for, and each page that uses it takes its
  // own copy or spools it under its own id.
  if (page->IsDirect() && (m_flags & kFlagShared) == 0) m_flags |= kFlagDirect;
  // Records are 16-bit sized: callers cut their pieces below this.
  if (size > kMaxObject) {
    page->setStatus(kRBStatusNoMemory);
    return false;
  }
  m_page = page;
  m_handle = page->handle();
  m_host = page->HostContext();
  const RBPACallbackTable& cb = page->callbacks();
  // The release procedures and host context are copied, so freeing a shared block does not go
  // through its page, which it may outlive.
  m_free = cb.RBPAGlobalFree;
  m_unlock = cb.RBPAGlobalUnLock;
  m_memory = cb.RBPAGlobalAlloc(m_host, nullptr, kRBPAAllocFlags, static_cast<DWORD>(size));
  BYTE* block = m_memory != 0 ? static_cast<BYTE*>(cb.RBPAGlobalLock(m_host, m_memory)) : nullptr;
  if (block == nullptr) {
    // The destructor skips blocks without m_header, so a handle that could not be locked has to be
    // freed here.
    if (m_memory != 0) cb.RBPAGlobalFree(m_host, m_memory, nullptr);
    m_memory = 0;
    page->setStatus(kRBStatusNoMemory);
    return false;
  }
  // Callers rely on the zero fill: turned 1-bit and 4-bit rows are built by OR-ing pixels in, and
  // header fields not written stay 0.
  std::memset(block, 0, static_cast<size_t>(size));
  m_header = block;
  m_size = static_cast<DWORD>(size);
  return true;
}

// Needs the handle stored by Allocate, so the destructors test IsValid first.
bool RplObjectBlock::PageFailed() const { return m_handle->status != 0; }

DWORD RplObjectBlock::DirectId() {
  // 0 means not entered yet: later calls return the same id, and an attempt that gave 0 is
  // repeated.
  if (m_directId == 0) m_directId = m_page->AddDirectObject(m_header, m_size);
  return m_directId;
}

DWORD RBRowsWithin(DWORD bytes, DWORD allowance, DWORD rowBytes) {
  // A budget below the allowance would wrap in unsigned arithmetic: one row
  // per object keeps the recording going.
  if (rowBytes == 0 || bytes <= allowance) return 1;
  // With 65535 bytes, an allowance of 44 and rows of 100 bytes, 65491 / 100 gives 654 rows.
  const DWORD rows = (bytes - allowance) / rowBytes;
  return rows == 0 ? 1 : rows;
}

RplBitmap::RplBitmap(BYTE pixelOffset, BYTE bitsPerPixel, BYTE planes, SHORT left, SHORT top, SHORT right,
                     SHORT bottom, WORD paletteCount, const BYTE* palette, RBPage* page, BOOL shared)
    : m_rect{left, top, right, bottom}, m_paletteCount(paletteCount), m_planes(planes), m_bitsPerPixel(bitsPerPixel) {
  // These returns leave no record and, unlike a failed allocation, do not touch the page status.
  if (page == nullptr || right <= left || bottom <= top || planes == 0 || bitsPerPixel == 0) return;
  if (shared != 0) m_flags |= kFlagShared;
  const DWORD width = static_cast<DWORD>(right - left), height = static_cast<DWORD>(bottom - top);
  // Rows are rounded up to 4 bytes, leading offset pixels included: offset 3 and width 30 at 1 bit
  // make 33 bits, rounded to 64, so 8 bytes.
  const DWORD rowBytes = (((pixelOffset + width) * bitsPerPixel + 31) & ~31u) / 8;
  const DWORD bitsAt = raster::bitmapBitsOffset(paletteCount);
  if (!Allocate(page, bitsAt + static_cast<unsigned long long>(height) * planes * rowBytes)) return;
  m_rowBytes = static_cast<WORD>(rowBytes);
  m_bits = m_header + bitsAt;
  BYTE* h = m_header;
  // Spooled objects take their id now; shared ones each time they are
  // spooled; direct ones from the page's table when first referenced.
  if (Spooled()) vel::storeLE32(h + raster::kObjIdOffset, page->NextObjectId());
  vel::storeLE16(h + raster::kObjTypeOffset, kRplBitmap);
  vel::storeLE16(h + raster::kObjBandOffset, (m_flags & kFlagShared) != 0 ? page->BandCount() : WORD{1});
  vel::storeLE32(h + raster::kObjSizeOffset, m_size);
  h[raster::kBitmapPixelOffsetOffset] = pixelOffset;
  vel::storeLE16(h + raster::kBitmapHeightOffset, static_cast<WORD>(height));
  vel::storeLE16(h + raster::kBitmapWidthOffset, static_cast<WORD>(width));
  h[raster::kBitmapPlanesOffset] = planes;
  h[raster::kBitmapBitsPixelOffset] = bitsPerPixel;
  vel::storeLE16(h + raster::kBitmapRowBytesOffset, m_rowBytes);
  vel::storeLE16(h + raster::kBitmapPaletteCountOffset, paletteCount);
  // The bits field stays 0: a record holds no address (readers compute it).
  if (paletteCount != 0 && palette != nullptr) std::memcpy(h + raster::kBitmapPaletteOffset, palette, 3u * paletteCount);
  // Without a caller's palette this points at the block's own entries, which are then all zero.
  m_palette = Spooled() && palette != nullptr ? palette : h + raster::kBitmapPaletteOffset;
}

// Spooling waits until here so that the caller can fill the rows after construction. Callers end
// the builder's scope before they check the page status.
RplBitmap::~RplBitmap() {
  if (IsValid() && Spooled() && !PageFailed()) Spool(m_page);
}

int RplBitmap::Spool(RBPage* page) {
  if (m_header == nullptr || page == nullptr) return 0;
  if ((m_flags & kFlagShared) != 0) {
    // Id and band count are rewritten on each call because the same record may go to several
    // pages; GetId then returns the latest id.
    vel::storeLE32(m_header + raster::kObjIdOffset, page->NextObjectId());
    vel::storeLE16(m_header + raster::kObjBandOffset, page->BandCount());
    return page->WriteObject(true, m_header, static_cast<WORD>(m_size));
  }
  const DWORD paletteBytes = 3u * m_paletteCount;
  const DWORD bitsAt = raster::bitmapBitsOffset(m_paletteCount);
  const DWORD pad = bitsAt - raster::kBitmapPaletteOffset - paletteBytes;
  // The four pieces add up to m_size, and only the first is indexed. The chain stops at the first
  // 0, so even an empty palette or pad write must report success for the rows to follow.
  return page->WriteObject(true, m_header, static_cast<WORD>(raster::kBitmapPaletteOffset)) != 0 &&
         page->WriteObject(false, m_palette, static_cast<WORD>(paletteBytes)) != 0 &&
         page->WriteObject(false, kZeros, static_cast<WORD>(pad)) != 0 &&
         page->WriteObject(false, m_bits, static_cast<WORD>(m_size - bitsAt)) != 0;
}

DWORD RplBitmap::GetId() {
  if (m_header == nullptr) return 0;
  // A shared record has id 0 until its first Spool.
  return (m_flags & kFlagDirect) != 0 ? DirectId() : vel::loadLE32(m_header + raster::kObjIdOffset);
}

BYTE* RplBitmap::PixelAddress(SHORT x, SHORT y) {
  if (m_header == nullptr || x < m_rect.left || x >= m_rect.right || y < m_rect.top || y >= m_rect.bottom)
    return nullptr;
  // Planes are interleaved by row, and the result lies in plane 0; callers add p * RowBytes() for
  // plane p. With 3 planes and 8-byte rows, the third row starts at byte 48.
  return m_bits + static_cast<size_t>(m_planes) * m_rowBytes * static_cast<size_t>(y - m_rect.top) +
         static_cast<size_t>(m_bitsPerPixel) * static_cast<size_t>(x - m_rect.left) / 8;
}

RplStretchBitmap::RplStretchBitmap(const SpoolBitmapInfoHeader* info, const QMRECT* a, const QMRECT* b,
                                   const QMRECT* c, const QMRECT* d, DWORD synthesis, WORD rowBytes, WORD rows,
                                   WORD paletteCount, const BYTE* palette, RBPage* page)
    : m_paletteCount(paletteCount) {
  if (page == nullptr || info == nullptr) return;
  const DWORD bitsAt = raster::stretchBitsOffset(paletteCount);
  if (!Allocate(page, bitsAt + static_cast<unsigned long long>(rows) * rowBytes)) return;
  // Kept because Spool rebuilds the offset of the rows from it.
  m_pad = static_cast<WORD>(bitsAt - raster::kStretchPaletteOffset - 3u * paletteCount);
  m_bits = m_header + bitsAt;
  BYTE* h = m_header;
  if (Spooled()) vel::storeLE32(h + raster::kObjIdOffset, page->NextObjectId());
  vel::storeLE16(h + raster::kObjTypeOffset, kRplStretchBitmap);
  vel::storeLE16(h + raster::kObjBandOffset, 1);
  vel::storeLE32(h + raster::kObjSizeOffset, m_size);
  putRect(h + 12, *a);
  putRect(h + 20, *b);
  putRect(h + 28, *c);
  putRect(h + 36, *d);
  vel::storeLE32(h + 48, synthesis);
  const WORD bpp = info->biBitCount;
  BYTE pixelOffset = 0;
  if (!page->Rotated()) {
    // Unrotated rows are copied from the byte that holds c->left, so the pixels before it must be
    // skipped: left 13 at 1 bit starts in byte 1 with offset 5. Rotated rows are packed from their
    // first bit and need none.
    if (bpp == 1) pixelOffset = static_cast<BYTE>(c->left % 8);
    if (bpp == 4) pixelOffset = static_cast<BYTE>(c->left % 2);
  }
  h[raster::kStretchEmbeddedOffset + 13] = pixelOffset;
  // Stored as given, not derived from c: a synthesis piece carries margin rows and counts
  // undoubled rows.
  vel::storeLE16(h + raster::kStretchRowsOffset, rows);
  vel::storeLE16(h + raster::kStretchWidthOffset, static_cast<WORD>(c->right - c->left));
  h[raster::kStretchEmbeddedOffset + 18] = 1;
  h[raster::kStretchEmbeddedOffset + 19] = static_cast<BYTE>(bpp);
  vel::storeLE16(h + raster::kStretchRowBytesOffset, rowBytes);
  vel::storeLE16(h + raster::kStretchPaletteCountOffset, paletteCount);
  if (paletteCount != 0 && palette != nullptr) std::memcpy(h + raster::kStretchPaletteOffset, palette, 3u * paletteCount);
  m_palette = Spooled() && palette != nullptr ? palette : h + raster::kStretchPaletteOffset;
}

RplStretchBitmap::~RplStretchBitmap() {
  if (IsValid() && Spooled() && !PageFailed()) Spool();
}

int RplStretchBitmap::Spool() {
  if (m_header == nullptr) return 0;
  const DWORD paletteBytes = 3u * m_paletteCount;
  const DWORD bitsAt = raster::kStretchPaletteOffset + paletteBytes + m_pad;
  return m_page->WriteObject(true, m_header, static_cast<WORD>(raster::kStretchPaletteOffset)) != 0 &&
         m_page->WriteObject(false, m_palette, static_cast<WORD>(paletteBytes)) != 0 &&
         m_page->WriteObject(false, kZeros, m_pad) != 0 &&
         m_page->WriteObject(false, m_bits, static_cast<WORD>(m_size - bitsAt)) != 0;
}

DWORD RplStretchBitmap::GetId() {
  if (m_header == nullptr) return 0;
  return (m_flags & kFlagDirect) != 0 ? DirectId() : vel::loadLE32(m_header + raster::kObjIdOffset);
}
