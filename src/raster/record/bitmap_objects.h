// The recorder's two pixel objects. Each builder makes one RplBitmap or
// RplStretchBitmap record in host memory, laid out as in the spool file; its
// caller fills the rows, emits the object's id through a band device and
// destroys the builder, which spools the record (or, on a direct page, takes
// it out of the page's object table again).
#pragma once

#include "platform/win_types.h"
#include "raster/host_callbacks.h"
#include "raster/qm_geometry.h"
#include "spoolside/win16_records.h"

class RBPage;
struct RBPageHandle;

// Rows of an object with this header allowance and row size that keep it
// within bytes (at least one).
DWORD RBRowsWithin(DWORD bytes, DWORD allowance, DWORD rowBytes);

// A record in host memory in its file layout: what both builders hold of
// their block, and how it is had, lent to a direct page and given back.
class RplObjectBlock {
 public:
  bool IsValid() const { return m_header != nullptr; }
  const BYTE* Record() const { return m_header; }
  DWORD Size() const { return m_size; }
  BYTE* Bits() const { return m_bits; }

  static constexpr DWORD kFlagDirect = 1;
  static constexpr DWORD kFlagShared = 2;

 protected:
  RplObjectBlock() = default;
  ~RplObjectBlock();
  RplObjectBlock(const RplObjectBlock&) = delete;
  RplObjectBlock& operator=(const RplObjectBlock&) = delete;

  // Allocates size zero-filled bytes (at most 65535) for page; false, with
  // the page status -4, when they cannot be had.
  bool Allocate(RBPage* page, unsigned long long size);
  // Direct mode: the filled record enters the page's object table on the
  // first call; its id there (0 without memory).
  DWORD DirectId();
  bool Spooled() const { return (m_flags & (kFlagDirect | kFlagShared)) == 0; }
  bool PageFailed() const;

  RBPAHandle m_memory = 0;
  DWORD m_flags = 0;
  BYTE* m_bits = nullptr;
  const BYTE* m_palette = nullptr;
  void* m_host = nullptr;
  RBPage* m_page = nullptr;
  RBPageHandle* m_handle = nullptr;
  RBPAGlobalFreeProc m_free = nullptr;
  RBPAGlobalUnLockProc m_unlock = nullptr;
  BYTE* m_header = nullptr;
  DWORD m_size = 0;
  DWORD m_directId = 0;
};

class RplBitmap : public RplObjectBlock {
 public:
  // Spooled mode on a recording page, direct mode on a memory-bitmap page;
  // shared (pattern brushes) when asked. A zero width or height, or host
  // memory that cannot be had (page status -4), leaves the builder without a
  // record (IsValid false). The palette holds 3-byte entries (blue, green,
  // red); a spooled object writes it from the caller's copy, which must live
  // as long as the builder.
  RplBitmap(BYTE pixelOffset, BYTE bitsPerPixel, BYTE planes, SHORT left, SHORT top, SHORT right, SHORT bottom,
            WORD paletteCount, const BYTE* palette, RBPage* page, BOOL shared);
  // Spooled: spools when the page has no failure. Then frees the record.
  ~RplBitmap();

  // Spooled: header (indexed), palette, pad bytes, rows. Shared: a new id of
  // page, then the whole record as one indexed piece. 1 written, 0 failed.
  int Spool(RBPage* page);
  // The object reference for a band device. Direct mode enters the filled
  // record into the page's object table on the first call (0 when there is
  // no memory).
  DWORD GetId();
  // Row y's byte of column x (x from the left, the pixel offset not counted);
  // null outside the object.
  BYTE* PixelAddress(SHORT x, SHORT y);

  WORD RowBytes() const { return m_rowBytes; }
  BYTE Planes() const { return m_planes; }
  const QMRECT& Rect() const { return m_rect; }

 private:
  QMRECT m_rect{};
  WORD m_rowBytes = 0;
  WORD m_paletteCount = 0;
  BYTE m_planes = 0;
  BYTE m_bitsPerPixel = 0;
};

class RplStretchBitmap : public RplObjectBlock {
 public:
  // a, b: the whole source and destination, c, d: this piece's. Spooled on a
  // recording page, direct on a memory-bitmap page. Host memory that cannot
  // be had sets the page status -4 and leaves the builder without a record.
  RplStretchBitmap(const SpoolBitmapInfoHeader* info, const QMRECT* a, const QMRECT* b, const QMRECT* c,
                   const QMRECT* d, DWORD synthesis, WORD rowBytes, WORD rows, WORD paletteCount, const BYTE* palette,
                   RBPage* page);
  ~RplStretchBitmap();

  // The 86-byte header (indexed), palette, pad bytes, rows. 1 written, 0 failed.
  int Spool();
  DWORD GetId();

 private:
  WORD m_pad = 0;
  WORD m_paletteCount = 0;
};
